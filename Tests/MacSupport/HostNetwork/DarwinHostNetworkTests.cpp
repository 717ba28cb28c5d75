// The Darwin back end against canned macOS tool output: the exact argument lists and the parsing.

#include <gtest/gtest.h>

#include "MacSupport/Network/DarwinHostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupportTestSupport.hpp"
#include "ScriptedCommands.hpp"

using tovek::DarwinHostNetwork;
using tovek::PeerBypassRoute;
using tovek::PhysicalInterfacePattern;
using tovek::PhysicalPath;
using tovek::RouteState;
using tovek::ScopedPhysicalRoute;
using tovek::fixtures::macErrorCode;
using tovek::fixtures::ScriptedCommands;
using Arguments = std::vector<std::string>;

namespace {

// The pattern that the path and route constructors below take as their last argument, so expected
// values are built under the Darwin interface rule.
const auto& darwin = PhysicalInterfacePattern::darwin();

// Builds a successful reply of `route -n get`. An empty gateway drops the whole gateway line
// instead of printing a blank one, which is how a route without a next hop is represented here.
// The metrics table after the flags is kept so the parser has to cope with text that is not in
// "key: value" form.
std::string routeGet(const std::string& destination, const std::string& gateway, const std::string& interface,
                     const std::string& flags) {
    std::string text = "   route to: " + destination + "\ndestination: " + destination + "\n";
    if (!gateway.empty()) text += "    gateway: " + gateway + "\n";
    return text + "  interface: " + interface + "\n      flags: " + flags +
           "\n recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
           "       0         0         0         0         0         0      1500         0\n";
}

// The irregular spacing is deliberate input: the second service has extra spaces before its name
// and a space and tab after it, yet must come out as "Thunderbolt Bridge". Blank lines separate
// only some entries, and one hardware line precedes the first numbered service.
const char* serviceOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(Hardware Port: Ethernet, Device: en3)\n"
    "(1) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(2)   Thunderbolt Bridge \t\n"
    "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n"
    "\n"
    "(3) USB 10/100/1000 LAN\n"
    "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n";

}  // namespace

// The service name has to belong to en0, the IPv4 default, while en7 is kept only as the IPv6
// default. The argument lists are compared exactly: here `-inet6` comes before `-n`, whereas the
// peer and gateway lookups further down put it after `get`.
TEST(DarwinHostNetwork, DiscoveryRunsRouteTwiceAndNetworksetupOnce) {
    ScriptedCommands commands;
    commands
        .expect("/sbin/route", {"-n", "get", "default"},
                {0, routeGet("default", "192.168.1.1", "en0", "<UP,GATEWAY,DONE,STATIC,PRCLONING>")})
        .expect("/sbin/route", {"-inet6", "-n", "get", "default"},
                {0, routeGet("default", "fe80::1%en7", "en7", "<UP,GATEWAY,DONE,STATIC>")})
        .expect("/usr/sbin/networksetup", {"-listnetworkserviceorder"}, {0, serviceOrder});
    DarwinHostNetwork host(commands);
    auto path = PhysicalPath::discover(host);
    // finished() catches a scripted command that was not run; the last command that did run is
    // printed to show where the sequence stopped.
    EXPECT_TRUE(commands.finished()) << commands.ran().back();
    EXPECT_EQ(path, PhysicalPath("en0", "Wi-Fi", PhysicalPath::Defaults{"en0", "en7"}, darwin));
}

TEST(DarwinHostNetwork, ADefaultRouteIntoTheTunnelOrNoneLeavesTheFamilyOut) {
    struct Case {
        tovek::CommandResult result;
        std::optional<std::string> interface;
    };
    // Three replies give no interface for different reasons: the route leaves by a tunnel, the
    // tool exits with 1, or it exits with 0 but prints no interface line. The bridge0 row shows
    // that the filter is not limited to names starting with "en".
    const Case cases[] = {
        {{0, routeGet("default", "", "utun4", "<UP,DONE,STATIC>")}, std::nullopt},
        {{1, "route: writing to routing socket: not in table\n"}, std::nullopt},
        {{0, "destination: default\n"}, std::nullopt},
        {{0, routeGet("default", "10.0.0.1", "bridge0", "<UP,GATEWAY>")}, "bridge0"},
    };
    for (const auto& c : cases) {
        ScriptedCommands commands;
        commands.expect("/sbin/route", {"-n", "get", "default"}, c.result);
        DarwinHostNetwork host(commands);
        EXPECT_EQ(host.defaultRouteInterface(false), c.interface) << c.result.output;
    }
}

// The expected column holds either a service name or an error code, because serviceOf returns the
// first and throws the second. A hardware line belongs to the numbered line before it, so en0
// resolves to "Wi-Fi", while en1, which appears nowhere, fails with the same code as en3.
TEST(DarwinHostNetwork, TheServiceIsTheOneWhoseHardwareLineShowsTheDevice) {
    struct Case {
        const char* interface;
        const char* expected;
    };
    // en3's hardware line comes before any service line: it names no service.
    const Case cases[] = {{"en0", "Wi-Fi"},
                          {"bridge0", "Thunderbolt Bridge"},
                          {"en7", "USB 10/100/1000 LAN"},
                          {"en3", "NETWORK_SERVICE_NOT_FOUND"},
                          {"en1", "NETWORK_SERVICE_NOT_FOUND"}};
    for (const auto& c : cases) {
        ScriptedCommands commands;
        commands.expect("/usr/sbin/networksetup", {"-listnetworkserviceorder"}, {0, serviceOrder});
        DarwinHostNetwork host(commands);
        std::string got;
        auto code = macErrorCode([&] { got = host.serviceOf(c.interface); });
        // macErrorCode gives "none" when the call returned, and only then does `got` hold an
        // answer; otherwise the code itself is compared.
        EXPECT_EQ(code == "none" ? got : code, c.expected) << c.interface;
    }
    // A failing tool has its own code, so "the list could not be read" stays distinct from "the
    // list does not name this device".
    ScriptedCommands failing;
    failing.expect("/usr/sbin/networksetup", {"-listnetworkserviceorder"}, {4, "** Error"});
    DarwinHostNetwork host(failing);
    EXPECT_EQ(macErrorCode([&] { host.serviceOf("en0"); }), "NETWORK_SERVICES");
}

// planPeerRoute returns no route when the lookup shows a host route that must be left alone, and a
// route to add otherwise. The first row is the exception among HOST routes: a scoped clone made
// through a gateway does not count as the peer's own, so a bypass is still planned.
TEST(DarwinHostNetwork, APeerRouteIsPlannedUnlessThePeerHasAHostRouteOfItsOwn) {
    struct Case {
        const char* flags;
        const char* gateway;
        // Compared only when `planned` is true; the refused rows leave it empty.
        std::optional<std::string> plannedGateway;
        bool planned;
    };
    // Rows two to four are the first row plus one flag: STATIC, LLINFO or PROTO1 is each enough to
    // turn the clone into a route that blocks planning. The last two rows lack HOST, so the lookup
    // merely matched a wider route. In the final one the gateway "link#5" is a link, not an
    // address, so the planned route has no gateway and goes out by the interface.
    const Case cases[] = {
        {"<UP,GATEWAY,HOST,DONE,WASCLONED,IFSCOPE,IFREF>", "192.168.1.1", "192.168.1.1", true},
        {"<UP,GATEWAY,HOST,DONE,WASCLONED,IFSCOPE,IFREF,STATIC>", "192.168.1.1", {}, false},
        {"<UP,GATEWAY,HOST,DONE,WASCLONED,IFSCOPE,IFREF,LLINFO>", "192.168.1.1", {}, false},
        {"<UP,GATEWAY,HOST,DONE,WASCLONED,IFSCOPE,IFREF,PROTO1>", "192.168.1.1", {}, false},
        {"<UP,HOST,DONE,WASCLONED>", "192.168.1.1", {}, false},  // a clone needs GATEWAY
        {"<UP,GATEWAY,DONE,STATIC,PRCLONING>", "192.168.1.1", "192.168.1.1", true},
        {"<UP,DONE,CLONING>", "link#5", std::nullopt, true},
    };
    for (const auto& c : cases) {
        ScriptedCommands commands;
        commands.expect("/sbin/route", {"-n", "get", "203.0.113.9"},
                        {0, routeGet("203.0.113.9", c.gateway, "en0", c.flags)});
        DarwinHostNetwork host(commands);
        auto route = host.planPeerRoute("203.0.113.9", "en0", false);
        // An assertion rather than an expectation, so a mismatch ends the test here instead of
        // continuing with the remaining rows.
        ASSERT_EQ(route.has_value(), c.planned) << c.flags;
        if (route) {
            EXPECT_EQ(*route, PeerBypassRoute("203.0.113.9", c.plannedGateway, "en0", darwin)) << c.flags;
        }
    }
}

// The last argument of planPeerRoute adds `-ifscope` and the interface to the lookup. No family is
// passed: `-inet6` follows from the peer's address, and stands between `get` and `-ifscope`. The
// gateway's zone, as in "fe80::1%en7", has to survive parsing.
TEST(DarwinHostNetwork, PeerLookupsAreScopedOnRequestAndMustLeaveByTheInterface) {
    ScriptedCommands commands;
    commands
        .expect("/sbin/route", {"-n", "get", "-ifscope", "en0", "203.0.113.9"},
                {0, routeGet("203.0.113.9", "192.168.1.1", "en0", "<UP,GATEWAY,DONE>")})
        .expect("/sbin/route", {"-n", "get", "-inet6", "-ifscope", "en7", "2001:db8::9"},
                {0, routeGet("2001:db8::9", "fe80::1%en7", "en7", "<UP,GATEWAY,DONE>")})
        .expect("/sbin/route", {"-n", "get", "203.0.113.10"}, {0, routeGet("203.0.113.10", "", "utun3", "<UP,DONE>")})
        .expect("/sbin/route", {"-n", "get", "203.0.113.11"}, {1, "not in table"});
    DarwinHostNetwork host(commands);
    EXPECT_EQ(host.planPeerRoute("203.0.113.9", "en0", true)->gateway, "192.168.1.1");
    EXPECT_EQ(host.planPeerRoute("2001:db8::9", "en7", true)->gateway, "fe80::1%en7");
    // Leaving by utun3 instead of en0 and having no route both throw the same code. They must not
    // come back as an empty result, because that means the peer already has a usable host route.
    EXPECT_EQ(macErrorCode([&] { host.planPeerRoute("203.0.113.10", "en0", false); }), "PEER_PHYSICAL_ROUTE");
    EXPECT_EQ(macErrorCode([&] { host.planPeerRoute("203.0.113.11", "en0", false); }), "PEER_PHYSICAL_ROUTE");
    EXPECT_TRUE(commands.finished());
}

// `-proto1` is the mark that ownsPeer later looks for, so it goes on the route when it is added;
// deletion identifies the route by destination and gateway alone. A route without a gateway names
// its interface with `-interface` instead.
TEST(DarwinHostNetwork, PeerRouteArgumentsCarryTheMarkOnlyWhenAdding) {
    PeerBypassRoute viaGateway("203.0.113.9", "192.168.1.1", "en0", darwin);
    PeerBypassRoute onLink("2001:db8::9", std::nullopt, "en0", darwin);
    EXPECT_EQ(DarwinHostNetwork::peerArguments(viaGateway, "add"),
              (Arguments{"-n", "add", "-host", "203.0.113.9", "192.168.1.1", "-proto1"}));
    EXPECT_EQ(DarwinHostNetwork::peerArguments(onLink, "add"),
              (Arguments{"-n", "add", "-inet6", "-host", "2001:db8::9", "-interface", "en0", "-proto1"}));
    EXPECT_EQ(DarwinHostNetwork::peerArguments(viaGateway, "delete"),
              (Arguments{"-n", "delete", "-host", "203.0.113.9", "192.168.1.1"}));
    // The verb is matched exactly: "Add" is passed through as given but does not earn the mark.
    EXPECT_EQ(DarwinHostNetwork::peerArguments(viaGateway, "Add"),
              (Arguments{"-n", "Add", "-host", "203.0.113.9", "192.168.1.1"}));
    EXPECT_EQ(DarwinHostNetwork::peerQuery(onLink), (Arguments{"-n", "get", "-inet6", "2001:db8::9"}));
}

// Ownership needs the PROTO1 and HOST flags together with the same destination, gateway and
// interface. Dropping any of these checks would let a restore delete a route that something else
// installed.
TEST(DarwinHostNetwork, OnlyAMarkedMatchingRouteIsOurs) {
    PeerBypassRoute route("2001:db8::9", "fe80::1%en0", "en0", darwin);
    PeerBypassRoute onLink("203.0.113.9", std::nullopt, "en0", darwin);
    const char* marked = "<UP,GATEWAY,HOST,DONE,STATIC,PROTO1>";
    struct Case {
        const PeerBypassRoute* route;
        std::string output;
        bool ours;
    };
    // The first row writes the peer in its long form, so addresses are compared by value and not
    // as text. Each of the next six rows spoils one condition: mark, interface, destination,
    // gateway value, gateway presence, HOST. In the last row "link#5" counts as no gateway, which
    // is what an on-link route expects.
    const Case cases[] = {
        {&route, routeGet("2001:0db8:0:0:0:0:0:9", "fe80::1%en0", "en0", marked), true},
        {&route, routeGet("2001:db8::9", "fe80::1%en0", "en0", "<UP,GATEWAY,HOST,DONE,STATIC>"), false},
        {&route, routeGet("2001:db8::9", "fe80::1%en0", "en1", marked), false},
        {&route, routeGet("2001:db8::8", "fe80::1%en0", "en0", marked), false},
        {&route, routeGet("2001:db8::9", "fe80::2%en0", "en0", marked), false},
        {&route, routeGet("2001:db8::9", "", "en0", marked), false},
        {&route, routeGet("2001:db8::9", "fe80::1%en0", "en0", "<UP,GATEWAY,DONE,STATIC,PROTO1>"), false},
        {&onLink, routeGet("203.0.113.9", "link#5", "en0", "<UP,HOST,DONE,STATIC,PROTO1>"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DarwinHostNetwork::ownsPeer(*c.route, c.output), c.ours) << c.output;
}

// The same lookup is scripted three times with different answers, so the order of the calls below
// matters. A reply for "default" means that no host route exists and the lookup fell back to a
// wider one: that is foreign, even though the tool exited with 0. Only the failed lookup reads as
// gone.
TEST(DarwinHostNetwork, PeerRouteChangesAndTheirState) {
    PeerBypassRoute route("203.0.113.9", "192.168.1.1", "en0", darwin);
    ScriptedCommands commands;
    // An expectation without a result answers with exit status 0, which addPeerRoute passes on.
    commands.expect("/sbin/route", {"-n", "add", "-host", "203.0.113.9", "192.168.1.1", "-proto1"})
        .expect("/sbin/route", {"-n", "get", "203.0.113.9"},
                {0, routeGet("203.0.113.9", "192.168.1.1", "en0", "<UP,GATEWAY,HOST,DONE,STATIC,PROTO1>")})
        .expect("/sbin/route", {"-n", "get", "203.0.113.9"},
                {0, routeGet("default", "192.168.1.1", "en0", "<UP,GATEWAY,DONE,STATIC>")})
        .expect("/sbin/route", {"-n", "get", "203.0.113.9"}, {1, "not in table"})
        .expect("/sbin/route", {"-n", "delete", "-host", "203.0.113.9", "192.168.1.1"}, {68, "not in table"});
    DarwinHostNetwork host(commands);
    EXPECT_EQ(host.addPeerRoute(route), 0);
    EXPECT_EQ(host.peerRouteState(route), RouteState::ours);
    EXPECT_EQ(host.peerRouteState(route), RouteState::foreign);
    EXPECT_EQ(host.peerRouteState(route), RouteState::gone);
    // The tool's exit status is returned as it is, not turned into an exception.
    EXPECT_EQ(host.deletePeerRoute(route), 68);
    EXPECT_TRUE(commands.finished());
}

// The interface does not appear in the command; it is checked against the reply. That is why the
// utun4 row gives nothing although its gateway is a proper address. A link such as "link#6" and a
// missing gateway line are equally no gateway.
TEST(DarwinHostNetwork, TheScopedGatewayIsTheDefaultsOnTheInterface) {
    struct Case {
        tovek::CommandResult result;
        std::optional<std::string> gateway;
    };
    const Case cases[] = {
        {{0, routeGet("default", "192.168.1.1", "en0", "<UP,GATEWAY,DONE,STATIC>")}, "192.168.1.1"},
        {{0, routeGet("default", "link#6", "en0", "<UP,DONE,STATIC>")}, std::nullopt},
        {{0, routeGet("default", "", "en0", "<UP,DONE,STATIC>")}, std::nullopt},
        {{0, routeGet("default", "198.18.0.1", "utun4", "<UP,GATEWAY>")}, std::nullopt},
        {{1, "not in table"}, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedCommands commands;
        commands.expect("/sbin/route", {"-n", "get", "default"}, c.result);
        DarwinHostNetwork host(commands);
        EXPECT_EQ(host.scopedGateway(false, "en0"), c.gateway) << c.result.output;
    }
    ScriptedCommands commands;
    commands.expect("/sbin/route", {"-n", "get", "-inet6", "default"},
                    {0, routeGet("default", "fe80::1%en0", "en0", "<UP,GATEWAY,DONE>")});
    DarwinHostNetwork host(commands);
    EXPECT_EQ(host.scopedGateway(true, "en0"), "fe80::1%en0");
}

// An inet line is used only if its network contains the gateway, here 192.168.1.1. The shared head
// adds flags, ether and inet6 lines that have to be skipped.
TEST(DarwinHostNetwork, TheConnectedSubnetComesFromTheFirstMatchingInetLine) {
    const std::string head =
        "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
        "\tether 3c:22:fb:00:00:01\n"
        "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x6\n";
    struct Case {
        std::string lines;
        std::optional<std::string> subnet;
    };
    const Case cases[] = {
        {"\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n", "192.168.1.0/24"},
        {"\tinet 192.168.1.23 netmask 0x80000000\n", std::nullopt},
        {"\tinet 192.168.1.23 netmask 0xff00ff00\n", std::nullopt},
        {"\tinet 10.9.0.2 netmask 0xffffff00\n\tinet 192.168.1.23 netmask 0xfffffe00\n", "192.168.0.0/23"},
        {"\tinet 192.168.1.23 netmask 0x\n", std::nullopt},
        {"\tinet 192.168.1.23 netmask ffffff00\n", std::nullopt},
        {"\tinet 192.168.1.23 mask 0xffffff00\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DarwinHostNetwork::connectedSubnetIn("192.168.1.1", head + c.lines), c.subnet) << c.lines;
    }
    // An IPv6 gateway finds no subnet, even with an inet line that works for IPv4.
    EXPECT_EQ(DarwinHostNetwork::connectedSubnetIn("fe80::1", head + cases[0].lines), std::nullopt);

    ScriptedCommands commands;
    // A failed ifconfig means an unknown subnet, not an error.
    commands.expect("/sbin/ifconfig", {"en0"}, {1, "ifconfig: interface en0 does not exist"});
    DarwinHostNetwork host(commands);
    EXPECT_EQ(host.connectedSubnet("en0", "192.168.1.1"), std::nullopt);
}

// The fourth constructor argument selects the on-link form: the subnet route is added by
// `-interface` with `-cloning`, and its gateway stays out of the command. The half route goes
// through its gateway. Both keep `-ifscope` when deleted, since it is part of what identifies the
// route, while `-cloning` and the `-proto2` mark are for adding only.
TEST(DarwinHostNetwork, ScopedRouteArgumentsAndOwnership) {
    ScopedPhysicalRoute subnet("192.168.1.0/24", "192.168.1.1", "en0", true, darwin);
    ScopedPhysicalRoute half("8000::/1", "fe80::1%en0", "en0", false, darwin);
    EXPECT_EQ(DarwinHostNetwork::scopedArguments(subnet, "add"),
              (Arguments{"-n", "add", "-net", "192.168.1.0/24", "-interface", "en0", "-ifscope", "en0", "-cloning",
                         "-proto2"}));
    EXPECT_EQ(DarwinHostNetwork::scopedArguments(subnet, "delete"),
              (Arguments{"-n", "delete", "-net", "192.168.1.0/24", "-interface", "en0", "-ifscope", "en0"}));
    EXPECT_EQ(DarwinHostNetwork::scopedArguments(half, "add"),
              (Arguments{"-n", "add", "-inet6", "-net", "8000::/1", "fe80::1%en0", "-ifscope", "en0", "-proto2"}));
    EXPECT_EQ(DarwinHostNetwork::scopedQuery(half),
              (Arguments{"-n", "get", "-inet6", "-ifscope", "en0", "-net", "8000::/1"}));

    // Unlike routeGet, this reply has a mask line, because a network route must match in prefix
    // length as well as in address. An empty gateway string leaves out the gateway line.
    const auto lookup = [](const char* destination, const char* mask, const char* gateway, const char* interface,
                           const char* flags) {
        std::string text = std::string("   route to: ") + destination + "\ndestination: " + destination +
                           "\n       mask: " + mask + "\n";
        if (*gateway) text += std::string("    gateway: ") + gateway + "\n";
        return text + "  interface: " + interface + "\n      flags: " + flags + "\n";
    };
    struct Case {
        const ScopedPhysicalRoute* route;
        std::string output;
        bool owns;
        bool onLink;
    };
    const Case cases[] = {
        {&half, lookup("8000::", "8000::", "fe80::1%en0", "en0", "<UP,GATEWAY,DONE,STATIC,IFSCOPE,PROTO2>"), true,
         false},
        {&half, lookup("8000::", "8000::", "fe80::1%en0", "en0", "<UP,GATEWAY,DONE,STATIC,IFSCOPE>"), false, false},
        {&half, lookup("8000::", "8000::", "fe80::1%en0", "en0", "<UP,GATEWAY,DONE,STATIC,PROTO2>"), false, false},
        {&half, lookup("8000::", "8000::", "fe80::2%en0", "en0", "<UP,GATEWAY,DONE,STATIC,IFSCOPE,PROTO2>"), false,
         false},
        {&subnet, lookup("192.168.1.0", "255.255.255.0", "", "en0", "<UP,DONE,CLONING,STATIC,IFSCOPE,PROTO2>"), true,
         true},
        {&subnet, lookup("192.168.1.0", "255.255.255.0", "", "en0", "<UP,DONE,CLONING,IFSCOPE>"), false, true},
        {&subnet, lookup("192.168.1.0", "255.255.254.0", "", "en0", "<UP,DONE,IFSCOPE,PROTO2>"), false, false},
        {&subnet, lookup("192.168.1.0", "255.255.255.0", "192.168.1.1", "en0", "<UP,GATEWAY,IFSCOPE,PROTO2>"), false,
         false},
        {&subnet, lookup("192.168.1.0", "255.255.255.0", "", "en0", "<UP,WASCLONED,IFSCOPE,PROTO2>"), false, false},
        {&subnet, lookup("192.168.1.0", "255.255.255.0", "", "en1", "<UP,IFSCOPE,PROTO2>"), false, false},
        {&subnet, lookup("192.168.1.0", "255.255.255.0", "", "en0", "<UP,DONE,CLONING>"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DarwinHostNetwork::ownsScoped(*c.route, c.output), c.owns) << c.output;
        EXPECT_EQ(DarwinHostNetwork::matchesOnLinkSubnet(*c.route, c.output), c.onLink) << c.output;
    }

    ScriptedCommands commands;
    // The replies are picked by index from the table: unmarked on-link, marked, and via a gateway.
    // The marked one satisfies both predicates and must be reported as ours, so ownership has to
    // be tested first; otherwise a restore would take its own route for the system's. Reordering
    // the table changes this test.
    commands.expect("/sbin/route", {"-n", "get", "-ifscope", "en0", "-net", "192.168.1.0/24"}, {0, cases[5].output})
        .expect("/sbin/route", {"-n", "get", "-ifscope", "en0", "-net", "192.168.1.0/24"}, {0, cases[4].output})
        .expect("/sbin/route", {"-n", "get", "-ifscope", "en0", "-net", "192.168.1.0/24"}, {0, cases[7].output});
    DarwinHostNetwork host(commands);
    EXPECT_EQ(host.scopedRouteState(subnet), RouteState::onLink);
    EXPECT_EQ(host.scopedRouteState(subnet), RouteState::ours);
    EXPECT_EQ(host.scopedRouteState(subnet), RouteState::foreign);
}

// A whole capture and restore on the Darwin back end: exactly the Mac's command lines, in order.
TEST(DarwinHostNetwork, ACaptureAndRestoreRunTheMacsCommandLines) {
    // `v4` is the path of the route tool and serves the IPv6 commands too.
    const std::string v4 = "/sbin/route", ifconfig = "/sbin/ifconfig", setup = "/usr/sbin/networksetup";
    ScriptedCommands commands;
    commands.expect(setup, {"-getdnsservers", "Wi-Fi"}, {0, "192.168.1.1\n"})
        .expect(v4, {"-n", "get", "203.0.113.9"},
                {0, routeGet("default", "192.168.1.1", "en0", "<UP,GATEWAY,DONE,STATIC,PRCLONING>")})
        .expect(v4, {"-n", "add", "-host", "203.0.113.9", "192.168.1.1", "-proto1"})
        .expect(v4, {"-n", "get", "default"}, {0, routeGet("default", "192.168.1.1", "en0", "<UP,GATEWAY,DONE>")})
        .expect(ifconfig, {"en0"},
                {0, "en0: flags=8863<UP>\n\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"})
        .expect(v4, {"-n", "get", "-inet6", "default"}, {1, "not in table"})
        .expect(v4, {"-n", "get", "-ifscope", "en0", "-net", "192.168.1.0/24"},
                {0,
                 "destination: 192.168.1.0\n       mask: 255.255.255.0\n  interface: en0\n      flags: "
                 "<UP,DONE,CLONING,IFSCOPE>\n"})
        .expect(v4, {"-n", "get", "-ifscope", "en0", "-net", "0.0.0.0/1"}, {1, "not in table"})
        .expect(v4, {"-n", "add", "-net", "0.0.0.0/1", "192.168.1.1", "-ifscope", "en0", "-proto2"})
        .expect(v4, {"-n", "get", "-ifscope", "en0", "-net", "128.0.0.0/1"}, {1, "not in table"})
        .expect(v4, {"-n", "add", "-net", "128.0.0.0/1", "192.168.1.1", "-ifscope", "en0", "-proto2"})
        .expect(ifconfig,
                {"utun4", "inet", "198.18.0.1", "198.18.0.2", "netmask", "255.255.255.252", "mtu", "1500", "up"})
        .expect(ifconfig, {"utun4", "inet6", "fd42:7476::1", "prefixlen", "126", "alias"})
        .expect(ifconfig, {"utun4", "inet6", "64:ff9b:1:7476::c612:1", "prefixlen", "128", "alias"})
        .expect(v4, {"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun4"})
        .expect(v4, {"-n", "add", "-net", "128.0.0.0/1", "-interface", "utun4"})
        .expect(v4, {"-n", "add", "-inet6", "-net", "::/1", "-interface", "utun4"})
        .expect(v4, {"-n", "add", "-inet6", "-net", "8000::/1", "-interface", "utun4"})
        .expect(setup, {"-setdnsservers", "Wi-Fi", "198.18.0.53", "64:ff9b:1:7476::c612:35"});
    // Restore: DNS while it is still ours, the split routes last first, the scoped and peer routes still marked.
    commands.expect(setup, {"-getdnsservers", "Wi-Fi"}, {0, "198.18.0.53\n64:ff9b:1:7476::c612:35\n"})
        .expect(setup, {"-setdnsservers", "Wi-Fi", "192.168.1.1"});
    // Each split route is looked up first and deleted only after the reply shows it still leaves
    // by utun4.
    for (const char* prefix : {"8000::/1", "::/1", "128.0.0.0/1", "0.0.0.0/1"}) {
        const bool six = std::string_view(prefix).find(':') != std::string_view::npos;
        Arguments get{"-n", "get"}, remove{"-n", "delete"};
        // Argument order counts in the comparison: `-inet6` has to follow the verb and precede
        // `-net`.
        if (six) get.push_back("-inet6"), remove.push_back("-inet6");
        get.insert(get.end(), {"-net", prefix});
        remove.insert(remove.end(), {"-net", prefix, "-interface", "utun4"});
        commands.expect(v4, get, {0, routeGet(prefix, "", "utun4", "<UP,DONE,STATIC>")}).expect(v4, remove);
    }
    for (const char* prefix : {"128.0.0.0/1", "0.0.0.0/1"}) {
        commands
            .expect(v4, {"-n", "get", "-ifscope", "en0", "-net", prefix},
                    {0, routeGet(prefix, "192.168.1.1", "en0", "<UP,GATEWAY,DONE,STATIC,IFSCOPE,PROTO2>")})
            .expect(v4, {"-n", "delete", "-net", prefix, "192.168.1.1", "-ifscope", "en0"});
    }
    // The peer route was the first one added and is the last one removed, so the peer keeps its
    // physical path while the tunnel routes are being taken down.
    commands
        .expect(v4, {"-n", "get", "203.0.113.9"},
                {0, routeGet("203.0.113.9", "192.168.1.1", "en0", "<UP,GATEWAY,HOST,DONE,STATIC,PROTO1>")})
        .expect(v4, {"-n", "delete", "-host", "203.0.113.9", "192.168.1.1"});

    DarwinHostNetwork host(commands);
    // With an empty snapshot, nothing to read and writes discarded, the proxy part of the lease
    // adds nothing to the scripted commands.
    struct NoProxies final : tovek::ProxyPreferences {
        tovek::ProxyPreferencesRecord snapshot(const PhysicalPath&) override { return {}; }
        std::optional<tovek::Bytes> read(const std::string&) override { return std::nullopt; }
        void write(const std::string&, const std::optional<tovek::Bytes>&) override {}
    } proxies;
    // Collects each record the lease hands to its callback. It is declared before the lease
    // because the callback refers to it.
    std::vector<std::optional<tovek::LeaseRecord>> journal;
    tovek::NetworkLease lease(host, proxies, [&](const auto& record) { journal.push_back(record); });
    // No IPv6 default interface, in keeping with the failed IPv6 lookup in the script.
    PhysicalPath path("en0", "Wi-Fi", PhysicalPath::Defaults{"en0", std::nullopt}, darwin);
    // The 1500 is the MTU that reappears in the ifconfig line for utun4.
    lease.capture("utun4", path, 1500, true, {"203.0.113.9"});
    lease.restore(std::nullopt, true);
    EXPECT_TRUE(commands.finished()) << commands.ran().back();
    // An empty last record means the journal no longer holds a lease once everything has been put
    // back.
    EXPECT_EQ(journal.back(), std::nullopt);
}
