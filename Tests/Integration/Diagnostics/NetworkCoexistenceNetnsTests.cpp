// The link classification against the kernel's own devices, in a namespace of the test: a bridge over a veth,
// a macvlan and a vxlan over another veth, our TUN "utun7", a foreign TUN "tun9" and a TAP. (This kernel makes
// no dummy, bond, vlan, sit, gre, ipip, vti, xfrm or wireguard devices; those are rows of the record table.)

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <string>

#include "CNative/RoutedVirtualLink.h"
#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "Platform/Net/Netlink.hpp"

namespace tovek {
namespace {

using Route = NetworkCoexistence::RouteChoice;

const platform::net::NetlinkLink& linkNamed(const platform::net::NetlinkSnapshot& snapshot, const std::string& name) {
    auto found =
        std::find_if(snapshot.links.begin(), snapshot.links.end(), [&](const auto& link) { return link.name == name; });
    if (found == snapshot.links.end()) {
        throw std::runtime_error("no link " + name);
    }
    return *found;
}

TEST(NetworkCoexistenceNetns, TheDevicesThisKernelMakesAreClassifiedFromItsOwnView) {
    TOVEK_REQUIRE_NETNS();
    netns::NetnsRun run;
    auto& links = run.addNamespace("links");
    auto& far = run.addNamespace("far");
    auto bridged = run.connect(links, far);
    auto carrier = run.connect(links, far);
    links.ip({"link", "add", "br0", "type", "bridge"});
    links.ip({"link", "set", bridged.nameInA, "master", "br0"});
    links.ip({"link", "add", "mv0", "link", carrier.nameInA, "type", "macvlan", "mode", "bridge"});
    links.ip({"link", "add", "vx0", "type", "vxlan", "id", "42", "dev", carrier.nameInA, "dstport", "4789"});
    links.ip({"tuntap", "add", "dev", "tap3", "mode", "tap"});
    auto ours = links.createTun("utun7");
    auto foreign = links.createTun("tun9");
    for (const char* device : {"br0", "mv0", "vx0", "tap3", "utun7", "tun9"}) {
        links.setUp(device);
    }

    netns::NetnsEntry inside(links);
    struct Row {
        std::string name;
        int kernel;
        Route expected;
    };
    const std::vector<Row> rows = {
        {"br0", 1, Route::virtualUplink()},
        {bridged.nameInA, 0, Route::ordinary()},
        {carrier.nameInA, 0, Route::ordinary()},
        {"mv0", 0, Route::ordinary()},
        {"vx0", 0, Route::ordinary()},
        {"utun7", 0, Route::tunnel("utun7")},
        {"tun9", 0, Route::tunnel("tun9")},
        {"tap3", 0, Route::tunnel("tap3")},
        {"lo", 0, Route::unknown()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tv_routed_virtual_link(row.name.c_str()), row.kernel);
        EXPECT_EQ(NetworkCoexistence::classifyInterface(row.name), row.expected);
    }
    EXPECT_EQ(tv_routed_virtual_link("tvk-absent-9"), -1);
    EXPECT_EQ(NetworkCoexistence::classifyInterface("tvk-absent-9"), Route::unknown());

    // The lower device as netlink reports it: the macvlan's parent here; a veth whose peer lives in the other
    // namespace names nothing of this one; a vxlan keeps its device in its own link data, not as a lower link.
    platform::net::NetlinkSocket socket(false);
    auto snapshot = socket.dump();
    unsigned parent = if_nametoindex(carrier.nameInA.c_str());
    ASSERT_NE(parent, 0u);
    EXPECT_EQ(linkNamed(snapshot, "mv0").lowerIndex, parent);
    EXPECT_EQ(linkNamed(snapshot, "vx0").lowerIndex, 0u);
    EXPECT_EQ(linkNamed(snapshot, carrier.nameInA).lowerIndex, 0u);
    EXPECT_EQ(linkNamed(snapshot, "tun9").lowerIndex, 0u);
    EXPECT_EQ(linkNamed(snapshot, "tap3").kind, "tun");
    EXPECT_EQ(NetworkCoexistence::linkTypes(snapshot, "mv0"), (std::vector<std::string>{"Ethernet", "Ethernet"}));
    EXPECT_EQ(NetworkCoexistence::linkTypes(snapshot, "br0"), std::vector<std::string>{"bridge"});
}

// The resolvers at documentation addresses.
PublicResolvers documentationResolvers() {
    PublicResolvers resolvers;
    resolvers.all = {PublicResolvers::Resolver{{198, 51, 100, 53}, {0x20, 0x01, 0x0d, 0xb8}},
                     PublicResolvers::Resolver{{203, 0, 113, 53}, {0x20, 0x01, 0x0d, 0xb8, 1}}};
    return resolvers;
}

TEST(NetworkCoexistenceNetns, TheKernelsRoutesThroughEachDeviceAndTheirOwners) {
    TOVEK_REQUIRE_NETNS();
    const PublicResolvers resolvers = documentationResolvers();
    netns::NetnsRun run;
    auto& links = run.addNamespace("routes");
    auto& far = run.addNamespace("far");
    auto uplink = run.connect(links, far);
    auto bridged = run.connect(links, far);
    links.addAddress(uplink.nameInA, "10.79.0.1/24");
    links.addRoute("default", uplink.nameInA, "10.79.0.2");
    links.ip({"link", "add", "br0", "type", "bridge"});
    links.ip({"link", "set", bridged.nameInA, "master", "br0"});
    links.setUp("br0");
    links.addAddress("br0", "10.80.0.1/24");
    auto ours = links.createTun("utun7");
    auto foreign = links.createTun("tun9");
    links.setUp("utun7");
    links.setUp("tun9");
    // A foreign VPN carries the first resolver; a policy rule sends the second to another table, over the bridge.
    links.addRoute("198.51.100.53/32", "tun9");
    links.ip({"rule", "add", "to", "203.0.113.53", "table", "100"});
    links.ip({"route", "add", "203.0.113.53/32", "dev", "br0", "table", "100"});

    SystemCommands commands;
    auto sample = [&] {
        netns::NetnsEntry inside(links);
        return NetworkCoexistence::sampleRoutes(resolvers, commands, NetworkCoexistence::classifyInterface);
    };
    auto routes = sample();
    EXPECT_EQ(routes,
              (std::vector<Route>{Route::ordinary(), Route::noRoute(), Route::tunnel("tun9"), Route::virtualUplink()}));
    NetworkCoexistence::Sample taken{
        .proxy = {NetworkCoexistence::ProxyChoice::direct(), NetworkCoexistence::ProxyChoice::direct()},
        .routes = routes};
    EXPECT_EQ(taken.attributed(CaptureOwnership::idle(), CaptureOwnership::idle()).report(),
              "coexist proxy[1,2]=direct,direct route[v4,v6,1,2]=ordinary,noRoute,external,virtualUplink "
              "line=unchecked");

    // Our own capture takes the default route; the other tunnel stays outside the session.
    links.ip({"route", "del", "default"});
    links.addRoute("default", "utun7");
    routes = sample();
    EXPECT_EQ(routes[0], Route::tunnel("utun7"));
    auto live = CaptureOwnership::live({.pid = 77, .interface = "utun7", .port = 18080, .listenerKnown = true});
    taken.routes = routes;
    auto judged = taken.attributed(live, live);
    EXPECT_EQ(judged.routes[0], NetworkCoexistence::PathUse::own);
    EXPECT_EQ(judged.routes[2], NetworkCoexistence::PathUse::external);
    EXPECT_EQ(judged.status(), "会话外隧道承载路由");

    // Every way the kernel refuses a destination is no route.
    for (const char* type : {"prohibit", "blackhole", "unreachable"}) {
        SCOPED_TRACE(type);
        links.ip({"route", "replace", type, "198.51.100.53/32"});
        links.ip({"route", "replace", type, "203.0.113.53/32", "table", "100"});
        routes = sample();
        EXPECT_EQ(routes[2], Route::noRoute());
        EXPECT_EQ(routes[3], Route::noRoute());
    }
    links.ip({"route", "flush", "table", "main"});
    links.ip({"route", "flush", "table", "100"});
    EXPECT_EQ(sample(), (std::vector<Route>(4, Route::noRoute())));
}

}  // namespace
}  // namespace tovek
