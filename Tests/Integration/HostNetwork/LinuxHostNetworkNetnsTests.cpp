// The Linux back end of the host network against the kernel, in the mac/gw layout: discovery, peer route plans,
// the marked routes it adds and deletes, and the fingerprint. Every check reads the namespace independently
// (ip -j dumps).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupport/Network/UTunDevice.hpp"

using namespace tovek::netns;
using tovek::LinuxHostNetwork;
using tovek::MacError;
using tovek::PeerBypassRoute;
using tovek::PhysicalPath;
using tovek::RouteState;
using tovek::SystemCommands;

namespace {

std::string codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const MacError& error) {
        return error.traceCode();
    }
    return "none";
}

class LinuxHostNetworkInNamespace : public NetnsTest {
protected:
    void buildNamespaces() override {
        layout.emplace(*run, MacGatewayOptions{.lines = {"203.0.113.9", "203.0.113.10", "2001:db8:9::9"}});
    }

    // The main table's routes to one exact prefix, as ip shows them.
    boost::json::array routesTo(const std::string& prefix) {
        const bool v6 = prefix.find(':') != std::string::npos;
        auto text = layout->mac.ip({"-j", v6 ? "-6" : "-4", "route", "show", "table", "main", "exact", prefix});
        return boost::json::parse(text).as_array();
    }

    // Runs `body` with the calling thread, and so the tools it starts, in "mac".
    template <class Body>
    auto inMac(Body&& body) {
        NetnsEntry inside(layout->mac);
        return body();
    }

    std::optional<MacGatewayLayout> layout;
    SystemCommands commands;
    LinuxHostNetwork host{commands};
};

TEST_F(LinuxHostNetworkInNamespace, DiscoveryFollowsTheLowestMetricDefault) {
    auto path = inMac([&] { return PhysicalPath::discover(host); });
    EXPECT_EQ(path, PhysicalPath("eth0", "eth0", PhysicalPath::Defaults{"eth0", std::nullopt}));

    // A second network with a better default takes over; the first one's default stays.
    auto& other = run->addNamespace("gw2");
    run->connect(layout->mac, other, "eth1", "eth0");
    layout->mac.addAddress("eth1", "10.2.0.2/24");
    other.addAddress("eth0", "10.2.0.1/24");
    layout->mac.ip({"route", "del", "default", "dev", "eth0"});
    layout->mac.ip({"route", "add", "default", "via", "10.1.0.1", "dev", "eth0", "metric", "100"});
    layout->mac.ip({"route", "add", "default", "via", "10.2.0.1", "dev", "eth1", "metric", "50"});
    EXPECT_EQ(inMac([&] { return PhysicalPath::discover(host); }).interface(), "eth1");

    // A default into a tunnel is no physical network.
    layout->mac.ip({"route", "del", "default", "dev", "eth1"});
    layout->mac.ip({"route", "del", "default", "dev", "eth0"});
    std::optional<tovek::UTunDevice> device;
    inMac([&] { device.emplace(); });
    layout->mac.setUp(device->name());
    layout->mac.ip({"route", "add", "default", "dev", device->name()});
    EXPECT_EQ(inMac([&] { return codeOf([&] { PhysicalPath::discover(host); }); }), "NO_PHYSICAL_NETWORK");
}

TEST_F(LinuxHostNetworkInNamespace, PeerPlansFollowTheRouteThatLeavesByTheInterface) {
    auto route = inMac([&] { return host.planPeerRoute("203.0.113.9", "eth0", false); });
    EXPECT_EQ(route, PeerBypassRoute("203.0.113.9", "10.1.0.1", "eth0"));

    // With the tunnel's split halves in place, only the lookup bound to eth0 still leaves by it.
    std::optional<tovek::UTunDevice> device;
    inMac([&] { device.emplace(); });
    layout->mac.setUp(device->name());
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        layout->mac.ip({"route", "add", half, "dev", device->name(), "proto", "243", "metric", "5"});
    }
    EXPECT_EQ(inMac([&] { return codeOf([&] { host.planPeerRoute("203.0.113.9", "eth0", false); }); }),
              "PEER_PHYSICAL_ROUTE");
    EXPECT_EQ(inMac([&] { return host.planPeerRoute("203.0.113.9", "eth0", true); }), route);

    // Someone else's host route to the peer is the peer's own: nothing is planned.
    layout->mac.ip({"route", "add", "203.0.113.10/32", "via", "10.1.0.1", "dev", "eth0"});
    EXPECT_EQ(inMac([&] { return host.planPeerRoute("203.0.113.10", "eth0", true); }), std::nullopt);

    // No IPv6 default: an IPv6 peer has no way out by eth0.
    EXPECT_EQ(inMac([&] { return codeOf([&] { host.planPeerRoute("2001:db8:9::9", "eth0", false); }); }),
              "PEER_PHYSICAL_ROUTE");
}

TEST_F(LinuxHostNetworkInNamespace, MarkedRoutesAreAddedAndOnlyOursAreDeleted) {
    PeerBypassRoute route("203.0.113.9", "10.1.0.1", "eth0");
    EXPECT_EQ(inMac([&] { return host.peerRouteState(route); }), RouteState::gone);
    inMac([&] { host.addPeerRoute(route); });
    auto installed = routesTo("203.0.113.9/32");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].at("protocol"), "241");
    EXPECT_EQ(installed[0].at("gateway"), "10.1.0.1");
    EXPECT_EQ(inMac([&] { return host.peerRouteState(route); }), RouteState::ours);
    // It carries the peer's traffic.
    EXPECT_TRUE(layout->mac.run({"ping", "-n", "-c", "1", "-W", "2", "203.0.113.9"}).ok());
    EXPECT_EQ(inMac([&] { return host.addPeerRoute(route); }), 2);  // "File exists"
    inMac([&] { host.deletePeerRoute(route); });
    EXPECT_TRUE(routesTo("203.0.113.9/32").empty());

    // Replaced by someone else's route to the same host: foreign, and left alone.
    inMac([&] { host.addPeerRoute(route); });
    layout->mac.ip({"route", "replace", "203.0.113.9/32", "via", "10.1.0.1", "dev", "eth0", "proto", "static"});
    EXPECT_EQ(inMac([&] { return host.peerRouteState(route); }), RouteState::foreign);
    EXPECT_EQ(routesTo("203.0.113.9/32").size(), 1u);
}

TEST_F(LinuxHostNetworkInNamespace, ARouteWhoseDeviceWentIsGone) {
    auto& other = run->addNamespace("gw2");
    run->connect(layout->mac, other, "eth1", "eth0");
    layout->mac.addAddress("eth1", "10.2.0.2/24");
    PeerBypassRoute route("203.0.113.10", "10.2.0.1", "eth1");
    inMac([&] { host.addPeerRoute(route); });
    EXPECT_EQ(inMac([&] { return host.peerRouteState(route); }), RouteState::ours);
    layout->mac.ip({"link", "del", "eth1"});
    EXPECT_EQ(inMac([&] { return host.peerRouteState(route); }), RouteState::gone);
}

TEST_F(LinuxHostNetworkInNamespace, FingerprintChangesWithTheNetworkAndNotWithOurCapture) {
    const auto before = inMac([] { return tovek::PhysicalNetworkFingerprint::current(); });
    EXPECT_EQ(before.substr(0, before.find('/')), "eth0|10.1.0.2|10.1.0.1");

    std::optional<tovek::UTunDevice> device;
    inMac([&] { device.emplace(); });
    layout->mac.setUp(device->name());
    layout->mac.addAddress(device->name(), "198.18.0.1/16");
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        layout->mac.ip({"route", "add", half, "dev", device->name(), "proto", "243", "metric", "5"});
    }
    inMac([&] { host.addPeerRoute(PeerBypassRoute("203.0.113.9", "10.1.0.1", "eth0")); });
    EXPECT_EQ(inMac([] { return tovek::PhysicalNetworkFingerprint::current(); }), before);

    layout->mac.addAddress("eth0", "10.1.0.3/24");
    const auto moreAddresses = inMac([] { return tovek::PhysicalNetworkFingerprint::current(); });
    EXPECT_NE(moreAddresses, before);

    layout->gw.addAddress("eth0", "10.1.0.254/24");
    layout->mac.ip({"route", "change", "default", "via", "10.1.0.254", "dev", "eth0"});
    const auto newRouter = inMac([] { return tovek::PhysicalNetworkFingerprint::current(); });
    EXPECT_EQ(newRouter.substr(0, newRouter.find('/')), "eth0|10.1.0.2,10.1.0.3|10.1.0.254");
}

TEST_F(LinuxHostNetworkInNamespace, ScopedDuplicatesServeOnlyLookupsBoundToTheInterface) {
    using tovek::ScopedPhysicalRoute;
    auto path = inMac([&] { return PhysicalPath::discover(host); });
    auto routes = inMac([&] { return ScopedPhysicalRoute::planned(path, host); });
    ASSERT_EQ(routes, (std::vector<ScopedPhysicalRoute>{{"10.1.0.0/24", "10.1.0.1", "eth0", true},
                                                        {"0.0.0.0/1", "10.1.0.1", "eth0", false},
                                                        {"128.0.0.0/1", "10.1.0.1", "eth0", false}}));
    // The kernel's connected route serves the subnet.
    EXPECT_EQ(inMac([&] { return host.scopedRouteState(routes[0]); }), RouteState::onLink);

    std::optional<tovek::UTunDevice> device;
    inMac([&] { device.emplace(); });
    layout->mac.setUp(device->name());
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        layout->mac.ip({"route", "add", half, "dev", device->name(), "proto", "243", "metric", "5"});
    }
    for (std::size_t i = 1; i < routes.size(); ++i) {
        EXPECT_EQ(inMac([&] { return host.scopedRouteState(routes[i]); }), RouteState::gone);
        inMac([&] { host.addScopedRoute(routes[i]); });
        EXPECT_EQ(inMac([&] { return host.scopedRouteState(routes[i]); }), RouteState::ours);
    }
    const auto leavesBy = [&](std::vector<std::string> arguments) {
        auto answer = boost::json::parse(layout->mac.ip(arguments)).as_array();
        return std::string(answer.at(0).at("dev").as_string());
    };
    EXPECT_EQ(leavesBy({"-j", "route", "get", "198.51.100.7"}), device->name());
    EXPECT_EQ(leavesBy({"-j", "route", "get", "198.51.100.7", "oif", "eth0"}), "eth0");

    for (std::size_t i = 1; i < routes.size(); ++i)
        inMac([&] { host.deleteScopedRoute(routes[i]); });
    EXPECT_EQ(routesTo("0.0.0.0/1").size(), 1u);  // the split half through the tunnel stays
    EXPECT_EQ(inMac([&] { return host.scopedRouteState(routes[1]); }), RouteState::gone);
}

// The kernel routes an open socket's retransmission from the tunnel's IPv6 address by whatever route is left
// once the tunnel's own are gone: the physical default. A guard keeps the tunnel's addresses to the tunnel while
// it lives, refuses them once it is gone, and goes without a trace.
TEST_F(LinuxHostNetworkInNamespace, AGuardKeepsTheTunnelsAddressesToTheTunnelAndRefusesThemOnceItIsGone) {
    layout->mac.ip({"-6", "route", "add", "default", "via", MacGatewayLayout::gatewayLinkLocal, "dev", "eth0"});
    std::optional<tovek::UTunDevice> device;
    inMac([&] { device.emplace(); });
    const std::string utun = device->name();
    ASSERT_EQ(inMac([&] { return host.addressIPv4(utun, 1500); }), 0);
    ASSERT_EQ(inMac([&] { return host.enableIPv6(utun); }), 0);
    ASSERT_EQ(inMac([&] { return host.addressIPv6(utun, "fd42:7476::1", 126); }), 0);
    const std::string rulesBefore = layout->mac.ip({"-j", "-6", "rule", "show"});
    // Where the kernel sends a packet from `source` to a foreign address, or how it refuses to.
    const auto leavesBy = [&](const std::string& source) -> std::string {
        const bool v6 = source.find(':') != std::string::npos;
        const auto got = layout->mac.run(
            {"ip", "-j", v6 ? "-6" : "-4", "route", "get", v6 ? "2001:db8:9::9" : "203.0.113.9", "from", source});
        if (!got.ok()) return "refused";
        return std::string(boost::json::parse(got.out).as_array().at(0).at("dev").as_string());
    };
    EXPECT_EQ(leavesBy("fd42:7476::1"), "eth0");  // what a stopped tunnel's socket did

    for (const char* source : {"198.18.0.1", "fd42:7476::1"}) {
        EXPECT_EQ(inMac([&] { return host.tunnelSourceGuardState(source); }), RouteState::gone) << source;
        ASSERT_EQ(inMac([&] { return host.addTunnelSourceGuard(source, utun); }), 0) << source;
        EXPECT_EQ(inMac([&] { return host.tunnelSourceGuardState(source); }), RouteState::ours) << source;
        EXPECT_EQ(leavesBy(source), utun) << source;
    }
    // Other sources route as before.
    EXPECT_EQ(leavesBy("fd00:1::2"), "eth0");
    // A socket of an application that holds the tunnel's address and outlives the tunnel.
    const std::string peer = "[2001:db8:9::9]:9";
    const auto connectedFrom = [&](const std::string& source) {
        layout->mac.spawn({"socat", "-u", "SYSTEM:sleep 30", "UDP6:" + peer + ",bind=[" + source + "]"});
        return [this, peer, source] {
            return layout->mac.run({"ss", "-Hun", "state", "established", "dst", peer}).out.find(source) !=
                   std::string::npos;
        };
    };
    const auto connected = connectedFrom("fd42:7476::1");
    const auto physical = connectedFrom("fd00:1::2");
    ASSERT_TRUE(eventually(connected));
    ASSERT_TRUE(eventually(physical));

    device.reset();
    EXPECT_EQ(leavesBy("fd42:7476::1"), "refused");
    EXPECT_TRUE(connected());
    // Closed before the guard goes, and nothing else is.
    EXPECT_EQ(inMac([&] { return host.closeTunnelSockets("fd42:7476::1"); }), 0);
    EXPECT_FALSE(connected());
    EXPECT_TRUE(physical());
    EXPECT_EQ(inMac([&] { return host.tunnelSourceGuardState("fd42:7476::1"); }), RouteState::ours);

    // Someone else's rule at the guard's priority is never ours.
    layout->mac.ip({"-6", "rule", "add", "priority", "7476", "from", "fd42:7476::2", "table", "main"});
    EXPECT_EQ(inMac([&] { return host.tunnelSourceGuardState("fd42:7476::2"); }), RouteState::foreign);
    layout->mac.ip({"-6", "rule", "del", "priority", "7476", "from", "fd42:7476::2", "table", "main"});

    for (const char* source : {"fd42:7476::1", "198.18.0.1"}) {
        EXPECT_EQ(inMac([&] { return host.deleteTunnelSourceGuard(source); }), 0) << source;
        EXPECT_EQ(inMac([&] { return host.tunnelSourceGuardState(source); }), RouteState::gone) << source;
    }
    EXPECT_EQ(layout->mac.ip({"-j", "-6", "rule", "show"}), rulesBefore);
    EXPECT_EQ(layout->mac.ip({"-4", "rule", "show"}).find("7476"), std::string::npos);
}

TEST(LinuxHostNetwork, ALinkLocalGatewayIsRecordedWithItsInterface) {
    TOVEK_REQUIRE_NETNS();
    NetnsRun run;
    MacGatewayLayout layout(run, {.ipv6Default = true, .lines = {"2001:db8:9::9"}});
    SystemCommands commands;
    LinuxHostNetwork host(commands);
    NetnsEntry inside(layout.mac);
    auto path = PhysicalPath::discover(host);
    EXPECT_EQ(path.defaults(), (PhysicalPath::Defaults{"eth0", "eth0"}));
    auto route = PeerBypassRoute::planned("2001:db8:9::9", path, host, true);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->gateway, "fe80::1%eth0");
    host.addPeerRoute(*route);
    EXPECT_EQ(host.peerRouteState(*route), RouteState::ours);
    host.deletePeerRoute(*route);
    EXPECT_EQ(host.peerRouteState(*route), RouteState::gone);

    auto scoped = tovek::ScopedPhysicalRoute::planned(path, host);
    ASSERT_EQ(scoped.size(), 5u);
    EXPECT_EQ(scoped[3], tovek::ScopedPhysicalRoute("::/1", "fe80::1%eth0", "eth0", false));
    host.addScopedRoute(scoped[4]);
    EXPECT_EQ(host.scopedRouteState(scoped[4]), RouteState::ours);
}

}  // namespace
