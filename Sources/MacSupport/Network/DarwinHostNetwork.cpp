#include "MacSupport/Network/DarwinHostNetwork.hpp"

#include <bit>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupport/Network/ToolText.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

namespace {

// The words of a flags field such as "<UP,GATEWAY,HOST,DONE,WASCLONED,IFSCOPE>".
std::set<std::string> flagWords(std::string_view flags) {
    std::set<std::string> words;
    std::string word;
    for (char c : flags) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            words.insert(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.insert(std::move(word));
    return words;
}

}  // namespace

std::optional<std::string> DarwinHostNetwork::defaultRouteInterface(bool ipv6) {
    std::vector<std::string> arguments;
    if (ipv6) arguments.push_back("-inet6");
    arguments.insert(arguments.end(), {"-n", "get", "default"});
    const auto result = commands_.run(route, arguments);
    if (result.code != 0) return std::nullopt;
    auto interface = PhysicalPath::field("interface", result.output);
    if (!interface || !physicalPattern().matches(*interface)) return std::nullopt;
    return interface;
}

std::string DarwinHostNetwork::serviceOf(const std::string& interface) {
    const auto result = commands_.run(networksetup, {"-listnetworkserviceorder"});
    if (result.code != 0) throw MacError::system(code::NETWORK_SERVICES);
    std::optional<std::string> service;
    std::string_view output = result.output;
    const std::string device = "Device: " + interface + ")";
    while (!output.empty()) {
        const auto line = takeLine(output);
        const auto close = line.find(')');
        if (line.starts_with("(") && close != std::string_view::npos && !line.starts_with("(Hardware")) {
            service = std::string(asciiTrimmed(line.substr(close + 1), asciiBlanks));
        } else if (line.find(device) != std::string_view::npos && service) {
            return *service;
        }
    }
    throw MacError::system(code::NETWORK_SERVICE_NOT_FOUND);
}

std::optional<PeerBypassRoute> DarwinHostNetwork::planPeerRoute(const std::string& address,
                                                                const std::string& interface, bool scoped) {
    const bool ipv6 = address.find(':') != std::string::npos;
    std::vector<std::string> arguments{"-n", "get"};
    if (ipv6) arguments.push_back("-inet6");
    if (scoped) arguments.insert(arguments.end(), {"-ifscope", interface});
    arguments.push_back(address);
    const auto result = commands_.run(route, arguments);
    if (result.code != 0 || PhysicalPath::field("interface", result.output) != interface) {
        throw MacError::system(code::PEER_PHYSICAL_ROUTE);
    }
    const auto flags = flagWords(PhysicalPath::field("flags", result.output).value_or(""));
    const auto has = [&](const char* word) { return flags.count(word) > 0; };
    const bool clone = has("WASCLONED") && has("GATEWAY") && !has("STATIC") && !has("LLINFO") && !has("PROTO1") &&
                       !has("PROTO2") && !has("PROTO3");
    if (has("HOST") && !clone) return std::nullopt;
    auto gateway = PhysicalPath::field("gateway", result.output);
    if (gateway && gateway->starts_with("link#")) gateway.reset();
    return PeerBypassRoute(address, std::move(gateway), interface, physicalPattern());
}

Status DarwinHostNetwork::change(const std::vector<std::string>& arguments) {
    return commands_.run(route, arguments).code;
}

std::vector<std::string> DarwinHostNetwork::peerArguments(const PeerBypassRoute& route, const std::string& action) {
    std::vector<std::string> arguments{"-n", action};
    if (route.ipv6()) arguments.push_back("-inet6");
    arguments.insert(arguments.end(), {"-host", route.address});
    if (route.gateway) {
        arguments.push_back(*route.gateway);
    } else {
        arguments.insert(arguments.end(), {"-interface", route.interface});
    }
    if (action == "add") arguments.push_back("-proto1");
    return arguments;
}

std::vector<std::string> DarwinHostNetwork::peerQuery(const PeerBypassRoute& route) {
    std::vector<std::string> arguments{"-n", "get"};
    if (route.ipv6()) arguments.push_back("-inet6");
    arguments.push_back(route.address);
    return arguments;
}

bool DarwinHostNetwork::ownsPeer(const PeerBypassRoute& route, const std::string& output) {
    const auto flags = PhysicalPath::field("flags", output).value_or("");
    if (flags.find("HOST") == std::string::npos || flags.find("PROTO1") == std::string::npos) return false;
    if (PhysicalPath::field("interface", output) != route.interface) return false;
    const auto destination = PhysicalPath::field("destination", output);
    if (!destination || !PeerBypassRoute::sameAddress(route.address, *destination)) return false;
    if (!route.gateway) return true;
    return PhysicalPath::field("gateway", output) == route.gateway;
}

Status DarwinHostNetwork::addPeerRoute(const PeerBypassRoute& peer) { return change(peerArguments(peer, "add")); }

Status DarwinHostNetwork::deletePeerRoute(const PeerBypassRoute& peer) { return change(peerArguments(peer, "delete")); }

RouteState DarwinHostNetwork::peerRouteState(const PeerBypassRoute& peer) {
    const auto result = commands_.run(route, peerQuery(peer));
    if (result.code != 0) return RouteState::gone;
    return ownsPeer(peer, result.output) ? RouteState::ours : RouteState::foreign;
}

std::optional<std::string> DarwinHostNetwork::scopedGateway(bool ipv6, const std::string& interface) {
    std::vector<std::string> arguments{"-n", "get"};
    if (ipv6) arguments.push_back("-inet6");
    arguments.push_back("default");
    const auto result = commands_.run(route, arguments);
    if (result.code != 0 || PhysicalPath::field("interface", result.output) != interface) return std::nullopt;
    auto gateway = PhysicalPath::field("gateway", result.output);
    if (!gateway || gateway->starts_with("link#")) return std::nullopt;
    return gateway;
}

std::optional<std::string> DarwinHostNetwork::connectedSubnet(const std::string& interface,
                                                              const std::string& gateway) {
    const auto result = commands_.run(ifconfig, {interface});
    if (result.code != 0) return std::nullopt;
    return connectedSubnetIn(gateway, result.output);
}

std::optional<std::string> DarwinHostNetwork::connectedSubnetIn(const std::string& gateway,
                                                                const std::string& configuration) {
    const auto router = parseIPv4(gateway);
    if (!router) return std::nullopt;
    std::istringstream lines(configuration);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string word; split >> word;)
            words.push_back(word);
        if (words.size() < 4 || words[0] != "inet" || words[2] != "netmask") continue;
        const auto address = parseIPv4(words[1]);
        if (!address || !words[3].starts_with("0x") || words[3].size() == 2 || words[3].size() > 10) continue;
        std::uint32_t mask = 0;
        const char* digits = words[3].data() + 2;
        const char* end = words[3].data() + words[3].size();
        auto [stop, error] = std::from_chars(digits, end, mask, 16);
        if (error != std::errc() || stop != end) continue;
        const int bits = std::popcount(mask);
        if (bits < 2 || mask != (0xffffffffu << (32 - bits))) continue;
        if ((*address & mask) != (*router & mask)) continue;
        return ScopedPhysicalRoute::network(*router, bits);
    }
    return std::nullopt;
}

std::vector<std::string> DarwinHostNetwork::scopedArguments(const ScopedPhysicalRoute& route,
                                                            const std::string& action) {
    std::vector<std::string> arguments{"-n", action};
    if (route.onLink) {
        arguments.insert(arguments.end(),
                         {"-net", route.prefix, "-interface", route.interface, "-ifscope", route.interface});
        if (action == "add") arguments.insert(arguments.end(), {"-cloning", "-proto2"});
        return arguments;
    }
    if (route.ipv6()) arguments.push_back("-inet6");
    arguments.insert(arguments.end(), {"-net", route.prefix, route.gateway, "-ifscope", route.interface});
    if (action == "add") arguments.push_back("-proto2");
    return arguments;
}

std::vector<std::string> DarwinHostNetwork::scopedQuery(const ScopedPhysicalRoute& route) {
    std::vector<std::string> arguments{"-n", "get"};
    if (route.ipv6()) arguments.push_back("-inet6");
    arguments.insert(arguments.end(), {"-ifscope", route.interface, "-net", route.prefix});
    return arguments;
}

bool DarwinHostNetwork::ownsScoped(const ScopedPhysicalRoute& route, const std::string& output) {
    const auto words = flagWords(PhysicalPath::field("flags", output).value_or(""));
    if (route.onLink) return words.count("PROTO2") > 0 && matchesOnLinkSubnet(route, output);
    return words.count("IFSCOPE") > 0 && words.count("PROTO2") > 0 &&
           PhysicalPath::field("interface", output) == route.interface &&
           PhysicalPath::field("gateway", output) == route.gateway;
}

bool DarwinHostNetwork::matchesOnLinkSubnet(const ScopedPhysicalRoute& route, const std::string& output) {
    if (!route.onLink || PhysicalPath::field("interface", output) != route.interface) return false;
    const auto flags = PhysicalPath::field("flags", output);
    if (!flags || flags->find("IFSCOPE") == std::string::npos || flags->find("GATEWAY") != std::string::npos ||
        flags->find("WASCLONED") != std::string::npos) {
        return false;
    }
    const auto destination = parseIPv4(PhysicalPath::field("destination", output).value_or(""));
    const auto mask = parseIPv4(PhysicalPath::field("mask", output).value_or(""));
    if (!destination || !mask) return false;
    return ScopedPhysicalRoute::network(*destination, std::popcount(*mask)) == route.prefix;
}

Status DarwinHostNetwork::addScopedRoute(const ScopedPhysicalRoute& scoped) {
    return change(scopedArguments(scoped, "add"));
}

Status DarwinHostNetwork::deleteScopedRoute(const ScopedPhysicalRoute& scoped) {
    return change(scopedArguments(scoped, "delete"));
}

RouteState DarwinHostNetwork::scopedRouteState(const ScopedPhysicalRoute& scoped) {
    const auto result = commands_.run(route, scopedQuery(scoped));
    if (result.code != 0) return RouteState::gone;
    if (ownsScoped(scoped, result.output)) return RouteState::ours;
    return matchesOnLinkSubnet(scoped, result.output) ? RouteState::onLink : RouteState::foreign;
}

Status DarwinHostNetwork::addressIPv4(const std::string& utun, int mtu) {
    return commands_
        .run(ifconfig,
             {utun, "inet", "198.18.0.1", "198.18.0.2", "netmask", "255.255.255.252", "mtu", std::to_string(mtu), "up"})
        .code;
}

std::optional<Status> DarwinHostNetwork::enableIPv6(const std::string&) { return 0; }

Status DarwinHostNetwork::addressIPv6(const std::string& utun, const std::string& address, int prefixLength) {
    return commands_.run(ifconfig, {utun, "inet6", address, "prefixlen", std::to_string(prefixLength), "alias"}).code;
}

std::vector<std::string> DarwinHostNetwork::splitArguments(const std::string& action, const std::string& prefix,
                                                           const std::string& utun) {
    std::vector<std::string> arguments{"-n", action};
    if (prefix.find(':') != std::string::npos) arguments.push_back("-inet6");
    arguments.insert(arguments.end(), {"-net", prefix, "-interface", utun});
    return arguments;
}

Status DarwinHostNetwork::addSplitRoute(const std::string& prefix, const std::string& utun) {
    return change(splitArguments("add", prefix, utun));
}

Status DarwinHostNetwork::deleteSplitRoute(const std::string& prefix, const std::string& utun) {
    return change(splitArguments("delete", prefix, utun));
}

RouteState DarwinHostNetwork::splitRouteState(const std::string& prefix, const std::string& utun) {
    std::vector<std::string> arguments{"-n", "get"};
    if (prefix.find(':') != std::string::npos) arguments.push_back("-inet6");
    arguments.insert(arguments.end(), {"-net", prefix});
    const auto result = commands_.run(route, arguments);
    if (result.code != 0) return RouteState::gone;
    return PhysicalPath::field("interface", result.output) == utun ? RouteState::ours : RouteState::foreign;
}

Status DarwinHostNetwork::addTunnelSourceGuard(const std::string&, const std::string&) { return 0; }

Status DarwinHostNetwork::deleteTunnelSourceGuard(const std::string&) { return 0; }

Status DarwinHostNetwork::closeTunnelSockets(const std::string&) { return 0; }

RouteState DarwinHostNetwork::tunnelSourceGuardState(const std::string&) { return RouteState::gone; }

std::vector<std::string> DarwinHostNetwork::outputLines(const std::string& output) {
    // Line feed, vertical tab, form feed, carriage return, and U+0085, U+2028 and U+2029 in UTF-8.
    std::vector<std::string> lines;
    std::string line;
    const auto flush = [&] {
        if (!line.empty()) lines.push_back(std::move(line));
        line.clear();
    };
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            flush();
        } else if (output.compare(i, 2, "\xC2\x85") == 0) {
            flush();
            i += 1;
        } else if (output.compare(i, 3, "\xE2\x80\xA8") == 0 || output.compare(i, 3, "\xE2\x80\xA9") == 0) {
            flush();
            i += 2;
        } else {
            line += c;
        }
    }
    flush();
    return lines;
}

DNSReading DarwinHostNetwork::readDNS(const std::string& service) {
    const auto result = commands_.run(networksetup, {"-getdnsservers", service});
    if (result.code != 0) return DNSReading{.failure = result.code};
    return DNSReading{.lines = outputLines(result.output),
                      .noneSet = result.output.find("aren't any DNS Servers") != std::string::npos};
}

Status DarwinHostNetwork::writeDNS(const std::string& service, const std::vector<std::string>& servers) {
    std::vector<std::string> arguments{"-setdnsservers", service};
    if (servers.empty()) {
        arguments.push_back("Empty");
    } else {
        arguments.insert(arguments.end(), servers.begin(), servers.end());
    }
    return commands_.run(networksetup, arguments).code;
}

std::unique_ptr<TunnelAdvertisement> DarwinHostNetwork::advertise(const std::string&, const std::vector<std::string>&) {
    return nullptr;
}

std::optional<std::string> DarwinHostNetwork::desktopProxyUnavailable(std::uint32_t) {
    return "DESKTOP_PROXY_TOOL_MISSING";
}

std::string DarwinHostNetwork::readDesktopProxy(std::uint32_t, const std::string&, bool) {
    throw MacError::system(code::DESKTOP_PROXY_TOOL_MISSING);
}

Status DarwinHostNetwork::writeDesktopProxy(std::uint32_t, const std::string&, const std::optional<std::string>&,
                                            bool) {
    throw MacError::system(code::DESKTOP_PROXY_TOOL_MISSING);
}

}  // namespace tovek
