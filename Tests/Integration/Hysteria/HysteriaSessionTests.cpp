// The Hysteria 2 session against the Hysteria test server (ngtcp2 and nghttp3) on loopback: set-up and
// authentication, TCP streams to a loopback echo, UDP datagrams to a loopback echo, reuse checks,
// business users, cancellation of one UDP sender, and close.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "HysteriaPeers.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using namespace std::chrono_literals;
using tovek::testsupport::thrownCode;

namespace {

Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

rt::Awaitable<void> sendAll(AppleStreamPtr stream, Bytes data) {
    for (std::size_t at = 0; at < data.size(); at += 60000) {
        auto end = std::min(data.size(), at + 60000);
        co_await stream->send(Bytes(data.begin() + at, data.begin() + end), false);
    }
}

rt::Awaitable<Bytes> receiveAll(AppleStreamPtr stream, Bytes received, std::size_t size) {
    while (received.size() < size) {
        auto chunk = co_await stream->receive(65536, std::chrono::milliseconds(20000));
        received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
        if (chunk.ended) break;
    }
    co_return received;
}

// One round trip through the echo: the stream carries the relayed bytes alone, the server's TCP response read
// off by the stream itself.
rt::Awaitable<void> pingEcho(AppleStreamPtr stream) {
    co_await stream->send(toBytes("ping"), false);
    Bytes back = co_await receiveAll(stream, {}, 4);
    if (toString(back) != "ping") throw GuardError::server("ECHO_MISMATCH");
}

// One TCP stream through the line to the echo: the echo answers every byte in order.
rt::Awaitable<Bytes> echoThroughTCP(HysteriaSessionPtr session, std::string destination, Bytes data) {
    auto stream = co_await session->openTCP(destination);
    auto [sent, received] = co_await rt::all(sendAll(stream, data), receiveAll(stream, {}, data.size()));
    (void)sent;
    stream->cancel();
    co_return received;
}

// What the UDP receivers got, from the session's strand.
struct Inbox {
    std::mutex mutex;
    std::vector<Bytes> payloads;
    std::size_t count() {
        std::lock_guard guard(mutex);
        return payloads.size();
    }
    // Calls `send` (which sends `payload`) until the payload is delivered back, again every 500 ms while it has not:
    // a QUIC datagram, or the echo's UDP, may be lost on a busy machine. False when it has not come within `limit`.
    template <class Send>
    bool sendUntilEchoed(const Bytes& payload, Send send, std::chrono::milliseconds limit = 5000ms) {
        const std::size_t from = count();
        auto came = [&] {
            std::lock_guard guard(mutex);
            return std::find(payloads.begin() + static_cast<std::ptrdiff_t>(from), payloads.end(), payload) !=
                   payloads.end();
        };
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            send();
            for (auto resend = std::chrono::steady_clock::now() + 500ms;
                 std::chrono::steady_clock::now() < std::min(resend, until); std::this_thread::sleep_for(5ms)) {
                if (came()) return true;
            }
        }
        return came();
    }
    HysteriaUDPTable::Deliver deliver() {
        return [this](Bytes payload) {
            std::lock_guard guard(mutex);
            payloads.push_back(std::move(payload));
        };
    }
};

class HysteriaSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hytest::HysteriaServer::available()) {
            TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
        }
    }

    HysteriaSessionPtr session(const hytest::HysteriaServer& server, std::string credential = hytest::credential,
                               bool trust = true) {
        std::optional<Bytes> anchor;
        if (trust) anchor = server.certificate();
        return HysteriaSession::create(runtime.executor(), physical, "127.0.0.1", server.port, hytest::serverName,
                                       std::move(credential), std::move(anchor));
    }
    HysteriaSessionPtr connected(const hytest::HysteriaServer& server) {
        auto line = session(server);
        rt::blockOn(runtime, line->connect());
        return line;
    }

    // The interfaces the sessions bind to; nothing selected unless a test selects.
    const PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
    rt::Runtime runtime{{.ioThreads = 2}};
};

}  // namespace

TEST_F(HysteriaSessionTest, ConnectAuthenticatesAndDatagramsFollowTheServersUDPAnswer) {
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP allowed" : "UDP refused");
        hytest::HysteriaServer server(udp ? std::vector<std::string>{} : std::vector<std::string>{"--no-udp"});
        auto line = session(server);
        ASSERT_EQ(thrownCode([&] { rt::blockOn(runtime, line->connect()); }), "none") << server.log();
        EXPECT_TRUE(line->isAuthenticated());
        EXPECT_EQ(line->supportsDatagrams(), udp);
        EXPECT_EQ(thrownCode([&] { line->registerUDP(1, "127.0.0.1:9", [](Bytes) {}); }),
                  udp ? "none" : "HY2_UDP_UNAVAILABLE");
        auto counters = line->datagramCounters();
        EXPECT_FALSE(counters.streamID);
        if (udp) {
            EXPECT_GE(counters.maximumSize, HysteriaSession::fragmentSizeLimit);
        }
        // A stray second connect is refused and leaves the working session alone.
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->connect()); }), "HY2_SESSION_STATE");
        EXPECT_TRUE(line->isAuthenticated());
        line->close();
    }
}

TEST_F(HysteriaSessionTest, RefusedOrUntrustedConnectionsFailWithTheirCodeAndClose) {
    hytest::HysteriaServer server;
    hytest::HysteriaServer refusing({"--reject-auth"});
    struct Case {
        const char* name;
        const hytest::HysteriaServer& server;
        std::string credential;
        bool trust;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"wrong credential", server, "not-the-credential", true, "HY2_AUTH_REJECTED"},
        {"server refuses everyone", refusing, hytest::credential, true, "HY2_AUTH_REJECTED"},
        {"certificate not trusted", server, hytest::credential, false, "TLS_CERTIFICATE_REJECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = session(c.server, c.credential, c.trust);
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->connect()); }), c.code);
        EXPECT_FALSE(line->isAuthenticated());
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->openTCP("127.0.0.1:9")); }), "HY2_NOT_AUTHENTICATED");
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->connect()); }), "HY2_SESSION_STATE");  // closed
    }
}

TEST_F(HysteriaSessionTest, TheQUICSocketIsBoundToTheSelectedPhysicalInterface) {
    hytest::HysteriaServer server;
    struct Case {
        const char* name;
        NetworkInterface interface;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"loopback carries it", {"lo", 1, NetworkInterface::Type::loopback}, "none"},
        {"an interface that does not exist",
         {"tovek-absent0", 999999, NetworkInterface::Type::wiredEthernet},
         "QUIC_CONNECT_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        physical->select(c.interface, c.interface, std::nullopt);
        auto line = session(server);
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->connect()); }), c.code);
        line->close();
    }
}

TEST_F(HysteriaSessionTest, NoAnswerAtAllTimesOutAfterFifteenSecondsOnTheRuntimeClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime manual({.ioThreads = 1, .timeSource = clock});
    hytest::LoopbackSocket silent(SOCK_DGRAM);  // takes the handshake's datagrams and never answers
    auto line = HysteriaSession::create(manual.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                        silent.port, hytest::serverName, hytest::credential);
    auto connecting = rt::spawn(manual.executor(), line->connect());
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(14s);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(connecting.isFinished());
    clock->advance(1s);
    EXPECT_EQ(thrownCode([&] { rt::blockOn(manual, connecting.value()); }), "HY2_CONNECT_TIMEOUT");
    EXPECT_FALSE(line->isAuthenticated());
}

TEST_F(HysteriaSessionTest, AConnectEndedByItsCallerOrByCloseFailsWithACancellationAndLeavesTheSessionClosed) {
    hytest::LoopbackSocket silent(SOCK_DGRAM);
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close()" : "caller cancelled");
        auto line = HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                            silent.port, hytest::serverName, hytest::credential);
        auto connecting = rt::spawn(runtime.executor(), line->connect());
        std::this_thread::sleep_for(100ms);
        if (byClose) {
            line->close();
        } else {
            connecting.cancel();
        }
        EXPECT_THROW(rt::blockOn(runtime, connecting.value()), rt::CancellationError);
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->connect()); }), "HY2_SESSION_STATE");
    }
}

TEST_F(HysteriaSessionTest, TCPStreamsCarryMebibytesBothWaysToALoopbackEcho) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_STREAM);
    auto line = connected(server);
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
        SCOPED_TRACE(size);
        Bytes data = randomBytes(size, static_cast<unsigned>(size));
        Bytes back = rt::blockOn(runtime, echoThroughTCP(line, echo.address(), data));
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
    }
    EXPECT_TRUE(line->isAuthenticated());
    line->close();
}

TEST_F(HysteriaSessionTest, ConcurrentTCPStreamsShareTheConnectionWithoutMixingBytes) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_STREAM);
    auto line = connected(server);
    std::vector<Bytes> payloads;
    std::vector<rt::Task<Bytes>> transfers;
    for (unsigned i = 0; i < 8; ++i) {
        payloads.push_back(randomBytes(200'000 + 1000 * i, 100 + i));
        transfers.push_back(rt::spawn(runtime.executor(), echoThroughTCP(line, echo.address(), payloads.back())));
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rt::blockOn(runtime, transfers[i].value()) == payloads[i]);
    }
    line->close();
}

// Every proxied TCP connection and every re-authentication is a request stream of its own; the server gives the
// credit of the ended ones back, so one connection carries far more than the 256 streams it allows at once.
TEST_F(HysteriaSessionTest, OneConnectionCarriesManyMoreStreamsThanTheServerAllowsAtOnce) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_STREAM);
    auto line = connected(server);
    const Bytes ping = randomBytes(64, 3);
    int carried = 0;
    std::string failure;
    for (; carried < 400; ++carried) {
        bool reauthenticated = false;
        Bytes back;
        failure = thrownCode([&] {
            reauthenticated = rt::blockOn(runtime, line->confirmReuse());
            back = rt::blockOn(runtime, echoThroughTCP(line, echo.address(), ping));
        });
        if (failure != "none" || !reauthenticated || back != ping) break;
    }
    EXPECT_EQ(carried, 400) << failure;
    EXPECT_TRUE(line->isAuthenticated());
    line->close();
}

TEST_F(HysteriaSessionTest, ADroppedSessionIsReleasedByEveryTaskItStarted) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_STREAM);
    std::weak_ptr<HysteriaSession> weak;
    {
        auto line = connected(server);
        line->registerUDP(1, "127.0.0.1:9", [](Bytes) {});
        auto stream = rt::blockOn(runtime, line->openTCP(echo.address()));
        rt::blockOn(runtime, pingEcho(stream));
        EXPECT_TRUE(rt::blockOn(runtime, line->confirmReuse()));
        weak = line;
    }
    for (int tick = 0; tick < 100 && !weak.expired(); ++tick)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
}

TEST_F(HysteriaSessionTest, ConfirmReuseIsTrueOnALiveSessionAndFalseAfterClose) {
    hytest::HysteriaServer server;
    auto line = connected(server);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt::blockOn(runtime, line->confirmReuse()));
    EXPECT_TRUE(rt::blockOn(runtime, line->confirmReuse()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // an answer, not the 15 s time-out
    EXPECT_TRUE(line->isAuthenticated());
    line->close();
    EXPECT_FALSE(rt::blockOn(runtime, line->confirmReuse()));
}

TEST_F(HysteriaSessionTest, UDPPayloadsAreFragmentedAndTheEchoIsDeliveredWhole) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_DGRAM);
    auto line = connected(server);
    ASSERT_TRUE(line->supportsDatagrams());
    Inbox inbox;
    line->registerUDP(77, echo.address(), inbox.deliver());
    struct Case {
        std::size_t size;
        std::uint64_t fragments;
    };
    for (const Case& c : {Case{100, 1}, Case{3000, 3}, Case{20000, 18}}) {
        SCOPED_TRACE(c.size);
        auto before = line->datagramCounters().sent;
        const std::size_t delivered = inbox.count();
        Bytes payload = randomBytes(c.size, static_cast<unsigned>(c.size));
        std::uint64_t sends = 0;
        ASSERT_TRUE(inbox.sendUntilEchoed(payload, [&] {
            rt::blockOn(runtime, line->sendUDP(77, payload));
            ++sends;
        })) << server.log();
        EXPECT_EQ(line->datagramCounters().sent - before, sends * c.fragments);
        std::lock_guard guard(inbox.mutex);
        EXPECT_TRUE(std::all_of(inbox.payloads.begin() + static_cast<std::ptrdiff_t>(delivered), inbox.payloads.end(),
                                [&](const Bytes& echoed) { return echoed == payload; }))
            << "only whole copies of the payload come back";
    }
    auto counters = line->datagramCounters();
    EXPECT_EQ(counters.malformed, 0u);
    EXPECT_EQ(counters.unknownSession, 0u);
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->sendUDP(78, toBytes("x"))); }), "HY2_UDP_CLOSED");
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->sendUDP(77, Bytes(65508))); }), "invalidProfile");
    line->close();
}

TEST_F(HysteriaSessionTest, ACancelledUDPSenderLeavesTheSessionAndItsFlowUp) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_DGRAM);
    hytest::Echo tcpEcho(SOCK_STREAM);
    auto line = connected(server);
    Inbox inbox;
    line->registerUDP(5, echo.address(), inbox.deliver());
    // Callers cancelled before, between and while their fragments go out.
    for (int round = 0; round < 30; ++round) {
        auto sending = rt::spawn(runtime.executor(), line->sendUDP(5, randomBytes(60000, round)));
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        sending.cancel();
        rt::blockOn(runtime, sending.wait());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(line->isAuthenticated());
    EXPECT_TRUE(line->supportsDatagrams());
    Bytes payload = randomBytes(500, 99);
    ASSERT_TRUE(inbox.sendUntilEchoed(payload, [&] { rt::blockOn(runtime, line->sendUDP(5, payload)); }));
    // TCP on the same connection is untouched too.
    Bytes data = randomBytes(10000, 7);
    EXPECT_TRUE(rt::blockOn(runtime, echoThroughTCP(line, tcpEcho.address(), data)) == data);
    line->close();
}

TEST_F(HysteriaSessionTest, BusinessUsersAreOpenStreamsAndRegisteredFlows) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_STREAM);
    auto line = connected(server);
    EXPECT_FALSE(line->hasBusinessUsers());  // the authentication stream is no business user
    auto stream = rt::blockOn(runtime, line->openTCP(echo.address()));
    EXPECT_TRUE(line->hasBusinessUsers());
    rt::blockOn(runtime, pingEcho(stream));
    stream.reset();  // released by its user
    EXPECT_FALSE(line->hasBusinessUsers());
    // A stream still referenced stops counting once it is cancelled, or once it ended both ways.
    auto cancelled = rt::blockOn(runtime, line->openTCP(echo.address()));
    EXPECT_TRUE(line->hasBusinessUsers());
    cancelled->cancel();
    EXPECT_FALSE(line->hasBusinessUsers());
    auto finished = rt::blockOn(runtime, line->openTCP(echo.address()));
    rt::blockOn(runtime, finished->send(toBytes("last words"), true));
    EXPECT_TRUE(line->hasBusinessUsers());  // our side ended, the echo's not yet read
    EXPECT_EQ(toString(rt::blockOn(runtime, receiveAll(finished, {}, 1 << 20))), "last words");
    EXPECT_FALSE(line->hasBusinessUsers());
    line->registerUDP(9, "127.0.0.1:9", [](Bytes) {});
    EXPECT_TRUE(line->hasBusinessUsers());
    line->unregisterUDP(9);
    line->unregisterUDP(9);
    EXPECT_FALSE(line->hasBusinessUsers());
    EXPECT_TRUE(rt::blockOn(runtime, line->confirmReuse()));
    EXPECT_FALSE(line->hasBusinessUsers());
    line->close();
}

TEST_F(HysteriaSessionTest, CloseFailsEveryStreamAndFlowOfTheSession) {
    hytest::HysteriaServer server;
    hytest::Echo echo(SOCK_STREAM);
    auto line = connected(server);
    auto stream = rt::blockOn(runtime, line->openTCP(echo.address()));
    rt::blockOn(runtime, pingEcho(stream));
    line->registerUDP(3, "127.0.0.1:9", [](Bytes) {});
    auto reading = rt::spawn(runtime.executor(), stream->receive(1024));
    std::this_thread::sleep_for(50ms);
    line->close();
    line->close();
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, reading.value()); }), "STREAM_READ");
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, stream->send(toBytes("late"), false)); }), "STREAM_WRITE");
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->sendUDP(3, toBytes("late"))); }), "HY2_UDP_CLOSED");
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, line->openTCP(echo.address())); }), "HY2_NOT_AUTHENTICATED");
    EXPECT_FALSE(line->isAuthenticated());
    EXPECT_FALSE(line->supportsDatagrams());
}
