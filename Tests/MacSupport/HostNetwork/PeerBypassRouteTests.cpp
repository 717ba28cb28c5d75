/*
 * Pins down how a bypass route for one peer address is validated, compared and planned. The
 * constructor checks address, gateway and interface together and reports the failing part through
 * a MacError code, which macErrorCode turns into text, with "none" for success. Planning takes a
 * PhysicalPath, picks the interface of the peer's address family, asks the host for a lookup and
 * builds the same kind of route from the answer. FakeHostNetwork supplies the lookups and records
 * its calls, so the tests can also check which interface was asked about.
 */
#include <gtest/gtest.h>

#include "FakeHostNetwork.hpp"
#include "MacSupport/Network/PeerBypassRoute.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupportTestSupport.hpp"

using tovek::PeerBypassRoute;
using tovek::PhysicalInterfacePattern;
using tovek::PhysicalPath;
using tovek::fixtures::FakeHostNetwork;
using tovek::fixtures::macErrorCode;

namespace {
const auto& darwin = PhysicalInterfacePattern::darwin();
}

TEST(PeerBypassRoute, ValidationOfAddressInterfaceAndGateway) {
    struct Case {
        const char* address;
        std::optional<std::string> gateway;
        const char* interface;
        const char* code;
    };
    // A zone on the gateway has to name the route's own interface: fe80::1%en0 passes with en0 and
    // fails with en1. An empty address before the percent sign or an empty zone after it is
    // refused too. The peer address itself may carry neither a zone nor a prefix length.
    const Case cases[] = {
        {"203.0.113.9", "192.168.1.1", "en0", "none"},
        {"2001:db8::9", "fe80::1%en0", "en0", "none"},
        {"2001:db8::9", std::nullopt, "en0", "none"},
        {"2001:db8::9", "fe80::1%en0", "en1", "PEER_GATEWAY"},
        {"203.0.113.9", "192.168.1.1%en0%x", "en0", "PEER_GATEWAY"},
        {"203.0.113.9", "%en0", "en0", "PEER_GATEWAY"},
        {"203.0.113.9", "fe80::1%", "en0", "PEER_GATEWAY"},
        {"203.0.113.9", "gateway.example", "en0", "PEER_GATEWAY"},
        {"line.example", std::nullopt, "en0", "PEER_ROUTE"},
        {"fe80::9%en0", std::nullopt, "en0", "PEER_ROUTE"},
        {"203.0.113.9/32", std::nullopt, "en0", "PEER_ROUTE"},
        {"203.0.113.9", std::nullopt, "utun2", "PEER_ROUTE"},
        {"", std::nullopt, "en0", "PEER_ROUTE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(macErrorCode([&] { PeerBypassRoute(c.address, c.gateway, c.interface, darwin); }), c.code)
            << c.address << " " << c.gateway.value_or("-") << " " << c.interface;
    }
}

TEST(PeerBypassRoute, SameAddressComparesValuesOfOneFamily) {
    EXPECT_TRUE(PeerBypassRoute::sameAddress("2001:db8::1", "2001:0db8:0:0:0:0:0:1"));
    EXPECT_TRUE(PeerBypassRoute::sameAddress("192.0.2.1", "192.0.2.1"));
    EXPECT_FALSE(PeerBypassRoute::sameAddress("192.0.2.1", "192.0.2.2"));
    // The mapped form holds the same four bytes but is an IPv6 address, so the families differ.
    EXPECT_FALSE(PeerBypassRoute::sameAddress("192.0.2.1", "::ffff:192.0.2.1"));
    // Identical text is not enough, because both sides have to parse as addresses.
    EXPECT_FALSE(PeerBypassRoute::sameAddress("default", "default"));
}

TEST(PeerBypassRoute, PlanningUsesThePathsInterfaceOfThePeersFamily) {
    FakeHostNetwork host;
    host.lookups["203.0.113.9"] = {"en0", "192.168.1.1"};
    host.lookups["2001:db8::9"] = {"en7", "fe80::1%en7"};
    host.scopedLookups["203.0.113.10"] = {"en0", std::nullopt};
    // The third field set to true makes planning return no route, even though an interface and a
    // gateway were found.
    host.lookups["203.0.113.11"] = {"en0", "192.168.1.1", true};
    PhysicalPath path("en0", "Wi-Fi", PhysicalPath::Defaults{"en0", "en7"}, darwin);
    EXPECT_EQ(PeerBypassRoute::planned("203.0.113.9", path, host, false),
              PeerBypassRoute("203.0.113.9", "192.168.1.1", "en0", darwin));
    EXPECT_EQ(PeerBypassRoute::planned("2001:db8::9", path, host, false),
              PeerBypassRoute("2001:db8::9", "fe80::1%en7", "en7", darwin));
    EXPECT_EQ(PeerBypassRoute::planned("203.0.113.10", path, host, true),
              PeerBypassRoute("203.0.113.10", std::nullopt, "en0", darwin));
    EXPECT_EQ(PeerBypassRoute::planned("203.0.113.11", path, host, false), std::nullopt);
    // This peer has only a scoped lookup, so the same call that succeeded with true as its last
    // argument fails with false.
    EXPECT_EQ(macErrorCode([&] { PeerBypassRoute::planned("203.0.113.10", path, host, false); }),
              "PEER_PHYSICAL_ROUTE");
    EXPECT_EQ(host.calls[1], "planPeerRoute 2001:db8::9 en7");
}
