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

}  // namespace tovek
