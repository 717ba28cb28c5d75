// Elections: which line wins, how many are measured at once, their spacing, and the recheck of the line in use
// before business reads make the runtime leave it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "Recovery/RecoveryTestSupport.hpp"

namespace tovek::recoverytest {
namespace {

using Times = std::vector<double>;
using Names = std::vector<std::string>;

Names measuredLines(const LinesRig& rig) {
    Names names;
    for (const auto& probe : rig.probeLog)
        if (!probe.periodic && probe.line != "a") names.push_back(probe.line);
    return names;
}

// Line "a" connected; its election is started directly, and its alternatives b to f answer as scripted.
TEST(RecoveryElection, TheFirstAcceptableMeasurementWinsAmongAtMostThreeInFlight) {
    struct Answer {
        std::string line;
        double latency;
        bool fails;
        double seconds;
    };
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::optional<std::string> winner;
        Names measured;
        int maxInFlight;
        bool withoutGroup = false;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"the first to answer wins over a faster later one",
         {{"b", 900, false, 1}, {"c", 5, false, 2}},
         "b",
         {"b", "c", "d"},
         3},
        {"the fourth and fifth start as the first three fail; the fourth answers first",
         {{"b", 0, true, 0}, {"c", 0, true, 0}, {"d", 0, true, 0}, {"e", 50, false, 1}, {"f", 1, false, 2}},
         "e",
         {"b", "c", "d", "e", "f"},
         2},  // failures at once free their place at once
        {"NaN, infinite and negative latencies fail; zero counts",
         {{"b", nan, false, 0}, {"c", inf, false, 0}, {"d", -1, false, 0}, {"e", 0, false, 0}},
         "e",
         {"b", "c", "d", "e", "f"},
         1},
        {"no line answers",
         {{"b", 0, true, 0}, {"c", 0, true, 1}, {"d", 0, true, 0}, {"e", 0, true, 0}, {"f", 0, true, 0}},
         std::nullopt,
         {"b", "c", "d", "e", "f"},
         2},
        {"same group without a group", {}, std::nullopt, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig(6);
        if (c.withoutGroup) rig.plan.candidates[0].groupID.reset();
        for (const Answer& answer : c.answers) {
            auto& line = rig.script[answer.line];
            line.latency = answer.latency;
            line.seconds = answer.seconds;
            if (answer.fails) line.error = lineDown();
        }
        // Unscripted lines answer only after 10 s: still in flight when the election ends.
        for (const char* name : {"b", "c", "d", "e", "f"})
            if (!rig.script.count(name)) rig.script[name].seconds = 10;
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        rig.probeLog.clear();
        rig.maxInFlight = 0;
        auto election = rig.launch(runtime->electNow());
        for (int t = 0; t < 12 && !election.isFinished(); ++t)
            rig.tick();
        ASSERT_TRUE(election.isFinished());
        EXPECT_EQ(measuredLines(rig), c.measured);
        EXPECT_EQ(rig.maxInFlight, c.maxInFlight);
        EXPECT_EQ(rig.inFlight, 0);  // the losers were cancelled and awaited
        const RuntimeStatus& status = runtime->status();
        if (c.winner) {
            EXPECT_EQ(status.activeID, c.winner);
            EXPECT_EQ(status.phase, RuntimePhase::connected);
            EXPECT_EQ(status.events.back().code, GuardEvent::switched);
            EXPECT_EQ(rig.log().back(), "engine0 stop");
        } else {
            EXPECT_EQ(status.activeID, "a");
            EXPECT_EQ(status.phase, RuntimePhase::recovering);
            EXPECT_EQ(status.events.back().code, GuardEvent::noAlternative);
        }
        EXPECT_EQ(status.recoveryAttempts, 1);
        EXPECT_FALSE(runtime->electing());
        rig.block(runtime->stop(true));
    }
}

// The line in use keeps failing and no other answers: an election at the disconnect (40 s), then the next one
// 30 s of the monotonic clock later, whatever the wall clock does meanwhile.
TEST(RecoveryElection, ElectionsAreSpacedOnTheMonotonicClockEvenWhenTheWallClockStepsBack) {
    struct Case {
        const char* name;
        std::chrono::hours step;
    };
    for (const Case& c : {Case{"a steady wall clock", std::chrono::hours(0)},
                          Case{"the wall clock stepped back an hour", std::chrono::hours(-1)}}) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        auto runtime = rig.make();
        rig.block(runtime->start(false, true));
        rig.script["a"].error = lineDown();
        rig.script["b"].error = lineDown();
        rig.tick(41);
        rig.clock->stepWall(c.step);
        rig.tick(35);
        EXPECT_EQ(rig.probesOf("b", false), (Times{40, 70}));
        EXPECT_EQ(runtime->status().recoveryAttempts, 2);
        EXPECT_EQ(runtime->status().events.back().code, GuardEvent::noAlternative);
        rig.block(runtime->stop(true));
    }
}

// A proxied read while the alternatives are measured calls the election off: the measurements are cancelled,
// nothing switches and the runtime is connected on its line again.
TEST(RecoveryElection, AProxiedReadDuringTheMeasurementCallsTheElectionOff) {
    LinesRig rig(3);
    rig.script["b"].seconds = 5;
    rig.script["c"].seconds = 5;
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    auto election = rig.launch(runtime->electNow());
    rig.tick(2);
    EXPECT_EQ(rig.inFlight, 2);
    EXPECT_EQ(runtime->status().phase, RuntimePhase::recovering);
    rig.activity->observer()(512);
    rig.settle();
    EXPECT_TRUE(election.isFinished());
    EXPECT_EQ(rig.inFlight, 0);
    EXPECT_EQ(rig.cancelled, 2);
    const RuntimeStatus& status = runtime->status();
    EXPECT_EQ(status.phase, RuntimePhase::connected);
    EXPECT_EQ(status.activeID, "a");
    EXPECT_FALSE(runtime->failed().has_value());
    EXPECT_EQ(rig.engines.size(), 1u);
    rig.block(runtime->stop(true));
}

// Business reads that get no answer raise a batch; before it moves the runtime away, the line in use is probed
// again until the batch's recheckAfter (here 12 s after the batch): every 5 s and once more at the deadline.
TEST(RecoveryElection, ABusinessReadBatchRechecksTheLineInUseBeforeItSwitches) {
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> rechecks;  // the answers of the periodic probes of "a", in order
        Times probes;                              // their times after the batch
        std::string activeAtEnd;
    };
    auto targetDown = std::make_exception_ptr(GuardError::server("HEALTH_TARGET"));
    const Case cases[] = {
        {"the line stays down", {lineDown(), lineDown(), lineDown(), lineDown()}, {0, 5, 10, 12}, "b"},
        {"the line answers the second probe", {lineDown(), nullptr}, {0, 5}, "a"},
        {"the first probe answers", {nullptr}, {0}, "a"},
        {"the health target fails", {targetDown}, {0}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rig.activity = ProxyReadActivity::create(rig.runtime, std::chrono::seconds(10), std::chrono::seconds(12));
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        std::size_t answered = 0;
        rig.script["a"].periodicDiffers = true;
        rig.duringProbe = [&](const std::string& line) {
            if (line != "a" || answered >= c.rechecks.size()) return;
            rig.script["a"].periodicError = c.rechecks[answered++];
        };
        auto request = rig.activity->request();
        ASSERT_NE(request, nullptr);
        request->demand();
        rig.tick(10);  // the batch
        rig.tick(15);
        Times after;
        for (double t : rig.probesOf("a", true))
            after.push_back(t - 10);
        EXPECT_EQ(after, c.probes);
        const RuntimeStatus& status = runtime->status();
        EXPECT_EQ(status.activeID, c.activeAtEnd);
        EXPECT_EQ(status.phase, RuntimePhase::connected);
        EXPECT_EQ(hasEvent(status, GuardEvent::switched), c.activeAtEnd == "b");
        EXPECT_EQ(hasEvent(status, GuardEvent::recovering), c.activeAtEnd == "b");
        EXPECT_FALSE(runtime->electing());
        request->cancel();
        rig.block(runtime->stop(true));
    }
}

// Business reads start no recovery under the policy off (no request is even tracked), nor while the user's
// selection of another line is being activated: that line's own reads will judge it.
TEST(RecoveryElection, ABusinessReadBatchIsDroppedWhenItMayNotActOnTheLine) {
    struct Case {
        const char* name;
        ReconnectMode policy;
        bool selecting;
    };
    for (const Case& c : {Case{"policy off", ReconnectMode::off, false},
                          Case{"another line is being activated", ReconnectMode::sameGroup, true}}) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        rig.plan.policy.reconnect = c.policy;
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        rig.periodicFails("a", lineDown());
        rt::Task<> selection;
        if (c.selecting) {
            rig.scriptEngine = [](ScriptedEngine& engine) { engine.startHold.emplace(); };
            selection = rig.launch(runtime->selectNode("b", std::nullopt));
            ASSERT_EQ(rig.engines.size(), 2u);
        }
        auto request = rig.activity->request();
        EXPECT_EQ(request != nullptr, c.policy != ReconnectMode::off);
        if (request) request->demand();
        rig.tick(15);
        EXPECT_TRUE(rig.probesOf("a", true).empty());  // no recheck: the batch was dropped, or never raised
        EXPECT_FALSE(runtime->electing());
        if (c.selecting) {
            rig.engines[1]->startHold->resume();
            rig.settle();
            EXPECT_TRUE(selection.isFinished());
            EXPECT_EQ(runtime->status().activeID, "b");
        }
        if (request) request->cancel();
        rig.block(runtime->stop(true));
    }
}

}  // namespace
}  // namespace tovek::recoverytest
