// The packet engine on its real road: the kernel's TCP and UDP in namespace "mac" send through a TUN device to
// the engine, which runs in-process with its sockets in "mac" too, bound to eth0 as the physical interface; its
// direct flows reach servers in "web" over the veth, its line flows go through Debian's v2ray (VLESS, security
// none) in "web", which hands them to the same servers over that namespace's loopback.
//
//   mac: utun8 (198.51.100.0/24 and 2001:db8:100::/48 routed there), eth0 192.0.2.1 and fd00:88::1, default
//        routes via web
//   web: eth0 192.0.2.2 and fd00:88::2, 198.51.100.9 and 2001:db8:100::9 on lo; echo servers on port 7000 (TCP,
//        UDP), a closing server on 7001, v2ray on 0.0.0.0 redirecting every flow to 127.0.0.1:7000
//
// In rules mode 198.51.100.0/25 and 2001:db8:100::/48 are domestic (direct), the rest goes through the line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Engine/EchoLoops.hpp"
#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/DNSTestSupport.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "Smoke/Sockets.hpp"

using namespace std::chrono_literals;
using namespace tovek;
using namespace tovek::netns;
using netns::test::check;
using netns::test::endpoint;
using netns::test::openSocket;
using ClientSocket = netns::test::Socket;

namespace {

const std::string userID = "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
constexpr std::uint16_t echoPort = 7000;
constexpr std::uint16_t closingPort = 7001;
const std::string directHost = "198.51.100.9";
const std::string lineHost = "198.51.100.200";
const std::string directHost6 = "2001:db8:100::9";

using netns::test::pattern;

// Servers of the "web" namespace: TCP echo on 0.0.0.0 and a TCP server that sends "bye" and closes first; UDP
// echo on the direct address and on loopback (a socket bound to one address answers from it, as a connected
// client wants). Every accepted connection is served on a thread of its own.
class WebServers {
public:
    WebServers() {
        echo_ = listenOn(SOCK_STREAM, echoPort);
        closing_ = listenOn(SOCK_STREAM, closingPort);
        udp_ = {listenOn(SOCK_DGRAM, echoPort, directHost), listenOn(SOCK_DGRAM, echoPort, "127.0.0.1"),
                listenOn(SOCK_DGRAM, echoPort, directHost6)};
        threads_.emplace_back([this] { accept(echo_, false); });
        threads_.emplace_back([this] { accept(closing_, true); });
        for (const int fd : udp_)
            threads_.emplace_back([this, fd] { echoDatagrams(fd); });
    }
    ~WebServers() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
        std::lock_guard guard(lock_);
        for (auto& thread : connections_)
            thread.join();
        ::close(echo_);
        ::close(closing_);
        for (const int fd : udp_)
            ::close(fd);
    }
    int accepted() const { return accepted_; }

private:
    // On `host`, or on every IPv4 and IPv6 address when it is "::".
    static int listenOn(int type, std::uint16_t port, const std::string& host = "::") {
        const auto address = endpoint(host, port);
        const int fd = ::socket(address.family(), type | SOCK_CLOEXEC, 0);
        const int on = 1;
        const int off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (address.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        check(::bind(fd, address.address(), address.length), "bind");
        if (type == SOCK_STREAM) check(::listen(fd, 4096), "listen");
        return fd;
    }
    bool readable(int fd) const {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 50) > 0;
    }
    void accept(int listener, bool closeFirst) {
        while (!stop_) {
            if (!readable(listener)) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard guard(lock_);
            connections_.emplace_back([this, fd, closeFirst] { serve(fd, closeFirst); });
        }
    }
    void serve(int fd, bool closeFirst) {
        if (closeFirst) {
            (void)!::send(fd, "bye", 3, MSG_NOSIGNAL);
            ::close(fd);
            return;
        }
        netns::test::echoStream(fd, stop_);
    }
    void echoDatagrams(int fd) { netns::test::echoDatagrams(fd, stop_); }

    int echo_ = -1;
    int closing_ = -1;
    std::vector<int> udp_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::vector<std::thread> connections_;
};

class EngineRoad : public NetnsTest {
protected:
    void buildNamespaces() override {
        mac = &run->addNamespace("mac");
        web = &run->addNamespace("web");
        const Veth link = run->connect(*mac, *web);
        mac->addAddress(link.nameInA, "192.0.2.1/24");
        web->addAddress(link.nameInB, "192.0.2.2/24");
        mac->addRoute("default", link.nameInA, "192.0.2.2");
        web->addAddress("lo", directHost + "/32");
        mac->addAddress(link.nameInA, "fd00:88::1/64");
        web->addAddress(link.nameInB, "fd00:88::2/64");
        mac->addRoute("::/0", link.nameInA, "fd00:88::2");
        web->addAddress("lo", directHost6 + "/128");
        // With the offloads of the core's own device.
        tun.emplace(mac->createTun("utun8", true));
        mac->setUp("utun8");
        mac->addAddress("utun8", "10.88.0.1/24");
        mac->addRoute("198.51.100.0/24", "utun8");
        mac->addAddress("utun8", "fd00:99::1/64");
        mac->addRoute("2001:db8:100::/48", "utun8");
        physical = link.nameInA;
    }

    void TearDown() override {
        road.reset();
        v2ray.reset();
        servers.reset();
        NetnsTest::TearDown();
    }

    // The engine of a line in "mac", read from and written to the TUN device.
    void startEngine(TunnelProfile profile, std::optional<ChinaRules> rules = std::nullopt,
                     EngineSettings settings = {}, std::shared_ptr<rt::TimeSource> clock = {}) {
        EngineRequest request;
        request.profile = std::move(profile);
        request.rules = std::move(rules);
        road.emplace(*mac, tun->fd(), physical, std::move(request), std::move(settings), 1, std::move(clock));
    }

    void startWeb(bool line) {
        NetnsEntry inside(*web);
        servers.emplace();
        if (!line) return;
        const auto program = findV2Ray();
        if (!program) TOVEK_INTEGRATION_SKIP(v2rayMissing());
        v2ray.emplace(*program, [](std::uint16_t port) {
            v2ray::Config config;
            config.inbounds = {v2ray::vlessInbound(port, userID, "0.0.0.0")};
            config.outbounds = {v2ray::freedomOutbound("web", "127.0.0.1:" + std::to_string(echoPort))};
            return config;
        });
    }

    TunnelProfile lineProfile(std::string mode) const {
        TunnelProfile profile;
        profile.mtu = 1500;
        profile.peer.protocol = "vless";
        profile.peer.host = "192.0.2.2";
        profile.peer.port = v2ray ? v2ray->port() : 9;
        profile.peer.credential = userID;
        profile.peer.options = {{"security", "none"}};
        profile.route.mode = std::move(mode);
        return profile;
    }

    static ChinaRules rules() {
        GeoBundle bundle;
        bundle.domains = {{GeoBundle::suffix, "cn.test"}};
        Bytes domestic6(16, 0);
        domestic6[0] = 0x20, domestic6[1] = 0x01, domestic6[2] = 0x0d, domestic6[3] = 0xb8, domestic6[4] = 0x01;
        bundle.prefixes = {{{198, 51, 100, 0}, 25}, {domestic6, 48}};
        return ChinaRules(bundle);
    }

    // A client socket in "mac" (TCP by default), connected, with time-outs of `seconds`.
    ClientSocket connectTo(const std::string& host, std::uint16_t port, int type = SOCK_STREAM, int seconds = 20) {
        NetnsEntry inside(*mac);
        ClientSocket s = openSocket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, type);
        timeval timeout{seconds, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto target = endpoint(host, port);
        check(::connect(s.fd(), target.address(), target.length), "connect");
        return s;
    }

    // Sends `data` from one thread while reading the echo, then half-closes and reads to the end.
    Bytes echo(const std::string& host, const Bytes& data) {
        return netns::test::exchangeWhole(connectTo(host, echoPort), data);
    }

    std::int64_t count(TransitMetric metric) const { return road->count(metric); }

    Namespace* mac = nullptr;
    Namespace* web = nullptr;
    std::optional<Tun> tun;
    std::string physical;
    std::optional<EngineOnTun> road;
    std::optional<WebServers> servers;
    std::optional<V2RayPeer> v2ray;
};

TEST_F(EngineRoad, TCPGoesDirectOrThroughTheVLESSLineAsTheRulesSayAndArrivesWhole) {
    // IPv4 direct and through the line, and IPv6 direct.
    startWeb(true);
    startEngine(lineProfile("rules"), rules());
    const Bytes upload = pattern(4 << 20, 7);
    EXPECT_EQ(echo(directHost, upload), upload);
    EXPECT_EQ(echo(lineHost, upload), upload);
    EXPECT_EQ(echo(directHost6, upload), upload);
    EXPECT_EQ(count(TransitMetric::directTCP), 2);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 1);
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);
    EXPECT_EQ(servers->accepted(), 3);
}

// Connections closed by either side end without a reset, and a burst of short connections far beyond the 512
// slots within the 2 s their closed endpoints linger is admitted whole: lingering flows make room at once.
TEST_F(EngineRoad, ConnectionsCloseCleanlyAndABurstOfShortConnectionsIsNeverRefused) {
    startWeb(false);
    startEngine(lineProfile("rules"), rules());
    for (int i = 0; i < 100; ++i) {
        const bool serverCloses = i % 2 == 1;
        ClientSocket s = connectTo(directHost, serverCloses ? closingPort : echoPort);
        char buffer[16];
        if (serverCloses) {
            std::string got;
            for (ssize_t n; (n = ::recv(s.fd(), buffer, sizeof buffer, 0)) > 0;)
                got.append(buffer, n);
            ASSERT_EQ(got, "bye") << i;
        } else {
            ASSERT_EQ(::send(s.fd(), "x", 1, MSG_NOSIGNAL), 1);
            ASSERT_EQ(::recv(s.fd(), buffer, 1, 0), 1) << i;
        }
    }
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);

    constexpr int threads = 8;
    constexpr int perThread = 125;
    std::atomic<int> failures{0};
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                try {
                    ClientSocket s = connectTo(directHost, echoPort);
                    char byte = 'b';
                    if (::send(s.fd(), &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(s.fd(), &byte, 1, 0) != 1) ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("1000 connections in %.2f s\n", seconds);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count(TransitMetric::flowLimit), 0);
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);
    EXPECT_EQ(count(TransitMetric::directTCP), 1100);
}

// A connection idle for ten minutes of the engine's clock (a manual one, moved by the test), far beyond 120 s,
// with the table below its pressure mark: still open and carrying data, direct and through the line, with no
// reset on the way.
TEST_F(EngineRoad, AnIdleConnectionLivesTenMinutesOfTheEnginesClockDirectAndThroughTheLine) {
    startWeb(true);
    const auto clock = std::make_shared<rt::ManualClock>();
    startEngine(lineProfile("rules"), rules(), {}, clock);
    std::vector<ClientSocket> connections;
    for (const std::string& host : {directHost, lineHost})
        connections.push_back(connectTo(host, echoPort));
    auto exchange = [&](const std::string& text) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const int fd = connections[i].fd();
            EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())) << i;
            std::string got;
            char buffer[64];
            while (got.size() < text.size()) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            EXPECT_EQ(got, text) << i;
        }
    };
    exchange("before the wait");
    // Ten minutes, a second at a time, each second ticked as the engine's timer would.
    for (int second = 0; second < 600; ++second) {
        clock->advance(1s);
        rt::blockOn(road->runtime(), road->engine().tickNow());
    }
    EXPECT_EQ(rt::blockOn(road->runtime(), road->engine().counts()).tcp, 2u);
    exchange("after ten minutes");
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);
    EXPECT_EQ(count(TransitMetric::idleReclaimed), 0);
    EXPECT_EQ(count(TransitMetric::directTCP), 1);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 1);
}

// UDP echoes directly (IPv4 and IPv6) and through the VLESS line's datagram stream.
TEST_F(EngineRoad, UDPEchoesDirectlyAndThroughTheVLESSLine) {
    startWeb(true);
    startEngine(lineProfile("rules"), rules());
    for (const std::string& host : {directHost, lineHost, directHost6}) {
        ClientSocket s = connectTo(host, echoPort, SOCK_DGRAM, 1);
        for (std::size_t size : {1u, 1'200u, 2'000u}) {
            const Bytes datagram = pattern(size, static_cast<std::uint32_t>(size));
            Bytes got(4096);
            ssize_t n = -1;
            // A datagram may be lost on the way; the first echo counts.
            for (int attempt = 0; attempt < 5 && n < 0; ++attempt) {
                ASSERT_EQ(::send(s.fd(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(size));
                n = ::recv(s.fd(), got.data(), got.size(), 0);
            }
            ASSERT_EQ(n, static_cast<ssize_t>(size)) << host;
            got.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(got, datagram) << host;
        }
    }
    EXPECT_EQ(count(TransitMetric::directUDP), 2);
    EXPECT_EQ(count(TransitMetric::proxyUDP), 1);
    EXPECT_EQ(count(TransitMetric::udpRejected), 0);
}

// Queries to port 53 are answered by the engine's split DNS: a domestic name by the domestic resolver (dnsmasq in
// "web", over UDP and over TCP), and the router learns its address, so a connection to it then goes direct even
// though the rules alone would send that address through the line.
TEST_F(EngineRoad, TheSplitDNSAnswersDomesticNamesAndTheRouterLearnsTheirAddresses) {
    const std::string learned = "198.51.100.150";
    web->addAddress("lo", learned + "/32");
    web->spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=192.0.2.2", "--local=/cn.test/",
                "--host-record=site.cn.test," + learned, "--host-record=other.cn.test,198.51.100.151"});
    web->waitForListener(Transport::Udp, 53);
    web->waitForListener(Transport::Tcp, 53);
    startWeb(false);
    EngineSettings settings;
    settings.domesticResolvers = {{"192.0.2.2"}, {}};
    startEngine(lineProfile("rules"), rules(), settings);

    const Bytes query = dnstest::query(0x4242, "site.cn.test");
    ClientSocket udp = connectTo("198.51.100.53", 53, SOCK_DGRAM, 5);
    ASSERT_EQ(::send(udp.fd(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    Bytes answer(1500);
    const ssize_t n = ::recv(udp.fd(), answer.data(), answer.size(), 0);
    ASSERT_GT(n, 16);
    answer.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(wire::load16(answer.data()), 0x4242);
    EXPECT_EQ(Bytes(answer.end() - 4, answer.end()), (Bytes{198, 51, 100, 150}));

    // Over TCP, with the RFC 1035 length in front.
    const Bytes other = dnstest::query(0x4343, "other.cn.test");
    ClientSocket tcp = connectTo("198.51.100.53", 53);
    Bytes framed{static_cast<std::uint8_t>(other.size() >> 8), static_cast<std::uint8_t>(other.size())};
    framed.insert(framed.end(), other.begin(), other.end());
    ASSERT_EQ(::send(tcp.fd(), framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
    Bytes frame;
    std::uint8_t buffer[1500];
    while (frame.size() < 2 || frame.size() < 2u + wire::load16(frame.data())) {
        const ssize_t m = ::recv(tcp.fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(m, 0);
        frame.insert(frame.end(), buffer, buffer + m);
    }
    EXPECT_EQ(wire::load16(frame.data() + 2), 0x4343);
    EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), (Bytes{198, 51, 100, 151}));

    const Bytes upload = pattern(100'000, 3);
    EXPECT_EQ(echo(learned, upload), upload);
    EXPECT_EQ(count(TransitMetric::domesticDNS), 2);
    EXPECT_EQ(count(TransitMetric::directTCP), 1);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 0);
}

// An HTTP CONNECT line carries no UDP: the application learns it at once, as from a closed port.
TEST_F(EngineRoad, UDPThroughAnHTTPConnectLineIsRefusedAtOnce) {
    TunnelProfile profile = lineProfile("global");
    profile.peer.protocol = "http-connect";
    profile.peer.port = 3128;
    profile.peer.options.clear();
    startEngine(profile);
    ClientSocket s = connectTo(lineHost, echoPort, SOCK_DGRAM, 5);
    ASSERT_EQ(::send(s.fd(), "?", 1, 0), 1);
    char byte;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(s.fd(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
    EXPECT_EQ(count(TransitMetric::udpBlocked), 1);
    // Counted once the reply is out, which the application may have read already.
    for (int i = 0; i < 100 && count(TransitMetric::udpRejected) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(TransitMetric::udpRejected), 1);
}

}  // namespace

// The device's offloads carry a bulk stream in segments of many MTUs each way: the kernel's TSO hands the engine
// large upload segments, the engine hands the kernel large download segments to cut, and every byte arrives in
// order over IPv4 and IPv6, direct and through the line.
TEST_F(EngineRoad, ABulkStreamCrossesTheTUNInSegmentsOfManyMTUsBothWaysAndArrivesWhole) {
    startWeb(true);
    startEngine(lineProfile("rules"), rules());
    const Bytes data = pattern(8 << 20, 11);
    // At one MTU per packet the stream would take data.size() / 1,460 packets each way, acknowledgements aside.
    const auto bound = static_cast<std::int64_t>(data.size() / 1460 / 4);
    for (const std::string& host : {directHost, directHost6, lineHost}) {
        const std::int64_t in = count(TransitMetric::packetsIn);
        const std::int64_t out = count(TransitMetric::packetsOut);
        EXPECT_EQ(echo(host, data), data) << host;
        EXPECT_LT(count(TransitMetric::packetsIn) - in, bound) << host;
        EXPECT_LT(count(TransitMetric::packetsOut) - out, bound) << host;
    }
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);
}

// The flows' memory goes back to the system once, when the last flow has been gone for the engine's wait, and
// never while a flow lives or before any was held.
TEST_F(EngineRoad, TheFlowsMemoryGoesBackOnceTheLastHasBeenGoneAWhile) {
    startWeb(false);
    const auto clock = std::make_shared<rt::ManualClock>();
    const auto givenBack = std::make_shared<std::atomic<int>>(0);
    EngineSettings settings;
    settings.giveBackMemory = [givenBack] { ++*givenBack; };
    startEngine(lineProfile("rules"), rules(), std::move(settings), clock);
    auto tick = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock->advance(1s);
            rt::blockOn(road->runtime(), road->engine().tickNow());
        }
    };
    auto tcpFlows = [&] { return rt::blockOn(road->runtime(), road->engine().counts()).tcp; };
    tick(10);
    EXPECT_EQ(*givenBack, 0) << "no flow was held yet";
    {
        ClientSocket s = connectTo(directHost, echoPort);
        char byte = 'm';
        ASSERT_EQ(::send(s.fd(), &byte, 1, MSG_NOSIGNAL), 1);
        ASSERT_EQ(::recv(s.fd(), &byte, 1, 0), 1);
        tick(30);
        EXPECT_EQ(*givenBack, 0) << "a flow lives";
    }
    // The close's exchange runs in real time; its linger on the engine's clock.
    for (int i = 0; i < 200 && tcpFlows() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
        tick(1);
    }
    ASSERT_EQ(tcpFlows(), 0u);
    tick(static_cast<int>(NativeTunnelEngine::giveBackSeconds) - 1);
    EXPECT_EQ(*givenBack, 0) << "within the wait";
    tick(1);
    EXPECT_EQ(*givenBack, 1);
    tick(30);
    EXPECT_EQ(*givenBack, 1) << "once per quiet spell";
}

// Many flows upload at once into an engine whose shared upload budget holds far less than their windows: the
// windows close while the budget is full, so every stream arrives whole and no flow is reset.
TEST_F(EngineRoad, ManyFlowsUploadingAtOnceBeyondTheSharedBudgetSlowDownAndNoneIsReset) {
    startWeb(false);
    EngineSettings settings;
    settings.queueBudget = 1 << 20;
    startEngine(lineProfile("rules"), rules(), std::move(settings));
    constexpr int flows = 16;
    std::vector<Bytes> sent, back(flows);
    for (int i = 0; i < flows; ++i)
        sent.push_back(pattern(2 << 20, static_cast<std::uint32_t>(i)));
    std::vector<std::thread> clients;
    for (int i = 0; i < flows; ++i)
        clients.emplace_back([&, i] {
            back[static_cast<std::size_t>(i)] =
                echo(i % 2 ? directHost6 : directHost, sent[static_cast<std::size_t>(i)]);
        });
    for (auto& client : clients)
        client.join();
    for (int i = 0; i < flows; ++i)
        EXPECT_TRUE(back[static_cast<std::size_t>(i)] == sent[static_cast<std::size_t>(i)]) << "flow " << i;
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);
}
