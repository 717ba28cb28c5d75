// What the packet engine records about the flows it carries, seen from the kernel's own sockets: the
// per-process meter's byte counts after real TCP and UDP through a TUN device, the diagnostic witness of a
// flow to a diagnostic resolver, and the refusal of an IPv6 flow over a line whose exit has IPv4 only. The kernel in
// "mac" sends through utun8 to the engine, which runs in-process with its sockets in "mac"; direct flows reach "web"
// over the veth, line flows go through Debian's v2ray (VLESS, security none) in "web", which hands every one of them to
// the echo servers on that namespace's loopback, so even a flow to a public resolver's address never leaves the
// namespaces.
//
//   mac: utun8 10.88.0.1 (198.51.100.0/24 and the diagnostic resolvers' addresses routed there), eth0 192.0.2.1
//   web: eth0 192.0.2.2, 198.51.100.9 on lo; TCP echo on every address, UDP echo on 127.0.0.1 and 198.51.100.9
//
// In rules mode 198.51.100.0/25 is domestic (direct), the rest goes through the line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "Engine/EchoLoops.hpp"
#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Smoke/Sockets.hpp"

using namespace std::chrono_literals;
using namespace tovek;
using namespace tovek::netns;
using netns::test::check;
using netns::test::endpoint;
using netns::test::openSocket;
using netns::test::pattern;
using ClientSocket = netns::test::Socket;

namespace {

const std::string userID = "0d6c3a52-8e1f-4b7a-9c2d-5e4f3a2b1c0d";
constexpr std::uint16_t echoPort = 7100;
const std::string directHost = "198.51.100.9";
const std::string lineHost = "198.51.100.200";

// The echo servers of "web": TCP on 0.0.0.0, UDP on loopback (where v2ray delivers) and on the direct address
// (a socket bound to one address answers from it, as a connected client wants). A thread per connection.
class Echoes {
public:
    Echoes() {
        tcp_ = bound(SOCK_STREAM, "0.0.0.0");
        check(::listen(tcp_, 64), "listen");
        udp_ = {bound(SOCK_DGRAM, "127.0.0.1"), bound(SOCK_DGRAM, directHost)};
        threads_.emplace_back([this] { accept(); });
        for (const int fd : udp_)
            threads_.emplace_back([this, fd] { netns::test::echoDatagrams(fd, stop_); });
    }
    ~Echoes() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
        std::lock_guard guard(lock_);
        for (auto& thread : connections_)
            thread.join();
        ::close(tcp_);
        for (const int fd : udp_)
            ::close(fd);
    }
    Echoes(const Echoes&) = delete;
    Echoes& operator=(const Echoes&) = delete;

private:
    static int bound(int type, const std::string& host) {
        const auto address = endpoint(host, echoPort);
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        check(::bind(fd, address.address(), address.length), "bind");
        return fd;
    }
    void accept() {
        while (!stop_) {
            if (!netns::test::readableSoon(tcp_)) continue;
            const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard guard(lock_);
            connections_.emplace_back([this, fd] { netns::test::echoStream(fd, stop_); });
        }
    }
    int tcp_ = -1;
    std::vector<int> udp_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::vector<std::thread> connections_;
};

// Bytes a client moved through one flow, as its own socket calls counted them.
struct Moved {
    std::int64_t upload = 0;
    std::int64_t download = 0;
};

// The sum over every owner and bucket of a snapshot.
Moved total(const ProcessUsageSnapshot& snapshot) {
    Moved sum;
    for (const auto& row : snapshot.totals) {
        sum.upload += row.upload;
        sum.download += row.download;
    }
    return sum;
}

class EngineAccounting : public NetnsTest {
protected:
    void buildNamespaces() override {
        mac = &run->addNamespace("mac");
        web = &run->addNamespace("web");
        const Veth link = run->connect(*mac, *web);
        mac->addAddress(link.nameInA, "192.0.2.1/24");
        web->addAddress(link.nameInB, "192.0.2.2/24");
        mac->addRoute("default", link.nameInA, "192.0.2.2");
        web->addAddress("lo", directHost + "/32");
        tun.emplace(mac->createTun("utun8"));
        mac->setUp("utun8");
        mac->addAddress("utun8", "10.88.0.1/24");
        mac->addRoute("198.51.100.0/24", "utun8");
        for (const DiagnosticResolver& resolver : DiagnosticResolver::allCases(resolvers)) {
            mac->addRoute(resolver.rawValue() + "/32", "utun8");
        }
        physical = link.nameInA;
    }

    void SetUp() override {
        NetnsTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const auto program = findV2Ray();
        if (!program) TOVEK_INTEGRATION_SKIP(v2rayMissing());
        {
            // Its worker pool, where the meter reads the socket table, sees the sockets of "mac".
            NetnsEntry inside(*mac);
            side.emplace(rt::RuntimeOptions{.ioThreads = 1});
        }
        NetnsEntry inside(*web);
        echoes.emplace();
        const bool redirect = redirectsToEcho();
        v2ray.emplace(*program, [redirect](std::uint16_t port) {
            v2ray::Config config;
            config.inbounds = {v2ray::vlessInbound(port, userID, "0.0.0.0")};
            config.outbounds = {v2ray::freedomOutbound("web", redirect ? "127.0.0.1:" + std::to_string(echoPort) : "")};
            // Every connection a line of its output.
            config.accessLog = "/dev/stdout";
            return config;
        });
    }

    // Whether v2ray hands every flow to the echo port (else it goes where it was sent).
    virtual bool redirectsToEcho() const { return true; }

    void TearDown() override {
        road.reset();
        v2ray.reset();
        echoes.reset();
        side.reset();
        NetnsTest::TearDown();
    }

    // The engine of a VLESS line in rules mode (198.51.100.0/25 domestic), with the meter and witness given.
    void startEngine(std::shared_ptr<ProcessTrafficMeter> meter, std::shared_ptr<DiagnosticWitness> witness) {
        EngineRequest request;
        request.profile.mtu = 1500;
        request.profile.peer.protocol = "vless";
        request.profile.peer.host = "192.0.2.2";
        request.profile.peer.port = v2ray->port();
        request.profile.peer.credential = userID;
        request.profile.peer.options = {{"security", "none"}};
        request.profile.route.mode = "rules";
        GeoBundle bundle;
        bundle.domains = {{GeoBundle::suffix, "cn.test"}};
        bundle.prefixes = {{{198, 51, 100, 0}, 25}};
        request.rules = ChinaRules(bundle);
        request.processUsage = std::move(meter);
        request.witness = std::move(witness);
        EngineSettings settings;
        settings.publicResolvers = resolvers;
        road.emplace(*mac, tun->fd(), physical, std::move(request), std::move(settings));
    }

    ClientSocket connectTo(const std::string& host, std::uint16_t port, int type) {
        NetnsEntry inside(*mac);
        ClientSocket s = openSocket(AF_INET, type);
        timeval timeout{20, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto target = endpoint(host, port);
        check(::connect(s.fd(), target.address(), target.length), "connect");
        return s;
    }

    // A whole TCP echo of `size` bytes to `host`; the client socket stays open until `held` holds.
    Moved streamEcho(const std::string& host, std::size_t size, std::uint16_t port = echoPort,
                     const std::function<bool(const Moved&)>& held = {}) {
        const Bytes data = pattern(size, static_cast<std::uint32_t>(size));
        const ClientSocket s = connectTo(host, port, SOCK_STREAM);
        const Bytes got = netns::test::exchangeWhole(s, data);
        EXPECT_EQ(got, data) << host;
        const Moved moved{static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(got.size())};
        if (held) {
            EXPECT_TRUE(eventually([&] { return held(moved); })) << host;
        }
        return moved;
    }

    // `count` datagrams of `size` bytes to `host`, each sent until its echo comes back (a datagram may be lost),
    // from one socket, open until `held` holds.
    Moved datagramEcho(const std::string& host, int count, std::size_t size,
                       const std::function<bool(const Moved&)>& held = {}) {
        const ClientSocket s = connectTo(host, echoPort, SOCK_DGRAM);
        Moved moved;
        std::uint8_t reply[65536];
        for (int i = 0; i < count; ++i) {
            const Bytes data = pattern(size, static_cast<std::uint32_t>(i + 1));
            bool answered = false;
            for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
                if (::send(s.fd(), data.data(), data.size(), 0) == static_cast<ssize_t>(size)) {
                    moved.upload += static_cast<std::int64_t>(size);
                }
                pollfd entry{s.fd(), POLLIN, 0};
                while (::poll(&entry, 1, 500) > 0) {
                    const ssize_t n = ::recv(s.fd(), reply, sizeof reply, 0);
                    if (n <= 0) break;
                    moved.download += n;
                    answered = answered ||
                               (static_cast<std::size_t>(n) == size && std::equal(data.begin(), data.end(), reply));
                    if (answered) break;
                }
            }
            EXPECT_TRUE(answered) << host << " datagram " << i;
        }
        if (held) {
            EXPECT_TRUE(eventually([&] { return held(moved); })) << host;
        }
        return moved;
    }

    Namespace* mac = nullptr;
    Namespace* web = nullptr;
    std::optional<Tun> tun;
    std::string physical;
    std::optional<Echoes> echoes;
    std::optional<V2RayPeer> v2ray;
    std::optional<EngineOnTun> road;
    // The public resolvers of the engine's host: its exit probes' targets and the witness's resolvers.
    PublicResolvers resolvers;
    // The meter's and witness's own runtime, as the core host keeps them apart from the engine's.
    std::optional<rt::Runtime> side;
};

// Proxied TCP and UDP count their payload bytes, by direction, into the cell of the program that owns the
// client sockets (this test, as root); direct flows are not metered per process, so a bigger direct transfer
// beside them adds nothing.
TEST_F(EngineAccounting, TheMeterHoldsTheBytesOfProxiedFlowsByDirectionAndNoneOfDirectOnes) {
    auto meter = ProcessTrafficMeter::create(::geteuid(), side->executor(), side->sharedTimeSource());
    startEngine(meter, nullptr);

    // A program's sockets are looked up a little after its flow's first packet, and only then do the flow's
    // bytes reach the program's cell: each socket stays open until its bytes show there.
    Moved before;
    const auto resolved = [&](const Moved& moved) {
        const Moved sum = total(meter->snapshot());
        return sum.upload >= before.upload + moved.upload && sum.download >= before.download + moved.download;
    };
    const Moved tcp = streamEcho(lineHost, 1 << 20, echoPort, resolved);
    before = tcp;
    const Moved udp = datagramEcho(lineHost, 20, 1000, resolved);
    const Moved direct = streamEcho(directHost, 2 << 20);
    const Moved directUDP = datagramEcho(directHost, 5, 700);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(road->count(TransitMetric::proxyTCP), 1);
    EXPECT_EQ(road->count(TransitMetric::proxyUDP), 1);
    EXPECT_EQ(road->count(TransitMetric::directTCP), 1);
    EXPECT_EQ(road->count(TransitMetric::directUDP), 1);

    // Payload bytes, not packets, so the counts match the client's own (at least those, as the sockets were
    // held open for) within a few datagrams; the direct transfer, twice the proxied bytes, would show far beyond.
    const std::int64_t upload = tcp.upload + udp.upload;
    const std::int64_t download = tcp.download + udp.download;
    const auto snapshot = meter->snapshot();
    const Moved sum = total(snapshot);
    EXPECT_LE(sum.upload, upload + 20 * 1000) << "direct " << direct.upload + directUDP.upload;
    EXPECT_LE(sum.download, download + 20 * 1000) << "direct " << direct.download + directUDP.download;

    // One program, this one: the kernel's sockets of "mac" belong to the test process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    ASSERT_FALSE(snapshot.totals.empty());
    for (const auto& row : snapshot.totals) {
        EXPECT_EQ(row.owner, snapshot.totals.front().owner);
        EXPECT_EQ(row.name, self) << row.upload << " " << row.download;
    }
    EXPECT_EQ(snapshot.session, meter->session());
}

// During a round, a proxied flow to a diagnostic resolver's port 443 is witnessed once, with the client's own
// address and port, however many reads it makes; an ordinary flow through the line, the same resolver on
// another port and any flow outside a round are not.
TEST_F(EngineAccounting, AFlowToADiagnosticResolverIsWitnessedOnceAndNoOtherFlowIs) {
    // The v2ray inbound hands every flow to the echo port, so the resolver's port 443 is echoed too.
    auto witness = DiagnosticWitness::create(side->executor(), side->sharedTimeSource());
    startEngine(nullptr, witness);
    const std::string resolver = DiagnosticResolver::allCases(resolvers).front().rawValue();

    // Outside a round: nothing is kept for the round that opens later.
    streamEcho(resolver, 4096, 443);

    const Uuid round = Uuid::random();
    witness->begin(round);
    const ClientSocket probe = connectTo(resolver, 443, SOCK_STREAM);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    check(::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length), "getsockname");
    std::uint8_t buffer[256];
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(::send(probe.fd(), "ping", 4, MSG_NOSIGNAL), 4);
        std::size_t got = 0;
        while (got < 4) {
            const ssize_t n = ::recv(probe.fd(), buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << i;
            got += static_cast<std::size_t>(n);
        }
    }
    streamEcho(lineHost, 4096);
    streamEcho(resolver, 4096, echoPort);
    streamEcho(directHost, 4096);
    ASSERT_FALSE(HasFailure());

    const auto seen = witness->finish(round);
    ASSERT_TRUE(seen);
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    const std::vector<DiagnosticSocket> expected{
        DiagnosticSocket(DiagnosticResolver::allCases(resolvers).front(), address, ntohs(local.sin_port), false)};
    EXPECT_EQ(*seen, expected);
    EXPECT_EQ(road->count(TransitMetric::proxyTCP), 4);
}

// An exit with IPv4 only: "web" has no IPv6 at all, and v2ray sends every flow where it was aimed. The
// probes' resolvers are addresses of "web" (203.0.113.53 and .54 with an HTTP server on port 80; their IPv6
// addresses unreachable), so the exit check measures this exit and nothing beyond the namespaces.
class EngineIPv4OnlyExit : public EngineAccounting {
protected:
    bool redirectsToEcho() const override { return false; }

    void SetUp() override {
        EngineAccounting::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        web->addAddress("lo", "203.0.113.53/32");
        web->addAddress("lo", "203.0.113.54/32");
        web->addAddress("lo", lineHost + "/32");
        NetnsEntry inside(*web);
        http = netns::test::openSocket(AF_INET, SOCK_STREAM);
        const int on = 1;
        ::setsockopt(http.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto address = endpoint("0.0.0.0", 80);
        check(::bind(http.fd(), address.address(), address.length), "bind");
        check(::listen(http.fd(), 16), "listen");
        server = std::thread([this] {
            while (!stop) {
                if (!netns::test::readableSoon(http.fd())) continue;
                const ClientSocket client(::accept4(http.fd(), nullptr, nullptr, SOCK_CLOEXEC));
                char head[2048];
                if (::recv(client.fd(), head, sizeof head, 0) <= 0) continue;
                ++requests;
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!::send(client.fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        });
        PublicResolvers::Resolver first{{203, 0, 113, 53}, {0x20, 0x01, 0x0d, 0xb8, 0x05, 0x30}};
        PublicResolvers::Resolver second{{203, 0, 113, 54}, {0x20, 0x01, 0x0d, 0xb8, 0x05, 0x40}};
        first.ipv6[15] = 1;
        second.ipv6[15] = 1;
        resolvers.all = {first, second};
    }
    void TearDown() override {
        stop = true;
        if (server.joinable()) server.join();
        EngineAccounting::TearDown();
    }

    ClientSocket http;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread server;
};

// A TCP flow to a global IPv6 destination through that line is reset before any line connection (the
// kernel's connect is refused), once the probes found IPv6 closed and IPv4 open; IPv4 through the line works.
TEST_F(EngineIPv4OnlyExit, AnIPv6FlowOverTheLineIsRefusedAndIPv4GoesOn) {
    mac->addAddress("utun8", "fd00:99::1/64");
    mac->addRoute("2001:db8:200::/48", "utun8");
    startEngine(nullptr, nullptr);

    ClientSocket six;
    {
        NetnsEntry inside(*mac);
        six = openSocket(AF_INET6, SOCK_STREAM);
    }
    timeval timeout{20, 0};
    ::setsockopt(six.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const auto target = endpoint("2001:db8:200::1", 443);
    errno = 0;
    EXPECT_EQ(::connect(six.fd(), target.address(), target.length), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    // The control probe to the IPv4 address answered: that is what makes the answer "IPv4 only".
    EXPECT_GE(requests, 1);
    EXPECT_EQ(road->count(TransitMetric::proxyTCP), 1);
    // The probes asked this exit for the resolvers' IPv6 addresses; the refused flow never reached it.
    EXPECT_NE(v2ray->log().find("2001:db8:530::1"), std::string::npos) << v2ray->log();
    EXPECT_EQ(v2ray->log().find("2001:db8:200::"), std::string::npos) << v2ray->log();

    streamEcho(lineHost, 4096);
    EXPECT_EQ(road->count(TransitMetric::proxyTCP), 2);
}

}  // namespace
