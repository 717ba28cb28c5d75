// Start, manual resume and the verification of a line admitted before its probe.

#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Trace/Uptime.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"

namespace tovek {

rt::Awaitable<void> NativeRecoveryRuntime::start(bool manualResume, bool monitoring) {
    auto body = [this, manualResume, monitoring]() -> rt::Awaitable<void> {
        monitoring_ = monitoring;
        state_.startupFailure.reset();
        if (manualResume) {
            permitRecovery_ = true;
            storageBlocked_ = false;
            state_.requiresManualResume = false;
            record(GuardEvent::manualResume);
        }
        const TunnelCandidate* selected = plan_.candidate(plan_.selectedID);
        bool admitBeforeProbe =
            !captured_ && plan_.validateInitialCandidate != true && selected && !selected->profile.peer.isHTTPConnect();
        ActivationRequest request;
        request.id = plan_.selectedID;
        request.admitBeforeProbe = admitBeforeProbe;
        Uuid activated = co_await activate(std::move(request));
        if (storageBlocked_) throw GuardError::server(code::RUNTIME_PERSIST_FAILED);
        if (admitBeforeProbe) co_await verifySelected(activated);
        if (monitoring_) {
            startMonitor();
            kickRecovery();
        }
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> NativeRecoveryRuntime::verifySelected(Uuid activation) {
    if (!captured_ || epoch_ != activation || !activeCandidate_) co_return;
    std::uint64_t sequence = host_.activity ? host_.activity->sequence() : 0;
    std::int64_t since = systemUptimeMilliseconds();
    std::exception_ptr failure;
    try {
        double latency = co_await probe_(activeCandidate_->profile);
        if (epoch_ != activation) throw rt::CancellationError{};
        if (!election_ && !failedID_) {
            state_.latencyMs = latency;
            state_.lastFailure.reset();
            publish(RuntimePhase::connected, GuardEvent::connected);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await verificationFailed(activation, failure, sequence, since);
}

rt::Awaitable<void> NativeRecoveryRuntime::verificationFailed(Uuid activation, std::exception_ptr error,
                                                              std::uint64_t sequence, std::int64_t since) {
    if (epoch_ != activation || rt::isCancelled()) throw rt::CancellationError{};
    if (storageBlocked_) std::rethrow_exception(error);
    if (requiresLocalAction(error)) {
        // The line cannot work until the user acts: drop it and wait for a manual resume.
        std::shared_ptr<RecoveryEngine> engine = dropCapture();
        Uuid teardown = Uuid::random();
        epoch_ = teardown;
        try {
            co_await host_.routes(false);
        } catch (...) {
            // The capture is the host's to restore; the engine still stops and the user is still told.
        }
        if (engine) co_await engine->stop();
        if (epoch_ != teardown || state_.phase == RuntimePhase::stopped) throw rt::CancellationError{};
        state_.requiresManualResume = true;
        // Always published, even when a recovery meanwhile reported connected: nothing is captured any more, and
        // only a recovering phase lets the user resume.
        recordVerificationFailure(error, since);
        publish(RuntimePhase::recovering, GuardEvent::healthFailed);
        co_return;
    }
    if (host_.activity && host_.activity->sequence() != sequence) {
        // Traffic came through the line while the probe failed: the line works.
        state_.lastFailure.reset();
        publish(RuntimePhase::connected, GuardEvent::connected);
        co_return;
    }
    if (state_.phase != RuntimePhase::connected) {
        recordVerificationFailure(error, since);
        publish(RuntimePhase::recovering, GuardEvent::healthFailed);
    }
}

void NativeRecoveryRuntime::recordVerificationFailure(const std::exception_ptr& error, std::int64_t since) {
    if (auto trace = AttemptTrace::current()) trace->failure(TraceStep::probe, error, since);
    std::string code = coreFailureCode(error);
    state_.lastFailure = code;
    state_.startupFailure = code;
}

void NativeRecoveryRuntime::startMonitor() {
    if (timer_) timer_->cancel();
    std::weak_ptr<NativeRecoveryRuntime> weak = weak_from_this();
    rt::Duration period = host_.monitorInterval;
    auto loop = [weak, period]() -> rt::Awaitable<void> {
        try {
            while (!rt::isCancelled()) {
                co_await rt::sleepFor(period);
                if (auto self = weak.lock()) {
                    auto check = [self]() -> rt::Awaitable<void> { co_await self->checkHealth(); };
                    co_await self->onRuntime(std::move(check));
                }
            }
        } catch (const rt::CancellationError&) {
            // stop, or a newer monitor
        }
    };
    // Isolated: the monitor outlives the start that made it and must not inherit its attempt trace.
    timer_ = rt::spawnIsolated(strand().get_inner_executor(), std::move(loop));
}

}  // namespace tovek
