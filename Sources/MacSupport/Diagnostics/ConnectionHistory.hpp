#pragma once

// The per-account journal of what happened to the guard, so that a diagnostic report can show what came before a
// recovery even after the application restarted: the core's events of the last 7 days as they arrive with status
// replies, the events that led up to the last trouble (the incident), and the latest connection attempt's trace
// with the one before it. One JSON file per account, "connection-<account key>.json" in the storage directory,
// at most 131,072 bytes.
//
//     auto history = ConnectionHistory::at(runtime.executor(), storage / ConnectionHistory::fileName(key));
//     co_await history->add(status.events, Date::now());
//     co_await history->saveIncident(attempt, Date::now());
//     std::string text = co_await history->report(Date::now());
//
// The file is read once, before the first operation, and then kept in memory; a file has one history in the
// process (at() hands out the live one), since two would overwrite each other's record.
//
// Errors: MacError::invalid("CONNECTION_HISTORY_SIZE") for a symbolic link, a file that is not regular or is
// above 131,072 bytes, lists over their caps on reading, or an encoding over 131,072 bytes on writing (then
// nothing is written); json::DecodeError and std::system_error pass as they are. While loading fails, every
// operation fails the same way.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "GuardDomain/Status/DiagnosticEvent.hpp"
#include "GuardDomain/Trace/AttemptSnapshot.hpp"
#include "MacSupport/Diagnostics/StoreFile.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The content of a connection history file; optional keys are left out when absent.
struct ConnectionRecord {
    std::vector<DiagnosticEvent> events;             // the core's events of the last 7 days, oldest first, at most 256
    std::vector<DiagnosticEvent> incident;           // the events leading up to the last incident, at most 12
    std::optional<AttemptSnapshot> attempt;          // the latest saved attempt
    std::optional<Date> updated;                     // when `attempt` was saved
    std::optional<AttemptSnapshot> previousAttempt;  // the one saved before it, when that was another attempt
    std::optional<Date> previousUpdated;             // when `previousAttempt` had been saved

    friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionRecord, (), (events, incident, attempt, updated, previousAttempt, previousUpdated))

class ConnectionHistory : public rt::Actor, public std::enable_shared_from_this<ConnectionHistory> {
    // Actor: its state is touched only on its strand.
public:
    using Record = ConnectionRecord;

    static constexpr std::size_t maximumBytes = 131'072;
    static constexpr std::size_t maximumEvents = 256;
    static constexpr std::size_t maximumIncident = 12;
    static constexpr double keptSeconds = 604'800;  // 7 days
    static constexpr double futureSeconds = 60;     // how far ahead of the clock an event may lie
    static constexpr double repeatSeconds = 15;     // a resave of the same attempt within this is one save
    static constexpr std::string_view sizeCode = "CONNECTION_HISTORY_SIZE";

    // "connection-" + account key + ".json". The key is 64 lower-case hexadecimal digits, so the name is plain.
    static std::string fileName(std::string_view accountKey);

    // The history of `file` in this process: the live one when there is one (on the executor it was made on),
    // else a new one on `executor` with an empty record. Reads nothing.
    static std::shared_ptr<ConnectionHistory> at(const rt::any_io_executor& executor,
                                                 const std::filesystem::path& file);

    const std::filesystem::path& file() const noexcept { return file_; }

    // Takes in the core's recent events: those within 7 days before and 60 seconds after `now` that are not stored
    // yet (same time and code). A `starting` event clears the incident; the first `healthFailed`, `sessionLost` or
    // `interrupted` while the incident is empty makes it the stored events up to that one (the last 12). Keeps the
    // last 256 events of the 7 days and writes the file, unless nothing new came. After a failed write the events
    // stay in memory and go to disk with the next write.
    rt::Awaitable<void> add(std::vector<DiagnosticEvent> events, Date now);

    // Keeps `attempt` as the latest attempt (the one before it, when another, becomes the previous attempt) and
    // writes the file. Ignored without a first event, with more than 24 recent or 5 follow-up events, with a first
    // event of negative duration, for a `now` that is not finite, when the stored attempt is the same with a
    // revision at least as high, when another stored attempt was saved after `now`, and when the same attempt was
    // saved less than 15 seconds before with the same last step, outcome and cause. After a failed write the change
    // is dropped: the next operation reads the file again.
    rt::Awaitable<void> saveIncident(AttemptSnapshot attempt, Date now);

    // "previousIncident " + the report of the latest attempt that is not `excluding` (the previous one when the
    // latest is; both absent count as equal), saved within 7 days before `now`; empty otherwise.
    rt::Awaitable<std::string> incident(std::optional<Uuid> excluding, Date now);

    // "incidentBeforeRecovery:", the incident events, "recentConnectionEvents:" and the last 24 stored events,
    // those of the 7 days before `now`, one per line as "<internet date in UTC> <code>".
    rt::Awaitable<std::string> report(Date now);

    // The record of a history file's content. Throws json::DecodeError, and "CONNECTION_HISTORY_SIZE" when a list
    // is over its cap (events, incident, and the attempt's recent and follow-up events).
    static Record decode(ByteView content);

private:
    friend class storefile::OnePerFile<ConnectionHistory>;
    ConnectionHistory(const rt::any_io_executor& executor, std::filesystem::path file)
        : rt::Actor(executor), file_(std::move(file)) {}

    void load();
    void write() const;
    void addNow(const std::vector<DiagnosticEvent>& events, Date now);
    void saveIncidentNow(const AttemptSnapshot& attempt, Date now);
    std::string incidentNow(const std::optional<Uuid>& excluding, Date now);
    std::string reportNow(Date now);

    const std::filesystem::path file_;
    Record record_;
    bool loaded_ = false;
};

}  // namespace tovek
