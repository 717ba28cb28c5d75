#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Platform/Encoding/UTF8.hpp"

namespace tovek {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

struct Case {
    const char* what;
    std::string_view bytes;
    std::size_t length;  // of the well-formed sequence at the start; 0 when malformed
    char32_t scalar;
    std::size_t subpart;  // bytes one lossy replacement stands for, when malformed
};

// Table 3-7 of Unicode's conformance chapter at its edges, and what lies just outside them.
constexpr Case cases[] = {
    {"ASCII", "A", 1, U'A', 0},
    {"NUL", std::string_view("\0", 1), 1, 0, 0},
    {"two bytes, smallest", "\xC2\x80", 2, 0x80, 0},
    {"two bytes, largest", "\xDF\xBF", 2, 0x7FF, 0},
    {"three bytes, smallest", "\xE0\xA0\x80", 3, 0x800, 0},
    {"three bytes, below the surrogates", "\xED\x9F\xBF", 3, 0xD7FF, 0},
    {"three bytes, above the surrogates", "\xEE\x80\x80", 3, 0xE000, 0},
    {"three bytes, largest", "\xEF\xBF\xBF", 3, 0xFFFF, 0},
    {"four bytes, smallest", "\xF0\x90\x80\x80", 4, 0x10000, 0},
    {"four bytes, an emoji", "\xF0\x9F\x98\x80", 4, 0x1F600, 0},
    {"four bytes, largest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 0},
    {"overlong two bytes (C0)", "\xC0\xAF", 0, 0, 1},
    {"overlong two bytes (C1)", "\xC1\xBF", 0, 0, 1},
    {"overlong three bytes", "\xE0\x9F\xBF", 0, 0, 1},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0, 1},
    {"first surrogate", "\xED\xA0\x80", 0, 0, 1},
    {"last surrogate", "\xED\xBF\xBF", 0, 0, 1},
    {"above U+10FFFF after F4", "\xF4\x90\x80\x80", 0, 0, 1},
    {"above U+10FFFF, lead F5", "\xF5\x80\x80\x80", 0, 0, 1},
    {"lead FF", "\xFF", 0, 0, 1},
    {"lone continuation", "\x80", 0, 0, 1},
    {"two bytes cut short", "\xC3", 0, 0, 1},
    {"three bytes cut after two", "\xE2\x82", 0, 0, 2},
    {"four bytes cut after three", "\xF0\x9F\x98", 0, 0, 3},
    {"three bytes broken by ASCII", "\xE2\x82\x41", 0, 0, 2},
    {"four bytes broken by a new lead", "\xF0\x9F\xC3\xA9", 0, 0, 2},
};

TEST(UTF8, SequenceTakesWellFormedFormsAndRefusesTheRest) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char32_t scalar = 0xDEAD;
        EXPECT_EQ(utf8::sequence(c.bytes, 0, scalar), c.length);
        EXPECT_EQ(scalar, c.length == 0 ? char32_t{0xDEAD} : c.scalar);
        if (c.length == 0) {
            EXPECT_EQ(utf8::maximalSubpart(c.bytes, 0), c.subpart);
        }
        EXPECT_EQ(utf8::isWellFormed(c.bytes), c.length == c.bytes.size());
    }
}

// The users differ only in what they do with a malformed sequence: one replacement for each byte, or one for each
// maximal subpart; well-formed text passes through both unchanged.
TEST(UTF8, RepairReplacesEachByteAndLossyEachMaximalSubpart) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "<" + std::string(c.bytes) + ">";
        if (c.length == c.bytes.size()) {
            EXPECT_EQ(utf8::repaired(text), text);
            EXPECT_EQ(utf8::lossy(text), text);
            continue;
        }
        if (c.length != 0) continue;
        // One replacement stands for the subpart; what follows it is decoded afresh.
        const std::string rest = utf8::lossy(c.bytes.substr(c.subpart));
        EXPECT_EQ(utf8::lossy(text), "<" + std::string(fffd) + rest + ">");
        const std::string repairedRest = utf8::repaired(c.bytes.substr(1));
        EXPECT_EQ(utf8::repaired(text), "<" + std::string(fffd) + repairedRest + ">");
    }
    EXPECT_EQ(utf8::lossy("\xE2\x82\x41"), std::string(fffd) + "A");
    EXPECT_EQ(utf8::repaired("\xE2\x82\x41"), std::string(fffd) + std::string(fffd) + "A");
    EXPECT_EQ(utf8::lossy("\xED\xA0\x80"), std::string(fffd) + std::string(fffd) + std::string(fffd));
    EXPECT_TRUE(utf8::isWellFormed(""));
}

}  // namespace
}  // namespace tovek
