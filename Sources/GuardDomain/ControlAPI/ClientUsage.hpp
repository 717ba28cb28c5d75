#pragma once

// The account's traffic grants as the usage endpoint returns them page by page, the pager that loads and merges
// every page, and the views the usage screen shows. Byte amounts are the server's decimal digit texts (they may
// pass 64 bits) and are only ever handled as digit strings: sums and conversions are exact.
//
//     ClientUsagePage all = co_await ClientUsageLoader::load([&](std::int64_t page) { return api.usage(page); });
//     auto recent = all.recentRewards();                  // the ten newest rewards
//     auto gifts = all.giftSummary(Date::now());          // nothing while pages are missing or on a bad amount
//     ClientPackageDisplay::amount("1073741824");         // "2.5 GiB" (economy-line equivalent, ×2.5)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "Platform/Encoding/Date.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek {

// One grant.
struct ClientUsageItem {
    std::string id;
    std::string name;
    std::string category;
    std::string totalBytes;
    std::string usedBytes;
    std::string remainingBytes;
    std::optional<std::string> expiresAt;  // none: never expires
    std::optional<std::string> createdAt;
    bool standard = false;

    friend bool operator==(const ClientUsageItem&, const ClientUsageItem&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientUsageItem, (),
                      (id, name, category, totalBytes, usedBytes, remainingBytes, expiresAt, createdAt, standard))

struct ClientRewardOverview {
    struct Summary {
        std::string totalBytes;
        std::string usedBytes;
        std::string remainingBytes;
        std::int64_t activeGrants = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };
    Summary summary;
    std::vector<ClientUsageItem> recent;
    friend bool operator==(const ClientRewardOverview&, const ClientRewardOverview&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientRewardOverview::Summary, (), (totalBytes, usedBytes, remainingBytes, activeGrants))
BOOST_DESCRIBE_STRUCT(ClientRewardOverview, (), (summary, recent))

// The rewards that count as gifts, summed at a given date, in the same shape as the server's summary.
struct ClientGiftSummary {
    std::string totalBytes = "0";
    std::string usedBytes = "0";
    std::string remainingBytes = "0";
    std::int64_t activeGrants = 0;

    ClientGiftSummary() = default;
    // The items named "签到赠送" or "农场赠送", each id once (its first occurrence), that have not expired at `at`
    // (an expiry at or before it does not count). Throws GuardError invalidProfile for an expiry that is not an
    // internet date-time (with or without fractional seconds) or an amount that is not 1 to 128 ASCII digits.
    ClientGiftSummary(const std::vector<ClientUsageItem>& items, Date at);

    friend bool operator==(const ClientGiftSummary&, const ClientGiftSummary&) = default;
};

// One page, and also the merge of all pages.
struct ClientUsagePage {
    std::optional<ClientRewardOverview> rewardOverview;
    std::optional<std::vector<ClientUsageItem>> rewardHistory;
    std::int64_t page = 1;
    bool hasMore = false;
    std::vector<ClientUsageItem> rewards;
    std::vector<ClientUsageItem> packages;
    std::vector<ClientUsageItem> dedicated;

    // Merges the page that follows this one (its `page` is this page + 1; any other page is ignored): the lists
    // gain the items whose id they do not hold yet (first occurrence wins, order kept), the overview and history
    // are replaced when the new page has them, and `page` and `hasMore` are the new page's.
    void append(const ClientUsagePage& next);

    // At most 10 rewards: from the history, else the overview's recent list, else `rewards`; newest first by
    // `createdAt` text (then the greater id) when every item has one, in server order otherwise.
    std::vector<ClientUsageItem> recentRewards() const;

    // ClientGiftSummary of `rewards` at `now`; nothing while `hasMore` is true or when the summary fails.
    std::optional<ClientGiftSummary> giftSummary(Date now = Date::now()) const;

    friend bool operator==(const ClientUsagePage&, const ClientUsagePage&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientUsagePage, (), (rewardOverview, rewardHistory, page, hasMore, rewards, packages, dedicated))

struct ClientUsageLoader {
    using Fetch = std::function<rt::Awaitable<ClientUsagePage>(std::int64_t page)>;

    static constexpr std::int64_t pageLimit = 512;

    // Fetches page 1, then each following page while `hasMore` is true, one after the other, and merges them.
    // A page out of order is GuardError invalidProfile; a page 513 is never asked for (GuardError server
    // "USAGE_PAGE_LIMIT"); a fetch failure or cancellation ends the load with that failure.
    static rt::Awaitable<ClientUsagePage> load(Fetch fetch);
};

struct ClientPackageDisplay {
    static constexpr std::string_view category = "套餐额度 · 以经济线路等值为准";
    static constexpr std::string_view note = "所示为经济节点等值额度。";

    // A byte amount shown in economy-line GiB (×2.5) to the hundredth, rounded down: "2.5 GiB", "1000 GiB",
    // "不足 0.01 GiB" for a non-zero amount below that, "0 GiB"; "—" for anything but 1 to 128 ASCII digits.
    static std::string amount(std::string_view bytes);

    // The name without a trailing amount in GiB ("… 100 GiB", "… 50标准 GiB", any letter case, Unicode digits
    // and white space as the platform's \d and \s), trimmed, then " ", amount(totalBytes) and "（经济节点折算）".
    static std::string name(std::string_view name, std::string_view totalBytes);
};

}  // namespace tovek
