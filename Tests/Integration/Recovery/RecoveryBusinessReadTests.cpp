// Line recovery on the road rig when the user's own reads through the line stop getting answers: the open flows
// stall at the fault relay while new connections still pass, or then fail too.

#include "Recovery/RecoveryScenario.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

class RecoveryBusinessRead : public RecoveryScenario {
protected:
    // Connects on line "a" (line "b" the other) with an echo flow through it that reads a few times, leaves the line
    // idle until its idle probe has passed, reads once more 0.1 s after that probe, then stalls relay a and asks the
    // flow again: the demand that gets no answer. Returns when it was asked.
    //
    // The monitor sees that last read at its next tick, 1 s after the probe ended, so the line's next idle probe
    // (whose success would end the series) comes about 11 s after the probe; the series of the stalled demand
    // reaches its 10 s before that.
    double connectThenStall() {
        startRecovery({vless("a", relayA), vless("b", relayB)});
        EXPECT_TRUE(storedWhen(lastEvent(GuardEvent::connected), 15s)) << statusesText();
        flow.emplace(*rig);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(flow->exchange("read " + std::to_string(i))) << statusesText();
            std::this_thread::sleep_for(500ms);
        }
        const double lastRead = seconds();
        const auto idleProbe = when(
            [&] {
                auto probe = probeAfter(lastRead);
                return probe && probe->passed;
            },
            20s);
        EXPECT_TRUE(idleProbe) << statusesText();
        if (!idleProbe) return 0;
        sleepUntil(probeAfter(lastRead)->ended + 0.1);
        EXPECT_TRUE(flow->exchange("last read", 1s)) << statusesText();
        rig->setFaultRelay(relayA, "stall");
        const double asked = seconds();
        flow->send("stalled");
        EXPECT_TRUE(when([&] { return activity->hasBusinessDemand(); }, 2s)) << "the stalled read is no demand";
        return asked;
    }

    std::optional<EchoFlow> flow;
};

// What the recheck meets while the open flow stalls and new connections pass, and when the batch's series then
// ends, in seconds after the stalled read.
struct CallOff {
    const char* name;
    bool targetDown;      // the health targets stop answering 1 s after the stalled read
    const char* failure;  // of the recheck's probe; empty when it passed
    double endsFrom, endsTo;
    // Test names that stay the same from build to build.
    friend void PrintTo(const CallOff& given, std::ostream* out) { *out << given.name; }
};

class RecoveryBusinessReadCallOff : public RecoveryBusinessRead, public testing::WithParamInterface<CallOff> {};

// The series reaches its 10 s and the recheck's first probe of the line in use either answers or fails as the
// health target's, which is not the line's fault: the recovery is called off. No recovering phase, no other engine,
// and the flow itself was never reset (once the relay passes again its stalled bytes come back).
TEST_P(RecoveryBusinessReadCallOff, TheRecheckCallsTheRecoveryOffOnTheSameLine) {
    const CallOff& given = GetParam();
    const double asked = connectThenStall();
    ASSERT_FALSE(HasFailure());
    if (given.targetDown) {
        sleepUntil(asked + 1);
        rig->setProbeResolverUp(false);
    }

    // The batch is handled when its series ends.
    const auto ended = when([&] { return !activity->hasBusinessDemand(); }, 25s);
    ASSERT_TRUE(ended) << statusesText();
    EXPECT_GE(*ended - asked, given.endsFrom) << statusesText();
    EXPECT_LE(*ended - asked, given.endsTo) << statusesText();
    const auto recheck = probesBetween(asked, *ended);
    ASSERT_EQ(recheck.size(), 1u) << statusesText();
    EXPECT_GE(recheck[0].at - asked, 9.9) << statusesText();
    EXPECT_LE(recheck[0].at - asked, 10.7) << statusesText();
    EXPECT_EQ(recheck[0].failure, given.failure) << statusesText();
    EXPECT_EQ(recheck[0].host, RoadRig::faultRelayAddress(relayA));

    // Past the idle probe that follows: still connected on "a" with the first engine.
    sleepUntil(*ended + 3);
    EXPECT_FALSE(everStored(RuntimePhase::recovering)) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_EQ(eventCount(GuardEvent::switched), 0);
    const auto now = status();
    EXPECT_EQ(now.phase, RuntimePhase::connected);
    EXPECT_EQ(now.activeID, "a");

    rig->setProbeResolverUp(true);
    rig->setFaultRelay(relayA, "pass");
    EXPECT_EQ(flow->receive(7, 5s), "stalled") << std::strerror(flow->error);
    EXPECT_TRUE(flow->exchange("after")) << statusesText();
    EXPECT_EQ(recording.resets.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rig, RecoveryBusinessReadCallOff,
                         testing::Values(CallOff{"lineAnswers", false, "", 9.9, 10.7},
                                         // The probe waits out its 10 s for the target.
                                         CallOff{"healthTargetDown", true, "HEALTH_TARGET_TIMEOUT", 19.5, 21.5}),
                         [](const testing::TestParamInfo<CallOff>& info) { return std::string(info.param.name); });

// What the relay does 1 s after the stalled read so that the recheck's probes fail as the line's fault, and when
// they begin, in seconds after the stalled read.
struct StillFailed {
    const char* name;
    std::vector<std::string> relayModes;
    std::vector<double> probesAt;
    double unavailableFrom, unavailableTo;
    friend void PrintTo(const StillFailed& given, std::ostream* out) { *out << given.name; }
};

class RecoveryBusinessReadStillFailed : public RecoveryBusinessRead, public testing::WithParamInterface<StillFailed> {};

// The recheck probes the line in use from the batch on, 5 s after each failure, until the batch's recheckAfter
// (30 s after the stalled read); only then does the runtime leave "connected", with "PROXY_PATH_UNAVAILABLE". The
// election switches to "b", the stalled flow has been reset and a new flow goes through the new line.
TEST_P(RecoveryBusinessReadStillFailed, TheRecheckEndsAtRecheckAfterAndTheRuntimeSwitches) {
    const StillFailed& given = GetParam();
    const double asked = connectThenStall();
    ASSERT_FALSE(HasFailure());
    sleepUntil(asked + 1);
    for (const auto& mode : given.relayModes)
        rig->setFaultRelay(relayA, mode);

    const auto unavailable = storedWhen(
        [](const RuntimeStatus& s) {
            return s.phase == RuntimePhase::recovering && s.lastFailure == "PROXY_PATH_UNAVAILABLE";
        },
        50s);
    ASSERT_TRUE(unavailable) << statusesText();
    EXPECT_GE(*unavailable - asked, given.unavailableFrom) << statusesText();
    EXPECT_LE(*unavailable - asked, given.unavailableTo) << statusesText();
    // Nothing recovering before it: the batch waited for its recheck.
    EXPECT_EQ(storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::recovering; }, 0s), unavailable)
        << statusesText();

    const auto recheck = probesBetween(asked, *unavailable);
    ASSERT_EQ(recheck.size(), given.probesAt.size()) << statusesText();
    for (std::size_t i = 0; i < recheck.size(); ++i) {
        EXPECT_GE(recheck[i].at - asked, given.probesAt[i] - 0.1) << "probe " << i << "\n" << statusesText();
        EXPECT_LE(recheck[i].at - asked, given.probesAt[i] + 0.7) << "probe " << i << "\n" << statusesText();
        EXPECT_FALSE(recheck[i].passed) << statusesText();
        // The line's fault, not the health target's (which would have called the recovery off).
        EXPECT_EQ(recheck[i].failure.rfind("HEALTH_TARGET", 0), std::string::npos) << recheck[i].failure;
    }

    const auto switched =
        storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected && s.activeID == "b"; }, 20s);
    ASSERT_TRUE(switched) << statusesText();
    EXPECT_LE(*switched - *unavailable, 12.0) << statusesText();
    EXPECT_EQ(status().activeID, "b");
    EXPECT_EQ(eventCount(GuardEvent::switched), 1);
    EXPECT_EQ(flow->receive(1, 5s), "");
    EXPECT_EQ(flow->error, ECONNRESET) << std::strerror(flow->error);
    expectFetchThroughTheLine();
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

INSTANTIATE_TEST_SUITE_P(
    Rig, RecoveryBusinessReadStillFailed,
    testing::Values(
        // New connections are dropped too: each probe waits out its 10 s, so the second one, begun before
        // recheckAfter, ends 5 s past it.
        StillFailed{"probesTimeOut", {"drop"}, {10, 25}, 34.5, 36.5},
        // The open flow is reset and new connections refused: the probes fail at once, the last at recheckAfter.
        StillFailed{"probesRefused", {"cut", "refuse"}, {10, 15, 20, 25, 30}, 29.9, 31.0}),
    [](const testing::TestParamInfo<StillFailed>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovek

#endif
