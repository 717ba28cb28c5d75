// The engine over a VLESS line with REALITY and Vision: our REALITY test server in its VLESS mode relays the
// engine's TCP flows to an echo on its namespace's loopback.

#include "Engine/EngineOnLoopback.hpp"
#include "Harness/RealityServer.hpp"
#include "Hysteria/HysteriaPeers.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek {
namespace {

const std::string userID = "3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class EngineReality : public enginetest::EngineOnLoopback {
protected:
    void buildNamespaces() override {
        if (::access(TOVEK_REALITY_SERVER_PATH, X_OK) != 0) {
            TOVEK_INTEGRATION_SKIP("the REALITY test server is not built: " << TOVEK_REALITY_SERVER_PATH);
        }
        EngineOnLoopback::buildNamespaces();
        {
            netns::NetnsEntry inside(*line);
            server.emplace(TOVEK_REALITY_SERVER_PATH, "engine-reality");
            const std::string failure = server->start({"--vless", userID});
            ASSERT_TRUE(failure.empty()) << failure;
            echo.emplace(SOCK_STREAM);
        }
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = server->port;
        profile.peer.credential = userID;
        // The "native" fingerprint: this OpenSSL server needs an Ed25519 signature, which chrome120 does not offer.
        profile.peer.options = {{"security", "reality"},
                                {"flow", "xtls-rprx-vision"},
                                {"sni", "reality.test"},
                                {"pbk", encoding::base64UrlEncode(server->publicKey)},
                                {"sid", netns::RealityServer::shortId},
                                {"fp", "native"}};
        makeEngine(std::move(profile));
    }
    void stopServers() override { server.reset(); }

    std::optional<netns::RealityServer> server;
    std::optional<hytest::Echo> echo;
};

// Each flow is a VLESS stream with Vision of its own; QUIC to port 443 is refused as Vision cannot carry it.
TEST_F(EngineReality, TCPFlowsTravelThroughVisionAndQUICIsRefused) {
    rt::blockOn(*runtime, engine->start());
    for (std::uint16_t i = 0; i < 5; ++i) {
        const std::string text = "vision " + std::to_string(i);
        EXPECT_EQ(exchange(static_cast<std::uint16_t>(47000 + i), echo->port(), text), text) << server->logText();
    }
    EXPECT_EQ(count(TransitMetric::proxyTCP), 5);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);
    input(datagram(47100, 443, toBytes("quic")));
    EXPECT_EQ(count(TransitMetric::udpBlocked), 1);
    EXPECT_TRUE(await([](const IPPacket& p) { return p.protocolNumber() == IPPacket::icmp; }));
}

}  // namespace
}  // namespace tovek
