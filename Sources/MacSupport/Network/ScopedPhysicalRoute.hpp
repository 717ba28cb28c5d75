#pragma once

// The routes that keep the core's own sockets bound to the physical interface on the physical network while
// the tunnel's split halves capture everything else: the same four halves through the family's physical
// gateway, and the connected IPv4 subnet on the interface itself. Darwin adds them to the interface's scoped
// table ("-ifscope", mark "-proto2"); Linux adds main-table duplicates through the physical gateway with a high
// metric (protocol 242), which only a lookup bound to the interface picks, and leaves the connected subnet to
// the kernel's own on-link route.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacSupport/Network/PhysicalInterfacePattern.hpp"

namespace tovek {

class HostNetwork;
class PhysicalPath;

// The four halves of the address spaces that the capture sends through the tunnel, in this order.
inline constexpr std::array<std::string_view, 4> captureRoutes{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

struct ScopedPhysicalRoute {
    std::string prefix;     // one of captureRoutes, or the connected IPv4 subnet ("192.168.1.0/24")
    std::string gateway;    // numeric, or link-local "%" interface; for the subnet the default gateway in it
    std::string interface;  // physical
    bool onLink = false;    // the connected-subnet route

    // Unchecked, for decoding a stored record (validate() is the check).
    ScopedPhysicalRoute() = default;
    ScopedPhysicalRoute(std::string prefix, std::string gateway, std::string interface, bool onLink,
                        const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host());

    bool ipv6() const { return prefix.find(':') != std::string::npos; }

    // MacError invalid "PHYSICAL_SCOPE_ROUTE", "PHYSICAL_SCOPE_SUBNET" (an on-link prefix that is not the
    // canonical network of 2 to 32 bits holding the gateway) or "PHYSICAL_SCOPE_GATEWAY".
    void validate(const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host()) const;

    // IPv4 then IPv6, each only when its family has a default route with a gateway on the path's interface of
    // that family: the connected IPv4 subnet (when found), then the family's halves. MacError system
    // "PHYSICAL_DEFAULT_ROUTE" when neither family gave a route.
    static std::vector<ScopedPhysicalRoute> planned(const PhysicalPath& physical, HostNetwork& host);

    // The network text of the top `bits` (0 to 32) bits of an IPv4 address: (192.168.1.77, 24) gives
    // "192.168.1.0/24".
    static std::string network(std::uint32_t address, int bits);

    friend bool operator==(const ScopedPhysicalRoute&, const ScopedPhysicalRoute&) = default;
};

// A numeric IPv4 address as a number, most significant byte first.
std::optional<std::uint32_t> parseIPv4(std::string_view text);

}  // namespace tovek
