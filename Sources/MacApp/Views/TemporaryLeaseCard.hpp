#pragma once

// What one lease card on the temporary IP page shows: a pure function of the lease, what the lease list says of it
// and the tick's time, so the card turns "已到期" within a second of its end without a new catalogue.
//
//     auto look = temporaryLeaseCard(lease, inputs, Date::fromTimePoint(clock.wallNow()));
//     // look.pill == "可用", look.countdown == "剩余 01:02:04", look.primary == TemporaryCardAction::use

#include <cstdint>
#include <optional>
#include <string>

#include "GuardDomain/Orders/TemporaryCatalog.hpp"
#include "Platform/Encoding/Date.hpp"

namespace tovek {

// What the lease list hands every card.
struct TemporaryLeaseCardInputs {
    std::int64_t termHours = 6;  // used when the lease's span cannot be read from its times
    bool selected = false;       // this lease is the exit in use
    bool connected = false;      // an exit is the active line of the connected tunnel
    bool hasSelection = false;   // some exit is in use: using this one switches
    bool canUse = false;
    bool canRenew = false;
    bool canRemove = true;  // false while this lease's removal runs
    bool working = false;   // a page action runs: the action row is disabled
    std::string price;      // the renewal price in yuan, "15.00"
    std::string feedback;
};

enum class TemporaryCardAction { none, use, switchTo, stop };

struct TemporaryLeaseCardLook {
    std::string region;
    std::string pill;
    bool active = false;  // green pill and the pulsing outline
    bool ended = false;
    std::string exitAddress;
    // The countdown row, only when the end is known.
    bool countdownShown = false;
    std::optional<Date> end;
    std::string countdown;  // "已到期" or "剩余 hh:mm:ss"
    double ringFraction = 0;
    TemporaryCardAction primary = TemporaryCardAction::none;
    std::string primaryLabel;
    bool primaryEnabled = false;
    std::string primaryTooltip;
    bool actionsEnabled = true;
    bool renewItem = false;
    std::string renewLabel;  // "续用原 IP · ¥" + price
    bool removeItem = true;
    std::string feedback;
    friend bool operator==(const TemporaryLeaseCardLook&, const TemporaryLeaseCardLook&) = default;
};

TemporaryLeaseCardLook temporaryLeaseCard(const TemporaryCatalog::Item& lease, const TemporaryLeaseCardInputs& inputs,
                                          Date now);

// "hh:mm:ss" of a remaining time in seconds, rounded up to a whole second; hours are not capped (100 hours show
// three digits). Never overflows: a time beyond what 64 bits count saturates.
std::string temporaryCountdown(double remainingSeconds);

// The circle's share a countdown ring fills: 0 when ended, else min(1, remaining ÷ span) (÷ 1 for a span below 1).
double temporaryRingFraction(bool ended, double remainingSeconds, double spanSeconds);

}  // namespace tovek
