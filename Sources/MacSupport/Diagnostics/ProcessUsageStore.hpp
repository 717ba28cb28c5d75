#pragma once

// The per-account database of per-process traffic, so that the usage screen can list the programs that used the
// most traffic in a time range, page by page. The core reports ProcessUsageSnapshot records (one row per program,
// 5-minute bucket and core session, counters cumulative within the session); the store keeps, per session, bucket
// and owner, the larger of the stored and the new counters and the newest name. One SQLite file per account,
// "<account key>.sqlite" in the folder "process-usage" of the storage directory, in WAL mode.
//
//     ProcessUsageStore store(runtime.executor(), ProcessUsageStore::fileIn(storage, key));   // throws MacError
//     co_await store.merge(snapshot);                              // all rows or none
//     auto rows = co_await store.read(from, to, 0);                // at most 129, largest total first
//
// Size: at most 64 MiB of pages (the page limit set at every opening); each merge first deletes what is older
// than 31 days, then whole buckets, oldest first, while the used pages pass 56 MiB (never the clock's current
// bucket), before and after writing its rows. A merge that reaches the page limit fails with
// "PROCESS_USAGE_WRITE" and is rolled back.
//
// Errors: MacError, system for SQLite's failures ("PROCESS_USAGE_OPEN", "_SQL", "_PREPARE", "_SCALAR", "_WRITE",
// "_READ"), invalid for refused input ("PROCESS_USAGE_BATCH", "_ROW", "_OFFSET"); creating the folder or setting
// the file's mode fails with the platform's std::system_error. A failed merge leaves the database as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Runtime/Runtime.hpp"

struct sqlite3;

namespace tovek {

// An open SQLite connection; releasing the handle closes it.
class SQLiteHandle {
public:
    explicit SQLiteHandle(sqlite3* database) noexcept : database_(database) {}
    ~SQLiteHandle();
    SQLiteHandle(const SQLiteHandle&) = delete;
    SQLiteHandle& operator=(const SQLiteHandle&) = delete;

    sqlite3* database() const noexcept { return database_; }

private:
    sqlite3* database_;
};

class ProcessUsageStore : public rt::Actor {
    // Actor: its state is touched only on its strand.
public:
    using Clock = std::function<Date()>;  // safe to call from any thread

    static constexpr std::int64_t maximumBytes = 67'108'864;   // the page limit, 64 MiB
    static constexpr std::int64_t pruneBytes = 58'720'256;     // pruning keeps the used pages at most this, 56 MiB
    static constexpr std::int64_t keptSeconds = 2'678'400;     // 31 days
    static constexpr int maximumPrunedBuckets = 128;           // per prune
    static constexpr std::size_t maximumRows = 8'192;          // per snapshot
    static constexpr std::size_t maximumTextCharacters = 160;  // owner and name, in perceived characters
    static constexpr std::int64_t maximumOffset = 1'000'000;
    static constexpr int pageRows = 129;  // rows of one read

    // <storage>/process-usage/<account key>.sqlite
    static std::filesystem::path fileIn(const std::filesystem::path& storage, std::string_view accountKey);

    // Opens (creating when missing) the database `file`: its folder made with mode 0700, the file made 0600
    // before SQLite opens it (so the WAL and shared-memory files take the same mode), WAL mode with NORMAL
    // synchronisation and automatic checkpoints every 256 pages, a busy time-out of 500 ms, the table, the page
    // limit, and the mode 0600 again. `now` is the clock of pruning.
    ProcessUsageStore(
        const rt::any_io_executor& executor, const std::filesystem::path& file, Clock now = [] { return Date::now(); });

    // Writes every row of `snapshot` or none: "PROCESS_USAGE_BATCH" for more than 8,192 rows before anything is
    // done, "PROCESS_USAGE_ROW" for a negative counter or bucket or an owner or name over 160 perceived characters
    // (counted as UnicodeText counts them, the rule by which the meter cuts names), and pruning before and after.
    rt::Awaitable<void> merge(ProcessUsageSnapshot snapshot);

    // The programs' totals over the buckets from the one holding `from` to the one `to` falls in, rounded up to
    // the next bucket boundary: at most 129 rows from `offset` (0 to 1,000,000, else "PROCESS_USAGE_OFFSET"),
    // largest upload plus download first (ties in no defined order). A missing owner or name reads "未识别进程".
    rt::Awaitable<std::vector<ProcessUsageRow>> read(Date from, Date to, std::int64_t offset);

private:
    void mergeNow(const ProcessUsageSnapshot& snapshot);
    std::vector<ProcessUsageRow> readNow(Date from, Date to, std::int64_t offset);
    void prune();
    std::int64_t scalar(const char* sql);
    void execute(const std::string& script);

    SQLiteHandle connection_;
    Clock now_;
};

}  // namespace tovek
