// The lease on the Linux back end against the kernel, in the mac/gw layout: a capture really changes the
// namespace (tunnel addresses, split, peer and scoped routes, resolv.conf), restore puts back exactly what it
// found, and what someone else changed meanwhile stays theirs. The checks read the namespace independently (ip -j
// dumps of every table and address) and the bytes of resolv.conf.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "HostNetwork/FileText.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "MacSupport/Network/UTunDevice.hpp"

using namespace tovek::netns;
using tovek::LeaseRecord;
using tovek::LinuxHostNetwork;
using tovek::NetworkLease;
using tovek::PhysicalPath;
using tovek::SystemCommands;
using tovek::fixtures::macErrorCode;
using tovek::fixtures::ScratchFolder;
using tovek::hostnettest::fileText;

namespace {

// Five scenarios run a network lease against a real kernel inside the "mac" namespace. The fixture
// writes a resolv.conf in a scratch folder and dumps routes and addresses before a tunnel exists.
// A test then opens the device, discovers the physical path and captures, and most go on to
// restore after checking or disturbing the result. Library calls that work on the calling thread's
// namespace are wrapped in inMac, while layout->mac runs its commands there by itself. Records
// reported by the lease collect in the journal, where nullopt means that no lease is held.
class LinuxLeaseInNamespace : public NetnsTest {
protected:
    void buildNamespaces() override {
        layout.emplace(*run, MacGatewayOptions{.ipv6Default = true, .lines = {"203.0.113.9", "2001:db8:9::9"}});
        std::ofstream(resolvConf) << "# written by the test\nsearch example\nnameserver 10.53.0.53\noptions edns0\n";
        // Taken before openDevice, so a later dump can equal it only once the tunnel device is
        // gone again.
        before = hostDump();
    }

    // Every route of every table and every address of "mac".
    std::string hostDump() {
        // Dumps are compared as raw text, so a changed metric or protocol shows up as well as a
        // missing route. Asking for all tables matters because a plain route listing shows the
        // main table alone.
        return layout->mac.ip({"-j", "route", "show", "table", "all"}) +
               layout->mac.ip({"-j", "-6", "route", "show", "table", "all"}) + layout->mac.ip({"-j", "addr", "show"});
    }

    // The interface belongs to the namespace the thread is in when it is created. The descriptor
    // stays usable after the guard ends.
    void openDevice() {
        NetnsEntry inside(layout->mac);
        device.emplace();
    }

    // The result is returned by value, so nothing handed back refers to the body's locals after
    // the guard has ended.
    template <class Body>
    auto inMac(Body&& body) {
        NetnsEntry inside(layout->mac);
        return body();
    }

    // The error becomes a string while still inside the namespace, so a rollback done by the
    // failing call also runs there.
    std::string codeIn(const std::function<void()>& body) {
        return inMac([&] { return macErrorCode(body); });
    }

    // Also called while a lease is held, where the answer must still be the physical interface and
    // not the tunnel.
    PhysicalPath discover() {
        return inMac([&] { return PhysicalPath::discover(host); });
    }

    std::optional<MacGatewayLayout> layout;
    // Declaration order matters from here on: resolvConf is built from folder, host from commands
    // and resolvConf, lease from host and proxies. Moving one above what it uses would read an
    // unconstructed member.
    ScratchFolder folder;
    std::filesystem::path resolvConf = folder.path / "resolv.conf";
    std::string before;
    SystemCommands commands;
    LinuxHostNetwork host{commands, resolvConf};
    tovek::SystemProxyPreferences proxies{folder.path / "proxy"};
    std::vector<std::optional<LeaseRecord>> journal;
    NetworkLease lease{host, proxies, [this](const auto& record) { journal.push_back(record); }};
    // Declared last and therefore destroyed first, before the lease and the namespaces.
    std::optional<tovek::UTunDevice> device;
};

TEST_F(LinuxLeaseInNamespace, CaptureChangesTheNamespaceAndRestorePutsItBack) {
    const auto originalDNS = fileText(resolvConf);
    openDevice();
    const auto path = discover();
    // 1400 differs from the 1500 a tun interface starts with, so the MTU check below shows that
    // capture set it.
    inMac([&] { lease.capture(device->name(), path, 1400, true, {"203.0.113.9", "2001:db8:9::9"}); });

    const auto record = *lease.record();
    EXPECT_EQ(record.routes.size(), 4u);
    EXPECT_EQ(record.peerRoutes->size(), 2u);
    // Just the server address is recorded; the search and options lines are not part of it.
    EXPECT_EQ(record.previousDNS, std::vector<std::string>{"10.53.0.53"});
    // The new servers take the place of the old nameserver line and the other lines keep their
    // order. The IPv6 server carries the IPv4 one in its last 32 bits: c612:0035 is 198.18.0.53.
    EXPECT_EQ(fileText(resolvConf),
              "# written by the test\nsearch example\nnameserver 198.18.0.53\nnameserver 64:ff9b:1:7476::c612:35\n"
              "options edns0\n");
    // Unbound traffic goes into the tunnel, the line peers and bound sockets leave by eth0.
    const auto leavesBy = [&](std::vector<std::string> arguments) {
        // "ip route get" asks the kernel for its actual decision, so rules and scoped tables count
        // too. An empty answer makes at(0) throw and fails the test.
        auto answer = boost::json::parse(layout->mac.ip(arguments)).as_array();
        return std::string(answer.at(0).at("dev").as_string());
    };
    EXPECT_EQ(leavesBy({"-j", "route", "get", "198.51.100.1"}), device->name());
    EXPECT_EQ(leavesBy({"-j", "route", "get", "2001:db8:77::1"}), device->name());
    EXPECT_EQ(leavesBy({"-j", "route", "get", "203.0.113.9"}), "eth0");
    EXPECT_EQ(leavesBy({"-j", "route", "get", "2001:db8:9::9"}), "eth0");
    // The same destination went into the tunnel above; naming eth0 as the output interface is what
    // changes the answer.
    EXPECT_EQ(leavesBy({"-j", "route", "get", "198.51.100.1", "oif", "eth0"}), "eth0");
    EXPECT_TRUE(layout->mac.run({"ping", "-n", "-c", "1", "-W", "2", "203.0.113.9"}).ok());
    auto addresses = layout->mac.ip({"-j", "addr", "show", "dev", device->name()});
    // The third address is the first in IPv6 form: c612:1 stands for 198.18.0.1.
    for (const char* address : {"198.18.0.1", "fd42:7476::1", "64:ff9b:1:7476::c612:1"}) {
        EXPECT_NE(addresses.find(address), std::string::npos) << address;
    }
    EXPECT_NE(addresses.find("\"mtu\":1400"), std::string::npos);

    inMac([&] { lease.restore(std::nullopt, true); });
    EXPECT_EQ(journal.back(), std::nullopt);
    EXPECT_EQ(fileText(resolvConf), originalDNS);
    // The saved dump knows no tunnel, so the device has to be gone before the two can match.
    device->close();
    // The kernel drops the device's own routes and addresses after the close, later on a loaded machine.
    EXPECT_TRUE(eventually([&] { return hostDump() == before; }, std::chrono::seconds(10)))
        << "now:\n"
        << hostDump() << "\nbefore:\n"
        << before;
}

// Restore may undo an entry only while it is still the one capture made. Here one file and one
// route are replaced in between, and both must survive.
TEST_F(LinuxLeaseInNamespace, WhatOthersChangedMeanwhileStaysTheirs) {
    openDevice();
    const auto path = discover();
    inMac([&] { lease.capture(device->name(), path, 1500, true, {"203.0.113.9"}); });
    // The user edits resolv.conf; another tunnel takes the IPv4 lower half over.
    std::ofstream(resolvConf) << "nameserver 9.9.9.9\n";
    std::optional<tovek::UTunDevice> other;
    inMac([&] { other.emplace(); });
    // The kernel refuses a route through an interface that is down.
    layout->mac.setUp(other->name());
    // Without the delete, a route of another metric could stand beside ours, and the single entry
    // expected below would not prove a takeover.
    layout->mac.ip({"route", "del", "0.0.0.0/1", "dev", device->name()});
    layout->mac.ip({"route", "add", "0.0.0.0/1", "dev", other->name(), "proto", "static"});

    inMac([&] { lease.restore(std::nullopt, true); });
    EXPECT_EQ(fileText(resolvConf), "nameserver 9.9.9.9\n");
    auto lower = boost::json::parse(layout->mac.ip({"-j", "route", "show", "exact", "0.0.0.0/1"})).as_array();
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_EQ(lower[0].at("dev"), other->name().c_str());
    // The upper half was left alone, so it is still ours and must go. With -j, ip prints an empty
    // array when nothing matches.
    EXPECT_EQ(layout->mac.ip({"-j", "route", "show", "exact", "128.0.0.0/1"}), "[]\n");
}

TEST_F(LinuxLeaseInNamespace, ATunnelBornWithIPv6DisabledIsEnabled) {
    // The default setting applies to interfaces created later, so it must come before openDevice;
    // eth0 keeps its IPv6.
    layout->mac.sysctl("net.ipv6.conf.default.disable_ipv6", "1");
    openDevice();
    const auto path = discover();
    inMac([&] { lease.capture(device->name(), path, 1500, true, {}); });
    EXPECT_EQ(lease.record()->assignedDNS, NetworkLease::dns());
    // The kernel rejects IPv6 addresses on an interface where IPv6 is disabled, so finding this
    // one proves it was switched on.
    EXPECT_NE(layout->mac.ip({"-j", "-6", "addr", "show", "dev", device->name()}).find("fd42:7476::1"),
              std::string::npos);
    inMac([&] { lease.restore(std::nullopt, true); });
}

TEST_F(LinuxLeaseInNamespace, AManagedResolvConfFailsTheSnapshot) {
    std::filesystem::remove(resolvConf);
    // The link itself must be enough for the refusal, whether or not its target exists on the
    // machine.
    std::filesystem::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolvConf);
    openDevice();
    const auto path = discover();
    EXPECT_EQ(codeIn([&] { lease.capture(device->name(), path, 1500, true, {}); }), "DNS_SNAPSHOT");
    // Capture fails before reporting a first record, so there is nothing to restore.
    EXPECT_TRUE(journal.empty());
    // Opening the path for writing would follow the link and change its target, so the link goes
    // first.
    std::filesystem::remove(resolvConf);
    std::ofstream(resolvConf) << "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
    EXPECT_EQ(codeIn([&] { lease.capture(device->name(), path, 1500, true, {}); }), "DNS_SNAPSHOT");
}

TEST_F(LinuxLeaseInNamespace, AFailedSplitRouteIsRolledBack) {
    openDevice();
    const auto path = discover();
    // Someone's own upper half through eth0 with the very metric of ours makes our add fail ("File exists").
    layout->mac.ip({"route", "add", "128.0.0.0/1", "via", "10.1.0.1", "dev", "eth0", "metric", "5"});
    // The trailing 2 is the exit status of ip when the kernel rejects a request.
    EXPECT_EQ(codeIn([&] { lease.capture(device->name(), path, 1500, true, {"203.0.113.9"}); }),
              "NETWORK_CONFIGURATION_ROUTE_EXIT_2");
    EXPECT_EQ(lease.record(), std::nullopt);
    EXPECT_EQ(journal.back(), std::nullopt);
    EXPECT_EQ(layout->mac.ip({"-j", "route", "show", "exact", "0.0.0.0/1"}), "[]\n");
    EXPECT_EQ(layout->mac.ip({"-j", "route", "show", "exact", "203.0.113.9/32"}), "[]\n");
    EXPECT_EQ(fileText(resolvConf).find("198.18.0.53"), std::string::npos);
    // Their route shares prefix and metric with ours and differs in device and gateway, so a
    // rollback that deleted by prefix alone would take it away.
    auto theirs = boost::json::parse(layout->mac.ip({"-j", "route", "show", "exact", "128.0.0.0/1"})).as_array();
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].at("dev"), "eth0");
}

TEST_F(LinuxLeaseInNamespace, ADefaultSwitchToASecondNetworkMovesTheBypassRoutes) {
    openDevice();
    const auto first = discover();
    inMac([&] { lease.capture(device->name(), first, 1500, true, {"203.0.113.9"}); });
    // Taken after capture, so the tunnel's own routes cannot account for the difference found
    // later.
    const auto fingerprint = inMac([] { return tovek::PhysicalNetworkFingerprint::current(); });

    // eth1 to a second gateway that reaches the line too, with a better default.
    auto& other = run->addNamespace("gw2");
    run->connect(layout->mac, other, "eth1", "eth0");
    layout->mac.addAddress("eth1", "10.2.0.2/24");
    other.addAddress("eth0", "10.2.0.1/24");
    // Both gateways now answer for this address. The ping below succeeds through either, so the
    // device checks decide which one is used.
    other.addAddress("lo", "203.0.113.9/32");
    // The new default is added before the old one is deleted, so IPv4 is not without a default in
    // between. The IPv6 default is left on eth0.
    layout->mac.ip({"route", "add", "default", "via", "10.2.0.1", "dev", "eth1", "metric", "1"});
    layout->mac.ip({"route", "del", "default", "via", "10.1.0.1", "dev", "eth0"});
    EXPECT_NE(inMac([] { return tovek::PhysicalNetworkFingerprint::current(); }), fingerprint);

    const auto second = discover();
    ASSERT_EQ(second.interface(), "eth1");
    inMac([&] { lease.rebindPhysicalRoutes(second, {"203.0.113.9"}); });
    const auto record = *lease.record();
    // One entry means the eth0 route was replaced in the record, not joined by a second.
    ASSERT_EQ(record.peerRoutes->size(), 1u);
    EXPECT_EQ(record.peerRoutes->front(), tovek::PeerBypassRoute("203.0.113.9", "10.2.0.1", "eth1"));
    // IPv4 follows the new default; IPv6 still leaves by eth0, where its default stayed.
    for (const auto& route : *record.physicalScopeRoutes)
        EXPECT_EQ(route.interface, second.interface(route.ipv6()));
    EXPECT_EQ(record.physicalScopeRoutes->size(), 4u);  // the subnet is the kernel's own, on-link
    auto peer = boost::json::parse(layout->mac.ip({"-j", "route", "show", "exact", "203.0.113.9/32"})).as_array();
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0].at("dev"), "eth1");
    EXPECT_TRUE(layout->mac.run({"ping", "-n", "-c", "1", "-W", "2", "203.0.113.9"}).ok());
    // The record's path stays the one DNS was changed on.
    EXPECT_EQ(record.physical, first);

    // Restore has to remove the routes as rebound to eth1, not as first captured on eth0.
    inMac([&] { lease.restore(std::nullopt, true); });
    EXPECT_EQ(layout->mac.ip({"-j", "route", "show", "exact", "203.0.113.9/32"}), "[]\n");
    EXPECT_EQ(layout->mac.ip({"-j", "route", "show", "proto", "242"}), "[]\n");
}

}  // namespace
