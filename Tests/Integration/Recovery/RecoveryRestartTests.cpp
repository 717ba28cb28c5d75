// Line recovery on the road rig when a line's server goes away or refuses: the Hysteria 2 server restarted, or
// left down for a while, and an authentication refusal that waits for the user's resume.

#include "Recovery/RecoveryRig.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {
namespace {

class RecoveryRestart : public RecoveryRig {
protected:
    // When (seconds since the test began) the runtime recorded `event`, by the event's wall-clock date in the
    // newest status; nullopt when no status holds it.
    std::optional<double> recordedAt(GuardEvent event) {
        const RuntimeStatus now = status();
        for (const auto& e : now.events) {
            if (e.code == event) return e.time.secondsSince(wallBegan);
        }
        return std::nullopt;
    }
    // How often the running Hysteria 2 server has logged `line` so far.
    std::size_t serverLogged(const std::string& line) const {
        const std::string log = rig->processOutput("hysteria");
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    }
    std::vector<std::string> routes() const {
        return recording.read([](const Recording& r) { return r.routes; });
    }

    Date wallBegan = Date::now();
};

// The server stops and is back 3 s later. The engine's session goes quiet (the server sent no close), so the
// engine reports it lost at QUIC's idle time-out: `sessionLost` is recorded, the next check opens a new session in
// the same engine, and a new flow goes through it. No disconnect, no election, no second engine.
TEST_F(RecoveryRestart, AHysteriaServerBackAfterARestartIsReopenedInTheSameEngine) {
    startRecovery({hysteria("h", relayB), vless("b", relayA)});
    connectedAndProbed("h");
    // A first flow makes the engine open its session, in which the idle probes then run.
    expectFetchThroughTheLine();
    const double stopped = seconds();
    rig->stopHysteria();
    std::this_thread::sleep_for(3s);
    rig->startHysteria(RoadRig::hysteriaCredential);

    const auto restored = storedWhen(holdsEvent(GuardEvent::sessionLost), 75s);
    ASSERT_TRUE(restored) << statusesText();
    const auto lost = recordedAt(GuardEvent::sessionLost);
    ASSERT_TRUE(lost);
    // The first idle probe after the stop (10 s after the check that saw the fetch's reads) runs inside the session,
    // which still counts as authenticated: the health target is silent, which only degrades the probe. Its packets
    // are the first the server leaves unanswered, so QUIC's 30 s idle time-out ends the session then.
    EXPECT_GE(*lost - stopped, 29.0) << statusesText();
    EXPECT_LE(*lost - stopped, 44.0) << statusesText();
    // The next check (the monitor ticks each second) restored the session and stored the status.
    EXPECT_LE(*restored - *lost, 3.0) << statusesText();
    const RuntimeStatus now = status();
    EXPECT_EQ(now.phase, RuntimePhase::connected);
    EXPECT_EQ(now.activeID, "h");
    EXPECT_FALSE(now.lastFailure) << *now.lastFailure;

    expectFetchThroughTheLine();
    // The restarted server saw one handshake, the reopened session: every probe ran inside a session.
    EXPECT_EQ(serverLogged("handshake completed"), 1u) << rig->processOutput("hysteria");
    EXPECT_FALSE(everStored(RuntimePhase::recovering)) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_EQ(routes(), std::vector<std::string>{"routes true"});
}

// The server stays down. After the session is lost the checks try to open a new one and fail; at the outage's 30 s
// the same line is not reconnected (its transport is lost), so the runtime recovers at once with
// "PROXY_PATH_UNVERIFIED" and, alone in its group, finds no alternative. Each later check tries the session again:
// once the server is back, the same engine carries a new flow.
TEST_F(RecoveryRestart, AHysteriaServerThatStaysDownLeavesItsLineRecoveringUntilItIsBack) {
    startRecovery({hysteria("h", relayB)});
    connectedAndProbed("h");
    expectFetchThroughTheLine();
    const double stopped = seconds();
    rig->stopHysteria();

    const auto recovering = outageGivenUp();
    ASSERT_TRUE(recovering) << statusesText();
    const auto lost = recordedAt(GuardEvent::sessionLost);
    ASSERT_TRUE(lost) << statusesText();
    // The session is lost as in the restart above. The outage opened with the probe that the session's end failed
    // (at most an idle period before the loss) and is given up with the first failure ending 30 s or more after it;
    // each attempt at a new session waits out its 15 s.
    EXPECT_GE(*lost - stopped, 29.0) << statusesText();
    EXPECT_LE(*lost - stopped, 44.0) << statusesText();
    EXPECT_GE(*recovering - *lost, 15.0) << statusesText();
    EXPECT_LE(*recovering - *lost, 40.0) << statusesText();
    EXPECT_TRUE(storedWhen(lastEvent(GuardEvent::noAlternative), 5s)) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);

    rig->startHysteria(RoadRig::hysteriaCredential);
    const double back = seconds();
    const auto reconnected = storedAfter(
        *recovering, [](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected; }, 30s);
    ASSERT_TRUE(reconnected) << statusesText();
    // An attempt in flight when the server came back completes with the client's next retransmission.
    EXPECT_LE(*reconnected - back, 16.0) << statusesText();
    EXPECT_EQ(status().activeID, "h");
    expectFetchThroughTheLine();
    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_EQ(routes(), std::vector<std::string>{"routes true"});
}

// The line must be validated before it is admitted, under the policy off, and its server refuses the credential:
// the runtime waits for the user (requiresManualResume stored, nothing captured, no retry). Once the server takes
// the credential again, the user's resume connects the line; a resume while connected is refused as busy.
TEST_F(RecoveryRestart, AnAuthenticationRefusalWaitsForTheUsersResume) {
    rig->stopHysteria();
    rig->startHysteria("another-credential");
    shapePlan = [](TunnelPlan& plan) {
        plan.policy.reconnect = ReconnectMode::off;
        plan.validateInitialCandidate = true;
    };
    startRecovery({hysteria("h", relayB)});

    const auto refused = storedWhen([](const RuntimeStatus& s) { return s.needsManualResume(); }, 15s);
    ASSERT_TRUE(refused) << statusesText();
    RuntimeStatus now = status();
    EXPECT_EQ(now.phase, RuntimePhase::recovering);
    EXPECT_EQ(now.lastFailure, "HY2_AUTH_REJECTED");
    EXPECT_EQ(now.startupFailure, "HY2_AUTH_REJECTED");
    // The probe's sessions (one per health target) were refused.
    const std::size_t refusals = serverLogged("authentication refused");
    EXPECT_GE(refusals, 1u) << rig->processOutput("hysteria");
    // No retry follows: the server hears nothing more, no engine is built, nothing is captured.
    const std::size_t handshakes = serverLogged("handshake completed");
    const std::size_t storedBefore = recording.read([](const Recording& r) { return r.stored.size(); });
    std::this_thread::sleep_for(15s);
    EXPECT_EQ(serverLogged("authentication refused"), refusals) << rig->processOutput("hysteria");
    EXPECT_EQ(serverLogged("handshake completed"), handshakes) << rig->processOutput("hysteria");
    EXPECT_EQ(recording.read([](const Recording& r) { return r.stored.size(); }), storedBefore) << statusesText();
    EXPECT_EQ(recording.engines.load(), 0);
    EXPECT_TRUE(routes().empty());
    now = status();
    EXPECT_EQ(now.phase, RuntimePhase::recovering);
    EXPECT_FALSE(now.recoveryAttempts);

    rig->stopHysteria();
    rig->startHysteria(RoadRig::hysteriaCredential);
    rt::blockOn(*runtime, recovery->resume());
    now = status();
    EXPECT_EQ(now.phase, RuntimePhase::connected) << statusesText();
    EXPECT_EQ(now.activeID, "h");
    EXPECT_FALSE(now.needsManualResume());
    EXPECT_TRUE(holdsEvent(GuardEvent::manualResume)(now));
    EXPECT_EQ(recording.engines.load(), 1);
    EXPECT_EQ(routes(), std::vector<std::string>{"routes true"});
    expectFetchThroughTheLine();

    try {
        rt::blockOn(*runtime, recovery->resume());
        ADD_FAILURE() << "a resume while connected went through";
    } catch (const GuardError& error) {
        EXPECT_EQ(error.kind(), GuardError::Kind::busy);
    }
    EXPECT_EQ(status().phase, RuntimePhase::connected);
    EXPECT_EQ(recording.engines.load(), 1);
}

}  // namespace
}  // namespace tovek

#endif
