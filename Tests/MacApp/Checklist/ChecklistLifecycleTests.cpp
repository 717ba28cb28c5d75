// The self-check's lifecycle on the manual clock: the core's round against slow tools, cancelling and signing out
// during check 4's wait, staleness from the screen's poll and from the path watch, the shared deadline.

#include <gtest/gtest.h>

#include "MacApp/Checklist/ChecklistRig.hpp"

namespace tovek::checklisttest {
namespace {

// Advances the clock in steps of `step` until the run ends or `limit` has passed.
void advanceUntilDone(ChecklistRig& rig, rt::Duration step, rt::Duration limit) {
    // Small steps with a `finish` after each let a woken poll run and set its next sleep before
    // time moves on; one large jump would blur when things happened. The loop also ends at the
    // limit with the run still going, so callers assert that it has stopped.
    for (rt::Duration spent{0}; rig.checklist->running() && spent < limit; spent += step) {
        rig.bench.advance(std::chrono::duration_cast<std::chrono::milliseconds>(step));
        rig.finish();
    }
}

// Ten route runs of 5 s make 50 s of tool time, more than the 40 s a round lasts. A round kept
// open through the route checks would expire, and the core could no longer return its sockets for
// the verdict.
TEST(Round, ClosesBeforeTheSlowRouteChecksSoTheCoreStillReturnsItsSockets) {
    ChecklistRig rig;
    rig.connect();
    // Each probe takes its 8 s, each route tool 5 s; the fake core's round expires 40 s after its begin.
    rig.probeTime = 8s;
    rig.tools->routeTime = 5s;
    rig.checklist->start(rig.store);
    rig.finish();
    ASSERT_FALSE(rig.checklist->running());
    // The detail is looked up only when the assertion fails, which is exactly when `failedCheck`
    // holds a value.
    ASSERT_FALSE(rig.checklist->failedCheck().has_value())
        << rig.checklist->rows().at(*rig.checklist->failedCheck()).detail;
    EXPECT_EQ(rig.checklist->summary(), "本次检查通过，已验证应用请求经过TUN和当前线路。");
    EXPECT_EQ(rig.count(Command::beginDiagnostic), 1u);
    // One end for one begin shows that the round was closed by the checklist and not merely left
    // to expire.
    EXPECT_EQ(rig.count(Command::endDiagnostic), 1u);
    // Both route checks ran, each over at least five destinations (25 s and more after the requests).
    EXPECT_GE(rig.tools->routeRuns, 10);
}

TEST(Wait, CancellingDuringCheckFourShowsCancellingThenCancelledAndDraftsNothing) {
    ChecklistRig rig;
    rig.signIn();
    // Keeps the core check waiting for as long as the flag is set.
    GuardStoreInspector(*rig.store).setConnectionPreparing(true);
    rig.checklist->start(rig.store);
    rig.finish();
    ASSERT_TRUE(rig.checklist->running());
    ASSERT_EQ(rig.checklist->current(), MacCheck::core);
    // Three 150 ms steps pass without ending the wait, so the cancellation below meets a run that
    // is truly waiting.
    rig.bench.advance(450ms);
    ASSERT_TRUE(rig.checklist->running());
    rig.checklist->cancel();
    EXPECT_EQ(rig.checklist->summary(), ConnectionChecklist::cancellingSummary);
    rig.checklist->cancel();  // twice does no harm
    // The clock has not moved since `cancel`: cancelling breaks the sleep itself and does not wait
    // for the next poll.
    rig.finish();
    ASSERT_FALSE(rig.checklist->running());
    EXPECT_EQ(rig.checklist->rows().at(MacCheck::core),
              (CheckFinding{"已取消", "本轮检查已中止。", "可重新开始检查。", {}}));
    EXPECT_EQ(rig.checklist->rows().at(MacCheck::line).state, "未执行");
    EXPECT_EQ(rig.checklist->summary(), "检查已取消。");
    // An aborted run has nothing worth sending, so it must leave no draft in the store.
    EXPECT_FALSE(rig.store->diagnosticDraft().has_value());
    EXPECT_FALSE(rig.checklist->task());
}

TEST(Wait, ASignOutDuringCheckFourCancelsAtTheNextPollOrGoesStaleWhenObservedFirst) {
    // The sign-out is the same in both cases; what differs is who notices it first, the screen's
    // `observe` or the run's own poll after 150 ms.
    for (const bool observedFirst : {false, true}) {
        SCOPED_TRACE(observedFirst ? "observed first" : "found by the poll");
        ChecklistRig rig;
        rig.signIn();
        GuardStoreInspector(*rig.store).setConnectionPreparing(true);
        rig.checklist->start(rig.store);
        rig.finish();
        ASSERT_EQ(rig.checklist->current(), MacCheck::core);
        GuardStoreInspector(*rig.store).signOut();
        if (observedFirst) rig.checklist->observe(*rig.store);
        rig.bench.advance(150ms);
        rig.finish();
        ASSERT_FALSE(rig.checklist->running());
        if (observedFirst) {
            EXPECT_TRUE(rig.checklist->stale());
            // Stale wins over cancelled: the run still winds down, but may not write its rows back
            // after they were dropped.
            EXPECT_TRUE(rig.checklist->rows().empty());
            EXPECT_EQ(rig.checklist->summary(), ConnectionChecklist::staleSummary);
            EXPECT_EQ(rig.checklist->logSummary(), "");
        } else {
            EXPECT_FALSE(rig.checklist->stale());
            EXPECT_EQ(rig.checklist->rows().at(MacCheck::core).state, "已取消");
            EXPECT_EQ(rig.checklist->summary(), "检查已取消。");
        }
    }
}

TEST(Wait, APendingConnectionTimesOutFiftyFiveSecondsAfterCheckFourBegan) {
    ChecklistRig rig;
    rig.signIn();
    GuardStoreInspector(*rig.store).setConnectionPreparing(true);
    rig.checklist->start(rig.store);
    rig.finish();
    // The limit lies above the 55 s deadline, so it is the checklist that ends the wait and not
    // this loop.
    advanceUntilDone(rig, 150ms, 60s);
    ASSERT_FALSE(rig.checklist->running());
    EXPECT_EQ(rig.checklist->failureCode(), "coreTimeout");
    const auto spent = rig.checklist->durations().at(MacCheck::core);
    EXPECT_GE(spent, 55'000);
    // The wait may overrun by one step of 150 ms. Counted from zero, 366 steps give 54,900 ms and
    // the 367th gives 55,050 ms, the first one past the deadline.
    EXPECT_LE(spent, 55'150);
}

TEST(Wait, FiftySecondsInCheckFourLeaveFiveForCheckFiveWhichPollsOnceMorePastTheDeadline) {
    ChecklistRig rig;
    rig.signIn();
    GuardStoreInspector(*rig.store).setConnectionPreparing(true);
    std::vector<rt::Instant> linePolls;
    // Wraps the rig's usual core to note the time of status requests that belong to the round and
    // arrive during the line check; the answers stay the same.
    rig.bench.core->respond = [&](const CoreRequest& request) {
        if (request.command == Command::status && request.diagnosticID && rig.checklist->current() == MacCheck::line) {
            linePolls.push_back(rig.bench.clock->now(rt::ClockKind::monotonic));
        }
        return rig.core(request);
    };
    rig.checklist->start(rig.store);
    rig.finish();
    // The clock has not moved since `start`, so this is also the moment the core check began.
    const auto began = rig.bench.clock->now(rt::ClockKind::monotonic);
    for (int i = 0; i < 333; ++i)
        rig.bench.advance(150ms);  // 49.95 s
    ASSERT_EQ(rig.checklist->current(), MacCheck::core);
    // The connection reaches the core, which is still starting its line.
    rig.corePhase = RuntimePhase::starting;
    rig.guardTun = true;
    GuardStoreInspector(*rig.store).setConnectionPreparing(false);
    auto started = rt::spawn(
        rig.bench.runtime.executor(),
        rig.store->tunnel()->start(controllertest::ControllerRig::plan(), true, false, rig.store->sessionEpoch()));
    rig.bench.settle();
    GuardStoreInspector(*rig.store).setActiveProcessAccount(rig.store->processAccountKey());
    advanceUntilDone(rig, 150ms, 10s);
    ASSERT_FALSE(rig.checklist->running());
    EXPECT_EQ(rig.checklist->failedCheck(), MacCheck::line);
    EXPECT_EQ(rig.checklist->failureCode(), "lineTimeout");
    ASSERT_FALSE(linePolls.empty());
    // The deadline counts from the core check and is not renewed for the line check: after 49.95 s
    // only 5.05 s of the 55 s remain.
    const auto deadline = began + ConnectionChecklist::readinessDeadline;
    EXPECT_GE(linePolls.back(), deadline);                 // the poll after the sleep that passed it
    EXPECT_LT(linePolls[linePolls.size() - 2], deadline);  // and only that one
    // Polling at every 150 ms step would give over thirty requests in 5.05 s, so this bound also
    // holds the line check to a slower pace.
    EXPECT_LE(linePolls.size(), 12u);
}

TEST(Staleness, InvalidateDuringARunEndsItWithoutRowsAndWithTheStaleSummary) {
    ChecklistRig rig;
    rig.signIn();
    GuardStoreInspector(*rig.store).setConnectionPreparing(true);
    rig.checklist->start(rig.store);
    rig.finish();
    const Uuid id = rig.checklist->checkID();
    // An unchanged id shows that the second start neither replaced nor restarted the run.
    rig.checklist->start(rig.store);  // ignored while running
    EXPECT_EQ(rig.checklist->checkID(), id);
    rig.checklist->invalidate();
    rig.bench.advance(150ms);
    rig.finish();
    ASSERT_FALSE(rig.checklist->running());
    // The run ends after the invalidation and must not put its cancelled rows or summary over the
    // stale state.
    EXPECT_TRUE(rig.checklist->rows().empty());
    EXPECT_EQ(rig.checklist->summary(), ConnectionChecklist::staleSummary);
    EXPECT_FALSE(rig.store->diagnosticDraft().has_value());
}

TEST(Staleness, AfterAPassTheSecondPathReportOrAChangedProxyChoiceInvalidatesTheFirstReportDoesNot) {
    ChecklistRig rig;
    rig.connect();
    rig.checklist->start(rig.store);
    // Starting a run opens one path monitor, and the reports below go through it.
    ASSERT_EQ(rig.monitors.size(), 1u);
    rig.monitors[0]->report(NetworkPath::Status::satisfied);  // the baseline, during the run
    rig.finish();
    ASSERT_EQ(rig.checklist->summary(), "本次检查通过，已验证应用请求经过TUN和当前线路。");
    rig.checklist->observe(*rig.store);
    EXPECT_FALSE(rig.checklist->stale()) << "nothing changed";
    // The status is the same as in the baseline: a second report counts as a change by itself,
    // whatever it says.
    rig.monitors[0]->report(NetworkPath::Status::satisfied);
    rig.bench.settle();
    EXPECT_TRUE(rig.checklist->stale());
    EXPECT_TRUE(rig.checklist->rows().empty());

    // A new rig, because the first result is already stale. No path report arrives here, so only
    // `observe` can find the changed proxy.
    ChecklistRig proxy;
    proxy.connect();
    proxy.checklist->start(proxy.store);
    proxy.finish();
    ASSERT_FALSE(proxy.checklist->failedCheck().has_value());
    proxy.systemProxy = 3128;
    proxy.checklist->observe(*proxy.store);
    EXPECT_TRUE(proxy.checklist->stale());
}

TEST(Staleness, AFailedRunStopsThePathWatchAndLeavingTurnsAResultStale) {
    ChecklistRig rig;
    rig.signIn();  // guard off: check 4 ends the run
    rig.checklist->start(rig.store);
    rig.finish();
    ASSERT_EQ(rig.checklist->failedCheck(), MacCheck::core);
    // A failed result claims nothing about the path, so its watch is cancelled and not left
    // running.
    EXPECT_FALSE(rig.checklist->watchingPath());
    ASSERT_EQ(rig.monitors.size(), 1u);
    EXPECT_TRUE(rig.monitors[0]->cancelled);
    rig.checklist->observe(*rig.store);
    EXPECT_FALSE(rig.checklist->stale());
    // With the watch stopped, this change is found only because `observe` compares the scope
    // again.
    rig.physical = "eth1|10.1.0.2|10.1.0.1/unavailable";
    rig.checklist->observe(*rig.store);
    EXPECT_TRUE(rig.checklist->stale()) << "the physical network is part of the scope";

    ChecklistRig left;
    left.signIn();
    left.checklist->start(left.store);
    left.finish();
    // The run is over, so leaving has nothing to cancel and turns the result stale at once.
    left.checklist->leave();
    EXPECT_TRUE(left.checklist->stale());
    EXPECT_EQ(left.checklist->summary(), ConnectionChecklist::staleSummary);
}

TEST(Staleness, LeavingDuringARunShowsTheCancellingSummaryUntilItHasWoundDown) {
    ChecklistRig rig;
    rig.signIn();
    GuardStoreInspector(*rig.store).setConnectionPreparing(true);
    rig.checklist->start(rig.store);
    rig.finish();
    // With a run in progress, leaving acts as a cancel: the run ends as cancelled, not as stale.
    rig.checklist->leave();
    EXPECT_TRUE(rig.checklist->running());
    EXPECT_EQ(rig.checklist->summary(), ConnectionChecklist::cancellingSummary);
    rig.bench.advance(150ms);
    rig.finish();
    EXPECT_FALSE(rig.checklist->running());
    EXPECT_EQ(rig.checklist->summary(), "检查已取消。");
}

}  // namespace
}  // namespace tovek::checklisttest
