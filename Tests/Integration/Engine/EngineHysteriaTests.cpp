// The engine over a Hysteria 2 line: the Hysteria test server relays the engine's TCP streams and UDP flows to
// echoes on its namespace's loopback.

#include "Engine/EngineOnLoopback.hpp"
#include "Hysteria/HysteriaPeers.hpp"

namespace tovek {
namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class EngineHysteria : public enginetest::EngineOnLoopback {
protected:
    void buildNamespaces() override {
        if (!hytest::HysteriaServer::available()) {
            TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
        }
        EngineOnLoopback::buildNamespaces();
        {
            netns::NetnsEntry inside(*line);
            server.emplace();
            tcpEcho.emplace(SOCK_STREAM);
            udpEcho.emplace(SOCK_DGRAM);
        }
        TunnelProfile profile;
        profile.peer.protocol = "hysteria2";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = server->port;
        profile.peer.credential = hytest::credential;
        profile.peer.options = {{"sni", hytest::serverName}};
        EngineSettings settings;
        settings.hysteriaTrustAnchor = server->certificate();
        makeEngine(std::move(profile), std::move(settings));
    }
    void stopServers() override { server.reset(); }

    std::optional<hytest::HysteriaServer> server;
    std::optional<hytest::Echo> tcpEcho;
    std::optional<hytest::Echo> udpEcho;
};

// Twenty TCP flows and a UDP flow borrow the one session start() opened: the server sees one QUIC handshake.
TEST_F(EngineHysteria, FlowsShareTheEnginesOneSessionForTCPAndUDP) {
    rt::blockOn(*runtime, engine->start());
    for (std::uint16_t i = 0; i < 20; ++i) {
        const std::string text = "hello " + std::to_string(i);
        EXPECT_EQ(exchange(static_cast<std::uint16_t>(45000 + i), tcpEcho->port(), text), text) << server->log();
    }
    const Bytes question = toBytes("datagram through the line");
    input(datagram(46000, udpEcho->port(), question));
    auto reply = await([&](const IPPacket& p) {
        return p.protocolNumber() == IPPacket::udp && wire::load16(p.payload().data() + 2) == 46000;
    });
    ASSERT_TRUE(reply) << server->log();
    EXPECT_TRUE(reply->transportChecksumIsValid());
    EXPECT_EQ(wire::load16(reply->payload().data()), udpEcho->port());
    const ByteView answer = reply->payload().subspan(8);
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), question);

    EXPECT_EQ(count(TransitMetric::proxyTCP), 20);
    EXPECT_EQ(count(TransitMetric::proxyUDP), 1);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);
    EXPECT_EQ(occurrences(server->log(), "handshake completed"), 1u) << server->log();
    EXPECT_TRUE(rt::blockOn(*runtime, engine->proxyHysteriaSession()));
    rt::blockOn(*runtime, engine->stop());
    EXPECT_FALSE(rt::blockOn(*runtime, engine->proxyHysteriaSession()));
}

}  // namespace
}  // namespace tovek
