#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovek {

// The Unicode text rules the domain records need, over UTF-8 and without a
// Unicode library. A malformed byte counts as one replacement character.
struct UnicodeText {
    // User-perceived characters (extended grapheme clusters). The practical
    // subset of the segmentation rules is implemented: CR LF, controls,
    // combining marks and other extenders (variation selectors, emoji
    // modifiers, tags, ZWJ), ZWJ emoji sequences, regional-indicator pairs,
    // Hangul syllable sequences and the common spacing marks of Indic scripts.
    // Prepend characters and Indic conjunct rules are not applied.
    static std::size_t characterCount(std::string_view utf8);

    // White space and line breaks: U+0009–U+000D, U+0020, U+0085, U+00A0,
    // U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    static bool isWhitespace(char32_t scalar) noexcept;

    // Decimal digits of any script (General_Category Nd, Unicode 15): what the
    // platform's regular expressions match with \d, where std::regex matches
    // only 0-9.
    static bool isDecimalDigit(char32_t scalar) noexcept;

    // The text without white space and line breaks at either end.
    static std::string_view trimmed(std::string_view utf8);

    // The lines of a text, split at every line break (LF, CR LF, CR, VT, FF,
    // NEL, U+2028, U+2029); empty lines are dropped.
    static std::vector<std::string_view> nonEmptyLines(std::string_view utf8);

    // Decodes the scalar at offset; advances offset by its length (one byte for
    // a malformed sequence, which decodes as U+FFFD).
    static char32_t decode(std::string_view utf8, std::size_t& offset) noexcept;

    // The length of the well-formed UTF-8 sequence at offset (1 to 4) and its
    // scalar; 0 when the bytes there are not one: overlong forms, surrogates,
    // values above U+10FFFF, a sequence cut short. The system's one decoder
    // (utf8::sequence), which decode() and every other function here read through.
    static std::size_t sequence(std::string_view utf8, std::size_t offset, char32_t& scalar) noexcept;

    // True for well-formed UTF-8.
    static bool isWellFormed(std::string_view utf8) noexcept;

    // The text with every byte that does not start a well-formed sequence
    // replaced by U+FFFD.
    static std::string repaired(std::string_view utf8);

    // The repaired text cut after its first `limit` user-perceived characters (counted as characterCount()
    // counts them), so characterCount() of the result is at most `limit` and a cluster is never split.
    static std::string prefix(std::string_view utf8, std::size_t limit);
};

}  // namespace tovek
