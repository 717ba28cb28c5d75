// The usage database under the load it sees while the tunnel runs: a merge of a full 8,192-row snapshot into a
// database just over the 56 MiB prune threshold (so the merge prunes old buckets first), and a 31-day read of
// the programs' totals. Each is timed through the store and beside it the same SQL run by SQLite's own shell
// (/usr/bin/sqlite3) on a copy of the same file in the same run; the shell's start-up, measured on its own, is
// taken off its figures.
//
//     usage_db_bench [rounds] [--without-bucket-index]
//
// rounds: default 3, the median is printed. --without-bucket-index drops the store's index on the bucket column
// before both copies are made (the primary key leads with the session, so without it each of the prune's
// per-bucket deletes and minimum reads scans the table), to show what the index changes.

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "MacSupport/Diagnostics/ProcessUsageStore.hpp"
#include "MacSupport/UsageDatabase/UsageDatabaseSupport.hpp"
#include "Platform/Process/ChildProcess.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* shell = "/usr/bin/sqlite3";
const Date now = Date::fromUnixSeconds(1'788'000'000);  // 2026-08-29
const std::int64_t currentBucket = static_cast<std::int64_t>(now.unixSeconds()) / 300;
constexpr std::int64_t keptBuckets = ProcessUsageStore::keptSeconds / 300;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Fills a database made by the store (without its bucket index when asked) with 30 days of rows, 48 programs per
// bucket, until the used pages pass the prune threshold.
void populate(const std::filesystem::path& file, bool withoutBucketIndex) {
    rt::Runtime runtime;
    {
        ProcessUsageStore made(runtime.executor(), file, [] { return now; });
    }
    fixtures::Peek peek(file);
    if (withoutBucketIndex) {
        peek.run("DROP INDEX usage_bucket");
        std::printf("without the index on bucket\n");
    }
    peek.run("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peek.get(), "INSERT INTO usage VALUES(?1,?2,?3,?4,?5,?6)", -1, &insert, nullptr);
    std::int64_t rows = 0;
    for (int session = 0; peek.usedBytes() <= ProcessUsageStore::pruneBytes; ++session) {
        const std::string id = Uuid::random().string();
        for (std::int64_t bucket = currentBucket - keptBuckets + 300; bucket < currentBucket - 12; ++bucket) {
            for (int k = 0; k < 48; ++k, ++rows) {
                const std::int64_t program = (bucket * 7 + k) % 2000;
                const std::string owner = fixtures::ownerKey(static_cast<std::uint64_t>(program));
                const std::string name = "Program " + std::to_string(program) + ".app helper";
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 2, bucket);
                sqlite3_bind_text(insert, 3, owner.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 5, 1000 + rows % 7919);
                sqlite3_bind_int64(insert, 6, 50'000 + rows % 104'729);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            if (bucket % 64 == 0 && peek.usedBytes() > ProcessUsageStore::pruneBytes) break;
        }
    }
    sqlite3_finalize(insert);
    peek.run("COMMIT");
    peek.run("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("database: %lld rows, %.1f MiB of pages in use (threshold %.1f MiB)\n",
                static_cast<long long>(peek.number("SELECT COUNT(*) FROM usage")), peek.usedBytes() / 1048576.0,
                ProcessUsageStore::pruneBytes / 1048576.0);
}

std::set<std::int64_t> buckets(const std::filesystem::path& file) {
    fixtures::Peek peek(file);
    std::set<std::int64_t> found;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(peek.get(), "SELECT DISTINCT bucket FROM usage", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        found.insert(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return found;
}

// Milliseconds the shell takes over `script` on `file`, from its start to its end.
double runShell(const std::filesystem::path& file, const std::filesystem::path& script) {
    int input = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    platform::ChildProcess child(
        {.executable = shell, .arguments = {"-batch", "-bail", file.string()}, .standardInput = input});
    const Clock::time_point start = Clock::now();
    child.start();
    pollfd entry{child.pidfd(), POLLIN, 0};
    ::poll(&entry, 1, -1);
    const double elapsed = millisecondsSince(start);
    ::close(input);
    if (child.reap() != 0) {
        std::fprintf(stderr, "sqlite3 failed on %s\n", script.c_str());
        std::exit(1);
    }
    return elapsed;
}

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string openingPragmas() {
    return "PRAGMA busy_timeout=500;\nPRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
           "PRAGMA wal_autocheckpoint=256;\nPRAGMA max_page_count=" +
           std::to_string(ProcessUsageStore::maximumBytes / 4096) + ";\n";
}

// The statements of one prune: the 31-day cut, then the size loop's reads and deletes of `deleted`.
std::string pruneScript(const std::vector<std::int64_t>& deleted) {
    std::string sql = "DELETE FROM usage WHERE bucket<" + std::to_string(currentBucket - keptBuckets) + ";\n";
    const std::string check = "PRAGMA page_count; PRAGMA freelist_count; PRAGMA page_size;\n";
    for (std::int64_t bucket : deleted) {
        sql += check +
               "SELECT COALESCE(MIN(bucket),0) FROM usage;\nDELETE FROM usage WHERE bucket=" + std::to_string(bucket) +
               ";\n";
    }
    return sql + check;
}

std::string mergeScript(const ProcessUsageSnapshot& snapshot, const std::vector<std::int64_t>& deleted) {
    std::string sql = openingPragmas() + "BEGIN IMMEDIATE;\n" + pruneScript(deleted);
    const std::string session = quoted(snapshot.session.string());
    for (const ProcessTrafficTotal& row : snapshot.totals) {
        sql += "INSERT INTO usage VALUES(" + session + "," + std::to_string(row.bucket) + "," + quoted(row.owner) +
               "," + quoted(row.name) + "," + std::to_string(row.upload) + "," + std::to_string(row.download) +
               ") ON CONFLICT(session,bucket,owner) DO UPDATE SET name=excluded.name,up=MAX(up,excluded.up),"
               "down=MAX(down,excluded.down);\n";
    }
    return sql + pruneScript({}) + "COMMIT;\n";
}

std::string readScript(Date from, Date to) {
    const std::int64_t first = static_cast<std::int64_t>(from.unixSeconds()) / 300;
    const std::int64_t end = (static_cast<std::int64_t>(to.unixSeconds()) + 299) / 300;
    return openingPragmas() +
           "SELECT owner,MAX(name),SUM(up),SUM(down) FROM usage WHERE bucket>=" + std::to_string(first) +
           " AND bucket<" + std::to_string(end) +
           " GROUP BY owner ORDER BY SUM(up)+SUM(down) DESC LIMIT 129 OFFSET 0;\n";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool withoutBucketIndex = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--without-bucket-index") {
            withoutBucketIndex = true;
        } else {
            rounds = std::max(1, std::atoi(argv[i]));
        }
    }
    if (!std::filesystem::exists(shell)) {
        std::fprintf(stderr, "usage_db_bench needs %s (Debian package sqlite3)\n", shell);
        return 1;
    }
    testsupport::TemporaryDirectory scratch{"tv-usage-bench"};
    const auto pristine = scratch.path() / "pristine.sqlite";
    populate(pristine, withoutBucketIndex);
    if (fixtures::Peek(pristine).number("PRAGMA page_size") != 4096) {
        std::fprintf(stderr, "the scripts assume pages of 4,096 bytes\n");
        return 1;
    }
    const auto ours = scratch.path() / "store.sqlite";
    const auto theirs = scratch.path() / "shell.sqlite";
    const ProcessUsageSnapshot snapshot = fixtures::wideSnapshot(Uuid::random(), currentBucket, 8192, 5000, 4096, 40);
    const Date from = now.adding(-double(ProcessUsageStore::keptSeconds));

    write(scratch.path() / "startup.sql", openingPragmas());
    write(scratch.path() / "read.sql", readScript(from, now));
    std::vector<double> storeMerge, shellMerge, storeRead, shellRead, startup;
    std::size_t pruned = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& copy : {ours, theirs}) {
            std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(copy.string() + "-wal");
            std::filesystem::remove(copy.string() + "-shm");
        }
        const std::set<std::int64_t> before = buckets(ours);
        rt::Runtime runtime;
        {
            ProcessUsageStore store(runtime.executor(), ours, [] { return now; });
            Clock::time_point start = Clock::now();
            rt::blockOn(runtime, store.merge(snapshot));
            storeMerge.push_back(millisecondsSince(start));
            std::vector<ProcessUsageRow> rows;
            for (int i = 0; i < 5; ++i) {
                start = Clock::now();
                rows = rt::blockOn(runtime, store.read(from, now, 0));
                storeRead.push_back(millisecondsSince(start));
            }
            if (rows.size() != 129) {
                std::fprintf(stderr, "the read gave %zu rows\n", rows.size());
                return 1;
            }
        }
        const std::set<std::int64_t> after = buckets(ours);
        std::vector<std::int64_t> deleted;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(deleted));
        pruned = deleted.size();
        write(scratch.path() / "merge.sql", mergeScript(snapshot, deleted));

        startup.push_back(runShell(theirs, scratch.path() / "startup.sql"));
        shellMerge.push_back(runShell(theirs, scratch.path() / "merge.sql"));
        if (buckets(theirs) != after) {
            std::fprintf(stderr, "the shell's merge left other buckets than the store's\n");
            return 1;
        }
        for (int i = 0; i < 5; ++i)
            shellRead.push_back(runShell(theirs, scratch.path() / "read.sql"));
    }
    const double start = median(startup);
    const double mergeOurs = median(storeMerge), mergeTheirs = median(shellMerge) - start;
    const double readOurs = median(storeRead), readTheirs = median(shellRead) - start;
    std::printf("merge of 8,192 rows, pruning %zu buckets first: store %.1f ms, sqlite3 %.1f ms, ratio %.2f\n", pruned,
                mergeOurs, mergeTheirs, mergeOurs / mergeTheirs);
    std::printf("31-day read, 129 rows: store %.1f ms, sqlite3 %.1f ms, ratio %.2f\n", readOurs, readTheirs,
                readOurs / readTheirs);
    std::printf("(medians of %d rounds; the shell's start-up, %.1f ms, taken off its figures)\n", rounds, start);
    return 0;
}
