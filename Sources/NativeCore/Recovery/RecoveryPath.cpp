// Network loss, path changes, sleep and the user's resume: what was measured on the old path, or before the
// sleep, no longer counts.

#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"

namespace tovek {

void NativeRecoveryRuntime::networkUnavailable() {
    cancelElection();
    if (host_.activity) host_.activity->rebindRequests(nullptr);
    physicalOnline_ = false;
    ++pathRevision_;
    if (captured_) failedID_.reset();
    healthPolicy_.unavailableSince.reset();
    idleSince_ = clock_();
}

rt::Awaitable<void> NativeRecoveryRuntime::pathChanged() {
    auto body = [this]() -> rt::Awaitable<void> {
        cancelElection();
        physicalOnline_ = true;
        ++pathRevision_;
        if (host_.activity) host_.activity->rebindRequests(requestThresholdHandler(epoch_));
        if (captured_) failedID_.reset();
        record(GuardEvent::pathChanged);
        healthPolicy_.unavailableSince.reset();
        idleSince_ = clock_();
        // What the engine holds open for itself over the old path goes with it (it only posts to its strand).
        if (engine_) co_await engine_->physicalPathChanged();
        // A runtime that lost its line retries it, or hands over, without waiting for the monitor's tick.
        if (!captured_) co_await checkHealth();
    };
    co_await onActor(std::move(body));
}

void NativeRecoveryRuntime::suspendForSleep() {
    if (state_.phase == RuntimePhase::stopped) return;
    sleepSuspended_ = true;
    networkUnavailable();
}

rt::Awaitable<void> NativeRecoveryRuntime::resume() {
    auto body = [this]() -> rt::Awaitable<void> {
        if (state_.phase != RuntimePhase::recovering) throw GuardError::busy();
        co_await start(true, true);
    };
    co_await onActor(std::move(body));
}

}  // namespace tovek
