/*
 * Carries out the host network operations on Linux by running ip, ss and gsettings, and by editing
 * resolv.conf directly. Queries parse ip's JSON output into small entries, from which the state
 * functions decide whether a route or rule is ours, foreign or gone. Ownership rests on the
 * protocol number put on what is added, so the argument builders and the state functions must use
 * the same marks. Changes return a status with 0 for success, while many queries throw when a
 * command fails or its output has the wrong shape. Desktop settings are reached by running the
 * tool as the desktop's user, not as root.
 */
#include "MacSupport/Network/LinuxHostNetwork.hpp"

#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/ScopedPhysicalRoute.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {

// One object of ip's JSON output, the members this back end reads.
struct LinuxHostNetwork::Entry {
    // Empty when ip names no device; lowestDefault() skips such entries.
    std::string device;
    std::optional<std::string> gateway;
    std::string protocol;  // "kernel", "boot" when absent, or our number as text
    std::string type;      // "unicast" when absent
    // Stays 0 when ip prints no metric, which makes the entry the most preferred one.
    std::int64_t metric = 0;
};

namespace {

// A member of another JSON type is treated like a missing one, so callers have one case to handle.
std::optional<std::string> member(const boost::json::object& object, const char* key) {
    if (auto* value = object.if_contains(key); value && value->is_string()) return std::string(value->as_string());
    return std::nullopt;
}

bool isIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string hostPrefix(const std::string& address) { return address + (isIPv6(address) ? "/128" : "/32"); }

// The gateway as ip takes it: a link-local gateway is kept with its interface, which ip names separately.
std::string bareGateway(const std::string& gateway) { return gateway.substr(0, gateway.find('%')); }

// The range fe80::/10 fixes the first ten bits, so the third hex digit runs from 8 to b. "fe80::1"
// and "feb0::1" match, "fec0::1" does not. The comparison expects lower case.
bool linkLocal(const std::string& address) {
    return isIPv6(address) && address.size() >= 4 &&
           (address.compare(0, 3, "fe8") == 0 || address.compare(0, 3, "fe9") == 0 ||
            address.compare(0, 3, "fea") == 0 || address.compare(0, 3, "feb") == 0);
}

}  // namespace

std::vector<boost::json::object> LinuxHostNetwork::objects(const std::vector<std::string>& arguments,
                                                           const char* token) {
    const auto result = commands_.run(ip, arguments);
    // The caller's token and the exit code together form the error, so a failed route query can be
    // told from other failures.
    if (result.code != 0) throw MacError::system(configurationFailure(token, result.code));
    boost::json::value parsed;
    try {
        parsed = boost::json::parse(result.output);
    } catch (const std::exception&) {
        throw MacError::system(code::NETWORK_CONFIGURATION_OUTPUT);
    }
    if (!parsed.is_array()) throw MacError::system(code::NETWORK_CONFIGURATION_OUTPUT);
    std::vector<boost::json::object> found;
    for (auto& item : parsed.as_array()) {
        // One element of the wrong type fails the whole query; skipping it could make an existing
        // route look gone.
        if (!item.is_object()) throw MacError::system(code::NETWORK_CONFIGURATION_OUTPUT);
        found.push_back(std::move(item.as_object()));
    }
    return found;
}

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::query(const std::vector<std::string>& arguments,
                                                             const char* token) {
    std::vector<Entry> entries;
    for (const auto& object : objects(arguments, token)) {
        // The defaults fill in what ip leaves out. The protocol becomes "boot" and never an empty
        // string, so an unmarked route cannot be taken for one of ours.
        Entry entry{.device = member(object, "dev").value_or(""),
                    .gateway = member(object, "gateway"),
                    .protocol = member(object, "protocol").value_or("boot"),
                    .type = member(object, "type").value_or("unicast")};
        if (auto* metric = object.if_contains("metric"); metric && metric->is_int64())
            entry.metric = metric->as_int64();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::exactRoutes(const std::string& prefix) {
    // "exact" returns routes for this very prefix, not wider ones that cover it. Naming the main
    // table keeps the guard table's default route out of the answer.
    return query({"-j", isIPv6(prefix) ? "-6" : "-4", "route", "show", "table", "main", "exact", prefix}, "ROUTE");
}

std::vector<LinuxHostNetwork::Entry> LinuxHostNetwork::exactHostRoutes(const std::string& address) {
    return exactRoutes(hostPrefix(address));
}

// Picks the usable default route with the lowest metric, which the kernel prefers; on a tie the
// first entry stays. A null `device` accepts any device. The result points into `entries`, so the
// caller must keep that vector alive while using it.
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
    // The pattern is applied to the winner, not used as a filter. If the preferred default leaves
    // through an interface that does not match, the answer is none and not the next best route.
    if (!best || !physicalPattern().matches(best->device)) return std::nullopt;
    return best->device;
}

std::optional<std::string> LinuxHostNetwork::scopedGateway(bool ipv6, const std::string& interface) {
    const auto entries = exactRoutes(ipv6 ? "::/0" : "0.0.0.0/0");
    const Entry* best = lowestDefault(entries, &interface);
    if (!best || !best->gateway) return std::nullopt;
    // A link-local address means nothing without its interface, so fe80::1 on eth0 is returned as
    // "fe80::1%eth0". bareGateway() takes the suffix off again before ip sees it.
    return linkLocal(*best->gateway) ? *best->gateway + "%" + interface : *best->gateway;
}

std::optional<std::string> LinuxHostNetwork::connectedSubnet(const std::string& interface, const std::string& gateway) {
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
                // Prefix lengths outside 2 to 32 are passed over before a network is computed from
                // them.
                if (bits < 2 || bits > 32) continue;
                // The gateway is masked with the length of each local address in turn, since an
                // interface may have several addresses with different lengths.
                const auto network = ScopedPhysicalRoute::network(*router, bits);
                if (ScopedPhysicalRoute::network(*local, bits) == network) return network;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

// Adding and deleting share these arguments. Because a delete names the protocol and metric too,
// it matches the route we added and leaves another program's route to the same prefix in place.
std::vector<std::string> LinuxHostNetwork::scopedArguments(const ScopedPhysicalRoute& route,
                                                           const std::string& action) {
    std::vector<std::string> arguments{route.ipv6() ? "-6" : "-4", "route", action, route.prefix};
    // An on-link route has no next hop, so "via" is left out here and "scope link" is added below.
    if (!route.onLink) arguments.insert(arguments.end(), {"via", bareGateway(route.gateway)});
    arguments.insert(arguments.end(), {"dev", route.interface, "proto", std::to_string(scopedProtocol), "metric",
                                       std::to_string(scopedMetric)});
    if (route.onLink) arguments.insert(arguments.end(), {"scope", "link"});
    return arguments;
}

// The exit code of ip is the status; its output is not kept.
Status LinuxHostNetwork::change(const std::vector<std::string>& arguments) { return commands_.run(ip, arguments).code; }

Status LinuxHostNetwork::addScopedRoute(const ScopedPhysicalRoute& route) {
    return change(scopedArguments(route, "add"));
}

Status LinuxHostNetwork::deleteScopedRoute(const ScopedPhysicalRoute& route) {
    return change(scopedArguments(route, "del"));
}

// Routes for the prefix on other interfaces are ignored. A marked route with the right gateway
// settles the answer at once. Otherwise the kernel's own connected route counts as onLink, but
// only for a route that wants to be on-link; other entries on the interface mean foreign.
RouteState LinuxHostNetwork::scopedRouteState(const ScopedPhysicalRoute& route) {
    const auto mark = std::to_string(scopedProtocol);
    // Compared without the interface suffix, because the entries hold the gateway as ip prints it.
    // For an on-link route both sides must be empty.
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

// On this back end the interface name itself stands for the service. if_nametoindex returns 0 for
// a name the system does not know, so the interface must exist at the moment of the call.
std::string LinuxHostNetwork::serviceOf(const std::string& interface) {
    if (!physicalPattern().matches(interface) || ::if_nametoindex(interface.c_str()) == 0) {
        throw MacError::system(code::NETWORK_SERVICE_NOT_FOUND);
    }
    return interface;
}

// Asks the kernel which way it would send packets to the address and turns the answer into a host
// route. With `scoped`, "oif" limits the lookup to the given interface.
std::optional<PeerBypassRoute> LinuxHostNetwork::planPeerRoute(const std::string& address, const std::string& interface,
                                                               bool scoped) {
    std::vector<std::string> arguments{"-j", "route", "get", address};
    if (scoped) arguments.insert(arguments.end(), {"oif", interface});
    const auto result = commands_.run(ip, arguments);
    if (result.code != 0) throw MacError::system(code::PEER_PHYSICAL_ROUTE);
    std::optional<std::string> gateway;
    try {
        const auto parsed = boost::json::parse(result.output);
        const auto& found = parsed.as_array().at(0).as_object();
        // A missing "dev" compares unequal as well, so an answer without a device is refused like
        // one through another interface.
        if (member(found, "dev") != interface) throw MacError::system(code::PEER_PHYSICAL_ROUTE);
        gateway = member(found, "gateway");
    } catch (const MacError&) {
        throw;
    } catch (const std::exception&) {
        // Covers output that is not JSON, has another shape or is an empty list, for which at(0)
        // throws.
        throw MacError::system(code::PEER_PHYSICAL_ROUTE);
    }
    for (const auto& entry : exactHostRoutes(address)) {
        // Another program's host route for this address already exists, so no route is planned and
        // that one stays as it is. Routes with our own mark do not stand in the way.
        if (entry.protocol != std::to_string(peerProtocol)) return std::nullopt;
    }
    // The suffix is added because the route keeps a link-local gateway together with its
    // interface; peerArguments() strips it again for ip.
    if (gateway && linkLocal(*gateway)) *gateway += "%" + interface;
    return PeerBypassRoute(address, std::move(gateway), interface, physicalPattern());
}

std::vector<std::string> LinuxHostNetwork::peerArguments(const PeerBypassRoute& route, const std::string& action) {
    std::vector<std::string> arguments{route.ipv6() ? "-6" : "-4", "route", action, hostPrefix(route.address)};
    // Without a gateway the peer is on the local link and the device alone is enough.
    if (route.gateway) arguments.insert(arguments.end(), {"via", bareGateway(*route.gateway)});
    arguments.insert(arguments.end(), {"dev", route.interface, "proto", std::to_string(peerProtocol)});
    return arguments;
}

Status LinuxHostNetwork::addPeerRoute(const PeerBypassRoute& route) { return change(peerArguments(route, "add")); }

Status LinuxHostNetwork::deletePeerRoute(const PeerBypassRoute& route) { return change(peerArguments(route, "del")); }

// Unlike scopedRouteState(), a host route on a different interface counts here: it makes the
// address foreign, not gone.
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

// "replace": the tunnel keeps its addresses when a restore takes the routes and DNS back (a tun switch captures
// the same device again), and setting an address it already has is no failure, as with ifconfig.
Status LinuxHostNetwork::addressIPv4(const std::string& utun, int mtu) {
    const auto added = change({"-4", "addr", "replace", "198.18.0.1", "peer", "198.18.0.2/30", "dev", utun});
    if (added != 0) return added;
    return change({"link", "set", "dev", utun, "mtu", std::to_string(mtu), "up"});
}

std::optional<Status> LinuxHostNetwork::enableIPv6(const std::string& utun) {
    // /proc/sys/net shows the network namespace of the thread that opens it.
    if (!std::filesystem::exists("/proc/sys/net/ipv6")) return std::nullopt;
    std::ofstream setting("/proc/sys/net/ipv6/conf/" + utun + "/disable_ipv6");
    setting << "0";
    // The stream buffers the text, so without the flush a refusal by the kernel would not show in
    // the check below.
    setting.flush();
    // The stream itself reports just failure. errno gives the reason when it is set, and EIO
    // stands in when it is 0, so that a failure is never returned as 0.
    if (!setting) return platform::darwinErrno(errno ? errno : EIO);
    return 0;
}

Status LinuxHostNetwork::addressIPv6(const std::string& utun, const std::string& address, int prefixLength) {
    // "nodad" skips duplicate address detection, so the address can be used at once and does not
    // start out tentative.
    return change({"-6", "addr", "replace", address + "/" + std::to_string(prefixLength), "dev", utun, "nodad"});
}

std::vector<std::string> LinuxHostNetwork::splitArguments(const std::string& action, const std::string& prefix,
                                                          const std::string& utun) {
    // The protocol marks the route as ours for splitRouteState(), and the same words serve for
    // adding and deleting, so the two must not drift apart.
    return {isIPv6(prefix) ? "-6" : "-4",
            "route",
            action,
            prefix,
            "dev",
            utun,
            "proto",
            std::to_string(splitProtocol),
            "metric",
            std::to_string(splitMetric)};
}

Status LinuxHostNetwork::addSplitRoute(const std::string& prefix, const std::string& utun) {
    return change(splitArguments("add", prefix, utun));
}

Status LinuxHostNetwork::deleteSplitRoute(const std::string& prefix, const std::string& utun) {
    return change(splitArguments("del", prefix, utun));
}

// A route of ours on this tunnel wins over others for the same prefix. If there are just others,
// including a marked one on another device, the prefix is foreign.
RouteState LinuxHostNetwork::splitRouteState(const std::string& prefix, const std::string& utun) {
    const auto entries = exactRoutes(prefix);
    for (const auto& entry : entries) {
        if (entry.device == utun && entry.protocol == std::to_string(splitProtocol)) return RouteState::ours;
    }
    return entries.empty() ? RouteState::gone : RouteState::foreign;
}

std::array<std::vector<std::string>, 2> LinuxHostNetwork::guardArguments(const std::string& address,
                                                                         const std::string& action) {
    const std::string family = isIPv6(address) ? "-6" : "-4";
    const std::string protocol = std::to_string(splitProtocol);
    // The kernel tries rules in ascending priority. The first sends packets from the address to
    // the guard table; if that has no route, as when the tunnel is gone, the second at priority +
    // 1 refuses them before they reach the main table. guardRules() reports the two in this same
    // order, so the indexes must stay matched.
    return {std::vector<std::string>{family, "rule", action, "priority", std::to_string(guardPriority), "from", address,
                                     "table", std::to_string(guardTable), "protocol", protocol},
            std::vector<std::string>{family, "rule", action, "priority", std::to_string(guardPriority + 1), "from",
                                     address, "prohibit", "protocol", protocol}};
}

Status LinuxHostNetwork::addTunnelSourceGuard(const std::string& address, const std::string& utun) {
    // The table's route first: the lookup rule never finds an empty table while the tunnel is up.
    const auto routed = change({isIPv6(address) ? "-6" : "-4", "route", "replace", "default", "dev", utun, "table",
                                std::to_string(guardTable), "proto", std::to_string(splitProtocol)});
    if (routed != 0) return routed;
    for (const auto& arguments : guardArguments(address, "add")) {
        // Stops at the first failure and leaves what was added in place; deleteTunnelSourceGuard()
        // looks up which rules exist and can clear a half-made guard.
        if (const auto added = change(arguments); added != 0) return added;
    }
    return 0;
}

Status LinuxHostNetwork::closeTunnelSockets(const std::string& address) {
    // -K makes ss close the sockets it selects, here TCP and UDP ones whose local address is the
    // given one. An IPv6 address needs brackets so that its colons are not read as a port
    // separator.
    return commands_.run(ss, {"-K", "-t", "-u", "-a", "-n", "src", platform::net::bracketedHost(address)}).code;
}

Status LinuxHostNetwork::deleteTunnelSourceGuard(const std::string& address) {
    const auto held = guardRules(address);
    // Only the rules still shown, the refusal last: until then the address's packets have nowhere else to go.
    const auto arguments = guardArguments(address, "del");
    Status status = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!held.ours[i]) continue;
        // A failed delete does not stop the loop, and the first error is the one returned. With no
        // rule of ours left nothing is run and the status is 0.
        if (const auto deleted = change(arguments[i]); deleted != 0 && status == 0) status = deleted;
    }
    return status;
}

RouteState LinuxHostNetwork::tunnelSourceGuardState(const std::string& address) {
    const auto held = guardRules(address);
    // One of the two rules is enough for ours, so a guard that was half added or half removed
    // still counts as something to take back.
    if (held.ours[0] || held.ours[1]) return RouteState::ours;
    return held.foreign ? RouteState::foreign : RouteState::gone;
}

// Looks at the two guard priorities alone; other rules from the address are not our concern. A
// rule there that misses a mark, table or action is reported as foreign, and both kinds can be
// found in one pass.
LinuxHostNetwork::GuardRules LinuxHostNetwork::guardRules(const std::string& address) {
    GuardRules held;
    for (const auto& rule : objects({"-j", isIPv6(address) ? "-6" : "-4", "rule", "show", "from", address}, "ROUTE")) {
        const auto* priority = rule.if_contains("priority");
        if (!priority || !priority->is_int64()) continue;
        const auto at = priority->as_int64();
        if (at != guardPriority && at != guardPriority + 1) continue;
        const bool marked = member(rule, "src") == address && member(rule, "protocol") == std::to_string(splitProtocol);
        // The numbers are compared as text because member() returns only strings.
        if (marked && at == guardPriority && member(rule, "table") == std::to_string(guardTable)) {
            held.ours[0] = true;
        } else if (marked && at == guardPriority + 1 && member(rule, "action") == "prohibit") {
            held.ours[1] = true;
        } else {
            held.foreign = true;
        }
    }
    return held;
}

namespace {

// The words of a resolv.conf line.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before it is used
            // again. Runs of blanks add no empty words, as `word` is then empty.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// A line with the keyword but no address counts too, so writeDNS() drops it, while readDNS() needs
// a second word before it lists a server.
bool nameserverLine(const std::string& line) {
    const auto words = wordsOf(line);
    return !words.empty() && words[0] == "nameserver";
}

// Passed to both reads of resolv.conf, in bytes.
constexpr std::size_t resolvConfLimit = 65536;

}  // namespace

// The service name is ignored because resolv.conf holds for the whole host. Failures come back
// inside the reading as Darwin error numbers, not as exceptions, so callers handle them as on the
// other platform.
DNSReading LinuxHostNetwork::readDNS(const std::string&) {
    struct stat status {};
    // lstat looks at the name itself, which is what lets the next check see a link.
    if (::lstat(resolvConf_.c_str(), &status) != 0) return DNSReading{.failure = platform::darwinErrno(errno)};
    // A link is systemd-resolved's (or another manager's) file: its servers are not ours to change.
    if (S_ISLNK(status.st_mode)) return DNSReading{.failure = platform::darwinErrno(EOPNOTSUPP)};
    Bytes bytes;
    try {
        bytes = files::readRegularFile(resolvConf_, resolvConfLimit);
    } catch (const std::system_error& error) {
        return DNSReading{.failure = platform::darwinErrno(error.code().value())};
    }
    DNSReading reading;
    std::string text(bytes.begin(), bytes.end());
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; `start` then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        const auto words = wordsOf(text.substr(start, end - start));
        if (words.size() >= 2 && words[0] == "nameserver") {
            if (words[1] == "127.0.0.53") return DNSReading{.failure = platform::darwinErrno(EOPNOTSUPP)};
            reading.lines.push_back(words[1]);
        }
        start = end + 1;
    }
    // Tells a file that was read but names no server apart from a failed read.
    reading.noneSet = reading.lines.empty();
    return reading;
}

// Swaps the nameserver lines for the given servers and keeps the other lines, such as search and
// options, in their order. An empty list removes the servers altogether.
Status LinuxHostNetwork::writeDNS(const std::string&, const std::vector<std::string>& servers) {
    std::string text;
    try {
        const auto bytes = files::readRegularFile(resolvConf_, resolvConfLimit);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::system_error& error) {
        // A missing file is treated as empty and created below; another read error is returned
        // before anything is written.
        if (error.code().value() != ENOENT) return platform::darwinErrno(error.code().value());
    }
    std::string kept;
    std::size_t insertAt = std::string::npos;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (nameserverLine(line)) {
            if (insertAt == std::string::npos) insertAt = kept.size();
        } else {
            // The newline is added to the last line even if the file lacked one; otherwise servers
            // appended at the end would run on from it.
            kept += line + "\n";
        }
        start = end + 1;
    }
    std::string serverLines;
    for (const auto& server : servers)
        serverLines += "nameserver " + server + "\n";
    // Without an earlier server line the new ones go to the end.
    kept.insert(insertAt == std::string::npos ? kept.size() : insertAt, serverLines);
    try {
        // Readers see the old file or the new one, never half of it. Mode 0644 lets programs of
        // other users read it to resolve names.
        files::writeFileAtomically(resolvConf_,
                                   ByteView(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()), 0644);
    } catch (const std::system_error& error) {
        return platform::darwinErrno(error.code().value());
    }
    return 0;
}

// This back end advertises nothing: the arguments are ignored and the caller gets a null pointer.
std::unique_ptr<TunnelAdvertisement> LinuxHostNetwork::advertise(const std::string&, const std::vector<std::string>&) {
    return nullptr;
}

namespace {

// schema and key of a mirror key: "http.host" is key "host" of org.gnome.system.proxy.http.
std::pair<std::string, std::string> desktopSchemaKey(const std::string& key) {
    const auto dot = key.find('.');
    // A key without a dot belongs to the base schema, so "mode" gives org.gnome.system.proxy and
    // "mode".
    if (dot == std::string::npos) return {"org.gnome.system.proxy", key};
    return {"org.gnome.system.proxy." + key.substr(0, dot), key.substr(dot + 1)};
}

// lstat keeps a link from passing for its target. With `privateOnly` the mode must be exactly
// 0700, so a directory with a sticky or set-id bit is refused too.
bool ownedBy(const std::string& path, std::uint32_t uid, mode_t type, bool privateOnly) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    if ((status.st_mode & S_IFMT) != type || status.st_uid != uid) return false;
    return !privateOnly || (status.st_mode & 07777) == 0700;
}

std::optional<std::uint32_t> groupOf(std::uint32_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 for an unknown user as well and leaves `found` null, so both are
    // tested. The strings of the entry live in `buffer`, but just the group number leaves the
    // function.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_gid;
}

}  // namespace

std::vector<std::string> LinuxHostNetwork::gsettingsArguments(std::uint32_t uid, std::uint32_t gid, bool privateBus,
                                                              const std::vector<std::string>& command) {
    const std::string runtime = "/run/user/" + std::to_string(uid);
    // These words go to setpriv, which switches to the user and primary group, drops root's other
    // groups and resets the environment. The variables the tool needs are therefore set afterwards
    // through env.
    std::vector<std::string> arguments{"--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(gid),
                                       "--clear-groups",
                                       "--reset-env",
                                       "--",
                                       "/usr/bin/env"};
    if (privateBus) {
        // The command goes as the script's own arguments: no value is ever parsed by the shell.
        arguments.insert(arguments.end(), {"GSETTINGS_BACKEND=dconf", "/bin/sh", "-c",
                                           std::string(privateRuntimeScript), "sh", "/usr/bin/dbus-run-session", "--"});
    } else {
        // Without a private bus the tool talks to the user's running session, whose socket is
        // found under the runtime directory.
        arguments.insert(arguments.end(),
                         {"XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
                          "GSETTINGS_BACKEND=dconf"});
    }
    arguments.push_back(gsettings);
    // Must come last: what follows the tool's path is read as its own arguments.
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Returns a reason when the desktop cannot be reached and none when it can. The tools are checked
// first, then the user's runtime directory and the bus socket in it, both of which must belong to
// that user.
std::optional<std::string> LinuxHostNetwork::desktopProxyUnavailable(std::uint32_t uid) {
    if (::access(gsettings, X_OK) != 0 || ::access(setpriv, X_OK) != 0) return "DESKTOP_PROXY_TOOL_MISSING";
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (!groupOf(uid) || !ownedBy(runtime, uid, S_IFDIR, true) || !ownedBy(runtime + "/bus", uid, S_IFSOCK, false)) {
        return "DESKTOP_SESSION_BUS_MISSING";
    }
    return std::nullopt;
}

std::string LinuxHostNetwork::readDesktopProxy(std::uint32_t uid, const std::string& key, bool privateBus) {
    const auto gid = groupOf(uid);
    if (!gid) throw MacError::system(code::PROXY_DESKTOP_MIRROR);
    const auto [schema, name] = desktopSchemaKey(key);
    const auto result = commands_.run(setpriv, gsettingsArguments(uid, *gid, privateBus, {"get", schema, name}));
    // Checked before the exit code, because a missing schema also makes the command fail and would
    // otherwise be reported as the general error.
    if (result.output.find("No such schema") != std::string::npos) {
        throw MacError::system(code::DESKTOP_PROXY_SCHEMA_MISSING);
    }
    if (result.code != 0) throw MacError::system(code::PROXY_DESKTOP_MIRROR);
    auto text = result.output;
    // The tool ends its value with a newline, which is no part of the setting; left in place, it
    // would trip the one-line check below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // A value is one line. More is a warning of dbus or dconf beside it (the output holds standard error too):
    // taken as the value it would read as a change of the user's and never be given back.
    if (text.find('\n') != std::string::npos) throw MacError::system(code::PROXY_DESKTOP_MIRROR);
    return text;
}

// With a value the key is set; without one it is reset, which brings back the schema's default and
// is not the same as storing an empty string.
Status LinuxHostNetwork::writeDesktopProxy(std::uint32_t uid, const std::string& key,
                                           const std::optional<std::string>& value, bool privateBus) {
    const auto gid = groupOf(uid);
    // A user missing from the password database gives an error status here, where
    // readDesktopProxy() throws.
    if (!gid) return platform::darwinErrno(ENOENT);
    const auto [schema, name] = desktopSchemaKey(key);
    std::vector<std::string> command{value ? "set" : "reset", schema, name};
    // The value is one argument of its own, so blanks or quotes in it need no escaping.
    if (value) command.push_back(*value);
    return commands_.run(setpriv, gsettingsArguments(uid, *gid, privateBus, command)).code;
}

}  // namespace tovek
