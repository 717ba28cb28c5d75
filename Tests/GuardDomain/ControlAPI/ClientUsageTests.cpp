// The usage pages: the pager's order and limit, the merge, the recent rewards, the gift summary with its exact
// sums, and the package texts.

#include <gtest/gtest.h>

#include "GuardDomain/ControlAPI/ClientUsage.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using testsupport::thrownCode;

namespace {

ClientUsageItem item(std::string id, std::string name = "签到赠送", std::optional<std::string> createdAt = {},
                     std::optional<std::string> expiresAt = {}, std::string total = "10") {
    return {.id = std::move(id),
            .name = std::move(name),
            .category = "reward",
            .totalBytes = total,
            .usedBytes = "1",
            .remainingBytes = "9",
            .expiresAt = std::move(expiresAt),
            .createdAt = std::move(createdAt)};
}

ClientUsagePage page(std::int64_t number, bool more, std::vector<ClientUsageItem> rewards = {}) {
    ClientUsagePage p;
    p.page = number;
    p.hasMore = more;
    p.rewards = std::move(rewards);
    return p;
}

std::vector<std::string> ids(const std::vector<ClientUsageItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.id);
    return out;
}

Date at(const char* text) {
    return *encoding::parseInternetDate(text, {.fraction = encoding::FractionalSeconds::optional});
}

}  // namespace

TEST(ClientUsageLoader, FetchesPagesInOrderUpToTheLimit) {
    rt::Runtime runtime;
    struct Case {
        const char* what;
        std::function<ClientUsagePage(std::int64_t)> serve;
        std::string code;
        std::int64_t fetches;
    };
    const std::vector<Case> cases{
        {"one page", [](std::int64_t n) { return page(n, false); }, "none", 1},
        {"three pages", [](std::int64_t n) { return page(n, n < 3); }, "none", 3},
        {"first page numbered 2", [](std::int64_t) { return page(2, false); }, "invalidProfile", 1},
        {"page 3 for page 2", [](std::int64_t n) { return page(n == 2 ? 3 : n, true); }, "invalidProfile", 2},
        {"always more", [](std::int64_t n) { return page(n, true); }, "USAGE_PAGE_LIMIT", 512},
        {"a failing fetch",
         [](std::int64_t n) -> ClientUsagePage {
             if (n == 2) throw GuardError::server("HTTP_503");
             return page(n, true);
         },
         "HTTP_503", 2},
    };
    for (const auto& c : cases) {
        std::int64_t fetches = 0;
        auto fetch = [&](std::int64_t n) -> rt::Awaitable<ClientUsagePage> {
            ++fetches;
            co_return c.serve(n);
        };
        EXPECT_EQ(thrownCode(runtime, ClientUsageLoader::load(fetch)), c.code) << c.what;
        EXPECT_EQ(fetches, c.fetches) << c.what;
    }
}

TEST(ClientUsagePage, MergesFollowingPages) {
    auto first = page(1, true, {item("a"), item("b"), item("a")});
    first.rewardOverview = ClientRewardOverview{.summary = {"1", "0", "1", 1}, .recent = {item("o1")}};
    auto second = page(2, true, {item("b", "changed"), item("c"), item("c"), item("d")});
    second.packages = {item("p")};
    auto merged = first;
    merged.append(second);
    EXPECT_EQ(ids(merged.rewards), (std::vector<std::string>{"a", "b", "a", "c", "d"}));
    EXPECT_EQ(merged.rewards[1].name, "签到赠送");  // the page-1 content wins
    EXPECT_EQ(ids(merged.packages), std::vector<std::string>{"p"});
    EXPECT_EQ(merged.rewardOverview, first.rewardOverview);  // kept: the second page has none
    EXPECT_EQ(merged.page, 2);

    auto third = page(3, false);
    third.rewardOverview = ClientRewardOverview{.summary = {"2", "0", "2", 2}, .recent = {}};
    third.rewardHistory = std::vector<ClientUsageItem>{item("h")};
    merged.append(third);
    EXPECT_EQ(merged.rewardOverview, third.rewardOverview);
    EXPECT_EQ(merged.rewardHistory, third.rewardHistory);
    EXPECT_FALSE(merged.hasMore);

    auto unchanged = merged;
    merged.append(page(5, true, {item("z")}));  // not the next page: ignored
    merged.append(page(3, true, {item("z")}));
    EXPECT_EQ(merged, unchanged);
}

TEST(ClientUsagePage, RecentRewardsAreTheTenNewest) {
    ClientUsagePage p = page(1, false);
    for (int i = 0; i < 12; ++i) {
        p.rewards.push_back(item("r" + std::to_string(i), "签到赠送",
                                 "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1)));
    }
    EXPECT_EQ(ids(p.recentRewards()),
              (std::vector<std::string>{"r11", "r10", "r9", "r8", "r7", "r6", "r5", "r4", "r3", "r2"}));
    p.rewards[3].createdAt.reset();  // one without a date: server order
    EXPECT_EQ(ids(p.recentRewards()),
              (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));
    // Equal dates: the greater id first. The history is the source before the overview and the rewards.
    p.rewardOverview = ClientRewardOverview{.summary = {"0", "0", "0", 0},
                                            .recent = {item("o1", "x", "2026"), item("o2", "x", "2026")}};
    EXPECT_EQ(ids(p.recentRewards()), (std::vector<std::string>{"o2", "o1"}));
    p.rewardHistory = std::vector<ClientUsageItem>{item("h1", "x", "2025"), item("h2", "x", "2026")};
    EXPECT_EQ(ids(p.recentRewards()), (std::vector<std::string>{"h2", "h1"}));
}

TEST(ClientGiftSummary, SumsLiveGiftsExactly) {
    const Date now = at("2026-06-01T00:00:00Z");
    const std::vector<ClientUsageItem> items{
        item("a", "签到赠送", {}, "2026-06-01T00:00:01Z", "999"),       // one second left: counts
        item("b", "农场赠送", {}, "2026-06-01T00:00:00.000Z"),          // expires now: skipped
        item("c", "套餐", {}, {}, "5"),                                 // another name: skipped
        item("d", "农场赠送", {}, {}, "1"),                             // never expires
        item("a", "签到赠送", {}, {}, "1000"),                          // seen already
        item("e", "签到赠送", {}, "2026-06-01T07:59:59.5+08:00", "7"),  // before now: skipped
        item("f", "签到赠送", {}, "2027-01-01T00:00:00+08:00",
             "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
             "00000000000000000000018446744073709551616"),
    };
    ClientGiftSummary summary(std::vector<ClientUsageItem>(items.begin(), items.end() - 1), now);
    EXPECT_EQ(summary.totalBytes, "1000");
    EXPECT_EQ(summary.usedBytes, "2");
    EXPECT_EQ(summary.remainingBytes, "18");
    EXPECT_EQ(summary.activeGrants, 2);
    EXPECT_THROW(ClientGiftSummary(items, now), GuardError);  // 129 digits

    auto big = item("g", "签到赠送", {}, {}, "18446744073709551616");
    EXPECT_EQ(ClientGiftSummary({big, item("h", "签到赠送", {}, {}, "18446744073709551616")}, now).totalBytes,
              "36893488147419103232");
    EXPECT_EQ(
        ClientGiftSummary({item("i", "签到赠送", {}, {}, "007"), item("j", "签到赠送", {}, {}, "0")}, now).totalBytes,
        "7");
    for (std::string bad : {"-1", " 1", "1 ", "", "1e3", "１"}) {
        EXPECT_THROW(ClientGiftSummary({item("k", "签到赠送", {}, {}, bad)}, now), GuardError) << bad;
    }

    auto p = page(1, false, {item("a", "签到赠送", {}, "2026-06-02")});  // a date without a time
    EXPECT_EQ(p.giftSummary(now), std::nullopt);
    p.rewards[0].expiresAt = "2026-06-02T00:00:00Z";
    EXPECT_EQ(p.giftSummary(now)->activeGrants, 1);
    p.hasMore = true;
    EXPECT_EQ(p.giftSummary(now), std::nullopt);
}

TEST(ClientPackageDisplay, AmountsAndNames) {
    const std::vector<std::pair<std::string, std::string>> amounts{
        {"0", "0 GiB"},
        {"0000", "0 GiB"},
        {"1", "不足 0.01 GiB"},
        {"4294967", "不足 0.01 GiB"},
        {"4294968", "0.01 GiB"},
        {"1073741824", "2.5 GiB"},
        {"429496729600", "1000 GiB"},
        {"536870912", "1.25 GiB"},
        {"99999999999999999999999999999999999999", "232830643653869628906249999999.99 GiB"},
        {"12a", "—"},
        {"", "—"},
        {"-1", "—"},
        {std::string(129, '1'), "—"},
    };
    for (const auto& [bytes, text] : amounts)
        EXPECT_EQ(ClientPackageDisplay::amount(bytes), text) << bytes;

    const std::vector<std::pair<std::string, std::string>> names{
        {"基础套餐 100 GiB", "基础套餐"},
        {"基础套餐 1,000.5gib  ", "基础套餐"},
        {"基础套餐100标准 GiB", "基础套餐"},
        {"基础套餐 50 标准GIB", "基础套餐"},
        {"基础套餐\u3000１００\u00A0GiB", "基础套餐"},  // full-width digits, ideographic and no-break spaces
        {"基础套餐 ٣٠ GiB", "基础套餐"},                // Arabic-Indic digits
        {"基础套餐 GiB", "基础套餐 GiB"},               // no amount before the unit
        {"基础套餐 标准 GiB", "基础套餐 标准 GiB"},
        {"100 GiB 套餐", "100 GiB 套餐"},  // not at the end
        {" 月度套餐 ", "月度套餐"},
        {"12 GiB", ""},
    };
    for (const auto& [name, kept] : names) {
        EXPECT_EQ(ClientPackageDisplay::name(name, "1073741824"), kept + " 2.5 GiB（经济节点折算）") << name;
    }
}

TEST(ClientUsageRecords, DecodeAmountsOnlyAsText) {
    const std::string good = R"({"page":1,"hasMore":false,"rewards":[{"id":"a","name":"n","category":"c",)"
                             R"("totalBytes":"1","usedBytes":"0","remainingBytes":"1","standard":true}],)"
                             R"("packages":[],"dedicated":[]})";
    auto decoded = json::decode<ClientUsagePage>(good);
    EXPECT_EQ(decoded.rewards.at(0).totalBytes, "1");
    EXPECT_FALSE(decoded.rewardOverview.has_value());
    auto numeric = good;
    numeric.replace(numeric.find("\"1\""), 3, "1");
    EXPECT_THROW(json::decode<ClientUsagePage>(numeric), json::DecodeError);
    EXPECT_THROW(json::decode<ClientUsagePage>(R"({"page":1,"hasMore":false,"rewards":[],"packages":[]})"),
                 json::DecodeError);
}
