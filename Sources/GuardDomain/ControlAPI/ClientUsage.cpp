/*
 * Merges usage pages into one, adds up byte amounts held as decimal text, and turns amounts and
 * package names into display text. load() fetches the pages in turn and folds each into the first
 * through merge(), which append() uses too; both insist that page numbers follow one another. Gift
 * sums and recent rewards are then worked out from the merged lists. A malformed amount throws
 * while summing but becomes a dash on display.
 */
#include "GuardDomain/ControlAPI/ClientUsage.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Runtime/Cancellation.hpp"

namespace tovek {

namespace {

// Shared by the sums and the display. Signs, spaces and empty text fail, and the length cap bounds
// the work on long numbers.
bool isDigitText(std::string_view text) {
    return !text.empty() && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adds two digit strings from the last digit with carry; leading zeros of the result go down to one "0". The
// added amount comes from the server and must be 1 to 128 ASCII digits.
std::string addAmounts(const std::string& total, std::string_view amount) {
    if (!isDigitText(amount)) {
        throw GuardError::invalidProfile();
    }
    std::string sum;
    int carry = 0;
    // Goes one step past the longer number while a carry is left: "95" plus "7" yields 2, then 0,
    // then 1, which the reversal below turns into "102".
    for (std::size_t i = 0; i < std::max(total.size(), amount.size()) || carry != 0; ++i) {
        int digit = carry;
        if (i < total.size()) digit += total[total.size() - 1 - i] - '0';
        if (i < amount.size()) digit += amount[amount.size() - 1 - i] - '0';
        sum.push_back(static_cast<char>('0' + digit % 10));
        carry = digit / 10;
    }
    // The digits are still lowest first, so back() is the leading one. The size check keeps a
    // single "0" for a zero sum.
    while (sum.size() > 1 && sum.back() == '0') {
        sum.pop_back();
    }
    std::reverse(sum.begin(), sum.end());
    return sum;
}

// Ids join the set as they are added, so a duplicate within `from` is dropped too. An item already
// held is never updated, even if the new page shows other values for it.
void mergeNew(std::vector<ClientUsageItem>& into, const std::vector<ClientUsageItem>& from) {
    std::set<std::string, std::less<>> seen;
    for (const auto& item : into) {
        seen.insert(item.id);
    }
    for (const auto& item : from) {
        if (seen.insert(item.id).second) {
            into.push_back(item);
        }
    }
}

void merge(ClientUsagePage& into, const ClientUsagePage& next) {
    mergeNew(into.rewards, next.rewards);
    mergeNew(into.packages, next.packages);
    mergeNew(into.dedicated, next.dedicated);
    if (next.rewardOverview) into.rewardOverview = next.rewardOverview;
    if (next.rewardHistory) into.rewardHistory = next.rewardHistory;
    // From here on `into` stands for the last page merged; the loop in load() relies on both
    // values to choose the next page and to stop.
    into.page = next.page;
    into.hasMore = next.hasMore;
}

}  // namespace

ClientGiftSummary::ClientGiftSummary(const std::vector<ClientUsageItem>& items, Date at) {
    std::set<std::string, std::less<>> considered;
    for (const auto& item : items) {
        if (item.name != "签到赠送" && item.name != "农场赠送") {
            continue;
        }
        // The id is marked before the expiry is looked at, so a later item with the same id is
        // skipped even when the first one has expired.
        if (!considered.insert(item.id).second) {
            continue;
        }
        if (item.expiresAt) {
            // Each call accepts only one form, with or without a fraction, so both are tried
            // before the text counts as malformed.
            auto expiry =
                encoding::parseInternetDate(*item.expiresAt, {.fraction = encoding::FractionalSeconds::required});
            if (!expiry) {
                expiry =
                    encoding::parseInternetDate(*item.expiresAt, {.fraction = encoding::FractionalSeconds::forbidden});
            }
            if (!expiry) {
                throw GuardError::invalidProfile();
            }
            if (*expiry <= at) {
                continue;
            }
        }
        // A bad amount throws out of the constructor, so a half-finished sum never reaches a
        // caller.
        totalBytes = addAmounts(totalBytes, item.totalBytes);
        usedBytes = addAmounts(usedBytes, item.usedBytes);
        remainingBytes = addAmounts(remainingBytes, item.remainingBytes);
        ++activeGrants;
    }
}

void ClientUsagePage::append(const ClientUsagePage& next) {
    if (next.page != page + 1) {
        return;
    }
    merge(*this, next);
}

std::vector<ClientUsageItem> ClientUsagePage::recentRewards() const {
    std::vector<ClientUsageItem> source = rewardHistory    ? *rewardHistory
                                          : rewardOverview ? rewardOverview->recent
                                                           : rewards;
    // One item without a date keeps the whole list in server order, because the comparison below
    // reads createdAt of both items unchecked.
    bool dated = std::all_of(source.begin(), source.end(), [](const auto& item) { return item.createdAt.has_value(); });
    if (dated) {
        std::stable_sort(source.begin(), source.end(), [](const ClientUsageItem& a, const ClientUsageItem& b) {
            if (*a.createdAt != *b.createdAt) return *a.createdAt > *b.createdAt;
            return a.id > b.id;
        });
    }
    // Cut only after sorting, so that the newest ten remain and not the first ten sent.
    if (source.size() > 10) {
        source.resize(10);
    }
    return source;
}

std::optional<ClientGiftSummary> ClientUsagePage::giftSummary(Date now) const {
    // With pages still to come the sums would be too low, so none are given.
    if (hasMore) {
        return std::nullopt;
    }
    try {
        return ClientGiftSummary(rewards, now);
    } catch (const GuardError&) {
        return std::nullopt;
    }
}

rt::Awaitable<ClientUsagePage> ClientUsageLoader::load(Fetch fetch) {
    co_await rt::checkCancellation();
    ClientUsagePage all = co_await fetch(1);
    // The first page has no predecessor to compare with, so its number is checked on its own.
    if (all.page != 1) {
        throw GuardError::invalidProfile();
    }
    while (all.hasMore) {
        // Tested before the fetch: a list that ends on page 512 loads, while page 512 with more to
        // come throws.
        if (all.page >= pageLimit) {
            throw GuardError::server(code::USAGE_PAGE_LIMIT);
        }
        co_await rt::checkCancellation();
        ClientUsagePage next = co_await fetch(all.page + 1);
        // A server that repeats a page or skips one ends the load here instead of looping or
        // leaving a gap.
        if (next.page != all.page + 1) {
            throw GuardError::invalidProfile();
        }
        merge(all, next);
    }
    co_await rt::checkCancellation();
    co_return all;
}

std::string ClientPackageDisplay::amount(std::string_view bytes) {
    if (!isDigitText(bytes)) {
        return "—";
    }
    using boost::multiprecision::cpp_int;
    cpp_int value{std::string(bytes)};
    // Hundredths of a GiB at 2.5 times: amount × 250 ÷ 2^30, rounded down.
    cpp_int hundredths = value * 250 / (cpp_int(1) << 30);
    // 4294967 bytes times 250 stays just under 2^30 and gives 0, so the "below" text is shown;
    // 4294968 bytes give 1, shown as "0.01 GiB".
    if (hundredths == 0) {
        return value == 0 ? "0 GiB" : "不足 0.01 GiB";
    }
    std::string digits = hundredths.str();
    // Padding to three digits leaves at least one for the whole part: 5 becomes "005" and shows as
    // "0.05 GiB", while 250 shows as "2.5 GiB".
    if (digits.size() < 3) {
        digits.insert(0, 3 - digits.size(), '0');
    }
    std::string whole = digits.substr(0, digits.size() - 2);
    std::string fraction = digits.substr(digits.size() - 2);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return fraction.empty() ? whole + " GiB" : whole + "." + fraction + " GiB";
}

std::string ClientPackageDisplay::name(std::string_view name, std::string_view totalBytes) {
    // \s*[\d,.]+\s*(?:标准\s*)?GiB\s*$ (case-insensitive) matched from the end by hand, with the platform's
    // Unicode \s and \d; the leftmost match takes every digit and space it can before the amount.
    std::vector<std::pair<std::size_t, char32_t>> scalars;
    // Each character is kept with its byte offset, so the cut made later falls on a character
    // boundary.
    for (std::size_t offset = 0; offset < name.size();) {
        std::size_t start = offset;
        scalars.emplace_back(start, UnicodeText::decode(name, offset));
    }
    std::size_t i = scalars.size();
    auto skipSpace = [&] {
        while (i > 0 && UnicodeText::isWhitespace(scalars[i - 1].second))
            --i;
    };
    auto lowered = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
    // Stays at the end unless a full amount is found, so other names are kept whole.
    std::size_t cut = name.size();
    skipSpace();
    if (i >= 3 && lowered(scalars[i - 3].second) == U'g' && lowered(scalars[i - 2].second) == U'i' &&
        lowered(scalars[i - 1].second) == U'b') {
        i -= 3;
        skipSpace();
        if (i >= 2 && scalars[i - 2].second == U'标' && scalars[i - 1].second == U'准') {
            i -= 2;
            skipSpace();
        }
        std::size_t amountEnd = i;
        while (i > 0 && (UnicodeText::isDecimalDigit(scalars[i - 1].second) || scalars[i - 1].second == U',' ||
                         scalars[i - 1].second == U'.')) {
            --i;
        }
        // "Pack GiB" has no digits before the unit and is left alone. "Pack 50标准 GiB" walks back
        // to just after "Pack", so cut becomes 4.
        if (i < amountEnd) {
            skipSpace();
            cut = i < scalars.size() ? scalars[i].first : name.size();
        }
    }
    std::string shown(UnicodeText::trimmed(name.substr(0, cut)));
    return shown + " " + amount(totalBytes) + "（经济节点折算）";
}

}  // namespace tovek
