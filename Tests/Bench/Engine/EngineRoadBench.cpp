// The packet engine on its road, in one table: the engine in-process over a real TUN in namespace "mac" (its
// sockets in "mac" too, bound to eth0), servers of this program in "web" behind the veth.
//
//   (a) the raw TUN limit: UDP datagrams of 1,460 bytes out through the TUN and back, one packet per syscall;
//   (b) one TCP stream of the kernel in "mac" through the TUN, the engine and a direct socket to a sink (upload)
//       and from a source (download) in "web", against (a) and against the kernel's TCP straight to the same
//       servers over eth0, medians of 3 rounds taken in turn; operator new calls per packet (a packet of up to
//       64 KiB, the device's offloads on) during the steady transfer;
//   (d) flow set-up (connect, one byte each way, close; 32 in parallel) through the engine against the same
//       clients straight over eth0; then idle direct TCP flows held open: heap in use per flow.
//
//   (c) the same through the line: v2ray's VLESS inbound (security none) in "web" beside the servers, so (c)
//       differs from (b) by the VLESS hop;
//   (e) split DNS: sequential queries for a domestic name through the TUN (the engine's race to the domestic
//       resolver, dnsmasq A in "web") against the same query straight to A, and for a foreign name through the
//       line (to dnsmasq B in "web") against the same query straight to B: p50 and p99 of each.
//
//     engine_road_bench [--smoke] [--sites]
//         (root; --smoke: one-second transfers and 64 idle flows; --sites: where the steady transfers' operator new
//         calls come from, a sample of their call stacks on stderr; the sampling slows those transfers, so their
//         rates are not figures then)

#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineOnTun.hpp"
#include "Engine/HeapSites.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/Netns.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "Smoke/Sockets.hpp"
#include "Support/CountingHeap.hpp"
#include "TunReflect.hpp"

using namespace std::chrono_literals;
using namespace tovek;
using namespace tovek::tunbench;

namespace {

constexpr std::uint16_t echoPort = 7000;
constexpr std::uint16_t sinkPort = 7010;
constexpr std::uint16_t sourcePort = 7011;
const char* const server = "198.51.100.9";        // direct
const char* const lineServer = "198.51.100.200";  // through the line
const char* const userID = "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
const char* const domesticResolver = "192.0.2.2";      // A, on web's eth0
const char* const proxiedResolver = "198.51.100.210";  // B, reached through the line
const char* const virtualResolver = "198.51.100.53";   // any address of port 53 through the TUN

// The servers in "web", on 0.0.0.0: echo, a sink that counts what it reads (into `sunk`, shared with the
// parent), a source that writes until the client goes. Every connection on a thread of its own. They run in a
// child process, so the engine's memory figures hold only the engine's.
class Servers {
public:
    explicit Servers(std::atomic<std::uint64_t>& sunk) : sunk_(sunk) {
        for (const std::uint16_t port : {echoPort, sinkPort, sourcePort}) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
            check(::listen(fd, 4096), "listen");
            listeners_.push_back(fd);
            threads_.emplace_back([this, fd, port] { accept(fd, port); });
        }
    }
    ~Servers() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
        std::lock_guard guard(lock_);
        for (auto& thread : connections_)
            thread.join();
        for (const int fd : listeners_)
            ::close(fd);
    }

private:
    static bool ready(int fd, short events) {
        pollfd entry{fd, events, 0};
        return ::poll(&entry, 1, 50) > 0;
    }
    void accept(int listener, std::uint16_t port) {
        while (!stop_) {
            if (!ready(listener, POLLIN)) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard guard(lock_);
            connections_.emplace_back([this, fd, port] { serve(fd, port); });
        }
    }
    void serve(int fd, std::uint16_t port) {
        std::vector<std::uint8_t> buffer(port == echoPort ? 2048 : 1 << 16, 0x5a);
        while (!stop_) {
            if (port == sourcePort) {
                if (!ready(fd, POLLOUT)) continue;
                if (::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL) <= 0) break;
                continue;
            }
            if (!ready(fd, POLLIN)) continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (port == sinkPort) {
                sunk_ += static_cast<std::uint64_t>(n);
            } else if (::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
        ::close(fd);
    }

    std::vector<int> listeners_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t>& sunk_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::vector<std::thread> connections_;
};

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heapUsed() { return mallinfo2().uordblks; }

// The engine of a direct-only line in "mac" on the TUN device.
class EngineRun {
public:
    EngineRun(Namespace& mac, Tun& tun, const std::string& physical, std::uint16_t linePort)
        : road_(mac, tun.fd(), physical, request(linePort), settings()) {}
    std::int64_t packets() const {
        return road_.count(TransitMetric::packetsIn) + road_.count(TransitMetric::packetsOut);
    }
    std::int64_t count(TransitMetric metric) const { return road_.count(metric); }

private:
    // Rules mode: the lower half of 198.51.100.0/24 is domestic, the rest goes through the VLESS line.
    static EngineRequest request(std::uint16_t linePort) {
        GeoBundle bundle;
        bundle.domains = {{GeoBundle::suffix, "cn.test"}};
        bundle.prefixes = {{{198, 51, 100, 0}, 25}};
        EngineRequest request;
        request.profile.mtu = 1500;
        request.profile.peer.protocol = "vless";
        request.profile.peer.host = "192.0.2.2";
        request.profile.peer.port = linePort;
        request.profile.peer.credential = userID;
        request.profile.peer.options = {{"security", "none"}};
        request.profile.route.mode = "rules";
        request.rules = ChinaRules(bundle);
        return request;
    }
    static EngineSettings settings() {
        EngineSettings settings;
        settings.domesticResolvers = {{domesticResolver}, {}};
        settings.proxiedResolverAddress = proxiedResolver;
        return settings;
    }

    netns::EngineOnTun road_;
};

// A client socket in "mac" connected to host:port: through the TUN, or straight over eth0 (bound to it) when
// `straight` names it; time-outs of `seconds`.
Socket client(Namespace& mac, std::uint16_t port, const std::string& straight = {}, const char* host = server,
              int type = SOCK_STREAM, int seconds = 20) {
    NetnsEntry inside(mac);
    Socket s = openSocket(AF_INET, type);
    if (!straight.empty()) {
        check(::setsockopt(s.fd(), SOL_SOCKET, SO_BINDTODEVICE, straight.c_str(),
                           static_cast<socklen_t>(straight.size())),
              "SO_BINDTODEVICE");
    }
    timeval timeout{seconds, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto target = endpoint(host, port);
    check(::connect(s.fd(), target.address(), target.length), "connect");
    return s;
}

struct Transfer {
    double bytesPerSecond = 0;
    double allocationsPerPacket = -1;  // only through the engine
};

// Set by --sites: the steady phases sample the call stacks of their allocations.
const char* sitesOf = nullptr;

// Counts operator new calls against the engine's packets over the middle of a run (its first and last fifths
// left out), so set-up and teardown do not count.
class SteadyAllocations {
public:
    SteadyAllocations(EngineRun* engine, double seconds) : engine_(engine), seconds_(seconds) {}
    void at(double t) {
        if (!engine_) return;
        if (phase_ == 0 && t > seconds_ / 5) {
            phase_ = 1;
            if (sitesOf) HeapSites::start(4);
            allocations_ = testsupport::heapAllocations();
            packets_ = engine_->packets();
        } else if (phase_ == 1 && t > seconds_ * 4 / 5) {
            phase_ = 2;
            allocations_ = testsupport::heapAllocations() - allocations_;
            packets_ = std::max<std::int64_t>(1, engine_->packets() - packets_);
            if (sitesOf) {
                HeapSites::stop();
                HeapSites::print(stderr, sitesOf, static_cast<double>(packets_));
            }
        }
    }
    double perPacket() const {
        return phase_ == 2 ? static_cast<double>(allocations_) / static_cast<double>(packets_) : -1;
    }

private:
    EngineRun* engine_;
    double seconds_;
    int phase_ = 0;
    std::size_t allocations_ = 0;
    std::int64_t packets_ = 0;
};

// Upload to the sink for `seconds`: bytes the sink took per second.
Transfer upload(Namespace& mac, const std::atomic<std::uint64_t>& sunk, double seconds, const std::string& straight,
                EngineRun* engine, const char* host = server) {
    sitesOf = sitesOf ? (host == server ? "upload, direct" : "upload, through the line") : nullptr;
    Socket s = client(mac, sinkPort, straight, host);
    Bytes chunk(1 << 16, 0x61);
    const std::uint64_t before = sunk;
    SteadyAllocations steady(engine, seconds);
    const auto start = std::chrono::steady_clock::now();
    while (since(start) < seconds) {
        steady.at(since(start));
        if (::send(s.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    const double took = since(start);
    std::this_thread::sleep_for(100ms);
    return {static_cast<double>(sunk - before) / took, steady.perPacket()};
}

// Download from the source for `seconds`: bytes read per second.
Transfer download(Namespace& mac, double seconds, const std::string& straight, EngineRun* engine,
                  const char* host = server) {
    sitesOf = sitesOf ? (host == server ? "download, direct" : "download, through the line") : nullptr;
    Socket s = client(mac, sourcePort, straight, host);
    Bytes buffer(1 << 16);
    std::uint64_t got = 0;
    SteadyAllocations steady(engine, seconds);
    const auto start = std::chrono::steady_clock::now();
    while (since(start) < seconds) {
        steady.at(since(start));
        const ssize_t n = ::recv(s.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return {static_cast<double>(got) / since(start), steady.perPacket()};
}

// Connections per second: 32 clients in parallel, each connecting, exchanging one byte and closing, for `seconds`.
double setupRate(Namespace& mac, double seconds, const std::string& straight) {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&] {
            while (since(start) < seconds) {
                try {
                    Socket s = client(mac, echoPort, straight);
                    char byte = 'x';
                    if (::send(s.fd(), &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(s.fd(), &byte, 1, 0) == 1) {
                        ++done;
                    } else {
                        ++failed;
                    }
                } catch (...) {
                    ++failed;
                }
            }
        });
    }
    for (auto& c : clients)
        c.join();
    if (failed) std::fprintf(stderr, "flow set-up: %llu connections failed\n", static_cast<unsigned long long>(failed));
    return static_cast<double>(done) / since(start);
}

// A DNS query for `name` (type A, id from `id`).
Bytes dnsQuery(std::uint16_t id, const std::string& name) {
    Bytes out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.insert(out.end(), {0, 0, 1, 0, 1});
    return out;
}

struct Latency {
    double p50 = -1;  // microseconds
    double p99 = -1;
    std::size_t lost = 0;
    std::size_t asked = 0;
};

// `count` sequential queries over UDP from one socket in "mac" to host:53 (straight over eth0 when `straight`
// names it); a query unanswered within a second counts as lost. Stops after 60 s however many were asked.
Latency dnsLatency(Namespace& mac, const char* host, const std::string& name, std::size_t count,
                   const std::string& straight = {}) {
    Socket s = client(mac, 53, straight, host, SOCK_DGRAM, 1);
    std::vector<double> times;
    times.reserve(count);
    Latency result;
    Bytes answer(1500);
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count && since(begun) < 60; ++i) {
        ++result.asked;
        const auto id = static_cast<std::uint16_t>(i + 1);
        const Bytes query = dnsQuery(id, name);
        const auto start = std::chrono::steady_clock::now();
        if (::send(s.fd(), query.data(), query.size(), 0) < 0) {
            ++result.lost;
            continue;
        }
        bool answered = false;
        for (;;) {
            const ssize_t n = ::recv(s.fd(), answer.data(), answer.size(), 0);
            if (n < 0) break;
            if (n >= 2 && answer[0] == (id >> 8) && answer[1] == (id & 0xff)) {
                answered = true;
                break;
            }
        }
        if (answered) {
            times.push_back(since(start) * 1e6);
        } else {
            ++result.lost;
        }
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        result.p50 = times[times.size() / 2];
        result.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return result;
}

void row(const char* figure, double value, const char* unit, double baseline, const char* against) {
    if (std::strcmp(unit, "calls") == 0 || std::strcmp(unit, "ratio") == 0) {
        // Allocations per packet: fractions of a call still count against the goal of none.
        std::printf("%-52s %12.3f %-8s %12.1f  %-26s\n", figure, value, unit, baseline, against);
    } else if (baseline > 0) {
        std::printf("%-52s %12.1f %-8s %12.1f  %-26s %6.3f\n", figure, value, unit, baseline, against,
                    value / baseline);
    } else if (*against != '\0') {
        // A goal of zero has no ratio.
        std::printf("%-52s %12.1f %-8s %12.1f  %-26s\n", figure, value, unit, baseline, against);
    } else {
        std::printf("%-52s %12.1f %-8s\n", figure, value, unit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        if (std::strcmp(argv[i], "--sites") == 0) sitesOf = "";
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = smoke ? 1.0 : 5.0;
    const std::size_t idle = smoke ? 64 : 512;
    if (auto reason = netns::netnsUnavailableReason()) {
        std::fprintf(stderr, "needs network namespaces: %s\n", reason->c_str());
        return 1;
    }
    rlimit files{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &files);

    netns::NetnsRun run;
    Namespace& mac = run.addNamespace("mac");
    Namespace& web = run.addNamespace("web");
    const netns::Veth link = run.connect(mac, web);
    mac.addAddress(link.nameInA, "192.0.2.1/24");
    web.addAddress(link.nameInB, "192.0.2.2/24");
    mac.addRoute("default", link.nameInA, "192.0.2.2");
    web.addAddress("lo", std::string(server) + "/32");
    web.addAddress("lo", std::string(lineServer) + "/32");
    web.addAddress("lo", std::string(proxiedResolver) + "/32");
    // The resolvers: A for the domestic names, B for the others.
    for (const auto& [listen, record] : {std::pair{domesticResolver, "site.cn.test,198.51.100.20"},
                                         std::pair{proxiedResolver, "site.example,203.0.113.5"}}) {
        web.spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                   "--pid-file=", "--user=root", "--bind-interfaces", std::string("--listen-address=") + listen,
                   "--local=/test/", "--local=/example/", std::string("--host-record=") + record});
    }
    web.waitForListener(netns::Transport::Udp, 53);
    // (a) on a device of bare packets, one per syscall; the engine on one with the offloads the core's device has,
    // which then takes the route.
    Tun rawTun = mac.createTun("utun7");
    mac.setUp("utun7");
    mac.addAddress("utun7", "10.88.0.1/24");
    mac.addRoute("198.51.100.0/24", "utun7");
    // The set-up runs open tens of thousands of connections, which then wait in TIME_WAIT.
    mac.sysctl("net.ipv4.ip_local_port_range", "1024 65000");
    // Before any thread of ours exists: the child is a copy of this one thread.
    void* shared =
        ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* sunk = new (shared) std::atomic<std::uint64_t>(0);
    const pid_t child = ::fork();
    if (child == 0) {
        NetnsEntry inside(web);
        Servers servers(*sunk);
        for (;;)
            ::pause();
    }
    for (const std::uint16_t port : {echoPort, sinkPort, sourcePort})
        web.waitForListener(netns::Transport::Tcp, port);
    // The line: v2ray's VLESS inbound (security none) in "web", its freedom outbound reaching the servers there.
    std::optional<netns::V2RayPeer> v2ray;
    if (const auto program = netns::findV2Ray()) {
        NetnsEntry inside(web);
        v2ray.emplace(*program, [](std::uint16_t port) {
            netns::v2ray::Config config;
            config.inbounds = {netns::v2ray::vlessInbound(port, userID, "0.0.0.0")};
            config.outbounds = {netns::v2ray::freedomOutbound("web")};
            return config;
        });
    } else {
        std::fprintf(stderr, "%s: (c) is not measured\n", netns::v2rayMissing().c_str());
    }

    // (a) before the engine reads the TUN.
    const Reflected raw = rawReflected(mac, rawTun, "10.88.0.1", server, 1460, seconds);
    Tun tun = mac.createTun("utun8", true);
    mac.setUp("utun8");
    mac.addAddress("utun8", "10.88.1.1/24");
    mac.ip({"route", "del", "198.51.100.0/24"});
    mac.addRoute("198.51.100.0/24", "utun8");

    std::printf("%-52s %12s %-8s %12s  %-26s %6s\n", "figure", "value", "unit", "baseline", "baseline is", "ratio");
    row("(a) raw TUN out and back, 1,460-byte UDP", raw.bytesPerSecond / 1e6, "MB/s", 0, "");
    row("(a) raw TUN out and back, packets", raw.packetsPerSecond, "pkt/s", 0, "");

    // (b) and its kernel baseline in rounds taken in turn, so a busy moment of the machine falls on both.
    const int rounds = smoke ? 1 : 3;
    std::vector<double> straightUps, straightDowns, ups, downs;
    Transfer up, down;
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double setupSeconds = std::min(seconds, 1.0);
    const double straightSetup = setupRate(mac, setupSeconds, link.nameInA);

    std::optional<EngineRun> engine;
    engine.emplace(mac, tun, link.nameInA, v2ray ? v2ray->port() : 9);
    std::this_thread::sleep_for(200ms);
    const std::size_t idleResident = residentBytes();
    for (int round = 0; round < rounds; ++round) {
        straightUps.push_back(upload(mac, *sunk, seconds, link.nameInA, nullptr).bytesPerSecond);
        up = upload(mac, *sunk, seconds, {}, &*engine);
        ups.push_back(up.bytesPerSecond);
        straightDowns.push_back(download(mac, seconds, link.nameInA, nullptr).bytesPerSecond);
        down = download(mac, seconds, {}, &*engine);
        downs.push_back(down.bytesPerSecond);
    }
    const Transfer straightUp{median(straightUps)};
    const Transfer straightDown{median(straightDowns)};
    up.bytesPerSecond = median(ups);
    down.bytesPerSecond = median(downs);
    std::printf("(b) medians of %d rounds of %.0f s each, the engine's and the kernel's taken in turn\n", rounds,
                seconds);
    row("(b) upload through the engine, direct", up.bytesPerSecond / 1e6, "MB/s", raw.bytesPerSecond / 1e6,
        "(a) raw TUN");
    row("(b) upload through the engine, direct", up.bytesPerSecond / 1e6, "MB/s", straightUp.bytesPerSecond / 1e6,
        "kernel TCP straight");
    row("(b) upload over the kernel straight: goal at least", up.bytesPerSecond / straightUp.bytesPerSecond, "ratio",
        0.4, "goal");
    row("(b) download through the engine, direct", down.bytesPerSecond / 1e6, "MB/s", raw.bytesPerSecond / 1e6,
        "(a) raw TUN");
    row("(b) download through the engine, direct", down.bytesPerSecond / 1e6, "MB/s", straightDown.bytesPerSecond / 1e6,
        "kernel TCP straight");
    row("(b) download over the kernel straight: goal at least", down.bytesPerSecond / straightDown.bytesPerSecond,
        "ratio", 0.4, "goal");
    row("(b) operator new per packet, upload", up.allocationsPerPacket, "calls", 0, "goal");
    row("(b) operator new per packet, download", down.allocationsPerPacket, "calls", 0, "goal");
    if (v2ray) {
        const Transfer lineUp = upload(mac, *sunk, seconds, {}, &*engine, lineServer);
        const Transfer lineDown = download(mac, seconds, {}, &*engine, lineServer);
        row("(c) upload through the engine and the VLESS line", lineUp.bytesPerSecond / 1e6, "MB/s",
            raw.bytesPerSecond / 1e6, "(a) raw TUN");
        row("(c) upload through the engine and the VLESS line", lineUp.bytesPerSecond / 1e6, "MB/s",
            up.bytesPerSecond / 1e6, "(b) direct");
        row("(c) download through the engine and the VLESS line", lineDown.bytesPerSecond / 1e6, "MB/s",
            raw.bytesPerSecond / 1e6, "(a) raw TUN");
        row("(c) download through the engine and the VLESS line", lineDown.bytesPerSecond / 1e6, "MB/s",
            down.bytesPerSecond / 1e6, "(b) direct");
        row("(c) operator new per packet, upload", lineUp.allocationsPerPacket, "calls", 0, "goal");
        row("(c) operator new per packet, download", lineDown.allocationsPerPacket, "calls", 0, "goal");
    }

    const double setup = setupRate(mac, setupSeconds, {});
    row("(d) flow set-up through the engine (32 parallel)", setup, "flows/s", straightSetup, "kernel TCP straight");

    const std::size_t queries = smoke ? 200 : 10'000;
    // The same name through the TUN and straight to its resolver.
    auto latency = [&](const char* kind, const std::string& name, const char* resolver, const char* against) {
        const Latency straight = dnsLatency(mac, resolver, name, queries, link.nameInA);
        const Latency through = dnsLatency(mac, virtualResolver, name, queries);
        const std::string label = std::string("(e) ") + kind;
        row((label + " name through the TUN, p50").c_str(), through.p50, "us", straight.p50, against);
        row((label + " name through the TUN, p99").c_str(), through.p99, "us", straight.p99, against);
        // The tail against the road's own typical answer: a retry timer or a queue shows here as a ratio of hundreds.
        row((label + " name through the TUN, p99 over its p50").c_str(), through.p99 / through.p50, "times", 10,
            "goal: at most");
        row((label + " name, added latency at p50").c_str(), through.p50 - straight.p50, "us", 0, "");
        row((label + " name, added latency at p99").c_str(), through.p99 - straight.p99, "us", 0, "");
        row((label + " queries asked through the TUN").c_str(), static_cast<double>(through.asked), "queries", 0, "");
        row((label + " queries lost").c_str(), static_cast<double>(through.lost), "queries", 0, "");
    };
    latency("domestic", "site.cn.test", domesticResolver, "straight to A");
    if (v2ray) latency("foreign", "site.example", proxiedResolver, "straight to B (line)");

    // Idle flows: opened, one byte each way, then held; direct, then through the line.
    auto idleFlows = [&](const char* host, const char* road, double goal) {
        std::this_thread::sleep_for(2500ms);  // the closed flows before finish lingering
        // The free memory the earlier figures left to the heap goes back first, or the flows would take it
        // without the resident figure showing them.
        ::malloc_trim(0);
        const std::size_t rssBefore = residentBytes();
        const std::size_t heapBefore = heapUsed();
        std::vector<Socket> held;
        held.reserve(idle);
        for (std::size_t i = 0; i < idle; ++i) {
            Socket s = client(mac, echoPort, {}, host);
            char byte = 'i';
            if (::send(s.fd(), &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(s.fd(), &byte, 1, 0) != 1) break;
            held.push_back(std::move(s));
        }
        std::this_thread::sleep_for(500ms);
        const std::size_t rssAfter = residentBytes();
        const std::size_t heapAfter = heapUsed();
        const double flows = static_cast<double>(std::max<std::size_t>(held.size(), 1));
        const std::string name = std::string("(d) idle TCP flows held, ") + road;
        row(name.c_str(), static_cast<double>(held.size()), "flows", 0, "");
        // Heap in use, not RSS: the flows would take heap the transfers before left resident, unseen by RSS.
        row("(d) heap in use per idle flow (mallinfo2), goal: at most",
            (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / flows / 1024, "KiB", goal, "goal");
        row("(d) process RSS before the idle flows", static_cast<double>(rssBefore) / 1048576, "MiB", 0, "");
        row("(d) process RSS with the idle flows", static_cast<double>(rssAfter) / 1048576, "MiB", 0, "");
    };
    idleFlows(server, "direct", 12);
    if (v2ray) idleFlows(lineServer, "through the line", 16);
    if (!smoke) {
        // What the engine gives back: its flows' closes linger 2 s, then it waits for a quiet spell of its own.
        const std::size_t busyResident = residentBytes();
        std::this_thread::sleep_for(10s);
        const double back = static_cast<double>(residentBytes());
        row("(d) RSS as the last idle flows close", static_cast<double>(busyResident) / 1048576, "MiB", 0, "");
        row("(d) RSS 10 s after the last flow closed", back / 1048576, "MiB",
            static_cast<double>(idleResident) / 1048576, "RSS idle before any flow");
        row("(d) RSS given back, over idle: goal at most", back / static_cast<double>(idleResident), "ratio", 1.5,
            "goal");
    }
    row("engine counters: tcpReset", static_cast<double>(engine->count(TransitMetric::tcpReset)), "", 0, "");
    row("engine counters: dnsTCPFallback", static_cast<double>(engine->count(TransitMetric::dnsTCPFallback)), "", 0,
        "");
    row("engine counters: dnsFailed", static_cast<double>(engine->count(TransitMetric::dnsFailed)), "", 0, "");
    row("engine counters: flowLimit", static_cast<double>(engine->count(TransitMetric::flowLimit)), "", 0, "");
    engine.reset();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
}
