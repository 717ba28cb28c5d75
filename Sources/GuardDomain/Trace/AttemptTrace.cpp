#include "GuardDomain/Trace/AttemptTrace.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace tovek {

namespace {

// Merged events are ordered by time first; layer and sequence settle ties and keep the order total.
bool earlier(const AttemptEvent& a, const AttemptEvent& b) noexcept {
    return std::tie(a.atMs, a.layer, a.sequence) < std::tie(b.atMs, b.layer, b.sequence);
}

using EventKey = std::pair<TraceLayer, std::int64_t>;

EventKey keyOf(const AttemptEvent& event) noexcept { return {event.layer, event.sequence}; }

}  // namespace

AttemptTrace::AttemptTrace(Uuid id, TraceLayer layer, std::optional<AttemptMode> mode, UptimeClock uptime)
    : id_(id),
      layer_(layer),
      mode_(mode),
      uptime_(uptime ? std::move(uptime) : UptimeClock(systemUptimeMilliseconds)),
      beganMs_(uptime_()) {}

std::int64_t AttemptTrace::uptimeMs() const noexcept { return uptime_(); }

void AttemptTrace::record(TraceStep step, TraceOutcome outcome, std::optional<std::int64_t> since,
                          std::optional<TraceCause> cause) noexcept {
    try {
        std::lock_guard guard(lock_);
        const std::int64_t now = uptime_();
        AttemptEvent event{
            layer_, step, outcome, revision_ + 1, now, since && *since <= now ? now - *since : 0, std::move(cause)};
        ++revision_;
        append(event);
    } catch (...) {
        // Only an allocation can fail here; a lost trace event must not fail the step it describes.
    }
}

void AttemptTrace::record(TraceStep step, const TraceClassification& classified, std::int64_t since) noexcept {
    record(step, classified.outcome, since, classified.cause);
}

void AttemptTrace::failure(TraceStep step, const std::exception_ptr& error, std::int64_t since) noexcept {
    record(step, TraceCause::classify(error), since);
}

void AttemptTrace::failure(TraceStep step, const std::exception& error, std::int64_t since) noexcept {
    record(step, TraceCause::classify(error), since);
}

void AttemptTrace::append(const AttemptEvent& event) {
    if (!first_) {
        first_ = event;
        return;
    }
    recent_.push_back(event);
    if (recent_.size() > AttemptSnapshot::recentLimit) recent_.pop_front();
    if (!failureSeen_ && isFailure(event.outcome)) failureSeen_ = true;
    if (failureSeen_ && followup_.size() < AttemptSnapshot::followupLimit) followup_.push_back(event);
}

AttemptSnapshot AttemptTrace::snapshot() const {
    std::lock_guard guard(lock_);
    return AttemptSnapshot{id_, first_, {recent_.begin(), recent_.end()}, followup_, mode_, beganMs_, revision_};
}

bool AttemptTrace::merge(const AttemptSnapshot& other) {
    if (other.id != id_) return false;
    std::lock_guard guard(lock_);

    std::map<EventKey, AttemptEvent> events;
    auto take = [&](const AttemptEvent& event) { return events.emplace(keyOf(event), event).second; };
    if (first_) take(*first_);
    for (const auto& event : recent_)
        take(event);
    for (const auto& event : followup_)
        take(event);

    std::int64_t added = 0;
    auto takeIncoming = [&](AttemptEvent event) {
        event.durationMs = std::max<std::int64_t>(event.durationMs, 0);
        if (take(event)) ++added;
    };
    if (other.first) takeIncoming(*other.first);
    for (const auto& event : other.recent)
        takeIncoming(event);
    for (const auto& event : other.followup)
        takeIncoming(event);
    if (added == 0) return false;

    std::vector<AttemptEvent> ordered;
    ordered.reserve(events.size());
    for (auto& [key, event] : events)
        ordered.push_back(std::move(event));
    std::sort(ordered.begin(), ordered.end(), earlier);

    // Lay the events out again as if they had been recorded in this order.
    first_.reset();
    recent_.clear();
    followup_.clear();
    failureSeen_ = false;
    for (const auto& event : ordered)
        append(event);
    revision_ += added;
    return true;
}

const rt::TaskLocal<std::shared_ptr<AttemptTrace>>& AttemptTrace::currentBinding() {
    static const rt::TaskLocal<std::shared_ptr<AttemptTrace>> binding;
    return binding;
}

std::shared_ptr<AttemptTrace> AttemptTrace::current() { return currentBinding().get(); }

}  // namespace tovek
