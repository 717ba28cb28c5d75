// The per-process page over the real store and its SQLite usage database in a scratch folder, on the manual
// clock: the periods' ranges in UTC+8 whatever TZ says (the test runs under America/New_York), paging at 128 and
// 129 rows, the 3-second refresh that stops while the tab is hidden, failures that keep the rows, and the billed
// amounts of rows near 2^63.

#include <gtest/gtest.h>

#include <fstream>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Tabs/ProcessUsageModel.hpp"
#include "Platform/Encoding/InternetDate.hpp"

using namespace tovek;
using namespace tovek::storetest;

namespace {

Date at(std::string_view text) {
    return *encoding::parseInternetDate(text, {.fraction = encoding::FractionalSeconds::forbidden});
}

std::string text(Date date) { return encoding::formatInternetDate(date, false); }

struct ProcessBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};
    int redraws = 0;
    std::shared_ptr<ProcessUsageModel> page =
        ProcessUsageModel::make(store, rig.runtime.executor(), rig.clock, [this] { ++redraws; });

    ProcessBench() {
        // The usage database prunes by the real date: the page's wall clock stands at it too.
        rig.clock->stepWall(
            std::chrono::duration_cast<rt::Duration>(std::chrono::system_clock::now() - rig.clock->wallNow()));
        inspector.signIn("a@b.c");
        inspector.setActiveProcessAccount(*store->processAccountKey());
    }
    ~ProcessBench() {
        page->removed();
        rig.stopRunning();
        rig.drainWorkers();
    }
    std::int64_t bucketNow() const {
        return static_cast<std::int64_t>(Date::fromTimePoint(rig.clock->wallNow()).unixSeconds()) / 300;
    }
    // `count` processes with traffic now, the first the largest.
    void traffic(int count, std::int64_t up = 1, std::int64_t down = 1) {
        ProcessUsageSnapshot snapshot{.id = Uuid::random(), .session = Uuid::random(), .totals = {}};
        for (int i = 0; i < count; ++i)
            snapshot.totals.push_back(ProcessTrafficTotal{.owner = "p" + std::to_string(i),
                                                          .name = "proc" + std::to_string(i),
                                                          .upload = up + (count - i),
                                                          .download = down,
                                                          .bucket = bucketNow()});
        store->receiveProcessUsage(snapshot);
    }
    // Runs the loads started, their database work on the worker thread included.
    void settle() {
        for (int i = 0; i < 6; ++i)
            rig.drainWorkers();
    }
};

}  // namespace

TEST(ProcessUsagePage, PeriodsCountBeijingDaysWhateverTheTimeZone) {
    ASSERT_STREQ(::getenv("TZ"), "America/New_York");
    struct Case {
        std::string now;
        int period;
        std::string from, to;
    };
    const std::vector<Case> cases{
        // 23:30 in Beijing on March 10: its day began at 16:00 UTC the day before.
        {"2026-03-10T15:30:00Z", 0, "2026-03-09T16:00:00Z", "2026-03-10T15:30:00Z"},
        {"2026-03-10T15:30:00Z", 1, "2026-03-08T16:00:00Z", "2026-03-09T16:00:00Z"},
        {"2026-03-10T15:30:00Z", 2, "2026-03-03T16:00:00Z", "2026-03-10T15:30:00Z"},
        {"2026-03-10T15:30:00Z", 3, "2026-02-08T16:00:00Z", "2026-03-10T15:30:00Z"},
        // 00:30 in Beijing on March 11 (still March 10 in New York): a new day.
        {"2026-03-10T16:30:00Z", 0, "2026-03-10T16:00:00Z", "2026-03-10T16:30:00Z"},
        {"2026-03-10T16:30:00Z", 1, "2026-03-09T16:00:00Z", "2026-03-10T16:00:00Z"},
        // Exactly midnight in Beijing starts the day.
        {"2026-03-10T16:00:00Z", 0, "2026-03-10T16:00:00Z", "2026-03-10T16:00:00Z"},
        // Across New York's change to summer time (March 8) nothing moves.
        {"2026-03-08T12:00:00Z", 2, "2026-03-01T16:00:00Z", "2026-03-08T12:00:00Z"},
    };
    for (const auto& c : cases) {
        auto range = ProcessUsageModel::range(c.period, at(c.now));
        EXPECT_EQ(text(range.from), c.from) << c.now << " period " << c.period;
        EXPECT_EQ(text(range.to), c.to) << c.now << " period " << c.period;
    }
    EXPECT_EQ(ProcessUsageModel::periodTitles(), (std::vector<std::string>{"今日", "昨日", "近7天", "近30天"}));
}

TEST(ProcessUsagePage, ShowsAPageOf128RowsAndOffersTheNextOnlyWhenA129thExists) {
    ProcessBench b;
    b.traffic(128);
    b.page->shown();
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 128u);
    EXPECT_EQ(b.page->shownRows().size(), 128u);
    EXPECT_FALSE(b.page->hasNext());
    EXPECT_FALSE(b.page->hasPrevious());
    EXPECT_EQ(b.page->shownRows().front().name, "proc0");  // the largest first

    b.traffic(129);
    b.rig.advance(std::chrono::seconds(3));
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 129u);
    EXPECT_EQ(b.page->shownRows().size(), 128u);
    EXPECT_TRUE(b.page->hasNext());

    b.page->next();
    b.settle();
    EXPECT_EQ(b.page->offset(), 128);
    EXPECT_EQ(b.page->rows().size(), 1u);
    EXPECT_TRUE(b.page->hasPrevious());
    EXPECT_FALSE(b.page->hasNext());
    b.page->previous();
    b.page->previous();  // never below 0
    b.settle();
    EXPECT_EQ(b.page->offset(), 0);

    // Another period from the second page: the first page, and no rows until its load ends.
    b.page->next();
    b.settle();
    b.page->setPeriod(2);
    EXPECT_EQ(b.page->offset(), 0);
    EXPECT_TRUE(b.page->rows().empty());
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 129u);
}

TEST(ProcessUsagePage, RefreshesEveryThreeSecondsOnlyWhileItsTabIsVisible) {
    ProcessBench b;
    b.page->shown();
    b.settle();
    EXPECT_TRUE(b.page->rows().empty());
    b.traffic(1);
    b.settle();
    EXPECT_TRUE(b.page->rows().empty());  // no reload before the 3 seconds are up
    b.rig.advance(std::chrono::milliseconds(2999));
    b.settle();
    EXPECT_TRUE(b.page->rows().empty());
    b.rig.advance(std::chrono::milliseconds(1));
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 1u);

    // The machine sleeps: the continuous clock counts on, and the refresh is due when it wakes.
    b.traffic(2);
    b.rig.settle();
    b.rig.clock->advanceWhileAsleep(std::chrono::seconds(3));
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 2u);

    b.page->setTabVisible(false);
    b.traffic(3);
    for (int i = 0; i < 4; ++i)
        b.rig.advance(std::chrono::seconds(3));
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 2u);
    b.page->setPeriod(1);  // no load runs while hidden, not even for a new period
    b.settle();
    EXPECT_TRUE(b.page->rows().empty());
    b.page->setPeriod(0);
    b.settle();
    EXPECT_TRUE(b.page->rows().empty());
    b.page->setTabVisible(true);  // showing it again reloads at once
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 3u);

    // Removed: no further loads.
    b.page->removed();
    b.traffic(4);
    b.rig.advance(std::chrono::seconds(3));
    b.settle();
    EXPECT_EQ(b.page->rows().size(), 3u);
}

TEST(ProcessUsagePage, AReadFailureKeepsTheRowsAndAStoreWithoutTheControlAPINeverLoads) {
    ProcessBench b;
    b.traffic(2);
    b.page->shown();
    b.settle();
    ASSERT_EQ(b.page->rows().size(), 2u);
    // The database folder's place is taken by a file, and the cached database is gone with a new account.
    b.inspector.signIn("c@d.e");
    b.inspector.setActiveProcessAccount(*b.store->processAccountKey());
    std::filesystem::remove_all(b.rig.storage / "process-usage");
    std::ofstream(b.rig.storage / "process-usage") << "not a folder";
    b.rig.advance(std::chrono::seconds(3));
    b.settle();
    EXPECT_EQ(b.page->failure().value_or(""), "本地统计暂不可用，VPN连接不受影响。");
    EXPECT_EQ(b.page->rows().size(), 2u);
    std::filesystem::remove(b.rig.storage / "process-usage");
    b.rig.advance(std::chrono::seconds(3));
    b.settle();
    EXPECT_FALSE(b.page->failure());
    EXPECT_TRUE(b.page->rows().empty());

    StoreRig rig;
    auto preview = rig.make(false);
    auto page = ProcessUsageModel::make(preview, rig.runtime.executor(), rig.clock, nullptr);
    page->shown();
    rig.drainWorkers();
    EXPECT_TRUE(page->rows().empty());
    EXPECT_FALSE(page->failure());
    page->removed();
}

TEST(ProcessUsagePage, BilledAmountsAddUpAndStayExactNearTwoToTheSixtyThird) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t up, down;
        std::string amounts;
    };
    const std::vector<Case> cases{
        {0, 1000, "上传 0 字节 · 下载 2.15 KiB"}, {5, 5, "上传 11 字节 · 下载 11 字节"},
        {1, 1, "上传 2 字节 · 下载 2 字节"},  // ⌊4.4⌋ = 4: no byte is lost
        {-7, 10, "上传 0 字节 · 下载 22 字节"},   {max, max, "上传 17.6 EiB · 下载 17.6 EiB"},
        {max, 0, "上传 17.6 EiB · 下载 0 字节"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessUsageModel::amounts({"o", "n", c.up, c.down}), c.amounts) << c.up << " " << c.down;
}

TEST(ProcessUsagePage, TheRetryBoundsTextReachesThePageUnchanged) {
    ProcessBench b;
    ProcessUsageViewModel face(b.store, b.rig.runtime.executor(), b.rig.clock);
    EXPECT_EQ(face.storeError().toStdString(), "");
    // The write loop is held off by a database that cannot open, so rows wait in the pending map.
    b.inspector.signIn("f@g.h");
    b.inspector.setActiveProcessAccount(*b.store->processAccountKey());
    std::filesystem::create_directories(b.rig.storage);
    std::filesystem::remove_all(b.rig.storage / "process-usage");
    std::ofstream(b.rig.storage / "process-usage") << "not a folder";
    b.traffic(static_cast<int>(GuardStore::processUsageLimit) + 1);
    EXPECT_EQ(face.storeError().toStdString(), "本地统计重试已达上限，较早的记录已省略。");
    b.settle();
    EXPECT_EQ(face.storeError().toStdString(), "本地统计暂未保存，请检查存储空间和访问权限。");
    std::size_t pending = 0;
    for (const auto& [account, sessions] : b.inspector.pendingProcessUsage())
        for (const auto& [session, snapshot] : sessions)
            pending += snapshot.totals.size();
    EXPECT_EQ(pending, static_cast<std::size_t>(GuardStore::processUsageLimit));
}
