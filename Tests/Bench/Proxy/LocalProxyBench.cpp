// The local HTTP proxy's costs, in one table, on loopback or (--rig) on the road rig:
//
//   (a) one CONNECT tunnel through the proxy to a direct destination (a sink for the upload, a source for the
//       download) against the same transfer straight to that destination, and the ratio;
//   (b) the same through a VLESS line (v2ray's VLESS inbound, security none) against (a)'s straight transfer;
//   (c) CONNECT set-ups per second (connect, CONNECT, the 200 reply, close; one at a time; at most 400 over the
//       line) against plain connects straight to the destination.
//
//     local_proxy_bench [--short] [--rig]
//
// Root, as the proxy serves only root and the session's user; (b) needs v2ray; --short: 64 MiB transfers and 500
// set-ups. On loopback the destinations are this program's own servers. With --rig the proxy runs in-process in
// "mac" of the road rig (its runtime's threads there, as the core runs it), the client too, and the destination is
// the origin server in "web" at the domestic site: its TCP sink for the upload (which never answers, so an upload
// ends once the client's send queue is empty: through the proxy that leaves what the proxy still holds, a few MiB
// of socket buffers, uncounted), its streamed body (/bytes/N) for the download, and its sink again for the set-ups;
// the line is the rig's v2ray VLESS inbound (security none) in "gw".

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/ProxyTestSupport.hpp"

using namespace std::chrono_literals;
using namespace tovek;

namespace {

constexpr const char* clientId = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A TCP connection to `address` (numeric IPv4), no Nagle delay.
int connectTo(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Whether every byte went; the client or the server gone ends the transfer.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A server on its own thread: every accepted connection gets a thread that runs `serve`.
class Server {
public:
    using Serve = std::function<void(int fd)>;
    // No `serve`: connections are only accepted, and closed once their client has closed (the client closing
    // first keeps the TIME_WAIT on its side, as a proxy's client does; a server closing first would leave its
    // TIME_WAIT in the way of later connects from the same ports).
    explicit Server(Serve serve) : serve_(std::move(serve)) {
        port = listener_.port;
        // A deep backlog: set-ups must not wait for a SYN retransmitted after a full queue dropped it.
        ::listen(fd_, 4096);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                if (!serve_) {
                    held_.push_back(client);
                    if (held_.size() >= 256) sweep();
                    continue;
                }
                std::thread([this, client] {
                    serve_(client);
                    ::close(client);
                }).detach();
            }
        });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        for (int fd : held_)
            ::close(fd);
    }
    std::uint16_t port = 0;

private:
    // Closes the held connections whose client has gone.
    void sweep() {
        std::vector<int> open;
        for (int fd : held_) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
                ::close(fd);
            else
                open.push_back(fd);
        }
        held_ = std::move(open);
    }

    Serve serve_;
    std::vector<int> held_;
    proxytest::LoopbackListener listener_;
    const int fd_ = listener_.fd;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sink reads the transfer's length (8 bytes), then as many bytes, then answers one byte: no half-close, which
// a VLESS server may hold back; the source writes until the client goes.
void sink(int fd) {
    std::uint64_t length = 0;
    if (::recv(fd, &length, sizeof length, MSG_WAITALL) != sizeof length) return;
    std::vector<char> buffer(1 << 16);
    std::uint64_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        got += static_cast<std::uint64_t>(n);
    }
    sendAll(fd, "k", 1);
}
void source(int fd) {
    std::vector<char> buffer(1 << 16, 'd');
    while (sendAll(fd, buffer.data(), buffer.size())) {
    }
}

// Where the transfers and set-ups go.
struct Destination {
    std::string address;
    std::uint16_t sinkPort = 0;
    std::uint16_t sourcePort = 0;  // the origin's HTTP port on the rig, with its streamed body
    std::uint16_t holdPort = 0;
    // The origin server's ports: its sink never answers, its source is HTTP.
    bool origin = false;
};

// A connection to `port` of the destination, through the proxy (on loopback) at `proxyPort` when given (CONNECT,
// then the 200 reply).
int open(const Destination& to, std::uint16_t port, std::optional<std::uint16_t> proxyPort) {
    if (!proxyPort) return connectTo(to.address, port);
    const int fd = connectTo("127.0.0.1", *proxyPort);
    if (fd < 0) return -1;
    const std::string head = "CONNECT " + to.address + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    char reply[established.size()];
    std::size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != sizeof reply || std::string_view(reply, got) != established) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether the send queue of `fd` emptied (every byte acknowledged by the peer) within a few seconds.
bool drained(int fd) {
    for (int i = 0; i < 5000; ++i) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
        if (queued == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// MiB/s of `bytes` uploaded to the sink: our sink's one-byte answer awaited, the origin's sink until the send
// queue is empty.
double upload(const Destination& to, std::optional<std::uint16_t> proxyPort, std::size_t bytes) {
    const int fd = open(to, to.sinkPort, proxyPort);
    if (fd < 0) return 0;
    std::vector<char> buffer(1 << 16, 'u');
    const auto begin = std::chrono::steady_clock::now();
    const std::uint64_t length = bytes;
    if (!to.origin) sendAll(fd, reinterpret_cast<const char*>(&length), sizeof length);
    bool sentAll = true;
    for (std::size_t sent = 0; sent < bytes && sentAll; sent += buffer.size()) {
        sentAll = sendAll(fd, buffer.data(), buffer.size());
    }
    char ack = 0;
    const bool acknowledged = to.origin ? sentAll && drained(fd) : ::recv(fd, &ack, 1, 0) == 1;
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ::close(fd);
    return acknowledged ? static_cast<double>(bytes) / (1 << 20) / seconds(elapsed) : 0;
}

// MiB/s of `bytes` read from the source; from the origin, a body of that length asked for (its head not counted).
double download(const Destination& to, std::optional<std::uint16_t> proxyPort, std::size_t bytes) {
    const int fd = open(to, to.sourcePort, proxyPort);
    if (fd < 0) return 0;
    std::vector<char> buffer(1 << 16);
    std::size_t got = 0;
    const auto begin = std::chrono::steady_clock::now();
    if (to.origin) {
        const std::string request =
            "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + netns::RoadRig::domesticName + "\r\n\r\n";
        sendAll(fd, request.data(), request.size());
        std::string head;
        std::size_t end = std::string::npos;
        while (end == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            head.append(buffer.data(), static_cast<std::size_t>(n));
            end = head.find("\r\n\r\n");
        }
        if (end == std::string::npos || head.compare(0, 12, "HTTP/1.1 200") != 0) {
            ::close(fd);
            return 0;
        }
        got = head.size() - end - 4;
    }
    while (got < bytes) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ::close(fd);
    return got >= bytes ? static_cast<double>(got) / (1 << 20) / seconds(elapsed) : 0;
}

// Set-ups per second, one after the other.
double setups(const Destination& to, std::optional<std::uint16_t> proxyPort, int count) {
    const auto begin = std::chrono::steady_clock::now();
    int done = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = open(to, to.holdPort, proxyPort);
        if (fd < 0) continue;
        ++done;
        ::close(fd);
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    return done == count ? count / seconds(elapsed) : 0;
}

// A proxy on `runtime` serving root: rules mode over `rules` (the destination direct), or global mode over `line`;
// its sockets bind to what `physical` selects.
std::shared_ptr<NativeLocalHTTPProxy> startProxy(rt::Runtime& runtime, const PhysicalSelectionPtr& physical,
                                                 const TunnelProfile& line, bool global, const GeoBundle& rules,
                                                 std::uint16_t& port) {
    TunnelProfile profile = line;
    profile.route.mode = global ? "global" : "rules";
    LocalHTTPProxy::Options options;
    options.rules = ChinaRules(rules);
    options.profile = [profile]() -> rt::Awaitable<TunnelProfile> { co_return profile; };
    options.hysteriaSession = [](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
        throw GuardError::invalidProfile();
        co_return nullptr;
    };
    options.ownerUID = ::getuid();
    NativeLocalHTTPProxy::Services services;
    services.physical = physical;
    auto proxy = std::make_shared<NativeLocalHTTPProxy>(runtime.executor(), std::move(options), std::move(services));
    port = rt::blockOn(runtime, proxy->start());
    return proxy;
}

void stopProxy(rt::Runtime& runtime, const std::shared_ptr<NativeLocalHTTPProxy>& proxy) {
    auto stop = [proxy]() -> rt::Awaitable<void> {
        proxy->stopListener();
        proxy->resetConnections();
        co_return;
    };
    rt::blockOn(runtime, proxy->onProxy(std::move(stop)));
}

void row(const char* what, double value, double baseline, const char* unit) {
    std::printf("%-52s %10.1f %s   straight %10.1f %s   ratio %.3f\n", what, value, unit, baseline, unit,
                baseline > 0 ? value / baseline : 0.0);
}

// The table: the straight figures first, then (a) and (c) direct through the proxy, then (b) and (c) over the
// line when there is one (otherwise why (b) is skipped).
void measure(rt::Runtime& runtime, const PhysicalSelectionPtr& physical, const Destination& to, const GeoBundle& rules,
             const std::variant<TunnelProfile, std::string>& line, std::size_t bytes, int count) {
    const double straightUp = upload(to, std::nullopt, bytes);
    const double straightDown = download(to, std::nullopt, bytes);
    const double straightSetups = setups(to, std::nullopt, count);

    const TunnelProfile* lineProfile = std::get_if<TunnelProfile>(&line);
    TunnelProfile unused;
    std::uint16_t directPort = 0;
    auto direct = startProxy(runtime, physical, lineProfile ? *lineProfile : unused, false, rules, directPort);
    row("(a) upload through the proxy, direct", upload(to, directPort, bytes), straightUp, "MiB/s");
    row("(a) download through the proxy, direct", download(to, directPort, bytes), straightDown, "MiB/s");
    row("(c) CONNECT set-ups per second, direct", setups(to, directPort, count), straightSetups, "/s");
    stopProxy(runtime, direct);

    if (!lineProfile) {
        std::printf("(b) skipped: %s\n", std::get<std::string>(line).c_str());
        return;
    }
    std::uint16_t proxiedPort = 0;
    auto proxied = startProxy(runtime, physical, *lineProfile, true, rules, proxiedPort);
    row("(b) upload through the proxy and a VLESS line", upload(to, proxiedPort, bytes), straightUp, "MiB/s");
    row("(b) download through the proxy and a VLESS line", download(to, proxiedPort, bytes), straightDown, "MiB/s");
    // v2ray holds a half-closed tunnel open for seconds, and the proxy keeps a connection until its upstream ends:
    // more set-ups in a row than the proxy's connection bound would meet that bound.
    const int lineCount = std::min<int>(count, 400);
    row("(c) CONNECT set-ups per second, VLESS line", setups(to, proxiedPort, lineCount), straightSetups, "/s");
    stopProxy(runtime, proxied);
}

TunnelProfile vlessLine(std::string host, std::uint16_t port, std::string credential) {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = std::move(host);
    profile.peer.port = port;
    profile.peer.credential = std::move(credential);
    profile.peer.options = {{"security", "none"}};
    return profile;
}

int onLoopback(std::size_t bytes, int count) {
    Server sinkServer(sink);
    Server sourceServer(source);
    Server holdServer(nullptr);
    rt::Runtime runtime(rt::RuntimeOptions{.ioThreads = 2});
    const Destination to{"127.0.0.1", sinkServer.port, sourceServer.port, holdServer.port, false};
    GeoBundle rules;
    rules.prefixes = {{{127, 0, 0, 0}, 8}};

    std::optional<netns::V2RayPeer> server;
    std::variant<TunnelProfile, std::string> line = netns::v2rayMissing();
    if (const auto program = netns::findV2Ray()) {
        server.emplace(*program, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, clientId));
        });
        line = vlessLine("127.0.0.1", server->port(), clientId);
    }
    std::printf("on loopback\n");
    measure(runtime, std::make_shared<PhysicalSelection>(), to, rules, line, bytes, count);
    return 0;
}

int onTheRoadRig(std::size_t bytes, int count) {
    using netns::RoadRig;
#ifndef TOVEK_RIG_HAS_ORIGIN
    (void)bytes, (void)count;
    std::fprintf(stderr, "local_proxy_bench: --rig needs tovek_origin_server, which was not built\n");
    return 1;
#else
    if (const auto reason = netns::netnsUnavailableReason()) {
        std::fprintf(stderr, "local_proxy_bench: --rig needs network namespaces: %s\n", reason->c_str());
        return 1;
    }
    const bool hasV2Ray = netns::findV2Ray().has_value();
    netns::NetnsRun run;
    RoadRig rig(run, {.v2ray = hasV2Ray, .reality = false, .hysteria = false, .doh = false});
    const Destination to{RoadRig::domesticSite, RoadRig::tcpSinkPort, RoadRig::httpPort, RoadRig::tcpSinkPort, true};
    std::variant<TunnelProfile, std::string> line = netns::v2rayMissing();
    if (hasV2Ray) line = RoadRig::line("vless", RoadRig::vlessPlainPort, {{"security", "none"}});
    std::printf("on the road rig: \"mac\" to %s in \"web\"\n", RoadRig::domesticSite);
    {
        // This thread too: the client's sockets are in "mac", beside the proxy's.
        netns::NetnsEntry inside(rig.mac);
        const NetworkInterface eth{"eth0", ::if_nametoindex("eth0"), NetworkInterface::Type::wiredEthernet};
        const auto physical = std::make_shared<PhysicalSelection>();
        physical->select(eth, eth, eth);
        std::optional<rt::Runtime> runtime;
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 2});
        measure(*runtime, physical, to, RoadRig::geoBundle(), line, bytes, count);
        runtime.reset();
    }
    return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    bool brief = false, onRig = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0)
            brief = true;
        else if (std::strcmp(argv[i], "--rig") == 0)
            onRig = true;
        else {
            std::fprintf(stderr, "usage: local_proxy_bench [--short] [--rig]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "local_proxy_bench: run as root\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t bytes = (brief ? 64u : 512u) << 20;
    const int count = brief ? 500 : 3000;
    return onRig ? onTheRoadRig(bytes, count) : onLoopback(bytes, count);
}
