// The recovery runtime's status, what it lends and its stop, on the manual clock with a scripted engine.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "Recovery/RecoveryTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {
namespace {

using namespace std::chrono_literals;
using testsupport::thrownCode;

// Events are appended, so the newest is the last. The list must not be empty, since back() on an
// empty one is undefined.
GuardEvent newestEvent(const RuntimeStatus& status) { return status.events.back().code; }

// A store that fails does two things: the exception reaches the caller of publish, and the runtime
// falls back to recovering with a manual resume required. The first, successful publish shows that
// the blocked flag is not set beforehand.
TEST(RecoveryRuntimePublish, StoresEachChangeAndAFailedStoreBlocksRecovery) {
    RecoveryRig rig;
    auto runtime = rig.make();
    // Publishing has to run on the runtime's strand. The outer wrapper turns what comes back into
    // text: "none" for success, or "other: " and the message for an exception that is not a
    // GuardError.
    auto publish = [&](RuntimePhase phase, GuardEvent event) {
        return thrownCode([&] { rig.onStrand(*runtime, [&] { runtime->publish(phase, event); }); });
    };

    EXPECT_EQ(publish(RuntimePhase::connected, GuardEvent::connected), "none");
    ASSERT_EQ(rig.persisted.size(), 1u);
    EXPECT_EQ(rig.persisted[0].phase, RuntimePhase::connected);
    EXPECT_EQ(newestEvent(rig.persisted[0]), GuardEvent::connected);
    EXPECT_FALSE(runtime->storageBlocked());

    rig.persistFails = true;
    EXPECT_EQ(publish(RuntimePhase::connected, GuardEvent::switched), "other: disk full");
    const RuntimeStatus& status = runtime->status();
    EXPECT_EQ(status.phase, RuntimePhase::recovering);  // not the connected that was being published
    // The event stays in the status in memory although it could not be stored; only the phase is
    // replaced.
    EXPECT_EQ(newestEvent(status), GuardEvent::switched);
    EXPECT_TRUE(status.needsManualResume());
    EXPECT_TRUE(runtime->storageBlocked());
}

// The stop serves only as a source of one dated event. The wall clock is stepped without advancing
// the uptime, so a date computed from the uptime would be an hour off.
TEST(RecoveryRuntimePublish, EventDatesFollowTheWallClockAndNotTheUptime) {
    RecoveryRig rig;
    auto runtime = rig.make();
    rig.clock->stepWall(-1h);
    rig.block(runtime->stop(true));
    ASSERT_EQ(rig.persisted.size(), 1u);
    auto expected = Date::fromTimePoint(std::chrono::system_clock::time_point(rt::ManualClock::wallOrigin - 1h));
    EXPECT_EQ(rig.persisted[0].events.back().time, expected);
}

// With no engine installed, a stop still asks for the routes to be released and stores the stopped
// status; the log shows that no engine call is made.
TEST(RecoveryRuntimeStop, NeverStartedStillReleasesAndPublishesStopped) {
    RecoveryRig rig;
    auto runtime = rig.make();
    rig.block(runtime->stop(false));
    EXPECT_EQ(rig.log(), (Log{"routes false"}));
    ASSERT_EQ(rig.persisted.size(), 1u);
    EXPECT_EQ(rig.persisted[0].phase, RuntimePhase::stopped);
    EXPECT_EQ(newestEvent(rig.persisted[0]), GuardEvent::stopped);
}

// The four combinations of a failing store and a failing release must all give the same sequence
// and the same end state, so neither failure may cut the stop short. Only a failing store sets the
// blocked flag.
TEST(RecoveryRuntimeStop, ReleasesTheCaptureBeforeStoppingTheEngineWhateverFails) {
    struct Case {
        const char* name;
        bool persistFails;
        bool releaseFails;
    };
    for (const Case& c : {Case{"clean", false, false}, Case{"store fails", true, false},
                          Case{"release fails", false, true}, Case{"both fail", true, true}}) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig;
        rig.persistFails = c.persistFails;
        rig.releaseFails = c.releaseFails;
        auto runtime = rig.make();
        rig.admit(*runtime, "a");
        // Taken through a snapshot because the status itself does not hold the generation. It is
        // compared after the stop, which must have replaced it.
        Uuid before = rig.block(runtime->snapshot()).connectionGeneration.value();

        rig.block(runtime->stop(true));

        // The open flows' resets come first, while the routes still lead into the utun.
        EXPECT_EQ(rig.log(), (Log{"engine resetPackets", "routes false", "engine stop"}));
        RuntimeStatus after = rig.block(runtime->snapshot());
        // A stop ends in stopped even when the status cannot be stored; the failed store still blocks recovery.
        EXPECT_EQ(after.phase, RuntimePhase::stopped);
        EXPECT_EQ(newestEvent(after), GuardEvent::stopped);
        EXPECT_EQ(runtime->storageBlocked(), c.persistFails);
        EXPECT_NE(after.connectionGeneration, before);
        bool captured = rig.onStrand(*runtime, [&] { return runtime->captured(); });
        EXPECT_FALSE(captured);
        EXPECT_FALSE(rig.onStrand(*runtime, [&] { return runtime->connectedProfile(); }).has_value());
    }
}

// A snapshot is the stored status plus what is read from the runtime at that moment. Without an
// engine the route mode and the counters are empty, not zero, while the network revision is
// already 0.
TEST(RecoveryRuntimeSnapshot, CarriesTheEngineCountersGenerationAndRouteMode) {
    RecoveryRig rig;
    auto runtime = rig.make();
    RuntimeStatus idle = rig.block(runtime->snapshot());
    EXPECT_EQ(idle.phase, RuntimePhase::starting);
    EXPECT_FALSE(idle.routeMode.has_value());
    EXPECT_FALSE(idle.traffic.has_value());
    EXPECT_EQ(idle.networkRevision, 0);

    auto engine = rig.admit(*runtime, "a");
    engine->traffic = TransitSnapshot{.mode = RoutingMode::global, .transport = "vless", .counts = {{"flows", 3}}};
    RuntimeStatus running = rig.block(runtime->snapshot());
    EXPECT_EQ(running.traffic, engine->traffic);
    EXPECT_EQ(running.routeMode, "global");
    // Admitting an engine renews the generation, so a reader can tell one connection from the
    // next.
    EXPECT_NE(running.connectionGeneration, idle.connectionGeneration);
    // The three snapshot-only fields are not kept in the status itself.
    EXPECT_FALSE(runtime->status().connectionGeneration.has_value());
    EXPECT_FALSE(runtime->status().routeMode.has_value());
}

// Reading the counters suspends, and the engine can be replaced in that time. The snapshot must
// then keep the last counters it had accepted (1 flow) and not take the 9 that the replaced engine
// delivers late.
TEST(RecoveryRuntimeSnapshot, CountersOfAnEngineReplacedMeanwhileAreDropped) {
    RecoveryRig rig;
    auto runtime = rig.make();
    auto first = rig.admit(*runtime, "a", "first");
    first->traffic = TransitSnapshot{.mode = RoutingMode::global, .transport = "vless", .counts = {{"flows", 1}}};
    rig.block(runtime->snapshot());
    auto kept = first->traffic;

    first->traffic->counts["flows"] = 9;
    // Makes the engine's next read wait until the test resumes it. The entered signal is renewed
    // with it, so that the wait below answers to this read and not to the earlier snapshot.
    first->hold.emplace();
    first->entered = rt::OneShot<>();
    auto second = rig.engineNamed("second");
    auto replaceDuringRead = [&]() -> rt::Awaitable<RuntimeStatus> {
        auto reading = rt::spawn(rig.runtime.executor(), runtime->snapshot());
        // The snapshot must already be inside the first engine before the second is installed.
        // Otherwise it could pick the second engine from the start and the race would not be
        // tested.
        co_await first->entered.wait();
        // The lambda is kept in a variable because its coroutine reaches the captures through the
        // closure, which must live until the co_await has finished.
        auto replace = [&]() -> rt::Awaitable<void> {
            runtime->install(second, *rig.plan.candidate("a"));
            co_return;
        };
        co_await runtime->onRuntime(replace);
        first->hold->resume();
        co_return co_await reading.value();
    };
    RuntimeStatus status = rig.block(replaceDuringRead);
    EXPECT_EQ(status.traffic, kept);
}

// The session is lent only if the asked profile has the same peer as the connected line. A
// difference in one option, the credential or the port is enough for a refusal, and so is having
// no line at all.
TEST(RecoveryRuntimeSharedSession, LendsOnlyTheConnectedHysteriaLinesSession) {
    struct Case {
        const char* name;
        const char* active;                       // the admitted line, or none
        std::function<void(TunnelProfile&)> ask;  // how the proxy's profile differs from line "b"
        const char* expected;
    };
    auto same = [](TunnelProfile&) {};
    const Case cases[] = {
        {"nothing captured", nullptr, same, "HTTP_PROXY_PEER_CHANGED"},
        {"a VLESS line", "a", [](TunnelProfile& p) { p = line("a").profile; }, "HTTP_PROXY_PEER_CHANGED"},
        {"another option value", "b", [](TunnelProfile& p) { p.peer.options["sni"] = "other.example"; },
         "HTTP_PROXY_PEER_CHANGED"},
        {"another credential", "b", [](TunnelProfile& p) { p.peer.credential = "x"; }, "HTTP_PROXY_PEER_CHANGED"},
        {"another port", "b", [](TunnelProfile& p) { p.peer.port = 8443; }, "HTTP_PROXY_PEER_CHANGED"},
        {"the same peer", "b", same, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig;
        auto runtime = rig.make();
        // The session is never connected here; only its identity matters, for the comparison with
        // what was lent.
        auto session = HysteriaSession::create(rig.runtime.executor(), std::make_shared<PhysicalSelection>(),
                                               "10.20.0.1", 443, "line.example", "secret");
        if (c.active) rig.admit(*runtime, c.active)->session = session;
        TunnelProfile asked = rig.plan.candidate("b")->profile;
        c.ask(asked);
        std::shared_ptr<HysteriaSession> lent;
        auto borrow = [&]() -> rt::Awaitable<void> { lent = co_await runtime->sharedHysteriaSession(asked); };
        EXPECT_EQ(thrownCode([&] { rig.block(borrow); }), c.expected);
        if (std::string(c.expected) == "none") {
            // The very same object must come back, not a second session to the same peer.
            EXPECT_EQ(lent, session);
        }
    }
}

// First the engine's own error must reach the borrower with its code unchanged. Then a stop
// arrives while the engine is still opening the session, and the borrower must get the runtime's
// refusal instead of a session whose line is gone.
TEST(RecoveryRuntimeSharedSession, AnOpeningThatOutlivesItsLineIsRefusedAndEngineErrorsPassUnchanged) {
    RecoveryRig rig;
    auto runtime = rig.make();
    auto engine = rig.admit(*runtime, "b");
    engine->sessionError = std::make_exception_ptr(GuardError::server("QUIC_CONNECT_FAILED"));
    EXPECT_EQ(thrownCode(rig.runtime, runtime->sharedHysteriaSession(rig.plan.candidate("b")->profile)),
              "QUIC_CONNECT_FAILED");

    // The scripted error is cleared so that the second half cannot fail for the reason of the
    // first.
    engine->sessionError = nullptr;
    engine->hold.emplace();
    engine->entered = rt::OneShot<>();
    TunnelProfile asked = rig.plan.candidate("b")->profile;
    auto stopDuringOpening = [&]() -> rt::Awaitable<std::string> {
        auto borrowing = rt::spawn(rig.runtime.executor(), runtime->sharedHysteriaSession(asked));
        co_await engine->entered.wait();
        // The stop completes while the opening is still held, so it does not wait for the
        // borrower. Only after that is the opening let go.
        co_await runtime->stop(true);
        engine->hold->resume();
        co_return co_await endCode(borrowing.value());
    };
    EXPECT_EQ(rig.block(stopDuringOpening), "HY2_PROXY_REQUIRES_READY_CORE_SESSION");
}

TEST(RecoveryRuntimeWitness, IsTheRunningEnginesAndGoesWithIt) {
    RecoveryRig rig;
    auto runtime = rig.make();
    // Reads the witness anew on the strand at each call, so the same helper serves before the
    // admission, while the line runs and after the stop.
    auto witness = [&] { return rig.onStrand(*runtime, [&] { return runtime->activeWitness(); }); };
    EXPECT_EQ(witness(), nullptr);
    auto engine = rig.admit(*runtime, "a");
    EXPECT_EQ(witness(), engine->witness());
    EXPECT_EQ(rig.onStrand(*runtime, [&] { return runtime->connectedProfile(); }), rig.plan.candidate("a")->profile);
    rig.block(runtime->stop(true));
    EXPECT_EQ(witness(), nullptr);
}

}  // namespace
}  // namespace tovek::recoverytest
