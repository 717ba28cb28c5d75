#pragma once

// The latency of each line measured straight over the physical network: outside the tunnel, with no
// proxy handshake, no authentication and no remote DNS, so that the numbers are the same whether
// the tunnel runs or not. VLESS lines (TCP) are timed by a TCP connect, Hysteria 2 lines (UDP) by
// a QUIC version-negotiation round trip. The sockets are bound to a physical interface that the
// probe finds for itself (path()); a TUN device never counts, even when it holds the default route.
//
//   auto path = co_await DirectNodeProbe::path();             // once, shared by a batch of lines
//   double ms = co_await DirectNodeProbe::measure(line, path);
//
// Deadlines run on the monotonic clock of the task's time source: a wall-clock step (NTP, the user
// setting the date) must neither cut a measurement short nor stretch it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "Platform/Net/Resolver.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class DirectNodeProbe {
public:
    DirectNodeProbe() = delete;

    struct Path {
        std::uint32_t interfaceIndex = 0;  // 0: not bound to any interface
        friend bool operator==(const Path&, const Path&) = default;
    };

    static constexpr std::chrono::seconds pathTimeout{5};
    static constexpr std::chrono::seconds measureDeadline{3};
    static constexpr std::chrono::milliseconds pollSlice{100};

    // The physical interface of the current network: the first update of a path monitor, which
    // must be satisfied and have a Wi-Fi, cellular or wired interface. GuardError server
    // "没有可用的直连网络，未通过 VPN 测速。" otherwise, "直连网络检测超时" when no update comes in 5 s.
    static rt::Awaitable<Path> path();
    // The same with a given monitor (it is started here and cancelled on every way out).
    static rt::Awaitable<Path> path(std::shared_ptr<PathMonitor> monitor);

    // Which interface path() takes from a path: among the available Wi-Fi, cellular and wired
    // interfaces, the first whose type the path uses, else the first of them.
    static std::optional<NetworkInterface> chooseInterface(const NetworkPath& path);

    // One line's round trip in milliseconds (at least 0.1). GuardError invalidProfile for a notice
    // entry (a host ending in ".invalid", 127.0.0.1 or 0.0.0.0) before any network activity;
    // server "DIRECT_DNS" when the host does not resolve; server "直连测速超时或目标未响应" when no
    // address answered within 3 s of the first attempt (a wait for a worker thread not counted);
    // CancellationError when the caller is cancelled (within one 100 ms slice). `resolver`: when empty, the system's
    // getaddrinfo asked for datagram (Hysteria 2) or stream (VLESS) sockets, without AI_ADDRCONFIG.
    static rt::Awaitable<double> measure(NodeEndpoint endpoint, Path path,
                                         std::shared_ptr<platform::net::HostResolver> resolver = nullptr);

    // The TCP latency from the kernel's smoothed round-trip time (microseconds; 0 when it has no
    // sample), or else the measured connect time; never below 0.1 ms.
    static double connectLatency(std::optional<std::uint32_t> smoothedRttMicroseconds,
                                 std::chrono::nanoseconds connectTime) noexcept;
};

}  // namespace tovek
