#pragma once

// The host network as a table, for the logic above the back ends: default routes, services, what a peer's route
// lookup shows, and the routes installed, with every call logged and a failure injectable at any operation.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/HostNetwork.hpp"

namespace tovek::fixtures {

class FakeHostNetwork final : public HostNetwork {
public:
    // What a lookup of a peer shows on one interface.
    struct PeerLookup {
        std::string interface;                // the interface the peer's route leaves by
        std::optional<std::string> gateway;   // its next hop
        bool ownHostRoute = false;            // someone else's host route to the peer
    };

    std::optional<std::string> defaultIPv4;
    std::optional<std::string> defaultIPv6;
    std::map<std::string, std::string> services;      // interface -> service
    std::map<std::string, PeerLookup> lookups;        // peer address -> what its route shows
    std::map<std::string, PeerLookup> scopedLookups;  // the same with the lookup scoped to the interface
    std::vector<PeerBypassRoute> installed;           // peer routes with our mark
    std::set<std::string> foreignHosts;               // peer addresses someone else routes

    std::vector<std::string> calls;
    // Called with each operation's name before it acts; a test throws from it to inject a failure.
    std::function<void(const std::string&)> before;

    const PhysicalInterfacePattern& physicalPattern() const override { return PhysicalInterfacePattern::darwin(); }

    std::optional<std::string> defaultRouteInterface(bool ipv6) override {
        step(ipv6 ? "defaultRouteInterface ipv6" : "defaultRouteInterface ipv4");
        return ipv6 ? defaultIPv6 : defaultIPv4;
    }

    std::string serviceOf(const std::string& interface) override {
        step("serviceOf " + interface);
        auto found = services.find(interface);
        if (found == services.end()) throw MacError::system("NETWORK_SERVICE_NOT_FOUND");
        return found->second;
    }

    std::optional<PeerBypassRoute> planPeerRoute(const std::string& address, const std::string& interface,
                                                 bool scoped) override {
        step("planPeerRoute " + address + " " + interface + (scoped ? " scoped" : ""));
        const auto& table = scoped ? scopedLookups : lookups;
        auto found = table.find(address);
        if (found == table.end() || found->second.interface != interface) {
            throw MacError::system("PEER_PHYSICAL_ROUTE");
        }
        if (found->second.ownHostRoute) return std::nullopt;
        return PeerBypassRoute(address, found->second.gateway, interface, physicalPattern());
    }

    void addPeerRoute(const PeerBypassRoute& route) override {
        step("addPeerRoute " + route.address);
        installed.push_back(route);
    }

    void deletePeerRoute(const PeerBypassRoute& route) override {
        step("deletePeerRoute " + route.address);
        std::erase(installed, route);
    }

    RouteState peerRouteState(const PeerBypassRoute& route) override {
        step("peerRouteState " + route.address);
        for (const auto& held : installed) {
            if (held == route) return RouteState::ours;
        }
        return foreignHosts.count(route.address) ? RouteState::foreign : RouteState::gone;
    }

private:
    void step(const std::string& name) {
        calls.push_back(name);
        if (before) before(name);
    }
};

}  // namespace tovek::fixtures
