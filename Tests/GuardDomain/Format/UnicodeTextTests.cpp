#include <gtest/gtest.h>

#include "GuardDomain/Format/UnicodeText.hpp"

using tovek::UnicodeText;

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"ascii", "hello", 5},
        {"chinese", "连接诊断", 4},
        {"crlf is one", "a\r\nb", 3},
        {"lf cr is two", "a\n\rb", 4},
        {"combining acute", "e\u0301", 1},
        {"two combining marks", "a\u0301\u0323", 1},
        {"mark after line feed stands alone", "\n\u0301", 2},
        {"leading mark", "\u0301a", 2},
        {"variation selector", "\u2764\uFE0F", 1},
        {"skin tone", "\U0001F44D\U0001F3FD", 1},
        {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
        {"zwj after letter joins nothing", "a\u200D\U0001F469", 2},
        {"flag pair", "\U0001F1E8\U0001F1F3", 1},
        {"three indicators", "\U0001F1E8\U0001F1F3\U0001F1EF", 2},
        {"four indicators", "\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 2},
        {"hangul syllables", "한국", 2},
        {"hangul jamo L V T", "\u1112\u1161\u11AB", 1},
        {"hangul LV plus T", "\uD558\u11AB", 1},
        {"devanagari spacing mark", "\u0915\u093F", 1},
        {"thai sara am", "\u0E01\u0E33", 1},
        {"dakuten", "\u304B\u3099", 1},
        {"tag sequence flag", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 1},
        {"malformed bytes count one each", "a\xC3\x28\xFF", 4},
        {"truncated sequence", "\xE4\xB8", 2},
        {"overlong slash", "\xC0\xAF", 2},
        {"empty", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnicodeText::characterCount(c.text), c.count) << c.name;
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
    EXPECT_EQ(UnicodeText::trimmed(" \t\r\n\u3000\u00A0\u2028\u2029\u0085\u2003body text\u3000\n"), "body text");
    EXPECT_EQ(UnicodeText::trimmed("a \u3000 b"), "a \u3000 b");
    EXPECT_EQ(UnicodeText::trimmed("\u3000\u3000"), "");
    EXPECT_EQ(UnicodeText::trimmed(""), "");
    // Not white space: zero-width space and the word joiner.
    EXPECT_EQ(UnicodeText::trimmed("\u200Bx\u2060"), "\u200Bx\u2060");
}

TEST(UnicodeText, SplitsLinesAtEveryLineBreakAndDropsEmptyOnes) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(UnicodeText::nonEmptyLines("a\nb\r\nc\rd\u2028e\u2029f\u0085g\vh\fi"),
              (Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    EXPECT_EQ(UnicodeText::nonEmptyLines("\n\n a \n\r\n\nb\n"), (Lines{" a ", "b"}));
    EXPECT_EQ(UnicodeText::nonEmptyLines(""), Lines{});
    EXPECT_EQ(UnicodeText::nonEmptyLines("\u3000"), Lines{"\u3000"});
}

TEST(UnicodeText, OneDecoderJudgesEverySequence) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t length;  // of the sequence at offset 0; 0 when malformed
        char32_t scalar;
    };
    const Case cases[] = {
        {"ascii", "A", 1, U'A'},
        {"two bytes", "\xC2\xA0", 2, 0xA0},
        {"three bytes", "\xE8\xBF\x9E", 3, 0x8FDE},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
        {"largest scalar", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"overlong two", "\xC1\xBF", 0, 0},
        {"overlong three", "\xE0\x9F\xBF", 0, 0},
        {"overlong four", "\xF0\x8F\xBF\xBF", 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead F5", "\xF5\x80\x80\x80", 0, 0},
        {"lone continuation", "\x80", 0, 0},
        {"cut short", "\xE8\xBF", 0, 0},
        {"bad continuation", "\xE8\x41\x9E", 0, 0},
    };
    for (const auto& c : cases) {
        char32_t scalar = 0;
        EXPECT_EQ(UnicodeText::sequence(c.bytes, 0, scalar), c.length) << c.name;
        if (c.length != 0) {
            EXPECT_EQ(scalar, c.scalar) << c.name;
        }
        EXPECT_EQ(UnicodeText::isWellFormed(c.bytes), c.length == c.bytes.size()) << c.name;
        std::size_t offset = 0;
        EXPECT_EQ(UnicodeText::decode(c.bytes, offset), c.length == 0 ? 0xFFFD : c.scalar) << c.name;
        EXPECT_EQ(offset, c.length == 0 ? 1 : c.length) << c.name;
    }
    // Every byte that starts no sequence becomes one U+FFFD; a literal U+FFFD stays as it was.
    EXPECT_EQ(UnicodeText::repaired("a\xE8\xBF"
                                    "b\xEF\xBF\xBD\xC0"),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(UnicodeText::isWellFormed(""));
    EXPECT_EQ(UnicodeText::repaired("连接"), "连接");
}

TEST(UnicodeText, PrefixCutsAfterWholeClustersOfRepairedText) {
    std::string accented;
    for (int i = 0; i < 170; ++i)
        accented += "e\xCC\x81";  // e + U+0301, one perceived character each
    std::string cjk;
    for (int i = 0; i < 200; ++i)
        cjk += "连";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"short text unchanged", "abc", 5, "abc"},
        {"exact length", "abc", 3, "abc"},
        {"zero", "abc", 0, ""},
        {"combining mark kept with its base", "ae\xCC\x81x", 2, "ae\xCC\x81"},
        {"flag pair not split", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3z", 1, "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"},
        {"invalid byte repaired and counted",
         "\xFF"
         "ab",
         2,
         "\xEF\xBF\xBD"
         "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnicodeText::prefix(c.text, c.limit), c.expected) << c.name;

    for (const std::string& text : {accented, cjk}) {
        std::string cut = UnicodeText::prefix(text, 160);
        EXPECT_EQ(UnicodeText::characterCount(cut), 160u);
        EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
    }
}
