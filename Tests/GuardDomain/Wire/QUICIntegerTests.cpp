#include <gtest/gtest.h>

#include "GuardDomain/Wire/QUICInteger.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;

TEST(QUICInteger, ReadsTheSampleEncodingsIncludingLongerForms) {
    struct Case {
        const char* hex;
        std::uint64_t value;
        std::size_t length;
    };
    const Case cases[] = {
        {"25", 37, 1},
        {"4025", 37, 2},  // a longer form than needed is accepted
        {"7bbd", 15293, 2},
        {"9d7f3e7d", 494878333, 4},
        {"c2197c5eff14e88c", 151288809941952652ull, 8},
        {"ffffffffffffffff", QUICInteger::maximum, 8},
    };
    for (const auto& c : cases) {
        const Bytes bytes = fromHex(std::string(c.hex) + "99");  // a trailing byte stays unread
        std::size_t offset = 0;
        EXPECT_EQ(QUICInteger::read(bytes, offset), c.value) << c.hex;
        EXPECT_EQ(offset, c.length) << c.hex;
    }
}

TEST(QUICInteger, EncodesTheShortestFormAndRefusesAboveTheMaximum) {
    struct Case {
        std::uint64_t value;
        const char* hex;
    };
    const Case cases[] = {
        {0, "00"},
        {37, "25"},
        {63, "3f"},
        {64, "4040"},
        {15293, "7bbd"},
        {16383, "7fff"},
        {16384, "80004000"},
        {494878333, "9d7f3e7d"},
        {(1ull << 30) - 1, "bfffffff"},
        {1ull << 30, "c000000040000000"},
        {151288809941952652ull, "c2197c5eff14e88c"},
        {QUICInteger::maximum, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexString(QUICInteger::encode(c.value)), c.hex) << c.value;
        EXPECT_EQ(QUICInteger::encodedLength(c.value), std::string(c.hex).size() / 2) << c.value;
    }
    EXPECT_EQ(thrownCode([] { QUICInteger::encode(QUICInteger::maximum + 1); }), "invalidProfile");
}

TEST(QUICInteger, AnIncompleteIntegerLeavesTheOffsetAndABadOffsetThrows) {
    const Bytes cut = fromHex("25 40");
    std::size_t offset = 1;
    EXPECT_EQ(QUICInteger::read(cut, offset), std::nullopt);  // 0x40 announces two bytes
    EXPECT_EQ(offset, 1u);
    offset = 2;
    EXPECT_EQ(QUICInteger::read(cut, offset), std::nullopt);  // at the end
    EXPECT_EQ(offset, 2u);
    const Bytes eight = fromHex("c2197c5eff14e8");
    offset = 0;
    EXPECT_EQ(QUICInteger::read(eight, offset), std::nullopt);
    EXPECT_EQ(offset, 0u);
    offset = 3;
    EXPECT_EQ(thrownCode([&] { QUICInteger::read(cut, offset); }), "invalidProfile");
}
