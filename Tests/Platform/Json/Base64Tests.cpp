#include "Platform/Encoding/Base64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace {

using namespace tovek;
using namespace tovek::encoding;

TEST(Base64, Rfc4648TestVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), toBytes(plain));
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigitsAndPadding) {
    Bytes bytes{0xFB, 0xFF, 0xBF, 0xFE};
    EXPECT_EQ(base64Encode(bytes), "+/+//g==");
    EXPECT_EQ(base64UrlEncode(bytes), "-_-__g");
    EXPECT_EQ(base64UrlDecode("-_-__g"), bytes);
    EXPECT_EQ(base64UrlEncode(toBytes("foob")), "Zm9vYg");
    EXPECT_EQ(base64UrlEncode({}), "");
    EXPECT_EQ(base64UrlDecode(""), Bytes{});
}

TEST(Base64, StrictDecodingRefusesEverythingButCanonicalText) {
    const char* refused[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zg===",     // too much padding
        "Z===",      // a single digit cannot hold a byte
        "=Zg=",      // padding first
        "Zg==Zg==",  // padding in the middle
        "Zm9v\n",    // white space
        " Zm9v",    "Zm9v YmFy",
        "Zm9-",  // url alphabet
        "Zm9_",
        "Zh==",  // non-zero bits below the last byte
        "Zm9=",     "Zm\x80v",   "====",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Decode(text), std::nullopt);
    }
}

TEST(Base64, UrlDecodingFollowsTheServiceDocumentRules) {
    // Unpadded text is the norm; padding that completes the length and the standard alphabet's two digits are
    // tolerated by the mapping, everything else is refused.
    EXPECT_EQ(base64UrlDecode("Zm9vYg"), toBytes("foob"));
    EXPECT_EQ(base64UrlDecode("Zm9vYg=="), toBytes("foob"));
    EXPECT_EQ(base64UrlDecode("Zm9vYg="), toBytes("foob"));
    EXPECT_EQ(base64UrlDecode("+/+//g"), (Bytes{0xFB, 0xFF, 0xBF, 0xFE}));
    const char* refused[] = {"Zm9vY", "Zm9vYg===", "Zm=9vYg", "Zm9v Yg", "Zm9vYh", "Zm9v.g", "Zm9vYg\n"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64UrlDecode(text), std::nullopt);
    }
    // A 32-byte Ed25519 public key travels as 43 characters.
    Bytes key(32, 0xA5);
    EXPECT_EQ(base64UrlEncode(key).size(), 43u);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(key)), key);
}

TEST(Base64, EveryLengthRoundTrips) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        Bytes bytes(length);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
        EXPECT_EQ(base64Encode(bytes).size(), (length + 2) / 3 * 4);
    }
}

}  // namespace
