// The health check's outage decisions and the timed retry of the selected line, driven by the monitor on the
// manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Recovery/RecoveryTestSupport.hpp"

namespace tovek::recoverytest {
namespace {

using Times = std::vector<double>;

// Line "a" connected at t = 0 and then idle; from then on its health probe fails as the case says. Under the
// policy off no election follows, so what is seen is the check's own decision: a probe after 10 s of idleness,
// then one each period while the outage is open, and the disconnect from 30 s after the first failed probe began.
TEST(RecoveryHealth, OutageEdgesFollowTheKindOfTheFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool readsDuringProbe;
        bool reconnectAnswers;
        std::optional<double> recoveringAt;  // none: stays connected
        std::string lastFailure;
        Times firstProbes;  // the periodic probes up to t = 41
    };
    auto server = [](const char* code) { return std::make_exception_ptr(GuardError::server(code)); };
    Times everyPeriod;
    for (int t = 10; t <= 41; ++t)
        everyPeriod.push_back(t);
    Times untilTheReconnect(everyPeriod.begin(), everyPeriod.end() - 1);
    const Case cases[] = {
        {"a line fault", lineDown(), false, false, 40.0, "PROXY_PATH_UNVERIFIED", everyPeriod},
        {"a probe time-out", server("PROBE_TIMEOUT"), false, false, 40.0, "PROXY_PATH_UNVERIFIED", everyPeriod},
        {"an authentication refusal", server("HY2_AUTH_REJECTED"), false, false, 40.0, "HY2_AUTH_REJECTED",
         everyPeriod},
        // Failures that do not blame the line close the outage each time: the line is idle again, probed every
        // 10 s, and never disconnected.
        {"the health target", server("HEALTH_TARGET"), false, false, std::nullopt, "", {10, 20, 30, 40}},
        {"the local network",
         server("LOCAL_NETWORK_PERMISSION_REQUIRED"),
         false,
         false,
         std::nullopt,
         "",
         {10, 20, 30, 40}},
        {"reads during the probe", lineDown(), true, false, std::nullopt, "", {10, 20, 30, 40}},
        // The disconnect's reconnect of the same line answers: the line stays, and its outage starts anew.
        {"the reconnect answers", lineDown(), false, true, std::nullopt, "", untilTheReconnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rig.plan.policy.reconnect = ReconnectMode::off;
        auto runtime = rig.make();
        rig.block(runtime->start(false, true));
        ASSERT_EQ(runtime->status().phase, RuntimePhase::connected);
        rig.periodicFails("a", c.error);
        if (!c.reconnectAnswers) rig.script["a"].error = c.error;
        if (c.readsDuringProbe) {
            rig.duringProbe = [&](const std::string&) { rig.activity->observer()(100); };
        }
        std::optional<double> recoveringAt;
        for (int t = 1; t <= 41; ++t) {
            rig.tick();
            if (!recoveringAt && runtime->status().phase == RuntimePhase::recovering) recoveringAt = t;
        }
        EXPECT_EQ(rig.probesOf("a", true), c.firstProbes);
        EXPECT_EQ(recoveringAt, c.recoveringAt);
        const RuntimeStatus& status = runtime->status();
        if (c.recoveringAt) {
            EXPECT_EQ(status.events.back().code, GuardEvent::healthFailed);
            EXPECT_EQ(status.lastFailure, c.lastFailure);
            EXPECT_EQ(runtime->failed(), "a");
            // The reconnect of the same line was tried at the disconnect and in every period after it.
            EXPECT_EQ(rig.probesOf("a", false), (Times{0, 40, 41}));
        } else {
            EXPECT_FALSE(status.lastFailure.has_value());
            EXPECT_FALSE(runtime->failed().has_value());
        }
        EXPECT_EQ(rig.onStrand(*runtime, [&] { return runtime->captured(); }), true);
        EXPECT_EQ(rig.count("routes true"), 1u);
        rig.block(runtime->stop(true));
    }
}

// A first activation that fails leaves nothing captured; the monitor retries the selected line after 1, 2, 4, 8
// and 16 s, never past the outage's 30 s hand-over, then every 30 s. Under a switching policy the hand-over at
// 30 s elects the other line instead.
TEST(RecoveryHealth, TheSelectedLineIsRetriedWithAGrowingDelayUntilTheHandOver) {
    struct Case {
        const char* name;
        ReconnectMode policy;
        Times retries;  // probes of "a"
        std::string activeAtEnd;
        Times measuredB;
    };
    const Case cases[] = {
        {"policy off", ReconnectMode::off, {0, 1, 3, 7, 15, 30, 60, 90, 120}, "a", {}},
        {"same group", ReconnectMode::sameGroup, {0, 1, 3, 7, 15, 30}, "b", {30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rig.plan.policy.reconnect = c.policy;
        rig.plan.validateInitialCandidate = true;
        rig.script["a"].error = lineDown();
        auto runtime = rig.make();
        rig.block(runtime->start(false, true));
        EXPECT_EQ(runtime->status().phase, RuntimePhase::recovering);
        EXPECT_EQ(runtime->status().lastFailure, "LINE_DOWN");
        rig.settle();
        // Where recovery may follow, the start schedules a check at once rather than waiting a period.
        EXPECT_EQ(runtime->healthChecks, c.policy == ReconnectMode::off ? 0 : 1);
        for (int t = 1; t <= 119; ++t)
            rig.tick();
        rig.script["a"].error = nullptr;  // the line is back for the retry at 120 s
        rig.tick();
        EXPECT_EQ(rig.probesOf("a", false), c.retries);
        EXPECT_EQ(rig.probesOf("b", false), c.measuredB);
        const RuntimeStatus& status = runtime->status();
        EXPECT_EQ(status.phase, RuntimePhase::connected);
        EXPECT_EQ(status.activeID, c.activeAtEnd);
        EXPECT_FALSE(runtime->retryAt().has_value());  // the commit ends the back-off
        EXPECT_EQ(hasEvent(status, GuardEvent::switched), c.policy != ReconnectMode::off);
        EXPECT_EQ(rig.count("routes true"), 1u);
        rig.block(runtime->stop(true));
    }
}

// A shared transport the engine reported lost is restored by a new session, not by a probe; while it cannot be,
// the line counts as failed with "SHARED_TRANSPORT_LOST" and is not reconnected in place.
TEST(RecoveryHealth, ALostSharedTransportIsCheckedByReopeningIt) {
    struct Case {
        const char* name;
        bool reopens;
    };
    for (const Case& c : {Case{"it reopens", true}, Case{"it stays down", false}}) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rig.plan.policy.reconnect = ReconnectMode::off;
        auto runtime = rig.make();
        rig.block(runtime->start(false, true));
        auto engine = rig.engines.at(0);
        if (!c.reopens) engine->sessionError = std::make_exception_ptr(GuardError::server("HY2_CONNECT_TIMEOUT"));
        engine->failure();  // as the engine's tick reports it
        rig.settle();
        EXPECT_TRUE(rig.onStrand(*runtime, [&] { return runtime->lost(); }));
        EXPECT_EQ(runtime->status().events.back().code, GuardEvent::sessionLost);
        rig.tick(45);
        // The session, not the probe, answers at 10 s; once it is back, the line is probed as usual.
        EXPECT_EQ(rig.probesOf("a", true), c.reopens ? (Times{20, 30, 40}) : Times{});
        if (c.reopens) {
            EXPECT_FALSE(rig.onStrand(*runtime, [&] { return runtime->lost(); }));
            EXPECT_EQ(runtime->status().phase, RuntimePhase::connected);
        } else {
            EXPECT_EQ(runtime->status().phase, RuntimePhase::recovering);
            EXPECT_EQ(runtime->status().lastFailure, "PROXY_PATH_UNVERIFIED");
            EXPECT_EQ(rig.probesOf("a", false), (Times{0}));  // no reconnect in place
        }
        rig.block(runtime->stop(true));
    }
}

}  // namespace
}  // namespace tovek::recoverytest
