// Physical-path recovery through a connected host on the stand-ins: a changed fingerprint runs one recovery (the
// runtime told the network went and came back, the routes rebound, the proxy reset), an unchanged one none; a
// second change cancels a running recovery, which retries every second on the manual clock; an asleep host waits
// for `wake`; and the release when the runtime drops its line.

#include <gtest/gtest.h>

#include "MacSupport/MacSupportTestSupport.hpp"
#include "NetworkHostSupport.hpp"

using namespace tovek;
using namespace tovek::networktest;

namespace {

constexpr const char* movedNetwork = "en0|192.168.1.7|192.168.1.1/unavailable";

TEST(NetworkRecovery, OneRecoveryForEachChangedFingerprintNoneForTheSame) {
    TOVEK_REQUIRE_NETNS();
    struct Case {
        const char* name;
        ConnectedOptions options;
        std::set<std::string> rebound;  // the peers routed after the recovery
        std::size_t proxyResets;
    };
    const std::vector<Case> cases = {
        {"TUN, global", {.lines = 2}, {lineAddress(0), lineAddress(1)}, 0},
        // The resolvers of the families the new path carries (IPv4 only here) join the peers.
        {"TUN, rules", {.lines = 2, .mode = "rules"}, {lineAddress(0), lineAddress(1), "223.5.5.5", "119.29.29.29"}, 0},
        // No route is rebound, but the proxy and the runtime hear of it.
        {"system proxy alone", {.lines = 2, .tun = false, .systemProxy = true}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedHost host(c.options);
        ASSERT_TRUE(host.runtime);
        host.h.network->installed.clear();

        host.changeNetwork(host.fingerprint->value());  // a report, the fingerprint as before
        ConnectedHost::settle();
        EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 0u);

        host.changeNetwork(movedNetwork);
        ASSERT_TRUE(ConnectedHost::until([&] { return host.runtimeCalls("pathChanged") == 1; }));
        EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 1u);
        EXPECT_EQ(host.routedPeers(), c.rebound);
        const auto proxy = host.h.parts->proxy(0);
        EXPECT_EQ(proxy ? proxy->count("physicalPathChanged") : 0u, c.proxyResets);
        const auto recorded = host.events(TraceStep::physicalRecovery);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].outcome, TraceOutcome::ok);

        host.changeNetwork(movedNetwork);
        ConnectedHost::settle();
        EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 1u);
    }
}

TEST(NetworkRecovery, ASecondChangeCancelsTheFirstAndAFailedAttemptRetriesEverySecond) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host;
    ASSERT_TRUE(host.runtime);
    ConnectedHost::settle();
    const std::size_t idle = host.h.clock->sleeperCount();
    // No physical network: discovery fails, and the recovery waits a second before it tries again.
    host.h.network->defaultIPv4.reset();
    host.changeNetwork("unavailable/unavailable", {"en1"});
    ASSERT_TRUE(host.h.clock->waitForSleepers(idle + 1));
    EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 1u);

    // The network is back: the new recovery starts from the beginning; the first is cancelled in its sleep.
    host.h.network->defaultIPv4 = "en0";
    host.changeNetwork(movedNetwork);
    ASSERT_TRUE(ConnectedHost::until([&] { return host.runtimeCalls("pathChanged") == 1; }));
    EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 2u);
    EXPECT_EQ(host.h.clock->sleeperCount(), idle);
    host.h.clock->advance(std::chrono::seconds(2));
    ConnectedHost::settle();
    EXPECT_EQ(host.runtimeCalls("pathChanged"), 1u);
    std::vector<TraceOutcome> outcomes;
    for (const auto& event : host.events(TraceStep::physicalRecovery))
        outcomes.push_back(event.outcome);
    EXPECT_EQ(outcomes, (std::vector<TraceOutcome>{TraceOutcome::failed, TraceOutcome::ok}));

    // A recovery that keeps failing tries once a second, for as long as the session lasts.
    host.h.network->defaultIPv4.reset();
    host.changeNetwork("unavailable/unavailable", {"en1"});
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(host.h.clock->waitForSleepers(idle + 1));
        EXPECT_EQ(host.events(TraceStep::physicalRecovery).size(), 2 + attempt);
        host.h.clock->advance(std::chrono::seconds(1));
    }
    // An interface the latest report lacks fails the attempt as well.
    host.h.network->defaultIPv4 = "en0";
    ASSERT_TRUE(host.h.clock->waitForSleepers(idle + 1));
    host.h.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(host.h.clock->waitForSleepers(idle + 1));
    EXPECT_EQ(host.events(TraceStep::physicalRecovery).size(), 7u);
    EXPECT_EQ(host.runtimeCalls("pathChanged"), 1u);
    host.paths->report(reportOn({"en0"}));  // the same fingerprint: no new recovery, but en0 is listed again
    host.h.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(ConnectedHost::until([&] { return host.runtimeCalls("pathChanged") == 2; }));
    EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 3u);

    host.h.stop();
    host.changeNetwork("after the stop");
    ConnectedHost::settle();
    EXPECT_EQ(host.runtimeCalls("networkUnavailable"), 3u);
}

TEST(NetworkRecovery, AnAsleepHostLeavesTheChangeToWake) {
    TOVEK_REQUIRE_NETNS();
    ConnectedHost host;
    ASSERT_TRUE(host.runtime);
    EXPECT_FALSE(host.send(CoreRequest(Command::suspend)).error);
    host.changeNetwork(movedNetwork);
    ConnectedHost::settle();
    EXPECT_EQ(host.runtimeCalls("pathChanged"), 0u);
    EXPECT_TRUE(host.events(TraceStep::physicalRecovery).empty());

    EXPECT_FALSE(host.send(CoreRequest(Command::wake)).error);
    ASSERT_TRUE(ConnectedHost::until([&] { return host.runtimeCalls("pathChanged") == 1; }));
}

// The runtime dropped its line: the lease gives the host network back and the proxy's connections end, for any
// token; the physical interfaces are selected again only for the current connection.
TEST(NetworkRecovery, ReleaseRestoresForAnyTokenAndSelectsOnlyForTheCurrentOne) {
    TOVEK_REQUIRE_NETNS();
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "the current token" : "an old token");
        ConnectedHost host({.lines = 2, .systemProxy = true});
        ASSERT_TRUE(host.runtime);
        ASSERT_FALSE(host.h.network->splitRoutes.empty());
        // The physical network moved to an interface the monitor does not list: a selection would fail.
        host.h.network->defaultIPv4 = "en2";
        host.h.network->services["en2"] = "USB LAN";
        const Uuid token = current ? host.h.inspect().epoch : Uuid::random();
        const std::string code =
            fixtures::macErrorCode([&] { rt::blockOn(host.h.runtime, host.h.host->releaseAndSelect(token)); });
        EXPECT_EQ(code, current ? "PHYSICAL_INTERFACE_UNAVAILABLE" : "none");
        EXPECT_TRUE(host.h.network->splitRoutes.empty());
        EXPECT_TRUE(host.h.network->installed.empty());
        EXPECT_EQ(host.h.parts->proxy(0)->count("resetConnections"), 1u);
    }
}

}  // namespace
