/*
 * Checks the text that stands for the state of the physical network, so that two states can be
 * compared as strings. One family's part is interface, addresses and gateway joined by bars, or
 * "unavailable" when there is no physical interface. For a whole netlink dump, the primary default
 * route of each family selects the interface and gateway, the addresses come from that interface,
 * and the IPv4 and IPv6 parts are joined by a slash.
 */
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"

namespace fingerprint = tovek::PhysicalNetworkFingerprint;
using tovek::PhysicalInterfacePattern;
using namespace tovek::platform::net;
using boost::asio::ip::make_address;

TEST(PhysicalNetworkFingerprint, OneFamilysPart) {
    const auto& darwin = PhysicalInterfacePattern::darwin();
    EXPECT_EQ(fingerprint::value(std::nullopt, {}, std::nullopt, darwin), "unavailable");
    // An address does not help here: utun3 does not match the physical pattern, so the part is
    // unavailable.
    EXPECT_EQ(fingerprint::value("utun3", {"198.18.0.1"}, std::nullopt, darwin), "unavailable");
    // Addresses are sorted and duplicates dropped, so the order in which the system lists them
    // cannot change the value.
    EXPECT_EQ(fingerprint::value("en0", {"192.168.1.20", "10.0.0.5", "192.168.1.20"}, "192.168.1.1", darwin),
              "en0|10.0.0.5,192.168.1.20|192.168.1.1");
    EXPECT_EQ(fingerprint::value("en0", {"10.0.0.5", "192.168.1.20"}, "192.168.1.1", darwin),
              fingerprint::value("en0", {"192.168.1.20", "10.0.0.5"}, "192.168.1.1", darwin));
    // Missing addresses and gateway leave their fields empty but keep both bars, which tells this
    // state apart from "unavailable".
    EXPECT_EQ(fingerprint::value("en0", {}, std::nullopt, darwin), "en0||");
}

namespace {

// eth0 with one IPv4 and two IPv6 addresses (one still tentative), a default route of each family through it,
// and the tunnel's split half routes on utun0.
NetlinkSnapshot network() {
    NetlinkSnapshot snapshot;
    snapshot.links = {{.index = 1, .name = "lo"}, {.index = 2, .name = "eth0"}, {.index = 3, .name = "utun0"}};
    snapshot.addresses = {
        {.index = 2, .address = make_address("10.1.0.2"), .prefixLength = 24},
        {.index = 2, .address = make_address("fd00::2"), .prefixLength = 64},
        {.index = 2, .address = make_address("fd00::3"), .prefixLength = 64, .flags = IFA_F_TENTATIVE},
        {.index = 3, .address = make_address("198.18.0.1"), .prefixLength = 16},
    };
    // The half route has the lowest metric, 5 against 100, yet its destination length of 1 means
    // it is not a default and must not win.
    snapshot.routes = {
        {.family = AF_INET,
         .table = RT_TABLE_MAIN,
         .type = RTN_UNICAST,
         .priority = 100,
         .outputInterfaces = {2},
         .gateway = make_address("10.1.0.1")},
        {.family = AF_INET6,
         .table = RT_TABLE_MAIN,
         .type = RTN_UNICAST,
         .priority = 1024,
         .outputInterfaces = {2},
         .gateway = make_address("fe80::1")},
        {.family = AF_INET,
         .destinationLength = 1,
         .table = RT_TABLE_MAIN,
         .type = RTN_UNICAST,
         .priority = 5,
         .outputInterfaces = {3}},
    };
    return snapshot;
}

}  // namespace

TEST(PhysicalNetworkFingerprint, FromADumpThePrimaryRouteOfEachFamily) {
    auto snapshot = network();
    const std::string base = "eth0|10.1.0.2|10.1.0.1/eth0|fd00::2|fe80::1";
    // The tentative fd00::3 is absent from the IPv6 part, so an address still being checked for
    // duplicates does not alter the value until it settles.
    EXPECT_EQ(fingerprint::of(snapshot), base);

    // A lower-metric default elsewhere takes over; one in another table, or unreachable, does not.
    auto other = snapshot;
    other.routes.push_back({.family = AF_INET, .table = 100, .type = RTN_UNICAST, .outputInterfaces = {3}});
    // With priority 1 this route would beat the metric of 100 if its type were ignored.
    other.routes.push_back(
        {.family = AF_INET, .table = RT_TABLE_MAIN, .type = RTN_UNREACHABLE, .priority = 1, .outputInterfaces = {1}});
    EXPECT_EQ(fingerprint::of(other), base);
    other.routes.push_back(
        {.family = AF_INET, .table = RT_TABLE_MAIN, .type = RTN_UNICAST, .priority = 50, .outputInterfaces = {3}});
    // Metric 50 beats 100, but the winner leaves through utun0, which is not physical. The IPv4
    // part becomes unavailable rather than falling back to eth0, and the IPv6 part is untouched.
    EXPECT_EQ(fingerprint::of(other), "unavailable/eth0|fd00::2|fe80::1");

    auto moved = snapshot;
    moved.addresses[0].address = make_address("10.1.0.3");
    EXPECT_NE(fingerprint::of(moved), base);
    auto rerouted = snapshot;
    rerouted.routes[1].gateway = make_address("fe80::2");
    EXPECT_NE(fingerprint::of(rerouted), base);

    // An empty dump still gives one part per family, so the slash stays.
    EXPECT_EQ(fingerprint::of({}), "unavailable/unavailable");
}
