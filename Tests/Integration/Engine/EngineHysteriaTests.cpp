// The engine over a Hysteria 2 line: the Hysteria test server relays the engine's TCP streams and UDP flows to
// echoes on its namespace's loopback.

#include <poll.h>

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include "Engine/EngineOnLoopback.hpp"
#include "Hysteria/HysteriaPeers.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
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
        // Two threads: the session's strand runs while a test holds the engine's.
        makeEngine(std::move(profile), std::move(settings), 2);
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

// A UDP peer that answers a datagram with `count` numbered datagrams of 1,000 bytes, sent `after` the question
// arrived, all at once.
class Burst {
public:
    explicit Burst(int count, std::chrono::milliseconds after)
        : socket_(SOCK_DGRAM), thread_([this, count, after] { run(count, after); }) {}
    ~Burst() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port; }
    // Questions received so far.
    int asked() const { return asked_; }

private:
    void run(int count, std::chrono::milliseconds after) {
        Bytes buffer(2048);
        while (!stop_) {
            pollfd entry{socket_.fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            if (::recvfrom(socket_.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length) <
                0) {
                continue;
            }
            ++asked_;
            std::this_thread::sleep_for(after);
            Bytes datagram(1000, 0x62);
            for (int i = 0; i < count; ++i) {
                wire::store16(datagram.data(), static_cast<std::uint16_t>(i));
                ::sendto(socket_.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    hytest::LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::thread thread_;
};

// A flood from the line while the engine's strand is busy fills the flow's inbound queue (128 datagrams) and the
// newest are dropped there: what arrives is at most the queue, in order, and the flow lives on.
TEST_F(EngineHysteria, AUDPFloodIsCutAtTheFlowsInboundQueueAndTheFlowLivesOn) {
    std::optional<Burst> burst;
    {
        netns::NetnsEntry inside(*line);
        burst.emplace(400, std::chrono::milliseconds(300));
    }
    rt::blockOn(*runtime, engine->start());
    auto repliesTo = [&](std::uint16_t port) {
        std::vector<int> numbers;
        std::lock_guard guard(lock);
        for (const Bytes& bytes : emitted) {
            const IPPacket packet(bytes);
            if (packet.protocolNumber() != IPPacket::udp || wire::load16(packet.payload().data() + 2) != port) continue;
            numbers.push_back(wire::load16(packet.payload().data() + 8));
        }
        return numbers;
    };
    // The question opens the flow; once it has reached the peer, the engine's strand is held while the burst
    // arrives.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    input(datagram(46100, burst->port(), toBytes("go")));
    ASSERT_TRUE(eventually([&] { return burst->asked() == 1; })) << server->log();
    boost::asio::post(engine->strand(), [released] { released.wait(); });
    std::this_thread::sleep_for(1500ms);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !repliesTo(46100).empty(); })) << server->log();
    std::this_thread::sleep_for(500ms);
    const auto first = repliesTo(46100);
    // 128 datagrams of 1,000 bytes fit the queue's byte bound as well: unless the line lost some, exactly the
    // queue's worth arrives.
    EXPECT_LE(first.size(), DatagramInbox::slots);
    EXPECT_GE(first.size(), DatagramInbox::slots * 3 / 4) << "the burst did not reach the queue";
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_EQ(count(TransitMetric::udpRejected), 0);
    EXPECT_EQ(rt::blockOn(*runtime, engine->counts()).udp, 1u);

    // The same flow asks again and is answered.
    input(datagram(46100, burst->port(), toBytes("again")));
    EXPECT_TRUE(eventually([&] { return repliesTo(46100).size() > first.size(); })) << server->log();
    EXPECT_EQ(count(TransitMetric::udpRejected), 0);
    rt::blockOn(*runtime, engine->stop());
}

}  // namespace
}  // namespace tovek
