// The core's physical monitor on a scripted path monitor and fingerprint: when its action runs (never for the
// first report, never for an unchanged fingerprint, a report's digest before the fingerprint read at the time),
// and how it maps a discovered path's names to the interfaces of the latest report.

#include <gtest/gtest.h>

#include "CoreHostStandIns.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"

using tovek::AddressFamilies;
using tovek::NetworkInterface;
using tovek::NetworkPath;
using tovek::PhysicalMonitor;
using tovek::PhysicalPath;
using tovek::PhysicalSelection;
using tovek::standins::ScriptedPathMonitor;

namespace {

NetworkInterface wired(std::string name, unsigned index) {
    return {.name = std::move(name), .index = index, .type = NetworkInterface::Type::wiredEthernet};
}

NetworkPath reportOf(std::vector<NetworkInterface> interfaces, std::optional<std::string> digest = std::nullopt) {
    NetworkPath path{.status = NetworkPath::Status::satisfied,
                     .availableInterfaces = interfaces,
                     .usedInterfaces = {interfaces.front()}};
    path.digest = std::move(digest);
    return path;
}

// One report as the test scripts it: the fingerprint the machine shows when it arrives, and the digest it carries.
struct Report {
    std::optional<std::string> fingerprint;
    std::optional<std::string> digest;
};

struct Monitored {
    std::shared_ptr<ScriptedPathMonitor> paths = std::make_shared<ScriptedPathMonitor>();
    std::optional<std::string> fingerprint;
    int actions = 0;
    std::shared_ptr<PhysicalMonitor> monitor = PhysicalMonitor::create(paths, [this] { return fingerprint; });

    void send(const Report& report, std::vector<NetworkInterface> interfaces = {wired("eth0", 2)}) {
        fingerprint = report.fingerprint;
        ASSERT_TRUE(paths->report(reportOf(std::move(interfaces), report.digest)));
    }
};

TEST(PhysicalMonitor, ActsOnceForEachChangedFingerprintAfterTheFirstReport) {
    const Report a{"eth0|10.1.0.2|10.1.0.1/unavailable", std::nullopt};
    const Report b{"eth0|10.1.0.2,10.1.0.7|10.1.0.1/unavailable", std::nullopt};
    struct Case {
        const char* name;
        std::vector<Report> reports;
        int actions;
    };
    const std::vector<Case> cases = {
        {"the first report only records", {a}, 0},
        {"an unchanged fingerprint (a flap that keeps addresses and routers)", {a, a, a}, 0},
        {"a new address", {a, b}, 1},
        {"there and back", {a, b, a}, 2},
        {"the first report's fingerprint cannot be read: reading it later is a change", {{}, a}, 1},
        {"losing the kernel's state is a change, and so is getting it back", {a, {}, {}, a}, 2},
        {"a report's digest is compared, not the fingerprint read at the time", {{"x", "d1"}, {"y", "d1"}}, 0},
        {"a changed digest under the same fingerprint", {{"x", "d1"}, {"x", "d2"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Monitored m;
        m.monitor->setAction([&m] { ++m.actions; });
        for (const auto& report : c.reports)
            m.send(report);
        EXPECT_EQ(m.actions, c.actions);
    }
}

TEST(PhysicalMonitor, OnlyTheInstalledActionRunsAndTheMonitorEndsWithIt) {
    Monitored m;
    m.send({"a", std::nullopt});
    m.send({"b", std::nullopt});  // nothing installed yet: the change is taken in, nothing runs
    int first = 0;
    m.monitor->setAction([&first] { ++first; });
    m.send({"b", std::nullopt});
    EXPECT_EQ(first, 0);
    m.send({"c", std::nullopt});
    EXPECT_EQ(first, 1);
    m.monitor->setAction(std::nullopt);  // a stop
    m.send({"d", std::nullopt});
    EXPECT_EQ(first, 1);
    // The action may install another: it runs outside the monitor's lock.
    m.monitor->setAction([&m, &first] {
        ++first;
        m.monitor->setAction(std::nullopt);
    });
    m.send({"e", std::nullopt});
    m.send({"f", std::nullopt});
    EXPECT_EQ(first, 2);

    auto paths = m.paths;
    m.monitor.reset();
    EXPECT_TRUE(paths->cancelled);
}

TEST(PhysicalMonitor, SelectsTheSocketInterfacesByNameFromTheLatestReport) {
    Monitored m;
    m.send({"a", std::nullopt}, {wired("eth0", 2), wired("eth1", 3)});
    const auto v4 = "203.0.113.9";
    const auto v6 = "2001:db8:9::9";
    PhysicalSelection selection;

    m.monitor->select(PhysicalPath::unchecked("eth0", "eth0", PhysicalPath::Defaults{"eth0", "eth1"}), selection);
    EXPECT_EQ(selection.interfaceName(v4), "eth0");
    EXPECT_EQ(selection.interfaceName(v6), "eth1");
    EXPECT_EQ(selection.defaultFamilies(), (AddressFamilies{true, true}));

    // A name the latest report does not list changes nothing.
    for (const auto& path : {PhysicalPath::unchecked("eth7", "eth7", std::nullopt),
                             PhysicalPath::unchecked("eth0", "eth0", PhysicalPath::Defaults{"eth0", "utun4"})}) {
        EXPECT_EQ(tovek::fixtures::macErrorCode([&] { m.monitor->select(path, selection); }),
                  "PHYSICAL_INTERFACE_UNAVAILABLE");
        EXPECT_EQ(selection.interfaceName(v6), "eth1");
    }

    // A path without defaults clears the family interfaces: every socket takes the primary.
    m.monitor->select(PhysicalPath::unchecked("eth1", "eth1", std::nullopt), selection);
    EXPECT_EQ(selection.interfaceName(v4), "eth1");
    EXPECT_EQ(selection.interfaceName(v6), "eth1");
    EXPECT_EQ(selection.defaultFamilies(), (AddressFamilies{false, false}));

    // A later report without eth1 makes it unavailable.
    m.send({"b", std::nullopt}, {wired("eth0", 2)});
    EXPECT_EQ(tovek::fixtures::macErrorCode(
                  [&] { m.monitor->select(PhysicalPath::unchecked("eth1", "eth1", std::nullopt), selection); }),
              "PHYSICAL_INTERFACE_UNAVAILABLE");
}

}  // namespace
