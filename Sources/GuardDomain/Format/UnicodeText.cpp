#include "GuardDomain/Format/UnicodeText.hpp"

#include <algorithm>
#include <iterator>

#include "Platform/Encoding/UTF8.hpp"

namespace tovek {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) noexcept {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t value, const Range& r) { return value < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// Format characters and controls other than CR and LF (a break on both sides).
constexpr Range kControl[] = {
    {0x0000, 0x0009}, {0x000B, 0x000C}, {0x000E, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C},
    {0x180E, 0x180E}, {0x200B, 0x200B}, {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xFEFF, 0xFEFF},
};

// Combining marks and other characters that extend the preceding character.
constexpr Range kExtend[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x082D},   {0x0859, 0x085B},
    {0x08D3, 0x08E1},   {0x08E3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},   {0x09BC, 0x09BC},
    {0x09BE, 0x09BE},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},   {0x09D7, 0x09D7},   {0x09E2, 0x09E3},
    {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},
    {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},
    {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3E, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},
    {0x0B56, 0x0B57},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BBE, 0x0BBE},   {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD},   {0x0BD7, 0x0BD7},   {0x0C00, 0x0C00},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},
    {0x0C62, 0x0C63},   {0x0C81, 0x0C81},   {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},   {0x0CC2, 0x0CC2},
    {0x0CC6, 0x0CC6},   {0x0CCC, 0x0CCD},   {0x0CD5, 0x0CD6},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},
    {0x0D3B, 0x0D3C},   {0x0D3E, 0x0D3E},   {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0D57, 0x0D57},
    {0x0D62, 0x0D63},   {0x0DCA, 0x0DCA},   {0x0DCF, 0x0DCF},   {0x0DD2, 0x0DD6},   {0x0DDF, 0x0DDF},
    {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0FBC},   {0x0FC6, 0x0FC6},
    {0x102D, 0x1030},   {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},
    {0x105E, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},
    {0x109D, 0x109D},   {0x135D, 0x135F},   {0x17B4, 0x17B5},   {0x17B7, 0x17BD},   {0x17C6, 0x17C6},
    {0x17C9, 0x17D3},   {0x17DD, 0x17DD},   {0x180B, 0x180D},   {0x1AB0, 0x1AFF},   {0x1B00, 0x1B03},
    {0x1B34, 0x1B3A},   {0x1DC0, 0x1DFF},   {0x200C, 0x200C},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},
    {0x2DE0, 0x2DFF},   {0x302A, 0x302F},   {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},
    {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFF9E, 0xFF9F},   {0x1D165, 0x1D169},
    {0x1D16D, 0x1D172}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Vowel signs that are written after their consonant but stay in its cluster.
constexpr Range kSpacingMark[] = {
    {0x0903, 0x0903}, {0x093B, 0x093B}, {0x093E, 0x0940}, {0x0949, 0x094C}, {0x094E, 0x094F}, {0x0982, 0x0983},
    {0x09BF, 0x09C0}, {0x09C7, 0x09C8}, {0x09CB, 0x09CC}, {0x0A03, 0x0A03}, {0x0A3E, 0x0A40}, {0x0A83, 0x0A83},
    {0x0ABE, 0x0AC0}, {0x0AC9, 0x0AC9}, {0x0ACB, 0x0ACC}, {0x0B02, 0x0B03}, {0x0B40, 0x0B40}, {0x0B47, 0x0B48},
    {0x0B4B, 0x0B4C}, {0x0BBF, 0x0BBF}, {0x0BC1, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCC}, {0x0C01, 0x0C03},
    {0x0C41, 0x0C44}, {0x0C82, 0x0C83}, {0x0CBE, 0x0CBE}, {0x0D02, 0x0D03}, {0x0D3F, 0x0D40}, {0x0D46, 0x0D48},
    {0x0D4A, 0x0D4C}, {0x0DD0, 0x0DD1}, {0x0DD8, 0x0DDE}, {0x0E33, 0x0E33}, {0x0EB3, 0x0EB3}, {0x0F3E, 0x0F3F},
    {0x0F7F, 0x0F7F}, {0x1031, 0x1031}, {0x103B, 0x103C}, {0x17B6, 0x17B6},
};

// Pictographs that a zero-width joiner may combine into one emoji.
constexpr Range kPictographic[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},   {0x2328, 0x2328},
    {0x2388, 0x2388},   {0x23CF, 0x23CF},   {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},
    {0x25AA, 0x25AB},   {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x27BF},
    {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F000, 0x1F1E5},
    {0x1F201, 0x1F3FA}, {0x1F400, 0x1F6FF}, {0x1F774, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};

template <std::size_t N>
constexpr bool ascending(const Range (&ranges)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (ranges[i].first > ranges[i].last || (i > 0 && ranges[i - 1].last >= ranges[i].first)) return false;
    }
    return true;
}
static_assert(ascending(kControl) && ascending(kExtend) && ascending(kSpacingMark) && ascending(kPictographic));

enum class Kind { cr, lf, control, extend, zwj, regional, spacingMark, l, v, t, lv, lvt, pictographic, other };

Kind kindOf(char32_t c) noexcept {
    if (c == '\r') return Kind::cr;
    if (c == '\n') return Kind::lf;
    if (c < 0x20) return Kind::control;
    if (c < 0x7F) return Kind::other;
    if (c == 0x200D) return Kind::zwj;
    if (inRanges(kControl, c)) return Kind::control;
    if (inRanges(kExtend, c)) return Kind::extend;
    if (c >= 0x1F1E6 && c <= 0x1F1FF) return Kind::regional;
    if (inRanges(kSpacingMark, c)) return Kind::spacingMark;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0xA960 && c <= 0xA97C)) return Kind::l;
    if ((c >= 0x1160 && c <= 0x11A7) || (c >= 0xD7B0 && c <= 0xD7C6)) return Kind::v;
    if ((c >= 0x11A8 && c <= 0x11FF) || (c >= 0xD7CB && c <= 0xD7FB)) return Kind::t;
    if (c >= 0xAC00 && c <= 0xD7A3) return (c - 0xAC00) % 28 == 0 ? Kind::lv : Kind::lvt;
    if (inRanges(kPictographic, c)) return Kind::pictographic;
    return Kind::other;
}

// Whether a cluster boundary lies between prev and next, given the state of
// the cluster so far.
struct Segmenter {
    Kind prev = Kind::control;
    bool started = false;
    bool emoji = false;         // inside "pictograph Extend*"
    bool emojiJoiner = false;   // just after "pictograph Extend* ZWJ"
    std::size_t regionals = 0;  // regional indicators in a row

    bool breaksBefore(Kind next) const noexcept {
        if (!started) return true;
        if (prev == Kind::cr && next == Kind::lf) return false;
        if (prev == Kind::cr || prev == Kind::lf || prev == Kind::control) return true;
        if (next == Kind::cr || next == Kind::lf || next == Kind::control) return true;
        if (prev == Kind::l && (next == Kind::l || next == Kind::v || next == Kind::lv || next == Kind::lvt)) {
            return false;
        }
        if ((prev == Kind::lv || prev == Kind::v) && (next == Kind::v || next == Kind::t)) return false;
        if ((prev == Kind::lvt || prev == Kind::t) && next == Kind::t) return false;
        if (next == Kind::extend || next == Kind::zwj || next == Kind::spacingMark) return false;
        if (emojiJoiner && next == Kind::pictographic) return false;
        if (prev == Kind::regional && next == Kind::regional) return regionals % 2 == 0;
        return true;
    }

    void advance(Kind next) noexcept {
        emojiJoiner = emoji && next == Kind::zwj;
        if (next == Kind::pictographic)
            emoji = true;
        else if (next != Kind::extend)
            emoji = false;
        regionals = next == Kind::regional ? regionals + 1 : 0;
        prev = next;
        started = true;
    }
};

}  // namespace

std::size_t UnicodeText::sequence(std::string_view utf8, std::size_t offset, char32_t& scalar) noexcept {
    return utf8::sequence(utf8, offset, scalar);
}

char32_t UnicodeText::decode(std::string_view utf8, std::size_t& offset) noexcept {
    constexpr char32_t replacement = 0xFFFD;
    char32_t scalar = 0;
    const std::size_t length = sequence(utf8, offset, scalar);
    if (length == 0) {
        ++offset;
        return replacement;
    }
    offset += length;
    return scalar;
}

bool UnicodeText::isWellFormed(std::string_view utf8) noexcept { return utf8::isWellFormed(utf8); }

std::string UnicodeText::repaired(std::string_view utf8) { return utf8::repaired(utf8); }

std::size_t UnicodeText::characterCount(std::string_view utf8) {
    Segmenter segmenter;
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        Kind kind = kindOf(decode(utf8, i));
        if (segmenter.breaksBefore(kind)) ++count;
        segmenter.advance(kind);
    }
    return count;
}

std::string UnicodeText::prefix(std::string_view utf8, std::size_t limit) {
    std::string text = repaired(utf8);
    Segmenter segmenter;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        Kind kind = kindOf(decode(text, i));
        if (segmenter.breaksBefore(kind) && ++count > limit) {
            text.resize(start);
            break;
        }
        segmenter.advance(kind);
    }
    return text;
}

bool UnicodeText::isWhitespace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool UnicodeText::isDecimalDigit(char32_t c) noexcept {
    // The zero of every run of ten Nd digits; the mathematical digits are five runs in a row.
    static constexpr char32_t zeros[] = {
        0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
        0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
        0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
        0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
        0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
        0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
    };
    const auto* after = std::upper_bound(std::begin(zeros), std::end(zeros), c);
    return after != std::begin(zeros) && c - *(after - 1) < 10;
}

std::string_view UnicodeText::trimmed(std::string_view utf8) {
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t start = i;
        if (!isWhitespace(decode(utf8, i))) {
            begin = std::min(begin, start);
            end = i;
        }
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> UnicodeText::nonEmptyLines(std::string_view utf8) {
    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    auto flush = [&](std::size_t lineEnd) {
        if (lineEnd > lineStart) lines.push_back(utf8.substr(lineStart, lineEnd - lineStart));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t start = i;
        char32_t c = decode(utf8, i);
        bool lineBreak = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!lineBreak) continue;
        flush(start);
        lineStart = i;  // CR LF leaves an empty line between, which is dropped
    }
    flush(utf8.size());
    return lines;
}

}  // namespace tovek
