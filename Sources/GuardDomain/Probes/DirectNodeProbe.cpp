#include "GuardDomain/Probes/DirectNodeProbe.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Probes/QUICPing.hpp"

namespace tovek {
namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const noDirectNetwork = "没有可用的直连网络，未通过 VPN 测速。";
const char* const pathTimedOut = "直连网络检测超时";
const char* const noAnswer = "直连测速超时或目标未响应";

constexpr std::size_t receiveBufferLength = 4096;

double millisecondsSince(SteadyClock::time_point start) noexcept {
    double elapsed = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    return std::max(elapsed, 0.1);
}

class OwnedSocket {
public:
    explicit OwnedSocket(int fd) : fd_(fd) {}
    ~OwnedSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// The shared deadline of one measurement, on the monotonic clock of the caller's time source, and
// the caller's cancellation.
class Budget {
public:
    Budget(const rt::TimeSource& time, rt::Instant deadline, const rt::CancelFlag& flag)
        : time_(time), deadline_(deadline), flag_(flag) {}

    bool passed() const { return time_.now(rt::ClockKind::monotonic) >= deadline_; }
    void throwIfCancelled() const { flag_.throwIfCancelled(); }

    // The next poll: what is left of the deadline, at most one slice, at least 1 ms.
    int sliceMilliseconds() const {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - time_.now(rt::ClockKind::monotonic));
        return static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, DirectNodeProbe::pollSlice.count()));
    }

private:
    const rt::TimeSource& time_;
    rt::Instant deadline_;
    const rt::CancelFlag& flag_;
};

// Waits until `fd` reports `event`, in slices, until the deadline.
void waitFor(int fd, short event, const Budget& budget) {
    if (budget.passed()) {
        throw GuardError::server(code::DIRECT_TIMEOUT);
    }
    for (;;) {
        budget.throwIfCancelled();
        pollfd entry{.fd = fd, .events = event, .revents = 0};
        int ready = ::poll(&entry, 1, budget.sliceMilliseconds());
        if (ready > 0) {
            if (entry.revents & event) {
                return;
            }
            throw GuardError::server(code::DIRECT_SOCKET_CLOSED);
        }
        if (ready < 0 && errno != EINTR) {
            throw GuardError::server(code::DIRECT_SOCKET_POLL);
        }
        if (budget.passed()) {
            throw GuardError::server(code::DIRECT_TIMEOUT);
        }
    }
}

double awaitVersionNegotiation(int fd, const Budget& budget) {
    QUICPing ping;
    Bytes request = ping.request();
    auto sent = SteadyClock::now();
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 || static_cast<std::size_t>(n) < request.size()) {
        throw GuardError::server(code::DIRECT_UDP_SEND);
    }
    Bytes buffer(receiveBufferLength);
    for (;;) {
        if (budget.passed()) {
            throw GuardError::server(code::DIRECT_TIMEOUT);
        }
        budget.throwIfCancelled();
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        int ready = ::poll(&entry, 1, budget.sliceMilliseconds());
        if (ready < 0) {
            if (errno != EINTR) {
                throw GuardError::server(code::DIRECT_SOCKET_POLL);
            }
            continue;
        }
        if (ready == 0) {
            continue;
        }
        if ((entry.revents & POLLIN) == 0) {
            throw GuardError::server(code::DIRECT_SOCKET_CLOSED);
        }
        ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw GuardError::server(code::DIRECT_UDP_RESPONSE);
            }
            continue;
        }
        if (ping.accepts(ByteView(buffer.data(), static_cast<std::size_t>(received)))) {
            return millisecondsSince(sent);
        }
    }
}

// One attempt on one address; every way out closes the socket.
double attempt(const boost::asio::ip::address& address, std::uint16_t port, bool udp, std::uint32_t interfaceIndex,
               const Budget& budget) {
    int family = address.is_v6() ? AF_INET6 : AF_INET;
    int type = udp ? SOCK_DGRAM : SOCK_STREAM;
    // Non-blocking from the start; SIGPIPE is kept away by MSG_NOSIGNAL on the one send.
    OwnedSocket socket(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, udp ? IPPROTO_UDP : IPPROTO_TCP));
    if (socket.fd() < 0) {
        throw GuardError::server(code::DIRECT_SOCKET);
    }
    if (interfaceIndex != 0) {
        // By index, for either family: the socket's packets leave and arrive only through it,
        // whatever the routing table (a TUN's default route) prefers.
        int index = static_cast<int>(interfaceIndex);
        if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
            throw GuardError::server(code::DIRECT_BIND);
        }
    }

    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.is_v6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        in6->sin6_scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in);
    }

    auto started = SteadyClock::now();
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
        throw GuardError::server(code::DIRECT_CONNECT);
    }
    waitFor(socket.fd(), POLLOUT, budget);
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0 || pending != 0) {
        throw GuardError::server(code::DIRECT_CONNECT);
    }
    if (udp) {
        return awaitVersionNegotiation(socket.fd(), budget);
    }
    auto connectTime = SteadyClock::now() - started;
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    std::optional<std::uint32_t> rtt;
    if (::getsockopt(socket.fd(), IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 &&
        infoLength >= offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt) {
        rtt = info.tcpi_rtt;
    }
    return DirectNodeProbe::connectLatency(rtt, connectTime);
}

double attemptAll(const std::vector<boost::asio::ip::address>& addresses, std::uint16_t port, bool udp,
                  std::uint32_t interfaceIndex, const Budget& budget) {
    for (const auto& address : addresses) {
        budget.throwIfCancelled();
        if (budget.passed()) {
            break;
        }
        try {
            return attempt(address, port, udp, interfaceIndex, budget);
        } catch (const rt::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // This address failed on its own; the next one gets what is left of the deadline.
        }
    }
    throw GuardError::server(noAnswer);
}

}  // namespace

double DirectNodeProbe::connectLatency(std::optional<std::uint32_t> smoothedRttMicroseconds,
                                       std::chrono::nanoseconds connectTime) noexcept {
    double milliseconds = smoothedRttMicroseconds.value_or(0) != 0
                              ? *smoothedRttMicroseconds / 1000.0
                              : std::chrono::duration<double, std::milli>(connectTime).count();
    return std::max(milliseconds, 0.1);
}

std::optional<NetworkInterface> DirectNodeProbe::chooseInterface(const NetworkPath& path) {
    std::vector<NetworkInterface> physical;
    std::copy_if(path.availableInterfaces.begin(), path.availableInterfaces.end(), std::back_inserter(physical),
                 [](const NetworkInterface& i) { return PhysicalTransport::isPhysical(i); });
    for (const auto& interface : physical) {
        if (path.usesInterfaceType(interface.type)) {
            return interface;
        }
    }
    return physical.empty() ? std::nullopt : std::optional(physical.front());
}

rt::Awaitable<DirectNodeProbe::Path> DirectNodeProbe::path() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<PathMonitor> monitor = std::make_shared<PhysicalPathMonitor>(executor);
    co_return co_await path(std::move(monitor));
}

rt::Awaitable<DirectNodeProbe::Path> DirectNodeProbe::path(std::shared_ptr<PathMonitor> monitor) {
    // The reply is completed once, by the first path update or by the time-out, whichever is first.
    rt::OneShot<Path> reply;
    std::weak_ptr<PathMonitor> weakMonitor = monitor;
    auto onUpdate = [reply, weakMonitor](const NetworkPath& update) {
        // Only the first update counts: the monitor stops at once.
        if (auto m = weakMonitor.lock()) {
            m->cancel();
        }
        auto chosen = chooseInterface(update);
        if (update.status == NetworkPath::Status::satisfied && chosen) {
            reply.resume(Path{.interfaceIndex = chosen->index});
        } else {
            reply.fail(GuardError::server(noDirectNetwork));
        }
    };
    monitor->start(std::move(onUpdate));
    auto timedOut = [] { return GuardError::server(pathTimedOut); };
    auto waiting = reply.wait();
    try {
        Path found = co_await rt::withTimeout(pathTimeout, std::move(waiting), timedOut);
        monitor->cancel();
        co_return found;
    } catch (...) {
        monitor->cancel();
        throw;
    }
}

rt::Awaitable<double> DirectNodeProbe::measure(NodeEndpoint endpoint, Path path,
                                               std::shared_ptr<platform::net::HostResolver> resolver) {
    if (endpoint.isNotice()) {
        throw GuardError::invalidProfile();
    }
    if (endpoint.port < 0 || endpoint.port > 65535) {
        throw GuardError::server(code::DIRECT_DNS);  // what the resolver says of such a service
    }
    bool udp = endpoint.transport == NodeTransport::hysteria2;
    auto port = static_cast<std::uint16_t>(endpoint.port);
    if (!resolver) {
        // Every address of the host, whatever families this machine has addresses of: one the
        // machine cannot reach fails its attempt (and the probe times out) rather than the lookup.
        platform::net::ResolverHints hints{
            .socketType = udp ? SOCK_DGRAM : SOCK_STREAM, .protocol = udp ? IPPROTO_UDP : IPPROTO_TCP, .flags = 0};
        resolver = std::make_shared<platform::net::SystemResolver>(hints);
    }
    std::vector<boost::asio::ip::address> addresses;
    try {
        addresses = co_await resolver->resolve(endpoint.host);
    } catch (const platform::net::ResolveError&) {
    }
    if (addresses.empty()) {
        throw GuardError::server(code::DIRECT_DNS);
    }
    // One deadline for every address, from the moment the first attempt begins on its worker thread: a probe
    // that waits for a thread (the pool is shared, and measure-all runs three probes at once) has sent nothing, and
    // a deadline begun before would time a live line out behind two that never answer.
    const rt::TimeSource& time = rt::currentTimeSource();
    std::uint32_t index = path.interfaceIndex;
    auto loop = [&time, addresses = std::move(addresses), port, udp, index](const rt::CancelFlag& flag) {
        Budget budget(time, time.now(rt::ClockKind::monotonic) + measureDeadline, flag);
        return attemptAll(addresses, port, udp, index, budget);
    };
    co_return co_await rt::runBlocking(std::move(loop));
}

}  // namespace tovek
