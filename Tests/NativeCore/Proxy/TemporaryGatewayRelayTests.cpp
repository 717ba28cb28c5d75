// The temporary gateway relay on loopback: the checks of the front and the gateway before anything listens,
// the gateway authority, which fronts get an engine of their own, and the relay's raw bytes to a scripted line
// that stands for the front (real fronts and a real gateway: Tests/Integration/LocalProxy).

#include "NativeCore/Proxy/TemporaryGatewayRelay.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "Proxy/ProxyTestSupport.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using namespace proxytest;

TunnelProfile frontOf(std::string protocol, std::string mode = "global") {
    TunnelProfile profile;
    profile.peer.protocol = std::move(protocol);
    profile.peer.host = "127.0.0.1";
    profile.peer.port = 9;
    profile.peer.credential = "00000000-0000-4000-8000-000000000001";
    profile.route.mode = std::move(mode);
    return profile;
}

TunnelProfile::Peer gatewayAt(std::string host, int port, std::string protocol = "http-connect") {
    TunnelProfile::Peer peer;
    peer.protocol = std::move(protocol);
    peer.host = std::move(host);
    peer.port = port;
    peer.credential = "secret";
    peer.options = {{"username", "user"}};
    return peer;
}

// Gives nullopt when nothing is thrown, so a comparison with an expected kind also fails if the
// call succeeds. Exceptions other than GuardError pass through to the test framework.
std::optional<GuardError::Kind> refusal(const std::function<void()>& open) {
    try {
        open();
    } catch (const GuardError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(TemporaryGatewayRelay, TheGatewayAuthorityAndEveryRefusedPair) {
    const std::string configured(temporaryGatewayHost);
    const auto authority = [&](const TunnelProfile& front, const TunnelProfile::Peer& gateway) {
        return NativeTemporaryGatewayRelay::gatewayAuthority(front, gateway, configured).text();
    };
    // An IPv6 literal gets brackets, so that its own colons can't be mistaken for the one before
    // the port; IPv4 addresses and the configured name are joined to the port as they are.
    EXPECT_EQ(authority(frontOf("vless"), gatewayAt("2001:db8::1", 8443)), "[2001:db8::1]:8443");
    EXPECT_EQ(authority(frontOf("vless"), gatewayAt("203.0.113.7", 3128)), "203.0.113.7:3128");
    EXPECT_EQ(authority(frontOf("hysteria2"), gatewayAt(configured, 443)), configured + ":443");

    struct Case {
        const char* what;
        TunnelProfile front;
        TunnelProfile::Peer gateway;
    };
    // Each case breaks one rule and keeps the rest valid. The two ports lie just outside the
    // usable range of 1 to 65,535.
    const std::vector<Case> cases{
        {"another host name", frontOf("vless"), gatewayAt("gw.example.com", 3128)},
        {"the configured name in another case", frontOf("vless"), gatewayAt("TG.tovekvpn.com", 3128)},
        {"a front that is itself a gateway", frontOf("http-connect"), gatewayAt("203.0.113.7", 3128)},
        {"a gateway that is a VLESS line", frontOf("vless"), gatewayAt("203.0.113.7", 3128, "vless")},
        {"port 0", frontOf("vless"), gatewayAt("203.0.113.7", 0)},
        {"port 65,536", frontOf("vless"), gatewayAt("203.0.113.7", 65'536)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { authority(c.front, c.gateway); }), GuardError::Kind::invalidProfile) << c.what;
    }
}

// A relay whose line streams are plain loopback connections to `line`, standing for the front.
struct RelayRig {
    // Optional so that the destructor can end the runtime at a chosen point, after the relay is
    // gone.
    std::optional<rt::Runtime> runtime{rt::RuntimeOptions{.ioThreads = 2}};
    std::shared_ptr<NativeTemporaryGatewayRelay> relay;

    NativeTemporaryGatewayRelay::Services services(std::uint16_t linePort, std::string gatewayHost = "gw.relay.test") {
        NativeTemporaryGatewayRelay::Services out;
        out.gatewayHost = std::move(gatewayHost);
        // Ignores the peer and the destination and connects straight to linePort, so what the line
        // receives is the client's bytes with no front protocol around them.
        out.proxy.openVLESS = [linePort](const rt::any_io_executor& executor, const TunnelProfile::Peer&,
                                         const Destination&, bool) -> AppleStreamPtr {
            return TcpStream::loopbackRelay(executor, linePort);
        };
        return out;
    }
    // Blocks until the relay is open. If opening throws, the assignment never happens and relay
    // stays null, which the refusal test checks.
    void open(TunnelProfile front, TunnelProfile::Peer gateway, std::optional<ChinaRules> rules,
              NativeTemporaryGatewayRelay::Services with) {
        relay = rt::blockOn(*runtime,
                            NativeTemporaryGatewayRelay::open(runtime->executor(), std::move(front), std::move(gateway),
                                                              std::move(rules), std::move(with)));
    }
    // The order matters: stop is a coroutine that needs a running runtime, and the relay is
    // released before the runtime it was opened on. A test that has already stopped its relay
    // resets the pointer, so this doesn't stop it a second time.
    ~RelayRig() {
        if (relay) rt::blockOn(*runtime, relay->stop());
        relay.reset();
        runtime.reset();
    }
};

TEST(TemporaryGatewayRelay, ARefusedPairOrAnUnbuildableFrontLeavesNothingListening) {
    RelayRig rig;
    struct Case {
        const char* what;
        TunnelProfile front;
        TunnelProfile::Peer gateway;
        GuardError::Kind kind;
    };
    // All cases are opened without rules. The last one has a gateway with the configured name, so
    // it passes the host check and is refused for its "rules" mode alone; the same front in
    // "global" mode opens without rules in the next test.
    const std::vector<Case> cases{
        {"a host that is neither numeric nor configured", frontOf("vless"), gatewayAt("other.relay.test", 3128),
         GuardError::Kind::invalidProfile},
        {"an http-connect front", frontOf("http-connect"), gatewayAt("gw.relay.test", 3128),
         GuardError::Kind::invalidProfile},
        {"a Hysteria 2 front in rules mode without rules", frontOf("hysteria2", "rules"),
         gatewayAt("gw.relay.test", 3128), GuardError::Kind::missingRules},
    };
    for (const Case& c : cases) {
        const LoopbackListener line;
        EXPECT_EQ(refusal([&] { rig.open(c.front, c.gateway, std::nullopt, rig.services(line.port)); }), c.kind)
            << c.what;
        EXPECT_FALSE(rig.relay) << c.what;
    }
}

TEST(TemporaryGatewayRelay, OnlyAHysteriaFrontGetsAnEngineAndStopEndsIt) {
    const LoopbackListener line;
    {
        RelayRig rig;
        rig.open(frontOf("vless"), gatewayAt("203.0.113.7", 3128), std::nullopt, rig.services(line.port));
        EXPECT_FALSE(rig.relay->transport());
        EXPECT_NE(rig.relay->port(), 0);
        EXPECT_EQ(rig.relay->front(), frontOf("vless"));
    }
    RelayRig rig;
    // Started for business: no session is opened at start (nothing listens at the front's port 9).
    rig.open(frontOf("hysteria2"), gatewayAt("gw.relay.test", 3128), std::nullopt, rig.services(line.port));
    ASSERT_TRUE(rig.relay->transport());
    EXPECT_FALSE(rt::blockOn(*rig.runtime, rig.relay->transport()->proxyHysteriaSession()));

    // A listener cancelled beforehand: stop still resets the connections and stops the engine.
    auto cancel = [p = rig.relay->proxy()]() -> rt::Awaitable<void> {
        p->stopListener();
        co_return;
    };
    // Waits for the cancel to finish on the proxy before stop is called, so that stop surely meets
    // a listener that is already down.
    rt::blockOn(*rig.runtime, rig.relay->proxy()->onProxy(std::move(cancel)));
    rt::blockOn(*rig.runtime, rig.relay->stop());
    // The relay is kept until after this check, because the stopped engine is reached through it.
    // Asking for a session now throws a cancellation and opens nothing.
    EXPECT_THROW(rt::blockOn(*rig.runtime, rig.relay->transport()->businessHysteriaSession()), rt::CancellationError);
    rig.relay.reset();
}

TEST(TemporaryGatewayRelay, RelaysRawBytesWithoutAReplyAndClosesSilentlyWhenTheLineFails) {
    RelayRig rig;
    // The reply is a refusal on purpose: it must reach the client unchanged, with no answer of the
    // proxy's own before it.
    Origin line("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    rig.open(frontOf("vless"), gatewayAt("203.0.113.7", 3128), std::nullopt, rig.services(line.port));

    // Not parsed: a request the parser would refuse reaches the gateway as it was written.
    const std::string request = "CONNECT exit.test:443 HTTP/1.1\r\nX-Raw: \x80\xff\r\n\r\n";
    const int client = connectTo(rig.relay->port());
    sendAll(client, request);
    // The client keeps its side open, so the origin replies only after its 300 ms pause; the read
    // then ends when the relay passes on the close.
    EXPECT_EQ(readUntilClosed(client), "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    // No wait is needed: the origin stores a request before it sends the reply, and the client has
    // already read that reply.
    ASSERT_EQ(line.requests().size(), 1u);
    EXPECT_EQ(line.requests()[0], request);

    RelayRig broken;
    // Binding a listener and closing it at the end of the scope yields a port that the kernel just
    // gave out and on which nothing listens any more, so the line's connect fails.
    std::uint16_t closedPort = 0;
    {
        const LoopbackListener gone;
        closedPort = gone.port;
    }
    broken.open(frontOf("vless"), gatewayAt("203.0.113.7", 3128), std::nullopt, broken.services(closedPort));
    const int refused = connectTo(broken.relay->port());
    sendAll(refused, request);
    // An empty string means the connection was closed without a byte. One left open would give
    // "<silent>" after 5 s.
    EXPECT_EQ(readUntilClosed(refused), "");
    ::close(refused);
    // The counts are read through onProxy, in the proxy's own context, not from the test's thread.
    // One client whose line failed makes exactly one failed start.
    auto failed = [p = broken.relay->proxy()]() -> rt::Awaitable<std::int64_t> {
        co_return p->counts().count(TransitMetric::flowStartFailed);
    };
    EXPECT_EQ(rt::blockOn(*broken.runtime, broken.relay->proxy()->onProxy(std::move(failed))), 1);
}

TEST(TemporaryGatewayRelay, StopEndsEveryRelayedConnection) {
    RelayRig rig;
    // Nothing ever accepts here. The kernel completes the handshakes in the backlog of 64, so the
    // three lines connect and then stay idle, and only stop can end them.
    const LoopbackListener line;
    rig.open(frontOf("vless"), gatewayAt("203.0.113.7", 3128), std::nullopt, rig.services(line.port));
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(rig.relay->port()));
        sendAll(clients.back(), "hello");
    }
    auto count = [p = rig.relay->proxy()]() -> rt::Awaitable<std::size_t> { co_return p->connectionCount(); };
    // Polls for up to 500 rounds of 10 ms, about 5 s, until all three connections are registered,
    // so that stop has live connections to end. count isn't moved, since every round passes it
    // again.
    for (int i = 0; i < 500 && rt::blockOn(*rig.runtime, rig.relay->proxy()->onProxy(count)) < 3; ++i)
        std::this_thread::sleep_for(10ms);
    rt::blockOn(*rig.runtime, rig.relay->stop());
    for (int fd : clients) {
        EXPECT_EQ(readUntilClosed(fd, 2s), "");
        ::close(fd);
    }
    // The port can still be asked for after stop, but a connect to it is refused, so the listener
    // is gone along with its connections.
    EXPECT_EQ(connectTo(rig.relay->port()), -1);
    rig.relay.reset();
}

}  // namespace
}  // namespace tovek
