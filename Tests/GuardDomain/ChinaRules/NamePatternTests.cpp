#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/NamePattern.hpp"

namespace tovek {
namespace {

bool searches(std::string_view pattern, std::string_view text) {
    auto compiled = NamePattern::compile(pattern);
    EXPECT_TRUE(compiled) << pattern;
    return compiled && compiled->search(text);
}

struct SearchCase {
    std::string pattern;
    std::string text;
    bool match;
};

// Each case is also searched with an alternative that matches only the empty text: a match no longer needs a
// byte, so the search cannot skip positions by the bytes a match begins with, and must find the same.
void expectSearches(const std::vector<SearchCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(searches(c.pattern, c.text), c.match) << c.pattern << " in " << c.text;
        if (!c.text.empty()) {
            EXPECT_EQ(searches("(?:" + c.pattern + ")|\\A\\z", c.text), c.match) << c.pattern << " in " << c.text;
        }
    }
}

TEST(NamePattern, SearchesLikeRe2) {
    expectSearches({
        {"baidu", "www.baidu.com", true},  // unanchored
        {"^baidu", "www.baidu.com", false},
        {"^www\\.", "www.baidu.com", true},
        {"com$", "www.baidu.com", true},
        {"com$", "www.baidu.com.cn", false},
        {"^a[0-9]+\\.cdn\\.example$", "a12.cdn.example", true},
        {"^a[0-9]+\\.cdn\\.example$", "a.cdn.example", false},
        {"^a[0-9]+\\.cdn\\.example$", "xa1.cdn.example", false},
        {"a.c", "abc", true},
        {"a.c", "ac", false},
        {"a\\.c", "abc", false},
        {"(^|\\.)qq\\.com$", "qq.com", true},
        {"(^|\\.)qq\\.com$", "im.qq.com", true},
        {"(^|\\.)qq\\.com$", "myqq.com", false},
        {"^(?:cn|hk)-[a-z]+\\d{2,3}\\.", "cn-east01.example", true},
        {"^(?:cn|hk)-[a-z]+\\d{2,3}\\.", "hk-west1.example", false},
        {"^(?:cn|hk)-[a-z]+\\d{2,3}\\.", "us-east01.example", false},
        {"^x{3}$", "xxx", true},
        {"^x{3}$", "xxxx", false},
        {"^x{2,}$", "x", false},
        {"^x{2,}$", "xxxxx", true},
        {"^x{0,2}y", "xxy", true},
        {"^x{0,2}y", "xxxy", false},
        {"^[^.]+\\.cn$", "abc.cn", true},
        {"^[^.]+\\.cn$", "a.b.cn", false},
        {"[-.]test", "a-test", true},
        {"[a-]z", "-z", true},
        {"^[[:digit:]]+$", "1234", true},
        {"^[[:^digit:]]+$", "12a4", false},
        {"^\\w+$", "ab_9", true},
        {"^\\w+$", "a-b", false},
        {"\\W", "a-b", true},
        {"^\\D+$", "abc", true},
        {"\\s", "a b", true},
        {"^\\x61\\x{62}c$", "abc", true},
        {"^a*?b+?c??$", "aabb", true},
        {"(?P<name>ab)+c", "xxababc", true},
        {"\\Aab\\z", "ab", true},
        {"\\Aab\\z", "abc", false},
        {"", "anything", true},
        {"a|", "zzz", true},
        {"^$", "", true},
        {"x*", "", true},
        {"a{,2}", "a{,2}", true},  // not a repetition: literal braces
        {"a{", "a{", true},
        {"[]a]", "]", true},
        {"[é]", "e", false},
        {"^[^é]$", "e", true},
        {"(a|ab)(c|bcd)(d*)$", "abcd", true},
        {"^(a+)+$", std::string(200, 'a'), true},
        // Where a match can begin: past optional parts, alternatives and assertions.
        {"a?b", "xxb", true},
        {"x*y", "zzy", true},
        {"(x|^)y", "y", true},
        {"(x|^)y", "zy", false},
        {"(x|^)y", "zxy", true},
        {"(?:\\b|z)qq", "a.qq", true},
        {"(?:\\b|z)qq", "aqq", false},
        {"(?:\\b|z)qq", "azqq", true},
        {"^b|c", "abc", true},
        {"^b|c", "ab", false},
        {"(?:)x", "yx", true},
        {"$", "abc", true},
        {"a*$", "bbb", true},
    });
}

// Host names are case-insensitive: every pattern searches as RE2 does under "(?i)", for ASCII letters.
TEST(NamePattern, MatchesLettersInEitherCase) {
    expectSearches({
        {"CaseRe\\.org$", "www.casere.org", true},
        {"casere\\.org$", "WWW.CaseRe.ORG", true},
        {"^[A-C]+$", "abcABC", true},
        {"^[A-C]+$", "abcd", false},
        {"^[^a]$", "A", false},  // folded before it is negated
        {"^[^a]$", "b", true},
        {"^[^[:upper:]]$", "a", false},
        {"^[[:^lower:]]$", "A", false},
        {"^[[:^lower:]]$", "1", true},
        {"^[Z-a]+$", "zA_`", true},  // the range holds "Z" and "a": their other cases come along
        {"^\\x41\\x{62}$", "aB", true},
        {"\\W", "aB", false},
        {"^[\\W]$", "A", false},
        {"^[^\\W]$", "A", true},
        {"(?i)^baidu$", "BaiDu", true},  // the flag changes nothing
        {"^a(?i)b$", "AB", true},
        {"^(?i:ab)c$", "ABC", true},
        {"^(?i:ab|cd)+$", "abCD", true},
        {"^(?ii)x$", "X", true},
        {"\xE2\x84\xAA", "k", false},  // the Kelvin sign is not an ASCII letter
    });
}

TEST(NamePattern, WordBoundariesAreAsciiWordBoundaries) {
    expectSearches({
        {"\\bqq\\b", "qq", true},
        {"\\bqq\\b", "im.qq.com", true},
        {"\\bqq\\b", "im-qq-1.example", true},
        {"\\bqq\\b", "myqq.com", false},
        {"\\bqq\\b", "qq2.com", false},
        {"\\bqq\\b", "qq_cdn.com", false},  // "_" is a word character
        {"\\bqq", "", false},
        {"\\b", "", false},
        {"\\B", "", true},
        {"\\b", ".", false},
        {"\\B", "..", true},
        {"^\\b", "a", true},
        {"a\\b$", "xa", true},
        {"\\Bqq", "myqq.com", true},
        {"\\Bqq", "qq.com", false},
        {"^a\\B.", "a.", false},
        {"^a\\B.", "ab", true},
        {"(\\b)*x", "x", true},  // a repeated assertion is still an assertion
        {"^(?:\\bx|y)+$", "yx", false},
        {"^(?:\\bx|y)+$", "xy", true},
    });
}

TEST(NamePattern, RefusesWhatItDoesNotSupport) {
    const char* refused[] = {
        "(?s)a",  // flags other than "i"
        "(?m)^a",  "(?U)a+",     "(?-i)a", "(?i-s)a", "(?is)a",      "(?i",
        "(?i)*a",  // a flag is nothing to repeat
        "a(?i)+",  "(?i){2}",
        "[\\b]",  // no word boundary inside a class
        "\\pL",   // Unicode classes
        "\\1",    // back-reference
        "a**",    // repetition of a repetition
        "a{2}{3}",
        "*a",  // nothing to repeat
        "+a",      "{2}",
        "(ab",  // unbalanced
        "ab)",     "[ab",
        "[z-a]",    // reversed range
        "a{1001}",  // beyond the repetition limit
        "a{3,2}",  "[[:nope:]]", "\\q",    "\\x4",    "\\x{110000}", "(?<>a)",
    };
    for (const char* pattern : refused) {
        EXPECT_FALSE(NamePattern::compile(pattern)) << pattern;
    }
}

TEST(NamePattern, ProgramSizeIsBounded) {
    EXPECT_FALSE(NamePattern::compile("(a{1000}){1000}"));
    EXPECT_FALSE(NamePattern::compile("((((a{100}){100}){100}){100}){100}"));
    auto fits = NamePattern::compile("[a-z]{1000}");
    ASSERT_TRUE(fits);
    EXPECT_LE(fits->programSize(), NamePattern::maxProgramSize);
    std::string deep(NamePattern::maxNesting + 1, '(');
    deep += "a" + std::string(NamePattern::maxNesting + 1, ')');
    EXPECT_FALSE(NamePattern::compile(deep));
    std::string shallow(NamePattern::maxNesting, '(');
    shallow += "a" + std::string(NamePattern::maxNesting, ')');
    EXPECT_TRUE(NamePattern::compile(shallow));
}

// Patterns that take exponential time in a backtracking engine finish in one pass here.
TEST(NamePattern, PathologicalPatternsStayLinear) {
    std::string name(253, 'a');
    const char* patterns[] = {"(a|a)*b", "(a*)*b", "(a+)+$b", "^(a|aa)+c$", "(.*){20}x"};
    for (const char* pattern : patterns) {
        auto compiled = NamePattern::compile(pattern);
        ASSERT_TRUE(compiled) << pattern;
        for (int i = 0; i < 1000; ++i) {
            ASSERT_FALSE(compiled->search(name)) << pattern;
        }
    }
}

}  // namespace
}  // namespace tovek
