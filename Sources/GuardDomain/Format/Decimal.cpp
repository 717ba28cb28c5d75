#include "GuardDomain/Format/Decimal.hpp"

namespace tovek {

namespace {

Decimal::Integer powerOfTen(unsigned exponent) {
    Decimal::Integer result = 1;
    for (unsigned i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

Decimal Decimal::integer(Integer value) { return Decimal(std::move(value), 0); }

Decimal Decimal::notANumber() {
    Decimal d;
    d.nan_ = true;
    return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string_view whole = text;
    std::string_view fraction;
    if (auto point = text.find('.'); point != std::string_view::npos) {
        whole = text.substr(0, point);
        fraction = text.substr(point + 1);
        if (fraction.empty()) return std::nullopt;
    }
    if (whole.empty()) return std::nullopt;
    Integer coefficient = 0;
    for (std::string_view part : {whole, fraction}) {
        for (char c : part) {
            if (!isDigit(c)) return std::nullopt;
            coefficient = coefficient * 10 + (c - '0');
        }
    }
    if (negative) coefficient = -coefficient;
    return Decimal(std::move(coefficient), static_cast<unsigned>(fraction.size()));
}

Decimal Decimal::dividedBy1024() const {
    if (nan_) return *this;
    return Decimal(coefficient_ * 9765625, scale_ + 10);
}

Decimal Decimal::rounded(unsigned places, Rounding rule) const {
    if (nan_ || scale_ <= places) return *this;
    Integer divisor = powerOfTen(scale_ - places);
    Integer quotient = coefficient_ / divisor;   // truncates towards zero
    Integer remainder = coefficient_ % divisor;  // same sign as the coefficient
    switch (rule) {
        case Rounding::down:
            if (remainder < 0) quotient -= 1;
            break;
        case Rounding::halfAwayFromZero: {
            Integer twice = remainder < 0 ? Integer(-remainder * 2) : Integer(remainder * 2);
            if (twice >= divisor) quotient += coefficient_ < 0 ? -1 : 1;
            break;
        }
    }
    return Decimal(std::move(quotient), places);
}

std::string Decimal::text() const {
    if (nan_) return "NaN";
    Integer coefficient = coefficient_;
    unsigned scale = scale_;
    while (scale > 0 && coefficient % 10 == 0) {
        coefficient /= 10;
        --scale;
    }
    bool negative = coefficient < 0;
    std::string digits = (negative ? Integer(-coefficient) : coefficient).str();
    if (scale > 0) {
        if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
        digits.insert(digits.size() - scale, 1, '.');
    }
    return negative ? "-" + digits : digits;
}

void Decimal::align(Integer& a, unsigned& scaleA, Integer& b, unsigned& scaleB) {
    if (scaleA < scaleB) {
        a *= powerOfTen(scaleB - scaleA);
        scaleA = scaleB;
    } else if (scaleB < scaleA) {
        b *= powerOfTen(scaleA - scaleB);
        scaleB = scaleA;
    }
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    if (a.nan_ || b.nan_) return Decimal::notANumber();
    Decimal::Integer x = a.coefficient_, y = b.coefficient_;
    unsigned sx = a.scale_, sy = b.scale_;
    Decimal::align(x, sx, y, sy);
    return Decimal(x + y, sx);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
    if (a.nan_ || b.nan_) return Decimal::notANumber();
    Decimal::Integer x = a.coefficient_, y = b.coefficient_;
    unsigned sx = a.scale_, sy = b.scale_;
    Decimal::align(x, sx, y, sy);
    return Decimal(x - y, sx);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
    if (a.nan_ || b.nan_) return Decimal::notANumber();
    return Decimal(a.coefficient_ * b.coefficient_, a.scale_ + b.scale_);
}

std::partial_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.nan_ || b.nan_) return std::partial_ordering::unordered;
    Decimal::Integer x = a.coefficient_, y = b.coefficient_;
    unsigned sx = a.scale_, sy = b.scale_;
    Decimal::align(x, sx, y, sy);
    if (x < y) return std::partial_ordering::less;
    if (x > y) return std::partial_ordering::greater;
    return std::partial_ordering::equivalent;
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == std::partial_ordering::equivalent; }

}  // namespace tovek
