// Line activation and its failure handling, on the manual clock with scripted engines and host operations.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Recovery/RecoveryTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {
namespace {

using testsupport::thrownCode;
using Request = RuntimeUnderTest::ActivationRequest;

TEST(RecoveryActivation, AFirstActivationProbesStartsCapturesAndCommits) {
    ActivationRig rig;
    auto runtime = rig.make();
    Uuid token = rig.activate(*runtime, lineNamed("a"));

    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 start", "routes true"}));
    EXPECT_EQ(rig.probes, 1);
    EXPECT_EQ(runtime->epoch(), token);
    const RuntimeStatus& status = runtime->status();
    EXPECT_EQ(status.phase, RuntimePhase::connected);
    EXPECT_EQ(status.activeID, "a");
    EXPECT_EQ(status.latencyMs, 35.0);
    ASSERT_EQ(rig.persisted.size(), 2u);  // starting at entry, connected at the commit
    EXPECT_EQ(rig.persisted[0].phase, RuntimePhase::starting);
    ASSERT_EQ(rig.plansStored.size(), 1u);
    EXPECT_EQ(rig.plansStored[0].selectedID, "a");
    ASSERT_NE(runtime->captureGate()->current(), nullptr);
    EXPECT_EQ(runtime->captureGate()->current()->engine, rig.engines[0]);
}

TEST(RecoveryActivation, ALineAdmittedBeforeItsProbeStartsOnDemandAndStaysStarting) {
    ActivationRig rig;
    auto runtime = rig.make();
    Request request = lineNamed("a");
    request.admitBeforeProbe = true;
    rig.activate(*runtime, request);
    EXPECT_EQ(rig.probes, 0);
    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 startForBusiness", "routes true"}));
    EXPECT_EQ(runtime->status().phase, RuntimePhase::starting);
    EXPECT_EQ(runtime->status().activeID, "a");
    EXPECT_FALSE(runtime->status().latencyMs.has_value());
}

TEST(RecoveryActivation, ASwitchResetsTheOldFlowsThroughTheGateBeforeStoppingTheOldEngine) {
    ActivationRig rig;
    auto runtime = rig.make();
    rig.activate(*runtime, lineNamed("a"));
    auto old = rig.engines[0];
    old->resets = {Bytes{1}, Bytes{2}};
    rig.scriptEngine = [](ScriptedEngine& engine) { engine.emitOnStart = Bytes{9}; };

    Request request = lineNamed("b");
    request.verified = std::make_shared<CandidateMeasurement>(12.0);
    rig.activate(*runtime, request);

    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 start", "routes true", "factory 10.20.0.2",
                              "engine1 startForBusiness", "retire", "engine0 resetPackets", "engine0 stop"}));
    EXPECT_EQ(rig.probes, 1);  // the measurement stands for the probe
    // The new engine's packet before its commit was dropped; the old engine's resets went out in order.
    EXPECT_EQ(rig.emitted, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
    old->output(Bytes{7});  // the replaced engine no longer reaches the utun
    rig.engines[1]->output(Bytes{8});
    EXPECT_EQ(rig.emitted, (std::vector<Bytes>{Bytes{1}, Bytes{2}, Bytes{8}}));
    EXPECT_EQ(runtime->status().activeID, "b");
    EXPECT_EQ(runtime->status().latencyMs, 12.0);
    EXPECT_EQ(runtime->plan().selectedID, "b");
    EXPECT_EQ(rig.plansStored.size(), 2u);  // the switch stores its plan inside the commit
}

// A stop resets the open flows too, while the routes still lead into the utun: a socket left open would
// retransmit its close out of the physical interface once they are gone.
TEST(RecoveryActivation, AStopResetsTheOpenFlowsThroughTheGateBeforeTheRoutesGo) {
    ActivationRig rig;
    auto runtime = rig.make();
    rig.activate(*runtime, lineNamed("a"));
    auto engine = rig.engines[0];
    engine->resets = {Bytes{1}, Bytes{2}};

    rig.block(runtime->stop(true));

    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 start", "routes true", "engine0 resetPackets",
                              "routes false", "engine0 stop"}));
    EXPECT_EQ(rig.emitted, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
    engine->output(Bytes{7});  // the stopped engine no longer reaches the utun
    EXPECT_EQ(rig.emitted, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
    EXPECT_EQ(runtime->status().phase, RuntimePhase::stopped);
}

TEST(RecoveryActivation, AFailedSwitchHandsItsErrorBackAndLeavesTheOldLineInService) {
    struct Case {
        const char* name;
        bool failProbe;  // else a proxied read arrives while the new engine is built
        const char* code;
        Log calls;  // after the first activation's
    };
    const Case cases[] = {
        {"the probe fails", true, "PROXY_PATH_UNVERIFIED", {}},
        {"a read arrives meanwhile", false, "cancelled", {"factory 10.20.0.2", "engine1 start", "engine1 stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRig rig;
        auto runtime = rig.make();
        rig.activate(*runtime, lineNamed("a"));
        RuntimeStatus before = runtime->status();
        Uuid epoch = runtime->epoch();
        auto observer = rig.activity->observer();
        if (c.failProbe) {
            rig.probeError = std::make_exception_ptr(GuardError::server("PROXY_PATH_UNVERIFIED"));
        } else {
            rig.scriptEngine = [&](ScriptedEngine&) { observer(10); };  // lands while the new engine is built
        }
        std::uint64_t seen = rig.activity->sequence();
        Request request = lineNamed("b");
        request.preserveActivity = seen;
        EXPECT_EQ(thrownCode(rig.runtime, runtime->activateNow(request)), c.code);

        Log expected{"factory 10.20.0.1", "engine0 start", "routes true"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(rig.log(), expected);
        EXPECT_EQ(runtime->epoch(), epoch);
        EXPECT_EQ(runtime->status().phase, before.phase);
        EXPECT_EQ(runtime->status().activeID, "a");
        EXPECT_EQ(runtime->status().lastFailure, before.lastFailure);
        EXPECT_FALSE(runtime->failed().has_value());
        EXPECT_EQ(runtime->captureGate()->current()->engine, rig.engines[0]);
    }
}

TEST(RecoveryActivation, OneActivationAtATimeAndOnlyForLinesOfThePlan) {
    ActivationRig rig;
    auto runtime = rig.make();
    EXPECT_EQ(thrownCode(rig.runtime, runtime->activateNow(lineNamed("missing"))), "busy");
    rig.scriptEngine = [](ScriptedEngine& engine) { engine.startHold.emplace(); };
    auto overlapping = [&]() -> rt::Awaitable<std::string> {
        auto first = rt::spawn(rig.runtime.executor(), runtime->activateNow(lineNamed("a")));
        while (rig.engines.empty())
            co_await rt::sleepFor(std::chrono::milliseconds(0));
        co_await rig.engines[0]->entered.wait();
        std::string second = co_await endCode(runtime->activateNow(lineNamed("b")));
        rig.engines[0]->startHold->resume();
        co_await first.value();
        co_return second;
    };
    EXPECT_EQ(rig.block(overlapping), "busy");
    EXPECT_EQ(runtime->status().activeID, "a");
}

TEST(RecoveryActivation, AStopDuringTheEngineStartStopsTheNewEngineAndCancels) {
    ActivationRig rig;
    auto runtime = rig.make();
    rig.scriptEngine = [](ScriptedEngine& engine) { engine.startHold.emplace(); };
    auto stopping = [&]() -> rt::Awaitable<std::string> {
        auto activation = rt::spawn(rig.runtime.executor(), runtime->activateNow(lineNamed("a")));
        while (rig.engines.empty())
            co_await rt::sleepFor(std::chrono::milliseconds(0));
        co_await rig.engines[0]->entered.wait();
        co_await runtime->stop(true);
        rig.engines[0]->startHold->resume();
        co_return co_await endCode(activation.value());
    };
    EXPECT_EQ(rig.block(stopping), "cancelled");
    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 start", "routes false", "engine0 stop"}));
    EXPECT_EQ(runtime->status().phase, RuntimePhase::stopped);
    EXPECT_EQ(runtime->status().events.back().code, GuardEvent::stopped);
}

TEST(RecoveryActivation, AFailedFirstActivationIsRecordedByItsKind) {
    struct Case {
        const char* name;
        std::exception_ptr probeError;
        bool captureFails;
        ReconnectMode policy;
        const char* code;
        bool manualResume;
        bool retryScheduled;
        Log calls;
    };
    auto of = [](auto e) { return std::make_exception_ptr(e); };
    const Case cases[] = {
        {"a retryable probe failure",
         of(GuardError::server("PROXY_PATH_UNVERIFIED")),
         false,
         ReconnectMode::sameGroup,
         "PROXY_PATH_UNVERIFIED",
         false,
         true,
         {}},
        {"retryable under off",
         of(GuardError::server("PROXY_PATH_UNVERIFIED")),
         false,
         ReconnectMode::off,
         "PROXY_PATH_UNVERIFIED",
         false,
         true,
         {}},
        {"not retryable under off",
         of(GuardError::invalidProfile()),
         false,
         ReconnectMode::off,
         "INVALID_PROFILE",
         true,
         false,
         {}},
        {"not retryable, switching allowed",
         of(GuardError::invalidProfile()),
         false,
         ReconnectMode::lowestLatency,
         "INVALID_PROFILE",
         false,
         true,
         {}},
        {"local network permission",
         of(GuardError::server("LOCAL_NETWORK_PERMISSION_REQUIRED")),
         false,
         ReconnectMode::sameGroup,
         "LOCAL_NETWORK_PERMISSION_REQUIRED",
         true,
         false,
         {}},
        {"the capture fails",
         nullptr,
         true,
         ReconnectMode::sameGroup,
         "CAPTURE_FAILED",
         true,
         false,
         {"factory 10.20.0.1", "engine0 start", "routes true", "engine0 stop", "routes false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRig rig;
        rig.plan.policy.reconnect = c.policy;
        rig.probeError = c.probeError;
        rig.captureFails = c.captureFails;
        rig.now = 100;
        auto runtime = rig.make();
        Uuid before = runtime->epoch();

        EXPECT_EQ(rig.activate(*runtime, lineNamed("a")), before);

        const RuntimeStatus& status = runtime->status();
        EXPECT_EQ(status.phase, RuntimePhase::recovering);
        EXPECT_EQ(status.events.back().code, GuardEvent::recovering);
        EXPECT_EQ(status.lastFailure, c.code);
        EXPECT_EQ(status.startupFailure, c.code);
        EXPECT_EQ(status.needsManualResume(), c.manualResume);
        EXPECT_EQ(runtime->retryAt().has_value(), c.retryScheduled);
        if (c.retryScheduled) {
            EXPECT_EQ(runtime->retryAt(), 101.0);
        }
        EXPECT_EQ(runtime->failed(), "a");
        EXPECT_FALSE(rig.onStrand(*runtime, [&] { return runtime->captured(); }));
        EXPECT_EQ(rig.log(), c.calls);
    }
}

TEST(RecoveryActivation, RetriesOfTheSelectedLineBackOffToThirtySecondsWithinTheOutage) {
    ActivationRig rig;
    rig.probeError = std::make_exception_ptr(GuardError::server("PROXY_PATH_UNVERIFIED"));
    auto runtime = rig.make();
    // Each retry runs when the previous one is due: 1, 2, 4, 8, then 16 cut to the outage's 30 s, then 30.
    const double at[] = {0, 1, 3, 7, 15, 30, 60};
    const double due[] = {1, 3, 7, 15, 30, 60, 90};
    for (std::size_t i = 0; i < std::size(at); ++i) {
        SCOPED_TRACE(at[i]);
        rig.now = at[i];
        rig.activate(*runtime, lineNamed("a"));
        EXPECT_EQ(runtime->retryAt(), due[i]);
    }
    EXPECT_EQ(runtime->status().startupFailure, "PROXY_PATH_UNVERIFIED");
}

TEST(RecoveryActivation, TheKeepPathConfirmsTheActiveLineWithoutANewEngine) {
    ActivationRig rig;
    auto runtime = rig.make();
    rig.activate(*runtime, lineNamed("a"));
    rig.onStrand(*runtime, [&] { runtime->publish(RuntimePhase::recovering, GuardEvent::healthFailed); });
    Uuid before = runtime->epoch();
    rig.latency = 50;

    Request keep = lineNamed("a");
    keep.keepVerifiedEngine = true;
    EXPECT_EQ(rig.activate(*runtime, keep), before);
    EXPECT_EQ(rig.engines.size(), 1u);
    EXPECT_EQ(runtime->status().phase, RuntimePhase::connected);
    EXPECT_EQ(runtime->status().latencyMs, 50.0);

    // A lost transport forces a new engine.
    rig.engines[0]->failure();
    rig.block(runtime->snapshot());  // lets the report's task run
    EXPECT_TRUE(runtime->lost());
    EXPECT_EQ(runtime->status().events.back().code, GuardEvent::sessionLost);
    EXPECT_NE(rig.activate(*runtime, keep), before);
    EXPECT_EQ(rig.engines.size(), 2u);
    EXPECT_FALSE(runtime->lost());
    // The replaced engine's report changes nothing.
    rig.engines[0]->failure();
    rig.block(runtime->snapshot());
    EXPECT_FALSE(runtime->lost());
}

}  // namespace
}  // namespace tovek::recoverytest
