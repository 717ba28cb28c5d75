// The lease card as a pure function of (lease, inputs, now): the pill's order of rules, the countdown's digits and
// ring, which actions it offers, and the service's 64-bit extremes in every field it computes with.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "MacApp/Views/TemporaryLeaseCard.hpp"
#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {
namespace {

// Builds one lease and one set of inputs, hands both to temporaryLeaseCard with a fixed instant,
// and compares the returned look field by field. available() writes the lease's end relative to
// that instant and usable() gives inputs under which use and renewal are offered, so a case
// changes just what it is about. No clock is read and nothing carries over between calls.
// temporaryCountdown is also called directly, for durations such as NaN.
const Date now(800'000'000);
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// The end travels as text, so the format has to keep fractions of a second: with 0.2 left, a text
// cut to whole seconds would give an end equal to now, and the card would count the lease as
// ended.
TemporaryCatalog::Item available(double secondsLeft) {
    TemporaryCatalog::Item item;
    item.id = "lease-1";
    item.region = "韩国";
    item.exitIp = "198.51.100.4";
    item.state = "available";
    item.expiresAt = encoding::formatInternetDate(now.adding(secondsLeft));
    return item;
}

TemporaryLeaseCardInputs usable() {
    TemporaryLeaseCardInputs inputs;
    inputs.canUse = true;
    inputs.canRenew = true;
    inputs.price = "1.50";
    return inputs;
}

TEST(TemporaryLeaseCard, CountdownTextsRoundUpAndDoNotCapTheHours) {
    struct Case {
        double left;
        const char* text;
    };
    // The count is rounded up before it is split: 3723.2 becomes 3724, which is 1 × 3600 + 2 × 60
    // + 4. Hours take whatever is left, so 3000000000 gives 833333 with 1200 seconds over, or 20
    // minutes.
    const Case cases[] = {{3723.2, "剩余 01:02:04"},
                          {0.2, "剩余 00:00:01"},
                          {360000, "剩余 100:00:00"},
                          // Past what a 32-bit count of seconds holds.
                          {3'000'000'000.0, "剩余 833333:20:00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        auto look = temporaryLeaseCard(available(c.left), usable(), now);
        EXPECT_TRUE(look.countdownShown);
        EXPECT_EQ(look.countdown, c.text);
        EXPECT_EQ(look.pill, "可用");
        EXPECT_EQ(look.primary, TemporaryCardAction::use);
    }
    // Far beyond 64 bits of seconds the count saturates instead of wrapping to a small or negative time.
    EXPECT_EQ(temporaryCountdown(1e30), "2555555555555555:33:20");
    // Negative time and NaN both read as zero; converting a NaN to an integer is undefined in C++.
    // The saturated value above is 2555555555555555 × 3600 + 33 × 60 + 20, or 9.2e18 seconds,
    // which still fits a signed 64-bit integer.
    EXPECT_EQ(temporaryCountdown(-5), "00:00:00");
    EXPECT_EQ(temporaryCountdown(std::nan("")), "00:00:00");
}

TEST(TemporaryLeaseCard, PillsAndPrimaryActionsByState) {
    struct Case {
        const char* what;
        std::function<void(TemporaryCatalog::Item&, TemporaryLeaseCardInputs&)> change;
        const char* pill;
        bool active;
        bool ended;
        TemporaryCardAction primary;
        bool renew;
        bool countdown;
    };
    using A = TemporaryCardAction;
    // Expected values run: pill, active, ended, primary, renewal, countdown. An ended lease that
    // is still selected keeps stop, so the user can leave it from the card. An end that does not
    // parse hides the countdown and withdraws use but leaves renewal. State text is matched with
    // its case, so "Available" is not "available".
    const std::vector<Case> cases{
        {"an end equal to now", [](auto& l, auto&) { l.expiresAt = encoding::formatInternetDate(now); }, "已到期",
         false, true, A::none, false, true},
        {"selected and connected", [](auto&, auto& i) { i.selected = i.connected = i.hasSelection = true; }, "使用中",
         true, false, A::stop, true, true},
        {"selected, tunnel recovering", [](auto&, auto& i) { i.selected = i.hasSelection = true; }, "恢复中", false,
         false, A::stop, true, true},
        {"selected and expired",
         [](auto& l, auto& i) {
             l.state = "expired";
             i.selected = i.connected = i.hasSelection = true;
         },
         "已到期", false, true, A::stop, false, true},
        {"an end that does not parse", [](auto& l, auto&) { l.expiresAt = "2026-03-01"; }, "可用", false, false,
         A::none, true, false},
        {"offline", [](auto& l, auto&) { l.state = "offline"; }, "提前离线", false, false, A::none, false, true},
        {"an unlisted state", [](auto& l, auto&) { l.state = "Available"; }, "待确认", false, false, A::none, false,
         true},
        {"another exit in use", [](auto&, auto& i) { i.hasSelection = true; }, "可用", false, false, A::switchTo, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lease = available(600);
        auto inputs = usable();
        c.change(lease, inputs);
        auto look = temporaryLeaseCard(lease, inputs, now);
        EXPECT_EQ(look.pill, c.pill);
        EXPECT_EQ(look.active, c.active);
        EXPECT_EQ(look.ended, c.ended);
        EXPECT_FALSE(look.active && look.ended);
        EXPECT_EQ(look.primary, c.primary);
        EXPECT_EQ(look.renewItem, c.renew);
        EXPECT_EQ(look.countdownShown, c.countdown);
        EXPECT_TRUE(look.removeItem);
        if (c.ended) {
            EXPECT_EQ(look.countdown, "已到期");
            EXPECT_EQ(look.ringFraction, 0);
        }
    }
}

TEST(TemporaryLeaseCard, ControlsFollowTheListsFlags) {
    auto lease = available(600);
    auto inputs = usable();
    auto look = temporaryLeaseCard(lease, inputs, now);
    EXPECT_TRUE(look.primaryEnabled);
    EXPECT_EQ(look.primaryTooltip, "使用此 IP");
    EXPECT_EQ(look.renewLabel, "续用原 IP · ¥1.50");

    // Losing canUse keeps the action as use and disables it, so the button stays and its tooltip
    // says what to do first.
    inputs.canUse = false;
    look = temporaryLeaseCard(lease, inputs, now);
    EXPECT_EQ(look.primary, TemporaryCardAction::use);
    EXPECT_FALSE(look.primaryEnabled);
    EXPECT_EQ(look.primaryTooltip, "请先在首页开启守护");

    inputs.working = true;
    EXPECT_FALSE(temporaryLeaseCard(lease, inputs, now).actionsEnabled);

    // While its removal runs the list takes use, renewal and a second removal away.
    inputs = usable();
    inputs.canUse = inputs.canRenew = inputs.canRemove = false;
    look = temporaryLeaseCard(lease, inputs, now);
    EXPECT_FALSE(look.primaryEnabled);
    EXPECT_FALSE(look.renewItem);
    EXPECT_FALSE(look.removeItem);

    inputs = usable();
    inputs.feedback = "未能通过临时 IP 验证出口，请稍后重试。";
    EXPECT_EQ(temporaryLeaseCard(lease, inputs, now).feedback, inputs.feedback);
    EXPECT_EQ(temporaryLeaseCard({}, inputs, now).region, "临时出口");
    EXPECT_EQ(temporaryLeaseCard({}, inputs, now).exitAddress, "出口待确认");
}

TEST(TemporaryLeaseCard, TheRingIsRemainingOverSpanNeverAboveOne) {
    struct Case {
        const char* what;
        double left;
        std::optional<double> boughtAgo;  // purchasedAt before now; none: the term gives the span
        std::int64_t termHours;
        double fraction;
    };
    // With a purchase time the span runs from it to the end and the term is not used: 3600 left,
    // bought now, gives 1.0 where 6 hours would give 3600 / 21600. Without one, 10800 / (6 × 3600)
    // is 0.5. INT64_MAX hours need a product in double, as 64 bits would overflow, and INT64_MIN
    // must not turn the ring negative.
    const Case cases[] = {
        {"start of a term", 3600, 0, 6, 1.0},
        {"half way", 1800, 1800, 6, 0.5},
        {"remaining above the span", 7200, 0, 1, 1.0},
        {"span from the term", 10800, std::nullopt, 6, 0.5},
        {"a term of 0 hours divides by 1", 0.5, std::nullopt, 0, 0.5},
        {"INT64_MAX hours", 3600, std::nullopt, int64Max, 3600 / (static_cast<double>(int64Max) * 3600)},
        {"INT64_MIN hours", 3600, std::nullopt, int64Min, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lease = available(c.left);
        if (c.boughtAgo) lease.purchasedAt = now.adding(-*c.boughtAgo);
        auto inputs = usable();
        inputs.termHours = c.termHours;
        auto look = temporaryLeaseCard(lease, inputs, now);
        EXPECT_DOUBLE_EQ(look.ringFraction, c.fraction);
        EXPECT_GE(look.ringFraction, 0);
        EXPECT_LE(look.ringFraction, 1);
    }
}

}  // namespace
}  // namespace tovek
