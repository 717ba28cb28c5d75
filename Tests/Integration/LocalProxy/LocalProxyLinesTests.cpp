// The local proxy over each kind of line it can build or borrow, on loopback: VLESS over TLS (v2ray, with a
// certificate trusted only through the local fixture trust), VLESS with REALITY and Vision (our REALITY test
// server) and Hysteria 2 (the Hysteria test server, the session lent by an engine of that line). A CONNECT
// tunnel carries an echo through each.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "LocalProxy/LineProfiles.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/ProxyTestSupport.hpp"

namespace tovek {
namespace {

using namespace proxytest;

constexpr const char* clientId = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class LocalProxyOverLines : public ::testing::Test {
protected:
    void TearDown() override {
        if (proxy_) proxylines::stopProxy(runtime_, proxy_);
        proxy_.reset();
        if (engine_) rt::blockOn(runtime_, engine_->stop());
        engine_.reset();
    }

    // A proxy in global mode over `profile`; a Hysteria 2 line's session comes from `engine_`.
    std::uint16_t startProxy(const TunnelProfile& profile) {
        LocalHTTPProxy::Options options;
        options.profile = [profile]() -> rt::Awaitable<TunnelProfile> { co_return profile; };
        std::weak_ptr<NativeTunnelEngine> weak = engine_;
        options.hysteriaSession = [weak](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
            auto engine = weak.lock();
            if (!engine) throw GuardError::server("HY2_PROXY_REQUIRES_READY_CORE_SESSION");
            co_return co_await engine->businessHysteriaSession();
        };
        options.ownerUID = ::getuid();
        NativeLocalHTTPProxy::Services services;
        services.fixtureTrust = trust_;
        services.publicResolvers = resolvers_;
        proxy_ = std::make_shared<NativeLocalHTTPProxy>(runtime_.executor(), std::move(options), std::move(services));
        return rt::blockOn(runtime_, proxy_->start());
    }

    // CONNECT to the echo, then one exchange: what came back, after the 200 reply.
    static std::string tunnel(std::uint16_t proxyPort, std::uint16_t echoPort, const std::string& text) {
        const int fd = connectTo(proxyPort);
        sendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(echoPort) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string reply = readBytes(fd, established.size());
        if (reply == established) {
            sendAll(fd, text);
            reply = readBytes(fd, text.size());
        }
        ::close(fd);
        return reply;
    }

    std::int64_t count(TransitMetric metric) {
        auto read = [p = proxy_, metric]() -> rt::Awaitable<std::int64_t> { co_return p->counts().count(metric); };
        return rt::blockOn(runtime_, proxy_->onProxy(std::move(read)));
    }

    rt::Runtime runtime_{{.ioThreads = 2}};
    // The core host's fixture trust, which the proxy's line streams ask.
    std::shared_ptr<LocalFixtureTrust> trust_ = std::make_shared<LocalFixtureTrust>();
    // The public resolvers of the proxy's host, which its exit check probes.
    PublicResolvers resolvers_;
    std::shared_ptr<NativeLocalHTTPProxy> proxy_;
    std::shared_ptr<NativeTunnelEngine> engine_;
};

// The line's certificate is for the fixture's reserved name and issued by a CA nobody trusts: the proxy reaches it
// only while the core host's fixture trust holds that CA.
TEST_F(LocalProxyOverLines, VLESSOverTLSTrustsTheLocalFixtureOnlyForItsName) {
    auto program = netns::findV2Ray();
    if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    const proxylines::FixtureTLSLine line(*program, clientId);
    const std::uint16_t port = startProxy(line.profile);
    netns::TCPEcho echo;

    const int refused = connectTo(port);
    sendAll(refused, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(refused), badGateway);
    ::close(refused);
    trust_->install(line.anchor);
    EXPECT_EQ(tunnel(port, echo.port(), "over TLS"), "over TLS") << line.server->log();
    EXPECT_EQ(count(TransitMetric::proxyTCP), 2);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 1);
}

TEST_F(LocalProxyOverLines, VLESSWithREALITYAndVision) {
    if (::access(TOVEK_REALITY_SERVER_PATH, X_OK) != 0)
        TOVEK_INTEGRATION_SKIP("the REALITY test server is not built: " << TOVEK_REALITY_SERVER_PATH);
    netns::RealityServer server(TOVEK_REALITY_SERVER_PATH, "proxy-reality");
    const std::string failure = server.start({"--vless", clientId});
    ASSERT_TRUE(failure.empty()) << failure;
    const TunnelProfile profile = proxylines::reality(server, clientId);
    const std::uint16_t port = startProxy(profile);
    netns::TCPEcho echo;
    for (int i = 0; i < 3; ++i) {
        const std::string text = "vision " + std::to_string(i);
        EXPECT_EQ(tunnel(port, echo.port(), text), text) << server.logText();
    }
    EXPECT_EQ(count(TransitMetric::proxyTCP), 3);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);
}

// Connections share the engine's one session; a destination the server refuses surfaces only after the 200 reply,
// as the Hysteria 2 response is read while relaying: the tunnel closes without a 502.
TEST_F(LocalProxyOverLines, Hysteria2OnTheEnginesSharedSession) {
    if (!hytest::HysteriaServer::available())
        TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
    hytest::HysteriaServer server;
    const TunnelProfile profile = proxylines::hysteria(server);
    EngineRequest request;
    request.profile = profile;
    request.emit = [](ByteView) {};
    request.failure = [] {};
    EngineSettings settings;
    settings.hysteriaTrustAnchor = server.certificate();
    engine_ = NativeTunnelEngine::create(runtime_.executor(), std::move(request), std::move(settings));
    rt::blockOn(runtime_, engine_->startForBusiness());
    const std::uint16_t port = startProxy(profile);
    netns::TCPEcho echo;
    for (int i = 0; i < 3; ++i) {
        const std::string text = "quic " + std::to_string(i);
        EXPECT_EQ(tunnel(port, echo.port(), text), text) << server.log();
    }
    EXPECT_EQ(count(TransitMetric::hysteriaProxyShared), 3);

    std::uint16_t closed = 0;
    {
        const LoopbackListener gone;
        closed = gone.port;
    }
    const int fd = connectTo(port);
    sendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd), established) << server.log();
    ::close(fd);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 1);
    EXPECT_EQ(proxylines::occurrences(server.log(), "handshake completed"), 1u) << server.log();
}

// A global IPv6 destination goes through the line only once the line's exit is known to reach IPv6. The exit check's
// probes go to the installation's diagnostic resolvers, here documentation addresses that v2ray sends to a loopback
// origin (the IPv4 control always; the IPv6 ones only when the exit "has" IPv6) or into a black hole.
TEST_F(LocalProxyOverLines, AnIPv6DestinationWaitsForTheExitCheck) {
    auto program = netns::findV2Ray();
    if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    resolvers_ = InstallationSettings::decode(toBytes(R"({"diagnosticResolvers":["192.0.2.1","192.0.2.2"],)"
                                                      R"("diagnosticResolversIPv6":["2001:db8::1","2001:db8::2"]})"))
                     .context()
                     .publicResolvers;
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin");
    for (const bool exitHasIPv6 : {false, true}) {
        SCOPED_TRACE(exitHasIPv6 ? "an exit with IPv6" : "an IPv4-only exit");
        netns::V2RayPeer line(*program, [&](std::uint16_t port) {
            netns::v2ray::Config config;
            config.inbounds = {netns::v2ray::vlessInbound(port, clientId)};
            const std::string redirect = "127.0.0.1:" + std::to_string(origin.port);
            config.outbounds = {netns::v2ray::blackholeOutbound("refuse"),
                                netns::v2ray::freedomOutbound("origin", redirect)};
            std::vector<std::string> routed = {"192.0.2.0/24"};
            if (exitHasIPv6) routed.push_back("2001:db8::/32");
            config.rules = {netns::v2ray::rule("ip", routed, "origin")};
            return config;
        });
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = line.port();
        profile.peer.credential = clientId;
        profile.peer.options = {{"security", "none"}};
        profile.route.mode = "global";
        const std::uint16_t port = startProxy(profile);

        const int fd = connectTo(port);
        sendAll(fd, "CONNECT [2001:db8::53]:443 HTTP/1.1\r\n\r\n");
        if (exitHasIPv6) {
            EXPECT_EQ(readBytes(fd, established.size()), established) << line.log();
            sendAll(fd, "through");
            EXPECT_NE(readUntilClosed(fd).find("origin"), std::string::npos) << line.log();
            EXPECT_EQ(count(TransitMetric::proxyTCP), 1);
        } else {
            EXPECT_EQ(readUntilClosed(fd), badGateway) << line.log();
            // Refused after the check: the IPv4 control probe reached the origin, nothing went through the line.
            ASSERT_FALSE(origin.requests().empty());
            EXPECT_TRUE(origin.requests().front().starts_with("HEAD ")) << origin.requests().front();
            EXPECT_EQ(count(TransitMetric::proxyTCP), 0);
            EXPECT_EQ(count(TransitMetric::flowStartFailed), 1);
        }
        ::close(fd);
        proxylines::stopProxy(runtime_, proxy_);
        proxy_.reset();
    }
}

}  // namespace
}  // namespace tovek
