// The usage tab and its allowance details over the real store: the figures of the traffic and free-allowance
// cards, the plan, dedicated and gift cards of a usage record, and when the page loads the record.

#include <gtest/gtest.h>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Tabs/UsageModel.hpp"
#include "Platform/Encoding/InternetDate.hpp"

using namespace tovek;
using namespace tovek::storetest;

namespace {

// Starts from the shared account() fixture and swaps in figures as raw decimal text, so malformed
// numbers can be fed in as they stand. The balance is fixed at 12.50, so every traffic case
// expects the same balance text.
Bootstrap traffic(std::string today, std::string limit, std::string used, std::string remaining) {
    Bootstrap bootstrap = account();
    bootstrap.account.serviceBalanceCny = "12.50";
    bootstrap.todayTraffic = Bootstrap::TodayTraffic{std::move(today)};
    bootstrap.freeTraffic = Bootstrap::FreeTraffic{
        .limitBytes = std::move(limit), .usedBytes = std::move(used), .remainingBytes = std::move(remaining)};
    return bootstrap;
}

// The remaining bytes are always "0", whatever total and used say. An item of 1024 total and 512
// used must therefore still show 0 bytes remaining: that label comes from the record, not from a
// subtraction.
ClientUsageItem grant(std::string id, std::string name, std::string total, std::string used, bool standard = false,
                      std::optional<std::string> expires = std::nullopt) {
    ClientUsageItem item;
    item.id = std::move(id);
    item.name = std::move(name);
    item.totalBytes = std::move(total);
    item.usedBytes = std::move(used);
    item.remainingBytes = "0";
    item.standard = standard;
    item.expiresAt = std::move(expires);
    return item;
}

// The members build on each other in declaration order: the store comes from the rig, the
// inspector and view model from the store. Keep that order. The destructor body runs before any
// member is destroyed, so running work is stopped while the store and view model still exist.
struct UsageBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};
    UsageViewModel usage{store, rig.runtime.executor(), rig.clock};

    ~UsageBench() { rig.stopRunning(); }
    Date now() const { return Date::fromTimePoint(rig.clock->wallNow()); }
    // Builds the content anew from the store at the bench clock's time. The result is a snapshot,
    // so a test has to call this again after each publish.
    UsageDetailsContent details(UsageDetailsContent::Section section) const {
        return UsageDetailsContent::of(*store, section, now());
    }
};

}  // namespace

TEST(UsageTab, FiguresOfTheTrafficAndFreeAllowanceCards) {
    UsageBench b;
    // Nothing has been published yet: the byte figures fall back to zero, while the unknown
    // balance shows a dash.
    auto empty = UsageContent::of(*b.store);
    EXPECT_EQ(empty.headline, "0 字节");
    EXPECT_EQ(empty.balance, "¥ —");
    EXPECT_EQ(empty.status, "请查看账户状态");
    EXPECT_EQ(empty.freeSummary, "剩余 0 字节 / 0 字节");
    EXPECT_EQ(empty.freeShare, "已用 0%");
    EXPECT_EQ(empty.freeFraction, 0);
    EXPECT_EQ(empty.freeUsed, "0 字节");
    EXPECT_FALSE(empty.showsRewards);

    struct Case {
        std::string today, limit, used;
        std::string headline, share;
        double fraction;
    };
    // Each row gives the input texts, then the expected headline, share and fraction. 1610612736 /
    // 1073741824 is 1.5 GiB, and 536870912 of 1073741824 is half. 1048575 is one byte short of a
    // MiB, so it stays in KiB and rounds up to 1024; 250 of 100 is clamped to 1. Text with
    // trailing letters, a negative number or 2^63 gives a dash instead of a partly parsed figure.
    const std::vector<Case> cases{
        {"1610612736", "1073741824", "536870912", "1.5 GiB", "已用 50%", 0.5},
        {"1023", "0", "100", "1023 字节", "已用 0%", 0},        // a limit of 0 gives no share
        {"1048575", "100", "250", "1024 KiB", "已用 100%", 1},  // the unit is chosen before rounding; clamped
        {"", "3", "1", "—", "已用 33%", 1.0 / 3},
        {"12abc", "x", "1", "—", "已用 0%", 0},
        {"-5", "100", "-5", "—", "已用 0%", 0},
        {"9223372036854775808", "1", "1", "—", "已用 100%", 1},  // beyond 64 bits
    };
    for (const auto& c : cases) {
        b.inspector.publishBootstrap(traffic(c.today, c.limit, c.used, "0"));
        auto content = UsageContent::of(*b.store);
        EXPECT_EQ(content.headline, c.headline) << c.today;
        EXPECT_EQ(content.freeShare, c.share) << c.used << "/" << c.limit;
        EXPECT_DOUBLE_EQ(content.freeFraction, c.fraction) << c.used << "/" << c.limit;
        EXPECT_EQ(content.balance, "¥ 12.50");
        EXPECT_EQ(content.status, "可用");
    }
    auto lower = traffic("0", "0", "0", "0");
    // The status comparison is case-sensitive: lower-case "active" gives the same text as having
    // no account data at all, both in the content and in the map the view model hands to QML.
    lower.subscription.status = "active";
    b.inspector.publishBootstrap(lower);
    EXPECT_EQ(UsageContent::of(*b.store).status, "请查看账户状态");
    EXPECT_EQ(b.usage.traffic().value("status").toString().toStdString(), "请查看账户状态");
}

TEST(UsageTab, PlanDedicatedAndGiftCardsOfAUsageRecord) {
    UsageBench b;
    EXPECT_FALSE(b.details(UsageDetailsContent::Section::rewards).gift);
    EXPECT_TRUE(b.details(UsageDetailsContent::Section::plans).plans.empty());

    const std::string now = encoding::formatInternetDate(b.now(), false);
    ClientUsagePage page;
    // Two ends of the validity text: an expiry in the year 9999 reads as unlimited, one in 2000 as
    // expired with its date. Only the first is a standard package, which brings the category, the
    // note and its own label for the used amount.
    page.packages = {grant("p1", "月度套餐 100 GiB", "107374182400", "1073741824", true, "9999-12-31T00:00:00Z"),
                     grant("p2", "加油包", "1024", "512", false, "2000-01-01T00:00:00Z")};
    // "oops" is no number, so the used amount must become a dash and the fraction 0. The expiry is
    // only the first ten characters of the current time, a date without a time of day.
    page.dedicated = {grant("d1", "独享 东京", "2048", "oops", true, now.substr(0, 10))};
    // Twelve grants, r0 to r11, dated 1 to 12 January and added oldest first, so the page has to
    // reverse them. The padding gives "09" for i = 8 and "10" for i = 9. Only r11 lacks fractional
    // seconds, which takes the other path for the grant time.
    for (int i = 0; i < 12; ++i) {
        auto reward = grant("r" + std::to_string(i), "签到赠送", "1024", "0", false, "2999-01-01T00:00:00Z");
        reward.createdAt = "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T08:00:00" +
                           (i == 11 ? "Z" : ".000Z");
        page.rewards.push_back(reward);
    }
    b.inspector.publishUsage(page);

    auto plans = b.details(UsageDetailsContent::Section::plans);
    EXPECT_FALSE(plans.gift);
    // Packages come first and dedicated lines second; the indexes below rely on it.
    ASSERT_EQ(plans.plans.size(), 2u);
    EXPECT_EQ(plans.plans[0].title, "我的套餐");
    const auto& standard = plans.plans[0].items[0];
    // The expected name and amount are computed by ClientPackageDisplay itself. This checks that
    // standard items go through it, not which text it produces.
    EXPECT_EQ(standard.name, ClientPackageDisplay::name("月度套餐 100 GiB", "107374182400"));
    EXPECT_EQ(standard.category.value_or(""), "套餐额度 · 以经济线路等值为准");
    EXPECT_EQ(standard.usedLabel, "已扣套餐额度");
    EXPECT_EQ(standard.used, ClientPackageDisplay::amount("1073741824"));
    EXPECT_EQ(standard.note.value_or(""), "所示为经济节点等值额度。");
    EXPECT_EQ(standard.validity.value_or(""), "长期有效");
    EXPECT_TRUE(standard.divider);
    const auto& plain = plans.plans[0].items[1];
    EXPECT_EQ(plain.name, "加油包");
    EXPECT_EQ(plain.usedLabel, "已使用");
    EXPECT_EQ(plain.used, "512 字节");
    EXPECT_EQ(plain.remainingOfTotal, "0 字节 / 1 KiB");
    EXPECT_FALSE(plain.note);
    EXPECT_FALSE(plain.category);
    EXPECT_EQ(plain.validity.value_or(""), "已到期 · 2000-01-01");
    EXPECT_FALSE(plain.divider);
    EXPECT_DOUBLE_EQ(plain.fraction, 0.5);
    const auto& dedicated = plans.plans[1].items[0];
    EXPECT_EQ(dedicated.note.value_or(""), "所示为套餐额度。");  // standard, but never the package form
    EXPECT_EQ(dedicated.used, "—");
    EXPECT_EQ(dedicated.fraction, 0);
    EXPECT_EQ(dedicated.validity.value_or(""), "已到期 · " + now.substr(0, 10));  // a bare date of today

    auto rewards = b.details(UsageDetailsContent::Section::rewards);
    EXPECT_TRUE(rewards.plans.empty());
    EXPECT_FALSE(rewards.loading);
    ASSERT_TRUE(rewards.gift);
    // The summary adds up all twelve grants, 12 × 1024 bytes = 12 KiB, although only ten records
    // are listed below.
    EXPECT_EQ(rewards.gift->summary, "有效剩余 0 字节 / 12 KiB");
    EXPECT_EQ(rewards.gift->activeGrants.value_or(""), "当前有效奖励 12 笔");
    EXPECT_EQ(rewards.gift->header, "赠送明细");  // neither a history nor an overview
    // The list keeps the ten newest grants, r11 down to r2, so r1 and r0 drop out.
    ASSERT_EQ(rewards.gift->records.size(), 10u);
    EXPECT_EQ(rewards.gift->records.front().item.id, "r11");
    // Without fractional seconds the grant time is the first ten characters.
    EXPECT_EQ(rewards.gift->records.front().grantTime.value_or(""), "赠送时间 2026-01-12");
    // r10 has fractional seconds, so its time is parsed and written in the locale's style,
    // 2026/1/11, not cut from the text. The prefix check leaves the time of day open.
    EXPECT_NE(rewards.gift->records[1].grantTime.value_or(""), "赠送时间 2026-01-11");
    EXPECT_TRUE(rewards.gift->records[1].grantTime.value_or("").starts_with("赠送时间 2026/1/11"))
        << rewards.gift->records[1].grantTime.value_or("");
    // The divider follows the position in the shown list: the tenth record is the last one shown
    // and has none, though older grants exist.
    EXPECT_TRUE(rewards.gift->records[8].item.divider);
    EXPECT_FALSE(rewards.gift->records[9].item.divider);

    // More pages announced: the summary is incomplete, the records still show.
    page.hasMore = true;
    // A history of three replaces the twelve rewards as the source of the records, and the header
    // counts it. The second entry loses its creation time and must still be listed, which the
    // three dividers below confirm.
    page.rewardHistory = std::vector<ClientUsageItem>{page.rewards[0], page.rewards[1], page.rewards[2]};
    page.rewardHistory->at(1).createdAt.reset();
    b.inspector.publishUsage(page);
    rewards = b.details(UsageDetailsContent::Section::rewards);
    EXPECT_EQ(rewards.gift->summary, "赠送明细尚未完整加载");
    // With pages outstanding the totals would be partial, so the fraction, used amount and active
    // count are withheld.
    EXPECT_EQ(rewards.gift->fraction, 0);
    EXPECT_FALSE(rewards.gift->used);
    EXPECT_FALSE(rewards.gift->activeGrants);
    EXPECT_EQ(rewards.gift->header, "最近 3 条赠送");
    std::vector<bool> dividers;
    for (const auto& record : rewards.gift->records)
        dividers.push_back(record.item.divider);
    EXPECT_EQ(dividers, (std::vector<bool>{true, true, false}));

    page.packages.clear();
    b.inspector.publishUsage(page);
    // The dedicated section still holds one item. An empty list at index 0 therefore shows that
    // the package section stays in place without items instead of being left out.
    EXPECT_TRUE(b.details(UsageDetailsContent::Section::plans).plans[0].items.empty());
}

TEST(UsageTab, TheFirstLoadStartsWhenShownWithoutARecordAndRetryAndRefreshLoadAgain) {
    UsageBench b;
    b.usage.shown();
    // Showing the tab only starts the load; settling lets it run until the request reaches the
    // fake API, where it stays unanswered.
    b.rig.settle();
    ASSERT_EQ(b.rig.api->usageCalls.size(), 1u);
    EXPECT_TRUE(b.details(UsageDetailsContent::Section::plans).loading);
    // Only the plans section reports the loading state, and further down the error; the rewards
    // section shows neither.
    EXPECT_FALSE(b.details(UsageDetailsContent::Section::rewards).loading);
    // Removed while loading: cancelled, and no error shows.
    b.usage.removed();
    b.rig.settle();
    EXPECT_FALSE(b.store->usageError());

    // The cancelled load left no record behind, so showing the tab again sends a second request.
    b.usage.shown();
    b.rig.settle();
    ASSERT_EQ(b.rig.api->usageCalls.size(), 2u);
    b.rig.api->usageCalls.back().answer.fail(std::runtime_error("down"));
    b.rig.settle();
    auto failed = b.details(UsageDetailsContent::Section::plans);
    // The page shows a fixed text; the exception's own message, "down", does not reach it.
    EXPECT_EQ(failed.error.value_or(""), "用量明细暂未更新，请稍后重试。");
    EXPECT_FALSE(failed.loading);
    EXPECT_FALSE(b.details(UsageDetailsContent::Section::rewards).error);

    b.usage.retry();
    b.rig.settle();
    ASSERT_EQ(b.rig.api->usageCalls.size(), 3u);
    // The old error goes as soon as the retry starts, before its answer arrives.
    EXPECT_FALSE(b.details(UsageDetailsContent::Section::plans).error);
    // An empty page still counts as a loaded record: it turns the rewards entry on and keeps the
    // next showing from loading.
    b.rig.api->usageCalls.back().answer.resume(ClientUsagePage{});
    b.rig.settle();
    EXPECT_TRUE(UsageContent::of(*b.store).showsRewards);

    b.usage.shown();  // with a record, showing the tab again loads nothing
    b.rig.settle();
    EXPECT_EQ(b.rig.api->usageCalls.size(), 3u);

    b.usage.refresh();  // the sync first: the load waits for it
    b.rig.settle();
    ASSERT_EQ(b.rig.api->bootstrapCalls.size(), 1u);
    EXPECT_EQ(b.rig.api->usageCalls.size(), 3u);
    b.rig.api->answerBootstrap(account());
    b.rig.settle();
    // The sync may ask for profiles more than once, as one answer can lead to the next request.
    // Answer until none is pending; the usage load starts only after that.
    while (!b.rig.api->profileCalls.empty()) {
        b.rig.api->answerProfile({line("a")});
        b.rig.settle();
    }
    EXPECT_EQ(b.rig.api->usageCalls.size(), 4u);
}
