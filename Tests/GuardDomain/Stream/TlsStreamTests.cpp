#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "StreamPeers.hpp"

namespace tovek {
namespace {

using namespace streamtest;

class TlsStreamTest : public ::testing::TestWithParam<std::string> {
protected:
    rt::Runtime runtime{{.ioThreads = 2}};
    const TestPki& pki = TestPki::shared();
};

// Against openssl s_server, which answers each line reversed.
TEST_P(TlsStreamTest, TalksToAServerTrustedThroughTheExtraAnchor) {
    TlsServer server(GetParam(), pki.serverCert(), pki.serverKey());
    for (std::string name : {"stream.test", "127.0.0.1"}) {  // a host name (SNI) and an address literal
        SCOPED_TRACE(name);
        auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                  "127.0.0.1", server.port(), name, pki.caPem);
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
    auto trustedStream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                     "127.0.0.1", trusted.port(), "stream.test", pki.caPem);
    rt::blockOn(runtime, trustedStream->start());
    trustedStream->cancel();  // s_server serves one connection at a time
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                  "127.0.0.1", c.port, c.serverName, c.anchor);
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
    auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                              listener.port(), "stream.test", std::string("not a certificate"));
    EXPECT_EQ(errorCodeOf(runtime, stream->start()), "TLS_CONNECT_FAILED");
}

// How the burst server ends its side after the data.
enum class Ending { closeNotify, bareClose, brokenRecord };
// What it does then: read until the client goes (a close with unread bytes would reset the connection), or
// close at once, so that the client's next bytes meet a reset.
enum class Afterwards { readsUntilTheClientGoes, leaves };

// A TLS server on a thread of the test: after the handshake it writes `records` records of `recordSize`
// bytes back to back (servers send records as small as 2 KiB, many to one read of the socket), ends as
// `ending` says, and goes on as `afterwards` says.
void serveBurst(const Listener& listener, const std::string& version, std::size_t records, std::size_t recordSize,
                Ending ending, Afterwards afterwards) {
    const TestPki& pki = TestPki::shared();
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(::SSL_CTX_new(::TLS_server_method()), &::SSL_CTX_free);
    const int protocol = version == "tls1_3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    ::SSL_CTX_set_min_proto_version(context.get(), protocol);
    ::SSL_CTX_set_max_proto_version(context.get(), protocol);
    if (::SSL_CTX_use_certificate_chain_file(context.get(), pki.serverCert().c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(context.get(), pki.serverKey().c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "the burst server has no certificate";
        return;
    }
    Fd connection = listener.accept();
    std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(::SSL_new(context.get()), &::SSL_free);
    ::SSL_set_fd(ssl.get(), connection.get());
    if (::SSL_accept(ssl.get()) != 1) {
        ADD_FAILURE() << "the burst server's handshake failed";
        return;
    }
    Bytes record(recordSize);
    for (std::size_t index = 0; index < records; ++index) {
        for (std::size_t i = 0; i < recordSize; ++i) {
            record[i] = static_cast<std::uint8_t>((index * recordSize + i) % 251);
        }
        if (::SSL_write(ssl.get(), record.data(), static_cast<int>(record.size())) <= 0) {
            ADD_FAILURE() << "the burst server's write failed";
            return;
        }
    }
    switch (ending) {
        case Ending::closeNotify:
            ::SSL_shutdown(ssl.get());
            break;
        case Ending::bareClose:
            break;
        case Ending::brokenRecord: {
            // An application-data record whose authentication cannot hold.
            Bytes broken{0x17, 0x03, 0x03, 0x00, 0x20};
            broken.resize(broken.size() + 0x20, 0xA5);
            writeAll(connection.get(), broken);
            break;
        }
    }
    ::shutdown(connection.get(), SHUT_WR);
    if (afterwards == Afterwards::readsUntilTheClientGoes) {
        readToEnd(connection.get());
    }
}

// Many small records, several to one read of the socket and records cut at the read's edge: every byte
// arrives once and in order, no receive brings more than it asked for, and what ends the stream comes
// after the last byte: the end for a close_notify or a bare close, a TLS failure for a broken record.
TEST(TlsStreamReading, ABurstOfSmallRecordsArrivesWholeBeforeItsEnding) {
    rt::Runtime runtime;
    const TestPki& pki = TestPki::shared();
    constexpr std::size_t records = 600;
    constexpr std::size_t recordSize = 2'048;
    struct Case {
        const char* what;
        Ending ending;
        bool failure;
    };
    const Case cases[] = {
        {"close_notify", Ending::closeNotify, false},
        {"bare close", Ending::bareClose, false},
        {"broken record", Ending::brokenRecord, true},
    };
    for (const std::string version : {"tls1_3", "tls1_2"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(version + ", " + c.what);
            Listener listener;
            std::thread server(serveBurst, std::cref(listener), version, records, recordSize, c.ending,
                               Afterwards::readsUntilTheClientGoes);
            auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                      "127.0.0.1", listener.port(), "stream.test", pki.caPem);
            Bytes received;
            std::string outcome = "no ending";
            std::optional<PlatformCause> cause;
            try {
                rt::blockOn(runtime, stream->start());
                for (;;) {
                    // A maximum that no record size divides, so that records are split across receives.
                    constexpr std::size_t maximum = 5'000;
                    StreamChunk chunk =
                        rt::blockOn(runtime, stream->receive(maximum, std::chrono::milliseconds(10'000)));
                    ASSERT_LE(chunk.bytes.size(), maximum);
                    received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
                    if (chunk.ended) {
                        outcome = "ended";
                        break;
                    }
                }
            } catch (const GuardError& error) {
                outcome = error.failureCode();
                cause = error.cause();
            }
            stream->cancel();
            server.join();
            EXPECT_EQ(outcome, c.failure ? "STREAM_READ" : "ended");
            if (c.failure) {
                ASSERT_TRUE(cause.has_value());
                EXPECT_EQ(cause->domain, PlatformCause::Domain::tls);  // the record's reason, not a socket error
                EXPECT_NE(cause->number, 0);
            }
            ASSERT_EQ(received.size(), records * recordSize);
            for (std::size_t i = 0; i < received.size(); ++i) {
                ASSERT_EQ(received[i], static_cast<std::uint8_t>(i % 251)) << "at byte " << i;
            }
        }
    }
}

// The origin's data and end came (with close_notify or a bare close), the peer closed its connection, and the
// client keeps writing: a write after the peer's reset fails with the stream's write error, with the socket's
// cause when it gives one. This program keeps SIGPIPE's default action, so a write that raised the signal
// would end it here.
TEST(TlsStreamWriting, WritingToAPeerThatLeftFailsWithoutASignal) {
    rt::Runtime runtime;
    const TestPki& pki = TestPki::shared();
    for (const std::string version : {"tls1_3", "tls1_2"}) {
        for (const Ending ending : {Ending::closeNotify, Ending::bareClose}) {
            SCOPED_TRACE(version + (ending == Ending::closeNotify ? ", close_notify" : ", bare close"));
            Listener listener;
            std::thread server(serveBurst, std::cref(listener), version, 4, 2'048, ending, Afterwards::leaves);
            auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                      "127.0.0.1", listener.port(), "stream.test", pki.caPem);
            rt::blockOn(runtime, stream->start());
            while (!rt::blockOn(runtime, stream->receive(65'536, std::chrono::milliseconds(10'000))).ended) {
            }
            server.join();
            const Bytes block(16'384, 0x5A);
            std::string outcome = "every write went out";
            std::optional<PlatformCause> cause;
            for (int attempt = 0; attempt < 1'000; ++attempt) {
                try {
                    rt::blockOn(runtime, stream->send(block));
                } catch (const GuardError& error) {
                    outcome = error.failureCode();
                    cause = error.cause();
                    break;
                }
            }
            stream->cancel();
            EXPECT_EQ(outcome, "STREAM_WRITE");
            if (cause) {
                EXPECT_EQ(cause->domain, PlatformCause::Domain::posix);
                EXPECT_TRUE(cause->number == platform::darwinErrno(EPIPE) ||
                            cause->number == platform::darwinErrno(ECONNRESET))
                    << cause->number;
            }
        }
    }
}

}  // namespace
}  // namespace tovek
