#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace tovek {

// An exact decimal number: coefficient × 10^-scale, or "not a number".
//
// Money and billed byte amounts are compared and rounded in decimal, never in
// binary floating point: 1.125 must round to 1.13, and 2^63 bytes times 2.2
// must not lose its last digits. The coefficient is unbounded, so sums,
// products and divisions by 1024 (an exact decimal fraction) never round.
class Decimal {
public:
    using Integer = boost::multiprecision::cpp_int;

    enum class Rounding {
        down,  // towards minus infinity
        halfAwayFromZero,
    };

    Decimal() = default;
    Decimal(std::int64_t value) : coefficient_(value) {}  // NOLINT: integers are decimals
    static Decimal integer(Integer value);
    static Decimal notANumber();

    // Reads a whole text as one decimal number: an optional "+" or "-", ASCII
    // digits, and optionally "." followed by ASCII digits. Nothing else is
    // accepted: no white space, no exponent, no grouping, no trailing text.
    static std::optional<Decimal> parse(std::string_view text);

    bool isNaN() const noexcept { return nan_; }
    bool isNegative() const noexcept { return !nan_ && coefficient_ < 0; }

    // value / 1024, exactly (1/1024 = 0.0009765625).
    Decimal dividedBy1024() const;
    // Rounded to the given number of fraction digits.
    Decimal rounded(unsigned places, Rounding rule) const;

    // The shortest decimal text: no trailing fraction zeros, no trailing
    // point, "-" for negative values, "NaN" for not a number.
    std::string text() const;

    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);

    // Numeric equality: 1.50 == 1.5. NaN equals nothing, itself included.
    friend bool operator==(const Decimal& a, const Decimal& b);
    // Unordered when either side is NaN.
    friend std::partial_ordering operator<=>(const Decimal& a, const Decimal& b);

private:
    Decimal(Integer coefficient, unsigned scale) : coefficient_(std::move(coefficient)), scale_(scale) {}
    static void align(Integer& a, unsigned& scaleA, Integer& b, unsigned& scaleB);

    Integer coefficient_ = 0;
    unsigned scale_ = 0;
    bool nan_ = false;
};

}  // namespace tovek
