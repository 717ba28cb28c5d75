#pragma once

// The host network as a table, for the logic above the back ends: default routes, services, what a peer's route
// lookup shows, and the routes installed, with every call logged and a failure injectable at any operation.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/HostNetwork.hpp"

namespace tovek::fixtures {

class FakeHostNetwork final : public HostNetwork {
public:
    // What a lookup of a peer shows on one interface.
    struct PeerLookup {
        std::string interface;               // the interface the peer's route leaves by
        std::optional<std::string> gateway;  // its next hop
        bool ownHostRoute = false;           // someone else's host route to the peer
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
    std::map<std::string, std::string> subnets;        // interface -> connected IPv4 subnet
    std::vector<ScopedPhysicalRoute> installedScoped;  // scoped routes with our mark
    std::set<std::string> foreignPrefixes;             // scoped prefixes someone else holds

    std::set<std::string> addresses;                             // "utun4 198.18.0.1", with the MTU as "utun4 mtu 1500"
    bool ipv6 = true;                                            // the kernel has IPv6
    std::map<std::string, std::string> splitRoutes;              // prefix -> the interface it leads into
    std::map<std::string, std::string> sourceGuards;             // tunnel address -> the interface it is kept to
    std::map<std::string, std::vector<std::string>> dnsServers;  // service -> servers
    std::optional<Status> dnsReadFailure;
    int advertisements = 0;  // live tunnel advertisements

    // GNOME's proxy settings of each user, by the mirror's keys; a user without an entry has the defaults.
    std::map<std::uint32_t, std::map<std::string, std::string>> desktop;
    std::optional<std::string> desktopReason;  // why the user's settings cannot be mirrored
    bool desktopBusGone = false;               // the user's bus is gone: only a private bus reaches dconf
    bool desktopSchemaMissing = false;
    bool desktopSetsLost = false;  // sets answer 0 but change nothing (dconf unreachable)

    static std::map<std::string, std::string> desktopDefaults() {
        return {{"mode", "'none'"},
                {"http.host", "''"},
                {"http.port", "8080"},
                {"https.host", "''"},
                {"https.port", "0"},
                {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
                {"http.use-authentication", "false"},
                {"http.authentication-user", "''"}};
    }

    // A change named here (as in `calls`) answers this status and changes nothing.
    std::map<std::string, Status> failing;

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

    Status addPeerRoute(const PeerBypassRoute& route) override {
        if (auto status = change("addPeerRoute " + route.address)) return status;
        installed.push_back(route);
        return 0;
    }

    Status deletePeerRoute(const PeerBypassRoute& route) override {
        if (auto status = change("deletePeerRoute " + route.address)) return status;
        std::erase(installed, route);
        return 0;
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

    Status addScopedRoute(const ScopedPhysicalRoute& route) override {
        if (auto status = change("addScopedRoute " + route.prefix)) return status;
        installedScoped.push_back(route);
        return 0;
    }

    Status deleteScopedRoute(const ScopedPhysicalRoute& route) override {
        if (auto status = change("deleteScopedRoute " + route.prefix)) return status;
        std::erase(installedScoped, route);
        return 0;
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

    Status addressIPv4(const std::string& utun, int mtu) override {
        if (auto status = change("addressIPv4")) return status;
        addresses.insert(utun + " 198.18.0.1");
        addresses.insert(utun + " mtu " + std::to_string(mtu));
        return 0;
    }

    std::optional<Status> enableIPv6(const std::string&) override {
        if (auto status = change("enableIPv6")) return status;
        return ipv6 ? std::optional<Status>(0) : std::nullopt;
    }

    Status addressIPv6(const std::string& utun, const std::string& address, int prefixLength) override {
        if (auto status = change("addressIPv6 " + address)) return status;
        addresses.insert(utun + " " + address + "/" + std::to_string(prefixLength));
        return 0;
    }

    Status addSplitRoute(const std::string& prefix, const std::string& utun) override {
        if (auto status = change("addSplitRoute " + prefix)) return status;
        splitRoutes[prefix] = utun;
        return 0;
    }

    Status deleteSplitRoute(const std::string& prefix, const std::string&) override {
        if (auto status = change("deleteSplitRoute " + prefix)) return status;
        splitRoutes.erase(prefix);
        return 0;
    }

    RouteState splitRouteState(const std::string& prefix, const std::string& utun) override {
        step("splitRouteState " + prefix);
        auto found = splitRoutes.find(prefix);
        if (found == splitRoutes.end()) return RouteState::gone;
        return found->second == utun ? RouteState::ours : RouteState::foreign;
    }

    Status addTunnelSourceGuard(const std::string& address, const std::string& utun) override {
        if (auto status = change("addTunnelSourceGuard " + address)) return status;
        sourceGuards[address] = utun;
        return 0;
    }

    Status closeTunnelSockets(const std::string& address) override { return change("closeTunnelSockets " + address); }

    Status deleteTunnelSourceGuard(const std::string& address) override {
        if (auto status = change("deleteTunnelSourceGuard " + address)) return status;
        sourceGuards.erase(address);
        return 0;
    }

    RouteState tunnelSourceGuardState(const std::string& address) override {
        step("tunnelSourceGuardState " + address);
        return sourceGuards.contains(address) ? RouteState::ours : RouteState::gone;
    }

    DNSReading readDNS(const std::string& service) override {
        step("readDNS");
        if (dnsReadFailure) return DNSReading{.failure = dnsReadFailure};
        const auto& servers = dnsServers[service];
        return DNSReading{.lines = servers, .noneSet = servers.empty()};
    }

    Status writeDNS(const std::string& service, const std::vector<std::string>& servers) override {
        if (auto status = change("writeDNS")) return status;
        dnsServers[service] = servers;
        return 0;
    }

    std::optional<std::string> desktopProxyUnavailable(std::uint32_t) override {
        step("desktopProxyUnavailable");
        if (desktopBusGone) return std::string("DESKTOP_SESSION_BUS_MISSING");
        return desktopReason;
    }

    std::string readDesktopProxy(std::uint32_t uid, const std::string& key, bool privateBus) override {
        step("readDesktopProxy " + key + (privateBus ? " private" : ""));
        if (desktopSchemaMissing) throw MacError::system("DESKTOP_PROXY_SCHEMA_MISSING");
        if (desktopBusGone && !privateBus) throw MacError::system("PROXY_DESKTOP_MIRROR");
        auto values = desktopDefaults();
        if (auto held = desktop.find(uid); held != desktop.end()) {
            for (const auto& [name, text] : held->second)
                values[name] = text;
        }
        return values.at(key);
    }

    Status writeDesktopProxy(std::uint32_t uid, const std::string& key, const std::optional<std::string>& value,
                             bool privateBus) override {
        if (auto status = change("writeDesktopProxy " + key + (value ? " " + *value : " reset") +
                                 (privateBus ? " private" : ""))) {
            return status;
        }
        if (desktopSetsLost || (desktopBusGone && !privateBus)) return 0;
        if (value) {
            desktop[uid][key] = *value;
        } else if (auto held = desktop.find(uid); held != desktop.end()) {
            held->second.erase(key);
            if (held->second.empty()) desktop.erase(held);
        }
        return 0;
    }

    std::unique_ptr<TunnelAdvertisement> advertise(const std::string&, const std::vector<std::string>&) override {
        step("advertise");
        struct Advertisement final : TunnelAdvertisement {
            explicit Advertisement(int& live) : live(live) { ++live; }
            ~Advertisement() override { --live; }
            int& live;
        };
        return std::make_unique<Advertisement>(advertisements);
    }

    // What a test compares before and after: everything the lease changes outside the tunnel device (whose
    // addresses go with the device).
    auto hostState() const {
        return std::make_tuple(installed, installedScoped, splitRoutes, dnsServers, advertisements, desktop,
                               sourceGuards);
    }

private:
    Status change(const std::string& name) {
        step(name);
        auto found = failing.find(name);
        return found == failing.end() ? 0 : found->second;
    }

    void step(const std::string& name) {
        calls.push_back(name);
        if (before) before(name);
    }
};

}  // namespace tovek::fixtures
