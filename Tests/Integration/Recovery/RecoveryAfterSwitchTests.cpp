// Line recovery on the road rig after a switch: the line the runtime left answers again, and the runtime stays where
// it is.

#include "Recovery/RecoveryScenario.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

class RecoveryAfterSwitch : public RecoveryScenario {};

// Relay a refuses, so the runtime leaves "a" for "b" (the switched line becomes the selected one); then relay a
// passes again and line "a" answers a probe. For two minutes, the first with business reads through "b" and the
// second idle, every stored status is "connected" on "b": no switch back, no other election, no third engine, and
// the capture stays the one installed at the start.
TEST_F(RecoveryAfterSwitch, TheLineLeftAnsweringAgainTakesNothingBack) {
    startRecovery({vless("a", relayA), vless("b", relayB)});
    connectedAndProbed("a");
    rig->setFaultRelay(relayA, "refuse");
    const auto switched =
        storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected && s.activeID == "b"; }, 90s);
    ASSERT_TRUE(switched) << statusesText();
    ASSERT_EQ(eventCount(GuardEvent::switched), 1) << statusesText();

    rig->setFaultRelay(relayA, "pass");
    const double back = seconds();
    EXPECT_NO_THROW(rt::blockOn(*runtime, NativeRecoveryRuntime::defaultProbe(vless("a", relayA).profile, context)))
        << "line a does not answer again";

    EchoFlow flow(*rig);
    while (seconds() < back + 60) {
        EXPECT_TRUE(flow.exchange("read")) << statusesText();
        std::this_thread::sleep_for(5s);
    }
    sleepUntil(back + 120);

    for (const auto& stored : storedBetween(*switched, seconds())) {
        EXPECT_EQ(stored.status.phase, RuntimePhase::connected) << stored.at << "\n" << statusesText();
        EXPECT_EQ(stored.status.activeID, "b") << stored.at << "\n" << statusesText();
    }
    // The idle minute was watched by probes of "b", and each passed.
    const auto probes = probesBetween(back + 60, seconds());
    EXPECT_GE(probes.size(), 4u) << statusesText();
    for (const auto& probe : probes) {
        EXPECT_EQ(probe.host, RoadRig::faultRelayAddress(relayB));
        if (probe.ended > 0) {
            EXPECT_TRUE(probe.passed) << probe.failure;
        }
    }
    EXPECT_EQ(eventCount(GuardEvent::switched), 1) << statusesText();
    EXPECT_EQ(recording.engines.load(), 2);
    EXPECT_EQ(status().activeID, "b");
    EXPECT_TRUE(flow.exchange("still")) << statusesText();
    expectFetchThroughTheLine();
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

}  // namespace
}  // namespace tovek

#endif
