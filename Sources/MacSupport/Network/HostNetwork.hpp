#pragma once

// The one layer through which the core inspects and changes the host network. Everything above it (the lease's
// journal-first order, rollback and restore decisions, path discovery, route planning) is common to both back
// ends and is tested against a fake of this interface:
// - DarwinHostNetwork runs macOS's route, ifconfig and networksetup through a CommandRunning;
// - LinuxHostNetwork changes the Linux host through iproute2 (run through a CommandRunning) and netlink.
//
// Every operation has a definite result or throws, and a throw means its outcome is unknown. A change that fails
// throws MacError system "NETWORK_CONFIGURATION_<TOOL>_EXIT_<n>", the tool token being the operation's kind
// (IFCONFIG for addressing, ROUTE for routes, NETWORKSETUP for DNS) on both back ends, so codes keep one shape.

#include <optional>
#include <string>

#include "MacSupport/Network/PeerBypassRoute.hpp"
#include "MacSupport/Network/PhysicalInterfacePattern.hpp"
#include "MacSupport/Network/ScopedPhysicalRoute.hpp"

namespace tovek {

// What a lookup shows of a route the lease recorded.
enum class RouteState {
    gone,     // no such route
    ours,     // the route with our mark, interface, destination and gateway
    foreign,  // something else holds the destination; never touched
    onLink,   // scoped subnet only: the system's own connected-subnet route serves, nothing needs adding
};

class HostNetwork {
public:
    virtual ~HostNetwork() = default;

    // The names the back end's interfaces of physical networks have.
    virtual const PhysicalInterfacePattern& physicalPattern() const = 0;

    // The interface of the family's default route, or none when there is no such route or it does not leave
    // through a physical interface (the tunnel's own, for one).
    virtual std::optional<std::string> defaultRouteInterface(bool ipv6) = 0;
    // The network service that owns a physical interface: MacError system "NETWORK_SERVICES" when the services
    // cannot be listed, "NETWORK_SERVICE_NOT_FOUND" when none owns it.
    virtual std::string serviceOf(const std::string& interface) = 0;

    // The host route a peer needs to leave by `interface` (looked up on that interface alone when `scoped`), or
    // none when the peer already has a host route of someone else. MacError system "PEER_PHYSICAL_ROUTE" when
    // the peer's route does not leave by `interface`.
    virtual std::optional<PeerBypassRoute> planPeerRoute(const std::string& address, const std::string& interface,
                                                         bool scoped) = 0;
    virtual void addPeerRoute(const PeerBypassRoute& route) = 0;
    virtual void deletePeerRoute(const PeerBypassRoute& route) = 0;
    virtual RouteState peerRouteState(const PeerBypassRoute& route) = 0;

    // The gateway of the family's default route when it leaves by `interface` through a gateway, or none.
    virtual std::optional<std::string> scopedGateway(bool ipv6, const std::string& interface) = 0;
    // The connected IPv4 subnet of `interface` that holds `gateway` ("192.168.1.0/24"), or none.
    virtual std::optional<std::string> connectedSubnet(const std::string& interface, const std::string& gateway) = 0;
    virtual void addScopedRoute(const ScopedPhysicalRoute& route) = 0;
    virtual void deleteScopedRoute(const ScopedPhysicalRoute& route) = 0;
    // gone, ours, foreign, or for the subnet route onLink when the system's connected route serves.
    virtual RouteState scopedRouteState(const ScopedPhysicalRoute& route) = 0;
};

// "NETWORK_CONFIGURATION_<tool>_EXIT_<status>".
std::string configurationFailure(std::string_view tool, int status);

}  // namespace tovek
