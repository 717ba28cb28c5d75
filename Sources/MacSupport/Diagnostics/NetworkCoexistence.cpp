/*
 * Works out what carries traffic to the test resolvers, and whether it belongs to the guard's own
 * session. Sampling records neutral choices: proxies from the system settings, and routes from the
 * JSON answers of the ip tool, with the named interface classified by its link types and a kernel
 * verdict. Setting those choices against the capture ownership turns them into path uses, from
 * which the status, details, advice and report are derived. Entries are known by position alone,
 * so proxies keep the resolver order, and routes keep the IPv4 default, the IPv6 default, then the
 * resolvers.
 */
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <ostream>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "CNative/RoutedVirtualLink.h"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"

namespace tovek {
namespace {

using Use = NetworkCoexistence::PathUse;

// Bounds the walk from a link down through its lower links. Loops are stopped separately by the
// set of visited indexes.
constexpr std::size_t chainLimit = 12;

// True for four-part dotted text alone. A name such as "localhost" or a short form such as "127.1"
// is no literal, so callers treat its target as undetermined.
bool isIPv4Literal(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// Expects the bare address: "::1" passes, the bracketed "[::1]" does not.
bool isIPv6Literal(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The comparison is exact and case-sensitive, which is why callers list both "VLAN" and "vlan". An
// empty type list matches nothing.
bool anyOf(const std::vector<std::string>& types, std::initializer_list<std::string_view> names) {
    return std::any_of(types.begin(), types.end(), [&](const std::string& type) {
        return std::find(names.begin(), names.end(), type) != names.end();
    });
}

bool contains(const std::vector<Use>& uses, std::initializer_list<Use::Case> cases) {
    return std::any_of(uses.begin(), uses.end(),
                       [&](Use use) { return std::find(cases.begin(), cases.end(), use.value) != cases.end(); });
}

// Needs at least one digit after the prefix and nothing else: "utun4" passes, "utun" and "utun4a"
// do not.
bool isUtunName(std::string_view name) {
    constexpr std::string_view prefix = "utun";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

// Each entry as its label, a space and the text of its use; `external` reads `externalText`.
std::string labelled(const std::vector<Use>& uses, const std::vector<std::string>& labels,
                     std::string_view externalText) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < uses.size(); ++i) {
        // Labels are paired with uses by index. A use beyond the last label is still printed, with
        // an empty label, so nothing is dropped from the text.
        std::string entry = i < labels.size() ? labels[i] : std::string();
        entry += ' ';
        // The general text for external does not say what kind of thing is outside the session, so
        // the caller supplies one for proxies and another for routes.
        entry += uses[i] == Use::external ? externalText : uses[i].description();
        entries.push_back(std::move(entry));
    }
    return joined(entries, "、");
}

std::string rawValues(const std::vector<Use>& uses) {
    std::vector<std::string> values;
    for (Use use : uses) {
        values.emplace_back(use.rawValue());
    }
    return joined(values, ",");
}

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators points out
// a newly added case. The return after it covers a value outside the enumerators.
std::string_view NetworkCoexistence::PathUse::rawValue() const noexcept {
    switch (value) {
        case direct:
            return "direct";
        case ordinary:
            return "ordinary";
        case virtualUplink:
            return "virtualUplink";
        case own:
            return "own";
        case external:
            return "external";
        case unownedProxy:
            return "unownedProxy";
        case unownedTunnel:
            return "unownedTunnel";
        case unresolved:
            return "unresolved";
        case unknown:
            return "unknown";
        case noRoute:
            return "noRoute";
    }
    return "unknown";
}

std::string_view NetworkCoexistence::PathUse::description() const noexcept {
    switch (value) {
        case direct:
            return "直连或已绕过代理";
        case ordinary:
            return "普通网络接口";
        case virtualUplink:
            return "通用虚拟出口";
        case own:
            return "本次托维连接";
        case external:
            return "当前会话外";
        case unownedProxy:
            return "已选择代理，归属无法验证";
        case unownedTunnel:
            return "隧道承载路由，归属无法验证";
        case unresolved:
            return "自动代理未决";
        case unknown:
            return "无法验证";
        case noRoute:
            return "无可用路由";
    }
    return "无法验证";
}

NetworkCoexistence::PathUse NetworkCoexistence::ProxyChoice::use(const CaptureOwnership& owner) const {
    switch (kind) {
        case Kind::direct:
            return Use::direct;
        case Kind::pac:
            return Use::unresolved;
        case Kind::unknown:
            return Use::unknown;
        case Kind::endpoint:
            break;
    }
    bool otherIPv4 = host != "127.0.0.1" && isIPv4Literal(host);
    switch (owner.kind()) {
        case CaptureOwnership::Case::idle:
            return Use::external;
        case CaptureOwnership::Case::unknown:
            return otherIPv4 ? Use::external : Use::unownedProxy;
        case CaptureOwnership::Case::live:
            break;
    }
    const auto& live = *owner.liveValue();
    // Must precede the port test: an unknown listener may have no port recorded, and that would
    // otherwise be read as proof that the proxy belongs to someone else.
    if (!live.listenerKnown) {
        return Use::unownedProxy;
    }
    // The port settles the matter before the host is looked at. With the session on 7890,
    // "localhost:7891" is external although the name is not resolved. A session known to have no
    // listener port owns no proxy either.
    if (!live.port || *live.port != port) {
        return Use::external;
    }
    // A SOCKS entry at the same address and port is not accepted as ours; it passes the remaining
    // tests and ends as unownedProxy.
    if (host == "127.0.0.1" && http) {
        return Use::own;
    }
    if (otherIPv4) {
        return Use::external;
    }
    if (isIPv6Literal(host)) {
        std::string lower = host;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // An IPv4-mapped form may be our own loopback listener written another way.
        return lower.find("ffff:") != std::string::npos ? Use::unownedProxy : Use::external;
    }
    // What is left is mainly host names on the listener's port. They are not resolved here, so a
    // matching port alone does not prove ownership.
    return Use::unownedProxy;
}

// Ownership matters for tunnels alone; the other kinds map straight across. With a live session on
// utun4, a route through utun4 is own and one through wg0 is external. Without a session any
// tunnel is external, and with unknown ownership it stays unowned.
NetworkCoexistence::PathUse NetworkCoexistence::RouteChoice::use(const CaptureOwnership& owner) const {
    switch (kind) {
        case Kind::ordinary:
            return Use::ordinary;
        case Kind::noRoute:
            return Use::noRoute;
        case Kind::unknown:
            return Use::unknown;
        case Kind::virtualUplink:
            return Use::virtualUplink;
        case Kind::tunnel:
            break;
    }
    switch (owner.kind()) {
        case CaptureOwnership::Case::live:
            return interface == owner.liveValue()->interface ? Use::own : Use::external;
        case CaptureOwnership::Case::idle:
            return Use::external;
        case CaptureOwnership::Case::unknown:
            break;
    }
    return Use::unownedTunnel;
}

std::string NetworkCoexistence::RouteChoice::description() const {
    switch (kind) {
        case Kind::tunnel:
            return "tunnel(" + interface + ")";
        case Kind::ordinary:
            return "ordinary";
        case Kind::noRoute:
            return "noRoute";
        case Kind::unknown:
            return "unknown";
        case Kind::virtualUplink:
            return "virtualUplink";
    }
    return "unknown";
}

NetworkCoexistence NetworkCoexistence::Sample::attributed(const CaptureOwnership& before,
                                                          const CaptureOwnership& after) const {
    // If the session started, stopped or changed while the sample was taken, the choices cannot be
    // tied to either state. Live on utun4 before and idle after, a utun4 route becomes
    // unownedTunnel rather than own or external.
    CaptureOwnership owner = before == after ? before : CaptureOwnership::unknown();
    NetworkCoexistence result;
    for (const auto& choice : proxy) {
        result.proxy.push_back(choice.use(owner));
    }
    for (const auto& choice : routes) {
        result.routes.push_back(choice.use(owner));
    }
    // Sampling covers proxies and routes and gives no evidence about the selected line.
    result.line = SelectedLineEvidence::unchecked;
    return result;
}

// Applies its rules from the most to the least telling, so their order is part of the result.
// Types lists the link itself first and then those beneath it, and a tunnel anywhere in that chain
// wins: {"vlan", "tun"} is a tunnel even when the kernel calls the link virtual. The tunnel
// carries the name of the top interface, which is what ownership is compared with.
NetworkCoexistence::RouteChoice NetworkCoexistence::classifyLink(std::string_view name,
                                                                 std::optional<bool> kernelVirtual,
                                                                 const std::vector<std::string>& types) {
    std::string interface(name);
    if (isUtunName(name) || anyOf(types, {"tun", "wireguard"})) {
        return RouteChoice::tunnel(interface);
    }
    if (anyOf(types, {"IPSec", "L2TP", "PPTP", "xfrm", "vti", "vti6"})) {
        return RouteChoice::tunnel(interface);
    }
    // An absent verdict compares unequal to true, so it falls through to the types instead of
    // counting as virtual.
    if (kernelVirtual == true) {
        return RouteChoice::virtualUplink();
    }
    if (anyOf(types, {"PPP", "6to4", "VLAN", "Bond", "sit", "vlan", "bond", "ipip", "gre", "ip6gre"})) {
        return RouteChoice::virtualUplink();
    }
    // Without a kernel verdict an Ethernet type proves little, since virtual links can report it
    // as well, so the link is not called ordinary.
    if (!kernelVirtual || types.empty()) {
        return RouteChoice::unknown();
    }
    // Only the topmost type counts here. {"bridge", "Ethernet"} with a negative verdict is
    // unknown, because the Ethernet link lies beneath something else.
    if (types.front() == "Ethernet" || types.front() == "IEEE80211") {
        return RouteChoice::ordinary();
    }
    return RouteChoice::unknown();
}

std::string NetworkCoexistence::linkTypeName(const platform::net::NetlinkLink& link) {
    static const std::set<std::string, std::less<>> decidingKinds = {
        "tun", "wireguard", "xfrm", "vti", "vti6", "ipip", "gre", "ip6gre", "sit", "bridge", "vlan", "bond"};
    if (link.arpType == ARPHRD_PPP) {
        return "PPP";
    }
    // Tested before the Ethernet hardware type, because bridges, VLANs and bonds report that type
    // too and would pass for plain Ethernet. A veth link is not in the set and does become
    // "Ethernet"; the kernel verdict has to tell it apart later.
    if (decidingKinds.contains(link.kind)) {
        return link.kind;
    }
    if (link.arpType == ARPHRD_ETHER) {
        return linkType(link) == NetworkInterface::Type::wifi ? "IEEE80211" : "Ethernet";
    }
    // May be empty, which ends the walk in linkTypes.
    return link.kind;
}

// Follows the lower links from the named one and returns their types from top to bottom. For
// eth0.5 on eth0 that is {"vlan", "Ethernet"}, which classifyLink reads as a virtual uplink. A
// name missing from the snapshot gives an empty list.
std::vector<std::string> NetworkCoexistence::linkTypes(const platform::net::NetlinkSnapshot& snapshot,
                                                       std::string_view name) {
    auto byIndex = [&](unsigned index) -> const platform::net::NetlinkLink* {
        auto found = std::find_if(snapshot.links.begin(), snapshot.links.end(),
                                  [&](const auto& link) { return link.index == index; });
        return found == snapshot.links.end() ? nullptr : &*found;
    };
    auto named =
        std::find_if(snapshot.links.begin(), snapshot.links.end(), [&](const auto& link) { return link.name == name; });
    std::vector<std::string> types;
    std::set<unsigned> visited;
    const platform::net::NetlinkLink* link = named == snapshot.links.end() ? nullptr : &*named;
    // The insertion fails on an index already seen, so two links that name each other as lower end
    // the walk instead of running up to the limit.
    while (link != nullptr && types.size() < chainLimit && visited.insert(link->index).second) {
        std::string type = linkTypeName(*link);
        if (type.empty()) {
            break;
        }
        types.push_back(std::move(type));
        // Index 0 stands for no lower link. An index that the snapshot does not contain gives a
        // null pointer and ends the walk as well, keeping the types found so far.
        link = link->lowerIndex == 0 ? nullptr : byIndex(link->lowerIndex);
    }
    return types;
}

NetworkCoexistence::RouteChoice NetworkCoexistence::classifyInterface(const std::string& name) {
    // Index 0 means that no interface has this name now, for instance because it vanished after
    // the route was read.
    if (name.empty() || if_nametoindex(name.c_str()) == 0) {
        return RouteChoice::unknown();
    }
    std::vector<std::string> types;
    try {
        platform::net::NetlinkSocket socket(false);
        types = linkTypes(socket.dump(), name);
    } catch (const platform::net::NetlinkError&) {
        // Losing the link list is not fatal. The name still identifies a utun and a positive
        // kernel verdict still gives a virtual uplink; everything else becomes unknown, since the
        // types are empty.
        types.clear();
    }
    int verdict = tv_routed_virtual_link(name.c_str());
    std::optional<bool> kernelVirtual;
    // A negative result is no verdict and leaves the optional empty, which classifyLink keeps
    // apart from a plain "not virtual".
    if (verdict >= 0) {
        kernelVirtual = verdict == 1;
    }
    return classifyLink(name, kernelVirtual, types);
}

NetworkCoexistence::RouteChoice NetworkCoexistence::routeChoice(const CommandResult& result,
                                                                const Classifier& classify) {
    // A failed run counts as "no route" when the output carries one of these messages. Any other
    // failure says nothing about routing and is unknown.
    if (result.code != 0) {
        for (std::string_view message :
             {"Network is unreachable", "No route to host", "Permission denied", "Invalid argument"}) {
            if (result.output.find(message) != std::string::npos) {
                return RouteChoice::noRoute();
            }
        }
        return RouteChoice::unknown();
    }
    // Must come before the parse: blank text is not valid JSON and would turn a plain absence of
    // routes into unknown.
    if (result.output.find_first_not_of(" \t\r\n") == std::string::npos) {
        return RouteChoice::noRoute();  // no entry listed
    }
    boost::system::error_code error;
    auto parsed = boost::json::parse(result.output, error);
    if (error || !parsed.is_array()) {
        return RouteChoice::unknown();
    }
    // The kernel uses the default route of the lowest metric; "route get" answers with one entry.
    const boost::json::object* chosen = nullptr;
    // A missing metric counts as 0, the best. Of entries with 600, 100 and none, the last is
    // chosen; on a tie the strict comparison keeps the earlier entry.
    std::int64_t chosenMetric = 0;
    for (const auto& entry : parsed.as_array()) {
        const auto* object = entry.if_object();
        if (object == nullptr) {
            // One unreadable entry makes the whole answer unknown, because it could have been the
            // one with the lowest metric. The same holds for a metric that is not an integer.
            return RouteChoice::unknown();
        }
        std::int64_t metric = 0;
        if (const auto* value = object->if_contains("metric")) {
            if (!value->is_int64()) {
                return RouteChoice::unknown();
            }
            metric = value->as_int64();
        }
        if (chosen == nullptr || metric < chosenMetric) {
            chosen = object;
            chosenMetric = metric;
        }
    }
    // Reached with an empty array "[]", which is an answer without routes and not a malformed one.
    if (chosen == nullptr) {
        return RouteChoice::noRoute();
    }
    // A missing type is accepted and the device decides. The rejecting types must be tested first,
    // since such an entry is no usable route even if it names a device.
    if (const auto* type = chosen->if_contains("type")) {
        const auto* text = type->if_string();
        if (text == nullptr) {
            return RouteChoice::unknown();
        }
        if (*text == "unreachable" || *text == "prohibit" || *text == "blackhole") {
            return RouteChoice::noRoute();
        }
    }
    const auto* device = chosen->if_contains("dev");
    if (device == nullptr || !device->is_string() || device->as_string().empty()) {
        return RouteChoice::unknown();
    }
    return classify(std::string(device->as_string()));
}

// Judges by the first entry alone; later ones are fallbacks and do not change the result. Missing
// settings, an empty answer or an entry without a type give unknown, not direct.
NetworkCoexistence::ProxyChoice NetworkCoexistence::proxyChoice(const std::string& url, const ProxySettings* settings) {
    if (settings == nullptr) {
        return ProxyChoice::unknown();
    }
    auto answer = settings->proxiesFor(url);
    if (!answer || answer->empty() || !answer->front().type) {
        return ProxyChoice::unknown();
    }
    const ProxyEntry& first = answer->front();
    bool http = true;
    switch (*first.type) {
        case ProxyEntry::Type::autoConfigurationURL:
        case ProxyEntry::Type::autoConfigurationScript:
            return ProxyChoice::pac();
        case ProxyEntry::Type::none:
            // A "none" entry is not conclusive while automatic discovery is on, as discovery may
            // still select a proxy, so this is reported as undecided.
            return settings->autoDiscovery() == true ? ProxyChoice::pac() : ProxyChoice::direct();
        case ProxyEntry::Type::http:
        case ProxyEntry::Type::https:
            break;
        case ProxyEntry::Type::socks:
            http = false;
            break;
        case ProxyEntry::Type::other:
            return ProxyChoice::unknown();
    }
    // This range is what makes both casts lossless: the one to int below and the one to 16 bits in
    // requestProxy.
    if (!first.host || first.host->empty() || !first.port || *first.port < 1 || *first.port > 65535) {
        return ProxyChoice::unknown();
    }
    return ProxyChoice::endpoint(*first.host, static_cast<int>(*first.port), http);
}

http::Proxy requestProxy(const std::string& url, const ProxySettings* settings) {
    const auto choice = NetworkCoexistence::proxyChoice(url, settings);
    // Automatic configuration and unknown choices yield a default proxy value just as direct does,
    // so callers cannot tell these cases apart from the result.
    if (choice.kind != NetworkCoexistence::ProxyChoice::Kind::endpoint) return {};
    return http::Proxy{.kind = choice.http ? http::Proxy::Kind::http : http::Proxy::Kind::socks5,
                       .host = choice.host,
                       .port = static_cast<std::uint16_t>(choice.port)};
}

// Blocks while the route tools run. The sample holds no ownership; attributed adds it afterwards.
NetworkCoexistence::Sample NetworkCoexistence::sample(const PublicResolvers& resolvers, const ProxySettings* settings,
                                                      CommandRunning& runner, const Classifier& classify) {
    Sample taken;
    for (const auto& resolver : DiagnosticResolver::allCases(resolvers)) {
        taken.proxy.push_back(proxyChoice(resolver.url(), settings));
    }
    taken.routes = sampleRoutes(resolvers, runner, classify);
    return taken;
}

rt::Awaitable<NetworkCoexistence::Sample> NetworkCoexistence::sample(PublicResolvers resolvers,
                                                                     std::shared_ptr<const ProxySettings> settings) {
    // The job owns the resolvers and a share of the settings, so the raw pointer passed to sample
    // stays valid on the worker whatever happens to the caller's copies.
    auto work = [resolvers = std::move(resolvers), settings = std::move(settings)](const rt::CancelFlag&) {
        SystemCommands commands;
        return sample(resolvers, settings.get(), commands, classifyInterface);
    };
    Sample taken = co_await rt::runBlocking(std::move(work));
    // The job does not look at its flag, so a cancellation raised while it runs takes effect here
    // at the latest, and the finished sample is discarded.
    rt::throwIfCancelled();
    co_return taken;
}

// Answers from the settings alone and runs no tool. As the routes are all unknown, status can then
// report an external proxy or "部分无法验证", never that nothing external was seen.
NetworkCoexistence NetworkCoexistence::proxyBeforeStart(const PublicResolvers& resolvers, const CaptureOwnership& owner,
                                                        const ProxySettings* settings) {
    NetworkCoexistence quick;
    for (const auto& resolver : DiagnosticResolver::allCases(resolvers)) {
        quick.proxy.push_back(proxyChoice(resolver.url(), settings).use(owner));
    }
    // Four entries, one for each place that the details and the report print: two defaults and two
    // resolvers.
    quick.routes.assign(4, PathUse::unknown);
    quick.line = SelectedLineEvidence::unchecked;
    return quick;
}

std::vector<NetworkCoexistence::RouteChoice> NetworkCoexistence::sampleRoutes(const PublicResolvers& resolvers,
                                                                              CommandRunning& runner,
                                                                              const Classifier& classify) {
    // The order of these lookups becomes the order of the result, on which the labels in
    // pathDetails and report depend.
    std::vector<std::vector<std::string>> lookups = {{"-j", "-4", "route", "show", "default"},
                                                     {"-j", "-6", "route", "show", "default"}};
    for (const auto& resolver : DiagnosticResolver::allCases(resolvers)) {
        lookups.push_back({"-j", "route", "get", resolver.rawValue()});
    }
    // Remembers each interface's class for this call. When four routes leave through eth0 it is
    // classified once, and all four get the same answer even if the link changes meanwhile.
    std::map<std::string, RouteChoice> classified;
    auto once = [&](const std::string& interface) {
        auto found = classified.find(interface);
        if (found == classified.end()) {
            found = classified.emplace(interface, classify(interface)).first;
        }
        return found->second;
    };
    std::vector<RouteChoice> routes;
    for (const auto& arguments : lookups) {
        try {
            routes.push_back(routeChoice(runner.run(LinuxHostNetwork::ip, arguments), once));
        } catch (const std::exception&) {
            // A failed run or classification still adds an entry. Skipping it would shift the
            // later routes under the wrong labels.
            routes.push_back(RouteChoice::unknown());
        }
    }
    return routes;
}

// Ranks the findings: something certainly external comes before doubts, and doubts before a
// virtual uplink. An external proxy beside an unknown route is thus reported as external.
std::string NetworkCoexistence::status() const {
    bool proxyExternal = contains(proxy, {Use::external});
    bool routeExternal = contains(routes, {Use::external});
    if (proxyExternal && routeExternal) {
        return "会话外代理与隧道路由";
    }
    if (proxyExternal) {
        return "系统选用了会话外代理";
    }
    if (routeExternal) {
        return "会话外隧道承载路由";
    }
    std::initializer_list<Use::Case> unverified = {Use::unknown, Use::unresolved, Use::unownedProxy,
                                                   Use::unownedTunnel};
    if (contains(proxy, unverified) || contains(routes, unverified)) {
        return "部分无法验证";
    }
    // A single missing route, such as no IPv6 default, is no cause for doubt; all of them missing
    // is. An empty route list also satisfies the test and gives the same text.
    if (std::all_of(routes.begin(), routes.end(), [](Use use) { return use == Use::noRoute; })) {
        return "部分无法验证";
    }
    if (contains(routes, {Use::virtualUplink})) {
        return "通用虚拟出口";
    }
    return "未见外部接管";
}

std::string NetworkCoexistence::pathDetails() const {
    std::vector<std::string> proxyLabels;
    // The resolvers used for sampling are not kept in the result, so the two titles are fixed here
    // and must stay in the order in which sampling visits them.
    for (auto resolver : {DiagnosticResolver::cloudflare, DiagnosticResolver::google}) {
        proxyLabels.emplace_back(DiagnosticResolver::title(resolver));
    }
    // The default routes come first and the resolver titles are appended, which mirrors the
    // lookups in sampleRoutes.
    std::vector<std::string> routeLabels = {"IPv4 默认", "IPv6 默认"};
    routeLabels.insert(routeLabels.end(), proxyLabels.begin(), proxyLabels.end());
    std::string text = "HTTPS 代理选择：" + labelled(proxy, proxyLabels, "会话外代理") + "。路由：" +
                       labelled(routes, routeLabels, "会话外 VPN/TUN 隧道") + "。";
    if (contains(routes, {Use::virtualUplink})) {
        text += "通用虚拟接口可作为正常上网出口。";
    }
    return text;
}

std::string NetworkCoexistence::details() const { return pathDetails() + std::string(line.detail()); }

std::string NetworkCoexistence::advice() const {
    // Evidence that is neither an answer nor silence, such as unchecked, sets neither flag and
    // gets the advice for the undecided case.
    bool lineAnswered = line == SelectedLineEvidence::responded || line == SelectedLineEvidence::appResponse;
    bool lineSilent = line == SelectedLineEvidence::noResponse;
    if (contains(proxy, {Use::external}) || contains(routes, {Use::external})) {
        return lineAnswered
                   ? "线路已有应答。如该配置符合预期，可保留现状。"
                   : "核对系统网络中的代理、VPN 和分流设置。确认可以暂停相关配置时，可对同一线路复查并比较结果。";
    }
    // Compares with the exact text that status returns, so the two must be changed together;
    // otherwise this branch would quietly stop matching.
    if (status() == "部分无法验证") {
        return "检查网络是否可用，并核对系统代理、自动代理和 VPN 设置，再复查。";
    }
    if (contains(routes, {Use::virtualUplink})) {
        return lineSilent ? "先复测所选节点。可与网络管理员核对虚拟出口的用途。"
                          : "如桥接、VLAN、聚合或拨号属于预期网络配置，可保留现状。";
    }
    return lineSilent ? "检查网络和所选节点，再复测同一线路。" : "网络或守护状态变化后可重新检查。";
}

// The bracketed positions are fixed text and nothing checks them against the lists. With no IPv6
// route, the route part reads "ordinary,noRoute,ordinary,ordinary".
std::string NetworkCoexistence::report() const {
    return "coexist proxy[1,2]=" + rawValues(proxy) + " route[v4,v6,1,2]=" + rawValues(routes) +
           " line=" + std::string(line.rawValue());
}

std::ostream& operator<<(std::ostream& out, NetworkCoexistence::PathUse use) { return out << use.rawValue(); }

std::ostream& operator<<(std::ostream& out, const NetworkCoexistence::RouteChoice& choice) {
    return out << choice.description();
}

}  // namespace tovek
