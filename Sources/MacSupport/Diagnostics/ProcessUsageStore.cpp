/*
 * Stores per-process traffic counters in a SQLite file and sums them per owner for a time range.
 * The public merge and read hop onto the actor's strand and run mergeNow and readNow there, so
 * both share one connection without interleaving. A merge is a single write transaction: prune,
 * upsert each row, prune again, commit, with a rollback on any exception. Opening must come first,
 * since it creates the table and index and sets the page limit that the other methods rely on.
 */
#include "MacSupport/Diagnostics/ProcessUsageStore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "GuardDomain/Format/UnicodeText.hpp"
#include "MacSupport/Diagnostics/StoreFile.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"

namespace tovek {

namespace {

constexpr const char* setUp =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=256; "
    "CREATE TABLE IF NOT EXISTS usage(session TEXT,bucket INTEGER,owner TEXT,name TEXT,up INTEGER,down INTEGER,"
    "PRIMARY KEY(session,bucket,owner)) WITHOUT ROWID; "
    // The primary key leads with the session, so without this index every prune step (the oldest bucket, the
    // deletes by bucket) and every read of a time range scans the whole table: 13 s for one merge near the
    // 56 MiB threshold, with the store's callers waiting.
    "CREATE INDEX IF NOT EXISTS usage_bucket ON usage(bucket);";
// The counters are cumulative within a session, so a conflict keeps the larger value instead of
// adding. With up=500 stored, an incoming 300 leaves 500 and an incoming 800 gives 800, not 1,300,
// so merging the same snapshot twice changes no counter.
constexpr const char* insertRow =
    "INSERT INTO usage VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(session,bucket,owner) DO UPDATE SET "
    "name=excluded.name,up=MAX(up,excluded.up),down=MAX(down,excluded.down)";
// The offset is bound like the buckets, never written into the text.
constexpr const char* selectTotals =
    "SELECT owner,MAX(name),SUM(up),SUM(down) FROM usage WHERE bucket>=?1 AND bucket<?2 GROUP BY owner "
    "ORDER BY SUM(up)+SUM(down) DESC LIMIT 129 OFFSET ?3";
constexpr std::string_view unknownName = "未识别进程";

[[noreturn]] void systemFailure(std::string_view code) { throw MacError::system(code); }

class Statement {
public:
    Statement(sqlite3* database, const char* sql) {
        // An SQL text with nothing to run prepares as SQLITE_OK with a null statement, hence the
        // second test. The destructor does not run when a constructor throws, so the failure
        // branch finalizes by hand; finalizing null does nothing.
        if (sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr) != SQLITE_OK || statement_ == nullptr) {
            sqlite3_finalize(statement_);
            systemFailure(code::PROCESS_USAGE_PREPARE);
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const noexcept { return statement_; }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    void bind(int index, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before
        // step.
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(statement_); }
    // A stepped statement refuses new bindings until it is reset, so this must run between two
    // rows.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(statement_, column);
        if (value == nullptr) return std::string(unknownName);
        // The byte count is asked for after the text, so it describes the UTF-8 form just fetched.
        return std::string(reinterpret_cast<const char*>(value),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Whole seconds since 1970, toward zero; dates beyond any bucket saturate, so bucket arithmetic never overflows.
std::int64_t wholeSeconds(Date date) {
    // Less than half the int64 maximum of about 9.2e18, which leaves room for readNow to add
    // almost a bucket when rounding up.
    constexpr double limit = 4.0e18;
    double seconds = std::trunc(date.unixSeconds());
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(seconds)) return 0;
    if (seconds > limit) return static_cast<std::int64_t>(limit);
    if (seconds < -limit) return static_cast<std::int64_t>(-limit);
    return static_cast<std::int64_t>(seconds);
}

std::int64_t bucketOf(Date date) { return wholeSeconds(date) / ProcessTrafficTotal::kBucketSeconds; }

sqlite3* openDatabase(const std::filesystem::path& file) {
    storefile::makeDirectories(file.parent_path());
    // SQLite gives the WAL and shared-memory files the database file's mode, so that mode is set first.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) systemFailure(code::PROCESS_USAGE_OPEN);
    ::close(fd);
    sqlite3* database = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // SQLite usually hands back a handle even when opening fails, so the failure path has to close
    // it too.
    if (sqlite3_open_v2(file.c_str(), &database, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(database);
        systemFailure(code::PROCESS_USAGE_OPEN);
    }
    return database;
}

}  // namespace

SQLiteHandle::~SQLiteHandle() { sqlite3_close_v2(database_); }

std::filesystem::path ProcessUsageStore::fileIn(const std::filesystem::path& storage, std::string_view accountKey) {
    return storage / "process-usage" / (std::string(accountKey) + ".sqlite");
}

ProcessUsageStore::ProcessUsageStore(const rt::any_io_executor& executor, const std::filesystem::path& file, Clock now)
    : rt::Actor(executor), connection_(openDatabase(file)), now_(std::move(now)) {
    // Set before the first statement, so that the setup itself waits for a lock held by another
    // connection.
    sqlite3_busy_timeout(connection_.database(), 500);
    execute(setUp);
    // SQLite keeps this limit per connection, not in the file. With 4,096-byte pages it comes to
    // 67,108,864 / 4,096 = 16,384 pages.
    execute("PRAGMA max_page_count=" + std::to_string(maximumBytes / scalar("PRAGMA page_size")));
    // The mode given when opening applies only to a newly created file; this also corrects one
    // that already existed.
    if (::chmod(file.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
    }
}

void ProcessUsageStore::execute(const std::string& script) {
    if (sqlite3_exec(connection_.database(), script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        systemFailure(code::PROCESS_USAGE_SQL);
    }
}

std::int64_t ProcessUsageStore::scalar(const char* sql) {
    Statement statement(connection_.database(), sql);
    if (statement.step() != SQLITE_ROW) systemFailure(code::PROCESS_USAGE_SCALAR);
    return sqlite3_column_int64(statement.get(), 0);
}

// Runs inside mergeNow's transaction, so its deletions are undone when the merge fails.
void ProcessUsageStore::prune() {
    const Date now = now_();
    // The bucket containing the cutoff is kept whole; only those entirely before it go.
    execute("DELETE FROM usage WHERE bucket<" + std::to_string(bucketOf(now.adding(-double(keptSeconds)))));
    const std::int64_t current = bucketOf(now);
    for (int round = 0; round < maximumPrunedBuckets; ++round) {
        std::int64_t pages = scalar("PRAGMA page_count");
        std::int64_t free = scalar("PRAGMA freelist_count");
        std::int64_t pageSize = scalar("PRAGMA page_size");
        // Deleted rows leave their pages on the free list while the file keeps its size. Without
        // subtracting those, the loop would see no progress and go on deleting buckets.
        if ((pages - free) * pageSize <= pruneBytes) return;
        std::int64_t oldest = scalar("SELECT COALESCE(MIN(bucket),0) FROM usage");
        if (oldest >= current) return;
        execute("DELETE FROM usage WHERE bucket=" + std::to_string(oldest));
    }
}

void ProcessUsageStore::mergeNow(const ProcessUsageSnapshot& snapshot) {
    if (snapshot.totals.size() > maximumRows) throw MacError::invalid(code::PROCESS_USAGE_BATCH);
    // Takes the write lock at once, so contention shows up here, before the try block, when there
    // is nothing to roll back.
    execute("BEGIN IMMEDIATE");
    try {
        prune();
        {
            // The inner scope finalizes the statement before the second prune and the commit, and
            // on an exception before the rollback.
            Statement insert(connection_.database(), insertRow);
            const std::string session = snapshot.session.string();
            for (const ProcessTrafficTotal& row : snapshot.totals) {
                // Exactly 160 characters still pass. One bad row discards the whole snapshot,
                // including rows already inserted.
                if (row.upload < 0 || row.download < 0 || row.bucket < 0 ||
                    UnicodeText::characterCount(row.owner) > maximumTextCharacters ||
                    UnicodeText::characterCount(row.name) > maximumTextCharacters) {
                    throw MacError::invalid(code::PROCESS_USAGE_ROW);
                }
                insert.bind(1, session);
                insert.bind(2, row.bucket);
                insert.bind(3, row.owner);
                insert.bind(4, row.name);
                insert.bind(5, row.upload);
                insert.bind(6, row.download);
                if (insert.step() != SQLITE_DONE) systemFailure(code::PROCESS_USAGE_WRITE);
                insert.reset();
            }
        }
        // Also removes rows just written whose buckets are already past the retention period.
        prune();
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(connection_.database(), "ROLLBACK", nullptr, nullptr, nullptr);  // its own failure is ignored
        throw;
    }
}

std::vector<ProcessUsageRow> ProcessUsageStore::readNow(Date from, Date to, std::int64_t offset) {
    if (offset < 0 || offset > maximumOffset) throw MacError::invalid(code::PROCESS_USAGE_OFFSET);
    Statement select(connection_.database(), selectTotals);
    select.bind(1, bucketOf(from));
    // The upper bound is exclusive and rounded up. With 300-second buckets, from=650 and to=1,200
    // give 2 and 4, reading buckets 2 and 3; to=1,201 gives 5 and adds bucket 4.
    select.bind(2, (wholeSeconds(to) + ProcessTrafficTotal::kBucketSeconds - 1) / ProcessTrafficTotal::kBucketSeconds);
    select.bind(3, offset);
    std::vector<ProcessUsageRow> rows;
    int status = SQLITE_ROW;
    while ((status = select.step()) == SQLITE_ROW) {
        rows.push_back({select.text(0), select.text(1), sqlite3_column_int64(select.get(), 2),
                        sqlite3_column_int64(select.get(), 3)});
    }
    // The loop also ends on an error, so rows gathered before a failure are dropped, not returned
    // as a short page.
    if (status != SQLITE_DONE) systemFailure(code::PROCESS_USAGE_READ);
    return rows;
}

rt::Awaitable<void> ProcessUsageStore::merge(ProcessUsageSnapshot snapshot) {
    // The closure owns the snapshot, so the work does not depend on this function's parameter. The
    // body never suspends between BEGIN and COMMIT, which keeps other calls on the strand out of
    // the transaction.
    auto body = [this, snapshot = std::move(snapshot)]() -> rt::Awaitable<void> {
        mergeNow(snapshot);
        co_return;
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<std::vector<ProcessUsageRow>> ProcessUsageStore::read(Date from, Date to, std::int64_t offset) {
    auto body = [this, from, to, offset]() -> rt::Awaitable<std::vector<ProcessUsageRow>> {
        co_return readNow(from, to, offset);
    };
    co_return co_await onActor(std::move(body));
}

}  // namespace tovek
