#pragma once

// The host network of a Linux machine, really changed: routes and addresses through "/usr/sbin/ip" (run through
// a CommandRunning, with -j and queries narrowed to one exact prefix so the output stays small). The routes
// the lease adds carry fixed protocol numbers as their ownership mark, and only a route that shows the mark
// with the recorded device, destination and gateway is ever deleted. The network service of an interface is
// its name.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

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

    // `resolvConf` holds the name servers the services share (the service is the interface's name).
    explicit LinuxHostNetwork(CommandRunning& commands, std::filesystem::path resolvConf = "/etc/resolv.conf")
        : commands_(commands), resolvConf_(std::move(resolvConf)) {}

    const PhysicalInterfacePattern& physicalPattern() const override { return PhysicalInterfacePattern::linuxHost(); }
    // The main table's default route of the family with the lowest metric.
    std::optional<std::string> defaultRouteInterface(bool ipv6) override;
    // The interface's own name, when the interface exists in this network namespace.
    std::string serviceOf(const std::string& interface) override;
    // `ip route get <address> [oif <interface>]` must leave by the interface; an exact host route of another
    // protocol is the peer's own route; a link-local gateway is recorded as "<gateway>%<interface>".
    std::optional<PeerBypassRoute> planPeerRoute(const std::string& address, const std::string& interface,
                                                 bool scoped) override;
    Status addPeerRoute(const PeerBypassRoute& route) override;
    Status deletePeerRoute(const PeerBypassRoute& route) override;
    RouteState peerRouteState(const PeerBypassRoute& route) override;
    // The gateway of the main table's lowest-metric default of the family on `interface`.
    std::optional<std::string> scopedGateway(bool ipv6, const std::string& interface) override;
    // From the interface's IPv4 addresses (2 to 32 prefix bits) the one whose network holds the gateway.
    std::optional<std::string> connectedSubnet(const std::string& interface, const std::string& gateway) override;
    Status addScopedRoute(const ScopedPhysicalRoute& route) override;
    Status deleteScopedRoute(const ScopedPhysicalRoute& route) override;
    // Looks only at the routes of the prefix on the route's interface: the kernel's connected route (no
    // gateway) is onLink for the subnet route.
    RouteState scopedRouteState(const ScopedPhysicalRoute& route) override;

    // 198.18.0.1 peer 198.18.0.2/30, then the MTU and the device up.
    Status addressIPv4(const std::string& utun, int mtu) override;
    // Clears disable_ipv6 of the device (a new device takes the default, which may be on).
    std::optional<Status> enableIPv6(const std::string& utun) override;
    Status addressIPv6(const std::string& utun, const std::string& address, int prefixLength) override;
    // Protocol 243, the low split metric.
    Status addSplitRoute(const std::string& prefix, const std::string& utun) override;
    Status deleteSplitRoute(const std::string& prefix, const std::string& utun) override;
    RouteState splitRouteState(const std::string& prefix, const std::string& utun) override;
    // Two policy rules of protocol 243 for the address: at guardPriority its packets look up guardTable, whose
    // default route of the family leads into the tunnel (and goes with the device), and at guardPriority + 1
    // they are refused (prohibit), which is all that is left once the device is gone. The rules match the
    // tunnel's source addresses alone, so nothing else's routing changes.
    Status addTunnelSourceGuard(const std::string& address, const std::string& utun) override;
    Status deleteTunnelSourceGuard(const std::string& address) override;
    // "/usr/bin/ss -K" (the kernel's socket destroy; what it sends for a TCP socket, a reset, comes from the
    // address and is refused while the guard holds).
    Status closeTunnelSockets(const std::string& address) override;
    static constexpr const char* ss = "/usr/bin/ss";
    // Ours while either rule shows the mark (a half-made guard is undone too); foreign when only others' rules
    // hold the guard's priorities for the address.
    RouteState tunnelSourceGuardState(const std::string& address) override;
    static constexpr int guardPriority = 7476;
    static constexpr int guardTable = 7476;
    // The nameserver lines of resolv.conf; a failure (Darwin EOPNOTSUPP) where systemd-resolved manages it.
    DNSReading readDNS(const std::string& service) override;
    // Replaces the nameserver lines, keeping every other line, atomically (temporary file, fsync, rename, fsync
    // of the directory).
    Status writeDNS(const std::string& service, const std::vector<std::string>& servers) override;
    // GNOME's proxy settings of the user, through gsettings run as that user on its session bus
    // "/run/user/<uid>/bus" (a socket of the user in its own 0700 directory), or on a private bus of
    // dbus-run-session; uid, gid and home come from the user database. A private bus runs in a runtime folder
    // the run makes as the user (mktemp's, 0700 in /tmp) and removes after it: logout takes the user's own
    // folder with the bus, and without one the private bus has no service directory and dconf no place for its
    // change flags ("Permission denied", warnings in what gsettings prints) while gsettings still exits 0.
    std::optional<std::string> desktopProxyUnavailable(std::uint32_t uid) override;
    std::string readDesktopProxy(std::uint32_t uid, const std::string& key, bool privateBus) override;
    Status writeDesktopProxy(std::uint32_t uid, const std::string& key, const std::optional<std::string>& value,
                             bool privateBus) override;
    // The argument vector of one gsettings run as the user (for the scripted tests).
    static std::vector<std::string> gsettingsArguments(std::uint32_t uid, std::uint32_t gid, bool privateBus,
                                                       const std::vector<std::string>& command);
    static constexpr const char* setpriv = "/usr/bin/setpriv";
    static constexpr const char* gsettings = "/usr/bin/gsettings";
    // Runs its arguments with XDG_RUNTIME_DIR a fresh folder of its own, removed after them; their status.
    static constexpr std::string_view privateRuntimeScript =
        "XDG_RUNTIME_DIR=$(/usr/bin/mktemp -d -t tovek-desktop.XXXXXXXXXX) || exit 1; export XDG_RUNTIME_DIR; "
        "\"$@\"; status=$?; /bin/rm -rf -- \"$XDG_RUNTIME_DIR\"; exit $status";

    // Linux has no system-wide advertisement of a tunnel's resolvers: none.
    std::unique_ptr<TunnelAdvertisement> advertise(const std::string& utun,
                                                   const std::vector<std::string>& servers) override;

    // The argument lists, for the scripted tests.
    static std::vector<std::string> peerArguments(const PeerBypassRoute& route, const std::string& action);
    static std::vector<std::string> splitArguments(const std::string& action, const std::string& prefix,
                                                   const std::string& utun);
    static std::vector<std::string> scopedArguments(const ScopedPhysicalRoute& route, const std::string& action);
    // The two rules of a guard: the lookup of the guard's table, then the refusal.
    static std::array<std::vector<std::string>, 2> guardArguments(const std::string& address,
                                                                  const std::string& action);

private:
    // `ip -j …` whose output is a JSON array; MacError system when the tool fails or prints something else.
    std::vector<boost::json::object> objects(const std::vector<std::string>& arguments, const char* token);
    struct Entry;
    std::vector<Entry> query(const std::vector<std::string>& arguments, const char* token);
    std::vector<Entry> exactHostRoutes(const std::string& address);
    std::vector<Entry> exactRoutes(const std::string& prefix);
    const Entry* lowestDefault(const std::vector<Entry>& entries, const std::string* device) const;
    Status change(const std::vector<std::string>& arguments);
    // Which of a guard's two rules show our mark, and whether someone else's rule holds their priorities.
    struct GuardRules {
        std::array<bool, 2> ours{false, false};
        bool foreign = false;
    };
    GuardRules guardRules(const std::string& address);

    CommandRunning& commands_;
    std::filesystem::path resolvConf_;
};

}  // namespace tovek
