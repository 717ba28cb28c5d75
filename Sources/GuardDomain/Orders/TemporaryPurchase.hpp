#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek {

// What the buy loop shows while an order of temporary exits is delivered,
// built from the states the service reports for the order's operations.
struct TemporaryPurchaseProgress {
    bool finished = false;
    std::string message;

    // "DELIVERED" counts as delivered; "REFUNDED" and "REVIEW" as settled
    // without delivery. The order is finished once every ordered exit is
    // settled one way or the other; more settled operations than ordered
    // exits still finish it (the service never leaves such an order open).
    TemporaryPurchaseProgress(const std::vector<std::string>& states, std::int64_t quantity);
};

// The price of one temporary exit for one term, in fen.
struct TemporaryProxyPrice {
    std::int64_t fen = 0;

    explicit TemporaryProxyPrice(std::int64_t fen) : fen(fen) {}

    // Whether a balance in yuan, written as a plain decimal number ("12.5",
    // "-3", "0.07"; no exponent, grouping or surrounding text), pays for
    // quantity exits: balance × 100 ≥ fen × quantity, exactly. False for a
    // price or quantity below 1 and for a balance that does not read.
    bool covers(std::int64_t quantity, std::string_view balance) const;

    // fen × quantity, none when it leaves the 64-bit range.
    std::optional<std::int64_t> total(std::int64_t quantity) const;
    // Yuan with two fen digits from whole fen ("-" for a negative amount): 150 gives "1.50", INT64_MIN
    // "-92233720368547758.08", what "%.2f" of fen ÷ 100 prints for any price, without a double.
    static std::string yuan(std::int64_t fen);
};

}  // namespace tovek
