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
    std::map<std::string, std::string> gatewaysIPv4;  // interface -> gateway of the IPv4 default on it
    std::map<std::string, std::string> gatewaysIPv6;
    std::map<std::string, std::string> subnets;       // interface -> connected IPv4 subnet
    std::vector<ScopedPhysicalRoute> installedScoped; // scoped routes with our mark
    std::set<std::string> foreignPrefixes;            // scoped prefixes someone else holds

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

    std::optional<std::string> scopedGateway(bool ipv6, const std::string& interface) override {
        step(std::string("scopedGateway ") + (ipv6 ? "ipv6 " : "ipv4 ") + interface);
        const auto& table = ipv6 ? gatewaysIPv6 : gatewaysIPv4;
        auto found = table.find(interface);
        return found == table.end() ? std::nullopt : std::optional(found->second);
    }

    std::optional<std::string> connectedSubnet(const std::string& interface, const std::string& gateway) override {
        step("connectedSubnet " + interface + " " + gateway);
        auto found = subnets.find(interface);
        return found == subnets.end() ? std::nullopt : std::optional(found->second);
    }

    void addScopedRoute(const ScopedPhysicalRoute& route) override {
        step("addScopedRoute " + route.prefix);
        installedScoped.push_back(route);
    }

    void deleteScopedRoute(const ScopedPhysicalRoute& route) override {
        step("deleteScopedRoute " + route.prefix);
        std::erase(installedScoped, route);
    }

    RouteState scopedRouteState(const ScopedPhysicalRoute& route) override {
        step("scopedRouteState " + route.prefix);
        for (const auto& held : installedScoped) {
            if (held == route) return RouteState::ours;
        }
        if (route.onLink) {
            auto found = subnets.find(route.interface);
            if (found != subnets.end() && found->second == route.prefix) return RouteState::onLink;
        }
        return foreignPrefixes.count(route.prefix) ? RouteState::foreign : RouteState::gone;
    }

private:
    void step(const std::string& name) {
        calls.push_back(name);
        if (before) before(name);
    }
};

}  // namespace tovek::fixtures
