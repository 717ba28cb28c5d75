#pragma once

// A host route to one address of a line peer through the physical network, so the core's own connections to a
// line stay outside the tunnel's split routes. It leaves through the gateway that the present route to the peer
// uses on the physical interface, or on that interface alone when that route has none. The back end marks the
// routes it adds (Darwin "-proto1", Linux protocol 241) and deletes only a route that still shows the mark with
// this interface, destination and gateway.

#include <optional>
#include <string>
#include <string_view>

#include "MacSupport/Network/PhysicalInterfacePattern.hpp"

namespace tovek {

class HostNetwork;
class PhysicalPath;

struct PeerBypassRoute {
    std::string address;                 // numeric IPv4 or IPv6, no zone
    std::optional<std::string> gateway;  // numeric, or a link-local address, "%" and `interface`
    std::string interface;               // physical

    // Unchecked, for decoding a stored record (validate() is the check).
    PeerBypassRoute() = default;
    // Validates, then stores the values unchanged.
    PeerBypassRoute(std::string address, std::optional<std::string> gateway, std::string interface,
                    const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host());

    bool ipv6() const { return address.find(':') != std::string::npos; }

    // MacError invalid "PEER_ROUTE" (address not numeric, interface not physical) or "PEER_GATEWAY".
    void validate(const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host()) const;

    // The route to add for a peer, or none when the peer already has a host route of its own. Looked up on the
    // physical path's interface for the peer's family; `scoped` once the split routes through the tunnel are in
    // place, so the lookup sees the physical network and not the tunnel. MacError system "PEER_PHYSICAL_ROUTE"
    // when the peer's route does not leave by that interface (a failed lookup included).
    static std::optional<PeerBypassRoute> planned(const std::string& address, const PhysicalPath& physical,
                                                  HostNetwork& host, bool scoped);

    // Two numeric texts of the same IPv4 or the same IPv6 address.
    static bool sameAddress(std::string_view a, std::string_view b);

    friend bool operator==(const PeerBypassRoute&, const PeerBypassRoute&) = default;
};

// A numeric IPv4 address, else a numeric IPv6 address (no zone, no prefix).
bool validNumericAddress(std::string_view text);

}  // namespace tovek
