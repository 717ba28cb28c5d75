#include <gtest/gtest.h>

#include "GuardDomain/Format/Decimal.hpp"
#include "GuardDomain/Format/TrafficFormat.hpp"

using tovek::Decimal;
using tovek::TrafficFormat;

TEST(TrafficFormat, BytesPicksTheUnitBeforeRoundingAndDropsTrailingZeros) {
    struct Case {
        const char* count;
        const char* text;
    };
    const Case cases[] = {
        {"0", "0 字节"},
        {"-0", "0 字节"},
        {"+0", "0 字节"},
        {"1023", "1023 字节"},
        {"1024", "1 KiB"},
        {"1048575", "1024 KiB"},  // 1023.999 KiB: the unit stays KiB
        {"1610612736", "1.5 GiB"},
        {"1152", "1.13 KiB"},  // 1.125 exactly: halves go up
        {"1151", "1.12 KiB"},  // 1.1240234375
        {"+2048", "2 KiB"},
        {"9223372036854775807", "8 EiB"},  // 7.99999999999999999913 EiB
        {"1152921504606846976", "1 EiB"},
        {"1180591620717411303424", "—"},  // above 64 bits
        {"-1", "—"},
        {"", "—"},
        {"+", "—"},
        {"-", "—"},
        {"+-5", "—"},
        {"--5", "—"},
        {"12a", "—"},
        {" 12", "—"},
        {"12 ", "—"},
        {"1.5", "—"},
        {"1e3", "—"},
        {"١٢", "—"},  // non-ASCII digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrafficFormat::bytes(c.count), c.text) << '"' << c.count << '"';
}

TEST(TrafficFormat, DecimalBytesGoesUpToEiBAndRoundsHalvesAwayFromZero) {
    struct Case {
        const char* amount;
        const char* text;
    };
    const Case cases[] = {
        {"0", "0 字节"},
        {"1023.995", "1024 字节"},
        {"1023.994", "1023.99 字节"},
        {"0.005", "0.01 字节"},
        {"1152", "1.13 KiB"},
        // ⌊2^63 × 2.2⌋ does not fit in 64 bits: still exact.
        {"20291418481080506777", "17.6 EiB"},
        // Six divisions at most: 1024^7 bytes stays in EiB.
        {"1180591620717411303424", "1024 EiB"},
        {"-0.01", "—"},
    };
    for (const auto& c : cases) {
        auto amount = Decimal::parse(c.amount);
        ASSERT_TRUE(amount) << c.amount;
        EXPECT_EQ(TrafficFormat::decimalBytes(*amount), c.text) << c.amount;
    }
    EXPECT_EQ(TrafficFormat::decimalBytes(Decimal::notANumber()), "—");
}

TEST(TrafficFormat, FractionIsClampedAndZeroForUnusableInput) {
    struct Case {
        const char* used;
        const char* limit;
        double share;
    };
    const Case cases[] = {
        {"512", "1024", 0.5},   {"0", "1024", 0},       {"1024", "1024", 1}, {"4096", "1024", 1}, {"-5", "1024", 0},
        {"+256", "1024", 0.25}, {"2.5e2", "1e3", 0.25}, {"5", "0", 0},       {"5", "-10", 0},     {"inf", "10", 0},
        {"5", "inf", 0},        {"nan", "10", 0},       {"5", "nan", 0},     {"", "10", 0},       {"5", "", 0},
        {"5x", "10", 0},        {" 5", "10", 0},        {"1e400", "10", 0},  // overflows to infinity: not finite
        {"1", "1e400", 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(TrafficFormat::fraction(c.used, c.limit), c.share) << c.used << " / " << c.limit;
    }
}
