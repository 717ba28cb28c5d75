#include "Platform/Encoding/UTF8.hpp"

namespace tovek::utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Scan {
    std::size_t length;  // of the sequence the lead announces; 0 for a byte that leads none
    std::size_t good;    // bytes that agree with it, the lead included
    char32_t scalar;
};

// The second byte's range narrows after E0, ED, F0 and F4: that is where overlong forms, surrogates and values
// above U+10FFFF would begin, so they are refused at the byte that makes them so (table 3-7).
Scan scan(std::string_view text, std::size_t offset) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[offset + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, 1, lead};
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0) return {0, 0, 0};
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    char32_t scalar = lead & (0x7F >> length);
    std::size_t good = 1;
    for (; good < length && offset + good < text.size(); ++good) {
        const unsigned char next = byte(good);
        const bool inRange = good == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!inRange) break;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {length, good, scalar};
}

// The text with each malformed byte, or each maximal ill-formed subpart, replaced by U+FFFD.
std::string replaced(std::string_view text, bool perSubpart) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Scan found = scan(text, i);
        if (found.length != 0 && found.good == found.length) {
            out.append(text.substr(i, found.length));
            i += found.length;
        } else {
            out += replacement;
            i += perSubpart && found.good > 0 ? found.good : 1;
        }
    }
    return out;
}

}  // namespace

std::size_t sequence(std::string_view text, std::size_t offset, char32_t& scalar) noexcept {
    const Scan found = scan(text, offset);
    if (found.length == 0 || found.good != found.length) return 0;
    scalar = found.scalar;
    return found.length;
}

std::size_t maximalSubpart(std::string_view text, std::size_t offset) noexcept {
    const Scan found = scan(text, offset);
    return found.good == 0 ? 1 : found.good;
}

bool isWellFormed(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        char32_t scalar = 0;
        const std::size_t length = sequence(text, i, scalar);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string repaired(std::string_view text) { return replaced(text, false); }

std::string lossy(std::string_view text) { return replaced(text, true); }

}  // namespace tovek::utf8
