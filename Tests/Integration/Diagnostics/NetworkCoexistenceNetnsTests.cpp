// The link classification against the kernel's own devices, in a namespace of the test: a bridge over a veth,
// a macvlan and a vxlan over another veth, our TUN "utun7", a foreign TUN "tun9" and a TAP. (This kernel makes
// no dummy, bond, vlan, sit, gre, ipip, vti, xfrm or wireguard devices; those are rows of the record table.)

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <string>

#include "CNative/RoutedVirtualLink.h"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "Platform/Net/Netlink.hpp"

namespace tovek {
namespace {

using Route = NetworkCoexistence::RouteChoice;

const platform::net::NetlinkLink& linkNamed(const platform::net::NetlinkSnapshot& snapshot, const std::string& name) {
    auto found = std::find_if(snapshot.links.begin(), snapshot.links.end(),
                              [&](const auto& link) { return link.name == name; });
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

}  // namespace
}  // namespace tovek
