#include "GuardDomain/Orders/TemporaryPurchase.hpp"

#include "GuardDomain/Format/Decimal.hpp"

namespace tovek {

TemporaryPurchaseProgress::TemporaryPurchaseProgress(const std::vector<std::string>& states, std::int64_t quantity) {
    std::int64_t delivered = 0;
    std::int64_t undelivered = 0;
    bool submitted = false;
    for (const auto& state : states) {
        if (state == "DELIVERED")
            ++delivered;
        else if (state == "REFUNDED" || state == "REVIEW")
            ++undelivered;
        else if (state == "SUBMITTED")
            submitted = true;
    }
    const std::string d = std::to_string(delivered);
    if (quantity > 0 && delivered + undelivered >= quantity) {
        finished = true;
        if (delivered >= quantity) {
            message = "购买成功，已交付 " + d + " 个 IP。可在「我的临时 IP」中使用。";
        } else if (delivered == 0) {
            message = "本次未交付 IP，费用已退回。";
        } else {
            message = "已交付 " + d + " 个 IP，另有 " + std::to_string(undelivered) + " 个未交付，费用已退回。";
        }
    } else if (delivered == 0) {
        message = submitted ? "正在验证出口 IP。" : "订单已受理，正在等待分配 IP。无需再次购买。";
    } else {
        message = "已交付 " + d + "/" + std::to_string(quantity) + " 个 IP，其余正在处理。";
    }
}

bool TemporaryProxyPrice::covers(std::int64_t quantity, std::string_view balance) const {
    if (fen < 1 || quantity < 1) return false;
    auto yuan = Decimal::parse(balance);
    if (!yuan) return false;
    return *yuan * Decimal(100) >= Decimal(fen) * Decimal(quantity);
}

std::optional<std::int64_t> TemporaryProxyPrice::total(std::int64_t quantity) const {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(fen, quantity, &product)) return std::nullopt;
    return product;
}

std::string TemporaryProxyPrice::yuan(std::int64_t fen) {
    // Unsigned magnitude: -INT64_MIN does not fit the signed type.
    std::uint64_t magnitude = fen < 0 ? 0 - static_cast<std::uint64_t>(fen) : static_cast<std::uint64_t>(fen);
    std::string cents = std::to_string(magnitude % 100);
    if (cents.size() < 2) cents.insert(0, 1, '0');
    return (fen < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

}  // namespace tovek
