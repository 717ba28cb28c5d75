// Line activation and what a failed one leaves behind.
//
// An activation runs on the runtime's strand but suspends at every probe, engine call and capture change, so
// other operations interleave. After each suspension it checks that it is still the current activation (its
// token), that the generation it began in still stands (the epoch) and, for a caller that preserves activity,
// that the network, path, catalogue and proxied-read counter are as they were; a failed check is a cancellation,
// which is never recorded as a failure of the line.

#include <algorithm>
#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Trace/Uptime.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"

namespace tovek {

struct NativeRecoveryRuntime::Attempt {
    ActivationRequest request;
    Uuid token;
    Uuid startEpoch;
    std::uint64_t generation = 0;
    TunnelCandidate candidate;
    bool capturedAtStart = false;
    std::int64_t pathRevision = 0;
    std::int64_t catalogueRevision = 0;
    double startTime = 0;
};

namespace {

// Seconds a timed retry of the selected line waits at most (it never passes the outage's handover age either).
constexpr double retryDelayCap = 30;

void recordStage(TraceStep step, TraceOutcome outcome, std::int64_t since) {
    if (auto trace = AttemptTrace::current()) trace->record(step, outcome, since);
}

bool samePeer(const TunnelCandidate& a, const TunnelCandidate& b) {
    return a.id == b.id && a.endpointKey() == b.endpointKey() &&
           a.profile.peer.credential == b.profile.peer.credential && a.profile.peer.options == b.profile.peer.options;
}

}  // namespace

// GCC 12 inlines Asio's coroutine-frame allocator far enough into this long frame to pair its recycling operator
// new with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Awaitable<Uuid> NativeRecoveryRuntime::activate(ActivationRequest request) {
    if (changing()) throw GuardError::busy();
    const TunnelCandidate* found = plan_.candidate(request.id);
    if (!found) throw GuardError::busy();

    auto held = std::make_shared<Attempt>();
    Attempt& attempt = *held;
    attempt.token = Uuid::random();
    attempt.startEpoch = epoch_;
    attempt.generation = nextGeneration();
    attempt.candidate = *found;
    std::shared_ptr<RecoveryEngine> previous = engine_;
    activation_ = attempt.token;
    // However the activation ends, it ends its own token only.
    struct End {
        NativeRecoveryRuntime& runtime;
        Uuid token;
        ~End() {
            if (runtime.activation_ == token) {
                runtime.activation_.reset();
                runtime.startingCandidate_.reset();
            }
        }
    } end{*this, attempt.token};
    attempt.capturedAtStart = captured_;
    attempt.pathRevision = pathRevision_;
    attempt.catalogueRevision = catalogueRevision_;
    attempt.startTime = clock_();
    attempt.request = std::move(request);
    const ActivationRequest& asked = attempt.request;
    startingCandidate_ = attempt.candidate;

    if (!attempt.capturedAtStart) {
        state_.latencyMs.reset();
        state_.traffic.reset();
        if (!(asked.preserveActivity && state_.phase == RuntimePhase::recovering)) {
            publish(RuntimePhase::starting, GuardEvent::starting);
        }
    }

    auto preserved = [&] {
        if (!asked.preserveActivity) return true;
        return physicalOnline_ && pathRevision_ == attempt.pathRevision &&
               catalogueRevision_ == attempt.catalogueRevision &&
               (!host_.activity || host_.activity->sequence() == *asked.preserveActivity);
    };
    auto current = [&] { return activation_ == attempt.token; };
    auto sameEpoch = [&] { return epoch_ == attempt.startEpoch && !rt::isCancelled(); };
    auto guard = [&](bool preserving) {
        if ((preserving && !preserved()) || !current() || !sameEpoch()) throw rt::CancellationError{};
    };

    // Probe stage.
    std::int64_t probeStart = systemUptimeMilliseconds();
    std::optional<double> latency;
    std::exception_ptr failure;
    try {
        if (asked.verified) {
            latency = asked.verified->latency;
        } else if (!asked.admitBeforeProbe) {
            latency = co_await probe_(attempt.candidate.profile);
        }
        guard(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return co_await activationFailed(attempt, failure, TraceStep::probe, probeStart, false, nullptr);

    // Keep path: the active line, unchanged and with its transport, is confirmed without a new engine.
    if (asked.keepVerifiedEngine && !transportLost_ && activeCandidate_ &&
        samePeer(*activeCandidate_, attempt.candidate)) {
        state_.latencyMs = latency;
        state_.lastFailure.reset();
        failedID_.reset();
        idleSince_ = clock_();
        healthPolicy_.unavailableSince.reset();
        if (state_.phase == RuntimePhase::recovering) {
            try {
                publish(RuntimePhase::connected, GuardEvent::connected);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                co_return co_await activationFailed(attempt, failure, TraceStep::probe, probeStart, false, nullptr);
            }
        } else {
            try {
                if (host_.persist) host_.persist(RuntimeStatus(state_));
            } catch (...) {
                // Only the refreshed latency is lost; the next publication stores it.
            }
        }
        co_return attempt.startEpoch;
    }
    recordStage(TraceStep::probe, !asked.verified && asked.admitBeforeProbe ? TraceOutcome::skipped : TraceOutcome::ok,
                probeStart);

    // Engine stage. The outputs pass the capture gate, which admits this generation only from the commit on.
    std::int64_t engineStart = systemUptimeMilliseconds();
    std::shared_ptr<RecoveryEngine> built;
    bool connected = true;
    PacketOutput output = gate_->outputFor(attempt.generation, host_.emit);
    try {
        std::weak_ptr<NativeRecoveryRuntime> weak = weak_from_this();
        Uuid token = attempt.token;
        rt::any_io_executor strand(this->strand());
        std::function<void()> ended = [weak, token, strand] {
            auto report = [weak, token]() -> rt::Awaitable<void> {
                if (auto self = weak.lock()) {
                    auto mark = [self, token]() -> rt::Awaitable<void> {
                        self->transportEnded(token);
                        co_return;
                    };
                    co_await self->onRuntime(std::move(mark));
                }
            };
            rt::detach(strand, std::move(report));
        };
        built = host_.factory(attempt.candidate.profile, output, std::move(ended));
        if (asked.verified) {
            if (auto warm = asked.verified->takeSession()) co_await built->adoptVerified(std::move(warm));
            co_await built->startForBusiness();
            connected = !asked.admitBeforeProbe;
        } else if (asked.admitBeforeProbe) {
            co_await built->startForBusiness();
            connected = false;
        } else {
            co_await built->start();
        }
        guard(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return co_await activationFailed(attempt, failure, TraceStep::engine, engineStart, false, built);
    recordStage(TraceStep::engine, TraceOutcome::ok, engineStart);

    // Capture stage, up to and with the commit in the watchdog.
    std::int64_t captureStart = systemUptimeMilliseconds();
    auto next = std::make_shared<TunnelPlan>();
    std::uint64_t sequence = 0;
    try {
        next->version = 1;
        next->selectedID = attempt.candidate.id;
        next->candidates = plan_.candidates;
        next->policy = plan_.policy;
        next->validate();
        if (!attempt.capturedAtStart) {
            persistPlan_(*next);
            co_await host_.routes(true);
        }
        guard(false);
        auto storeSwitch = [&] {
            if (attempt.capturedAtStart) persistPlan_(*next);
        };
        bool committed = true;
        if (host_.activity) {
            sequence = host_.activity->sequence();
            committed =
                host_.activity->commitSelection(asked.preserveActivity, asked.requireNoBusinessFailures, asked.batch,
                                                storeSwitch, requestThresholdHandler(attempt.token));
        } else {
            storeSwitch();
        }
        if (!committed) throw rt::CancellationError{};
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return co_await activationFailed(attempt, failure, TraceStep::captureMode, captureStart, true, built);

    // The line becomes current in one stretch: other operations see the old line or the new one.
    epoch_ = attempt.token;
    admit(built, attempt.candidate, attempt.generation);
    plan_ = std::move(*next);
    state_.requiresManualResume = false;
    state_.activeID = attempt.candidate.id;
    state_.latencyMs = latency;
    state_.traffic.reset();
    state_.lastFailure.reset();
    originalRetryAt_.reset();
    originalRetryDelay_ = 1.0;
    failedID_.reset();
    transportLost_ = false;
    lastActivity_ = sequence;
    idleSince_ = clock_();
    healthPolicy_.unavailableSince.reset();
    try {
        if (connected) {
            publish(RuntimePhase::connected, GuardEvent::connected);
        } else {
            publish(RuntimePhase::starting, GuardEvent::starting);
        }
    } catch (...) {
        // storageBlocked is set; the line is in service all the same.
    }

    if (attempt.capturedAtStart && host_.retireProxyFlows) co_await host_.retireProxyFlows();
    if (previous) {
        std::vector<Bytes> resets = co_await previous->resetPackets();
        // The gate is open for this generation unless a newer one replaced it meanwhile.
        if (epoch_ == attempt.token) {
            for (const Bytes& packet : resets)
                output(packet);
        }
        co_await previous->stop();
    }
    co_return attempt.token;
}
#pragma GCC diagnostic pop

rt::Awaitable<Uuid> NativeRecoveryRuntime::activationFailed(const Attempt& attempt, std::exception_ptr error,
                                                            TraceStep step, std::int64_t stageStart, bool captureStage,
                                                            std::shared_ptr<RecoveryEngine> built) {
    if (auto trace = AttemptTrace::current()) trace->failure(step, error, stageStart);
    if (built) co_await built->stop();
    auto superseded = [&] { return activation_ != attempt.token || epoch_ != attempt.startEpoch; };
    if (superseded()) throw rt::CancellationError{};
    // A failed switch is its caller's to judge; the status stays as it was.
    if (attempt.capturedAtStart) std::rethrow_exception(error);
    if (captureStage) {
        std::int64_t cleanupStart = systemUptimeMilliseconds();
        std::exception_ptr cleanupFailure;
        try {
            co_await host_.routes(false);
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
        if (auto trace = AttemptTrace::current()) {
            if (cleanupFailure) {
                trace->failure(TraceStep::cleanup, cleanupFailure, cleanupStart);
            } else {
                trace->record(TraceStep::cleanup, TraceOutcome::ok, cleanupStart);
            }
        }
        if (superseded()) throw rt::CancellationError{};
    }
    if (OperationFailure::isCancellation(error)) std::rethrow_exception(error);
    recordFirstFailure(attempt, error, captureStage);
    publish(RuntimePhase::recovering, GuardEvent::recovering);
    co_return attempt.startEpoch;
}

void NativeRecoveryRuntime::recordFirstFailure(const Attempt& attempt, const std::exception_ptr& error,
                                               bool captureStage) {
    std::string code = coreFailureCode(error);
    state_.lastFailure = code;
    bool retryable = isRetryableStartupError(error);
    bool selected = attempt.candidate.id == plan_.selectedID;
    bool off = plan_.policy.reconnect == ReconnectMode::off;
    if (code == "LOCAL_NETWORK_PERMISSION_REQUIRED" || captureStage || (selected && off && !retryable)) {
        state_.requiresManualResume = true;
    }
    if (selected) {
        if (captureStage || state_.needsManualResume()) {
            originalRetryAt_.reset();
        } else {
            healthPolicy_.failed(ConnectionHealthPolicy::failure(error), false, attempt.startTime, clock_());
            if (retryable || !off) {
                double now = clock_();
                double retryAt = now + originalRetryDelay_;
                if (auto since = healthPolicy_.unavailableSince) {
                    double handover = *since + ConnectionHealthPolicy::handoverSeconds;
                    if (now < handover && handover < retryAt) retryAt = handover;
                }
                originalRetryAt_ = retryAt;
                originalRetryDelay_ = std::min(originalRetryDelay_ * 2, retryDelayCap);
            }
        }
    }
    if (!state_.startupFailure) state_.startupFailure = state_.lastFailure;
    if (!attempt.request.preserveActivity || !failedID_) {
        failedID_ = attempt.candidate.id;
        failedEndpoint_ = attempt.candidate.endpointKey();
        recoveryGroup_ = attempt.candidate.groupID;
    }
    idleSince_ = clock_();
}

void NativeRecoveryRuntime::transportEnded(const Uuid& token) {
    if (token != epoch_ || !captured_) return;
    transportLost_ = true;
    record(GuardEvent::sessionLost);
}

}  // namespace tovek
