// Line recovery on the road rig, around sleep and a switch's hand-over: the machine sleeps through a dead path
// and wakes without a stale disconnect; a switch writes the old flows' resets before the old engine stops.
//
// The rig cannot suspend the machine's clocks: the monotonic clock runs on through the "sleep" here, so what a
// real sleep shows only after the wake (a session's idle time-out, a probe's time-out) happens during it.

#include <deque>

#include "Recovery/RecoveryRig.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

// The runtime's calls on one engine, placed among the resets the host wrote: each `emittedAt` is the count of
// resets written to the TUN so far when the call came (or returned).
struct EngineCalls {
    int resetsReturned = -1;  // resets in resetPackets()' answer
    int emittedAtResetsReturned = -1;
    std::vector<int> emittedAtStop;  // one per stop()
};

// An engine that forwards every call to the real one and notes resetPackets() and stop().
class WatchedEngine : public RecoveryEngine {
public:
    WatchedEngine(std::shared_ptr<RecoveryEngine> inner, const Recording& recording, std::mutex& lock,
                  EngineCalls& calls)
        : inner_(std::move(inner)), recording_(recording), lock_(lock), calls_(calls) {}

    rt::Awaitable<void> input(Bytes packet) override { co_await inner_->input(std::move(packet)); }
    rt::Awaitable<void> input(std::vector<Bytes> packets) override { co_await inner_->input(std::move(packets)); }
    rt::Awaitable<std::vector<Bytes>> inputBatch(std::vector<Bytes> packets) override {
        co_return co_await inner_->inputBatch(std::move(packets));
    }
    rt::Awaitable<void> start() override { co_await inner_->start(); }
    rt::Awaitable<std::vector<Bytes>> resetPackets() override {
        std::vector<Bytes> resets = co_await inner_->resetPackets();
        const auto count = std::count_if(resets.begin(), resets.end(), [](const Bytes& p) { return isReset(p); });
        std::lock_guard guard(lock_);
        calls_.resetsReturned = static_cast<int>(count);
        calls_.emittedAtResetsReturned = recording_.resets.load();
        co_return resets;
    }
    rt::Awaitable<void> startForBusiness() override { co_await inner_->startForBusiness(); }
    rt::Awaitable<std::shared_ptr<HysteriaSession>> businessHysteriaSession() override {
        co_return co_await inner_->businessHysteriaSession();
    }
    rt::Awaitable<std::shared_ptr<HysteriaSession>> proxyHysteriaSession() override {
        co_return co_await inner_->proxyHysteriaSession();
    }
    rt::Awaitable<void> adoptVerified(std::shared_ptr<HysteriaSession> session) override {
        co_await inner_->adoptVerified(std::move(session));
    }
    rt::Awaitable<std::optional<TransitSnapshot>> trafficSnapshot() override {
        co_return co_await inner_->trafficSnapshot();
    }
    rt::Awaitable<void> stop() override {
        {
            std::lock_guard guard(lock_);
            calls_.emittedAtStop.push_back(recording_.resets.load());
        }
        co_await inner_->stop();
    }
    std::shared_ptr<DiagnosticWitness> witness() const override { return inner_->witness(); }

private:
    std::shared_ptr<RecoveryEngine> inner_;
    const Recording& recording_;
    std::mutex& lock_;
    EngineCalls& calls_;
};

class RecoveryHandOverRig : public RecoveryRig {
protected:
    std::shared_ptr<RecoveryEngine> engineBuilt(std::shared_ptr<RecoveryEngine> engine) override {
        std::lock_guard guard(callsLock);
        calls.emplace_back();
        return std::make_shared<WatchedEngine>(std::move(engine), recording, callsLock, calls.back());
    }
    EngineCalls engineCalls(std::size_t index) {
        std::lock_guard guard(callsLock);
        return index < calls.size() ? calls[index] : EngineCalls{};
    }

    // As the core host on the application's suspend: the runtime remembers the sleep and goes offline.
    void suspendAsTheCoreHost() {
        auto sleep = [runtime = recovery]() -> rt::Awaitable<void> {
            runtime->suspendForSleep();
            co_return;
        };
        rt::blockOn(*runtime, recovery->onRuntime(sleep));
    }
    // As the core host on the application's wake: the runtime's path change and restarted monitor, then the
    // physical recovery every wake schedules (offline, then the path changed). The rig has one uplink and no
    // lease, so the host's path discovery and peer-route rebinding between the two have nothing to do here.
    void wakeAsTheCoreHost() {
        auto wake = [runtime = recovery]() -> rt::Awaitable<void> {
            if (!runtime->sleepSuspended()) co_return;
            runtime->clearSleepSuspended();
            co_await runtime->pathChanged();
            if (runtime->monitoring()) runtime->startMonitor();
        };
        rt::blockOn(*runtime, recovery->onRuntime(wake));
        auto unavailable = [runtime = recovery]() -> rt::Awaitable<void> {
            runtime->networkUnavailable();
            co_return;
        };
        rt::blockOn(*runtime, recovery->onRuntime(unavailable));
        rt::blockOn(*runtime, recovery->pathChanged());
    }

    // Waits up to `limit` for a health check to begin after the one dated `since`; its date.
    std::optional<Date> nextCheckAfter(std::optional<Date> since, std::chrono::seconds limit) {
        const auto deadline = RigClock::now() + limit;
        while (RigClock::now() < deadline) {
            const auto current = status().lastHealthCheck;
            if (current && current != since) return current;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // As the host's stop: the capture is removed once, `stopped` is the last status stored, also after what the
    // stop cancelled would have ended (a probe or a measurement, 10 s), and the one engine was stopped once.
    void stopAndExpectNothingPublishedAfter() {
        rt::blockOn(*runtime, recovery->stop(true));
        const std::size_t storedAtStop = recording.read([](const Recording& r) { return r.stored.size(); });
        std::this_thread::sleep_for(12s);

        const auto stored = recording.read([](const Recording& r) { return r.stored; });
        EXPECT_EQ(stored.size(), storedAtStop) << statusesText();
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.back().status.phase, RuntimePhase::stopped);
        EXPECT_EQ(stored.back().status.events.back().code, GuardEvent::stopped);
        EXPECT_EQ(status().phase, RuntimePhase::stopped);
        EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }),
                  (std::vector<std::string>{"routes true", "routes false"}));
        EXPECT_EQ(recording.engines.load(), 1);
        EXPECT_EQ(engineCalls(0).emittedAtStop.size(), 1u);
    }

    std::mutex callsLock;
    std::deque<EngineCalls> calls;  // one per engine built, in order; a deque keeps the elements in place
};

struct SleepCase {
    const char* name;
    bool hysteriaLine;  // else VLESS over TLS
    // The check after the drop whose failure would end the outage's 30 s. On the Hysteria 2 line the first probe
    // runs inside the live session, where a dead path reads as the health target's time-out (no outage), and the
    // outage begins with the first check after QUIC's idle time-out has ended that session.
    int disconnectingCheck;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class RecoverySleepRig : public RecoveryHandOverRig, public ::testing::WithParamInterface<SleepCase> {};

// The line's path fails for 20 s or more, the machine sleeps with the check in flight whose failure would end the
// outage's 30 s, and everything stays dropped through the sleep, past the QUIC idle time-out (the Hysteria 2 session
// and the TCP line connections are dead at the wake). That check's failure, which comes during the sleep, must not
// disconnect; nothing is probed while asleep; after the wake a new flow is carried through the line within
// seconds, on the same engine, and the next health check passes.
TEST_P(RecoverySleepRig, AWakeAfterADeadPathCarriesTrafficWithoutAStaleDisconnect) {
    const bool hysteriaLine = GetParam().hysteriaLine;
    startRecovery({hysteriaLine ? hysteria("a", relayA) : vless("a", relayA), vless("b", relayB)});
    ASSERT_TRUE(storedWhen(lastEvent(GuardEvent::connected), 15s)) << statusesText();
    ASSERT_TRUE(storedWhen([](const RuntimeStatus& s) { return s.lastHealthCheck.has_value(); }, 15s))
        << statusesText();
    expectFetchThroughTheLine();
    const std::size_t handshakesBefore = hysteriaHandshakes();

    // Everything drops; the machine sleeps as the check that would disconnect begins.
    rig->setFaultRelay(relayA, "drop");
    rig->setFaultRelay(relayB, "drop");
    const double dropped = seconds();
    std::optional<Date> check = status().lastHealthCheck;
    for (int failing = 0; failing < GetParam().disconnectingCheck; ++failing) {
        check = nextCheckAfter(check, 25s);
        ASSERT_TRUE(check) << statusesText();
    }
    const double lastCheckSeen = seconds();
    suspendAsTheCoreHost();
    const double asleep = seconds();
    EXPECT_LE(asleep - lastCheckSeen, 1.0);
    EXPECT_GE(asleep - dropped, 20.0) << statusesText();
    std::this_thread::sleep_for(35s);
    // Nothing was probed while asleep.
    const auto probesAsleep = recording.read([asleep](const Recording& r) {
        return std::count_if(r.probes.begin(), r.probes.end(),
                             [asleep](const Recording::Probe& p) { return p.at > asleep + 0.5; });
    });
    EXPECT_EQ(probesAsleep, 0) << statusesText();
    EXPECT_EQ(status().lastHealthCheck, check);
    if (!hysteriaLine) {
        // The VLESS line's probes are the rig's periodic probe, so the trap is visible: the probe in flight at the
        // suspend failed during the sleep, 30 s or more after the first failed probe began.
        const auto failed = recording.read([dropped](const Recording& r) {
            std::vector<Recording::Probe> found;
            for (const auto& p : r.probes) {
                if (p.at > dropped && !p.failure.empty()) found.push_back(p);
            }
            return found;
        });
        ASSERT_EQ(failed.size(), 3u) << statusesText();
        EXPECT_GT(failed.back().ended, asleep) << statusesText();
        EXPECT_GE(failed.back().ended - failed.front().at, 30.0) << statusesText();
    }

    rig->setFaultRelay(relayA, "pass");
    rig->setFaultRelay(relayB, "pass");
    wakeAsTheCoreHost();
    const double woke = seconds();
    expectFetchThroughTheLine();
    EXPECT_LE(seconds() - woke, 5.0) << statusesText();
    if (hysteriaLine) {
        EXPECT_GT(hysteriaHandshakes(), handshakesBefore) << "the fetch rode a new session";
    }
    // The monitor runs again: a check after the wake passes.
    ASSERT_TRUE(storedWhen(
        [check](const RuntimeStatus& s) {
            return s.phase == RuntimePhase::connected && s.lastHealthCheck && s.lastHealthCheck != check;
        },
        30s))
        << statusesText();

    EXPECT_FALSE(everStored(RuntimePhase::recovering)) << statusesText();
    EXPECT_EQ(recording.engines.load(), 1);
    const auto now = status();
    EXPECT_EQ(now.phase, RuntimePhase::connected);
    EXPECT_EQ(now.activeID, "a");
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

INSTANTIATE_TEST_SUITE_P(Lines, RecoverySleepRig,
                         ::testing::Values(SleepCase{"hysteria2", true, 4}, SleepCase{"vlessOverTLS", false, 3}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

// A switch away from a line with two open flows: the old engine's resets for both are written to the TUN after
// it handed them over and before the runtime stops it, so both flows see the reset; the new engine keeps running.
TEST_F(RecoveryHandOverRig, ASwitchWritesTheOldFlowsResetsBeforeTheOldEngineStops) {
    startRecovery({vless("a", relayA), hysteria("h", relayB)});
    connectedAndProbed("a");
    std::vector<netns::test::Socket> flows;
    flows.push_back(openEchoFlow());
    flows.push_back(openEchoFlow());
    ASSERT_FALSE(HasFailure());

    rig->setFaultRelay(relayA, "drop");
    ASSERT_TRUE(storedWhen(lastEvent(GuardEvent::switched), 100s)) << statusesText();
    EXPECT_EQ(status().activeID, "h");
    for (const auto& flow : flows) {
        char byte = 0;
        errno = 0;
        EXPECT_EQ(::recv(flow.fd(), &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }

    ASSERT_EQ(recording.engines.load(), 2);
    const EngineCalls old = engineCalls(0);
    EXPECT_EQ(old.resetsReturned, 2);
    ASSERT_EQ(old.emittedAtStop.size(), 1u);
    // Every reset handed over was written between the hand-over and the stop.
    EXPECT_EQ(old.emittedAtStop.front() - old.emittedAtResetsReturned, old.resetsReturned);
    EXPECT_TRUE(engineCalls(1).emittedAtStop.empty());
    expectFetchThroughTheLine();
}

// Both lines drop, so the election that follows the disconnect measures the other line into its time-out; the
// host stops the runtime meanwhile: the cancelled election publishes nothing after `stopped`.
TEST_F(RecoveryHandOverRig, AStopDuringAnElectionPublishesNothingAfterStopped) {
    startRecovery({vless("a", relayA), vless("b", relayB)});
    connectedAndProbed("a");
    rig->setFaultRelay(relayB, "drop");
    rig->setFaultRelay(relayA, "drop");
    ASSERT_TRUE(storedWhen(
        [](const RuntimeStatus& s) {
            return s.phase == RuntimePhase::recovering && s.lastFailure == "PROXY_PATH_UNVERIFIED";
        },
        90s))
        << statusesText();
    // The election's measurement of "b" is in flight (it cannot end before its 10 s).
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(status().events.back().code, GuardEvent::healthFailed) << statusesText();
    stopAndExpectNothingPublishedAfter();
}

// The selected line's path drops before the start: the line is admitted and its verification probe waits for an
// answer when the host stops the runtime; the start ends, and the cancelled verification publishes nothing after
// `stopped`.
TEST_F(RecoveryHandOverRig, AStopDuringTheStartsVerificationPublishesNothingAfterStopped) {
    rig->setFaultRelay(relayA, "drop");
    std::thread starting([this] {
        try {
            startRecovery({vless("a", relayA), vless("b", relayB)});
        } catch (...) {
            // The stop overtook the start: its cancellation.
        }
    });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{starting};
    // Admitted: the start's commit stored `starting` on the line; its probe cannot end before its 10 s.
    ASSERT_TRUE(
        storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::starting && s.activeID == "a"; }, 15s))
        << statusesText();
    std::this_thread::sleep_for(1s);
    stopAndExpectNothingPublishedAfter();
}

}  // namespace
}  // namespace tovek

#endif
