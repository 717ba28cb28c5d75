/*
 * Routes through the physical gateway are planned from a path and checked one by one as they are
 * built. planned() asks the host for each family's gateway and creates the routes with the host's
 * own name pattern. The constructor passes each to validate(), so a single bad value throws and no
 * partial plan is returned. parseIPv4() and network() supply the arithmetic for checking a
 * connected subnet.
 */
#include "MacSupport/Network/ScopedPhysicalRoute.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/PeerBypassRoute.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"

namespace tovek {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    const std::string copy(text);
    in_addr address{};
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::string ScopedPhysicalRoute::network(std::uint32_t address, int bits) {
    // Shifting a 32-bit value by 32 is undefined, so both ends of the range are handled apart. For
    // 24 bits, 1 << 8 is 256, less one is 255, and its complement is 0xffffff00.
    const std::uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((std::uint32_t{1} << (32 - bits)) - 1);
    const std::uint32_t kept = address & mask;
    return std::to_string(kept >> 24) + "." + std::to_string((kept >> 16) & 0xff) + "." +
           std::to_string((kept >> 8) & 0xff) + "." + std::to_string(kept & 0xff) + "/" + std::to_string(bits);
}

ScopedPhysicalRoute::ScopedPhysicalRoute(std::string prefix, std::string gateway, std::string interface, bool onLink,
                                         const PhysicalInterfacePattern& pattern)
    : prefix(std::move(prefix)), gateway(std::move(gateway)), interface(std::move(interface)), onLink(onLink) {
    validate(pattern);
}

void ScopedPhysicalRoute::validate(const PhysicalInterfacePattern& pattern) const {
    if (!pattern.matches(interface)) throw MacError::invalid(code::PHYSICAL_SCOPE_ROUTE);
    if (onLink) {
        const auto refuse = [] { return MacError::invalid(code::PHYSICAL_SCOPE_SUBNET); };
        const auto slash = prefix.find('/');
        if (slash == std::string::npos || slash == 0 || prefix.find('/', slash + 1) != std::string::npos) {
            throw refuse();
        }
        const std::string_view digits = std::string_view(prefix).substr(slash + 1);
        int bits = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // from_chars stops at the first non-digit without an error, so the end pointer must be
        // compared too; otherwise "24x" would pass as 24.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || bits < 2 || bits > 32) {
            throw refuse();
        }
        const auto address = parseIPv4(gateway);
        if (!address || network(*address, bits) != prefix) throw refuse();
    } else if (std::find(captureRoutes.begin(), captureRoutes.end(), prefix) == captureRoutes.end()) {
        throw MacError::invalid(code::PHYSICAL_SCOPE_ROUTE);
    }
    const std::string_view text = gateway;
    const auto percent = text.find('%');
    const auto first = text.substr(0, percent);
    // The gateway's family must be that of the prefix, and a colon marks IPv6 in both. The zone is
    // cut off first, so "fe80::1%enp3s0" is tested as "fe80::1".
    const bool familyMatches = (first.find(':') != std::string_view::npos) == ipv6();
    if (!validNumericAddress(first) || !familyMatches) throw MacError::invalid(code::PHYSICAL_SCOPE_GATEWAY);
    if (percent == std::string_view::npos) return;
    const auto zone = text.substr(percent + 1);
    // A zone has to name the route's own interface, or the gateway would point to a different
    // link.
    if (zone.find('%') != std::string_view::npos || zone != interface) {
        throw MacError::invalid(code::PHYSICAL_SCOPE_GATEWAY);
    }
}

std::vector<ScopedPhysicalRoute> ScopedPhysicalRoute::planned(const PhysicalPath& physical, HostNetwork& host) {
    std::vector<ScopedPhysicalRoute> routes;
    const auto& pattern = host.physicalPattern();
    for (const bool ipv6 : {false, true}) {
        const std::string& interface = physical.interface(ipv6);
        const auto gateway = host.scopedGateway(ipv6, interface);
        // A family without a gateway is skipped, and the other one can still supply routes.
        if (!gateway) continue;
        if (!ipv6) {
            if (auto subnet = host.connectedSubnet(interface, *gateway)) {
                routes.emplace_back(*subnet, *gateway, interface, true, pattern);
            }
        }
        for (const auto prefix : captureRoutes) {
            // This picks the two halves of the current family, so a plan has at most five routes:
            // the IPv4 subnet and two halves per family.
            if ((prefix.find(':') != std::string_view::npos) == ipv6) {
                routes.emplace_back(std::string(prefix), *gateway, interface, false, pattern);
            }
        }
    }
    if (routes.empty()) throw MacError::system(code::PHYSICAL_DEFAULT_ROUTE);
    return routes;
}

}  // namespace tovek
