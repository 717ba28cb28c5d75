#include <gtest/gtest.h>

#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "StreamPeers.hpp"

namespace tovek {
namespace {

using namespace streamtest;

class TlsStreamTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { PhysicalTransport::resetForTesting(); }
    rt::Runtime runtime{{.ioThreads = 2}};
    const TestPki& pki = TestPki::shared();
};

// Against openssl s_server, which answers each line reversed.
TEST_P(TlsStreamTest, TalksToAServerTrustedThroughTheExtraAnchor) {
    TlsServer server(GetParam(), pki.serverCert(), pki.serverKey());
    for (std::string name : {"stream.test", "127.0.0.1"}) {  // a host name (SNI) and an address literal
        SCOPED_TRACE(name);
        auto stream = std::make_shared<TlsStream>(runtime.executor(), "127.0.0.1", server.port(), name, pki.caPem);
        rt::blockOn(runtime, stream->start());
        rt::blockOn(runtime, stream->send(toBytes("hello tovek\n")));
        Bytes reply;
        while (reply.size() < 12) {
            StreamChunk chunk = rt::blockOn(runtime, stream->receive(65'536, std::chrono::milliseconds(10000)));
            ASSERT_FALSE(chunk.ended);
            reply.insert(reply.end(), chunk.bytes.begin(), chunk.bytes.end());
        }
        EXPECT_EQ(reply, toBytes("kevot olleh\n"));
        rt::blockOn(runtime, stream->send({}, true));  // close_notify and FIN
        EXPECT_EQ(errorCodeOf(runtime, stream->send(toBytes("late"))), "STREAM_WRITE");
        stream->cancel();
    }
}

TEST_P(TlsStreamTest, RejectsAWrongNameOrAnUntrustedChainAsATlsFailure) {
    TlsServer trusted(GetParam(), pki.serverCert(), pki.serverKey());
    TlsServer selfSigned(GetParam(), pki.selfSignedCert(), pki.selfSignedKey());
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string serverName;
        std::optional<std::string> anchor;
    };
    const Case cases[] = {
        {"wrong name", trusted.port(), "other.test", pki.caPem},
        {"wrong address", trusted.port(), "127.0.0.2", pki.caPem},
        {"CA not trusted", trusted.port(), "stream.test", std::nullopt},
        {"self-signed", selfSigned.port(), "stream.test", pki.caPem},
        // Connections share a trust store only with the same anchor: one trusted before with the CA's must
        // not help a connection that names another.
        {"another anchor", trusted.port(), "stream.test", readFile(pki.selfSignedCert())},
    };
    auto trustedStream = std::make_shared<TlsStream>(runtime.executor(), "127.0.0.1", trusted.port(), "stream.test",
                                                     pki.caPem);
    rt::blockOn(runtime, trustedStream->start());
    trustedStream->cancel();  // s_server serves one connection at a time
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = std::make_shared<TlsStream>(runtime.executor(), "127.0.0.1", c.port, c.serverName, c.anchor);
        try {
            rt::blockOn(runtime, stream->start());
            ADD_FAILURE() << "the handshake succeeded";
        } catch (const GuardError& error) {
            EXPECT_EQ(error.failureCode(), "TLS_CONNECT_FAILED");
            ASSERT_TRUE(error.cause().has_value());
            EXPECT_EQ(error.cause()->domain, PlatformCause::Domain::tls);
            EXPECT_NE(error.cause()->number, 0);  // the verification result
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsStreamTest, ::testing::Values("tls1_3", "tls1_2"),
                         [](const auto& info) { return info.param; });

TEST(TlsStreamSetup, AnUnusableAnchorIsATlsFailure) {
    rt::Runtime runtime;
    Listener listener;
    auto stream = std::make_shared<TlsStream>(runtime.executor(), "127.0.0.1", listener.port(), "stream.test",
                                              std::string("not a certificate"));
    EXPECT_EQ(errorCodeOf(runtime, stream->start()), "TLS_CONNECT_FAILED");
}

}  // namespace
}  // namespace tovek
