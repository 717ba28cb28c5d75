// The temporary gateway relay on loopback with real peers: Debian's v2ray HTTP inbound with an account is the exit's
// gateway, behind a front of each kind we can run here (v2ray's VLESS inbound, the Hysteria 2 test server). The
// exit's own HTTP CONNECT stream, pointed at the relay's port as the core host points it, reaches an echo behind the
// gateway only with the right credentials, and stop() ends what is relayed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "LocalProxy/LineProfiles.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "NativeCore/Proxy/TemporaryGatewayRelay.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

constexpr const char* clientId = "00000000-0000-4000-8000-000000000001";
constexpr const char* user = "exit-user";
constexpr const char* password = "exit:s3cret";

class RelayThroughAFront : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = netns::findV2Ray();
        if (!program_) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        gateway_.emplace(*program_, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::httpInbound(port, {{user, password}}));
        });
    }
    void TearDown() override {
        if (relay_) rt::blockOn(runtime_, relay_->stop());
        relay_.reset();
        if (HasFailure()) {
            if (gateway_) std::cerr << "gateway log:\n" << gateway_->log();
            if (vless_) std::cerr << "front log:\n" << vless_->log();
            if (hysteria_) std::cerr << "front log:\n" << hysteria_->log();
            if (reality_) std::cerr << "front log:\n" << reality_->logText();
        }
    }

    TunnelProfile vlessFront() {
        vless_.emplace(*program_, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, clientId));
        });
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = vless_->port();
        profile.peer.credential = clientId;
        profile.peer.options = {{"security", "none"}};
        profile.route.mode = "global";
        return profile;
    }
    TunnelProfile hysteriaFront(NativeTemporaryGatewayRelay::Services& services) {
        hysteria_.emplace();
        services.engine.hysteriaTrustAnchor = hysteria_->certificate();
        return proxylines::hysteria(*hysteria_);
    }

    TunnelProfile realityFront() {
        reality_.emplace(TOVEK_REALITY_SERVER_PATH, "relay-reality");
        const std::string failure = reality_->start({"--vless", clientId});
        EXPECT_TRUE(failure.empty()) << failure;
        return proxylines::reality(*reality_, clientId);
    }

    TunnelProfile exitProfile(std::string secret = password) const {
        TunnelProfile profile;
        profile.peer.protocol = "http-connect";
        profile.peer.host = gatewayHost_;
        profile.peer.port = gateway_->port();
        profile.peer.credential = std::move(secret);
        profile.peer.options = {{"username", user}};
        profile.route.mode = "global";
        return profile;
    }

    // The relay's engine and proxy trust what the core host's fixture trust holds.
    void open(const TunnelProfile& front, NativeTemporaryGatewayRelay::Services services = {}) {
        services.engine.fixtureTrust = trust_;
        services.proxy.fixtureTrust = trust_;
        relay_ = rt::blockOn(runtime_, NativeTemporaryGatewayRelay::open(runtime_.executor(), front, exitProfile().peer,
                                                                         std::nullopt, std::move(services)));
    }

    // The exit's stream as the core host builds it once the relay stands: to the echo, through the relay's port.
    AppleStreamPtr exitStream(std::uint16_t echoPort, std::string secret = password) {
        const TunnelProfile exit = exitProfile(std::move(secret)).throughLocalGateway(relay_->port());
        AppleStreamPtr stream = ProxyPeerStream::make(runtime_.executor(), std::make_shared<PhysicalSelection>(),
                                                      exit.peer, Destination::ipv4({127, 0, 0, 1}, echoPort), false);
        AppleStream& s = *stream;
        auto start = [&s]() -> rt::Awaitable<void> {
            auto limited = rt::withTimeout(10s, s.startWith({}));
            co_await std::move(limited);
        };
        rt::blockOn(runtime_, start);
        return stream;
    }

    std::string echo(AppleStream& stream, const std::string& text) {
        auto exchange = [&stream, &text]() -> rt::Awaitable<std::string> {
            co_await stream.send(toBytes(text));
            std::string got;
            while (got.size() < text.size()) {
                auto next = rt::withTimeout(10s, stream.receive(65536));
                StreamChunk chunk = co_await std::move(next);
                got.append(chunk.bytes.begin(), chunk.bytes.end());
                if (chunk.ended) break;
            }
            co_return got;
        };
        return rt::blockOn(runtime_, exchange);
    }

    std::int64_t count(TransitMetric metric) {
        auto read = [p = relay_->proxy(), metric]() -> rt::Awaitable<std::int64_t> {
            co_return p->counts().count(metric);
        };
        return rt::blockOn(runtime_, relay_->proxy()->onProxy(std::move(read)));
    }

    // Through the relay: the echo answers with the right credentials, the gateway refuses a wrong password, and
    // stop() ends a relayed stream.
    void exerciseRelay() {
        netns::TCPEcho target;
        const std::int64_t before = count(TransitMetric::proxyTCP);
        auto stream = exitStream(target.port());
        EXPECT_EQ(echo(*stream, "through the front"), "through the front");
        EXPECT_EQ(count(TransitMetric::proxyTCP), before + 1);
        EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);
        // The front's server is the one that dialled the gateway (the REALITY test server does not log it).
        const std::string gateway = gatewayHost_ + ":" + std::to_string(gateway_->port());
        if (vless_) {
            EXPECT_NE(vless_->log().find("accepted tcp:" + gateway), std::string::npos) << vless_->log();
        }
        if (hysteria_) {
            EXPECT_NE(hysteria_->log().find("to " + gateway), std::string::npos) << hysteria_->log();
        }

        EXPECT_THROW(exitStream(target.port(), "wrong"), GuardError);

        rt::blockOn(runtime_, relay_->stop());
        auto after = [&stream]() -> rt::Awaitable<bool> {
            try {
                auto next = rt::withTimeout(5s, stream->receive(65536));
                StreamChunk chunk = co_await std::move(next);
                co_return chunk.ended;
            } catch (const GuardError&) {
                co_return true;
            }
        };
        EXPECT_TRUE(rt::blockOn(runtime_, after));
        relay_.reset();
    }

    rt::Runtime runtime_{{.ioThreads = 2}};
    std::optional<std::string> program_;
    std::optional<netns::V2RayPeer> gateway_;
    std::optional<netns::V2RayPeer> vless_;
    std::optional<hytest::HysteriaServer> hysteria_;
    std::optional<netns::RealityServer> reality_;
    std::string gatewayHost_ = "127.0.0.1";
    std::shared_ptr<LocalFixtureTrust> trust_ = std::make_shared<LocalFixtureTrust>();
    std::shared_ptr<NativeTemporaryGatewayRelay> relay_;
};

TEST_F(RelayThroughAFront, AVLESSFrontCarriesTheExitToTheGateway) {
    open(vlessFront());
    EXPECT_FALSE(relay_->transport());
    exerciseRelay();
}

// The front's certificate is trusted only through the local fixture trust, as the core host installs it.
TEST_F(RelayThroughAFront, AVLESSOverTLSFrontTrustedThroughTheLocalFixture) {
    const proxylines::FixtureTLSLine front(*program_, clientId);
    trust_->install(front.anchor);
    open(front.profile);
    exerciseRelay();
}

TEST_F(RelayThroughAFront, AREALITYFrontWithVisionCarriesTheExitToTheGateway) {
    if (::access(TOVEK_REALITY_SERVER_PATH, X_OK) != 0)
        TOVEK_INTEGRATION_SKIP("the REALITY test server is not built: " << TOVEK_REALITY_SERVER_PATH);
    open(realityFront());
    exerciseRelay();
}

// The installation settings name the gateway service's host; the front's server resolves it (v2ray: "localhost").
TEST_F(RelayThroughAFront, AGatewayAtTheConfiguredNameIsReachedAndAnotherNameRefused) {
    const HostContext context =
        InstallationSettings::decode(toBytes(R"({"temporaryGatewayHost":"localhost"})")).context();
    ASSERT_EQ(context.temporaryGatewayHost, "localhost");
    gatewayHost_ = "localhost";
    const TunnelProfile front = vlessFront();
    NativeTemporaryGatewayRelay::Services named;
    named.gatewayHost = context.temporaryGatewayHost;
    open(front, named);
    exerciseRelay();

    NativeTemporaryGatewayRelay::Services shipped;
    shipped.gatewayHost = InstallationSettings().context().temporaryGatewayHost;
    EXPECT_THROW(open(front, shipped), GuardError);
    EXPECT_FALSE(relay_);
}

TEST_F(RelayThroughAFront, AHysteriaFrontCarriesTheExitOnItsEnginesOneSession) {
    if (!hytest::HysteriaServer::available())
        TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
    NativeTemporaryGatewayRelay::Services services;
    const TunnelProfile front = hysteriaFront(services);
    open(front, std::move(services));
    ASSERT_TRUE(relay_->transport());
    const auto transport = relay_->transport();
    // No session until the first relayed connection asks for one.
    EXPECT_FALSE(rt::blockOn(runtime_, transport->proxyHysteriaSession()));
    {
        netns::TCPEcho target;
        auto first = exitStream(target.port());
        auto second = exitStream(target.port());
        EXPECT_EQ(echo(*first, "one"), "one");
        EXPECT_EQ(echo(*second, "two"), "two");
    }
    EXPECT_TRUE(rt::blockOn(runtime_, transport->proxyHysteriaSession()));
    EXPECT_EQ(proxylines::occurrences(hysteria_->log(), "handshake completed"), 1u) << hysteria_->log();
    exerciseRelay();
    EXPECT_FALSE(rt::blockOn(runtime_, transport->proxyHysteriaSession()));
}

}  // namespace
}  // namespace tovek
