#include <gtest/gtest.h>

#include "GuardDomain/Format/Decimal.hpp"

using tovek::Decimal;

TEST(Decimal, ParsesOnlyWholePlainNumbers) {
    struct Case {
        const char* text;
        const char* value;
    };
    const Case accepted[] = {
        {"0", "0"},
        {"-0", "0"},
        {"+12", "12"},
        {"12.50", "12.5"},
        {"-0.07", "-0.07"},
        {"007.100", "7.1"},
        {"123456789012345678901234567890.000000000000000000000001",
         "123456789012345678901234567890.000000000000000000000001"},
    };
    for (const auto& c : accepted) {
        auto d = Decimal::parse(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->text(), c.value) << c.text;
    }
    for (const char* text : {"", "+", "-", ".5", "5.", "1.2.3", "1e3", "1,000", " 1", "1 ", "12abc", "0x10", "NaN",
                             "inf", "++1", "1_000", "１２"}) {
        EXPECT_FALSE(Decimal::parse(text)) << '"' << text << '"';
    }
}

TEST(Decimal, ComparesNumericallyAcrossScalesAndNaNIsUnordered) {
    EXPECT_EQ(*Decimal::parse("1.50"), *Decimal::parse("1.5"));
    EXPECT_LT(*Decimal::parse("0.1"), *Decimal::parse("0.10000000000000000000001"));
    EXPECT_GT(*Decimal::parse("-0.1"), *Decimal::parse("-0.11"));
    EXPECT_EQ(*Decimal::parse("0.1") + *Decimal::parse("0.2"), *Decimal::parse("0.3"));
    EXPECT_EQ((*Decimal::parse("19.99") * Decimal(100)).text(), "1999");
    Decimal nan = Decimal::notANumber();
    EXPECT_FALSE(nan == nan);
    EXPECT_FALSE(nan < Decimal(0));
    EXPECT_FALSE(nan >= Decimal(0));
    EXPECT_TRUE((nan + Decimal(1)).isNaN());
}

TEST(Decimal, RoundsDownAndHalfAwayFromZero) {
    struct Case {
        const char* value;
        const char* down;
        const char* half;
    };
    const Case cases[] = {
        {"1.125", "1.12", "1.13"},    {"1.1249", "1.12", "1.12"}, {"-1.125", "-1.13", "-1.13"},
        {"-1.124", "-1.13", "-1.12"}, {"2.5", "2.5", "2.5"},      {"0.004", "0", "0"},
    };
    for (const auto& c : cases) {
        auto d = *Decimal::parse(c.value);
        EXPECT_EQ(d.rounded(2, Decimal::Rounding::down).text(), c.down) << c.value;
        EXPECT_EQ(d.rounded(2, Decimal::Rounding::halfAwayFromZero).text(), c.half) << c.value;
    }
    EXPECT_EQ(Decimal(1152).dividedBy1024().text(), "1.125");
}
