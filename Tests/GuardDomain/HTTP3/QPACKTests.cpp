#include <gtest/gtest.h>

#include "GuardDomain/HTTP3/QPACK.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using QPACK::FieldSection;
using tovek::testsupport::thrownCode;

TEST(QPACKIntegers, FollowThePrefixedIntegerExamplesAndLimits) {
    struct Case {
        int prefix;
        std::uint64_t value;
        const char* hex;
    };
    const Case cases[] = {
        {5, 10, "0a"},   {5, 1337, "1f9a0a"}, {8, 42, "2a"},   {6, 62, "3e"},
        {6, 63, "3f00"}, {7, 127, "7f00"},    {3, 13, "0706"}, {8, (1ull << 62) - 1, "ff80feffffffffffff3f"},
    };
    for (const auto& c : cases) {
        Bytes out;
        QPACK::appendPrefixInteger(out, 0, c.prefix, c.value);
        EXPECT_EQ(hexString(out), c.hex) << c.value;
        std::size_t offset = 0;
        EXPECT_EQ(QPACK::readPrefixInteger(out, offset, c.prefix), c.value) << c.value;
        EXPECT_EQ(offset, out.size());
    }
    // The flags above the prefix are not part of the value.
    std::size_t offset = 0;
    EXPECT_EQ(QPACK::readPrefixInteger(fromHex("ea"), offset, 5), 10u);
    offset = 0;
    EXPECT_EQ(QPACK::readPrefixInteger(fromHex("1f9a"), offset, 5), std::nullopt);
    EXPECT_EQ(offset, 0u);
    struct Bad {
        const char* name;
        const char* hex;
    };
    const Bad bad[] = {
        {"2^62", "ff81feffffffffffff3f"},
        {"past 64 bits", "ff80ffffffffffffffff7f"},
        {"eleven continuation bytes", "ff8080808080808080808000"},
    };
    for (const auto& b : bad) {
        offset = 0;
        EXPECT_EQ(thrownCode([&] { QPACK::readPrefixInteger(fromHex(b.hex), offset, 8); }), "QPACK_INTEGER") << b.name;
    }
}

TEST(QPACKStaticTable, HasTheNinetyNineEntriesAtTheirIndices) {
    ASSERT_EQ(QPACK::staticTable.size(), 99u);
    struct Case {
        std::size_t index;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {0, ":authority", ""},
        {1, ":path", "/"},
        {17, ":method", "GET"},
        {20, ":method", "POST"},
        {23, ":scheme", "https"},
        {24, ":status", "103"},
        {25, ":status", "200"},
        {63, ":status", "100"},
        {85, "content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
        {98, "x-frame-options", "sameorigin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QPACK::staticTable[c.index].name, c.name) << c.index;
        EXPECT_EQ(QPACK::staticTable[c.index].value, c.value) << c.index;
    }
}

TEST(QPACKFieldSection, DecodesAndEncodesTheStaticOnlyExample) {
    const Bytes example = fromHex("0000 510b 2f69 6e64 6578 2e68 746d 6c");
    const FieldSection expected{{":path", "/index.html"}};
    EXPECT_EQ(QPACK::decodeFieldSection(example), expected);
    EXPECT_EQ(QPACK::encodeFieldSection(expected, QPACK::HuffmanPolicy::never), example);
}

TEST(QPACKFieldSection, RoundTripsIndexedNamedAndLiteralFieldsWithAndWithoutHuffman) {
    const FieldSection fields{
        {":status", "200"},                 // indexed
        {":status", "233"},                 // static name, literal value
        {"hysteria-udp", "true"},           // literal name
        {"content-type", "text/plain"},     // indexed, later in the table
        {"x-long", std::string(300, 'z')},  // a length with continuation bytes
        {"x-binary", std::string("\x00\xff\x80", 3)},
        {"empty", ""},
    };
    for (auto policy : {QPACK::HuffmanPolicy::never, QPACK::HuffmanPolicy::whenShorter}) {
        EXPECT_EQ(QPACK::decodeFieldSection(QPACK::encodeFieldSection(fields, policy)), fields);
    }
    const Bytes compact = QPACK::encodeFieldSection({{":status", "200"}, {":status", "233"}});
    EXPECT_EQ(hexString(compact), "0000d95f0903323333");
    // Delta Base is not used with Required Insert Count 0, whatever its sign and size.
    EXPECT_EQ(QPACK::decodeFieldSection(fromHex("00ff80ffffffffffffff3fd9")), (FieldSection{{":status", "200"}}));
}

TEST(QPACKFieldSection, RefusesEverythingThatNeedsTheDynamicTableOrIsCutShort) {
    struct Case {
        const char* name;
        const char* hex;
        const char* code;
    };
    const Case cases[] = {
        {"empty section", "", "QPACK_DECOMPRESSION_FAILED"},
        {"prefix without delta base", "00", "QPACK_DECOMPRESSION_FAILED"},
        {"required insert count 1", "0200d9", "QPACK_DECOMPRESSION_FAILED"},
        {"indexed dynamic", "000080", "QPACK_DECOMPRESSION_FAILED"},
        {"indexed post-base", "000010", "QPACK_DECOMPRESSION_FAILED"},
        {"literal with dynamic name", "0000400130", "QPACK_DECOMPRESSION_FAILED"},
        {"literal with post-base name", "0000000130", "QPACK_DECOMPRESSION_FAILED"},
        {"static index 99", "0000ff24", "QPACK_DECOMPRESSION_FAILED"},
        {"static name index 99", "00005f540130", "QPACK_DECOMPRESSION_FAILED"},
        {"value longer than the rest", "0000d1", "none"},
        {"value longer than the rest", "00005105616263", "QPACK_DECOMPRESSION_FAILED"},
        {"name reference without value", "000051", "QPACK_DECOMPRESSION_FAILED"},
        {"literal name without value", "000023616263", "QPACK_DECOMPRESSION_FAILED"},
        {"index integer cut", "0000ff", "QPACK_DECOMPRESSION_FAILED"},
        {"index integer too long", "0000ff8080808080808080808000", "QPACK_INTEGER"},
        {"huffman value with bad padding", "0000518118", "QPACK_HUFFMAN"},
        {"huffman name with EOS", "00002cffffffff0130", "QPACK_HUFFMAN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownCode([&] { QPACK::decodeFieldSection(fromHex(c.hex)); }), c.code) << c.name;
    }
}

TEST(QPACKFieldSection, BoundsLinesDecodedSizeAndEncodedSize) {
    FieldSection many(128, {":status", "200"});
    EXPECT_EQ(QPACK::decodeFieldSection(QPACK::encodeFieldSection(many)).size(), 128u);
    many.push_back({":status", "200"});
    EXPECT_EQ(thrownCode([&] { QPACK::decodeFieldSection(QPACK::encodeFieldSection(many)); }),
              "QPACK_FIELD_SECTION_LIMIT");

    // Σ (name + value + 32): "x" plus a value of 16351 bytes is exactly 16384.
    const auto sized = [](std::size_t valueLength, QPACK::HuffmanPolicy policy) {
        return QPACK::encodeFieldSection({{"x", std::string(valueLength, '0')}}, policy);
    };
    for (auto policy : {QPACK::HuffmanPolicy::never, QPACK::HuffmanPolicy::whenShorter}) {
        EXPECT_EQ(QPACK::decodeFieldSection(sized(16351, policy))[0].value.size(), 16351u);
        EXPECT_EQ(thrownCode([&] { QPACK::decodeFieldSection(sized(16352, policy)); }), "QPACK_FIELD_SECTION_LIMIT");
    }
    // Indexed lines count too: 16384 / (7 + 3 + 32) is 390 lines of ":status 200" at most.
    QPACK::DecoderLimits roomy;
    roomy.maximumFieldLines = 1000;
    EXPECT_EQ(QPACK::decodeFieldSection(QPACK::encodeFieldSection(FieldSection(390, {":status", "200"})), roomy).size(),
              390u);
    EXPECT_EQ(thrownCode([&] {
                  QPACK::decodeFieldSection(QPACK::encodeFieldSection(FieldSection(391, {":status", "200"})), roomy);
              }),
              "QPACK_FIELD_SECTION_LIMIT");
    Bytes encodedTooLong = sized(16000, QPACK::HuffmanPolicy::never);
    encodedTooLong.resize(16385, 0xd9);
    EXPECT_EQ(thrownCode([&] { QPACK::decodeFieldSection(encodedTooLong); }), "QPACK_FIELD_SECTION_LIMIT");
}

TEST(QPACKInstructionStreams, AcceptOnlyWhatAZeroCapacityTableAllows) {
    struct Case {
        const char* name;
        std::vector<const char*> chunks;
        const char* code;
    };
    const Case encoder[] = {
        {"capacity 0 twice", {"20", "20"}, "none"},
        {"capacity integer still incomplete", {"3f", "80"}, "none"},
        {"capacity 4096", {"3f", "e11f"}, "QPACK_ENCODER_STREAM"},
        {"insert with name reference", {"c0"}, "QPACK_ENCODER_STREAM"},
        {"insert with literal name", {"20", "4161"}, "QPACK_ENCODER_STREAM"},
        {"duplicate", {"00"}, "QPACK_ENCODER_STREAM"},
        {"capacity integer too long", {"3f8080808080808080808000"}, "QPACK_ENCODER_STREAM"},
    };
    for (const auto& c : encoder) {
        QPACK::EncoderStreamReader reader;
        EXPECT_EQ(thrownCode([&] {
                      for (const char* chunk : c.chunks)
                          reader.append(fromHex(chunk));
                  }),
                  c.code)
            << c.name;
    }
    const Case decoder[] = {
        {"stream cancellations", {"44", "7f", "8001", "40"}, "none"},
        {"section acknowledgment", {"84"}, "QPACK_DECODER_STREAM"},
        {"insert count increment", {"44", "01"}, "QPACK_DECODER_STREAM"},
        {"cancellation integer too long", {"7f8080808080808080808000"}, "QPACK_DECODER_STREAM"},
    };
    for (const auto& c : decoder) {
        QPACK::DecoderStreamReader reader;
        EXPECT_EQ(thrownCode([&] {
                      for (const char* chunk : c.chunks)
                          reader.append(fromHex(chunk));
                  }),
                  c.code)
            << c.name;
    }
}
