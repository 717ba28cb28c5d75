// Finding the physical interface: the path read from the kernel's links, addresses and routes, the
// interface the probe takes from it, and the one-shot answer of path() (first update, or time-out).

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <atomic>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Probes/DirectNodeProbe.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using platform::net::NetlinkAddress;
using platform::net::NetlinkLink;
using platform::net::NetlinkRoute;
using platform::net::NetlinkSnapshot;
using Type = NetworkInterface::Type;

constexpr unsigned upRunning = IFF_UP | IFF_RUNNING;

NetlinkLink link(unsigned index, std::string name, unsigned short arp = ARPHRD_ETHER, std::string kind = "",
                 unsigned flags = upRunning) {
    return {.index = index, .name = std::move(name), .arpType = arp, .flags = flags, .kind = std::move(kind)};
}
NetlinkAddress address(unsigned index, const char* text, unsigned char scope = RT_SCOPE_UNIVERSE,
                       std::uint32_t flags = 0) {
    return {.index = index, .address = boost::asio::ip::make_address(text), .scope = scope, .flags = flags};
}
NetlinkRoute route(int family, unsigned char length, unsigned oif, std::uint32_t priority = 0) {
    return {.family = family,
            .destinationLength = length,
            .table = RT_TABLE_MAIN,
            .type = RTN_UNICAST,
            .priority = priority,
            .outputInterfaces = {oif}};
}

// Kinds as the kernel would show them, without asking sysfs (which shows the test host's devices).
Type fakeType(const NetlinkLink& l) {
    if (l.arpType == ARPHRD_LOOPBACK) {
        return Type::loopback;
    }
    if (l.name.starts_with("wl")) {
        return Type::wifi;
    }
    if (l.name.starts_with("wwan")) {
        return Type::cellular;
    }
    return linkType(l);
}

std::vector<std::string> names(const std::vector<NetworkInterface>& interfaces) {
    std::vector<std::string> out;
    for (const auto& i : interfaces) {
        out.push_back(i.name);
    }
    return out;
}

TEST(DirectPath, LinkKindsFromTheKernel) {
    EXPECT_EQ(linkType(link(1, "lo", ARPHRD_LOOPBACK, "", upRunning | IFF_LOOPBACK)), Type::loopback);
    EXPECT_EQ(linkType(link(7, "tvkprobe-veth9", ARPHRD_ETHER, "veth")), Type::wiredEthernet);
    EXPECT_EQ(linkType(link(8, "utun7", ARPHRD_NONE, "tun")), Type::other);
    EXPECT_EQ(linkType(link(9, "tap3", ARPHRD_ETHER, "tun")), Type::other) << "a TAP device is no uplink";
    EXPECT_EQ(linkType(link(10, "wg0", ARPHRD_NONE, "wireguard")), Type::other);
}

TEST(DirectPath, PathFromKernelState) {
    struct Case {
        const char* what;
        NetlinkSnapshot snapshot;
        NetworkPath::Status status;
        std::vector<std::string> available;
        std::vector<std::string> used;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"wired uplink with the default route",
         {{link(1, "lo", ARPHRD_LOOPBACK), link(2, "eth0")},
          {address(1, "127.0.0.1", RT_SCOPE_HOST), address(2, "192.0.2.1")},
          {route(AF_INET, 0, 2)}},
         NetworkPath::Status::satisfied,
         {"eth0"},
         {"eth0"},
         "eth0"},
        {"a TUN holds 0/1 and 128/1: it is used, the uplink is still chosen",
         {{link(2, "eth0"), link(5, "utun7", ARPHRD_NONE, "tun")},
          {address(2, "192.0.2.1"), address(5, "10.8.0.1")},
          {route(AF_INET, 0, 2), route(AF_INET, 1, 5), route(AF_INET, 1, 5)}},
         NetworkPath::Status::satisfied,
         {"utun7", "eth0"},
         {"utun7"},
         "eth0"},
        {"only loopback and a TUN",
         {{link(1, "lo", ARPHRD_LOOPBACK), link(5, "utun7", ARPHRD_NONE, "tun")},
          {address(1, "127.0.0.1", RT_SCOPE_HOST), address(5, "10.8.0.1")},
          {route(AF_INET, 0, 5)}},
         NetworkPath::Status::satisfied,
         {"utun7"},
         {"utun7"},
         std::nullopt},
        {"the used type wins over interface order",
         {{link(2, "eth0"), link(3, "wlan0")},
          {address(2, "192.0.2.1"), address(3, "198.51.100.7")},
          {route(AF_INET, 0, 3, 600), route(AF_INET, 0, 2, 100)}},
         NetworkPath::Status::satisfied,
         {"eth0", "wlan0"},
         {"eth0"},
         "eth0"},
        {"lower metric decides between two defaults",
         {{link(2, "eth0"), link(3, "wlan0")},
          {address(2, "192.0.2.1"), address(3, "198.51.100.7")},
          {route(AF_INET, 0, 2, 600), route(AF_INET, 0, 3, 100)}},
         NetworkPath::Status::satisfied,
         {"wlan0", "eth0"},
         {"wlan0"},
         "wlan0"},
        {"IPv6-only cellular",
         {{link(4, "wwan0", ARPHRD_NONE)}, {address(4, "2001:db8::5")}, {route(AF_INET6, 0, 4)}},
         NetworkPath::Status::satisfied,
         {"wwan0"},
         {"wwan0"},
         "wwan0"},
        {"link down",
         {{link(2, "eth0", ARPHRD_ETHER, "veth", IFF_UP)}, {address(2, "192.0.2.1")}, {route(AF_INET, 0, 2)}},
         NetworkPath::Status::unsatisfied,
         {},
         {},
         std::nullopt},
        {"no address, or only link-local or tentative IPv6",
         {{link(2, "eth0"), link(3, "eth1")},
          {address(2, "fe80::1", RT_SCOPE_LINK), address(3, "2001:db8::9", RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE)},
          {route(AF_INET6, 0, 2), route(AF_INET6, 0, 3)}},
         NetworkPath::Status::unsatisfied,
         {},
         {},
         std::nullopt},
        {"addressed but no route out: unsatisfied, yet the interface is there",
         {{link(2, "eth0")}, {address(2, "192.0.2.1")}, {route(AF_INET, 24, 2)}},
         NetworkPath::Status::unsatisfied,
         {"eth0"},
         {},
         "eth0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkPath path = pathFromSnapshot(c.snapshot, fakeType);
        EXPECT_EQ(path.status, c.status);
        EXPECT_EQ(names(path.availableInterfaces), c.available);
        EXPECT_EQ(names(path.usedInterfaces), c.used);
        auto chosen = DirectNodeProbe::chooseInterface(path);
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen);
    }
}

// A monitor that reports what the test tells it to, and remembers being cancelled.
class ScriptedMonitor final : public PathMonitor {
public:
    explicit ScriptedMonitor(rt::any_io_executor executor, std::vector<NetworkPath> updates = {})
        : executor_(std::move(executor)), updates_(std::move(updates)) {}
    void start(UpdateHandler handler) override {
        for (const auto& update : updates_) {
            boost::asio::post(executor_, [this, handler, update] {
                if (!cancelled) {
                    ++delivered;
                    handler(update);
                }
            });
        }
    }
    void cancel() override { cancelled = true; }

    std::atomic<bool> cancelled{false};
    std::atomic<int> delivered{0};

private:
    rt::any_io_executor executor_;
    std::vector<NetworkPath> updates_;
};

NetworkPath satisfiedOn(std::string name, unsigned index) {
    NetworkInterface uplink{.name = std::move(name), .index = index, .type = Type::wiredEthernet};
    return {.status = NetworkPath::Status::satisfied, .availableInterfaces = {uplink}, .usedInterfaces = {uplink}};
}

std::string failureOf(rt::Runtime& runtime, rt::Awaitable<DirectNodeProbe::Path> op) {
    return testsupport::thrownCode(runtime, std::move(op), "no failure");
}

TEST(DirectPath, TheFirstUpdateAnswersAndStopsTheMonitor) {
    rt::Runtime runtime({.ioThreads = 1});
    NetworkPath unsatisfied;
    struct Case {
        const char* what;
        std::vector<NetworkPath> updates;
        std::string failure;
        std::uint32_t index;
    };
    const Case cases[] = {
        {"satisfied first", {satisfiedOn("eth0", 4), unsatisfied}, "no failure", 4},
        {"unsatisfied first, a good path later is never looked at",
         {unsatisfied, satisfiedOn("eth0", 4)},
         "没有可用的直连网络，未通过 VPN 测速。",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto monitor = std::make_shared<ScriptedMonitor>(runtime.executor(), c.updates);
        if (c.failure == "no failure") {
            EXPECT_EQ(rt::blockOn(runtime, DirectNodeProbe::path(monitor)).interfaceIndex, c.index);
        } else {
            EXPECT_EQ(failureOf(runtime, DirectNodeProbe::path(monitor)), c.failure);
        }
        EXPECT_TRUE(monitor->cancelled);
        EXPECT_EQ(monitor->delivered, 1);
    }
}

TEST(DirectPath, NoUpdateWithinFiveSecondsOfTheMonotonicClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .timeSource = clock});
    auto monitor = std::make_shared<ScriptedMonitor>(runtime.executor());
    auto finding = rt::spawn(runtime.executor(), DirectNodeProbe::path(monitor));
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(4999ms);
    EXPECT_FALSE(finding.isFinished());
    clock->advance(1ms);
    EXPECT_EQ(failureOf(runtime, finding.value()), "直连网络检测超时");
    EXPECT_TRUE(monitor->cancelled);
}

}  // namespace
}  // namespace tovek
