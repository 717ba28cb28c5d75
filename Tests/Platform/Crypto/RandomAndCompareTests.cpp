#include <gtest/gtest.h>

#include <set>
#include <span>

#include "Platform/Bytes.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/Random.hpp"

using tovek::Bytes;
using tovek::ByteView;
using namespace tovek::crypto;

TEST(Random, DeliversTheRequestedCountOfFreshBytes) {
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(randomBytes(1).size(), 1u);
    EXPECT_EQ(randomBytes(100000).size(), 100000u);

    // 32-byte draws repeating, or a buffer left (partly) unwritten, would show here;
    // by chance either happens with probability far below 2^-100.
    std::set<Bytes> draws;
    for (int i = 0; i < 64; ++i)
        draws.insert(randomBytes(32));
    EXPECT_EQ(draws.size(), 64u);

    Bytes buffer(64, 0x00);
    fillRandom(std::span(buffer).subspan(16, 32));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), Bytes(16, 0x00));
    EXPECT_EQ(Bytes(buffer.begin() + 48, buffer.end()), Bytes(16, 0x00));
    EXPECT_NE(Bytes(buffer.begin() + 16, buffer.begin() + 32), Bytes(16, 0x00));
    EXPECT_NE(Bytes(buffer.begin() + 32, buffer.begin() + 48), Bytes(16, 0x00));
}

TEST(ConstantTime, EqualOnlyForTheSameBytesOfTheSameLength) {
    const Bytes tag = tovek::fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        const char* name;
        Bytes other;
        bool equal;
    };
    const Case cases[] = {
        {"identical", tovek::fromHex("00112233445566778899aabbccddeeff"), true},
        {"first byte differs", tovek::fromHex("01112233445566778899aabbccddeeff"), false},
        {"last byte differs", tovek::fromHex("00112233445566778899aabbccddee7f"), false},
        {"prefix", tovek::fromHex("00112233445566778899aabbccddee"), false},
        {"longer", tovek::fromHex("00112233445566778899aabbccddeeff00"), false},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constantTimeEqual(tag, c.other), c.equal) << c.name;
        EXPECT_EQ(constantTimeEqual(c.other, tag), c.equal) << c.name;
    }
    EXPECT_TRUE(constantTimeEqual(ByteView(), ByteView()));
}

TEST(ConstantTime, SecureWipeZeroesExactlyTheSpan) {
    Bytes secret(48, 0x5a);
    secureWipe(std::span(secret).subspan(8, 32));
    EXPECT_EQ(Bytes(secret.begin(), secret.begin() + 8), Bytes(8, 0x5a));
    EXPECT_EQ(Bytes(secret.begin() + 8, secret.begin() + 40), Bytes(32, 0x00));
    EXPECT_EQ(Bytes(secret.begin() + 40, secret.end()), Bytes(8, 0x5a));
    secureWipe({});
}
