// The engine over a Hysteria 2 line: the Hysteria test server relays the engine's TCP streams and UDP flows to
// echoes on its namespace's loopback. The Mac's packets are written by the test (the server relays to loopback
// destinations only, which a kernel client cannot route through a TUN device), and the engine's own answers are
// read back from its output.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "GuardDomain/Packets/TCPSegment.hpp"
#include "Harness/GTest.hpp"
#include "Hysteria/HysteriaPeers.hpp"
#include "NativeCore/EngineTestSupport.hpp"
#include "NativeCore/NativeTunnelEngine.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> mac{10, 0, 0, 2};
constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};

Bytes segment(std::uint16_t sourcePort, std::uint16_t port, std::uint8_t flags, std::uint32_t sequence,
              std::uint32_t acknowledgement, ByteView data = {}) {
    return enginetest::tcpSegment(mac, sourcePort, loopback, port, flags, sequence, acknowledgement, data);
}

Bytes datagram(std::uint16_t sourcePort, std::uint16_t port, ByteView data) {
    Bytes transport(8 + data.size(), 0);
    wire::store16(transport.data(), sourcePort);
    wire::store16(transport.data() + 2, port);
    wire::store16(transport.data() + 4, static_cast<std::uint16_t>(transport.size()));
    std::copy(data.begin(), data.end(), transport.begin() + 8);
    return enginetest::around(IPPacket::udp, mac, loopback, transport, 6);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class EngineHysteria : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!hytest::HysteriaServer::available()) {
            TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
        }
        line = &run->addNamespace("line");
        netns::NetnsEntry inside(*line);
        server.emplace();
        tcpEcho.emplace(SOCK_STREAM);
        udpEcho.emplace(SOCK_DGRAM);
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 1});
        EngineRequest request;
        request.profile.mtu = 1500;
        request.profile.peer.protocol = "hysteria2";
        request.profile.peer.host = "127.0.0.1";
        request.profile.peer.port = server->port;
        request.profile.peer.credential = hytest::credential;
        request.profile.peer.options = {{"sni", hytest::serverName}};
        request.profile.route.mode = "global";
        request.emit = [this](ByteView packet) {
            std::lock_guard guard(lock);
            emitted.emplace_back(packet.begin(), packet.end());
        };
        EngineSettings settings;
        settings.hysteriaTrustAnchor = server->certificate();
        engine = NativeTunnelEngine::create(runtime->executor(), std::move(request), std::move(settings));
    }
    void TearDown() override {
        if (engine) rt::blockOn(*runtime, engine->stop());
        engine.reset();
        runtime.reset();
        server.reset();
        netns::NetnsTest::TearDown();
    }

    void input(Bytes packet) { rt::blockOn(*runtime, engine->input(std::move(packet))); }

    // The first emitted packet (after `from`) that `match` accepts, waiting up to ten seconds.
    template <class Match>
    std::optional<IPPacket> await(Match match) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard guard(lock);
                for (const Bytes& bytes : emitted) {
                    IPPacket packet(bytes);
                    if (match(packet)) return packet;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Opens a connection from `port`, sends `text` and returns what comes back in one segment.
    std::optional<std::string> exchange(std::uint16_t port, const std::string& text) {
        input(segment(port, tcpEcho->port(), TCPSegment::syn, 1000, 0));
        auto synAck = await([&](const IPPacket& p) {
            if (p.protocolNumber() != IPPacket::tcp) return false;
            const TCPSegment s(p.payload());
            return s.destinationPort == port && s.flags == (TCPSegment::syn | TCPSegment::ack);
        });
        if (!synAck) return std::nullopt;
        const std::uint32_t isn = TCPSegment(synAck->payload()).sequenceNumber;
        input(segment(port, tcpEcho->port(), TCPSegment::ack | TCPSegment::psh, 1001, isn + 1, toBytes(text)));
        auto answer = await([&](const IPPacket& p) {
            if (p.protocolNumber() != IPPacket::tcp) return false;
            const TCPSegment s(p.payload());
            return s.destinationPort == port && !s.payload.empty();
        });
        if (!answer) return std::nullopt;
        const ByteView data = TCPSegment(answer->payload()).payload;
        return std::string(data.begin(), data.end());
    }

    netns::Namespace* line = nullptr;
    std::optional<hytest::HysteriaServer> server;
    std::optional<hytest::Echo> tcpEcho;
    std::optional<hytest::Echo> udpEcho;
    std::optional<rt::Runtime> runtime;
    std::shared_ptr<NativeTunnelEngine> engine;
    std::mutex lock;
    std::vector<Bytes> emitted;
};

// Twenty TCP flows and a UDP flow borrow the one session start() opened: the server sees one QUIC handshake.
TEST_F(EngineHysteria, FlowsShareTheEnginesOneSessionForTCPAndUDP) {
    rt::blockOn(*runtime, engine->start());
    for (std::uint16_t i = 0; i < 20; ++i) {
        const std::string text = "hello " + std::to_string(i);
        EXPECT_EQ(exchange(static_cast<std::uint16_t>(45000 + i), text), text) << server->log();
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

    EXPECT_EQ(engine->diagnostics()->count(TransitMetric::proxyTCP), 20);
    EXPECT_EQ(engine->diagnostics()->count(TransitMetric::proxyUDP), 1);
    EXPECT_EQ(engine->diagnostics()->count(TransitMetric::flowStartFailed), 0);
    EXPECT_EQ(occurrences(server->log(), "handshake completed"), 1u) << server->log();
    EXPECT_TRUE(rt::blockOn(*runtime, engine->proxyHysteriaSession()));
    rt::blockOn(*runtime, engine->stop());
    EXPECT_FALSE(rt::blockOn(*runtime, engine->proxyHysteriaSession()));
}

}  // namespace
}  // namespace tovek
