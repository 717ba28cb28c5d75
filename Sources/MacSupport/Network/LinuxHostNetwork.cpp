#include "MacSupport/Network/LinuxHostNetwork.hpp"

#include <net/if.h>

#include <boost/json.hpp>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/ScopedPhysicalRoute.hpp"

namespace tovek {

// One object of ip's JSON output, the members this back end reads.
struct LinuxHostNetwork::Entry {
    std::string device;
    std::optional<std::string> gateway;
    std::string protocol;  // "kernel", "boot" when absent, or our number as text
    std::string type;      // "unicast" when absent
    std::int64_t metric = 0;
};

namespace {

std::optional<std::string> member(const boost::json::object& object, const char* key) {
    if (auto* value = object.if_contains(key); value && value->is_string()) return std::string(value->as_string());
    return std::nullopt;
}

bool isIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string hostPrefix(const std::string& address) { return address + (isIPv6(address) ? "/128" : "/32"); }

// The gateway as ip takes it: a link-local gateway is kept with its interface, which ip names separately.
std::string bareGateway(const std::string& gateway) { return gateway.substr(0, gateway.find('%')); }

bool linkLocal(const std::string& address) {
    return isIPv6(address) && address.size() >= 4 &&
           (address.compare(0, 3, "fe8") == 0 || address.compare(0, 3, "fe9") == 0 ||
            address.compare(0, 3, "fea") == 0 || address.compare(0, 3, "feb") == 0);
}

}  // namespace

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::query(const std::vector<std::string>& arguments,
                                                             const char* token) {
    const auto result = commands_.run(ip, arguments);
    if (result.code != 0) throw MacError::system(configurationFailure(token, result.code));
    boost::json::value parsed;
    try {
        parsed = boost::json::parse(result.output);
    } catch (const std::exception&) {
        throw MacError::system("NETWORK_CONFIGURATION_OUTPUT");
    }
    if (!parsed.is_array()) throw MacError::system("NETWORK_CONFIGURATION_OUTPUT");
    std::vector<Entry> entries;
    for (const auto& item : parsed.as_array()) {
        if (!item.is_object()) throw MacError::system("NETWORK_CONFIGURATION_OUTPUT");
        const auto& object = item.as_object();
        Entry entry{.device = member(object, "dev").value_or(""),
                    .gateway = member(object, "gateway"),
                    .protocol = member(object, "protocol").value_or("boot"),
                    .type = member(object, "type").value_or("unicast")};
        if (auto* metric = object.if_contains("metric"); metric && metric->is_int64()) entry.metric = metric->as_int64();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::exactRoutes(const std::string& prefix) {
    return query({"-j", isIPv6(prefix) ? "-6" : "-4", "route", "show", "table", "main", "exact", prefix}, "ROUTE");
}

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::exactHostRoutes(const std::string& address) {
    return exactRoutes(hostPrefix(address));
}

const LinuxHostNetwork::Entry* LinuxHostNetwork::lowestDefault(const std::vector<Entry>& entries,
                                                               const std::string* device) const {
    const Entry* best = nullptr;
    for (const auto& entry : entries) {
        if (entry.type != "unicast" || entry.device.empty() || (device && entry.device != *device)) continue;
        if (!best || entry.metric < best->metric) best = &entry;
    }
    return best;
}

std::optional<std::string> LinuxHostNetwork::defaultRouteInterface(bool ipv6) {
    const auto entries = exactRoutes(ipv6 ? "::/0" : "0.0.0.0/0");
    const Entry* best = lowestDefault(entries, nullptr);
    if (!best || !physicalPattern().matches(best->device)) return std::nullopt;
    return best->device;
}

std::optional<std::string> LinuxHostNetwork::scopedGateway(bool ipv6, const std::string& interface) {
    const auto entries = exactRoutes(ipv6 ? "::/0" : "0.0.0.0/0");
    const Entry* best = lowestDefault(entries, &interface);
    if (!best || !best->gateway) return std::nullopt;
    return linkLocal(*best->gateway) ? *best->gateway + "%" + interface : *best->gateway;
}

std::optional<std::string> LinuxHostNetwork::connectedSubnet(const std::string& interface,
                                                             const std::string& gateway) {
    const auto router = parseIPv4(gateway);
    if (!router) return std::nullopt;
    const auto result = commands_.run(ip, {"-j", "-4", "addr", "show", "dev", interface});
    if (result.code != 0) return std::nullopt;
    try {
        const auto parsed = boost::json::parse(result.output);
        for (const auto& link : parsed.as_array()) {
            const auto* addresses = link.as_object().if_contains("addr_info");
            if (!addresses || !addresses->is_array()) continue;
            for (const auto& item : addresses->as_array()) {
                const auto& info = item.as_object();
                const auto local = parseIPv4(member(info, "local").value_or(""));
                const auto* length = info.if_contains("prefixlen");
                if (!local || !length || !length->is_int64()) continue;
                const auto bits = static_cast<int>(length->as_int64());
                if (bits < 2 || bits > 32) continue;
                const auto network = ScopedPhysicalRoute::network(*router, bits);
                if (ScopedPhysicalRoute::network(*local, bits) == network) return network;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> LinuxHostNetwork::scopedArguments(const ScopedPhysicalRoute& route,
                                                           const std::string& action) {
    std::vector<std::string> arguments{route.ipv6() ? "-6" : "-4", "route", action, route.prefix};
    if (!route.onLink) arguments.insert(arguments.end(), {"via", bareGateway(route.gateway)});
    arguments.insert(arguments.end(), {"dev", route.interface, "proto", std::to_string(scopedProtocol), "metric",
                                       std::to_string(scopedMetric)});
    if (route.onLink) arguments.insert(arguments.end(), {"scope", "link"});
    return arguments;
}

void LinuxHostNetwork::change(const std::vector<std::string>& arguments) {
    const auto result = commands_.run(ip, arguments);
    if (result.code != 0) throw MacError::system(configurationFailure("ROUTE", result.code));
}

void LinuxHostNetwork::addScopedRoute(const ScopedPhysicalRoute& route) { change(scopedArguments(route, "add")); }

void LinuxHostNetwork::deleteScopedRoute(const ScopedPhysicalRoute& route) { change(scopedArguments(route, "del")); }

RouteState LinuxHostNetwork::scopedRouteState(const ScopedPhysicalRoute& route) {
    const auto mark = std::to_string(scopedProtocol);
    const auto gateway = route.onLink ? std::nullopt : std::optional(bareGateway(route.gateway));
    bool any = false, kernelOnLink = false;
    for (const auto& entry : exactRoutes(route.prefix)) {
        if (entry.device != route.interface) continue;
        any = true;
        if (entry.protocol == mark && entry.gateway == gateway) return RouteState::ours;
        if (route.onLink && entry.protocol == "kernel" && !entry.gateway) kernelOnLink = true;
    }
    if (kernelOnLink) return RouteState::onLink;
    return any ? RouteState::foreign : RouteState::gone;
}

std::string LinuxHostNetwork::serviceOf(const std::string& interface) {
    if (!physicalPattern().matches(interface) || ::if_nametoindex(interface.c_str()) == 0) {
        throw MacError::system("NETWORK_SERVICE_NOT_FOUND");
    }
    return interface;
}

std::optional<PeerBypassRoute> LinuxHostNetwork::planPeerRoute(const std::string& address,
                                                               const std::string& interface, bool scoped) {
    std::vector<std::string> arguments{"-j", "route", "get", address};
    if (scoped) arguments.insert(arguments.end(), {"oif", interface});
    const auto result = commands_.run(ip, arguments);
    if (result.code != 0) throw MacError::system("PEER_PHYSICAL_ROUTE");
    std::optional<std::string> gateway;
    try {
        const auto parsed = boost::json::parse(result.output);
        const auto& found = parsed.as_array().at(0).as_object();
        if (member(found, "dev") != interface) throw MacError::system("PEER_PHYSICAL_ROUTE");
        gateway = member(found, "gateway");
    } catch (const MacError&) {
        throw;
    } catch (const std::exception&) {
        throw MacError::system("PEER_PHYSICAL_ROUTE");
    }
    for (const auto& entry : exactHostRoutes(address)) {
        if (entry.protocol != std::to_string(peerProtocol)) return std::nullopt;
    }
    if (gateway && linkLocal(*gateway)) *gateway += "%" + interface;
    return PeerBypassRoute(address, std::move(gateway), interface, physicalPattern());
}

std::vector<std::string> LinuxHostNetwork::peerArguments(const PeerBypassRoute& route, const std::string& action) {
    std::vector<std::string> arguments{route.ipv6() ? "-6" : "-4", "route", action, hostPrefix(route.address)};
    if (route.gateway) arguments.insert(arguments.end(), {"via", bareGateway(*route.gateway)});
    arguments.insert(arguments.end(), {"dev", route.interface, "proto", std::to_string(peerProtocol)});
    return arguments;
}

void LinuxHostNetwork::addPeerRoute(const PeerBypassRoute& route) { change(peerArguments(route, "add")); }

void LinuxHostNetwork::deletePeerRoute(const PeerBypassRoute& route) { change(peerArguments(route, "del")); }

RouteState LinuxHostNetwork::peerRouteState(const PeerBypassRoute& route) {
    const auto entries = exactHostRoutes(route.address);
    if (entries.empty()) return RouteState::gone;
    const auto gateway = route.gateway ? std::optional(bareGateway(*route.gateway)) : std::nullopt;
    for (const auto& entry : entries) {
        if (entry.protocol == std::to_string(peerProtocol) && entry.device == route.interface &&
            entry.gateway == gateway) {
            return RouteState::ours;
        }
    }
    return RouteState::foreign;
}

}  // namespace tovek
