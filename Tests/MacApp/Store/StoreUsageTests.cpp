// Per-process usage records over real SQLite files in a scratch storage folder: what is taken in, merging of a
// snapshot received twice, one write per pending snapshot, failed writes kept and their text cleared by the next
// success, the 8192-row bound, a flush that ends while the database keeps failing, and rows that go to the
// account that started the tunnel.

#include <gtest/gtest.h>

#include <fstream>

#include "MacApp/Store/StoreRig.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "Platform/Crypto/Digest.hpp"

using namespace tovek;
using namespace tovek::storetest;

namespace {

constexpr std::string_view unsavedText = "本地统计暂未保存，请检查存储空间和访问权限。";

// Buckets of today, so that the database's pruning of rows older than 31 days keeps them.
std::int64_t bucketNow(std::int64_t back = 0) {
    return static_cast<std::int64_t>(Date::now().unixSeconds()) / 300 - back;
}

ProcessUsageSnapshot snapshot(Uuid session, std::vector<ProcessTrafficTotal> totals) {
    return ProcessUsageSnapshot{.id = Uuid::random(), .session = session, .totals = std::move(totals)};
}

ProcessTrafficTotal row(std::string owner, std::int64_t up, std::int64_t down, std::int64_t bucket = bucketNow()) {
    return ProcessTrafficTotal{.owner = owner, .name = owner, .upload = up, .download = down, .bucket = bucket};
}

std::size_t pendingRows(const PendingProcessUsage& pending) {
    std::size_t rows = 0;
    for (const auto& [account, sessions] : pending) {
        for (const auto& [session, snap] : sessions)
            rows += snap.totals.size();
    }
    return rows;
}

struct UsageBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};

    std::string signIn(const std::string& email) {
        inspector.signIn(email);
        auto key = *store->processAccountKey();
        inspector.setActiveProcessAccount(key);  // as a connection attempt does
        return key;
    }
    // The database can no longer be opened: its folder's place is taken by a file.
    void breakStorage() {
        std::filesystem::create_directories(rig.storage);
        std::filesystem::remove_all(rig.storage / "process-usage");
        std::ofstream(rig.storage / "process-usage") << "not a folder";
    }
    // Lets the running write loop end; its database work runs on the worker pool.
    void finishWrite() {
        if (auto task = inspector.writeTask()) rt::blockOn(rig.runtime, task.wait());
        rig.settle();
    }
    void mendStorage() { std::filesystem::remove(rig.storage / "process-usage"); }
    std::vector<ProcessUsageRow> rows() {
        Date from = Date::fromUnixSeconds(static_cast<double>((bucketNow() - 10) * 300));
        Date to = Date::fromUnixSeconds(static_cast<double>((bucketNow() + 1) * 300));
        return rt::blockOn(rig.runtime, store->processUsageRows(from, to, 0));
    }
    // Rows of an account's database read directly from its file.
    std::vector<ProcessUsageRow> rowsIn(const std::string& key) {
        ProcessUsageStore database(rig.runtime.executor(), ProcessUsageStore::fileIn(rig.storage, key));
        Date from = Date::fromUnixSeconds(static_cast<double>((bucketNow() - 10) * 300));
        Date to = Date::fromUnixSeconds(static_cast<double>((bucketNow() + 1) * 300));
        return rt::blockOn(rig.runtime, database.read(from, to, 0));
    }
};

}  // namespace

TEST(StoreUsage, TheAccountKeyIsTheDigestOfTheAddressInLowerCaseUntrimmed) {
    UsageBench b;
    EXPECT_EQ(b.store->processAccountKey(), std::nullopt);
    b.inspector.signIn("A@B.c");
    auto upper = b.store->processAccountKey();
    b.inspector.signIn("a@b.c");
    EXPECT_EQ(b.store->processAccountKey(), upper);
    EXPECT_EQ(upper, hexString(crypto::sha256(toBytes("a@b.c"))));
    b.inspector.signIn("a@b.c ");
    EXPECT_NE(b.store->processAccountKey(), upper);
}

TEST(StoreUsage, SnapshotsWithoutAnAccountOrRowsOrByAStoreThatSavesNothingAreDropped) {
    {
        UsageBench b;
        b.inspector.signIn("a@b.c");  // signed in, but no attempt has named the account
        b.store->receiveProcessUsage(snapshot(Uuid::random(), {row("p", 1, 1)}));
        EXPECT_TRUE(b.inspector.pendingProcessUsage().empty());
        b.signIn("a@b.c");
        b.store->receiveProcessUsage(snapshot(Uuid::random(), {}));
        EXPECT_TRUE(b.inspector.pendingProcessUsage().empty());
        EXPECT_FALSE(b.inspector.writing());
    }
    StoreRig rig;
    auto preview = rig.make(false);
    GuardStoreInspector inspector(*preview);
    inspector.signIn("a@b.c");
    inspector.setActiveProcessAccount(*preview->processAccountKey());
    preview->receiveProcessUsage(snapshot(Uuid::random(), {row("p", 1, 1)}));
    EXPECT_TRUE(inspector.pendingProcessUsage().empty());
    EXPECT_TRUE(rt::blockOn(rig.runtime, preview->processUsageRows(Date(0), Date::now(), 0)).empty());
    EXPECT_FALSE(std::filesystem::exists(rig.storage / "process-usage"));
}

TEST(StoreUsage, ASnapshotReceivedTwiceCountsOnceAndSessionsAreWrittenApart) {
    UsageBench b;
    b.signIn("a@b.c");
    Uuid first = Uuid::random();
    Uuid second = Uuid::random();
    auto pushed = snapshot(first, {row("curl", 100, 200)});
    b.store->receiveProcessUsage(pushed);
    b.store->receiveProcessUsage(pushed);  // its acknowledgement was lost, the core sends it again
    b.store->receiveProcessUsage(snapshot(second, {row("curl", 5, 7)}));
    ASSERT_EQ(b.inspector.pendingProcessUsage().size(), 1u);
    EXPECT_EQ(b.inspector.pendingProcessUsage().begin()->second.size(), 2u) << "one entry per core session";
    rt::blockOn(b.rig.runtime, b.store->flushProcessUsage());
    EXPECT_TRUE(b.inspector.pendingProcessUsage().empty());
    auto rows = b.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].upload, 105);
    EXPECT_EQ(rows[0].download, 207);
}

TEST(StoreUsage, AFailedWriteKeepsItsRowsAndTheNextSuccessClearsTheText) {
    UsageBench b;
    b.signIn("a@b.c");
    b.breakStorage();
    Uuid session = Uuid::random();
    b.store->receiveProcessUsage(snapshot(session, {row("a", 1, 1)}));
    b.finishWrite();
    EXPECT_EQ(b.store->processUsageError(), unsavedText);
    EXPECT_FALSE(b.inspector.writing()) << "the loop stops at the failure and waits nowhere";
    EXPECT_EQ(pendingRows(b.inspector.pendingProcessUsage()), 1u);

    // A flush while it keeps failing ends after at most two loops, with the rows still pending.
    rt::blockOn(b.rig.runtime, b.store->flushProcessUsage());
    EXPECT_EQ(pendingRows(b.inspector.pendingProcessUsage()), 1u);

    b.mendStorage();
    b.store->receiveProcessUsage(snapshot(session, {row("b", 2, 2)}));
    b.finishWrite();
    EXPECT_EQ(b.store->processUsageError(), std::nullopt);
    EXPECT_TRUE(b.inspector.pendingProcessUsage().empty());
    EXPECT_EQ(b.rows().size(), 2u) << "the kept row and the new one";
}

TEST(StoreUsage, TheBoundKeepsTheNewestRowsAndSaysSo) {
    UsageBench b;
    b.signIn("a@b.c");
    b.breakStorage();
    std::vector<ProcessTrafficTotal> old;
    for (int i = 0; i < 8000; ++i)
        old.push_back(row("old-" + std::to_string(i), 1, 1, bucketNow(5)));
    b.store->receiveProcessUsage(snapshot(Uuid::random(), old));
    b.finishWrite();
    EXPECT_EQ(b.store->processUsageError(), unsavedText);

    std::vector<ProcessTrafficTotal> fresh;
    for (int i = 0; i < 500; ++i)
        fresh.push_back(row("new-" + std::to_string(i), 1, 1, bucketNow()));
    b.store->receiveProcessUsage(snapshot(Uuid::random(), fresh));
    // The receipt's trim drops the oldest 308, then the failed write puts its rows back within the bound.
    EXPECT_EQ(b.store->processUsageError(), "本地统计重试已达上限，较早的记录已省略。");
    b.finishWrite();
    EXPECT_EQ(pendingRows(b.inspector.pendingProcessUsage()), 8192u);
    std::size_t newest = 0;
    for (const auto& [account, sessions] : b.inspector.pendingProcessUsage()) {
        for (const auto& [session, snap] : sessions) {
            for (const auto& r : snap.totals)
                newest += r.bucket == bucketNow() ? 1 : 0;
        }
    }
    EXPECT_EQ(newest, 500u) << "every row of the newest bucket is kept";
}

TEST(StoreUsage, RowsGoToTheAccountThatStartedTheTunnelAndTheScreenShowsTheSignedInOne) {
    UsageBench b;
    std::string a = b.signIn("a@b.c");
    b.breakStorage();
    b.store->receiveProcessUsage(snapshot(Uuid::random(), {row("from-a", 10, 10)}));
    b.finishWrite();
    ASSERT_EQ(pendingRows(b.inspector.pendingProcessUsage()), 1u);

    // Sign-out clears the account; a new sign-in and a new tunnel record under B.
    b.inspector.setActiveProcessAccount(std::nullopt);
    std::string bKey = b.signIn("b@c.d");
    b.mendStorage();
    b.store->receiveProcessUsage(snapshot(Uuid::random(), {row("from-b", 20, 20)}));
    rt::blockOn(b.rig.runtime, b.store->flushProcessUsage());

    auto shown = b.rows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, "from-b");
    auto inA = b.rowsIn(a);
    ASSERT_EQ(inA.size(), 1u);
    EXPECT_EQ(inA[0].owner, "from-a");
    EXPECT_EQ(b.rowsIn(bKey).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(b.rig.storage / "process-usage" / (a + ".sqlite")));
    EXPECT_LE(b.inspector.openDatabases(), 2u);
}

TEST(StoreUsage, TheScreenReadsNothingWithoutAnAccountAndIsToldOfReadErrors) {
    UsageBench b;
    EXPECT_TRUE(b.rows().empty()) << "no bootstrap";
    EXPECT_FALSE(std::filesystem::exists(b.rig.storage / "process-usage"));
    b.signIn("a@b.c");
    EXPECT_EQ(fixtures::macErrorCode(
                  [&] { rt::blockOn(b.rig.runtime, b.store->processUsageRows(Date(0), Date::now(), -1)); }),
              "PROCESS_USAGE_OFFSET");
    EXPECT_EQ(b.store->processUsageError(), std::nullopt) << "a read does not change the published text";
}
