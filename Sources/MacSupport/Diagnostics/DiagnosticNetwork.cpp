#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>

#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "MacSupport/Network/DarwinHostNetwork.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"

namespace tovek {
namespace {

std::vector<std::string_view> pieces(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        found.push_back(line.substr(start, end - start));
        at = end;
    }
    return found;
}

bool isTimeout(const MacError& error) { return error.kind() == MacError::Kind::timeout; }

[[noreturn]] void routeUnavailable() { throw MacError::system(code::DIAGNOSTIC_ROUTE_UNAVAILABLE); }

}  // namespace

bool DiagnosticNetwork::usableTestName(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool DiagnosticNetwork::isPublicAddress(const std::string& text) {
    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
        const unsigned a = v4[0], b = v4[1];
        return !(a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
                 (a == 192 && b == 168) || (a == 198 && (b == 18 || b == 19)) || a >= 224);
    }
    std::uint8_t v6[16];
    if (::inet_pton(AF_INET6, text.c_str(), v6) == 1) return (v6[0] & 0xE0) == 0x20;
    return false;
}

std::vector<std::string> DiagnosticNetwork::lookupAddresses(std::string_view output, Tools tools) {
    std::vector<std::string> addresses;
    for (const auto& line : DarwinHostNetwork::outputLines(std::string(output))) {
        const auto words = pieces(line);
        if (tools == Tools::linuxHost) {
            if (!words.empty()) addresses.emplace_back(words.front());
        } else if (words.size() == 2 && (words[0] == "ip_address:" || words[0] == "ipv6_address:")) {
            addresses.emplace_back(words[1]);
        }
    }
    return addresses;
}

std::optional<std::string> DiagnosticNetwork::routeInterface(std::string_view output, Tools tools) {
    if (tools == Tools::darwin) return PhysicalPath::field("interface", output);
    boost::system::error_code error;
    const auto parsed = boost::json::parse(output, error);
    if (error || !parsed.is_array() || parsed.as_array().empty()) return std::nullopt;
    const auto* entry = parsed.as_array().front().if_object();
    const auto* device = entry == nullptr ? nullptr : entry->if_contains("dev");
    if (device == nullptr || !device->is_string() || device->as_string().empty()) return std::nullopt;
    return std::string(device->as_string());
}

bool DiagnosticNetwork::systemLookup(const HostContext& context, CommandRunning& runner, const rt::CancelFlag& cancel,
                                     Tools tools) {
    for (const auto& name : context.testNames) {
        cancel.throwIfCancelled();
        // A name a tool could take for an option is never handed over (the settings refuse such names).
        if (!usableTestName(name)) continue;
        CommandResult result;
        try {
            result = tools == Tools::linuxHost ? runner.run(getent, {"ahosts", name})
                                               : runner.run(dscacheutil, {"-q", "host", "-a", "name", name});
        } catch (const MacError& error) {
            if (isTimeout(error)) continue;
            throw;
        }
        if (result.code != 0) continue;
        const auto addresses = lookupAddresses(result.output, tools);
        if (std::any_of(addresses.begin(), addresses.end(), isPublicAddress)) return true;
    }
    return false;
}

bool DiagnosticNetwork::routesMatch(const PublicResolvers& resolvers, const std::string& interface,
                                    const std::vector<std::string>& dns, CommandRunning& runner,
                                    const rt::CancelFlag& cancel, Tools tools) {
    std::vector<std::string> destinations;
    for (const auto& resolver : DiagnosticResolver::allCases(resolvers))
        destinations.push_back(resolver.rawValue());
    destinations.push_back(resolvers.ipv6Text(0));
    destinations.insert(destinations.end(), dns.begin(), dns.end());
    std::set<std::string> checked;
    for (const auto& destination : destinations) {
        if (!checked.insert(destination).second) continue;
        cancel.throwIfCancelled();
        // An address a tool could take for an option would not name a route.
        if (destination.empty() || destination.front() == '-') routeUnavailable();
        const bool ipv6 = destination.find(':') != std::string::npos;
        CommandResult result;
        if (tools == Tools::linuxHost) {
            result = runner.run(ip, {"-j", "route", "get", destination});
        } else if (ipv6) {
            result = runner.run(route, {"-n", "get", "-inet6", destination});
        } else {
            result = runner.run(route, {"-n", "get", destination});
        }
        if (result.code != 0) routeUnavailable();
        const auto named = routeInterface(result.output, tools);
        if (!named) routeUnavailable();
        if (*named != interface) return false;
    }
    return true;
}

bool DiagnosticNetwork::resolverMatches(const std::vector<std::string>& dns, const std::filesystem::path& resolvConf) {
    SystemCommands unused;  // reading resolv.conf runs no tool
    const DNSReading reading = LinuxHostNetwork(unused, resolvConf).readDNS({});
    return !reading.failure && reading.lines == dns;
}

DiagnosticNetwork::ProxyAgreement DiagnosticNetwork::proxyAgreement(const PublicResolvers& resolvers,
                                                                    std::optional<int> expectedPort,
                                                                    const ProxySettings* settings) {
    using Kind = NetworkCoexistence::ProxyChoice::Kind;
    ProxyAgreement answer = ProxyAgreement::matches;
    for (const auto& resolver : DiagnosticResolver::allCases(resolvers)) {
        const auto choice = NetworkCoexistence::proxyChoice(resolver.url(), settings);
        switch (choice.kind) {
            case Kind::pac:
            case Kind::unknown:
                answer = ProxyAgreement::unverified;
                break;
            case Kind::endpoint: {
                if (!expectedPort || choice.port != *expectedPort || !choice.http) return ProxyAgreement::differs;
                if (choice.host == "127.0.0.1") break;
                in_addr address{};
                if (::inet_pton(AF_INET, choice.host.c_str(), &address) == 1) return ProxyAgreement::differs;
                answer = ProxyAgreement::unverified;  // a name such as localhost, or an IPv6 text
                break;
            }
            case Kind::direct:
                if (expectedPort) return ProxyAgreement::differs;
                break;
        }
    }
    return answer;
}

bool DiagnosticNetwork::proxyMatches(const PublicResolvers& resolvers, std::optional<int> expectedPort,
                                     const ProxySettings* settings) {
    return proxyAgreement(resolvers, expectedPort, settings) == ProxyAgreement::matches;
}

}  // namespace tovek
