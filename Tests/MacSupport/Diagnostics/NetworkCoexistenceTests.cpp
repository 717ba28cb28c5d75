/*
 * Checks how proxy settings and routing state are read, reduced to choices and judged against the
 * owner of the running capture. Link records become type names and then a route choice, while
 * output of the `ip` tool and proxy entries become route and proxy choices. A sample holds these
 * choices, and attribution turns them into uses from which the status, advice, details and report
 * line are built. Positions carry the meaning throughout: two proxies by resolver, then routes for
 * the IPv4 default, the IPv6 default and the two resolvers. Scripted tools and fixed settings keep
 * most tests independent of the machine.
 */
#include <gtest/gtest.h>

#include <net/if_arp.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;
using platform::net::NetlinkLink;
using platform::net::NetlinkSnapshot;
using Coexistence = NetworkCoexistence;
using Use = Coexistence::PathUse;
using Proxy = Coexistence::ProxyChoice;
using Route = Coexistence::RouteChoice;

namespace {

constexpr unsigned short arpNone = 0xFFFE;  // ARPHRD_NONE: TUN, WireGuard, xfrm

// The pid, generation and revision are constant, so two results differ only in the arguments
// passed. The attribution test relies on this to change listenerKnown alone. Dereferencing the
// parsed Uuid requires the literal to stay well formed.
CaptureOwnership liveOn(std::string interface, std::optional<int> port, bool listenerKnown) {
    return CaptureOwnership::live({.pid = 4242,
                                   .generation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                                   .revision = 7,
                                   .interface = std::move(interface),
                                   .port = port,
                                   .listenerKnown = listenerKnown});
}

// The links a namespace might hold; the uplink "eth0" (index 2) is what layered devices sit on.
NetlinkSnapshot linkRecords() {
    NetlinkSnapshot snapshot;
    // Appends one record per call. The last argument is the index of the link underneath: 0 means
    // there is none, and a link may also name itself, which must end the chain just the same.
    auto add = [&](unsigned index, std::string name, std::string kind, unsigned short arp, unsigned lower) {
        snapshot.links.push_back(NetlinkLink{
            .index = index, .name = std::move(name), .arpType = arp, .kind = std::move(kind), .lowerIndex = lower});
    };
    add(1, "lo", "", ARPHRD_LOOPBACK, 0);
    add(2, "eth0", "", ARPHRD_ETHER, 2);  // hardware reports itself as its own link
    add(3, "utun3", "tun", arpNone, 0);
    add(4, "tun9", "tun", arpNone, 0);
    add(5, "tap0", "tun", ARPHRD_ETHER, 0);
    add(6, "wg0", "wireguard", arpNone, 0);
    add(7, "xfrm0", "xfrm", arpNone, 2);
    add(8, "vti0", "vti", ARPHRD_TUNNEL, 2);
    add(9, "vti6a", "vti6", ARPHRD_TUNNEL6, 2);
    add(10, "ipip0", "ipip", ARPHRD_TUNNEL, 2);
    add(11, "gre1", "gre", ARPHRD_IPGRE, 2);
    add(12, "ip6gre1", "ip6gre", 823, 2);
    add(13, "sit1", "sit", ARPHRD_SIT, 2);
    add(14, "br0", "bridge", ARPHRD_ETHER, 0);
    add(15, "eth0.7", "vlan", ARPHRD_ETHER, 2);
    // The kind is empty here, so the type name "PPP" can only come from the hardware type. The
    // same holds for "Ethernet" on eth0, while can0 and lo have hardware types that yield no name
    // at all.
    add(16, "bond0", "bond", ARPHRD_ETHER, 0);
    add(17, "ppp0", "", ARPHRD_PPP, 0);
    add(18, "vethA", "veth", ARPHRD_ETHER, 19);  // a pair in one namespace names each other
    add(19, "vethB", "veth", ARPHRD_ETHER, 18);
    add(20, "mv0", "macvlan", ARPHRD_ETHER, 2);
    add(21, "vx0", "vxlan", ARPHRD_ETHER, 0);
    add(22, "ip6tnl1", "ip6tnl", ARPHRD_TUNNEL6, 2);
    add(23, "can0", "", ARPHRD_CAN, 0);
    add(24, "utun5.3", "vlan", ARPHRD_ETHER, 25);  // a VLAN whose parent is not in this namespace's dump
    return snapshot;
}

TEST(NetworkCoexistenceLinks, NetlinkRecordsGiveTheChainOfTypesAndTheRouteChoice) {
    const auto snapshot = linkRecords();
    const std::optional<bool> no = false, yes = true, cannotTell = std::nullopt;
    struct Row {
        const char* name;
        std::optional<bool> kernel;  // what tv_routed_virtual_link says of such a device
        std::vector<std::string> types;
        Route expected;
    };
    // The type list follows the lower links. For xfrm0 (index 7) it gives "xfrm", moves to index 2
    // for "Ethernet", and stops because eth0 names itself. vethA goes from 18 to 19 and would
    // return to 18, so a link already visited must end the walk; the result has two entries. The
    // utun5.3 entry points to index 25, which is not among the records, and keeps just "vlan".
    const std::vector<Row> rows = {
        {"eth0", no, {"Ethernet"}, Route::ordinary()},
        {"utun3", no, {"tun"}, Route::tunnel("utun3")},
        {"tun9", no, {"tun"}, Route::tunnel("tun9")},
        {"tap0", no, {"tun"}, Route::tunnel("tap0")},
        {"wg0", no, {"wireguard"}, Route::tunnel("wg0")},
        {"xfrm0", no, {"xfrm", "Ethernet"}, Route::tunnel("xfrm0")},
        // IPsec over a tunnel hardware type: the tunnel rule comes before the kernel's verdict.
        {"vti0", yes, {"vti", "Ethernet"}, Route::tunnel("vti0")},
        {"vti6a", yes, {"vti6", "Ethernet"}, Route::tunnel("vti6a")},
        {"ipip0", yes, {"ipip", "Ethernet"}, Route::virtualUplink()},
        {"ipip0", cannotTell, {"ipip", "Ethernet"}, Route::virtualUplink()},
        {"gre1", yes, {"gre", "Ethernet"}, Route::virtualUplink()},
        {"ip6gre1", yes, {"ip6gre", "Ethernet"}, Route::virtualUplink()},
        {"sit1", cannotTell, {"sit", "Ethernet"}, Route::virtualUplink()},
        {"br0", yes, {"bridge"}, Route::virtualUplink()},
        {"br0", cannotTell, {"bridge"}, Route::unknown()},
        {"eth0.7", cannotTell, {"vlan", "Ethernet"}, Route::virtualUplink()},
        {"bond0", no, {"bond"}, Route::virtualUplink()},
        {"ppp0", yes, {"PPP"}, Route::virtualUplink()},
        {"vethA", no, {"Ethernet", "Ethernet"}, Route::ordinary()},
        {"mv0", no, {"Ethernet", "Ethernet"}, Route::ordinary()},
        {"mv0", cannotTell, {"Ethernet", "Ethernet"}, Route::unknown()},
        {"vx0", no, {"Ethernet"}, Route::ordinary()},
        {"ip6tnl1", yes, {"ip6tnl", "Ethernet"}, Route::virtualUplink()},
        {"ip6tnl1", no, {"ip6tnl", "Ethernet"}, Route::unknown()},
        {"can0", no, {}, Route::unknown()},
        {"lo", no, {}, Route::unknown()},
        {"utun5.3", no, {"vlan"}, Route::virtualUplink()},
        {"missing", cannotTell, {}, Route::unknown()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto types = Coexistence::linkTypes(snapshot, row.name);
        EXPECT_EQ(types, row.types);
        // The list computed above is passed on instead of the expected one, so a row covers both
        // stages together. The kernel's answer is supplied by the table, which allows one device
        // to be tried with different verdicts: br0 is a virtual uplink on yes but unknown when the
        // kernel cannot tell.
        EXPECT_EQ(Coexistence::classifyLink(row.name, row.kernel, types), row.expected);
    }
}

TEST(NetworkCoexistenceLinks, TheChainStopsAfterTwelveTypes) {
    NetlinkSnapshot snapshot;
    // Each link points to the next index, so no link repeats and the guard against cycles cannot
    // be what ends the walk. Without the limit the list would have 20 entries; with it, the walk
    // ends at v12.
    for (unsigned index = 1; index <= 20; ++index) {
        snapshot.links.push_back(NetlinkLink{.index = index,
                                             .name = "v" + std::to_string(index),
                                             .arpType = ARPHRD_ETHER,
                                             .kind = "vlan",
                                             .lowerIndex = index + 1});
    }
    EXPECT_EQ(Coexistence::linkTypes(snapshot, "v1"), std::vector<std::string>(12, "vlan"));
}

TEST(NetworkCoexistenceLinks, TheSystemConfigurationTypeNamesDecideAlike) {
    const std::optional<bool> no = false, yes = true, cannotTell = std::nullopt;
    EXPECT_EQ(Coexistence::classifyLink("en0", no, {"IEEE80211"}), Route::ordinary());
    EXPECT_EQ(Coexistence::classifyLink("en0", no, {"Ethernet"}), Route::ordinary());
    // A bridge is a virtual uplink by the kernel's word even when its configured type is Ethernet.
    EXPECT_EQ(Coexistence::classifyLink("bridge0", yes, {"Ethernet"}), Route::virtualUplink());
    // The name alone is enough here, as there are no types and no verdict. The next two checks
    // show how strict the pattern is: "utun" has no number and "utun3x" has a trailing letter, so
    // both are judged by their types instead.
    EXPECT_EQ(Coexistence::classifyLink("utun3", cannotTell, {}), Route::tunnel("utun3"));
    EXPECT_EQ(Coexistence::classifyLink("utun", no, {"Ethernet"}), Route::ordinary());
    EXPECT_EQ(Coexistence::classifyLink("utun3x", no, {"Ethernet"}), Route::ordinary());
    // These types win over the kernel's yes, which would otherwise make the link a virtual uplink.
    // The order of the rules matters: a tunnel has to be recognised before the verdict is
    // consulted.
    for (const char* type : {"IPSec", "L2TP", "PPTP"}) {
        EXPECT_EQ(Coexistence::classifyLink("ppp1", yes, {type, "Ethernet"}), Route::tunnel("ppp1")) << type;
    }
    // The deciding type stands second and the kernel says no, so the whole list must be searched
    // and a match must outrank the verdict. Looking at the first type alone would call these links
    // ordinary.
    for (const char* type : {"PPP", "6to4", "VLAN", "Bond"}) {
        EXPECT_EQ(Coexistence::classifyLink("x0", no, {"Ethernet", type}), Route::virtualUplink()) << type;
    }
    // Ethernet counts as ordinary only with a definite no from the kernel. When the kernel cannot
    // tell, the link might still be virtual, so the answer is unknown.
    EXPECT_EQ(Coexistence::classifyLink("en5", cannotTell, {"Ethernet"}), Route::unknown());
    EXPECT_EQ(Coexistence::classifyLink("en5", no, {}), Route::unknown());
    // One unrecognised type in the list is enough to prevent an ordinary result, even next to
    // Ethernet and with the kernel's no.
    EXPECT_EQ(Coexistence::classifyLink("fw0", no, {"FireWire", "Ethernet"}), Route::unknown());
}

TEST(NetworkCoexistenceLinks, AnInterfaceWithoutAnIndexIsUnknown) {
    // This asks the real system, so the result depends on no interface of that name existing on
    // the machine running the test. The empty name must end the same way and not as an error.
    EXPECT_EQ(Coexistence::classifyInterface("tvk-absent-9"), Route::unknown());
    EXPECT_EQ(Coexistence::classifyInterface(""), Route::unknown());
}

TEST(NetworkCoexistenceRules, ProxyOwnership) {
    struct Row {
        // The third argument of an endpoint choice tells whether it can be the session's own kind
        // of proxy; proxyChoice sets it for http and https entries and clears it for socks. With
        // it cleared, even the matching address and port stay unowned.
        Proxy choice;
        CaptureOwnership owner;
        Use expected;
    };
    const auto own = liveOn("utun3", 18080, true);
    const std::vector<Row> rows = {
        {Proxy::direct(), own, Use::direct},
        {Proxy::direct(), CaptureOwnership::unknown(), Use::direct},
        {Proxy::pac(), CaptureOwnership::idle(), Use::unresolved},
        {Proxy::unknown(), own, Use::unknown},
        {Proxy::endpoint("127.0.0.1", 18080, true), CaptureOwnership::idle(), Use::external},
        {Proxy::endpoint("203.0.113.9", 8080, true), CaptureOwnership::unknown(), Use::external},
        {Proxy::endpoint("127.0.0.1", 18080, true), CaptureOwnership::unknown(), Use::unownedProxy},
        {Proxy::endpoint("proxy.example", 8080, true), CaptureOwnership::unknown(), Use::unownedProxy},
        {Proxy::endpoint("127.0.0.1", 18080, true), own, Use::own},
        {Proxy::endpoint("127.0.0.1", 18081, true), own, Use::external},
        {Proxy::endpoint("127.0.0.1", 18080, true), liveOn("utun3", std::nullopt, true), Use::external},
        {Proxy::endpoint("127.0.0.1", 18080, true), liveOn("utun3", std::nullopt, false), Use::unownedProxy},
        {Proxy::endpoint("127.0.0.1", 18080, false), own, Use::unownedProxy},
        {Proxy::endpoint("203.0.113.9", 18080, true), own, Use::external},
        {Proxy::endpoint("::FFFF:127.0.0.1", 18080, true), own, Use::unownedProxy},
        {Proxy::endpoint("::1", 18080, true), own, Use::external},
        {Proxy::endpoint("localhost", 18080, true), own, Use::unownedProxy},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].choice.use(rows[i].owner), rows[i].expected) << "row " << i << " " << rows[i].choice.host;
    }
}

TEST(NetworkCoexistenceRules, RouteOwnershipAndAChangeOfOwnerBetweenTheReads) {
    const auto own = liveOn("utun3", 18080, true);
    // A tunnel is matched by interface name against the live capture. An idle state proves that
    // the tunnel belongs to someone else, whereas an unknown state proves nothing, hence external
    // in one case and unownedTunnel in the other.
    EXPECT_EQ(Route::tunnel("utun3").use(own), Use::own);
    EXPECT_EQ(Route::tunnel("utun4").use(own), Use::external);
    EXPECT_EQ(Route::tunnel("utun3").use(CaptureOwnership::idle()), Use::external);
    EXPECT_EQ(Route::tunnel("utun3").use(CaptureOwnership::unknown()), Use::unownedTunnel);
    // These four choices involve no tunnel that could belong to anyone, so the owner must not
    // influence them.
    for (const auto& owner : {own, CaptureOwnership::idle(), CaptureOwnership::unknown()}) {
        EXPECT_EQ(Route::ordinary().use(owner), Use::ordinary);
        EXPECT_EQ(Route::noRoute().use(owner), Use::noRoute);
        EXPECT_EQ(Route::unknown().use(owner), Use::unknown);
        EXPECT_EQ(Route::virtualUplink().use(owner), Use::virtualUplink);
    }

    Coexistence::Sample sample{
        .proxy = {Proxy::endpoint("127.0.0.1", 18080, true), Proxy::direct()},
        .routes = {Route::tunnel("utun3"), Route::noRoute(), Route::tunnel("utun3"), Route::ordinary()}};
    // The arguments are the owner read before and after the sample was taken. Only when both are
    // equal is the owner trusted for judging the choices in between.
    auto steady = sample.attributed(own, own);
    EXPECT_EQ(steady.proxy, (std::vector<Use>{Use::own, Use::direct}));
    EXPECT_EQ(steady.routes, (std::vector<Use>{Use::own, Use::noRoute, Use::own, Use::ordinary}));
    // Attribution knows nothing about whether the selected line answered, so it leaves this at its
    // starting value.
    EXPECT_EQ(steady.line, SelectedLineEvidence::unchecked);

    // Two live values that differ only in listenerKnown are another owner: everything is judged as unknown.
    auto changed = sample.attributed(own, liveOn("utun3", 18080, false));
    EXPECT_EQ(changed.proxy, (std::vector<Use>{Use::unownedProxy, Use::direct}));
    EXPECT_EQ(changed.routes, (std::vector<Use>{Use::unownedTunnel, Use::noRoute, Use::unownedTunnel, Use::ordinary}));
    // Comparing with the earlier result shows that the kind of change does not matter: from idle
    // to live gives the same uses as a live value that merely lost listenerKnown. Choices that do
    // not depend on the owner, such as direct and noRoute, keep their meaning.
    EXPECT_EQ(sample.attributed(CaptureOwnership::idle(), own), changed);
}

// Sets the uses directly, bypassing sampling and attribution, so the text tests can also build
// combinations that would be hard to produce from real settings and routes.
Coexistence coexistence(std::vector<Use> proxy, std::vector<Use> routes,
                        SelectedLineEvidence line = SelectedLineEvidence::unchecked) {
    Coexistence result;
    result.proxy = std::move(proxy);
    result.routes = std::move(routes);
    result.line = line;
    return result;
}

TEST(NetworkCoexistenceTexts, TheExamplesRead) {
    // Only the IPv6 default lacks a route here, and this counts as normal: the status stays at its
    // undisturbed text. A network with IPv4 alone must not be reported as a problem.
    auto wifi = coexistence({Use::direct, Use::direct}, {Use::ordinary, Use::noRoute, Use::ordinary, Use::ordinary});
    EXPECT_EQ(wifi.pathDetails(),
              "HTTPS 代理选择：Cloudflare 直连或已绕过代理、Google 直连或已绕过代理。"
              "路由：IPv4 默认 普通网络接口、IPv6 默认 无可用路由、Cloudflare 普通网络接口、Google 普通网络接口。");
    EXPECT_EQ(wifi.report(),
              "coexist proxy[1,2]=direct,direct route[v4,v6,1,2]=ordinary,noRoute,ordinary,ordinary line=unchecked");
    EXPECT_EQ(wifi.status(), "未见外部接管");
    EXPECT_EQ(wifi.advice(), "网络或守护状态变化后可重新检查。");
    EXPECT_EQ(wifi.details(),
              wifi.pathDetails() + std::string(SelectedLineEvidence(SelectedLineEvidence::unchecked).detail()));

    // Direct proxies with unknown routes are the shape proxyBeforeStart returns, since it looks up
    // no routes; its own test further down expects this same report line.
    auto quick = coexistence({Use::direct, Use::direct}, {Use::unknown, Use::unknown, Use::unknown, Use::unknown});
    EXPECT_EQ(quick.report(),
              "coexist proxy[1,2]=direct,direct route[v4,v6,1,2]=unknown,unknown,unknown,unknown line=unchecked");

    // With no route in any of the four positions there is nothing to judge, so the status changes
    // to partly unverifiable although each single noRoute is harmless, as in the example above.
    auto cutOff = coexistence({Use::direct, Use::direct}, {Use::noRoute, Use::noRoute, Use::noRoute, Use::noRoute});
    EXPECT_EQ(cutOff.status(), "部分无法验证");
    EXPECT_EQ(cutOff.advice(), "检查网络是否可用，并核对系统代理、自动代理和 VPN 设置，再复查。");

    // The same use is worded by position: external reads as a proxy outside the session in the
    // first list and as a VPN/TUN tunnel in the second. The closing sentence about virtual
    // interfaces is added because one route is a virtualUplink; the first example has none and
    // lacks it.
    auto taken = coexistence({Use::external, Use::direct}, {Use::external, Use::noRoute, Use::virtualUplink, Use::own},
                             SelectedLineEvidence::responded);
    EXPECT_EQ(
        taken.pathDetails(),
        "HTTPS 代理选择：Cloudflare 会话外代理、Google 直连或已绕过代理。"
        "路由：IPv4 默认 会话外 VPN/TUN 隧道、IPv6 默认 无可用路由、Cloudflare 通用虚拟出口、Google 本次托维连接。"
        "通用虚拟接口可作为正常上网出口。");
    EXPECT_EQ(taken.report(),
              "coexist proxy[1,2]=external,direct route[v4,v6,1,2]=external,noRoute,virtualUplink,own line=responded");
}

TEST(NetworkCoexistenceTexts, StatusAndAdviceFirstMatchWins) {
    using L = SelectedLineEvidence;
    struct Row {
        std::vector<Use> proxy, routes;
        L line;
        const char* status;
        const char* advice;
    };
    const std::vector<Use> plain = {Use::ordinary, Use::noRoute, Use::ordinary, Use::ordinary};
    const std::vector<Use> uplink = {Use::virtualUplink, Use::noRoute, Use::ordinary, Use::ordinary};
    const char* review = "核对系统网络中的代理、VPN 和分流设置。确认可以暂停相关配置时，可对同一线路复查并比较结果。";
    const char* keep = "线路已有应答。如该配置符合预期，可保留现状。";
    // The order of precedence is an external proxy together with an external tunnel, the proxy
    // alone, the tunnel alone, anything unverifiable, a virtual uplink, and last nothing found. In
    // the third row an unknown route loses to the external tunnel, and in the fifth an unresolved
    // proxy beats the uplink. Line evidence never alters the status but picks the advice:
    // responded and appResponse allow an external configuration to stay, while noResponse and
    // unchecked ask for it to be checked. An empty route list counts as unverifiable, not as free
    // of findings.
    const std::vector<Row> rows = {
        {{Use::external, Use::direct},
         {Use::external, Use::noRoute, Use::ordinary, Use::ordinary},
         L::unchecked,
         "会话外代理与隧道路由",
         review},
        {{Use::external, Use::direct}, plain, L::responded, "系统选用了会话外代理", keep},
        {{Use::direct, Use::direct},
         {Use::ordinary, Use::external, Use::unknown, Use::ordinary},
         L::appResponse,
         "会话外隧道承载路由",
         keep},
        {{Use::direct, Use::direct},
         {Use::ordinary, Use::external, Use::ordinary, Use::ordinary},
         L::noResponse,
         "会话外隧道承载路由",
         review},
        {{Use::unresolved, Use::direct},
         uplink,
         L::noResponse,
         "部分无法验证",
         "检查网络是否可用，并核对系统代理、自动代理和 VPN 设置，再复查。"},
        {{Use::direct, Use::unownedProxy},
         plain,
         L::unchecked,
         "部分无法验证",
         "检查网络是否可用，并核对系统代理、自动代理和 VPN 设置，再复查。"},
        {{Use::direct, Use::direct},
         {Use::unownedTunnel, Use::noRoute, Use::ordinary, Use::ordinary},
         L::unchecked,
         "部分无法验证",
         "检查网络是否可用，并核对系统代理、自动代理和 VPN 设置，再复查。"},
        {{Use::direct, Use::direct},
         {},
         L::unchecked,
         "部分无法验证",
         "检查网络是否可用，并核对系统代理、自动代理和 VPN 设置，再复查。"},
        {{Use::direct, Use::direct},
         uplink,
         L::noResponse,
         "通用虚拟出口",
         "先复测所选节点。可与网络管理员核对虚拟出口的用途。"},
        {{Use::direct, Use::own},
         uplink,
         L::responded,
         "通用虚拟出口",
         "如桥接、VLAN、聚合或拨号属于预期网络配置，可保留现状。"},
        {{Use::own, Use::own},
         {Use::own, Use::noRoute, Use::own, Use::own},
         L::noResponse,
         "未见外部接管",
         "检查网络和所选节点，再复测同一线路。"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto value = coexistence(rows[i].proxy, rows[i].routes, rows[i].line);
        EXPECT_EQ(value.status(), rows[i].status) << "row " << i;
        EXPECT_EQ(value.advice(), rows[i].advice) << "row " << i;
    }
}

TEST(NetworkCoexistenceTexts, EveryUseHasItsNameAndDescription) {
    // The names appear in the report line, so renaming one changes that line's format. The
    // description of external is neutral because the wording for a proxy or a tunnel is chosen by
    // pathDetails, as the earlier example shows.
    const std::vector<std::pair<Use, std::pair<const char*, const char*>>> uses = {
        {Use::direct, {"direct", "直连或已绕过代理"}},
        {Use::ordinary, {"ordinary", "普通网络接口"}},
        {Use::virtualUplink, {"virtualUplink", "通用虚拟出口"}},
        {Use::own, {"own", "本次托维连接"}},
        {Use::external, {"external", "当前会话外"}},
        {Use::unownedProxy, {"unownedProxy", "已选择代理，归属无法验证"}},
        {Use::unownedTunnel, {"unownedTunnel", "隧道承载路由，归属无法验证"}},
        {Use::unresolved, {"unresolved", "自动代理未决"}},
        {Use::unknown, {"unknown", "无法验证"}},
        {Use::noRoute, {"noRoute", "无可用路由"}},
    };
    for (const auto& [use, texts] : uses) {
        EXPECT_EQ(use.rawValue(), texts.first);
        EXPECT_EQ(use.description(), texts.second);
    }
}

}  // namespace

namespace {

// Answers each `ip` call from a script keyed by its arguments; a missing key is a tool that cannot start.
class ScriptedIp final : public CommandRunning {
public:
    // Keys are the arguments joined with single spaces, without the tool's path, and must match
    // the call exactly. An option added to the real command therefore turns the scripted answer
    // into a failure to start.
    std::map<std::string, CommandResult> answers;
    // Holds path and arguments in call order, so a test can check which tool was run as well as
    // the sequence.
    std::vector<std::string> calls;

    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
        std::string key;
        for (const auto& argument : arguments) {
            key += (key.empty() ? "" : " ") + argument;
        }
        // Recorded before the lookup, so a call that then throws is still listed. The route test
        // needs this to see the fourth lookup, which has no answer.
        calls.push_back(path + " " + key);
        auto found = answers.find(key);
        if (found == answers.end()) {
            // Models a tool that could not be started, which is distinct from one that ran and
            // returned a non-zero status. The caller under test has to turn the exception into an
            // unknown route.
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
        }
        return found->second;
    }
};

// Stands in for classifyInterface, so the tests of routes need no such devices on the machine. It
// is looser than the real rule, accepting whatever begins with "utun".
Route byName(const std::string& interface) {
    if (interface.starts_with("utun")) {
        return Route::tunnel(interface);
    }
    return interface == "br0" ? Route::virtualUplink() : Route::ordinary();
}

TEST(NetworkCoexistenceRoutes, TheToolsAnswersBecomeRouteChoices) {
    struct Row {
        CommandResult result;
        Route expected;
    };
    // Each result is an exit status and the tool's text. Status 0 with empty output or an empty
    // array means no route, and so do blackhole, unreachable and prohibit entries, which name no
    // device. Status 2 with an RTNETLINK answer is also no route, since the kernel was asked and
    // refused, but status 1 with a usage error is unknown. JSON of the wrong shape, a missing or
    // empty "dev" and a metric that is not a number give unknown rather than a guess. In the
    // second row metric 50 beats 600, so utun7 is chosen although eth0 is listed first.
    const std::vector<Row> rows = {
        {{0, R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])"
             "\n"},
         Route::ordinary()},
        // The lowest metric is the entry in use.
        {{0, R"([{"dst":"default","dev":"eth0","metric":600},{"dst":"default","dev":"utun7","metric":50}])"},
         Route::tunnel("utun7")},
        {{0,
          R"([{"dst":"1.1.1.1","gateway":"10.0.0.1","dev":"br0","prefsrc":"10.0.0.2","flags":[],"uid":0,"cache":[]}])"},
         Route::virtualUplink()},
        {{0, ""}, Route::noRoute()},
        {{0, "[]\n"}, Route::noRoute()},
        {{0, R"([{"type":"blackhole","dst":"default","flags":[]}])"}, Route::noRoute()},
        {{0, R"([{"type":"unreachable","dst":"default","metric":10,"flags":[]}])"}, Route::noRoute()},
        {{0, R"([{"type":"prohibit","dst":"default","flags":[]}])"}, Route::noRoute()},
        {{2, "RTNETLINK answers: Network is unreachable\n"}, Route::noRoute()},
        {{2, "RTNETLINK answers: No route to host\n"}, Route::noRoute()},
        {{2, "RTNETLINK answers: Permission denied\n"}, Route::noRoute()},
        {{2, "RTNETLINK answers: Invalid argument\n"}, Route::noRoute()},
        {{1, "Error: any valid prefix is expected rather than \"x\".\n"}, Route::unknown()},
        {{0, "not json"}, Route::unknown()},
        {{0, R"({"dev":"eth0"})"}, Route::unknown()},
        {{0, R"([{"dst":"default","gateway":"192.0.2.1"}])"}, Route::unknown()},
        {{0, R"([{"dst":"default","dev":""}])"}, Route::unknown()},
        {{0, R"([{"dst":"default","dev":"eth0","metric":"high"}])"}, Route::unknown()},
        {{0, R"([7])"}, Route::unknown()},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(Coexistence::routeChoice(rows[i].result, byName), rows[i].expected) << "row " << i;
    }
}

TEST(NetworkCoexistenceRoutes, FourLookupsInOrderEachInterfaceClassifiedOnce) {
    ScriptedIp ip;
    // The keys and expected calls below take the addresses from this list, so they follow its
    // order instead of repeating the literals.
    const auto resolvers = DiagnosticResolver::allCases(PublicResolvers());
    ip.answers["-j -4 route show default"] = {0, R"([{"dst":"default","dev":"eth0"}])"};
    // Success with no output is the answer for an absent IPv6 default. It gives noRoute, unlike
    // the lookup without a script, which gives unknown.
    ip.answers["-j -6 route show default"] = {0, ""};
    ip.answers["-j route get " + resolvers[0].rawValue()] = {0, R"([{"dst":"x","dev":"eth0"}])"};
    // The second resolver's lookup cannot run: only that position is unknown.
    int classified = 0;
    // Counts the calls before passing them on. Two lookups return eth0, the IPv4 default and the
    // first resolver's, yet the count must be 1, so a classification is kept and reused by name
    // within one sample.
    auto counting = [&](const std::string& interface) {
        ++classified;
        return byName(interface);
    };
    auto routes = Coexistence::sampleRoutes(PublicResolvers(), ip, counting);
    EXPECT_EQ(routes, (std::vector<Route>{Route::ordinary(), Route::noRoute(), Route::ordinary(), Route::unknown()}));
    EXPECT_EQ(classified, 1);
    // The order is part of the contract, because the resulting routes carry no labels and later
    // stages read them by position. One failed lookup must not shorten the list or stop the
    // others.
    EXPECT_EQ(ip.calls, (std::vector<std::string>{"/usr/sbin/ip -j -4 route show default",
                                                  "/usr/sbin/ip -j -6 route show default",
                                                  "/usr/sbin/ip -j route get " + resolvers[0].rawValue(),
                                                  "/usr/sbin/ip -j route get " + resolvers[1].rawValue()}));
}

}  // namespace

namespace {

// Settings that answer every URL with the same entries.
class FixedSettings final : public ProxySettings {
public:
    // A missing answer and an empty list are different inputs, and the table below tries both;
    // each must come out as unknown and not as direct.
    std::optional<std::vector<ProxyEntry>> answer;
    std::optional<bool> discovery;
    // The URL is ignored, so both resolvers receive the same choice whenever a whole sample is
    // taken from these settings.
    std::optional<std::vector<ProxyEntry>> proxiesFor(const std::string&) const override { return answer; }
    std::optional<bool> autoDiscovery() const override { return discovery; }
};

TEST(NetworkCoexistenceProxies, TheFirstEntryOfTheAnswerDecides) {
    using Type = ProxyEntry::Type;
    struct Row {
        std::optional<std::vector<ProxyEntry>> answer;
        std::optional<bool> discovery;
        Proxy expected;
    };
    const ProxyEntry local{Type::http, "127.0.0.1", 18080};
    // Only the first entry counts: a proxy followed by none is that endpoint, and none followed by
    // a proxy is direct. Discovery set to true turns none into pac, while false or absent leaves
    // it direct. A port must lie between 1 and 65535, so 0 and 65536 are unknown, as are a missing
    // port and an empty or missing host. A socks entry gives an endpoint with its last argument
    // false, which later keeps it from being taken for the session's own.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{std::nullopt, "127.0.0.1", 8080}}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{Type::none, {}, {}}}, std::nullopt, Proxy::direct()},
        {std::vector<ProxyEntry>{{Type::none, {}, {}}}, false, Proxy::direct()},
        {std::vector<ProxyEntry>{{Type::none, {}, {}}}, true, Proxy::pac()},
        {std::vector<ProxyEntry>{{Type::autoConfigurationURL, {}, {}}}, std::nullopt, Proxy::pac()},
        {std::vector<ProxyEntry>{{Type::autoConfigurationScript, {}, {}}}, std::nullopt, Proxy::pac()},
        {std::vector<ProxyEntry>{local, {Type::none, {}, {}}}, std::nullopt, Proxy::endpoint("127.0.0.1", 18080, true)},
        {std::vector<ProxyEntry>{{Type::none, {}, {}}, local}, std::nullopt, Proxy::direct()},
        {std::vector<ProxyEntry>{{Type::https, "proxy.example", 443}}, std::nullopt,
         Proxy::endpoint("proxy.example", 443, true)},
        {std::vector<ProxyEntry>{{Type::socks, "127.0.0.1", 1080}}, std::nullopt,
         Proxy::endpoint("127.0.0.1", 1080, false)},
        {std::vector<ProxyEntry>{{Type::http, "", 8080}}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{Type::http, std::nullopt, 8080}}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{Type::http, "127.0.0.1", 0}}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{Type::http, "127.0.0.1", 65536}}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{Type::http, "127.0.0.1", std::nullopt}}, std::nullopt, Proxy::unknown()},
        {std::vector<ProxyEntry>{{Type::other, "127.0.0.1", 8080}}, std::nullopt, Proxy::unknown()},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FixedSettings settings;
        settings.answer = rows[i].answer;
        settings.discovery = rows[i].discovery;
        EXPECT_EQ(Coexistence::proxyChoice("https://192.0.2.1/dns-query", &settings), rows[i].expected) << "row " << i;
    }
    // Null stands for settings that could not be read. This is unknown here, whereas requestProxy
    // answers null with a direct connection, because a probe has to be sent somehow but a finding
    // must not be invented.
    EXPECT_EQ(Coexistence::proxyChoice("https://192.0.2.1/dns-query", nullptr), Proxy::unknown());
}

TEST(NetworkCoexistenceProxies, TheQuickEvidenceAndTheWholeSample) {
    FixedSettings direct;
    direct.answer = std::vector<ProxyEntry>{{ProxyEntry::Type::none, {}, {}}};
    // Nothing here supplies a route source, so the four routes are unknown by design and say
    // nothing about the machine. The proxies are already judged, with an idle owner standing for a
    // session that has not started.
    EXPECT_EQ(Coexistence::proxyBeforeStart(PublicResolvers(), CaptureOwnership::idle(), &direct).report(),
              "coexist proxy[1,2]=direct,direct route[v4,v6,1,2]=unknown,unknown,unknown,unknown line=unchecked");
    EXPECT_EQ(Coexistence::proxyBeforeStart(PublicResolvers(), CaptureOwnership::idle(), nullptr).report(),
              "coexist proxy[1,2]=unknown,unknown route[v4,v6,1,2]=unknown,unknown,unknown,unknown line=unchecked");

    FixedSettings discovery;
    discovery.answer = direct.answer;
    discovery.discovery = true;
    ScriptedIp ip;  // no tool runs: every route unknown
    // Since no lookup can run, no interface name is ever found and byName is not called. The
    // failures stay confined to the routes, and the proxy choices are still read.
    auto taken = Coexistence::sample(PublicResolvers(), &discovery, ip, byName);
    EXPECT_EQ(taken.proxy, (std::vector<Proxy>{Proxy::pac(), Proxy::pac()}));
    EXPECT_EQ(taken.routes, std::vector<Route>(4, Route::unknown()));
    // Here pac turns into unresolved, which ends up as the unverifiable status: the automatic
    // configuration is not evaluated, so which proxy it would pick remains open.
    EXPECT_EQ(taken.attributed(CaptureOwnership::idle(), CaptureOwnership::idle()).proxy,
              (std::vector<Use>{Use::unresolved, Use::unresolved}));
}

TEST(NetworkCoexistenceProxies, TheApplicationsSampleRunsOnTheWorkerPoolAndEndsOnlyByCancellation) {
    rt::Runtime runtime;
    // Held by shared pointer because this form of sample is awaited and its work needs the
    // settings while it runs. The same object serves the cancelled run below.
    auto settings = std::make_shared<FixedSettings>();
    settings->answer = std::vector<ProxyEntry>{{ProxyEntry::Type::https, "127.0.0.1", 18080}};
    const auto taken = rt::blockOn(runtime, Coexistence::sample(PublicResolvers(), settings));
    EXPECT_EQ(taken.proxy, (std::vector<Proxy>{Proxy::endpoint("127.0.0.1", 18080, true),
                                               Proxy::endpoint("127.0.0.1", 18080, true)}));
    // Only the number can be checked, since the kinds of route vary from one machine to another.
    // Four must come back whether or not the `ip` tool works there.
    EXPECT_EQ(taken.routes.size(), 4u);  // this machine's own routes
    EXPECT_EQ(rt::blockOn(runtime, Coexistence::sample(PublicResolvers(), nullptr)).proxy,
              std::vector<Proxy>(2, Proxy::unknown()));

    // The closure is a named variable, not a temporary, because a coroutine lambda reads its
    // captures from the closure object. That object has to stay alive until the coroutine has
    // finished.
    auto cancelledFirst = [settings]() -> rt::Awaitable<Coexistence::Sample> {
        // Cancelling its own task before the sample is awaited makes the outcome independent of
        // timing. The sample must then end with CancellationError; returning a result full of
        // unknowns would make a cancelled check look like a finished one.
        rt::currentTask()->cancel();
        co_return co_await Coexistence::sample(PublicResolvers(), settings);
    };
    EXPECT_THROW(rt::blockOn(runtime, cancelledFirst), rt::CancellationError);
}

}  // namespace
