#include "Platform/Encoding/Base64.hpp"

#include <array>

namespace tovek::encoding {
namespace {

constexpr std::string_view standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalidDigit = 0xFF;

constexpr std::array<std::uint8_t, 256> standardDigits = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalidDigit);
    for (std::size_t i = 0; i < standardAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

std::string encodeWith(ByteView bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0) {
        return out;
    }
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
        group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (rest == 2) {
        out += alphabet[(group >> 6) & 63];
    }
    if (pad) {
        out.append(3 - rest, '=');
    }
    return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encodeWith(bytes, standardAlphabet, true); }

std::string base64UrlEncode(ByteView bytes) { return encodeWith(bytes, urlAlphabet, false); }

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t digit = 0;
            if (k < digits) {
                digit = standardDigits[static_cast<unsigned char>(text[i + k])];
                if (digit == invalidDigit) {
                    return std::nullopt;  // also catches an "=" before the final padding
                }
            }
            group = (group << 6) | digit;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (digits >= 3) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        } else if ((group & 0xFFFF) != 0) {
            return std::nullopt;  // non-zero bits below the last byte: not the canonical text
        }
        if (digits == 4) {
            out.push_back(static_cast<std::uint8_t>(group));
        } else if (digits == 3 && (group & 0xFF) != 0) {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64Decode(standard);
}

}  // namespace tovek::encoding
