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

    // The argument lists, for the scripted tests.
    static std::vector<std::string> peerArguments(const PeerBypassRoute& route, const std::string& action);

private:
    // `ip -j …` whose output is a JSON array; MacError system when the tool fails or prints something else.
    struct Entry;
    std::vector<Entry> query(const std::vector<std::string>& arguments, const char* token);
    std::vector<Entry> exactHostRoutes(const std::string& address);

    CommandRunning& commands_;
};

}  // namespace tovek
