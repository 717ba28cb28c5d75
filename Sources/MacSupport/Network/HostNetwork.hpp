#pragma once

// The one layer through which the core inspects and changes the host network. Everything above it (the lease's
// journal-first order, rollback and restore decisions, path discovery, route planning) is common to both back
// ends and is tested against a fake of this interface:
// - DarwinHostNetwork runs macOS's route, ifconfig and networksetup through a CommandRunning;
// - LinuxHostNetwork changes the Linux host through iproute2 (run through a CommandRunning) and netlink.
//
// Every operation has a definite result or throws, and a throw means its outcome is unknown. A change answers
// its Status: 0 when done, else the tool's exit status or, for a step done in-process (resolv.conf, a sysctl), the
// Darwin number of its errno. The lease turns a failed change into "NETWORK_CONFIGURATION_<TOOL>_EXIT_<n>", the
// tool token picked by the operation's kind (IFCONFIG for addressing, ROUTE for routes, NETWORKSETUP for DNS), so
// codes keep one shape on both back ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

using Status = int;

// The DNS servers a service has, as its back end reads them.
struct DNSReading {
    std::optional<Status> failure;   // the read failed with this status
    std::vector<std::string> lines;  // the server lines, in order, unchecked
    bool noneSet = false;            // the back end says outright that there are none
};

// The tunnel's advertisement to the system (the temporary tunnel service); dropping it withdraws it.
class TunnelAdvertisement {
public:
    virtual ~TunnelAdvertisement() = default;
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
    virtual Status addPeerRoute(const PeerBypassRoute& route) = 0;
    virtual Status deletePeerRoute(const PeerBypassRoute& route) = 0;
    virtual RouteState peerRouteState(const PeerBypassRoute& route) = 0;

    // The gateway of the family's default route when it leaves by `interface` through a gateway, or none.
    virtual std::optional<std::string> scopedGateway(bool ipv6, const std::string& interface) = 0;
    // The connected IPv4 subnet of `interface` that holds `gateway` ("192.168.1.0/24"), or none.
    virtual std::optional<std::string> connectedSubnet(const std::string& interface, const std::string& gateway) = 0;
    virtual Status addScopedRoute(const ScopedPhysicalRoute& route) = 0;
    virtual Status deleteScopedRoute(const ScopedPhysicalRoute& route) = 0;
    // gone, ours, foreign, or for the subnet route onLink when the system's connected route serves.
    virtual RouteState scopedRouteState(const ScopedPhysicalRoute& route) = 0;

    // The tunnel's addresses: IPv4 198.18.0.1 to the peer 198.18.0.2/30 with the MTU, the device up.
    virtual Status addressIPv4(const std::string& utun, int mtu) = 0;
    // Makes IPv6 usable on the tunnel device; none when the kernel has no IPv6 at all.
    virtual std::optional<Status> enableIPv6(const std::string& utun) = 0;
    // One more IPv6 address on the tunnel.
    virtual Status addressIPv6(const std::string& utun, const std::string& address, int prefixLength) = 0;

    // A split half through the tunnel; its state is ours while it leads into `utun`.
    virtual Status addSplitRoute(const std::string& prefix, const std::string& utun) = 0;
    virtual Status deleteSplitRoute(const std::string& prefix, const std::string& utun) = 0;
    virtual RouteState splitRouteState(const std::string& prefix, const std::string& utun) = 0;

    // Packets from the tunnel's address `address` leave through `utun` alone: the kernel sends an open socket's
    // retransmissions from it by whatever route is left once the tunnel's own are gone, the physical interface's
    // default too. Its state is ours while it holds with our mark.
    virtual Status addTunnelSourceGuard(const std::string& address, const std::string& utun) = 0;
    virtual Status deleteTunnelSourceGuard(const std::string& address) = 0;
    virtual RouteState tunnelSourceGuardState(const std::string& address) = 0;
    // Closes every TCP and UDP socket of the host that holds the tunnel's address `address`, once the tunnel
    // that carried them has ended: after the guard goes, nothing would refuse their packets.
    virtual Status closeTunnelSockets(const std::string& address) = 0;

    virtual DNSReading readDNS(const std::string& service) = 0;
    // Sets the service's servers; an empty list clears them.
    virtual Status writeDNS(const std::string& service, const std::vector<std::string>& servers) = 0;

    // The desktop proxy settings of a user (GNOME's, on Linux), by the keys of DesktopMirrorRecord and the two
    // credential keys "http.use-authentication" and "http.authentication-user". Why they cannot be mirrored
    // ("DESKTOP_SESSION_BUS_MISSING", "DESKTOP_PROXY_TOOL_MISSING"), or none when they can.
    virtual std::optional<std::string> desktopProxyUnavailable(std::uint32_t uid) = 0;
    // One value as GVariant text; MacError system "DESKTOP_PROXY_SCHEMA_MISSING" without the schemas,
    // "PROXY_DESKTOP_MIRROR" when the tool fails or prints more than the value. `privateBus`: through a bus of
    // its own, for a user whose bus is gone.
    virtual std::string readDesktopProxy(std::uint32_t uid, const std::string& key, bool privateBus) = 0;
    // Sets a value, or with none resets the key to its default.
    virtual Status writeDesktopProxy(std::uint32_t uid, const std::string& key, const std::optional<std::string>& value,
                                     bool privateBus) = 0;

    // Advertises the tunnel with its resolvers for every domain, or none where the back end has no such thing.
    virtual std::unique_ptr<TunnelAdvertisement> advertise(const std::string& utun,
                                                           const std::vector<std::string>& servers) = 0;
};

// "NETWORK_CONFIGURATION_<tool>_EXIT_<status>".
std::string configurationFailure(std::string_view tool, int status);

}  // namespace tovek
