#pragma once

// The host network of macOS through its tools: "/sbin/route" for routes and "/usr/sbin/networksetup" for the
// network services, with the exact argument lists and output parsing the Mac build uses. On Linux it runs only
// against a scripted CommandRunning; the dynamic store and the system-configuration preferences have no
// counterpart here.

#include <string>
#include <vector>

#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"

namespace tovek {

class DarwinHostNetwork final : public HostNetwork {
public:
    static constexpr const char* route = "/sbin/route";

    explicit DarwinHostNetwork(CommandRunning& commands) : commands_(commands) {}

    const PhysicalInterfacePattern& physicalPattern() const override { return PhysicalInterfacePattern::darwin(); }
    std::optional<std::string> defaultRouteInterface(bool ipv6) override;
    std::string serviceOf(const std::string& interface) override;
    std::optional<PeerBypassRoute> planPeerRoute(const std::string& address, const std::string& interface,
                                                 bool scoped) override;
    Status addPeerRoute(const PeerBypassRoute& route) override;
    Status deletePeerRoute(const PeerBypassRoute& route) override;
    RouteState peerRouteState(const PeerBypassRoute& route) override;
    std::optional<std::string> scopedGateway(bool ipv6, const std::string& interface) override;
    std::optional<std::string> connectedSubnet(const std::string& interface, const std::string& gateway) override;
    Status addScopedRoute(const ScopedPhysicalRoute& route) override;
    Status deleteScopedRoute(const ScopedPhysicalRoute& route) override;
    RouteState scopedRouteState(const ScopedPhysicalRoute& route) override;
    Status addressIPv4(const std::string& utun, int mtu) override;
    std::optional<Status> enableIPv6(const std::string& utun) override;
    Status addressIPv6(const std::string& utun, const std::string& address, int prefixLength) override;
    Status addSplitRoute(const std::string& prefix, const std::string& utun) override;
    Status deleteSplitRoute(const std::string& prefix, const std::string& utun) override;
    RouteState splitRouteState(const std::string& prefix, const std::string& utun) override;
    // macOS has no policy routing, and its one packet filter by source, pf, is off unless enabled system-wide
    // ("pfctl -E", an anchor's "block drop out quick on <physical> from <address>"), which the Mac build does
    // not do: nothing is changed, and a guard is never found.
    Status addTunnelSourceGuard(const std::string& address, const std::string& utun) override;
    Status deleteTunnelSourceGuard(const std::string& address) override;
    // Without a guard nothing is closed either.
    Status closeTunnelSockets(const std::string& address) override;
    RouteState tunnelSourceGuardState(const std::string& address) override;
    DNSReading readDNS(const std::string& service) override;
    Status writeDNS(const std::string& service, const std::vector<std::string>& servers) override;
    // Mac applications follow the service's settings: there is no desktop mirror ("DESKTOP_PROXY_TOOL_MISSING").
    std::optional<std::string> desktopProxyUnavailable(std::uint32_t uid) override;
    std::string readDesktopProxy(std::uint32_t uid, const std::string& key, bool privateBus) override;
    Status writeDesktopProxy(std::uint32_t uid, const std::string& key, const std::optional<std::string>& value,
                             bool privateBus) override;
    // The temporary tunnel service lives in the dynamic store, which has no counterpart here: none.
    std::unique_ptr<TunnelAdvertisement> advertise(const std::string& utun,
                                                   const std::vector<std::string>& servers) override;

    // "-n" action ["-inet6"] "-net" prefix "-interface" utun.
    static std::vector<std::string> splitArguments(const std::string& action, const std::string& prefix,
                                                   const std::string& utun);
    // The output's lines at every kind of line break, empty ones dropped, none trimmed.
    static std::vector<std::string> outputLines(const std::string& output);
    static constexpr const char* networksetup = "/usr/sbin/networksetup";

    // "-n" action ["-inet6"] "-host" address (gateway | "-interface" interface) ["-proto1" for "add" only].
    static std::vector<std::string> peerArguments(const PeerBypassRoute& route, const std::string& action);
    // "-n" "get" ["-inet6"] address.
    static std::vector<std::string> peerQuery(const PeerBypassRoute& route);
    // Whether a lookup's output shows this route with the ownership mark.
    static bool ownsPeer(const PeerBypassRoute& route, const std::string& output);

    static constexpr const char* ifconfig = "/sbin/ifconfig";
    // The connected subnet holding `gateway` from ifconfig's "inet <address> netmask 0x<mask>" lines.
    static std::optional<std::string> connectedSubnetIn(const std::string& gateway, const std::string& configuration);
    // Subnet: "-n" action "-net" prefix "-interface" if "-ifscope" if ["-cloning" "-proto2"]; halves: "-n"
    // action ["-inet6"] "-net" prefix gateway "-ifscope" if ["-proto2"]; the marks for "add" only.
    static std::vector<std::string> scopedArguments(const ScopedPhysicalRoute& route, const std::string& action);
    // "-n" "get" ["-inet6"] "-ifscope" interface "-net" prefix.
    static std::vector<std::string> scopedQuery(const ScopedPhysicalRoute& route);
    static bool ownsScoped(const ScopedPhysicalRoute& route, const std::string& output);
    // The system's own connected route of the interface for the subnet: no gateway, not cloned.
    static bool matchesOnLinkSubnet(const ScopedPhysicalRoute& route, const std::string& output);

private:
    // Runs route with a change that must succeed.
    Status change(const std::vector<std::string>& arguments);

    CommandRunning& commands_;
};

}  // namespace tovek
