// Line recovery on the road rig: an idle line whose path drops, a line back early, a health target down, and a
// switch to a Hysteria 2 line.

#include "Recovery/RecoveryRig.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

// The idle line's relay drops everything: the idle probe comes within 10 s, the disconnect about 30 s after the
// first failed probe began, the reconnect of the same line fails, the runtime recovers with
// "PROXY_PATH_UNVERIFIED", and an election moves to the other line, which carries a new flow.
TEST_F(RecoveryRig, AnIdleLineWhoseRelayDropsIsLeftForTheOtherLine) {
    startRecovery({vless("a", relayA), vless("b", relayB)});
    ASSERT_TRUE(storedWhen(lastEvent(GuardEvent::connected), 15s)) << statusesText();
    const double connectedAt = seconds();
    // The first idle probe passes: the line is idle, nothing else asks.
    const auto firstProbe = probeWhen([](const Recording::Probe& p) { return p.passed; }, 15s);
    ASSERT_TRUE(firstProbe) << statusesText();
    EXPECT_LE(*firstProbe - connectedAt, 11.5) << statusesText();

    rig->setFaultRelay(relayA, "drop");
    const auto recovering = outageGivenUp();
    ASSERT_TRUE(recovering) << statusesText();
    // The first failed probe and the failed probe that ended the outage's 30 s: the disconnect.
    const auto edges = recording.read([&](const Recording& r) {
        std::optional<double> first, last;
        for (const auto& p : r.probes) {
            if (p.failure.empty() || p.ended > *recovering) continue;
            if (!first) first = p.at;
            last = p.ended;
        }
        return std::pair{first, last};
    });
    const auto firstFailed = edges.first;
    const auto disconnectAt = edges.second;
    ASSERT_TRUE(firstFailed && disconnectAt) << statusesText();
    // Each failed probe waits out its 10 s time-out, so the disconnect comes with the first failure that ends 30 s
    // or more after the first failed probe began.
    EXPECT_GE(*disconnectAt - *firstFailed, 30.0) << statusesText();
    EXPECT_LE(*disconnectAt - *firstFailed, 34.0) << statusesText();
    // Then the same line's reconnect, whose probe fails within its 10 s, before the recovery is stored.
    EXPECT_LE(*recovering - *disconnectAt, 12.0) << statusesText();
    const auto switched =
        storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected && s.activeID == "b"; }, 60s);
    ASSERT_TRUE(switched) << statusesText();
    // The reconnect of "a" did not succeed: nothing was connected between the first failure and the switch.
    EXPECT_FALSE(recording.read([&](const Recording& r) {
        for (const auto& s : r.stored) {
            if (s.at > *firstFailed && s.at < *switched && s.status.phase == RuntimePhase::connected) return true;
        }
        return false;
    })) << statusesText();
    EXPECT_TRUE(storedWhen(lastEvent(GuardEvent::switched), 1s)) << statusesText();
    EXPECT_EQ(status().activeID, "b");

    expectFetchThroughTheLine();
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

// The line comes back 5 s into its outage: the outage closes on the next probe that passes, without a disconnect,
// an election or another engine.
TEST_F(RecoveryRig, ALineBackFiveSecondsIntoItsOutageStaysWithoutAnElection) {
    const auto back = lineBackInItsOutage(5);
    ASSERT_TRUE(back) << statusesText();
    // Past the outage's 30 s mark: still the same line and engine.
    expectStillOnTheLineAt(back->outageBegan + 35);
}

// The health targets stop answering while the line works: the probes fail as the target's, which only degrades
// the probe: no disconnect, no election, the same engine, past the outage's 30 s.
TEST_F(RecoveryRig, AHealthTargetDownOnlyDegradesTheProbe) {
    startRecovery({vless("a", relayA), vless("b", relayB)});
    connectedAndProbed("a");
    const double down = seconds();
    rig->setProbeResolverUp(false);
    const auto firstFailed =
        probeWhen([down](const Recording::Probe& p) { return p.at > down && !p.failure.empty(); }, 30s);
    ASSERT_TRUE(firstFailed) << statusesText();
    std::this_thread::sleep_for(std::chrono::duration<double>(*firstFailed + 40 - seconds()));
    const auto failures = recording.read([down](const Recording& r) {
        std::vector<std::string> codes;
        for (const auto& p : r.probes) {
            if (p.at > down && !p.failure.empty()) codes.push_back(p.failure);
        }
        return codes;
    });
    EXPECT_GE(failures.size(), 2u) << statusesText();
    for (const auto& code : failures)
        EXPECT_EQ(code, "HEALTH_TARGET_TIMEOUT");
    EXPECT_FALSE(everStored(RuntimePhase::recovering)) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_EQ(status().phase, RuntimePhase::connected);
    rig->setProbeResolverUp(true);
}

// An election moves to a Hysteria 2 line: the engine takes the session the measurement opened (the server saw one
// handshake), the flows of the old line get resets, and the capture was installed once in all.
TEST_F(RecoveryRig, ASwitchToAHysteriaLineReusesTheMeasuredSession) {
    startRecovery({vless("a", relayA), hysteria("h", relayB)});
    connectedAndProbed("a");
    // A flow through line "a" that stays open.
    const netns::test::Socket flow = openEchoFlow();
    ASSERT_FALSE(HasFailure());

    rig->setFaultRelay(relayA, "drop");
    const auto switched = storedWhen(lastEvent(GuardEvent::switched), 100s);
    ASSERT_TRUE(switched) << statusesText();
    EXPECT_EQ(status().activeID, "h");
    // The old flow was reset.
    char byte = 0;
    errno = 0;
    EXPECT_EQ(::recv(flow.fd(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_GE(recording.resets.load(), 1);

    expectFetchThroughTheLine();
    EXPECT_EQ(hysteriaHandshakes(), 1u) << rig->processOutput("hysteria");
    EXPECT_EQ(recording.engines.load(), 2);
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

}  // namespace
}  // namespace tovek

#endif
