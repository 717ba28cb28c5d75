// Line recovery on the road rig at start: a plan that validates its selected line first, while that line is down.

#include "Recovery/RecoveryScenario.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

class RecoveryRigStart : public RecoveryScenario {};

// The only line's relay refuses at the start and passes 20 s after the first failure. Nothing is captured
// meanwhile, and the selected line is retried 1, 2, 4 and 8 s after each failure (each retry a stored
// "recovering" with one more recovery attempt); the next delay, 16 s, would pass the outage's 30 s, so the retry
// comes at 30 s, and it connects the line: one engine, one capture, traffic through the line.
TEST_F(RecoveryRigStart, ASelectedLineDownAtStartIsRetriedWithGrowingDelaysUntilItAnswers) {
    validateSelectedFirst = true;
    rig->setFaultRelay(relayA, "refuse");
    startRecovery({vless("a", relayA)});
    const auto failed = storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::recovering; }, 10s);
    ASSERT_TRUE(failed) << statusesText();
    EXPECT_TRUE(recording.read([](const Recording& r) { return r.routes.empty(); }));
    sleepUntil(*failed + 20);
    rig->setFaultRelay(relayA, "pass");

    const auto connected = storedWhen(lastEvent(GuardEvent::connected), 20s);
    ASSERT_TRUE(connected) << statusesText();
    EXPECT_GE(*connected - *failed, 29.5) << statusesText();
    EXPECT_LE(*connected - *failed, 31.5) << statusesText();

    std::vector<Recording::Stored> failures;
    for (auto& stored : storedBetween(0, *connected)) {
        if (stored.status.phase == RuntimePhase::recovering && !stored.status.events.empty() &&
            stored.status.events.back().code == GuardEvent::recovering)
            failures.push_back(std::move(stored));
    }
    ASSERT_EQ(failures.size(), 5u) << statusesText();
    const double delays[] = {1, 2, 4, 8};
    for (std::size_t i = 1; i < failures.size(); ++i) {
        const double gap = failures[i].at - failures[i - 1].at;
        EXPECT_GE(gap, delays[i - 1] - 0.05) << "retry " << i << "\n" << statusesText();
        EXPECT_LE(gap, delays[i - 1] + 1.2) << "retry " << i << "\n" << statusesText();
        EXPECT_EQ(failures[i].status.recoveryAttempts.value_or(0), static_cast<std::int64_t>(i));
        EXPECT_EQ(failures[i].status.lastFailure, failures[0].status.lastFailure);
    }
    EXPECT_TRUE(failures[0].status.lastFailure) << statusesText();
    EXPECT_EQ(storedBetween(*connected, seconds()).front().status.phase, RuntimePhase::connected);

    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_EQ(status().activeID, "a");
    expectFetchThroughTheLine();
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

}  // namespace
}  // namespace tovek

#endif
