/*
 * Exercises the routes that keep traffic scoped to a physical interface. Planning reads the
 * gateway of each family from the host for that family's interface, then emits the local IPv4
 * subnet, if readable, followed by two half-space routes per family. The constructor accepts just
 * two shapes, chosen by the on-link flag: a proper IPv4 subnet, or one of the /1 halves. It
 * reports separate codes for a bad subnet, a bad route and a bad gateway.
 */
#include <gtest/gtest.h>

#include "FakeHostNetwork.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupport/Network/ScopedPhysicalRoute.hpp"
#include "MacSupportTestSupport.hpp"

using tovek::PhysicalInterfacePattern;
using tovek::PhysicalPath;
using tovek::ScopedPhysicalRoute;
using tovek::fixtures::FakeHostNetwork;
using tovek::fixtures::macErrorCode;

namespace {
const auto& darwin = PhysicalInterfacePattern::darwin();

// The interface is fixed to en0, so routes through another interface are built with the
// constructor directly.
ScopedPhysicalRoute route(const char* prefix, const char* gateway, bool onLink = false) {
    return ScopedPhysicalRoute(prefix, gateway, "en0", onLink, darwin);
}
}  // namespace

TEST(ScopedPhysicalRoute, NetworkKeepsTheTopBits) {
    EXPECT_EQ(ScopedPhysicalRoute::network(0xC0A8014D, 24), "192.168.1.0/24");
    EXPECT_EQ(ScopedPhysicalRoute::network(0xC0A8014D, 32), "192.168.1.77/32");
    // Length 0 is an edge case for a mask, because shifting a 32-bit value by 32 is undefined in
    // C++.
    EXPECT_EQ(ScopedPhysicalRoute::network(0xC0A8014D, 0), "0.0.0.0/0");
    // The first byte, 192, is 11000000 in binary, so keeping one bit leaves 128.
    EXPECT_EQ(ScopedPhysicalRoute::network(0xC0A8014D, 1), "128.0.0.0/1");
}

TEST(ScopedPhysicalRoute, AnIPv4NetworkPlansItsSubnetThenItsHalves) {
    FakeHostNetwork host;
    host.gatewaysIPv4["en0"] = "192.168.1.1";
    host.subnets["en0"] = "192.168.1.0/24";
    PhysicalPath path("en0", "Wi-Fi", PhysicalPath::Defaults{"en0", std::nullopt}, darwin);
    EXPECT_EQ(ScopedPhysicalRoute::planned(path, host),
              (std::vector{route("192.168.1.0/24", "192.168.1.1", true), route("0.0.0.0/1", "192.168.1.1"),
                           route("128.0.0.0/1", "192.168.1.1")}));

    // Without a readable subnet the halves still come.
    host.subnets.clear();
    EXPECT_EQ(ScopedPhysicalRoute::planned(path, host).size(), 2u);
}

TEST(ScopedPhysicalRoute, EachFamilyUsesItsOwnInterfaceAndGateway) {
    FakeHostNetwork host;
    host.gatewaysIPv4["en0"] = "192.168.1.1";
    host.gatewaysIPv6["en7"] = "fe80::1%en7";
    // This gateway must stay unused: the path's IPv6 default is en7, even though en0 is the main
    // interface.
    host.gatewaysIPv6["en0"] = "fe80::9%en0";
    PhysicalPath path("en0", "Wi-Fi", PhysicalPath::Defaults{"en0", "en7"}, darwin);
    auto routes = ScopedPhysicalRoute::planned(path, host);
    // No subnet is set, so the four are two IPv4 halves and then two IPv6 halves. The assertion
    // stops the test before the indexing below could run past the end.
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[2], ScopedPhysicalRoute("::/1", "fe80::1%en7", "en7", false, darwin));
    EXPECT_EQ(routes[3], ScopedPhysicalRoute("8000::/1", "fe80::1%en7", "en7", false, darwin));

    FakeHostNetwork none;
    // Finding no gateway at all is an error, not an empty plan.
    EXPECT_EQ(macErrorCode([&] { ScopedPhysicalRoute::planned(path, none); }), "PHYSICAL_DEFAULT_ROUTE");
}

TEST(ScopedPhysicalRoute, Validation) {
    struct Case {
        const char* prefix;
        const char* gateway;
        const char* interface;
        bool onLink;
        const char* code;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1.1", "en0", true, "none"},
        {"192.168.1.5/24", "192.168.1.1", "en0", true, "PHYSICAL_SCOPE_SUBNET"},
        {"192.168.1.0/1", "192.168.1.1", "en0", true, "PHYSICAL_SCOPE_SUBNET"},
        {"128.0.0.0/1", "192.168.1.1", "en0", true, "PHYSICAL_SCOPE_SUBNET"},  // one bit is too few
        {"192.168.1.0/24", "192.168.1.1%en0", "en0", true, "PHYSICAL_SCOPE_SUBNET"},
        {"192.168.1.0/24/8", "192.168.1.1", "en0", true, "PHYSICAL_SCOPE_SUBNET"},
        {"192.168.1.0/x", "192.168.1.1", "en0", true, "PHYSICAL_SCOPE_SUBNET"},
        {"10.0.0.0/8", "10.0.0.1", "en0", false, "PHYSICAL_SCOPE_ROUTE"},
        {"0.0.0.0/1", "192.168.1.1", "utun1", false, "PHYSICAL_SCOPE_ROUTE"},
        {"::/1", "192.168.1.1", "en0", false, "PHYSICAL_SCOPE_GATEWAY"},
        {"0.0.0.0/1", "fe80::1", "en0", false, "PHYSICAL_SCOPE_GATEWAY"},
        {"::/1", "fe80::1%en1", "en0", false, "PHYSICAL_SCOPE_GATEWAY"},
        {"::/1", "fe80::1%en0%en0", "en0", false, "PHYSICAL_SCOPE_GATEWAY"},
        {"::/1", "fe80::1%en0", "en0", false, "none"},
        {"8000::/1", "fd00::1", "en0", false, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(macErrorCode([&] { ScopedPhysicalRoute(c.prefix, c.gateway, c.interface, c.onLink, darwin); }),
                  c.code)
            << c.prefix << " " << c.gateway;
    }
}
