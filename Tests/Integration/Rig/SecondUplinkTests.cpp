// The road rig's second uplink: "mac" reaches "gw" over eth0 until the default routes move to eth1, after which
// the line servers see the second link's address as the client, and "gw" forwards the second link under the same
// rule as the first (the domestic range only).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "Smoke/Sockets.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

class SecondUplink : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run,
                    netns::RoadRigOptions{.reality = false, .hysteria = false, .doh = false, .secondUplink = true});
    }
    void TearDown() override {
        rig.reset();
        NetnsTest::TearDown();
    }

    // A TCP connection from "mac" to `address` (v2ray's plain VLESS port, which holds it open), and which client
    // address "gw" sees for it.
    std::string clientSeenByTheLineServer(const std::string& address) {
        netns::test::Socket socket = [&] {
            netns::NetnsEntry inside(rig->mac);
            return netns::test::openSocket(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM);
        }();
        const auto target = netns::test::endpoint(address, RoadRig::vlessPlainPort);
        netns::test::check(::connect(socket.fd(), target.address(), target.length), "connect");
        const auto clients = rig->tcpClientsOf(address);
        // The one connection "gw" holds with "mac" on that address.
        if (clients.size() != 1) return std::to_string(clients.size()) + " clients";
        return clients.front();
    }

    // A fetch from "mac" of `site`'s page straight over the uplink; the origin's logged client when it came.
    std::optional<std::string> directFetch(const std::string& site) {
        const std::size_t before = rig->originRequests().size();
        const std::string url = site.find(':') != std::string::npos ? "http://[" + site + "]/" : "http://" + site + "/";
        const auto fetched = rig->mac.run({"curl", "-sS", "--max-time", "3", "-o", "/dev/null", url}, 10s);
        const auto requests = rig->originRequests();
        if (!fetched.ok() || requests.size() != before + 1) return std::nullopt;
        return requests.back().client;
    }

    std::optional<RoadRig> rig;
};

TEST_F(SecondUplink, TheDefaultRouteSwitchMovesTheClientAddressAndKeepsTheForwardRule) {
    struct Case {
        const char* site;
        const char* viaFirst;   // the origin's client before the switch; nullptr: not forwarded
        const char* viaSecond;  // after it
    };
    const std::vector<Case> fetches = {
        {RoadRig::domesticSite, RoadRig::macAddress, RoadRig::secondUplinkAddress},
        {RoadRig::domesticSiteIPv6, RoadRig::macAddressIPv6, RoadRig::secondUplinkAddressIPv6},
        {RoadRig::foreignSite, nullptr, nullptr},
        {RoadRig::foreignSiteIPv6, nullptr, nullptr},
    };
    const auto expectFetches = [&](bool second) {
        for (const auto& c : fetches) {
            const char* expected = second ? c.viaSecond : c.viaFirst;
            const auto client = directFetch(c.site);
            if (expected) {
                EXPECT_EQ(client, std::optional<std::string>(expected))
                    << c.site << (second ? " via eth1" : " via eth0");
            } else {
                EXPECT_EQ(client, std::nullopt) << c.site << " was forwarded" << (second ? " via eth1" : " via eth0");
            }
        }
    };

    EXPECT_EQ(clientSeenByTheLineServer(RoadRig::lineAddress), RoadRig::macAddress);
    EXPECT_EQ(clientSeenByTheLineServer(RoadRig::lineAddressIPv6), RoadRig::macAddressIPv6);
    expectFetches(false);
    const std::uint64_t dropsBefore = rig->forwardDrops();

    rig->useSecondUplink(true);
    EXPECT_EQ(clientSeenByTheLineServer(RoadRig::lineAddress), RoadRig::secondUplinkAddress);
    EXPECT_EQ(clientSeenByTheLineServer(RoadRig::lineAddressIPv6), RoadRig::secondUplinkAddressIPv6);
    expectFetches(true);
    // The foreign fetches over eth1 were dropped by the forward rule, and counted.
    EXPECT_GT(rig->forwardDrops(), dropsBefore);
    // The default routes of both families are on eth1 alone.
    for (const char* family : {"-4", "-6"}) {
        const std::string defaults = rig->mac.ip({family, "route", "show", "default"});
        EXPECT_NE(defaults.find("dev eth1"), std::string::npos) << family << " " << defaults;
        EXPECT_EQ(defaults.find("dev eth0"), std::string::npos) << family << " " << defaults;
    }
}

}  // namespace
}  // namespace tovek

#endif
