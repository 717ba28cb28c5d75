// The local HTTP proxy's costs, in one table, all on loopback:
//
//   (a) one CONNECT tunnel through the proxy to a direct destination (a sink for the upload, a source for the
//       download) against the same transfer straight to that destination, and the ratio;
//   (b) the same through a VLESS line (v2ray's VLESS inbound, security none) against (a)'s straight transfer;
//   (c) CONNECT set-ups per second (connect, CONNECT, the 200 reply, close; one at a time; at most 400 over the
//       line) against plain connects straight to the destination.
//
//     local_proxy_bench [--short]     (root, as the proxy serves only root and the session's user; needs v2ray for
//                                      (b); --short: 64 MiB transfers and 500 set-ups)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/ProxyTestSupport.hpp"

using namespace std::chrono_literals;
using namespace tovek;

namespace {

constexpr const char* clientId = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

int connectLoopback(std::uint16_t port) {
    const int fd = proxytest::connectTo(port);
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
        for (int fd : held_) ::close(fd);
    }
    std::uint16_t port = 0;

private:
    // Closes the held connections whose client has gone.
    void sweep() {
        std::vector<int> open;
        for (int fd : held_) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ::close(fd);
            else open.push_back(fd);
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

// A connection to `port`, through the proxy at `proxyPort` when given (CONNECT, then the 200 reply).
int open(std::uint16_t port, std::optional<std::uint16_t> proxyPort) {
    if (!proxyPort) return connectLoopback(port);
    const int fd = connectLoopback(*proxyPort);
    if (fd < 0) return -1;
    const std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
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

// MiB/s of `bytes` uploaded to the sink, its one-byte answer awaited.
double upload(std::uint16_t sinkPort, std::optional<std::uint16_t> proxyPort, std::size_t bytes) {
    const int fd = open(sinkPort, proxyPort);
    if (fd < 0) return 0;
    std::vector<char> buffer(1 << 16, 'u');
    const auto begin = std::chrono::steady_clock::now();
    const std::uint64_t length = bytes;
    sendAll(fd, reinterpret_cast<const char*>(&length), sizeof length);
    for (std::size_t sent = 0; sent < bytes; sent += buffer.size()) {
        if (!sendAll(fd, buffer.data(), buffer.size())) break;
    }
    char ack = 0;
    const bool acknowledged = ::recv(fd, &ack, 1, 0) == 1;
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ::close(fd);
    return acknowledged ? static_cast<double>(bytes) / (1 << 20) / seconds(elapsed) : 0;
}

// MiB/s of `bytes` read from the source.
double download(std::uint16_t sourcePort, std::optional<std::uint16_t> proxyPort, std::size_t bytes) {
    const int fd = open(sourcePort, proxyPort);
    if (fd < 0) return 0;
    std::vector<char> buffer(1 << 16);
    std::size_t got = 0;
    const auto begin = std::chrono::steady_clock::now();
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
double setups(std::uint16_t holdPort, std::optional<std::uint16_t> proxyPort, int count) {
    const auto begin = std::chrono::steady_clock::now();
    int done = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = open(holdPort, proxyPort);
        if (fd < 0) continue;
        ++done;
        ::close(fd);
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    return done == count ? count / seconds(elapsed) : 0;
}

// A proxy on `runtime`; rules mode with the loopback range direct, or global mode over `line`.
std::shared_ptr<NativeLocalHTTPProxy> startProxy(rt::Runtime& runtime, std::optional<std::uint16_t> linePort,
                                                 std::uint16_t& port) {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "127.0.0.1";
    profile.peer.port = linePort.value_or(9);
    profile.peer.credential = clientId;
    profile.peer.options = {{"security", "none"}};
    profile.route.mode = linePort ? "global" : "rules";
    GeoBundle bundle;
    bundle.prefixes = {{{127, 0, 0, 0}, 8}};
    LocalHTTPProxy::Options options;
    options.rules = ChinaRules(bundle);
    options.profile = [profile]() -> rt::Awaitable<TunnelProfile> { co_return profile; };
    options.hysteriaSession = [](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
        throw GuardError::invalidProfile();
        co_return nullptr;
    };
    options.ownerUID = ::getuid();
    auto proxy = std::make_shared<NativeLocalHTTPProxy>(runtime.executor(), std::move(options));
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

}  // namespace

int main(int argc, char** argv) {
    const bool brief = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "local_proxy_bench: run as root\n");
        return 2;
    }
    const std::size_t bytes = (brief ? 64u : 512u) << 20;
    const int count = brief ? 500 : 3000;

    Server sinkServer(sink);
    Server sourceServer(source);
    Server holdServer(nullptr);
    rt::Runtime runtime(rt::RuntimeOptions{.ioThreads = 2});

    const double straightUp = upload(sinkServer.port, std::nullopt, bytes);
    const double straightDown = download(sourceServer.port, std::nullopt, bytes);
    const double straightSetups = setups(holdServer.port, std::nullopt, count);

    std::uint16_t directPort = 0;
    auto direct = startProxy(runtime, std::nullopt, directPort);
    row("(a) upload through the proxy, direct", upload(sinkServer.port, directPort, bytes), straightUp, "MiB/s");
    row("(a) download through the proxy, direct", download(sourceServer.port, directPort, bytes), straightDown,
        "MiB/s");
    row("(c) CONNECT set-ups per second, direct", setups(holdServer.port, directPort, count), straightSetups, "/s");
    stopProxy(runtime, direct);

    const auto program = netns::findV2Ray();
    if (!program) {
        std::printf("(b) skipped: %s\n", netns::v2rayMissing().c_str());
        return 0;
    }
    netns::V2RayPeer line(*program, [](std::uint16_t port) {
        return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, clientId));
    });
    std::uint16_t proxiedPort = 0;
    auto proxied = startProxy(runtime, line.port(), proxiedPort);
    row("(b) upload through the proxy and a VLESS line", upload(sinkServer.port, proxiedPort, bytes), straightUp,
        "MiB/s");
    row("(b) download through the proxy and a VLESS line", download(sourceServer.port, proxiedPort, bytes),
        straightDown, "MiB/s");
    // v2ray holds a half-closed tunnel open for seconds, and the proxy keeps a connection until its upstream ends:
    // more set-ups in a row than the proxy's connection bound would meet that bound.
    const int lineCount = std::min<int>(count, 400);
    row("(c) CONNECT set-ups per second, VLESS line", setups(holdServer.port, proxiedPort, lineCount),
        straightSetups, "/s");
    stopProxy(runtime, proxied);
    return 0;
}
