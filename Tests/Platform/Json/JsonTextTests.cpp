#include "Platform/Json/Json.hpp"

#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace {

using namespace tovek;

TEST(JsonText, NumbersUseShortestRoundTripFormWithoutExponentNoise) {
    struct Case {
        boost::json::value value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "0.000001"},
        {123456789.125, "123456789.125"},
        {788918400.5, "788918400.5"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-2.5e300, "-2.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::int64_t{0}, "0"},
        {std::int64_t{-9'223'372'036'854'775'807 - 1}, "-9223372036854775808"},
        {std::int64_t{9'223'372'036'854'775'807}, "9223372036854775807"},
        {std::uint64_t{18'446'744'073'709'551'615u}, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::serialize(c.value), c.text);
        boost::json::value back = json::parse(c.text);
        EXPECT_EQ(back.to_number<double>(), c.value.to_number<double>());
    }
}

TEST(JsonText, NonFiniteNumbersCannotBeEncoded) {
    EXPECT_THROW(json::encode(std::nan("")), json::EncodeError);
    EXPECT_THROW(json::encode(std::vector<double>{1, HUGE_VAL}), json::EncodeError);
}

TEST(JsonText, DoublesSurviveTextExactly) {
    // Random bit patterns cover every magnitude; the reader must round as correctly as the writer.
    std::mt19937_64 random(20260101);
    for (int i = 0; i < 20000; ++i) {
        double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) {
            continue;
        }
        std::string text = json::encode(value);
        double back = json::decode<double>(text);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value == 0 ? 0.0 : value)) << text;
    }
    EXPECT_EQ(json::decode<double>("0.1"), 0.1);
    EXPECT_EQ(json::decode<double>("1.3927926388013963e-143"), 1.3927926388013963e-143);
    EXPECT_EQ(json::decode<double>("1e-400"), 0.0);
    EXPECT_THROW(json::decode<double>("1e400"), json::DecodeError);
}

TEST(JsonText, StringsAreEscapedAndUtf8PassesThrough) {
    struct Case {
        std::string value;
        const char* text;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("nul\0\x01\x1f", 6), R"("nul\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"托维 é 😀", "\"托维 é 😀\""},
        // Invalid UTF-8 becomes U+FFFD byte by byte: a lone continuation, a truncated sequence, an overlong
        // form, a surrogate and a code point beyond U+10FFFF.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"\xE6\x89", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = json::encode(c.value);
        EXPECT_EQ(text, c.text);
        EXPECT_NO_THROW(json::decode<std::string>(text));
    }
    EXPECT_EQ(json::decode<std::string>(R"("\u00e9\ud83d\ude00\/")"), "é😀/");
    EXPECT_EQ(json::encode(std::map<std::string, int>{{"k\"ey\n", 1}}), R"({"k\"ey\n":1})");
}

TEST(JsonText, ParsingIsStrict) {
    const char* refused[] = {
        "",
        "   ",
        "[1,]",
        R"({"a":1,})",
        "// comment\n1",
        "[1] [2]",
        "{\"a\":1}x",
        "'single'",
        "\"tab\there\"",
        "\"\xff\"",
        "\"\xC0\xAF\"",
        "NaN",
        "01",
        "+1",
        "1.",
        ".5",
        R"({"a" 1})",
        "[1",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::parse(text), json::DecodeError);
    }
    EXPECT_EQ(json::serialize(json::parse(" \n\t{ \"a\" : [ 1 , 2 ] }\r\n")), R"({"a":[1,2]})");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, SizeAndDepthLimitsAreEnforced) {
    EXPECT_NO_THROW(json::parse(nested(64)));
    EXPECT_THROW(json::parse(nested(65)), json::DecodeError);
    EXPECT_NO_THROW(json::parse(nested(3), {.maxDepth = 3}));
    EXPECT_THROW(json::parse(nested(4), {.maxDepth = 3}), json::DecodeError);
    EXPECT_THROW(json::parse(R"({"a":{"b":{"c":{}}}})", {.maxDepth = 3}), json::DecodeError);

    std::string big = "\"" + std::string(20'971'518, 'a') + "\"";  // exactly the default limit
    EXPECT_EQ(json::parse(big).as_string().size(), 20'971'518u);
    try {
        json::parse(big + " ");
        FAIL() << "parsed above the limit";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.reason(), "input of 20971521 bytes exceeds the limit of 20971520 bytes");
    }
    EXPECT_THROW(json::parse("[1, 2]", {.maxBytes = 5}), json::DecodeError);
}

TEST(JsonText, MalformedInputReportsWhere) {
    try {
        json::parse(R"({"a":tru})");
        FAIL() << "parsed malformed text";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.path(), "");
        EXPECT_NE(error.reason().find("invalid JSON at byte"), std::string::npos) << error.reason();
    }
}

}  // namespace
