#include "MacSupport/Diagnostics/ConnectionHistory.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "GuardDomain/Trace/CaseName.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace {

storefile::OnePerFile<ConnectionHistory>& histories() {
    static storefile::OnePerFile<ConnectionHistory> live;
    return live;
}

[[noreturn]] void tooLarge() { throw MacError::invalid(std::string(ConnectionHistory::sizeCode)); }

// The identity of an event: its Unix time in the shortest text that reads back to the same double, "/", its code.
std::string eventKey(const DiagnosticEvent& event) {
    char digits[64];
    auto result = std::to_chars(digits, digits + sizeof digits, event.time.unixSeconds());
    return std::string(digits, result.ptr) + "/" + std::string(caseName(event.code));
}

bool opensIncident(GuardEvent code) {
    return code == GuardEvent::healthFailed || code == GuardEvent::sessionLost || code == GuardEvent::interrupted;
}

bool sameLastStep(const AttemptSnapshot& a, const AttemptSnapshot& b) {
    if (a.recent.empty() || b.recent.empty()) return a.recent.empty() && b.recent.empty();
    const AttemptEvent& x = a.recent.back();
    const AttemptEvent& y = b.recent.back();
    return x.step == y.step && x.outcome == y.outcome && x.cause == y.cause;
}

void dropBefore(std::vector<DiagnosticEvent>& events, Date cutoff) {
    std::erase_if(events, [&](const DiagnosticEvent& event) { return event.time < cutoff; });
}

}  // namespace

std::string ConnectionHistory::fileName(std::string_view accountKey) {
    return "connection-" + std::string(accountKey) + ".json";
}

std::shared_ptr<ConnectionHistory> ConnectionHistory::at(const rt::any_io_executor& executor,
                                                         const std::filesystem::path& file) {
    return histories().get(executor, file);
}

ConnectionHistory::Record ConnectionHistory::decode(ByteView content) {
    Record record = json::decode<Record>(toString(content));
    if (record.events.size() > maximumEvents || record.incident.size() > maximumIncident) tooLarge();
    if (record.attempt && (record.attempt->recent.size() > AttemptSnapshot::recentLimit ||
                           record.attempt->followup.size() > AttemptSnapshot::followupLimit)) {
        tooLarge();
    }
    return record;
}

void ConnectionHistory::load() {
    if (loaded_) return;
    if (std::optional<Bytes> content = storefile::read(file_, maximumBytes, sizeCode)) record_ = decode(*content);
    loaded_ = true;
}

void ConnectionHistory::write() const {
    storefile::makeDirectories(file_.parent_path());
    std::string text = json::encode(record_);
    if (text.size() > maximumBytes) tooLarge();
    storefile::replace(file_, asBytes(text));
}

void ConnectionHistory::addNow(const std::vector<DiagnosticEvent>& events, Date now) {
    load();
    const Date cutoff = now.adding(-keptSeconds);
    const Date latest = now.adding(futureSeconds);
    std::set<std::string> known;
    for (const DiagnosticEvent& event : record_.events)
        known.insert(eventKey(event));
    std::vector<DiagnosticEvent> fresh;
    for (const DiagnosticEvent& event : events) {
        if (event.time < cutoff || event.time > latest) continue;
        if (known.contains(eventKey(event))) continue;  // the given events are not compared with each other
        fresh.push_back(event);
    }
    if (fresh.empty()) return;

    for (const DiagnosticEvent& event : fresh) {
        if (event.code == GuardEvent::starting) {
            record_.incident.clear();
        } else if (opensIncident(event.code) && record_.incident.empty()) {
            std::vector<DiagnosticEvent> incident = record_.events;
            incident.push_back(event);
            if (incident.size() > maximumIncident) incident.erase(incident.begin(), incident.end() - maximumIncident);
            record_.incident = std::move(incident);
        }
        record_.events.push_back(event);
    }
    dropBefore(record_.events, cutoff);
    dropBefore(record_.incident, cutoff);
    if (record_.events.size() > maximumEvents) {
        record_.events.erase(record_.events.begin(), record_.events.end() - maximumEvents);
    }
    write();
}

void ConnectionHistory::saveIncidentNow(const AttemptSnapshot& attempt, Date now) {
    load();
    // Loading refuses more than 5 follow-up events as it refuses more than 24 recent ones; storing either would
    // fail every later operation on this file for good.
    if (!attempt.first || attempt.recent.size() > AttemptSnapshot::recentLimit ||
        attempt.followup.size() > AttemptSnapshot::followupLimit) {
        return;
    }
    if (const std::optional<AttemptSnapshot>& stored = record_.attempt) {
        const bool same = stored->id == attempt.id;
        if (same && stored->revision >= attempt.revision) return;
        if (record_.updated && !same && *record_.updated > now) return;
        if (same && record_.updated && now >= *record_.updated && now.secondsSince(*record_.updated) < repeatSeconds &&
            sameLastStep(*stored, attempt)) {
            return;
        }
    }
    if (!std::isfinite(now.secondsSinceReferenceDate()) || attempt.first->durationMs < 0) return;

    Record before = record_;
    if (record_.attempt && record_.attempt->id != attempt.id) {
        record_.previousAttempt = std::move(record_.attempt);
        record_.previousUpdated = record_.updated;
    }
    record_.attempt = attempt;
    record_.updated = now;
    try {
        write();
    } catch (...) {
        // The next operation reads the file again, which drops this change.
        loaded_ = false;
        record_ = std::move(before);
        throw;
    }
}

std::string ConnectionHistory::incidentNow(const std::optional<Uuid>& excluding, Date now) {
    load();
    std::optional<Uuid> latest;
    if (record_.attempt) latest = record_.attempt->id;
    const bool previous = latest == excluding;
    const std::optional<AttemptSnapshot>& taken = previous ? record_.previousAttempt : record_.attempt;
    const std::optional<Date>& saved = previous ? record_.previousUpdated : record_.updated;
    if (!taken || taken->id == excluding || !saved || *saved < now.adding(-keptSeconds)) return {};
    return "previousIncident " + taken->report();
}

std::string ConnectionHistory::reportNow(Date now) {
    load();
    const Date cutoff = now.adding(-keptSeconds);
    auto line = [](const DiagnosticEvent& event) {
        return "\n" + encoding::formatInternetDate(event.time, false) + " " + std::string(caseName(event.code));
    };
    std::string text = "incidentBeforeRecovery:";
    for (const DiagnosticEvent& event : record_.incident) {
        if (event.time >= cutoff) text += line(event);
    }
    text += "\nrecentConnectionEvents:";
    std::vector<const DiagnosticEvent*> recent;
    for (const DiagnosticEvent& event : record_.events) {
        if (event.time >= cutoff) recent.push_back(&event);
    }
    const std::size_t shown = std::min<std::size_t>(recent.size(), AttemptSnapshot::recentLimit);
    for (auto it = recent.end() - static_cast<std::ptrdiff_t>(shown); it != recent.end(); ++it)
        text += line(**it);
    return text;
}

rt::Awaitable<void> ConnectionHistory::add(std::vector<DiagnosticEvent> events, Date now) {
    auto self = shared_from_this();
    auto body = [self, events = std::move(events), now]() -> rt::Awaitable<void> {
        self->addNow(events, now);
        co_return;
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> ConnectionHistory::saveIncident(AttemptSnapshot attempt, Date now) {
    auto self = shared_from_this();
    auto body = [self, attempt = std::move(attempt), now]() -> rt::Awaitable<void> {
        self->saveIncidentNow(attempt, now);
        co_return;
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<std::string> ConnectionHistory::incident(std::optional<Uuid> excluding, Date now) {
    auto self = shared_from_this();
    auto body = [self, excluding, now]() -> rt::Awaitable<std::string> { co_return self->incidentNow(excluding, now); };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<std::string> ConnectionHistory::report(Date now) {
    auto self = shared_from_this();
    auto body = [self, now]() -> rt::Awaitable<std::string> { co_return self->reportNow(now); };
    co_return co_await onActor(std::move(body));
}

}  // namespace tovek
