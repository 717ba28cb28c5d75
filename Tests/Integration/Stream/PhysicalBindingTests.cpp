// Stream kinds and the physical-interface binding against real kernels: network namespaces with
// veth uplinks, a TUN device that captures the default route, and socat peers.

#include <chrono>
#include <memory>

#include "../../GuardDomain/Stream/DatagramExchange.hpp"
#include "../../GuardDomain/Stream/StreamPeers.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using streamtest::errorCodeOf;

// A runtime whose io threads and worker pool live in `ns`: threads inherit the namespace of the
// thread that creates them, so every socket the streams make belongs there.
std::unique_ptr<rt::Runtime> runtimeIn(const netns::Namespace& ns, std::shared_ptr<rt::TimeSource> time = nullptr) {
    netns::NetnsEntry inside(ns);
    return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.ioThreads = 2, .timeSource = std::move(time)});
}

NetworkInterface uplink(std::string name) {
    return {.name = std::move(name), .index = 0, .type = NetworkInterface::Type::wiredEthernet};
}

std::string replyOf(rt::Runtime& runtime, const AppleStreamPtr& stream) {
    rt::blockOn(runtime, stream->start({.failWhenUnreachable = true}));
    std::string text;
    for (;;) {
        StreamChunk chunk = rt::blockOn(runtime, stream->receive(4096, std::chrono::milliseconds(5000)));
        text.append(chunk.bytes.begin(), chunk.bytes.end());
        if (chunk.ended) {
            return text;
        }
    }
}

class StreamNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_NETNS();
        run = std::make_unique<netns::NetnsRun>();
    }

    std::unique_ptr<netns::NetnsRun> run;
    // What the streams bind to; nothing selected unless a test selects.
    const PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
};

TEST_F(StreamNetnsTest, UnreachableDestinationsFailAtOnceOrWaitForTheDeadline) {
    auto& client = run->addNamespace("client");
    auto& server = run->addNamespace("server");
    auto link = run->connect(client, server);
    client.addAddress(link.nameInA, "192.0.2.1/24");  // on-link 192.0.2.0/24 and nothing else
    auto runtime = runtimeIn(client);

    struct Case {
        const char* what;
        const char* host;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"no route at all", "198.51.100.1", {"CONNECT_POSIX_51"}},
        {"nobody answers ARP on the link", "192.0.2.99", {"CONNECT_POSIX_65", "CONNECT_POSIX_51"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = TcpStream::physical(runtime->executor(), physical, c.host, 443);
        std::string code = errorCodeOf(*runtime, stream->start({.failWhenUnreachable = true}));
        EXPECT_TRUE(std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end()) << code;
    }

    // failWhenUnreachable false: the connect keeps retrying until the 12 s deadline, moved by hand.
    auto clock = std::make_shared<rt::ManualClock>();
    auto manual = runtimeIn(client, clock);
    auto stream = TcpStream::physical(manual->executor(), physical, "198.51.100.1", 443);
    auto starting = rt::spawn(manual->executor(), stream->start());
    ASSERT_TRUE(clock->waitForSleepers(2));  // the deadline and the first retry pause
    for (int i = 0; i < 23; ++i) {
        clock->advance(500ms);
        EXPECT_FALSE(starting.isFinished()) << "gave up after " << (i + 1) * 0.5 << " s";
        clock->waitForSleepers(2, 2s);
    }
    clock->advance(500ms);
    EXPECT_EQ(errorCodeOf(*manual, starting.value()), "STREAM_CONNECT_TIMEOUT");

    // And a cancel during that wait ends the start at once.
    auto waiting =
        std::make_shared<TcpStream>(manual->executor(), "198.51.100.1", 443,
                                    PhysicalSelection().parameters(ConnectionParameters::tcp(), "198.51.100.1"));
    auto second = rt::spawn(manual->executor(), waiting->start());
    ASSERT_TRUE(clock->waitForSleepers(2));
    waiting->cancel();
    EXPECT_EQ(errorCodeOf(*manual, second.value()), "cancelled");
}

TEST_F(StreamNetnsTest, ABoundSocketLeavesByItsInterfaceWhateverTheMainRoutePrefers) {
    auto& client = run->addNamespace("client");
    auto& serverA = run->addNamespace("a");
    auto& serverB = run->addNamespace("b");
    auto linkA = run->connect(client, serverA);  // client eth0
    auto linkB = run->connect(client, serverB);  // client eth1
    ASSERT_EQ(linkB.nameInA, "eth1");
    client.addAddress(linkA.nameInA, "10.1.0.1/24");
    client.addAddress(linkB.nameInA, "10.2.0.1/24");
    serverA.addAddress(linkA.nameInB, "10.1.0.2/24");
    serverB.addAddress(linkB.nameInB, "10.2.0.2/24");
    client.addRoute("default", linkA.nameInA, "10.1.0.2");
    client.ip({"route", "add", "default", "via", "10.2.0.2", "dev", linkB.nameInA, "metric", "200"});
    for (auto* server : {&serverA, &serverB}) {
        // The same destination address behind both uplinks; each server names itself.
        server->addAddress("lo", "203.0.113.10/32");
        server->addRoute("10.0.0.0/8", server == &serverA ? linkA.nameInB : linkB.nameInB);
        std::string reply = server == &serverA ? "via-a" : "via-b";
        server->spawn({"socat", "TCP-LISTEN:7000,reuseaddr,fork", "SYSTEM:echo " + reply});
        // Bound to the destination address, so that replies come from it (a connected socket takes
        // nothing else).
        server->spawn({"socat", "UDP-RECVFROM:7001,bind=203.0.113.10,fork", "SYSTEM:echo " + reply});
        server->waitForListener(netns::Transport::Tcp, 7000);
        server->waitForListener(netns::Transport::Udp, 7001);
    }
    auto runtime = runtimeIn(client);

    EXPECT_EQ(replyOf(*runtime, TcpStream::physical(runtime->executor(), physical, "203.0.113.10", 7000)), "via-a\n");

    physical->select(uplink("eth1"), uplink("eth1"), std::nullopt);
    EXPECT_EQ(replyOf(*runtime, TcpStream::physical(runtime->executor(), physical, "203.0.113.10", 7000)), "via-b\n");
    auto tls = [&] {  // the TLS kind binds at start, from the selection of that moment
        return std::make_shared<TlsStream>(runtime->executor(), physical, "203.0.113.10", 7000, "stream.test");
    };
    EXPECT_EQ(errorCodeOf(*runtime, tls()->start()), "TLS_CONNECT_FAILED");  // reached b, which speaks no TLS

    auto udp = UdpStream::physical(runtime->executor(), physical, "203.0.113.10", 7001);
    rt::blockOn(*runtime, udp->start({.failWhenUnreachable = true}));
    EXPECT_EQ(rt::blockOn(*runtime, streamtest::askUntilAnswered(udp, toBytes("who?"))), toBytes("via-b\n"));
}

TEST_F(StreamNetnsTest, BoundSocketsSendNothingIntoTheTunnel) {
    auto& client = run->addNamespace("client");
    auto& server = run->addNamespace("server");
    auto link = run->connect(client, server);
    client.addAddress(link.nameInA, "10.1.0.1/24");
    server.addAddress(link.nameInB, "10.1.0.2/24");
    server.addAddress("lo", "203.0.113.10/32");
    client.addRoute("default", link.nameInA, "10.1.0.2");
    auto tun = client.createTun("utun7");
    client.setUp("utun7");
    client.addRoute("0.0.0.0/1", "utun7");  // the capture: more specific than the default route
    client.addRoute("128.0.0.0/1", "utun7");
    server.spawn({"socat", "TCP-LISTEN:7000,reuseaddr,fork", "SYSTEM:echo direct"});
    server.waitForListener(netns::Transport::Tcp, 7000);
    auto runtime = runtimeIn(client);

    auto packetsTo203 = [&](std::chrono::milliseconds window) {
        int count = 0;
        auto until = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < until) {
            auto packet = tun.readPacket(50ms);
            if (packet && packet->size() >= 20 && ((*packet)[0] >> 4) == 4 && (*packet)[16] == 203 &&
                (*packet)[17] == 0 && (*packet)[18] == 113 && (*packet)[19] == 10) {
                ++count;
            }
        }
        return count;
    };

    // Unbound, the connection goes into the tunnel: this is what the binding prevents.
    auto unbound = std::make_shared<TcpStream>(runtime->executor(), "203.0.113.10", 7000, ConnectionParameters::tcp());
    auto lost = rt::spawn(runtime->executor(), unbound->start({.failWhenUnreachable = true}));
    EXPECT_GT(packetsTo203(300ms), 0);
    unbound->cancel();
    EXPECT_EQ(errorCodeOf(*runtime, lost.value()), "cancelled");

    physical->select(uplink(link.nameInA), uplink(link.nameInA), std::nullopt);
    EXPECT_EQ(replyOf(*runtime, TcpStream::physical(runtime->executor(), physical, "203.0.113.10", 7000)), "direct\n");
    auto udp = UdpStream::physical(runtime->executor(), physical, "203.0.113.10", 9);
    rt::blockOn(*runtime, udp->start({.failWhenUnreachable = true}));
    rt::blockOn(*runtime, udp->sendMessage(toBytes("nobody listens")));
    EXPECT_EQ(packetsTo203(300ms), 0);
}

}  // namespace
}  // namespace tovek
