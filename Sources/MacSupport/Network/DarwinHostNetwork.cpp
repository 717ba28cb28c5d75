#include "MacSupport/Network/DarwinHostNetwork.hpp"

#include <cctype>
#include <set>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/ToolText.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"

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
    if (result.code != 0) throw MacError::system("NETWORK_SERVICES");
    std::optional<std::string> service;
    std::string_view output = result.output;
    const std::string device = "Device: " + interface + ")";
    while (!output.empty()) {
        const auto line = takeLine(output);
        const auto close = line.find(')');
        if (line.starts_with("(") && close != std::string_view::npos && !line.starts_with("(Hardware")) {
            service = std::string(trimmedBlanks(line.substr(close + 1)));
        } else if (line.find(device) != std::string_view::npos && service) {
            return *service;
        }
    }
    throw MacError::system("NETWORK_SERVICE_NOT_FOUND");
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
        throw MacError::system("PEER_PHYSICAL_ROUTE");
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

void DarwinHostNetwork::addPeerRoute(const PeerBypassRoute& peer) {
    const auto result = commands_.run(route, peerArguments(peer, "add"));
    if (result.code != 0) throw MacError::system(configurationFailure("ROUTE", result.code));
}

void DarwinHostNetwork::deletePeerRoute(const PeerBypassRoute& peer) {
    const auto result = commands_.run(route, peerArguments(peer, "delete"));
    if (result.code != 0) throw MacError::system(configurationFailure("ROUTE", result.code));
}

RouteState DarwinHostNetwork::peerRouteState(const PeerBypassRoute& peer) {
    const auto result = commands_.run(route, peerQuery(peer));
    if (result.code != 0) return RouteState::gone;
    return ownsPeer(peer, result.output) ? RouteState::ours : RouteState::foreign;
}

}  // namespace tovek
