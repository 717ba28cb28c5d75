#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "GuardDomain/Trace/AttemptSnapshot.hpp"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "GuardDomain/Trace/TraceKinds.hpp"
#include "GuardDomain/Trace/Uptime.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/TaskLocal.hpp"

namespace tovek {

// The trace of one connection attempt: what each step did and how long it took, in the application or in
// the core. Shared by reference and safe from any thread; recording never fails.
class AttemptTrace {
    // Locked: every member under lock_.
public:
    AttemptTrace(Uuid id, TraceLayer layer, std::optional<AttemptMode> mode,
                 UptimeClock uptime = systemUptimeMilliseconds);
    AttemptTrace(const AttemptTrace&) = delete;
    AttemptTrace& operator=(const AttemptTrace&) = delete;

    const Uuid& id() const noexcept { return id_; }
    TraceLayer layer() const noexcept { return layer_; }
    const std::optional<AttemptMode>& mode() const noexcept { return mode_; }
    // The trace's clock, for a `since` of a step recorded on it.
    std::int64_t uptimeMs() const noexcept;

    // Appends one event: the trace's layer, the step and outcome, the next sequence number, the current
    // uptime, the time since `since` (0 when absent or later than now) and the cause.
    void record(TraceStep step, TraceOutcome outcome, std::optional<std::int64_t> since = std::nullopt,
                std::optional<TraceCause> cause = std::nullopt) noexcept;
    // Records a failed step with the outcome and cause TraceCause::classify gives for the error.
    void failure(TraceStep step, const std::exception_ptr& error, std::int64_t since) noexcept;
    void failure(TraceStep step, const std::exception& error, std::int64_t since) noexcept;

    AttemptSnapshot snapshot() const;

    // Takes in the events of a snapshot of the same attempt (the core's part): events already held (same layer
    // and sequence) are skipped, all events are ordered by uptime, then layer, then sequence, and the bounds
    // apply again. The revision grows by the number of events taken in. A snapshot of another attempt is left
    // alone. Returns whether anything changed.
    bool merge(const AttemptSnapshot& other);

    // The trace bound to the running task (and to what it starts and awaits), or none outside an attempt.
    static std::shared_ptr<AttemptTrace> current();
    // Runs `op` with `trace` bound as current (inherited by the tasks it starts, not by detached ones).
    template <class R>
    static boost::asio::awaitable<R> bind(std::shared_ptr<AttemptTrace> trace, boost::asio::awaitable<R> op) {
        return currentBinding().withValue(std::move(trace), std::move(op));
    }

    // Runs `body` as one step of the current trace: records `ok` with its duration, or the classified
    // failure, and returns its result or passes its error on. Without a current trace it only runs the body.
    template <class F>
    static std::invoke_result_t<F> measure(TraceStep step, F&& body);
    // The same around an asynchronous operation.
    template <class R>
    static boost::asio::awaitable<R> measure(TraceStep step, boost::asio::awaitable<R> op);

private:
    static const rt::TaskLocal<std::shared_ptr<AttemptTrace>>& currentBinding();
    void append(const AttemptEvent& event);  // under lock_
    void record(TraceStep step, const TraceClassification& classified, std::int64_t since) noexcept;

    const Uuid id_;
    const TraceLayer layer_;
    const std::optional<AttemptMode> mode_;
    const UptimeClock uptime_;
    const std::int64_t beganMs_;

    mutable std::mutex lock_;
    std::int64_t revision_ = 0;
    std::optional<AttemptEvent> first_;
    std::deque<AttemptEvent> recent_;
    std::vector<AttemptEvent> followup_;
    bool failureSeen_ = false;  // followup has started
};

template <class F>
std::invoke_result_t<F> AttemptTrace::measure(TraceStep step, F&& body) {
    auto trace = current();
    if (!trace) return std::forward<F>(body)();
    const std::int64_t start = trace->uptimeMs();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(body)();
            trace->record(step, TraceOutcome::ok, start);
        } else {
            auto result = std::forward<F>(body)();
            trace->record(step, TraceOutcome::ok, start);
            return result;
        }
    } catch (...) {
        trace->failure(step, std::current_exception(), start);
        throw;
    }
}

template <class R>
boost::asio::awaitable<R> AttemptTrace::measure(TraceStep step, boost::asio::awaitable<R> op) {
    auto trace = current();
    if (!trace) co_return co_await std::move(op);
    const std::int64_t start = trace->uptimeMs();
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await std::move(op);
            trace->record(step, TraceOutcome::ok, start);
            co_return;
        } else {
            auto result = co_await std::move(op);
            trace->record(step, TraceOutcome::ok, start);
            co_return result;
        }
    } catch (...) {
        error = std::current_exception();
    }
    trace->failure(step, error, start);
    std::rethrow_exception(error);
}

}  // namespace tovek
