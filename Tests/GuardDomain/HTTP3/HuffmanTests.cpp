#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "GuardDomain/HTTP3/Huffman.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;

// A canonical code is fixed by its lengths: codes of one length are
// consecutive in symbol order, and each length starts where the previous one
// ended, shifted. A single wrong code or length in the table breaks this, or
// the Kraft sum of exactly 1 that a complete prefix code has.
TEST(Huffman, TheTableIsTheCompleteCanonicalCodeOfItsLengths) {
    std::vector<std::size_t> order(257);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [](std::size_t a, std::size_t b) { return Huffman::code(a).length < Huffman::code(b).length; });
    std::uint64_t next = 0;
    std::uint8_t length = Huffman::code(order[0]).length;
    std::uint64_t kraft = 0;
    for (std::size_t symbol : order) {
        const auto code = Huffman::code(symbol);
        next <<= (code.length - length);
        length = code.length;
        EXPECT_EQ(code.bits, next) << "symbol " << symbol;
        ++next;
        kraft += std::uint64_t{1} << (30 - code.length);
    }
    EXPECT_EQ(kraft, std::uint64_t{1} << 30);
    EXPECT_EQ(Huffman::code(256).bits, 0x3fffffffu);
    EXPECT_EQ(Huffman::code(256).length, 30);
}

TEST(Huffman, CodesAndDecodesTheHuffmanExampleStrings) {
    struct Case {
        const char* hex;
        const char* text;
    };
    const Case cases[] = {
        {"f1e3c2e5f23a6ba0ab90f4ff", "www.example.com"},
        {"a8eb10649cbf", "no-cache"},
        {"25a849e95ba97d7f", "custom-key"},
        {"25a849e95bb8e8b4bf", "custom-value"},
        {"6402", "302"},
        {"aec3771a4b", "private"},
        {"d07abe941054d444a8200595040b8166e082a62d1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
        {"9d29ad171863c78f0b97c8e9ae82ae43d3", "https://www.example.com"},
        {"640eff", "307"},
        {"d07abe941054d444a8200595040b8166e084a62d1bff", "Mon, 21 Oct 2013 20:13:22 GMT"},
        {"9bd9ab", "gzip"},
        {"94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexString(Huffman::encode(c.text)), c.hex) << c.text;
        EXPECT_EQ(Huffman::encodedLength(c.text), std::string(c.hex).size() / 2) << c.text;
        EXPECT_EQ(Huffman::decode(fromHex(c.hex), 1000), c.text) << c.text;
    }
}

TEST(Huffman, EveryByteValueRoundTripsAloneAndTogether) {
    std::string all;
    for (int value = 0; value < 256; ++value) {
        const std::string one(1, static_cast<char>(value));
        const Bytes coded = Huffman::encode(one);
        EXPECT_EQ(coded.size(), Huffman::encodedLength(one)) << value;
        EXPECT_EQ(Huffman::decode(coded, 1), one) << value;
        all += one;
        all += static_cast<char>(255 - value);
    }
    EXPECT_EQ(Huffman::decode(Huffman::encode(all), all.size()), all);
}

TEST(Huffman, RefusesBadPaddingAnEmbeddedEOSAndTooLongAText) {
    struct Case {
        const char* name;
        const char* hex;
        const char* code;
    };
    const Case cases[] = {
        {"'a' and 8 padding ones", "1fff", "QPACK_HUFFMAN"},
        {"eight ones alone", "ff", "QPACK_HUFFMAN"},
        {"'a' padded with zeros", "18", "QPACK_HUFFMAN"},
        {"'a' padded with 101", "1d", "QPACK_HUFFMAN"},
        {"'a', EOS, five padding ones", "1fffffffff", "QPACK_HUFFMAN"},
        {"EOS and two ones", "ffffffff", "QPACK_HUFFMAN"},
        {"a 28-bit code cut after 24 bits", "fffffe", "QPACK_HUFFMAN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownCode([&] { Huffman::decode(fromHex(c.hex), 100); }), c.code) << c.name;
    }
    EXPECT_EQ(Huffman::decode(fromHex("1f"), 1), "a");  // 5 bits and 3 ones of padding
    EXPECT_EQ(thrownCode([] { Huffman::decode(fromHex("f1e3c2e5f23a6ba0ab90f4ff"), 14); }),
              "QPACK_FIELD_SECTION_LIMIT");
}
