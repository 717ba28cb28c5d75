// Line recovery on the road rig by failover policy, over a plan of two groups, and a line in use that comes back
// late in its outage or while an election measures the others.

#include "Recovery/RecoveryRig.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

// Line "a" (group g1) is the one that fails, behind relay A; "b" (group g2) answers behind relay B; "c" (group g1)
// answers, reached without a relay.
TunnelCandidate inGroup(TunnelCandidate candidate, std::string group, bool automatic = true) {
    candidate.groupID = std::move(group);
    candidate.automatic = automatic;
    return candidate;
}

struct PolicyCase {
    const char* name;
    ReconnectMode policy;
    std::vector<std::string> lines;         // after "a", in plan order; "c-manual" is "c" not chosen by failover
    std::optional<std::string> switchedTo;  // none: the runtime stays recovering on "a"
};

void PrintTo(const PolicyCase& given, std::ostream* out) { *out << given.name; }

class RecoveryPolicy : public RecoveryRig, public ::testing::WithParamInterface<PolicyCase> {
protected:
    static TunnelCandidate line(const std::string& name) {
        if (name == "b") return inGroup(vless("b", relayB), "g2");
        TunnelCandidate c = inGroup(vless("c", relayA), "g1", name != "c-manual");
        c.profile.peer.host = RoadRig::lineAddress;
        c.profile.peer.port = RoadRig::vlessTLSPort;
        return c;
    }
};

// The same outage under each policy: relay A drops, the disconnect's reconnect of "a" fails, and then:
// - off: no election; the checks keep trying "a", which is back in service once the relay passes again;
// - lowestLatency: the first answering automatic line in plan order, of any group ("c-manual", which would answer, is
// not automatic);
// - sameGroup: a line of "a"'s group, though "b" would answer; alone in its group, noAlternative.
TEST_P(RecoveryPolicy, TheSameOutageEndsAsThePolicySays) {
    const PolicyCase& given = GetParam();
    std::vector<TunnelCandidate> plan = {inGroup(vless("a", relayA), "g1")};
    for (const auto& name : given.lines)
        plan.push_back(line(name));
    shapePlan = [&given](TunnelPlan& p) { p.policy.reconnect = given.policy; };
    startRecovery(plan);
    connectedAndProbed("a");
    rig->setFaultRelay(relayA, "drop");
    const auto recovering = outageGivenUp();
    ASSERT_TRUE(recovering) << statusesText();

    if (given.switchedTo) {
        const auto switched = storedWhen(
            [&](const RuntimeStatus& s) {
                return s.phase == RuntimePhase::connected && s.activeID == given.switchedTo;
            },
            30s);
        ASSERT_TRUE(switched) << statusesText();
        // One election: its measurements (10 s at most) and the switch.
        EXPECT_LE(*switched - *recovering, 12.0) << statusesText();
        EXPECT_TRUE(storedWhen(lastEvent(GuardEvent::switched), 1s)) << statusesText();
        EXPECT_FALSE(everEvent(GuardEvent::noAlternative)) << statusesText();
        EXPECT_EQ(recording.engines.load(), 2);
        expectFetchThroughTheLine();
        EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
        return;
    }
    if (given.policy != ReconnectMode::off) {
        EXPECT_TRUE(storedWhen(lastEvent(GuardEvent::noAlternative), 5s)) << statusesText();
    }
    // The runtime stays on "a", recovering, and keeps probing it.
    std::this_thread::sleep_for(std::chrono::duration<double>(*recovering + 15 - seconds()));
    RuntimeStatus now = status();
    EXPECT_EQ(now.phase, RuntimePhase::recovering) << statusesText();
    EXPECT_EQ(now.activeID, "a");
    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_FALSE(everEvent(GuardEvent::switched)) << statusesText();
    const auto tries = recording.read([&](const Recording& r) {
        return std::count_if(r.probes.begin(), r.probes.end(), [&](const Recording::Probe& p) {
            return p.at > *recovering && p.host == RoadRig::faultRelayAddress(relayA);
        });
    });
    EXPECT_GE(tries, 1) << statusesText();
    if (given.policy != ReconnectMode::off) return;
    // No election ever ran under off.
    EXPECT_FALSE(everEvent(GuardEvent::noAlternative)) << statusesText();
    EXPECT_FALSE(now.recoveryAttempts) << *now.recoveryAttempts;

    rig->setFaultRelay(relayA, "pass");
    const double back = seconds();
    const auto reconnected = storedAfter(
        back, [](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected && s.activeID == "a"; }, 30s);
    ASSERT_TRUE(reconnected) << statusesText();
    // The probe in flight completes, or the next one passes.
    EXPECT_LE(*reconnected - back, 12.0) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);
    expectFetchThroughTheLine();
}

INSTANTIATE_TEST_SUITE_P(Policies, RecoveryPolicy,
                         ::testing::Values(PolicyCase{"off", ReconnectMode::off, {"b"}, std::nullopt},
                                           PolicyCase{
                                               "lowestLatency", ReconnectMode::lowestLatency, {"c-manual", "b"}, "b"},
                                           PolicyCase{"sameGroup", ReconnectMode::sameGroup, {"b", "c"}, "c"},
                                           PolicyCase{"sameGroupAlone", ReconnectMode::sameGroup, {"b"}, std::nullopt}),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// The line comes back 20 s into its outage, inside its recovery window: the probe in flight or the next one passes,
// the outage closes, and nothing more happens past the outage's 30 s: no recovering, no election, the same engine.
TEST_F(RecoveryRig, ALineBackTwentySecondsIntoItsOutageStaysWithoutAnElection) {
    const auto back = lineBackInItsOutage(20);
    ASSERT_TRUE(back) << statusesText();
    // Until then the outage stayed open: its first probe failed and none passed before the relay did.
    EXPECT_TRUE(recording.read([&](const Recording& r) {
        for (const auto& p : r.probes) {
            if (p.at < back->outageBegan) continue;
            if (p.at == back->outageBegan && p.passed) return false;
            if (p.passed && p.ended < back->back) return false;
        }
        return true;
    })) << statusesText();
    expectStillOnTheLineAt(back->outageBegan + 45);
}

// The line in use answers a proxied read while the election measures the other line (whose relay drops, so its
// measurement would take its full 10 s): the election is called off at once, its measurement cancelled (no
// noAlternative when it would have ended), and nothing switches.
TEST_F(RecoveryRig, AReadThroughTheLineInUseCallsTheElectionOff) {
    startRecovery({vless("a", relayA), vless("b", relayB)});
    connectedAndProbed("a");
    rig->setFaultRelay(relayB, "drop");
    rig->setFaultRelay(relayA, "drop");
    const auto recovering = outageGivenUp();
    ASSERT_TRUE(recovering) << statusesText();
    // The election began with the recovery; its measurement of "b" is in flight.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(status().recoveryAttempts, 1) << statusesText();
    rig->setFaultRelay(relayA, "pass");
    const double read = seconds();
    expectFetchThroughTheLine();
    const auto calledOff = storedAfter(
        read, [](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected && s.activeID == "a"; }, 10s);
    ASSERT_TRUE(calledOff) << statusesText();
    EXPECT_LE(*calledOff - read, 3.0) << statusesText();
    // Past the end the measurement would have had, and then some.
    std::this_thread::sleep_for(std::chrono::duration<double>(*recovering + 20 - seconds()));
    EXPECT_FALSE(everEvent(GuardEvent::noAlternative)) << statusesText();
    EXPECT_FALSE(everEvent(GuardEvent::switched)) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);
    const auto now = status();
    EXPECT_EQ(now.phase, RuntimePhase::connected);
    EXPECT_EQ(now.activeID, "a");
    EXPECT_EQ(now.recoveryAttempts, 1);
    rig->setFaultRelay(relayB, "pass");
}

}  // namespace
}  // namespace tovek

#endif
