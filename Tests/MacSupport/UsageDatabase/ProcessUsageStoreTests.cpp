/*
 * Exercises the SQLite store that keeps per-process traffic totals in five-minute buckets. The
 * fixture opens a store on a temporary file with a clock the tests can move; snapshots go in
 * through merge(), come back through read(), and the file is also inspected directly with Peek.
 * Merges validate the whole snapshot, write it and prune old buckets, so the tests move the clock
 * and merge again to see rows disappear. Reads sum rows per owner over a range of buckets and
 * return them in pages, largest total first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../Diagnostics/StoreTestSupport.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "MacSupport/Diagnostics/ProcessUsageStore.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "UsageDatabaseSupport.hpp"

using namespace tovek;
using fixtures::storeError;

namespace {

// The result is dereferenced unchecked, so the text must be a valid date in whole seconds.
Date at(const char* text) {
    return *encoding::parseInternetDate(text, {.fraction = encoding::FractionalSeconds::forbidden});
}
// A bucket is the Unix time divided by 300, rounded down: 2026-03-01T10:00:00Z is 1,772,359,200 s
// and so bucket 5,907,864, which lasts until 10:05:00.
std::int64_t bucketAt(const char* text) { return static_cast<std::int64_t>(at(text).unixSeconds()) / 300; }

const Uuid sessionA = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid sessionB = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");
// Owners are 64 characters long, the length of a hexadecimal SHA-256 key.
const std::string firefox(64, 'f');
const std::string curl(64, 'c');

// Each call makes a new snapshot id, so sending the same id twice takes merging one snapshot
// object twice.
ProcessUsageSnapshot snapshot(const Uuid& session, std::vector<ProcessTrafficTotal> totals) {
    return {Uuid::random(), session, std::move(totals)};
}

// Member order matters: the store's initialiser calls open(), which uses the runtime, file and
// clock, so these must be declared before it. Destruction runs in reverse, closing the store
// before the scratch folder and the runtime go away.
class ProcessUsageStoreTest : public ::testing::Test {
protected:
    rt::Runtime runtime;
    testsupport::TemporaryDirectory scratch{"tv-usage"};
    std::filesystem::path file = ProcessUsageStore::fileIn(scratch.path() / "storage", std::string(64, 'a'));
    // Held as seconds since the reference date, not Unix time, because that is what the Date
    // constructor in open() takes.
    std::shared_ptr<std::atomic<double>> clock =
        std::make_shared<std::atomic<double>>(at("2026-03-01T10:00:00Z").secondsSinceReferenceDate());
    std::unique_ptr<ProcessUsageStore> store = open();

    std::unique_ptr<ProcessUsageStore> open() {
        // The lambda copies the shared pointer, so a store opened later still follows the same
        // clock, and changing the value moves time for a store that is already open.
        auto now = [clock = clock] { return Date(clock->load()); };
        return std::make_unique<ProcessUsageStore>(runtime.executor(), file, now);
    }
    void merge(ProcessUsageSnapshot s) { rt::blockOn(runtime, store->merge(std::move(s))); }
    std::vector<ProcessUsageRow> read(Date from, Date to, std::int64_t offset = 0) {
        return rt::blockOn(runtime, store->read(from, to, offset));
    }
    // 1e10 seconds is about 317 years either side of the reference date, so the range takes in
    // each bucket used here. The result is still a single page, not necessarily all owners.
    std::vector<ProcessUsageRow> readAll() { return read(Date(-1e10), Date(1e10)); }
    // Counts stored rows in the file itself, where read() would merge sessions and buckets into
    // one row per owner.
    std::int64_t rows() { return fixtures::Peek(file).number("SELECT COUNT(*) FROM usage"); }
};

TEST_F(ProcessUsageStoreTest, OpeningMakesAPrivateWalDatabaseAndReopens) {
    EXPECT_EQ(file, scratch.path() / "storage" / "process-usage" / (std::string(64, 'a') + ".sqlite"));
    EXPECT_EQ(fixtures::modeOf(file.parent_path()), 0700);
    EXPECT_EQ(fixtures::modeOf(file.parent_path().parent_path()), 0700);
    // Committing a row first ensures there is write-ahead log content to check; SQLite normally
    // removes the -wal and -shm files once the last connection closes.
    merge(snapshot(sessionA, {{firefox, "firefox", 1, 2, bucketAt("2026-03-01T09:00:00Z")}}));
    EXPECT_EQ(fixtures::modeOf(file), 0600);
    // The companion files take the database file's mode.
    EXPECT_EQ(fixtures::modeOf(file.string() + "-wal"), 0600);
    EXPECT_EQ(fixtures::modeOf(file.string() + "-shm"), 0600);
    fixtures::Peek peek(file);
    EXPECT_EQ(peek.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(peek.text("SELECT session FROM usage"), "AAAAAAAA-0000-4000-8000-000000000001");
    // Closes the first store before the second opens. Assigning open() directly would construct
    // the new store while the old one still held the file.
    store.reset();
    store = open();
    EXPECT_EQ(readAll(), (std::vector<ProcessUsageRow>{{firefox, "firefox", 1, 2}}));

    // A folder where the file should be cannot be opened.
    std::filesystem::path folder = scratch.path() / "folder.sqlite";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(storeError([&] { ProcessUsageStore(runtime.executor(), folder); }), "system:PROCESS_USAGE_OPEN");
}

// The prune (the oldest bucket, deletes by bucket) and the reads of a time range find their rows through the bucket
// index: a scan of the whole table took 13 s per merge near the prune threshold.
TEST_F(ProcessUsageStoreTest, PruneAndReadsUseTheBucketIndexNotATableScan) {
    merge(snapshot(sessionA, {{firefox, "firefox", 1, 2, bucketAt("2026-03-01T09:00:00Z")}}));
    fixtures::Peek peek(file);
    // EXPLAIN QUERY PLAN describes a statement without running it, so the DELETEs below remove
    // nothing. Column 3 holds the readable detail of each step, which names the index in use.
    auto plan = [&](const std::string& sql) {
        std::string details;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(peek.get(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &statement, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            details += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
            details += "; ";
        }
        sqlite3_finalize(statement);
        return details;
    };
    for (const std::string sql : {"SELECT COALESCE(MIN(bucket),0) FROM usage", "DELETE FROM usage WHERE bucket=5",
                                  "DELETE FROM usage WHERE bucket<5",
                                  "SELECT owner,SUM(up) FROM usage WHERE bucket>=1 AND bucket<9 GROUP BY owner"}) {
        const std::string details = plan(sql);
        EXPECT_NE(details.find("usage_bucket"), std::string::npos) << sql << ": " << details;
    }
}

TEST_F(ProcessUsageStoreTest, MergingKeepsTheLargerCounterAndTheNewestName) {
    const std::int64_t b = bucketAt("2026-03-01T09:00:00Z");
    const ProcessUsageSnapshot first = snapshot(sessionA, {{firefox, "firefox", 100, 200, b}, {curl, "curl", 5, 5, b}});
    merge(first);
    // Counters are running totals, so a resent snapshot must not add up: firefox stays at 100 and
    // 200.
    merge(first);
    EXPECT_EQ(readAll(), (std::vector<ProcessUsageRow>{{firefox, "firefox", 100, 200}, {curl, "curl", 5, 5}}));
    // Each counter is compared separately: upload stays at 100 because 50 is smaller, download
    // rises from 200 to 300, and the name is replaced.
    merge(snapshot(sessionA, {{firefox, "Firefox Nightly", 50, 300, b}}));
    EXPECT_EQ(readAll()[0], (ProcessUsageRow{firefox, "Firefox Nightly", 100, 300}));
    // Another session or bucket is another row; a read sums them per owner.
    merge(snapshot(sessionB, {{firefox, "Firefox Nightly", 1, 1, b}, {curl, "curl", 1000, 0, b + 1}}));
    // Firefox sums to 100 + 1 and 300 + 1, 402 in total; curl sums to 5 + 1000 and 5 + 0, 1010 in
    // total, so curl now comes first.
    EXPECT_EQ(readAll(),
              (std::vector<ProcessUsageRow>{{curl, "curl", 1005, 5}, {firefox, "Firefox Nightly", 101, 301}}));
    // Rows are distinct by session, bucket and owner: two from session A, and two from session B,
    // one of them in the next bucket.
    EXPECT_EQ(rows(), 4);
}

TEST_F(ProcessUsageStoreTest, RefusedSnapshotsLeaveTheDatabaseAsItWas) {
    const std::int64_t b = bucketAt("2026-03-01T09:00:00Z");
    merge(snapshot(sessionA, {{firefox, "firefox", 1, 1, b}}));
    const std::string tooLong(161, 'x');
    struct Case {
        const char* name;
        ProcessUsageSnapshot snapshot;
        std::string expected;
    };
    // The row cases put a valid curl row ahead of the bad one, so a merge that wrote rows before
    // checking them all would leave curl behind and fail the read below.
    std::vector<Case> cases = {
        {"8,193 rows", fixtures::wideSnapshot(sessionA, b, 8193, 1, 7), "invalid:PROCESS_USAGE_BATCH"},
        {"a negative download", snapshot(sessionA, {{curl, "curl", 9, 9, b}, {firefox, "f", 9, -1, b}}),
         "invalid:PROCESS_USAGE_ROW"},
        {"a negative upload", snapshot(sessionA, {{curl, "curl", 9, 9, b}, {firefox, "f", -1, 9, b}}),
         "invalid:PROCESS_USAGE_ROW"},
        {"a negative bucket", snapshot(sessionA, {{curl, "curl", 9, 9, b}, {firefox, "f", 9, 9, -1}}),
         "invalid:PROCESS_USAGE_ROW"},
        {"a name of 161 characters", snapshot(sessionA, {{curl, "curl", 9, 9, b}, {firefox, tooLong, 9, 9, b}}),
         "invalid:PROCESS_USAGE_ROW"},
        {"an owner of 161 characters", snapshot(sessionA, {{curl, "curl", 9, 9, b}, {tooLong, "f", 9, 9, b}}),
         "invalid:PROCESS_USAGE_ROW"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storeError(runtime, store->merge(std::move(c.snapshot))), c.expected);
        EXPECT_EQ(readAll(), (std::vector<ProcessUsageRow>{{firefox, "firefox", 1, 1}}));
    }
    // 8,192 rows and 160 characters are taken.
    merge(fixtures::wideSnapshot(sessionA, b, 8192, 1, 7, 160));
    // The 8,192 new rows plus the firefox row stored at the start.
    EXPECT_EQ(rows(), 8193);
}

// The meter cuts names after 160 perceived characters with the same function the merge counts with, so what it
// cuts is never refused, however many bytes or code points a character takes. The names below go the way a real
// process's name goes: cut, carried in the snapshot's JSON, merged. (Taking them from a real process's socket
// snapshot belongs with the meter's tests.)
TEST_F(ProcessUsageStoreTest, NamesCutByTheMeterAreMergedWhateverTheirCharactersTake) {
    std::string accented;
    for (int i = 0; i < 170; ++i)
        accented += "e\xCC\x81";  // e + U+0301: one character, two code points
    std::string chinese;
    for (int i = 0; i < 200; ++i)
        chinese += "\xE4\xB8\xAD";  // 中
    // 204 characters once the invalid byte is replaced, so this name is both repaired and cut.
    const std::string invalid = "bad\xFF" + std::string(200, 'z');
    const std::int64_t b = bucketAt("2026-03-01T09:00:00Z");

    EXPECT_EQ(storeError(runtime, store->merge(snapshot(sessionA, {{firefox, accented, 1, 1, b}}))),
              "invalid:PROCESS_USAGE_ROW")
        << "uncut, 170 characters";
    std::vector<ProcessTrafficTotal> totals;
    std::vector<std::string> cut;
    for (const std::string* raw : std::initializer_list<const std::string*>{&accented, &chinese, &invalid}) {
        cut.push_back(UnicodeText::prefix(*raw, ProcessUsageStore::maximumTextCharacters));
        // Uploads of 10, 9 and 8 make the totals strictly decreasing. Reads return the largest
        // total first, so the stored rows line up with the order of cut.
        totals.push_back({fixtures::ownerKey(totals.size()), cut.back(), 10 - std::int64_t(totals.size()), 0, b});
    }
    EXPECT_EQ(cut[0].size(), 160u * 3) << "320 code points";
    EXPECT_EQ(cut[1].size(), 160u * 3);
    EXPECT_EQ(cut[2].substr(0, 6), "bad\xEF\xBF\xBD") << "0xFF repaired to U+FFFD";
    const std::string wire = json::encode(snapshot(sessionA, totals));
    merge(json::decode<ProcessUsageSnapshot>(wire));
    const std::vector<ProcessUsageRow> stored = readAll();
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(stored[i].name, cut[i]);
}

TEST_F(ProcessUsageStoreTest, OldBucketsGoAtTheNextMergeEvenAnEmptyOne) {
    const std::int64_t now = bucketAt("2026-03-01T10:00:00Z");
    // 2,678,400 seconds is 31 days, or 8,928 buckets. The cutoff bucket itself is kept and the one
    // before it is deleted.
    const std::int64_t cutoff = now - 2'678'400 / 300;
    merge(snapshot(sessionA, {{firefox, "old", 1, 1, cutoff - 1}, {curl, "edge", 1, 1, cutoff}}));
    EXPECT_EQ(rows(), 1) << "the merge's own old row is pruned after writing";
    // One bucket later the cutoff has moved past the edge row. The empty merge writes nothing but
    // still prunes.
    clock->store(clock->load() + 300);
    merge(snapshot(sessionA, {}));
    EXPECT_EQ(rows(), 0);
}

TEST_F(ProcessUsageStoreTest, AReadCoversTheBucketsFromTheStartRoundedDownToTheEndRoundedUp) {
    std::vector<ProcessTrafficTotal> totals;
    for (const char* start :
         {"2026-03-01T09:55:00Z", "2026-03-01T10:00:00Z", "2026-03-01T10:05:00Z", "2026-03-01T10:10:00Z"}) {
        totals.push_back({firefox, "firefox", 1, 0, bucketAt(start)});
        // The size is read after the push, so the uploads are 2, 4, 8 and 16. As distinct powers
        // of two, any sum shows exactly which buckets were read.
        totals.back().upload = std::int64_t(1) << totals.size();
    }
    merge(snapshot(sessionA, totals));
    // 10:02 rounds down to 10:00 and 10:07 rounds up to 10:10, which takes in the 10:00 and 10:05
    // buckets, 4 + 8.
    EXPECT_EQ(read(at("2026-03-01T10:02:00Z"), at("2026-03-01T10:07:00Z")),
              (std::vector<ProcessUsageRow>{{firefox, "firefox", 4 + 8, 0}}));
    EXPECT_EQ(read(at("2026-03-01T10:00:00Z"), at("2026-03-01T10:05:00Z")),
              (std::vector<ProcessUsageRow>{{firefox, "firefox", 4, 0}}))
        << "an end on a boundary takes nothing of the bucket it starts";
    EXPECT_TRUE(read(at("2026-03-01T11:00:00Z"), at("2026-03-01T12:00:00Z")).empty());
}

TEST_F(ProcessUsageStoreTest, ReadsPageBy129LargestTotalFirstWithABoundOffset) {
    const std::int64_t b = bucketAt("2026-03-01T09:00:00Z");
    std::vector<ProcessTrafficTotal> totals;
    for (int i = 0; i < 300; ++i)
        totals.push_back({fixtures::ownerKey(i), "p", i, 1000 - 2 * i, b});
    merge(snapshot(sessionA, totals));
    std::vector<ProcessUsageRow> page = readAll();
    ASSERT_EQ(page.size(), 129u);
    EXPECT_EQ(page.front().owner, fixtures::ownerKey(0));  // total 1000
    EXPECT_EQ(page.back().owner, fixtures::ownerKey(128));
    // Offset 258 skips two full pages of 129, leaving 300 - 258 = 42 owners.
    EXPECT_EQ(read(Date(-1e10), Date(1e10), 258).size(), 42u);
    EXPECT_EQ(read(Date(-1e10), Date(1e10), 258).front().owner, fixtures::ownerKey(258));
    // 1,000,000 is the largest offset accepted. Running past the last owner is an empty page,
    // while the offsets below are refused as errors.
    EXPECT_TRUE(read(Date(-1e10), Date(1e10), 1'000'000).empty());
    for (std::int64_t offset : {std::int64_t(1'000'001), std::int64_t(-1), std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(storeError(runtime, store->read(Date(-1e10), Date(1e10), offset)), "invalid:PROCESS_USAGE_OFFSET");
    }
}

// (The owner is part of the primary key of a table without row ids, so SQLite never lets it be missing.)
TEST_F(ProcessUsageStoreTest, AMissingNameReadsAsTheUnknownProgram) {
    // Written directly to the table, with the name left NULL. Bucket 1 is far older than the
    // 31-day cutoff, but pruning belongs to merges, so the read still returns it.
    fixtures::Peek(file).run("INSERT INTO usage VALUES('S',1,'" + curl + "',NULL,5,5)");
    EXPECT_EQ(readAll(), (std::vector<ProcessUsageRow>{{curl, "未识别进程", 5, 5}}));
}

TEST_F(ProcessUsageStoreTest, ALockHeldElsewhereFailsTheMergeAfterTheBusyTimeOut) {
    fixtures::Peek other(file);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
    // store's merge cannot start writing.
    other.run("BEGIN IMMEDIATE");
    EXPECT_EQ(storeError(runtime, store->merge(snapshot(sessionA, {{firefox, "f", 1, 1, 1}}))),
              "system:PROCESS_USAGE_SQL");
    other.run("ROLLBACK");
    // The same store is used again without reopening, which shows that the failed merge left its
    // connection usable.
    merge(snapshot(sessionA, {{firefox, "f", 1, 1, bucketAt("2026-03-01T09:00:00Z")}}));
    EXPECT_EQ(rows(), 1);
}

// The database never passes 64 MiB of pages: a merge that would is rolled back, and once time has moved on,
// pruning frees whole buckets, oldest first, and the store takes rows again.
TEST_F(ProcessUsageStoreTest, SlowFillingTheCapRollsBackAndPruningRecovers) {
    const std::int64_t current = bucketAt("2026-03-01T10:00:00Z");
    std::uint64_t owner = 0;
    // The owner counter moves on by 8,192 per batch, so each merge inserts new rows. Repeated
    // owners would just update existing rows and the file would stop growing.
    auto batch = [&](std::int64_t bucket) {
        auto s = fixtures::wideSnapshot(sessionA, bucket, 8192, owner, 1, 120);
        owner += 8192;
        return s;
    };
    // An older bucket up to about 40 MiB, then the current one until the page limit stops a merge.
    while (fixtures::Peek(file).usedBytes() < 40 * 1024 * 1024)
        merge(batch(current - 1));
    const std::int64_t older = fixtures::Peek(file).number("SELECT COUNT(*) FROM usage");
    std::string failure = "none";
    std::int64_t before = 0;
    // The round limit ends the loop if no merge ever fails, and the assertion below then reports
    // "none". The count is taken before each merge so that the rollback can be checked against it.
    for (int round = 0; round < 100 && failure == "none"; ++round) {
        before = rows();
        failure = storeError(runtime, store->merge(batch(current)));
    }
    ASSERT_EQ(failure, "system:PROCESS_USAGE_WRITE");
    fixtures::Peek peek(file);
    EXPECT_EQ(rows(), before) << "the failed merge was rolled back";
    // Merges into the current bucket had already pruned the older one before the page limit was
    // reached.
    EXPECT_EQ(peek.number("SELECT COUNT(*) FROM usage WHERE bucket<" + std::to_string(current)), 0)
        << "the older bucket went first";
    EXPECT_GT(before, older);
    // Just the current bucket is left, and it is not pruned, so usage can stay above the prune
    // threshold until time moves on.
    EXPECT_GT(peek.usedBytes(), ProcessUsageStore::pruneBytes);
    // SQLite's page_count includes free pages, so this bounds the size of the database itself and
    // not just the part in use.
    EXPECT_LE(peek.number("PRAGMA page_count") * peek.number("PRAGMA page_size"), ProcessUsageStore::maximumBytes);

    // Five minutes later the full bucket is no longer the current one.
    clock->store(clock->load() + 300);
    merge(batch(current + 1));
    // The full bucket was removed whole, leaving only the batch just merged.
    EXPECT_EQ(rows(), 8192);
    EXPECT_LE(peek.usedBytes(), ProcessUsageStore::pruneBytes);
    EXPECT_EQ(peek.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
