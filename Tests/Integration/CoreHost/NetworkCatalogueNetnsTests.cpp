// The catalogue command through a connected host on the stand-ins: the runtime's candidates, the peer routes of
// TUN mode and the candidates of a peer whose route fails, the prepared peers with the line in use first, the
// lease's limit of 256 peers, and an application gone during the resolution.

#include <gtest/gtest.h>

#include <unistd.h>

#include "NetworkHostSupport.hpp"

using namespace tovek;
using namespace tovek::networktest;

namespace {

TEST(NetworkCatalogue, WithoutAPlanTheRuntimeKeepsItsLineAlone) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host;
    ASSERT_TRUE(host.runtime);
    EXPECT_EQ(failureOf(host.catalogue(std::nullopt)), "none");
    EXPECT_EQ(host.runtime->count("updateCatalogue 0"), 1u);
    const auto catalogue = host.events(TraceStep::catalogue);
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].outcome, TraceOutcome::ok);
}

TEST(NetworkCatalogue, PeersOfTheNewLinesAreRoutedAndAFailedRouteDropsItsLines) {
    TOVEK_REQUIRE_NETNS();
    struct Case {
        const char* name;
        bool tun;
        std::vector<std::string> candidates;
        std::set<std::string> added;
        std::vector<std::size_t> prepared;  // the lines whose peers are prepared, in order
    };
    const std::vector<Case> cases = {
        {"TUN", true, {"l0", "l1", "l3", "l4"}, {lineAddress(3), lineAddress(4)}, {0, 1, 3, 4}},
        {"system proxy alone: no route, every pinned line",
         false,
         {"l0", "l1", "l2", "l3", "l4", "l2b"},
         {},
         {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedHost host({.lines = 2, .tun = c.tun, .systemProxy = !c.tun});
        ASSERT_TRUE(host.runtime);
        const auto before = host.routedPeers();
        host.h.network->failing["addPeerRoute " + lineAddress(2)] = 1;
        TunnelPlan next = linesPlan(host.h, 5);
        next.candidates.push_back(next.candidates[2]);  // a second line on the failing peer
        next.candidates.back().id = "l2b";

        EXPECT_EQ(failureOf(host.catalogue(next)), "none");
        EXPECT_EQ(idsOf(host.runtimeCandidates()), c.candidates);
        std::set<std::string> added;
        for (const auto& peer : host.routedPeers()) {
            if (!before.contains(peer)) added.insert(peer);
        }
        EXPECT_EQ(added, c.added);
        std::vector<std::string> prepared;
        for (const auto i : c.prepared)
            prepared.push_back(lineAddress(i));
        EXPECT_EQ(host.h.inspect().preparedPeers, prepared);
    }
}

TEST(NetworkCatalogue, AtMost256PeersTheLineInUseFirst) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host({.lines = 1, .mode = "rules"});
    ASSERT_TRUE(host.runtime);
    EXPECT_EQ(failureOf(host.catalogue(linesPlan(host.h, 300, "rules", 1))), "none");
    const auto candidates = host.runtimeCandidates();
    ASSERT_EQ(candidates.size(), 251u);  // with l0, which is in use, and room for the four resolvers
    EXPECT_EQ(candidates.front().id, "l1");
    EXPECT_EQ(candidates.back().id, "l251");
    const auto prepared = host.h.inspect().preparedPeers;
    ASSERT_EQ(prepared.size(), 252u);
    EXPECT_EQ(prepared.front(), lineAddress(0));
    EXPECT_EQ(host.routedPeers().size(), 254u);

    EXPECT_TRUE(host.recoversFrom("en0|192.168.1.9|192.168.1.1/unavailable"));
    EXPECT_EQ(host.routedPeers().size(), 254u);
}

TEST(NetworkCatalogue, TheApplicationGoneDuringTheResolutionCancels) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host;
    ASSERT_TRUE(host.runtime);
    const auto pins = host.h.inspect().pinnedAddresses;
    ::shutdown(host.h.application, SHUT_RDWR);
    EXPECT_EQ(failureOf(host.catalogue(linesPlan(host.h, 3))), "CANCELLED");
    EXPECT_EQ(host.runtimeCalls("updateCatalogue"), 0u);
    EXPECT_EQ(host.h.inspect().pinnedAddresses, pins);
}

}  // namespace
