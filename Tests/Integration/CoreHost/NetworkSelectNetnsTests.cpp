// The select command through a connected host on the stand-ins: a normal line (pins, bypass routes, prepared
// peers, the runtime's switch, the background preparation of what the pinning left out), temporary exits through
// a relay on the line in use, the refusal of an exit without such a line, the clean-up of a relay after a failure,
// and the lease's limit of 256 peers.

#include <gtest/gtest.h>

#include <atomic>

#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "NetworkHostSupport.hpp"

using namespace tovek;
using namespace tovek::networktest;

namespace {

// Line host names the test resolves, counting the lookups.
class NamedLines final : public PeerHostLookup {
public:
    std::map<std::string, std::string> addresses;
    std::atomic<int> lookups{0};
    std::chrono::seconds delay{0};  // on the host's manual clock
    rt::Awaitable<std::string> address(std::string host) override {
        ++lookups;
        if (delay.count() > 0) co_await rt::sleepFor(delay);
        auto found = addresses.find(host);
        if (found == addresses.end()) throw GuardError::server("PEER_DNS");
        co_return found->second;
    }
};

struct Lookup {
    std::shared_ptr<NamedLines> lines = std::make_shared<NamedLines>();
};

TEST(NetworkSelect, ANormalLinePinsRoutesAndSwitches) {
    TOVEK_REQUIRE_NETNS();
    for (const bool tun : {true, false}) {
        SCOPED_TRACE(tun ? "TUN" : "system proxy alone");
        ConnectedHost host({.lines = 2, .tun = tun, .systemProxy = !tun});
        ASSERT_TRUE(host.runtime);
        const auto routedBefore = host.routedPeers();
        TunnelPlan next = linesPlan(host.h, 3);
        next.selectedID = "l1";

        EXPECT_EQ(failureOf(host.select(next, "l9")), "SELECT");  // pinned, then not found
        EXPECT_EQ(host.runtimeCalls("selectNode"), 0u);

        EXPECT_EQ(failureOf(host.select(next, "l1")), "none");
        EXPECT_EQ(host.runtime->count("selectNode l1"), 1u);
        EXPECT_EQ(idsOf(host.runtimeCandidates()), (std::vector<std::string>{"l0", "l1", "l2"}));
        auto routed = routedBefore;
        if (tun) routed.insert(lineAddress(2));
        EXPECT_EQ(host.routedPeers(), routed);
        const auto inspection = host.h.inspect();
        ASSERT_FALSE(inspection.preparedPeers.empty());
        EXPECT_EQ(inspection.preparedPeers.front(), lineAddress(1));  // the line in use first
        EXPECT_EQ(std::set<std::string>(inspection.preparedPeers.begin(), inspection.preparedPeers.end()),
                  (std::set<std::string>{lineAddress(0), lineAddress(1), lineAddress(2)}));
    }
}

TEST(NetworkSelect, WhatThePinningLeftOutIsPreparedInTheBackground) {
    TOVEK_REQUIRE_NETNS();
    Lookup lookup;
    lookup.lines->addresses["late.example"] = lineAddress(76);
    ConnectedHost host({.lookup = lookup.lines});
    ASSERT_TRUE(host.runtime);
    TunnelPlan next = linesPlan(host.h, 2);
    next.candidates.push_back(host.h.line("late", "late.example"));
    host.h.routePeer(lineAddress(76));
    next.selectedID = "l1";
    EXPECT_EQ(failureOf(host.select(next, "l1")), "none");
    ASSERT_TRUE(ConnectedHost::until([&] { return host.runtimeCalls("updateCatalogue") == 1; }));
    const auto candidates = host.runtimeCandidates();
    ASSERT_EQ(idsOf(candidates), (std::vector<std::string>{"l0", "l1", "late"}));
    EXPECT_EQ(candidates[2].profile.peer.host, lineAddress(76));
    EXPECT_TRUE(host.routedPeers().contains(lineAddress(76)));
    EXPECT_EQ(host.h.inspect().pinnedAddresses.at("late.example"), lineAddress(76));
}

// A later select renews the catalogue generation: the preparation still resolving applies nothing.
TEST(NetworkSelect, ALaterSelectEndsTheBackgroundPreparation) {
    TOVEK_REQUIRE_NETNS();
    Lookup lookup;
    lookup.lines->addresses["slow.example"] = lineAddress(90);
    lookup.lines->delay = std::chrono::seconds(10);
    ConnectedHost host({.lookup = lookup.lines});
    ASSERT_TRUE(host.runtime);
    ConnectedHost::settle();
    const std::size_t idle = host.h.clock->sleeperCount();
    TunnelPlan next = linesPlan(host.h, 2);
    next.candidates.push_back(host.h.line("slow", "slow.example"));
    EXPECT_EQ(failureOf(host.select(next, "l0")), "none");
    ASSERT_TRUE(host.h.clock->waitForSleepers(idle + 1));  // the preparation's lookup

    EXPECT_EQ(failureOf(host.select(linesPlan(host.h, 2), "l1")), "none");
    host.h.clock->advance(std::chrono::seconds(20));
    ConnectedHost::settle();
    EXPECT_EQ(host.runtimeCalls("updateCatalogue"), 0u);
    EXPECT_FALSE(host.h.inspect().pinnedAddresses.contains("slow.example"));
    EXPECT_EQ(idsOf(host.runtimeCandidates()), (std::vector<std::string>{"l0", "l1"}));
}

TEST(NetworkSelect, ATemporaryExitRunsThroughARelayOnTheLineInUse) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host;
    ASSERT_TRUE(host.runtime);
    const auto pinsBefore = host.h.inspect().pinnedAddresses;
    const auto routedBefore = host.routedPeers();
    const auto exitPlan = [&host](const char* id, const char* gateway) {
        TunnelPlan plan;
        plan.candidates = {exitLine(host.h, id, gateway)};
        plan.selectedID = id;
        plan.policy.reconnect = ReconnectMode::off;
        return plan;
    };

    EXPECT_EQ(failureOf(host.select(exitPlan("x1", "198.51.100.7"), "x1")), "none");
    ASSERT_EQ(host.h.parts->relayCount(), 1u);
    const auto first = host.h.parts->relay(0);
    EXPECT_EQ(first->front().peer.host, lineAddress(0));
    EXPECT_EQ(first->gateway.host, "198.51.100.7");
    auto candidates = host.runtimeCandidates();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].profile.peer.localGatewayPort, host.h.parts->relayPort);
    EXPECT_EQ(candidates[0].profile.peer.host, "198.51.100.7");
    EXPECT_EQ(host.h.inspect().pinnedAddresses, pinsBefore);
    EXPECT_EQ(host.routedPeers(), routedBefore);  // the front's route is there already; the gateway gets none
    EXPECT_EQ(host.h.inspect().preparedPeers.front(), lineAddress(0));

    // The next exit goes through the same front; the first relay is stopped once the runtime has switched.
    EXPECT_EQ(failureOf(host.select(exitPlan("x2", "198.51.100.8"), "x2")), "none");
    ASSERT_EQ(host.h.parts->relayCount(), 2u);
    EXPECT_EQ(host.h.parts->relay(1)->front().peer.host, lineAddress(0));
    EXPECT_EQ(first->count("stop"), 1u);

    // A physical change rebinds the front line's route; the gateway, reached through it, gets none.
    EXPECT_TRUE(host.recoversFrom("en0|192.168.1.9|192.168.1.1/unavailable"));
    EXPECT_TRUE(host.routedPeers().contains(lineAddress(0)));
    EXPECT_FALSE(host.routedPeers().contains("198.51.100.8"));

    // A runtime that refuses the switch: the new relay is stopped, the one in use stays.
    host.runtime->fail("selectNode", GuardError::invalidProfile());
    EXPECT_EQ(failureOf(host.select(exitPlan("x3", "198.51.100.9"), "x3")), "INVALID_PROFILE");
    EXPECT_EQ(host.h.parts->relay(2)->count("stop"), 1u);
    EXPECT_EQ(host.h.parts->relay(1)->count("stop"), 0u);
    host.runtime->succeed("selectNode");

    // A relay whose exit profile cannot be built (port 0) is stopped as well.
    host.h.parts->relayPort = 0;
    EXPECT_EQ(failureOf(host.select(exitPlan("x4", "198.51.100.10"), "x4")), "INVALID_PROFILE");
    EXPECT_EQ(host.h.parts->relay(3)->count("stop"), 1u);
    EXPECT_EQ(host.h.parts->relay(1)->count("stop"), 0u);

    // Back to a normal line: the relay in use is stopped after the switch.
    EXPECT_EQ(failureOf(host.select(linesPlan(host.h, 2), "l0")), "none");
    EXPECT_EQ(host.h.parts->relay(1)->count("stop"), 1u);
    EXPECT_EQ(idsOf(host.runtimeCandidates()), (std::vector<std::string>{"l0", "l1"}));
}

// Without a line to carry it, an exit's CONNECT (with its credentials) would cross the physical network in clear:
// refused before anything is pinned, opened or switched.
TEST(NetworkSelect, AnExitWithoutALineInUseIsRefused) {
    TOVEK_REQUIRE_NETNS();
    Lookup lookup;
    lookup.lines->addresses["gw.example"] = "198.51.100.7";
    ConnectedHost host({.lines = 2, .captureOnStart = false, .lookup = lookup.lines});
    ASSERT_TRUE(host.runtime);
    const auto pinsBefore = host.h.inspect().pinnedAddresses;
    TunnelPlan plan;
    plan.candidates = {exitLine(host.h, "x1", "gw.example")};
    plan.selectedID = "x1";
    EXPECT_EQ(failureOf(host.select(plan, "x1")), "TEMPORARY_GATEWAY_FRONT_REQUIRED");
    EXPECT_EQ(lookup.lines->lookups, 0);
    EXPECT_EQ(host.h.parts->relayCount(), 0u);
    EXPECT_EQ(host.runtimeCalls("selectNode"), 0u);
    EXPECT_EQ(host.h.inspect().pinnedAddresses, pinsBefore);
}

// A plan larger than the lease: the line chosen first, room kept for the four domestic resolvers, then the plan's
// order; the lines left without room leave the plan, and later rebinds stay within the lease.
TEST(NetworkSelect, AtMost256PeersTheChosenLineFirst) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host({.lines = 1, .mode = "rules"});
    ASSERT_TRUE(host.runtime);
    TunnelPlan large = linesPlan(host.h, 300, "rules");
    large.selectedID = "l280";
    EXPECT_EQ(failureOf(host.select(large, "l280")), "none");
    const auto candidates = host.runtimeCandidates();
    EXPECT_EQ(candidates.size(), 252u);
    EXPECT_EQ(candidates.front().id, "l0");
    EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.id == "l280"; }));
    const auto inspection = host.h.inspect();
    EXPECT_EQ(inspection.preparedPeers.size(), 252u);
    EXPECT_EQ(inspection.preparedPeers.front(), lineAddress(280));
    EXPECT_LE(host.routedPeers().size(), 256u);

    EXPECT_TRUE(host.recoversFrom("en0|192.168.1.9|192.168.1.1/unavailable"));
    EXPECT_EQ(host.routedPeers().size(), 254u);  // 252 lines and the two IPv4 resolvers
}

}  // namespace
