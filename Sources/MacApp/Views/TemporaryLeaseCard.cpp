/*
 * Turns one lease, the page's inputs for it and the current time into the texts, flags and action
 * of a card, keeping no state between calls. The remaining time and the full span are worked out
 * first, then the pill, whose first matching condition also decides whether the lease has ended.
 * The countdown, the ring and the renewal item read that result, so the pill has to be settled
 * before them. Time differences stay doubles until a helper turns them into a clock text or a
 * share of the circle.
 */
#include "MacApp/Views/TemporaryLeaseCard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tovek {

// 3723.4 seconds round up to 3724 and print as 01:02:04; a negative time prints as 00:00:00.
std::string temporaryCountdown(double remainingSeconds) {
    // Whole seconds in 64 bits; the service's ends are 64-bit numbers too, so a far end must not wrap an int.
    constexpr double most = 9.2e18;
    double rounded = std::ceil(std::max(0.0, remainingSeconds));
    std::uint64_t s = std::isnan(rounded) ? 0
                      : rounded >= most   ? static_cast<std::uint64_t>(most)
                                          : static_cast<std::uint64_t>(rounded);
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s / 60) % 60), static_cast<unsigned long long>(s % 60));
    return text;
}

double temporaryRingFraction(bool ended, double remainingSeconds, double spanSeconds) {
    if (ended) return 0;
    // 5400 seconds left of a span of 21600 fill 0.25. A zero or negative span, as from a start
    // after the end, divides by 1 instead.
    double share = remainingSeconds / (spanSeconds < 1 ? 1.0 : spanSeconds);
    return std::isnan(share) ? 0 : std::clamp(share, 0.0, 1.0);
}

TemporaryLeaseCardLook temporaryLeaseCard(const TemporaryCatalog::Item& lease, const TemporaryLeaseCardInputs& inputs,
                                          Date now) {
    TemporaryLeaseCardLook look;
    look.region = lease.region.empty() ? "临时出口" : lease.region;
    look.exitAddress = lease.exitIp.value_or("出口待确认");
    look.end = lease.expiration();
    // Without a known end this stays 0, which withholds the use action below but does not mark the
    // lease as ended.
    double remaining = look.end ? std::max(0.0, look.end->secondsSince(now)) : 0.0;
    std::optional<Date> start = lease.issuedAt();
    if (!start) start = lease.purchasedAt;
    // Doubles: the end and a term of INT64_MAX hours are the service's numbers, and their difference or product
    // must not wrap.
    double span = look.end && start ? look.end->secondsSince(*start) : static_cast<double>(inputs.termHours) * 3600.0;

    // Ending outranks selection: a lease past its end shows as ended even while it is still the
    // selected exit.
    if (lease.state == "expired" || (look.end && remaining == 0)) {
        look.pill = "已到期";
        look.ended = true;
    } else if (inputs.selected && inputs.connected) {
        look.pill = "使用中";
        look.active = true;
    } else if (inputs.selected) {
        look.pill = "恢复中";
    } else if (lease.state == "available") {
        look.pill = "可用";
    } else if (lease.state == "offline") {
        look.pill = "提前离线";
    } else {
        look.pill = "待确认";
    }

    if (look.end) {
        look.countdownShown = true;
        look.countdown = look.ended ? "已到期" : "剩余 " + temporaryCountdown(remaining);
        look.ringFraction = temporaryRingFraction(look.ended, remaining, span);
    }

    // Tested before the state, so a selected lease keeps its stop action even after it has ended.
    if (inputs.selected) {
        look.primary = TemporaryCardAction::stop;
        look.primaryLabel = "停止使用此 IP";
        look.primaryEnabled = true;
        look.primaryTooltip = look.primaryLabel;
    } else if (lease.state == "available" && remaining > 0) {
        look.primary = inputs.hasSelection ? TemporaryCardAction::switchTo : TemporaryCardAction::use;
        look.primaryLabel = inputs.hasSelection ? "切换到此 IP" : "使用此 IP";
        look.primaryEnabled = inputs.canUse;
        look.primaryTooltip = inputs.canUse ? look.primaryLabel : "请先在首页开启守护";
    }
    look.actionsEnabled = !inputs.working;
    look.renewItem = inputs.canRenew && !look.ended && lease.state == "available";
    if (look.renewItem) look.renewLabel = "续用原 IP · ¥" + inputs.price;
    look.removeItem = inputs.canRemove;
    look.feedback = inputs.feedback;
    return look;
}

}  // namespace tovek
