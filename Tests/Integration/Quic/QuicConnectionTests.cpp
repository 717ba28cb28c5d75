// The QUIC layer and its stream kinds against our QUIC test server and ngtcp2's example server, on
// loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "../../GuardDomain/Stream/DatagramExchange.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/QuicStreams.hpp"
#include "QuicPeers.hpp"
#include "Support/ThrownCode.hpp"

using namespace std::chrono_literals;

namespace tovek {
namespace {

using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicErrorKind;
using platform::quic::QuicOptions;
using quictest::echo;
using quictest::readAll;

// The code of what the work threw, or "ok".
template <class Work>
std::string codeOf(rt::Runtime& runtime, Work work) {
    return testsupport::thrownCode([&] { rt::blockOn(runtime, std::move(work)); }, "ok");
}

class QuicTestServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (quictest::haveProgram("openssl")) {
            certificates = new quictest::Certificates(quictest::Certificates::make());
        }
    }
    static void TearDownTestSuite() {
        if (certificates != nullptr) {
            certificates->remove();
            delete certificates;
            certificates = nullptr;
        }
    }

    void SetUp() override {
        auto path = quictest::testServerPath();
        if (!path) {
            TOVEK_INTEGRATION_SKIP("the QUIC test server was not built");
        }
        if (certificates == nullptr) {
            TOVEK_INTEGRATION_SKIP("openssl is missing: no test certificate");
        }
        std::vector<std::string> argv{*path, "--cert", certificates->cert.string(), "--key",
                                      certificates->key.string()};
        for (const auto& extra : serverArguments()) {
            argv.push_back(extra);
        }
        server.start(argv, true);
    }

    virtual std::vector<std::string> serverArguments() const { return {}; }

    QuicOptions options(std::string name = quictest::serverName, bool anchor = true) const {
        QuicOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        o.serverName = std::move(name);
        if (anchor) {
            o.extraTrustAnchor = certificates->caPem();
        }
        return o;
    }

    QuicConnectionPtr connect(QuicOptions o) {
        auto connection = QuicConnection::create(runtime.executor(), std::move(o));
        rt::blockOn(runtime, quicReady(connection));
        return connection;
    }
    QuicConnectionPtr connect() { return connect(options()); }

    std::shared_ptr<QuicStream> openStream(const QuicConnectionPtr& connection) {
        auto stream = QuicStream::open(connection);
        rt::blockOn(runtime, stream->start({.failWhenUnreachable = true}));
        return stream;
    }

    static inline quictest::Certificates* certificates = nullptr;
    quictest::ServerProcess server;
    rt::Runtime runtime{{.ioThreads = 2}};
};

TEST_F(QuicTestServer, HandshakeNegotiatesH3AndEchoesAStreamUpToItsFin) {
    auto connection = connect();
    EXPECT_EQ(connection->negotiatedAlpn(), "h3");
    auto stream = openStream(connection);
    EXPECT_TRUE(stream->streamId().has_value());
    EXPECT_EQ(*stream->streamId() % 4, 0) << "a client-initiated bidirectional id";
    auto exchange = [stream]() -> rt::Awaitable<std::string> {
        co_await stream->send(toBytes("hello, "));
        co_await stream->send(toBytes("quic"), true);
        co_return co_await readAll(stream);
    };
    EXPECT_EQ(rt::blockOn(runtime, exchange), "hello, quic");
    // Once ended, every later receive is (empty, true).
    auto after = rt::blockOn(runtime, stream->receive(10, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(after.ended);
    EXPECT_TRUE(after.bytes.empty());
    EXPECT_EQ(codeOf(runtime, stream->send(toBytes("more"))), "STREAM_WRITE") << "nothing goes after the end";
}

// Bytes that differ from their neighbours and do not repeat within a packet, so that a byte out of place shows.
Bytes patterned(std::size_t total) {
    Bytes pattern(total);
    for (std::size_t i = 0; i < total; ++i) {
        pattern[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    }
    return pattern;
}

TEST_F(QuicTestServer, ManyMegabytesRoundTripInOrderWhileSendsAndReceivesOverlap) {
    auto connection = connect();
    auto stream = openStream(connection);
    const Bytes pattern = patterned(6 * 1024 * 1024);
    auto upload = [stream, &pattern]() -> rt::Awaitable<void> {
        for (std::size_t offset = 0; offset < pattern.size(); offset += 100'000) {
            auto end = std::min(pattern.size(), offset + 100'000);
            co_await stream->send(Bytes(pattern.begin() + offset, pattern.begin() + end), end == pattern.size());
        }
    };
    auto download = [stream]() -> rt::Awaitable<Bytes> {
        Bytes received;
        for (;;) {
            auto chunk = co_await stream->receive(65'536, std::chrono::milliseconds(20000));
            EXPECT_TRUE(!chunk.bytes.empty() || chunk.ended) << "never (empty, not ended)";
            received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.ended) {
                co_return received;
            }
        }
    };
    auto both = [&]() -> rt::Awaitable<Bytes> {
        auto [sent, received] = co_await rt::all(upload(), download());
        co_return received;
    };
    auto received = rt::blockOn(runtime, both);
    ASSERT_EQ(received.size(), pattern.size());
    EXPECT_TRUE(received == pattern);
}

TEST_F(QuicTestServer, ABacklogReadInOddSizesComesBackWhole) {
    // The echo piles up unread first, so the received bytes queue in several gathered chunks (reused ones
    // among them once read), and reads of sizes that never match a chunk cut across their edges.
    auto connection = connect();
    auto stream = openStream(connection);
    const Bytes pattern = patterned(3 * 1024 * 1024);
    auto exchange = [stream, &pattern]() -> rt::Awaitable<Bytes> {
        co_await stream->send(Bytes(pattern.begin(), pattern.begin() + 1'000'000), false);
        co_await rt::sleepFor(300ms);  // the echo of the first megabyte waits unread
        co_await stream->send(Bytes(pattern.begin() + 1'000'000, pattern.end()), true);
        Bytes received;
        constexpr std::array<std::size_t, 5> sizes{1, 777, 4096, 65'535, 65'536};
        for (std::size_t n = 0;; ++n) {
            auto chunk = co_await stream->receive(sizes[n % sizes.size()], std::chrono::milliseconds(20000));
            EXPECT_LE(chunk.bytes.size(), sizes[n % sizes.size()]);
            received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.ended) {
                co_return received;
            }
        }
    };
    auto received = rt::blockOn(runtime, exchange);
    ASSERT_EQ(received.size(), pattern.size());
    EXPECT_TRUE(received == pattern);
}

TEST_F(QuicTestServer, ServerUnidirectionalStreamIsReadOnly) {
    auto connection = connect();
    auto id = rt::blockOn(runtime, connection->acceptUnidirectionalStream());
    EXPECT_EQ(id % 4, 3) << "a server-initiated unidirectional id";
    auto stream = QuicStream::incoming(connection, id);
    rt::blockOn(runtime, stream->start());
    EXPECT_EQ(rt::blockOn(runtime, readAll(stream)), "tovek-quic-test-server");
    EXPECT_EQ(codeOf(runtime, stream->send(toBytes("x"))), "STREAM_WRITE");
}

TEST_F(QuicTestServer, PeerResetFailsTheReadAndLeavesOtherStreamsAlone) {
    auto connection = connect();
    auto doomed = openStream(connection);
    auto healthy = openStream(connection);
    auto resetIt = [doomed]() -> rt::Awaitable<void> {
        co_await doomed->send(toBytes("reset please"));
        for (;;) {
            co_await doomed->receive(100, std::chrono::milliseconds(10000));
        }
    };
    EXPECT_EQ(codeOf(runtime, resetIt), "STREAM_READ");
    EXPECT_EQ(rt::blockOn(runtime, echo(healthy, "still here")), "still here");
}

TEST_F(QuicTestServer, ReadTimeOutConsumesNothing) {
    auto connection = connect();
    auto stream = openStream(connection);
    rt::blockOn(runtime, stream->send(toBytes("later: held until the FIN")));
    EXPECT_EQ(codeOf(runtime, stream->receive(1000, std::chrono::milliseconds(200))), "STREAM_READ_TIMEOUT");
    EXPECT_EQ(codeOf(runtime, stream->receive(1000, std::chrono::milliseconds(0))), "STREAM_READ_TIMEOUT");
    rt::blockOn(runtime, stream->send({}, true));  // only the FIN
    EXPECT_EQ(rt::blockOn(runtime, readAll(stream)), "later: held until the FIN");
}

TEST_F(QuicTestServer, CancelResetsTheStreamAndFailsPendingAndLaterOperations) {
    auto connection = connect();
    auto stream = openStream(connection);
    auto pending = rt::spawn(runtime.executor(), stream->receive(100));
    std::this_thread::sleep_for(100ms);
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 8; ++i) {
        cancellers.emplace_back([stream] { stream->cancel(); });
    }
    for (auto& t : cancellers) {
        t.join();
    }
    EXPECT_EQ(codeOf(runtime, pending.value()), "STREAM_READ");
    EXPECT_EQ(codeOf(runtime, stream->send(toBytes("x"))), "STREAM_WRITE");
    EXPECT_EQ(codeOf(runtime, stream->receive(100, std::chrono::milliseconds(1000))), "STREAM_READ");

    auto early = QuicStream::open(connection);
    early->cancel();
    EXPECT_EQ(codeOf(runtime, early->start()), "cancelled") << "a cancelled stream refuses to start";
    auto twice = openStream(connection);
    EXPECT_EQ(codeOf(runtime, twice->start()), "busy");
    // The connection carries on.
    EXPECT_EQ(rt::blockOn(runtime, echo(twice, "after the cancel")), "after the cancel");
}

TEST_F(QuicTestServer, ReceiveArgumentsOutsideTheRangeAreInvalidProfile) {
    auto connection = connect();
    auto stream = openStream(connection);
    EXPECT_EQ(codeOf(runtime, stream->receive(0, std::chrono::milliseconds(1000))), "invalidProfile");
    EXPECT_EQ(codeOf(runtime, stream->receive(65'537, std::chrono::milliseconds(1000))), "invalidProfile");
}

TEST_F(QuicTestServer, DatagramsRoundTripUpToTheUsableSize) {
    auto connection = connect();
    auto flow = std::make_shared<QuicDatagramFlow>(connection);
    rt::blockOn(runtime, flow->start());
    auto maximum = flow->maximumDatagramSize();
    EXPECT_GE(maximum, 1100u) << "room for a 1150-byte fragment on loopback";
    for (std::size_t size : {std::size_t{1}, std::size_t{500}, maximum}) {
        Bytes payload(size, static_cast<std::uint8_t>(size));
        EXPECT_EQ(rt::blockOn(runtime, streamtest::askUntilAnswered(flow, payload)), payload) << size;
    }
    // Path MTU discovery may lift the size at any moment on loopback, but never beyond what its largest
    // packet (the library's default for a 1500-byte path) takes.
    EXPECT_GE(flow->maximumDatagramSize(), maximum);
    const std::size_t largest =
        platform::quic::usableDatagramSize(65'535, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE, NGTCP2_MAX_CIDLEN);
    EXPECT_EQ(codeOf(runtime, flow->sendMessage(Bytes(largest + 1, 1))), "DATAGRAM_WRITE");
    // The flow has no byte operations at all (it used to fail them with "STREAM_WRITE" / "STREAM_READ").
    static_assert(!std::is_convertible_v<QuicDatagramFlow*, AppleStream*>);
    static_assert(!std::is_convertible_v<QuicStream*, AppleDatagramFlow*>);
}

TEST_F(QuicTestServer, PathMtuDiscoveryLiftsPacketsAboveTheMinimumWhileAStreamUploads) {
    // Loopback carries any size, so the library's probes succeed up to its own 1452-byte default, and the
    // packets (and with them the usable datagram size) grow past the 1200 bytes every path must carry.
    // Probes that never got room to be written left every packet of a connection at 1200 bytes.
    auto connection = connect();
    const std::size_t atMinimum = platform::quic::usableDatagramSize(65'535, 1200, NGTCP2_MAX_CIDLEN);
    auto stream = openStream(connection);
    const std::string pattern = toString(patterned(4 * 1024 * 1024));
    EXPECT_TRUE(rt::blockOn(runtime, echo(stream, pattern)) == pattern);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (connection->maximumDatagramSize() <= atMinimum && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(connection->maximumDatagramSize(), atMinimum);
    EXPECT_LE(connection->maximumDatagramSize(),
              platform::quic::usableDatagramSize(65'535, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE, NGTCP2_MAX_CIDLEN))
        << "never beyond what a 1500-byte path carries";
}

TEST_F(QuicTestServer, ACancelledDatagramSenderLeavesTheSharedFlowUp) {
    auto connection = connect();
    auto flow = std::make_shared<QuicDatagramFlow>(connection);
    rt::blockOn(runtime, flow->start());
    auto cancelledSend = [flow]() -> rt::Awaitable<void> {
        co_await rt::sleepFor(10ms);
        co_await flow->sendMessage(toBytes("abandoned"));
    };
    auto caller = rt::spawn(runtime.executor(), cancelledSend);
    caller.cancel();
    EXPECT_EQ(codeOf(runtime, caller.value()), "cancelled");
    auto roundTrip = [flow]() -> rt::Awaitable<std::string> {
        for (;;) {  // the abandoned datagram may still have left
            auto text = toString(co_await streamtest::askUntilAnswered(flow, toBytes("after")));
            if (text == "after") {
                co_return text;
            }
        }
    };
    EXPECT_EQ(rt::blockOn(runtime, rt::withTimeout(5s, rt::detail::start(roundTrip))), "after");

    // A receive whose caller is cancelled consumes nothing, and the flow still works.
    auto waiting = rt::spawn(runtime.executor(), flow->receiveMessage());
    std::this_thread::sleep_for(50ms);
    waiting.cancel();
    EXPECT_EQ(codeOf(runtime, waiting.value()), "cancelled");
    EXPECT_EQ(toString(rt::blockOn(runtime, streamtest::askUntilAnswered(flow, toBytes("again")))), "again");

    // The flow itself ends only when it is cancelled; the connection stays up.
    flow->cancel();
    EXPECT_EQ(codeOf(runtime, flow->sendMessage(toBytes("x"))), "DATAGRAM_WRITE");
    EXPECT_EQ(codeOf(runtime, flow->receiveMessage()), "DATAGRAM_READ");
    auto stream = openStream(connection);
    EXPECT_EQ(rt::blockOn(runtime, echo(stream, "up")), "up");
}

TEST_F(QuicTestServer, DatagramsThatOverflowTheUnreadInboxAreCounted) {
    auto connection = connect();
    auto flow = std::make_shared<QuicDatagramFlow>(connection);
    rt::blockOn(runtime, flow->start());
    static constexpr std::size_t inbox = 4096;  // the connection's limit of received, unread datagrams
    static constexpr std::size_t sent = inbox + 600;
    auto sendAll = [flow]() -> rt::Awaitable<void> {
        for (std::size_t i = 0; i < sent; ++i) {
            co_await flow->sendMessage(Bytes(100, static_cast<std::uint8_t>(i)));
        }
    };
    rt::blockOn(runtime, sendAll);
    // Nothing reads, so the echoes past the inbox's limit are dropped; wait until they stop coming.
    std::uint64_t dropped = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(300ms);
        if (connection->droppedDatagrams() == dropped && dropped > 0) break;
        dropped = connection->droppedDatagrams();
    }
    ASSERT_GT(dropped, 0u);
    auto readInbox = [flow]() -> rt::Awaitable<std::size_t> {
        for (std::size_t i = 0; i < inbox; ++i) {
            co_await flow->receiveMessage();
        }
        co_return inbox;
    };
    EXPECT_EQ(rt::blockOn(runtime, rt::withTimeout(5s, rt::detail::start(readInbox))), inbox);
    EXPECT_LE(inbox + dropped, sent) << "each datagram came back at most once: kept or counted";
}

TEST_F(QuicTestServer, ServerCloseWithAnErrorEndsStreamsAndReportsTheCode) {
    auto connection = connect();
    auto stream = openStream(connection);
    auto closeIt = [stream]() -> rt::Awaitable<void> {
        co_await stream->send(toBytes("close now"));
        co_await stream->receive(100, std::chrono::milliseconds(10000));
    };
    EXPECT_EQ(codeOf(runtime, closeIt), "STREAM_READ");
    rt::blockOn(runtime, rt::withTimeout(5s, connection->waitClosed()));
    auto info = connection->closeInfo();
    EXPECT_TRUE(info.byPeer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0x102u);
    EXPECT_EQ(codeOf(runtime, QuicStream::open(connection)->start()), "STREAM_CONNECT_FAILED");
}

TEST_F(QuicTestServer, LocalCloseFailsWaitersAndLaterOpenings) {
    auto connection = connect();
    auto stream = openStream(connection);
    auto pending = rt::spawn(runtime.executor(), stream->receive(100));
    std::this_thread::sleep_for(50ms);
    connection->close();
    connection->close();
    EXPECT_EQ(codeOf(runtime, pending.value()), "STREAM_READ");
    EXPECT_EQ(codeOf(runtime, stream->send(toBytes("x"))), "STREAM_WRITE");
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(QuicTestServer, TrustAndNames) {
    struct Case {
        const char* label;
        std::string serverName;
        bool anchor;
        const char* expected;
    };
    const Case cases[] = {
        {"the extra anchor vouches for the name", quictest::serverName, true, "ok"},
        {"an address literal is checked against the IP SAN", "127.0.0.1", true, "ok"},
        {"without the anchor the chain is untrusted", quictest::serverName, false, "TLS_CERTIFICATE_REJECTED"},
        {"a certificate for another name", "other.test", true, "TLS_CERTIFICATE_REJECTED"},
    };
    for (const auto& c : cases) {
        auto connection = QuicConnection::create(runtime.executor(), options(c.serverName, c.anchor));
        EXPECT_EQ(codeOf(runtime, rt::withTimeout(10s, quicReady(connection))), c.expected) << c.label;
        if (std::string(c.expected) != "ok") {
            EXPECT_FALSE(connection->isReady()) << c.label;
        }
    }
}

TEST_F(QuicTestServer, InterfaceBinding) {
    auto o = options();
    o.interfaceName = "lo";
    auto connection = QuicConnection::create(runtime.executor(), o);
    auto bound = codeOf(runtime, quicReady(connection));
    if (bound != "ok" && geteuid() != 0) {
        GTEST_SKIP() << "binding to a device needs privileges here";
    }
    EXPECT_EQ(bound, "ok") << "bound to loopback";
    o.interfaceName = "tovek-none0";
    EXPECT_EQ(codeOf(runtime, quicReady(QuicConnection::create(runtime.executor(), o))), "QUIC_CONNECT_FAILED");
}

TEST_F(QuicTestServer, NothingListeningFailsFastWithConnectFailed) {
    auto o = options();
    o.port = quictest::freeUdpPort();
    auto connection = QuicConnection::create(runtime.executor(), o);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf(runtime, rt::withTimeout(10s, quicReady(connection))), "QUIC_CONNECT_FAILED");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "loopback answers with port unreachable";
    o.host = "name.invalid";
    EXPECT_EQ(codeOf(runtime, quicReady(QuicConnection::create(runtime.executor(), o))), "QUIC_CONNECT_FAILED");
}

class QuicTestServerWithoutDatagrams : public QuicTestServer {
protected:
    std::vector<std::string> serverArguments() const override { return {"--no-datagrams"}; }
};

TEST_F(QuicTestServerWithoutDatagrams, TheDatagramFlowDoesNotStart) {
    auto connection = connect();
    EXPECT_FALSE(connection->datagramsSupported());
    EXPECT_EQ(connection->maximumDatagramSize(), 0u);
    auto flow = std::make_shared<QuicDatagramFlow>(connection);
    EXPECT_EQ(codeOf(runtime, flow->start()), "STREAM_CONNECT_FAILED");
    EXPECT_EQ(codeOf(runtime, connection->sendDatagram(toBytes("x"))), "other: no datagram flow");
}

// ngtcp2's own example server: an independent QUIC and HTTP/3 implementation.
TEST(QuicInterop, Ngtcp2ExampleServerNegotiatesH3AndAnswersARequestStream) {
    const std::string program = "/usr/sbin/gtlsserver";
    if (access(program.c_str(), X_OK) != 0) {
        TOVEK_INTEGRATION_SKIP("ngtcp2's example server (package ngtcp2-server) is not installed");
    }
    if (!quictest::haveProgram("openssl")) {
        TOVEK_INTEGRATION_SKIP("openssl is missing: no test certificate");
    }
    auto certificates = quictest::Certificates::make();
    quictest::ServerProcess server;
    auto port = quictest::freeUdpPort();
    server.start(
        {program, "-q", "127.0.0.1", std::to_string(port), certificates.key.string(), certificates.cert.string()},
        false);
    rt::Runtime runtime;
    QuicOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.serverName = quictest::serverName;
    o.extraTrustAnchor = certificates.caPem();
    QuicConnectionPtr connection;
    std::string outcome = "not started";
    for (int attempt = 0; attempt < 20 && outcome != "ok"; ++attempt) {  // until the server listens
        connection = QuicConnection::create(runtime.executor(), o);
        outcome = codeOf(runtime, rt::withTimeout(5s, quicReady(connection)));
        if (outcome != "ok") {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_EQ(outcome, "ok");
    EXPECT_EQ(connection->negotiatedAlpn(), "h3");
    // A hand-made HTTP/3 exchange: our control stream with empty SETTINGS, then GET / with QPACK static
    // references only; the answer must begin with a HEADERS frame and end with the server's FIN.
    auto control = QuicStream::open(connection, QuicStream::Kind::outgoingUnidirectional);
    rt::blockOn(runtime, control->start());
    rt::blockOn(runtime, control->send(Bytes{0x00, 0x04, 0x00}));
    auto stream = QuicStream::open(connection);
    rt::blockOn(runtime, stream->start());
    ASSERT_TRUE(stream->streamId().has_value());
    EXPECT_EQ(*stream->streamId() % 4, 0);
    Bytes fields{0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x50, 0x09};  // GET, https, /, :authority = ...
    auto authority = toBytes(quictest::serverName);
    fields.insert(fields.end(), authority.begin(), authority.end());
    Bytes request{0x01, static_cast<std::uint8_t>(fields.size())};
    request.insert(request.end(), fields.begin(), fields.end());
    auto exchange = [stream, request]() -> rt::Awaitable<Bytes> {
        co_await stream->send(request, true);
        Bytes response;
        for (;;) {
            auto chunk = co_await stream->receive(65'536, std::chrono::milliseconds(5000));
            response.insert(response.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.ended) {
                co_return response;
            }
        }
    };
    auto response = rt::blockOn(runtime, exchange);
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(response[0], 0x01) << "a HEADERS frame first";
    connection->close();
    rt::blockOn(runtime, rt::withTimeout(5s, connection->waitClosed()));
    certificates.remove();
}

}  // namespace
}  // namespace tovek
