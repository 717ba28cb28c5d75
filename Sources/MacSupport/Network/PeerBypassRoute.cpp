/*
 * Checks and compares peer addresses by parsing them to binary, and plans a bypass route by asking
 * the host network for one and validating the answer. The constructor and planned() share
 * validate(), so a route from either has passed the same checks, each against the pattern it was
 * given.
 */
#include "MacSupport/Network/PeerBypassRoute.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"

namespace tovek {

namespace {

template <int Family, std::size_t Size>
std::optional<std::array<unsigned char, Size>> parse(std::string_view text) {
    // 45 characters is the longest IPv6 text form. An embedded NUL is refused because inet_pton
    // stops there and would accept the text before it.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string copy(text);
    std::array<unsigned char, Size> bytes{};
    if (::inet_pton(Family, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

}  // namespace

bool validNumericAddress(std::string_view text) {
    return parse<AF_INET, 4>(text).has_value() || parse<AF_INET6, 16>(text).has_value();
}

PeerBypassRoute::PeerBypassRoute(std::string address, std::optional<std::string> gateway, std::string interface,
                                 const PhysicalInterfacePattern& pattern)
    : address(std::move(address)), gateway(std::move(gateway)), interface(std::move(interface)) {
    validate(pattern);
}

void PeerBypassRoute::validate(const PhysicalInterfacePattern& pattern) const {
    if (!validNumericAddress(address) || !pattern.matches(interface)) throw MacError::invalid(code::PEER_ROUTE);
    if (!gateway) return;
    const std::string_view text = *gateway;
    const auto percent = text.find('%');
    // Without a "%", `percent` is npos and this takes the whole text. "fe80::1%en0" splits into
    // "fe80::1" and zone "en0", which passes only if the interface is "en0".
    const auto first = text.substr(0, percent);
    if (!validNumericAddress(first)) throw MacError::invalid(code::PEER_GATEWAY);
    if (percent == std::string_view::npos) return;
    const auto zone = text.substr(percent + 1);
    if (zone.find('%') != std::string_view::npos || zone != interface) throw MacError::invalid(code::PEER_GATEWAY);
}

std::optional<PeerBypassRoute> PeerBypassRoute::planned(const std::string& address, const PhysicalPath& physical,
                                                        HostNetwork& host, bool scoped) {
    const bool v6 = address.find(':') != std::string::npos;
    auto route = host.planPeerRoute(address, physical.interface(v6), scoped);
    // Checked against this host's own pattern rather than the default one; an empty answer passes
    // through unchecked.
    if (route) route->validate(host.physicalPattern());
    return route;
}

bool PeerBypassRoute::sameAddress(std::string_view a, std::string_view b) {
    if (auto x = parse<AF_INET, 4>(a), y = parse<AF_INET, 4>(b); x && y) return *x == *y;
    if (auto x = parse<AF_INET6, 16>(a), y = parse<AF_INET6, 16>(b); x && y) return *x == *y;
    return false;
}

}  // namespace tovek
