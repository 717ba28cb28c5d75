// The health check of the line in use and the outage decisions it leads to.
//
// A check suspends at its probe and at the reconnect it may start, so other operations interleave: after every
// suspension it is still current only while the epoch, the business-read and path revisions are those it began
// with and the network is online; a check that is no longer current leaves everything as it is.

#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Trace/Uptime.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"

namespace tovek {

namespace {

// Seconds a healthy line may stay idle before it is probed.
constexpr double idleProbeAfter = ConnectionHealthPolicy::detectionSeconds;

using Failure = ConnectionHealthPolicy::Failure;

}  // namespace

struct NativeRecoveryRuntime::Check {
    Uuid token;
    std::int64_t business = 0;
    std::int64_t path = 0;
    TunnelCandidate candidate;
    std::uint64_t sequence = 0;
    double probeStart = 0;
    std::int64_t traceStart = 0;
};

bool NativeRecoveryRuntime::canRecover() const {
    return physicalOnline_ && permitRecovery_ && !storageBlocked_ && !state_.needsManualResume() &&
           plan_.policy.reconnect != ReconnectMode::off && state_.phase == RuntimePhase::recovering;
}

void NativeRecoveryRuntime::kickRecovery() {
    if (!monitoring_ || !canRecover() || captured_) return;
    if (immediateTask_) immediateTask_->cancel();
    std::weak_ptr<NativeRecoveryRuntime> weak = weak_from_this();
    auto once = [weak]() -> rt::Awaitable<void> {
        if (auto self = weak.lock()) {
            auto check = [self]() -> rt::Awaitable<void> { co_await self->checkHealth(); };
            co_await self->onRuntime(std::move(check));
        }
    };
    immediateTask_ = rt::spawn(strand().get_inner_executor(), std::move(once));
}

void NativeRecoveryRuntime::outage(const std::optional<Uuid>& token, GuardEvent event) {
    if (token && *token != epoch_) return;
    if (!captured_ && state_.phase != RuntimePhase::starting) return;
    const TunnelCandidate* failing = activeCandidate_     ? &*activeCandidate_
                                     : startingCandidate_ ? &*startingCandidate_
                                                          : nullptr;
    failedID_ = failing ? failing->id : plan_.selectedID;
    failedEndpoint_ = failing ? std::optional<std::string>(failing->endpointKey()) : std::nullopt;
    recoveryGroup_ = failing ? failing->groupID : std::nullopt;
    retryAfter_ = -std::numeric_limits<double>::infinity();
    try {
        publish(RuntimePhase::recovering, event);
    } catch (...) {
        // storageBlocked is set, which holds recovery off until the user resumes.
    }
    kickRecovery();
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into these frames to pair its recycling operator new
// with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> NativeRecoveryRuntime::checkHealth() {
    if (election_ || changing() || healthChecking_ || !physicalOnline_) co_return;
    healthChecking_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{healthChecking_};
    if (!captured_ || !activeCandidate_) {
        co_await checkUncaptured();
        co_return;
    }

    auto check = std::make_shared<Check>();
    check->token = epoch_;
    check->business = businessRevision_;
    check->path = pathRevision_;
    check->candidate = *activeCandidate_;
    check->sequence = readSequence();
    auto current = [this, check] {
        return epoch_ == check->token && businessRevision_ == check->business && physicalOnline_ &&
               pathRevision_ == check->path;
    };

    // Proxied reads came through since the last check: the line works, and no probe is needed.
    if (check->sequence != lastActivity_) {
        lastActivity_ = check->sequence;
        idleSince_ = clock_();
        healthPolicy_.unavailableSince.reset();
        if (state_.phase == RuntimePhase::recovering) {
            failedID_.reset();
            state_.lastFailure.reset();
            try {
                publish(RuntimePhase::connected, GuardEvent::connected);
            } catch (...) {
            }
        }
        co_return;
    }
    if (!healthPolicy_.unavailableSince && clock_() - idleSince_ < idleProbeAfter) {
        if (canRecover() && failedID_ && clock_() >= retryAfter_) co_await recover(std::nullopt);
        co_return;
    }

    check->probeStart = clock_();
    check->traceStart = systemUptimeMilliseconds();
    state_.lastHealthCheck = wallDate();
    const bool restoring = transportLost_;
    std::optional<double> latency;
    std::exception_ptr failure;
    try {
        std::shared_ptr<RecoveryEngine> engine = engine_;
        if (restoring) {
            // The engine reported its shared session gone: the check is whether it can open a new one.
            const TunnelCandidate* inPlan = plan_.candidate(check->candidate.id);
            bool same = catalogueIDs_.count(check->candidate.id) && inPlan &&
                        inPlan->endpointKey() == check->candidate.endpointKey();
            if (!same || !engine) throw GuardError::server(code::SHARED_TRANSPORT_LOST);
            co_await engine->businessHysteriaSession();
        } else {
            std::shared_ptr<HysteriaSession> shared;
            if (engine) shared = co_await engine->proxyHysteriaSession();
            if (shared && shared->isAuthenticated()) {
                // Inside the live session: no new handshake.
                latency =
                    co_await NodeHealthProbe::measure(check->candidate.profile, probeTimeout,
                                                      host_.context.publicResolvers, host_.context.physical, shared);
            } else {
                latency = co_await periodicProbe_(check->candidate.profile, probeTimeout);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (!current()) co_return;
        if (restoring) transportLost_ = false;
        if (host_.activity) host_.activity->confirmedPath();
        healthPolicy_.unavailableSince.reset();
        if (latency) state_.latencyMs = *latency;
        state_.lastFailure.reset();
        failedID_.reset();
        idleSince_ = clock_();
        try {
            if (state_.phase == RuntimePhase::recovering) {
                publish(RuntimePhase::connected, GuardEvent::connected);
            } else if (host_.persist) {
                host_.persist(RuntimeStatus(state_));
            }
        } catch (...) {
            // After a restoration a status that cannot be stored counts as a failed probe; otherwise only the
            // refreshed latency is lost.
            if (restoring) failure = std::current_exception();
        }
        if (!failure) co_return;
    }
    co_await healthFailed(*check, failure);
}

rt::Awaitable<void> NativeRecoveryRuntime::healthFailed(const Check& check, std::exception_ptr error) {
    auto current = [&] {
        return epoch_ == check.token && businessRevision_ == check.business && physicalOnline_ &&
               pathRevision_ == check.path;
    };
    if (!current() || OperationFailure::isCancellation(error)) co_return;
    std::uint64_t after = readSequence();
    lastActivity_ = after;
    bool readDuringProbe = after != check.sequence;
    Failure kind = ConnectionHealthPolicy::failure(error);
    auto decision = healthPolicy_.failed(kind, readDuringProbe, check.probeStart, clock_());
    if (readDuringProbe && state_.phase == RuntimePhase::recovering) {
        failedID_.reset();
        state_.lastFailure.reset();
        try {
            publish(RuntimePhase::connected, GuardEvent::connected);
        } catch (...) {
        }
    }
    switch (decision) {
        case ConnectionHealthPolicy::Decision::retry:
        case ConnectionHealthPolicy::Decision::recoveryWindow:
            break;
        case ConnectionHealthPolicy::Decision::probeDegraded:
            failedID_.reset();
            break;
        case ConnectionHealthPolicy::Decision::disconnect:
            co_await disconnect(check, error, kind);
            co_return;
    }
    idleSince_ = clock_();
}

rt::Awaitable<void> NativeRecoveryRuntime::disconnect(const Check& check, std::exception_ptr error, Failure kind) {
    if (auto trace = AttemptTrace::current()) trace->failure(TraceStep::health, error, check.traceStart);
    std::string code = kind == Failure::authentication ? coreFailureCode(error) : "PROXY_PATH_UNVERIFIED";
    // The same line first, unless it left the catalogue, changed its endpoint or lost its shared transport.
    std::exception_ptr reconnectFailure;
    try {
        const TunnelCandidate* inPlan = plan_.candidate(check.candidate.id);
        bool same =
            catalogueIDs_.count(check.candidate.id) && inPlan && inPlan->endpointKey() == check.candidate.endpointKey();
        if (transportLost_ || !same) throw GuardError::invalidProfile();
        ActivationRequest request;
        request.id = check.candidate.id;
        request.preserveActivity = check.sequence;
        request.keepVerifiedEngine = true;
        co_await activate(std::move(request));
    } catch (...) {
        reconnectFailure = std::current_exception();
    }
    if (!reconnectFailure) co_return;
    bool current =
        epoch_ == check.token && businessRevision_ == check.business && physicalOnline_ && pathRevision_ == check.path;
    if (!current || OperationFailure::isCancellation(reconnectFailure) || readSequence() != check.sequence) co_return;
    Failure reconnectKind = ConnectionHealthPolicy::failure(reconnectFailure);
    if (!ConnectionHealthPolicy::blamesLine(reconnectKind)) {
        healthPolicy_.unavailableSince.reset();
        failedID_.reset();
        idleSince_ = clock_();
        co_return;
    }
    if (reconnectKind == Failure::authentication) code = coreFailureCode(reconnectFailure);
    state_.lastFailure = code;
    if (state_.phase != RuntimePhase::recovering || !failedID_) outage(check.token, GuardEvent::healthFailed);
    if (canRecover() && clock_() >= retryAfter_) co_await recover(std::nullopt);
    idleSince_ = clock_();
}

rt::Awaitable<void> NativeRecoveryRuntime::checkUncaptured() {
    bool retryDue = originalRetryAt_ && *originalRetryAt_ <= clock_() && state_.phase == RuntimePhase::recovering &&
                    permitRecovery_ && !storageBlocked_ && !state_.needsManualResume() &&
                    catalogueIDs_.count(plan_.selectedID);
    if (retryDue) {
        if (auto trace = AttemptTrace::current()) trace->record(TraceStep::retry, TraceOutcome::retry);
        state_.lastRecoveryAttempt = wallDate();
        state_.recoveryAttempts = state_.recoveryAttempts.value_or(0) + 1;
        ActivationRequest request;
        request.id = plan_.selectedID;
        request.preserveActivity = readSequence();
        try {
            co_await activate(std::move(request));
        } catch (...) {
            // What a failed retry leaves (its code, the next retry time) the activation recorded itself.
        }
    }
    // An uncaptured runtime hands over to an election at the outage's handover age.
    if (!captured_ && healthPolicy_.handoverDue(clock_()) && canRecover() && clock_() >= retryAfter_) {
        co_await recover(std::nullopt);
    }
}

#pragma GCC diagnostic pop

}  // namespace tovek
