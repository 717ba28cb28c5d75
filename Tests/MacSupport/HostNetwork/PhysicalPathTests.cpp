/*
 * Covers how the physical path, meaning an interface, its network service and the default
 * interface of each family, is discovered, validated and read back. Discovery asks the host for
 * the IPv4 default, then the IPv6 default, takes the first one present as the main interface and
 * looks up its service. The constructor enforces the same relation between interface and defaults
 * on values passed in directly. Further tests fix which interface names count as physical on each
 * platform and how a named field is read from route output.
 */
#include <gtest/gtest.h>

#include "FakeHostNetwork.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupportTestSupport.hpp"

using tovek::PhysicalInterfacePattern;
using tovek::PhysicalPath;
using tovek::fixtures::FakeHostNetwork;
using tovek::fixtures::macErrorCode;

namespace {

const auto& darwin = PhysicalInterfacePattern::darwin();

// No default route is set here, so each test chooses which families have one before calling
// discover.
FakeHostNetwork withServices() {
    FakeHostNetwork host;
    host.services = {{"en0", "Wi-Fi"}, {"en1", "USB LAN"}};
    return host;
}

}  // namespace

TEST(PhysicalPath, DiscoveryTakesTheIPv4DefaultFirstAndKeepsBothFamilies) {
    auto host = withServices();
    host.defaultIPv4 = "en0";
    host.defaultIPv6 = "en1";
    auto path = PhysicalPath::discover(host);
    EXPECT_EQ(path.interface(), "en0");
    EXPECT_EQ(path.service(), "Wi-Fi");
    EXPECT_EQ(path.defaults(), (PhysicalPath::Defaults{"en0", "en1"}));
    // The flag selects the family: true reads the IPv6 default, false the IPv4 one.
    EXPECT_EQ(path.interface(true), "en1");
    EXPECT_EQ(path.interface(false), "en0");
    // The service is looked up for the main interface alone; en1 is kept as a default without its
    // service being asked for.
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"defaultRouteInterface ipv4", "defaultRouteInterface ipv6", "serviceOf en0"}));
}

TEST(PhysicalPath, DiscoveryWithOnlyIPv6UsesItForBothFamilies) {
    auto host = withServices();
    host.defaultIPv6 = "en0";
    auto path = PhysicalPath::discover(host);
    EXPECT_EQ(path.interface(), "en0");
    EXPECT_EQ(path.defaults(), (PhysicalPath::Defaults{std::nullopt, "en0"}));
    // With no IPv4 default, asking for that family falls back to the main interface.
    EXPECT_EQ(path.interface(false), "en0");
}

TEST(PhysicalPath, DiscoveryFailures) {
    auto host = withServices();
    EXPECT_EQ(macErrorCode([&] { PhysicalPath::discover(host); }), "NO_PHYSICAL_NETWORK");
    EXPECT_EQ(host.calls.size(), 2u);  // no service lookup without an interface

    // en5 is missing from the services list, so a default route alone is not enough to form a
    // path.
    host.defaultIPv4 = "en5";
    EXPECT_EQ(macErrorCode([&] { PhysicalPath::discover(host); }), "NETWORK_SERVICE_NOT_FOUND");

    // An IPv4 default is already set, yet a failing IPv6 query ends discovery with its own error
    // instead of passing for a missing IPv6 route.
    host.before = [](const std::string& call) {
        if (call == "defaultRouteInterface ipv6") throw tovek::MacError::timeout();
    };
    EXPECT_EQ(macErrorCode([&] { PhysicalPath::discover(host); }), "TIMEOUT");
}

TEST(PhysicalPath, TheConstructorValidates) {
    using Defaults = PhysicalPath::Defaults;
    struct Case {
        const char* interface;
        std::string service;
        std::optional<Defaults> defaults;
        bool valid;
    };
    // Service names may have up to 256 characters, and may not be empty, contain a newline or
    // begin with a dash. When defaults are given, at least one must be set, and the IPv6 one has
    // to equal the interface only if the IPv4 one is absent.
    const Case cases[] = {
        {"en0", "Wi-Fi", std::nullopt, true},
        {"en0", "Wi-Fi", Defaults{"en0", "en1"}, true},
        {"en0", "Wi-Fi", Defaults{std::nullopt, "en0"}, true},
        {"en0", std::string(256, 's'), std::nullopt, true},
        {"en0", std::string(257, 's'), std::nullopt, false},
        {"en0", "", std::nullopt, false},
        {"en0", "Wi\nFi", std::nullopt, false},
        {"en0", "-Wi-Fi", std::nullopt, false},
        {"utun3", "Wi-Fi", std::nullopt, false},
        {"en0", "Wi-Fi", Defaults{}, false},
        {"en0", "Wi-Fi", Defaults{"en1", "en0"}, false},  // the first family must be the interface
        {"en0", "Wi-Fi", Defaults{std::nullopt, "en1"}, false},
        {"en0", "Wi-Fi", Defaults{"en0", "utun2"}, false},
    };
    for (const auto& c : cases) {
        auto code = macErrorCode([&] { PhysicalPath(c.interface, c.service, c.defaults, darwin); });
        EXPECT_EQ(code, c.valid ? "none" : "PHYSICAL_PATH") << c.interface << " " << c.service.substr(0, 10);
    }
}

TEST(PhysicalPath, EachBackEndHasItsPatternOfPhysicalNames) {
    const auto& linuxNames = PhysicalInterfacePattern::linuxHost();
    struct Case {
        const char* name;
        bool darwin;
        bool linuxNames;
    };
    // The Darwin pattern wants digits after en and takes four but not five, while the Linux one
    // also accepts en alone and names such as enp3s0. The trailing newline case shows that the
    // whole string has to match, not just its beginning.
    const Case cases[] = {
        {"en0", true, true},
        {"en1234", true, true},
        {"en12345", false, true},
        {"bridge0", true, true},
        {"eth0", true, true},
        {"enp3s0", false, true},
        {"wlp2s0", false, true},
        {"wwan0", false, true},
        {"br0", false, true},
        {"utun0", false, false},
        {"tun0", false, false},
        {"lo", false, false},
        {"lo0", false, false},
        {"veth12", false, false},
        {"en", false, true},
        {"eth0\n", false, false},
        {"enp0s31f6abcdefg", false, false},  // 16 characters: beyond Linux's names
    };
    for (const auto& c : cases) {
        // Here darwin is the pattern from the top of the file, while c.darwin is the expected
        // answer for it.
        EXPECT_EQ(darwin.matches(c.name), c.darwin) << c.name;
        EXPECT_EQ(linuxNames.matches(c.name), c.linuxNames) << c.name;
    }
}

TEST(PhysicalPath, FieldReadsTheFirstNamedLineWithAValue) {
    // The interface field appears twice, first without a value, so a reader that stopped at the
    // first matching name would return nothing.
    const std::string output =
        "   route to: default\n"
        "destination: default\n"
        "    gateway: fe80::1%en0\n"
        "  interface:\n"
        "  interface: en0\n"
        "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
    // The value itself contains colons, so only the first colon on the line separates name from
    // value.
    EXPECT_EQ(PhysicalPath::field("gateway", output), "fe80::1%en0");
    EXPECT_EQ(PhysicalPath::field("interface", output), "en0");
    EXPECT_EQ(PhysicalPath::field("route to", output), "default");
    EXPECT_EQ(PhysicalPath::field("mask", output), std::nullopt);
    // A name has to match in full: "route" does not find the "route to" line.
    EXPECT_EQ(PhysicalPath::field("route", output), std::nullopt);
}
