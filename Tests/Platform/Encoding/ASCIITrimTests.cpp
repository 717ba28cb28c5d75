#include <gtest/gtest.h>

#include <string_view>

#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {
namespace {

// Each set trims exactly its own bytes, from both ends and from neither end's inside; the sets stay apart because
// the formats that use them accept different texts.
TEST(ASCIITrim, EachSetTrimsItsOwnBytesOnly) {
    struct Case {
        std::string_view set;
        std::string_view text;
        std::string_view trimmed;
    };
    static constexpr Case cases[] = {
        {asciiBlanks, " \t a b \t ", "a b"},
        {asciiBlanks, "\r\na\r\n", "\r\na\r\n"},
        {asciiBlanks, "\va\f", "\va\f"},
        {asciiXMLSpace, " \t\r\n a \r\n\t ", "a"},
        {asciiXMLSpace, "\va\f", "\va\f"},
        {asciiWhitespace, " \t\n\v\f\r a \r\f\v\n\t ", "a"},
        {asciiWhitespace,
         "\xC2\xA0"
         "a",
         "\xC2\xA0"
         "a"},  // NO-BREAK SPACE is not ASCII
        {asciiBlanks, " \t ", ""},
        {asciiBlanks, "", ""},
        {" ", "\ta ", "\ta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(asciiTrimmed(c.text, c.set), c.trimmed);
    }
    // One end at a time, as an HTTP header line is trimmed (blanks in front, the line break too at the back).
    EXPECT_EQ(asciiTrimmedFront(" \ta\r\n", asciiBlanks), "a\r\n");
    EXPECT_EQ(asciiTrimmedBack(" \ta\r\n", " \t\r\n"), " \ta");
    static_assert(asciiTrimmed("  x  ", " ") == "x");
}

TEST(HostText, OnlyAHostWithAColonGetsBrackets) {
    EXPECT_EQ(platform::net::bracketedHost("2001:db8::1"), "[2001:db8::1]");
    EXPECT_EQ(platform::net::bracketedHost("::ffff:192.0.2.1"), "[::ffff:192.0.2.1]");
    EXPECT_EQ(platform::net::bracketedHost("192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(platform::net::bracketedHost("example.com"), "example.com");
    EXPECT_EQ(platform::net::bracketedHost(""), "");
}

}  // namespace
}  // namespace tovek
