// Network loss, path changes, sleep and wake, the user's resume, and a stop in the middle of the runtime's work.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Recovery/RecoveryTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {
namespace {

using testsupport::thrownCode;
using Times = std::vector<double>;

// The host's wake: the flag cleared, the path reported back, the monitor restarted.
void wake(LinesRig& rig, RuntimeUnderTest& runtime) {
    rig.onStrand(runtime, [&] { runtime.clearSleepSuspended(); });
    rig.block(runtime.pathChanged());
    rig.onStrand(runtime, [&] { runtime.startMonitor(); });
}

// An outage 15 s old when the machine sleeps for a minute: the sleep does not age it, and the wake starts it
// anew, so the disconnect comes 30 s after the first failed probe after the wake, not at the old outage's 30 s.
TEST(RecoveryPath, AWakeLeavesNoStaleOutageAndRestartsTheMonitor) {
    LinesRig rig;
    rig.plan.policy.reconnect = ReconnectMode::off;
    auto runtime = rig.make();
    rig.block(runtime->start(false, true));
    rig.periodicFails("a", lineDown());
    rig.script["a"].error = lineDown();
    rig.tick(25);
    EXPECT_EQ(runtime->outageSince(), 10.0);
    rig.onStrand(*runtime, [&] { runtime->suspendForSleep(); });
    EXPECT_TRUE(rig.onStrand(*runtime, [&] { return runtime->sleepSuspended(); }));
    EXPECT_FALSE(runtime->online());
    rig.clock->advanceWhileAsleep(std::chrono::seconds(60));
    rig.settle();
    EXPECT_EQ(rig.seconds(), 25.0);  // the monotonic clock stood still
    wake(rig, *runtime);
    EXPECT_FALSE(runtime->outageSince().has_value());
    EXPECT_EQ(runtime->status().events.back().code, GuardEvent::pathChanged);

    int checks = runtime->healthChecks;
    rig.tick(38);                                   // t = 63
    EXPECT_EQ(runtime->healthChecks - checks, 38);  // one monitor, ticking
    EXPECT_EQ(runtime->status().phase, RuntimePhase::connected);
    EXPECT_EQ(runtime->outageSince(), 35.0);  // the first probe after the wake, 10 s idle
    rig.tick(2);
    EXPECT_EQ(runtime->status().phase, RuntimePhase::recovering);
    EXPECT_EQ(rig.probesOf("a", false), (Times{0, 65}));  // the reconnect at the disconnect
    rig.block(runtime->stop(true));
}

TEST(RecoveryPath, ASuspendCancelsARunningElection) {
    LinesRig rig;
    rig.script["b"].seconds = 5;
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    auto election = rig.launch(runtime->electNow());
    EXPECT_EQ(rig.inFlight, 1);
    rig.onStrand(*runtime, [&] { runtime->suspendForSleep(); });
    rig.settle();
    EXPECT_TRUE(election.isFinished());
    EXPECT_EQ(rig.cancelled, 1);
    EXPECT_FALSE(runtime->electing());
    rig.tick(10);
    EXPECT_EQ(runtime->status().activeID, "a");
    EXPECT_EQ(rig.engines.size(), 1u);
    rig.block(runtime->stop(true));
}

// What a network loss keeps of a failed line: nothing while a line is captured (its failure may have been the
// network's), the line to recover from while nothing is.
TEST(RecoveryPath, ANetworkLossForgetsTheFailedLineOnlyWhileCaptured) {
    struct Case {
        const char* name;
        bool captured;
    };
    for (const Case& c : {Case{"captured", true}, Case{"nothing captured", false}}) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rig.script["b"].error = lineDown();
        if (!c.captured) {
            rig.plan.validateInitialCandidate = true;
            rig.script["a"].error = lineDown();
        }
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        if (c.captured) rig.block(runtime->electNow());  // no alternative answers: a stays failed
        ASSERT_EQ(runtime->failed(), "a");
        rig.onStrand(*runtime, [&] { runtime->networkUnavailable(); });
        EXPECT_EQ(runtime->failed().has_value(), !c.captured);
        EXPECT_FALSE(runtime->online());
        EXPECT_EQ(rig.activity->request(), nullptr);  // no business request is tracked while offline
        rig.tick(2);                                  // past the selected line's retry time; no monitor runs
        std::int64_t revision = rig.block(runtime->snapshot()).networkRevision.value_or(-1);
        int checks = runtime->healthChecks;
        rig.block(runtime->pathChanged());
        EXPECT_TRUE(runtime->online());
        EXPECT_EQ(rig.block(runtime->snapshot()).networkRevision, revision + 1);
        EXPECT_NE(rig.activity->request(), nullptr);
        // Nothing captured: the path's return runs a check at once, which retries the selected line.
        EXPECT_EQ(runtime->healthChecks - checks, c.captured ? 0 : 1);
        EXPECT_EQ(rig.probesOf("a", false).size(), c.captured ? 1u : 2u);
        rig.block(runtime->stop(true));
    }
}

TEST(RecoveryPath, ResumeWorksOnlyWhileRecoveringAndSleepIsIgnoredOnceStopped) {
    LinesRig rig;
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    EXPECT_EQ(thrownCode(rig.runtime, runtime->resume()), "busy");  // connected

    // A status that cannot be stored blocks recovery; the user's resume clears it and connects again.
    rig.persistFails = true;
    rig.block(runtime->electNow());
    rig.persistFails = false;
    EXPECT_TRUE(runtime->storageBlocked());
    EXPECT_EQ(runtime->status().phase, RuntimePhase::recovering);
    EXPECT_EQ(thrownCode(rig.runtime, runtime->resume()), "none");
    EXPECT_FALSE(runtime->storageBlocked());
    EXPECT_EQ(runtime->status().phase, RuntimePhase::connected);
    EXPECT_TRUE(hasEvent(runtime->status(), GuardEvent::manualResume));

    rig.block(runtime->stop(true));
    rig.onStrand(*runtime, [&] { runtime->suspendForSleep(); });
    EXPECT_FALSE(rig.onStrand(*runtime, [&] { return runtime->sleepSuspended(); }));
    EXPECT_TRUE(runtime->online());
    EXPECT_EQ(thrownCode(rig.runtime, runtime->resume()), "busy");  // stopped
}

// A stop while an activation, an election or a recheck is suspended: routes(false) once, nothing published after
// `stopped`, and nothing of the old work resumes later.
TEST(RecoveryPath, AStopInTheMiddleEndsEverything) {
    enum class During { activation, election, recheck };
    struct Case {
        const char* name;
        During during;
    };
    for (const Case& c : {Case{"an activation", During::activation}, Case{"an election", During::election},
                          Case{"a recheck", During::recheck}}) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rt::Task<> work;
        std::shared_ptr<ProxyBusinessRequest> request;
        std::shared_ptr<RuntimeUnderTest> runtime;
        if (c.during == During::activation) {
            rig.plan.validateInitialCandidate = true;
            rig.script["a"].seconds = 5;
            runtime = rig.make();
            work = rig.launch(runtime->start(false, true));
            rig.tick(2);
        } else {
            rig.script["b"].seconds = 5;
            runtime = rig.make();
            rig.block(runtime->start(false, false));
            if (c.during == During::election) {
                work = rig.launch(runtime->electNow());
            } else {
                rig.periodicFails("a", lineDown());
                request = rig.activity->request();
                request->demand();
                rig.tick(12);  // the batch at 10 s, its recheck waiting for 15 s
            }
        }
        EXPECT_EQ(rig.inFlight, c.during == During::recheck ? 0 : 1);
        rig.block(runtime->stop(true));
        std::size_t stored = rig.persisted.size();
        rig.tick(40);
        if (work) {
            EXPECT_TRUE(work.isFinished());
        }
        EXPECT_EQ(rig.count("routes false"), 1u);
        EXPECT_EQ(rig.persisted.size(), stored);
        EXPECT_EQ(rig.persisted.back().phase, RuntimePhase::stopped);
        EXPECT_EQ(runtime->status().events.back().code, GuardEvent::stopped);
        EXPECT_FALSE(runtime->electing());
        EXPECT_FALSE(rig.onStrand(*runtime, [&] { return runtime->captured(); }));
        EXPECT_EQ(rig.inFlight, 0);
        if (request) request->cancel();
    }
}

}  // namespace
}  // namespace tovek::recoverytest
