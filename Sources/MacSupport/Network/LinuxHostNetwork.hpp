#pragma once

// The host network of a Linux machine, really changed: routes and addresses through "/usr/sbin/ip" (run through
// a CommandRunning, with -j and queries narrowed to one exact prefix so the output stays small). The routes
// the lease adds carry fixed protocol numbers as their ownership mark, and only a route that shows the mark
// with the recorded device, destination and gateway is ever deleted. The network service of an interface is
// its name.

#include <string>
#include <vector>

#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"

namespace tovek {

class LinuxHostNetwork final : public HostNetwork {
public:
    static constexpr const char* ip = "/usr/sbin/ip";
    // Ownership marks (route protocol numbers) of the routes the lease adds.
    static constexpr int peerProtocol = 241;
    static constexpr int scopedProtocol = 242;
    static constexpr int splitProtocol = 243;
    // Split halves win over the scoped duplicates for every socket not bound to the physical interface.
    static constexpr int splitMetric = 5;
    static constexpr int scopedMetric = 32000;

    explicit LinuxHostNetwork(CommandRunning& commands) : commands_(commands) {}

    const PhysicalInterfacePattern& physicalPattern() const override {
        return PhysicalInterfacePattern::linuxHost();
    }
    // The main table's default route of the family with the lowest metric.
    std::optional<std::string> defaultRouteInterface(bool ipv6) override;
    // The interface's own name, when the interface exists in this network namespace.
    std::string serviceOf(const std::string& interface) override;
    // `ip route get <address> [oif <interface>]` must leave by the interface; an exact host route of another
    // protocol is the peer's own route; a link-local gateway is recorded as "<gateway>%<interface>".
    std::optional<PeerBypassRoute> planPeerRoute(const std::string& address, const std::string& interface,
                                                 bool scoped) override;
    void addPeerRoute(const PeerBypassRoute& route) override;
    void deletePeerRoute(const PeerBypassRoute& route) override;
    RouteState peerRouteState(const PeerBypassRoute& route) override;
    // The gateway of the main table's lowest-metric default of the family on `interface`.
    std::optional<std::string> scopedGateway(bool ipv6, const std::string& interface) override;
    // From the interface's IPv4 addresses (2 to 32 prefix bits) the one whose network holds the gateway.
    std::optional<std::string> connectedSubnet(const std::string& interface, const std::string& gateway) override;
    void addScopedRoute(const ScopedPhysicalRoute& route) override;
    void deleteScopedRoute(const ScopedPhysicalRoute& route) override;
    // Looks only at the routes of the prefix on the route's interface: the kernel's connected route (no
    // gateway) is onLink for the subnet route.
    RouteState scopedRouteState(const ScopedPhysicalRoute& route) override;

    // The argument lists, for the scripted tests.
    static std::vector<std::string> peerArguments(const PeerBypassRoute& route, const std::string& action);
    static std::vector<std::string> scopedArguments(const ScopedPhysicalRoute& route, const std::string& action);

private:
    // `ip -j …` whose output is a JSON array; MacError system when the tool fails or prints something else.
    struct Entry;
    std::vector<Entry> query(const std::vector<std::string>& arguments, const char* token);
    std::vector<Entry> exactHostRoutes(const std::string& address);
    std::vector<Entry> exactRoutes(const std::string& prefix);
    const Entry* lowestDefault(const std::vector<Entry>& entries, const std::string* device) const;
    void change(const std::vector<std::string>& arguments);

    CommandRunning& commands_;
};

}  // namespace tovek
