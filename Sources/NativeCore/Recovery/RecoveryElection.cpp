// Recovery: the election of another line and the switch to the first one that answers.
//
// An election runs as its own task on the runtime's strand, so every other operation interleaves with it at each
// wait; after each one it goes on only while the election, the epoch, the path, the catalogue and the proxied-read
// counter it was based on still stand, and otherwise ends silently.

#include <cmath>
#include <utility>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "GuardDomain/Trace/Uptime.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
#include "Platform/Runtime/TaskGroup.hpp"

namespace tovek {

namespace {

// Measurements in flight at once.
constexpr std::size_t measuredAtOnce = 3;

struct Measured {
    std::size_t index = 0;
    std::shared_ptr<CandidateMeasurement> measurement;  // none: the measurement failed
};

rt::Awaitable<Measured> measureOne(NativeRecoveryRuntime::Measure measure, TunnelProfile profile, std::size_t index) {
    Measured result{index, nullptr};
    try {
        result.measurement = co_await measure(std::move(profile));
    } catch (...) {
        // A failed or cancelled measurement is no answer.
    }
    co_return result;
}

bool acceptable(const CandidateMeasurement& measurement) {
    return std::isfinite(measurement.latency) && measurement.latency >= 0;
}

rt::Awaitable<std::optional<std::vector<TunnelCandidate>>> refreshed(
    std::function<rt::Awaitable<std::vector<TunnelCandidate>>(TunnelPlan)> refresh, TunnelPlan plan) {
    std::optional<std::vector<TunnelCandidate>> result;
    try {
        result = co_await refresh(std::move(plan));
    } catch (...) {
        // A failed refresh means no catalogue update.
    }
    co_return result;
}

}  // namespace

void NativeRecoveryRuntime::cancelElection() {
    if (!election_) return;
    election_->task.cancel();
    election_.reset();
    if (host_.activity) host_.activity->watchRecoveryRead(nullptr);
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into these frames to pair its recycling operator new
// with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> NativeRecoveryRuntime::recover(std::optional<FailureBatch> batch) {
    if (election_ || changing()) co_return;
    if (!batch && (!canRecover() || !failedID_ || (host_.activity && host_.activity->hasBusinessDemand()))) {
        co_return;
    }
    Uuid id = Uuid::random();
    std::uint64_t sequence = batch ? batch->sequence : readSequence();
    std::weak_ptr<NativeRecoveryRuntime> weak = weak_from_this();
    rt::any_io_executor strand(this->strand());
    if (host_.activity) {
        // The line in use answered a proxied read: the election is called off. The watchdog calls this with its
        // lock held, so it only starts a task.
        host_.activity->watchRecoveryRead([weak, id, strand] {
            auto callOff = [weak, id]() -> rt::Awaitable<void> {
                if (auto self = weak.lock()) {
                    auto body = [self, id]() -> rt::Awaitable<void> {
                        self->originalResponded(id);
                        co_return;
                    };
                    co_await self->onRuntime(std::move(body));
                }
            };
            detachLater(strand, std::move(callOff));
        });
    }
    auto self = shared_from_this();
    auto body = [self, id, sequence, batch]() -> rt::Awaitable<void> {
        if (self->readSequence() == sequence) {
            co_await self->runElection(id, sequence, batch);
        } else {
            self->originalResponded(id);
        }
    };
    rt::Task<> task = rt::spawn(strand, std::move(body));
    election_ = Election{id, task};
    co_await task.wait();
    if (election_ && election_->id == id) {
        election_.reset();
        if (host_.activity) host_.activity->watchRecoveryRead(nullptr);
    }
}

rt::Awaitable<void> NativeRecoveryRuntime::runElection(Uuid id, std::uint64_t sequence,
                                                       std::optional<FailureBatch> batch) {
    const Uuid epoch = epoch_;
    const std::int64_t path = pathRevision_;
    const std::int64_t catalogue = catalogueRevision_;
    const std::optional<TunnelCandidate> active = activeCandidate_;
    auto holds = [this, id] { return election_ && election_->id == id && !rt::isCancelled(); };

    if (batch) {
        if (!active) co_return;
        bool stillFailed = co_await originalStillFailed(id, *batch, *active);
        if (!stillFailed) co_return;
        bool batchCurrent = host_.activity && host_.activity->current(*batch);
        if (!holds() || epoch_ != epoch || pathRevision_ != path || !physicalOnline_ || !batchCurrent) co_return;
        state_.lastFailure = "PROXY_PATH_UNAVAILABLE";
        if (state_.phase != RuntimePhase::recovering || !failedID_) outage(epoch_, GuardEvent::recovering);
    }

    // The catalogue refresh runs as a task of its own, which stop can cancel; cancelling the election cancels it.
    auto refreshTask = rt::spawn(strand().get_inner_executor(), refreshed(refresh_, plan_));
    refreshTask_ = refreshTask;
    std::optional<std::vector<TunnelCandidate>> fresh;
    {
        rt::CancellationHandler link([refreshTask] { refreshTask.cancel(); });
        try {
            fresh = co_await refreshTask.value();
        } catch (...) {
            // Cancelled with the election: the checks below end it.
        }
    }
    if (!holds() || epoch_ != epoch || !physicalOnline_ || pathRevision_ != path || readSequence() != sequence) {
        co_return;
    }
    refreshTask_.reset();
    if (fresh && !fresh->empty() && catalogueRevision_ == catalogue) {
        try {
            updateCatalogue(std::move(*fresh));
        } catch (...) {
            // The plan stays as it was.
        }
        record(GuardEvent::catalogueUpdated);
    }
    const std::int64_t catalogueAfter = catalogueRevision_;
    std::vector<TunnelCandidate> alternatives;
    if (failedID_) alternatives = plan_.alternatives(*failedID_, failedEndpoint_, recoveryGroup_);

    std::int64_t started = systemUptimeMilliseconds();
    if (auto trace = AttemptTrace::current()) trace->record(TraceStep::retry, TraceOutcome::retry);
    if (!holds()) co_return;
    state_.lastRecoveryAttempt = wallDate();
    state_.recoveryAttempts = state_.recoveryAttempts.value_or(0) + 1;
    Winner winner = co_await measured(std::move(alternatives));
    if (!holds() || epoch_ != epoch || !canRecover() || !physicalOnline_ || pathRevision_ != path ||
        catalogueRevision_ != catalogueAfter || readSequence() != sequence) {
        co_return;  // the measurement is released, which closes its warm session
    }
    retryAfter_ = clockNow() + host_.retryInterval;

    if (!winner) {
        if (auto trace = AttemptTrace::current()) {
            TraceCause cause;
            cause.label = TraceCause::known(code::NO_ALTERNATIVE);
            trace->record(TraceStep::select, TraceOutcome::skipped, started, cause);
        }
        try {
            publish(state_.phase, GuardEvent::noAlternative);
        } catch (...) {
        }
        co_return;
    }
    ActivationRequest request;
    request.id = winner->first;
    request.preserveActivity = sequence;
    request.requireNoBusinessFailures = !batch;
    request.batch = batch;
    request.verified = std::move(winner->second);
    std::exception_ptr failure;
    try {
        co_await activate(std::move(request));
        if (state_.phase == RuntimePhase::connected) {
            record(GuardEvent::switched);
            if (host_.persist) host_.persist(RuntimeStatus(state_));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto trace = AttemptTrace::current()) {
        if (failure) {
            trace->failure(TraceStep::select, failure, started);
        } else {
            trace->record(TraceStep::select, TraceOutcome::ok, started);
        }
    }
}

rt::Awaitable<NativeRecoveryRuntime::Winner> NativeRecoveryRuntime::measured(std::vector<TunnelCandidate> candidates) {
    if (candidates.empty()) co_return std::nullopt;
    Measure measure = measureCandidate_;
    auto body = [&candidates, &measure](rt::TaskGroup<Measured>& group) -> rt::Awaitable<Winner> {
        std::size_t launched = 0;
        auto launchNext = [&] {
            if (launched >= candidates.size()) return;
            group.add(measureOne(measure, candidates[launched].profile, launched));
            ++launched;
        };
        while (launched < measuredAtOnce && launched < candidates.size())
            launchNext();
        while (auto result = co_await group.next()) {
            if (rt::isCancelled()) co_return std::nullopt;
            if (result->measurement && acceptable(*result->measurement)) {
                co_return Winner(std::in_place, candidates[result->index].id, std::move(result->measurement));
            }
            launchNext();
        }
        co_return std::nullopt;
    };
    co_return co_await rt::withTaskGroup<Measured>(body);
}

#pragma GCC diagnostic pop

}  // namespace tovek
