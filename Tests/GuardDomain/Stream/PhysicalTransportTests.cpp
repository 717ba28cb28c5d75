#include <gtest/gtest.h>

#include "GuardDomain/Settings/HostContext.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"

namespace tovek {
namespace {

NetworkInterface named(std::string name, unsigned index) {
    return {.name = std::move(name), .index = index, .type = NetworkInterface::Type::wiredEthernet};
}

TEST(PhysicalTransportTest, BeforeAnySelectionNothingIsRequired) {
    const PhysicalSelection selection;
    auto tcp = selection.parameters(ConnectionParameters::tcp(), "192.0.2.1");
    EXPECT_FALSE(tcp.requiredInterface);
    EXPECT_TRUE(tcp.noDelay);
    EXPECT_TRUE(tcp.preferNoProxies);
    auto udp = selection.parameters(ConnectionParameters::udp(), "example.com");
    EXPECT_FALSE(udp.noDelay);  // UDP keeps its own options
    EXPECT_TRUE(udp.preferNoProxies);
    EXPECT_EQ(selection.interfaceName("2001:db8::1"), std::nullopt);
    EXPECT_EQ(selection.defaultFamilies(), (AddressFamilies{true, false}));
}

TEST(PhysicalTransportTest, EachHostGetsTheInterfaceOfItsFamilyElseThePrimary) {
    struct Selection {
        std::optional<NetworkInterface> ipv4, ipv6;
        AddressFamilies families;
        const char *forV4, *forV6, *forName;
    };
    const Selection selections[] = {
        {named("en0", 2), std::nullopt, {true, false}, "en0", "en0", "en0"},
        {std::nullopt, named("en0", 2), {false, true}, "en0", "en0", "en0"},
        {named("en1", 3), named("en2", 4), {true, true}, "en1", "en2", "en0"},
    };
    PhysicalSelection selection;
    for (const auto& s : selections) {
        selection.select(named("en0", 2), s.ipv4, s.ipv6);
        EXPECT_EQ(selection.defaultFamilies(), s.families);
        EXPECT_EQ(selection.interfaceName("192.0.2.1"), s.forV4);
        EXPECT_EQ(selection.interfaceName("2001:db8::1"), s.forV6);
        EXPECT_EQ(selection.interfaceName("[2001:db8::1]"), s.forV6);
        EXPECT_EQ(selection.interfaceName("line.example"), s.forName);
        EXPECT_EQ(selection.interfaceName("192.0.2"), s.forName);  // not a dotted quad: a name
        auto udp = selection.parameters(ConnectionParameters::udp(), "192.0.2.1");
        ASSERT_TRUE(udp.requiredInterface);
        EXPECT_EQ(udp.requiredInterface->name, s.forV4);
    }
}

// Two hosts in one process (a core host under test beside the application's store, two cores of a test) each
// bind to their own interfaces; the copies one host hands down share its selection.
TEST(PhysicalTransportTest, EachContextsSelectionIsItsOwnAndSharedByItsCopies) {
    HostContext core;
    const HostContext application;
    const HostContext handedDown = core;
    core.physical->select(named("veth0", 7), named("veth0", 7), named("veth1", 8));

    struct Case {
        const char* context;
        const HostContext& seen;
        AddressFamilies families;
        std::optional<std::string> forV4, forV6;
    };
    const Case cases[] = {
        {"core", core, {true, true}, "veth0", "veth1"},
        {"handed down", handedDown, {true, true}, "veth0", "veth1"},
        {"application", application, {true, false}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        EXPECT_EQ(c.seen.physical->defaultFamilies(), c.families);
        EXPECT_EQ(c.seen.physical->interfaceName("192.0.2.1"), c.forV4);
        EXPECT_EQ(c.seen.physical->interfaceName("2001:db8::1"), c.forV6);
        const auto tcp = c.seen.physical->parameters(ConnectionParameters::tcp(), "line.example");
        EXPECT_EQ(tcp.requiredInterface.has_value(), c.forV4.has_value());
    }
    EXPECT_NE(HostContext().physical, HostContext().physical);
}

TEST(PhysicalTransportTest, SysfsKindsOfTheMachinesInterfaces) {
    auto lo = PhysicalTransport::systemInterface("lo");
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->type, NetworkInterface::Type::loopback);
    EXPECT_FALSE(PhysicalTransport::isPhysical(*lo));
    EXPECT_FALSE(PhysicalTransport::systemInterface("no-such-if0"));
    auto all = PhysicalTransport::systemInterfaces();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& i) { return i.name == "lo"; }));
}

}  // namespace
}  // namespace tovek
