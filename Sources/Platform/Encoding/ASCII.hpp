#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tovek {

// ASCII case, the one way the system folds it: host names, DNS owners,
// header field names, codes and keys compare and lower only the letters A to
// Z, never by locale, and leave every other byte (UTF-8 included) as it is.

constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII letters lowered.
inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

inline bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// Trimming ASCII bytes off the ends of a text; the caller names the set, since each format has its own and a
// wider one would change what it accepts. The sets in use:
inline constexpr std::string_view asciiBlanks = " \t";              // SP, HTAB: HTTP's optional white space
inline constexpr std::string_view asciiXMLSpace = " \t\r\n";        // XML's S
inline constexpr std::string_view asciiWhitespace = " \t\n\v\f\r";  // C's isspace in the "C" locale

constexpr std::string_view asciiTrimmedFront(std::string_view text, std::string_view set) noexcept {
    const auto first = text.find_first_not_of(set);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

constexpr std::string_view asciiTrimmedBack(std::string_view text, std::string_view set) noexcept {
    const auto last = text.find_last_not_of(set);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

constexpr std::string_view asciiTrimmed(std::string_view text, std::string_view set) noexcept {
    return asciiTrimmedBack(asciiTrimmedFront(text, set), set);
}

}  // namespace tovek
