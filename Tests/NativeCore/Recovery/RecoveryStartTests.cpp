// Start, manual resume and the verification of a line admitted before its probe.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "Recovery/RecoveryTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {
namespace {

using testsupport::thrownCode;

// The recorded calls don't include the probe, so the order shows in which engine method runs:
// startForBusiness marks a line admitted before its verification, while the validating start below
// logs plain start.
TEST(RecoveryStart, AdmitsTheSelectedLineBeforeItsProbeThenVerifiesIt) {
    ActivationRig rig;
    auto runtime = rig.make();
    rig.block(runtime->start(false, true));
    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 startForBusiness", "routes true"}));
    EXPECT_EQ(rig.probes, 1);
    EXPECT_EQ(runtime->status().phase, RuntimePhase::connected);
    // 35 is the rig's default probe latency, so the probe's own answer must reach the published
    // status.
    EXPECT_EQ(runtime->status().latencyMs, 35.0);
    // The monitor checks once a period, the first one period after the start, and not after a stop.
    auto settle = [&] { rig.runtime.ioContext().poll(); };
    // The rig has no I/O threads, so timers that the manual clock makes due run only when settle
    // polls. 999 ms leaves the check pending and 1 ms more completes the one-second period.
    rig.clock->advance(std::chrono::milliseconds(999));
    settle();
    EXPECT_EQ(runtime->healthChecks, 0);
    rig.clock->advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(runtime->healthChecks, 1);
    rig.clock->advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(runtime->healthChecks, 2);
    rig.block(runtime->stop(true));
    // Five further periods would raise the count to 7 if the monitor outlived the stop.
    rig.clock->advance(std::chrono::seconds(5));
    settle();
    EXPECT_EQ(runtime->healthChecks, 2);
}

TEST(RecoveryStart, APlanThatWantsItsLineValidatedProbesFirstAndOnlyOnce) {
    ActivationRig rig;
    // Set before make(), which hands the runtime the plan as it stands at that moment.
    rig.plan.validateInitialCandidate = true;
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 start", "routes true"}));
    EXPECT_EQ(rig.probes, 1);
    EXPECT_EQ(runtime->status().phase, RuntimePhase::connected);
    // Five monitor periods pass, so a zero count is not just a matter of checking too early.
    rig.clock->advance(std::chrono::seconds(5));
    rig.runtime.ioContext().poll();
    EXPECT_EQ(runtime->healthChecks, 0);  // started without monitoring
}

TEST(RecoveryStart, AFailedVerificationIsJudgedByItsKindAndTheReadsMeanwhile) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool readDuringProbe;
        RuntimePhase phase;
        bool captured;
        bool manualResume;
    };
    // Wraps errors as exception_ptr so that the table can hold them and each can be compared later
    // by its failure code.
    auto of = [](auto e) { return std::make_exception_ptr(e); };
    // The same path failure gives recovering without reads but leaves the line connected when a
    // read arrives during the probe, with capture kept both times. Refused credentials drop the
    // capture and wait for the user.
    const Case cases[] = {
        {"a path failure", of(GuardError::server("PROXY_PATH_UNVERIFIED")), false, RuntimePhase::recovering, true,
         false},
        {"a path failure while reads arrive", of(GuardError::server("PROXY_PATH_UNVERIFIED")), true,
         RuntimePhase::connected, true, false},
        {"refused credentials", of(GuardError::invalidCredentials()), false, RuntimePhase::recovering, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRig rig;
        // The rig's probe runs duringProbe before throwing this error, so the read is reported
        // before the verification fails.
        rig.probeError = c.error;
        // An observer of the generation the commit began.
        if (c.readDuringProbe) rig.duringProbe = [&] { rig.activity->observer()(100); };
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        const RuntimeStatus& status = runtime->status();
        EXPECT_EQ(status.phase, c.phase);
        // captured() is read on the runtime's strand, where its state changes, instead of from the
        // test thread.
        EXPECT_EQ(rig.onStrand(*runtime, [&] { return runtime->captured(); }), c.captured);
        EXPECT_EQ(status.needsManualResume(), c.manualResume);
        // A line that stays connected has no healthFailed event to expect, so these checks cover
        // only the recovering cases.
        if (c.phase == RuntimePhase::recovering) {
            EXPECT_EQ(status.events.back().code, GuardEvent::healthFailed);
            EXPECT_EQ(status.lastFailure, coreFailureCode(c.error));
            EXPECT_EQ(status.startupFailure, coreFailureCode(c.error));
        }
    }
}

// A verification probe that outlives a recovery which ended back in connected, then fails with an error that
// needs the user: the line is gone, so the status must say recovering (and resume must be possible), not keep the
// recovery's connected. A release of the capture that fails changes none of it: the engine still stops.
TEST(RecoveryStart, ATeardownAfterARecoveryThatReconnectedStillPublishesRecovering) {
    for (const bool releaseFails : {false, true}) {
        SCOPED_TRACE(releaseFails ? "the release fails" : "the release succeeds");
        ActivationRig rig;
        rig.releaseFails = releaseFails;
        rig.probeError = std::make_exception_ptr(GuardError::sessionExpired());
        auto runtime = rig.make();
        // Set after make() because it needs the runtime. It publishes connected while the probe is
        // still running, and the probe then throws sessionExpired over that newer status.
        rig.duringProbe = [&] { runtime->publish(RuntimePhase::connected, GuardEvent::connected); };
        rig.block(runtime->start(false, false));

        // Both rounds expect the same list because the rig records "routes false" before its
        // release throws. The engine stop must still follow.
        EXPECT_EQ(rig.log(), (Log{"factory 10.20.0.1", "engine0 startForBusiness", "routes true", "routes false",
                                  "engine0 stop"}));
        const RuntimeStatus& status = runtime->status();
        EXPECT_EQ(status.phase, RuntimePhase::recovering);
        EXPECT_EQ(status.events.back().code, GuardEvent::healthFailed);
        EXPECT_TRUE(status.needsManualResume());
        EXPECT_EQ(status.lastFailure, coreFailureCode(GuardError::sessionExpired()));
        // Stops here if nothing was stored, since back() on an empty vector is undefined.
        ASSERT_FALSE(rig.persisted.empty());
        EXPECT_TRUE(rig.persisted.back().needsManualResume());
        EXPECT_EQ(runtime->captureGate()->current(), nullptr);
    }
}

TEST(RecoveryStart, AStatusThatCannotBeStoredFailsTheStartAndAManualResumeClearsIt) {
    ActivationRig rig;
    // Validation puts the probe ahead of the commit, so the hook below can break storage just
    // before the commit publishes. With admission first, that publication would already have been
    // stored.
    rig.plan.validateInitialCandidate = true;
    auto runtime = rig.make();
    rig.duringProbe = [&] { rig.persistFails = true; };  // the commit's publication cannot be stored
    // The rig's persist throws a plain "disk full" error, and the start must end with the
    // runtime's own code instead.
    EXPECT_EQ(thrownCode(rig.runtime, runtime->start(false, false)), "RUNTIME_PERSIST_FAILED");
    EXPECT_TRUE(runtime->storageBlocked());
    EXPECT_TRUE(runtime->status().needsManualResume());

    rig.persistFails = false;
    // The resumed start probes again, and the old hook would turn persistFails back on.
    rig.duringProbe = nullptr;
    rig.block(runtime->start(true, false));
    EXPECT_FALSE(runtime->storageBlocked());
    ASSERT_FALSE(rig.persisted.empty());
    const RuntimeStatus& stored = rig.persisted.back();
    EXPECT_FALSE(stored.needsManualResume());
    EXPECT_EQ(stored.phase, RuntimePhase::connected);
    // Searches the whole event history because further events can follow the resume before the
    // final connected status is stored.
    bool resumed = std::any_of(stored.events.begin(), stored.events.end(),
                               [](const DiagnosticEvent& event) { return event.code == GuardEvent::manualResume; });
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace tovek::recoverytest
