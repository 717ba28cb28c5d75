#include "MacSupport/Network/LinuxHostNetwork.hpp"

#include <net/if.h>

#include <boost/json.hpp>

#include "MacSupport/Errors/MacError.hpp"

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

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::exactHostRoutes(const std::string& address) {
    return query({"-j", isIPv6(address) ? "-6" : "-4", "route", "show", "table", "main", "exact", hostPrefix(address)},
                 "ROUTE");
}

std::optional<std::string> LinuxHostNetwork::defaultRouteInterface(bool ipv6) {
    const auto entries = query(
        {"-j", ipv6 ? "-6" : "-4", "route", "show", "table", "main", "exact", ipv6 ? "::/0" : "0.0.0.0/0"}, "ROUTE");
    const Entry* best = nullptr;
    for (const auto& entry : entries) {
        if (entry.type != "unicast" || entry.device.empty()) continue;
        if (!best || entry.metric < best->metric) best = &entry;
    }
    if (!best || !physicalPattern().matches(best->device)) return std::nullopt;
    return best->device;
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

void LinuxHostNetwork::addPeerRoute(const PeerBypassRoute& route) {
    const auto result = commands_.run(ip, peerArguments(route, "add"));
    if (result.code != 0) throw MacError::system(configurationFailure("ROUTE", result.code));
}

void LinuxHostNetwork::deletePeerRoute(const PeerBypassRoute& route) {
    const auto result = commands_.run(ip, peerArguments(route, "del"));
    if (result.code != 0) throw MacError::system(configurationFailure("ROUTE", result.code));
}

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
