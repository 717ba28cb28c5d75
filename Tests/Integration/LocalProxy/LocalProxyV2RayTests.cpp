// The local proxy with curl as its client and v2ray's VLESS inbound (security none) as the line, all on loopback:
// direct and proxied fetches, plain and CONNECT, and a client of another user refused by the kernel's owner check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "LocalProxy/LineProfiles.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/ProxyTestSupport.hpp"

namespace tovek {
namespace {

using namespace proxytest;

constexpr const char* clientId = "00000000-0000-4000-8000-000000000001";

// Each test calls startProxy once, then runs curl against the port it returns. The pieces come up
// in the order v2ray, runtime, proxy and go down in reverse, since each one uses those before it.
class LocalProxyThroughV2Ray : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("the owner check of another user's client needs root");
        auto program = netns::findV2Ray();
        if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        line_ = std::make_unique<netns::V2RayPeer>(*program, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, clientId));
        });
        runtime_.emplace(rt::RuntimeOptions{.ioThreads = 2});
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped, so the proxy and the line may both be
        // null here.
        if (proxy_) {
            // The stop runs as a coroutine that this thread blocks on, so it has to finish before
            // the runtime is reset below.
            proxylines::stopProxy(*runtime_, proxy_);
            proxy_.reset();
        }
        runtime_.reset();
        // The log is read from the peer object, so it must be printed before line_ is reset.
        if (HasFailure() && line_) std::cerr << "v2ray log:\n" << line_->log();
        line_.reset();
    }

    // A proxy whose line is v2ray; in rules mode 127.0.0.2 and below "cn.test" are direct, the rest proxied.
    std::uint16_t startProxy(std::string mode, std::uint32_t ownerUID) {
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = line_->port();
        profile.peer.credential = clientId;
        profile.peer.options = {{"security", "none"}};
        profile.route.mode = std::move(mode);
        GeoBundle bundle;
        bundle.prefixes = {{{127, 0, 0, 2}, 32}};
        LocalHTTPProxy::Options options;
        options.rules = ChinaRules(bundle);
        options.profile = [profile]() -> rt::Awaitable<TunnelProfile> { co_return profile; };
        // The line here is VLESS, so no Hysteria session is needed. The co_return after the throw
        // is never reached, but it makes the lambda a coroutine, so the error surfaces when the
        // result is awaited, not at the call.
        options.hysteriaSession = [](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
            throw GuardError::server("HY2_PROXY_REQUIRES_READY_CORE_SESSION");
            co_return nullptr;
        };
        options.ownerUID = ownerUID;
        NativeLocalHTTPProxy::Services services;
        // Direct dials stay on loopback: the physical interface of this machine is not the test's to use.
        services.dial = [](std::string address, std::uint16_t port) -> rt::Awaitable<AppleStreamPtr> {
            if (address != "127.0.0.1" && address != "127.0.0.2") throw GuardError::server("CONNECT_POSIX_65");
            auto executor = co_await boost::asio::this_coro::executor;
            AppleStreamPtr stream = TcpStream::loopbackRelay(executor, port);
            co_await stream->start({.waitUntilReady = true, .failWhenUnreachable = true});
            co_return stream;
        };
        proxy_ = std::make_shared<NativeLocalHTTPProxy>(runtime_->executor(), std::move(options), std::move(services));
        return rt::blockOn(*runtime_, proxy_->start());
    }

    netns::CommandResult curl(std::uint16_t proxyPort, const std::string& url, bool tunnel,
                              std::optional<netns::Credentials> as = std::nullopt) {
        std::vector<std::string> argv = {
            "curl", "-sS", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(proxyPort), url};
        // With -p curl opens a CONNECT tunnel even for an http URL; without it the proxy gets a
        // plain GET. The flag goes in at index 1 because index 0 must stay the program name.
        if (tunnel) argv.insert(argv.begin() + 1, "-p");
        netns::CommandOptions options;
        // Longer than curl's own limit of 10 seconds, so a stalled fetch ends with curl's error
        // message before this timeout applies.
        options.timeout = std::chrono::seconds(15);
        // Without credentials curl keeps the test's own user, which SetUp requires to be root.
        options.credentials = as;
        return netns::runCommand(argv, options);
    }

    std::int64_t count(TransitMetric metric) { return proxy_->counts().count(metric); }

    std::unique_ptr<netns::V2RayPeer> line_;
    std::optional<rt::Runtime> runtime_;
    std::shared_ptr<NativeLocalHTTPProxy> proxy_;
};

TEST_F(LocalProxyThroughV2Ray, CurlFetchesDirectAndThroughTheLinePlainAndConnect) {
    // These curls run as root, not as uid 4242: the proxy serves root beside the owner.
    const std::uint16_t port = startProxy("rules", 4242);
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
    const std::string through = "http://127.0.0.1:" + std::to_string(origin.port) + "/through";
    // Both URLs name the same origin port, so the address alone decides the road.
    const std::string direct = "http://127.0.0.2:" + std::to_string(origin.port) + "/direct";

    for (bool tunnel : {false, true}) {
        const auto viaLine = curl(port, through, tunnel);
        EXPECT_TRUE(viaLine.ok()) << viaLine.describe();
        EXPECT_EQ(viaLine.out, "origin") << tunnel;
        const auto viaDirect = curl(port, direct, tunnel);
        EXPECT_TRUE(viaDirect.ok()) << viaDirect.describe();
        EXPECT_EQ(viaDirect.out, "origin") << tunnel;
    }
    // Two passes, plain and CONNECT, each with one fetch per road: 2 through the line, 2 direct, 4
    // requests at the origin.
    EXPECT_EQ(count(TransitMetric::proxyTCP), 2);
    EXPECT_EQ(count(TransitMetric::directTCP), 2);
    ASSERT_EQ(origin.requests().size(), 4u);
    // Request 0 is the plain fetch through the line. Curl gives a proxy the absolute URL, so a
    // bare path here shows that the proxy rewrote the request line.
    EXPECT_TRUE(origin.requests()[0].starts_with("GET /through HTTP/1.1\r\n"));
    EXPECT_NE(origin.requests()[0].find("\r\nConnection: close\r\n\r\n"), std::string::npos);
}

TEST_F(LocalProxyThroughV2Ray, AClientOfAnotherUserIsClosedWithoutAByteWhileTheSessionUserIsServed) {
    const std::uint32_t session = 65533;
    const std::uint16_t port = startProxy("global", session);
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";

    // This uid is neither the owner's 65533 nor root's 0, the two that are served below.
    const auto other = curl(port, url, false, netns::Credentials{65534, 65534});
    EXPECT_FALSE(other.ok());
    EXPECT_EQ(other.out, "");
    // Checked before the served fetches, which would raise the count. Both zeros show that the
    // refusal comes before a connection is counted as proxied or as a failed start.
    EXPECT_EQ(count(TransitMetric::proxyTCP), 0);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);

    const auto user = curl(port, url, false, netns::Credentials{session, session});
    EXPECT_TRUE(user.ok()) << user.describe();
    EXPECT_EQ(user.out, "ok");
    const auto root = curl(port, url, true);
    EXPECT_TRUE(root.ok()) << root.describe();
    EXPECT_EQ(root.out, "ok");
    // One request from the session user and one from root; the refused client's never reached the
    // origin.
    EXPECT_TRUE(origin.requests().size() == 2u);
}

}  // namespace
}  // namespace tovek
