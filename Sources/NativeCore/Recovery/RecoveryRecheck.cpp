// Before business reads make the runtime leave its line, that line is probed again for a while; when it answers,
// or its failures are not its own fault, the recovery is called off and the runtime stays where it is.

#include <algorithm>
#include <utility>

#include "GuardDomain/Errors/OperationFailure.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"

namespace tovek {

namespace {

// Seconds between two probes of the recheck.
constexpr auto recheckSpacing = std::chrono::seconds(5);

// The probe's failure; none when the line answered.
rt::Awaitable<std::exception_ptr> probeOnce(NativeRecoveryRuntime::PeriodicProbe probe, TunnelProfile profile) {
    std::exception_ptr failure;
    try {
        co_await probe(std::move(profile), NativeRecoveryRuntime::probeTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

// Not the line's fault: a cancellation, the health target or the local network.
bool excused(const std::exception_ptr& error) {
    if (OperationFailure::isCancellation(error)) return true;
    return !ConnectionHealthPolicy::blamesLine(ConnectionHealthPolicy::failure(error));
}

}  // namespace

// GCC 12 inlines Asio's coroutine-frame allocator far enough into this frame to pair its recycling operator new
// with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<bool> NativeRecoveryRuntime::originalStillFailed(Uuid id, FailureBatch batch, TunnelCandidate selected) {
    auto holds = [this, id] { return election_ && election_->id == id; };
    auto batchCurrent = [this, &batch] { return host_.activity && host_.activity->current(batch); };
    std::exception_ptr last = co_await probeOnce(periodicProbe_, selected.profile);
    if (!last || excused(last)) {
        originalResponded(id);
        co_return false;
    }
    // The waits read the clock the batch's deadline was taken on.
    const rt::ClockKind clock = batch.recheckAfter.clock;
    for (;;) {
        rt::Instant until = std::min(rt::now(clock) + recheckSpacing, batch.recheckAfter);
        std::exception_ptr interrupted;
        try {
            co_await rt::sleepUntil(until);
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (interrupted) {
            last = interrupted;
            break;
        }
        if (!holds() || !batchCurrent()) {
            originalResponded(id);
            co_return false;
        }
        last = co_await probeOnce(periodicProbe_, selected.profile);
        if (!last) {
            // Only an answer after the first failure ends the series: the reads may still be failing.
            if (host_.activity) host_.activity->finish(batch);
            originalResponded(id);
            co_return false;
        }
        if (excused(last) || rt::now(clock) >= batch.recheckAfter) break;
    }
    bool stillFailed = !rt::isCancelled() && holds() && batchCurrent() && !excused(last);
    if (!stillFailed) originalResponded(id);
    co_return stillFailed;
}

#pragma GCC diagnostic pop

void NativeRecoveryRuntime::originalResponded(const Uuid& id) {
    if (!election_ || election_->id != id) return;
    cancelElection();
    failedID_.reset();
    healthPolicy_.unavailableSince.reset();
    state_.lastFailure.reset();
    if (state_.phase == RuntimePhase::recovering) {
        try {
            publish(RuntimePhase::connected, GuardEvent::connected);
        } catch (...) {
        }
    }
}

}  // namespace tovek
