#include "GuardDomain/Diagnostics/SecretScan.hpp"

#include <cstddef>

#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

namespace {

constexpr std::string_view kSchemes[] = {"https", "http", "vless", "hy2", "hysteria2"};
constexpr std::string_view kFields[] = {"password", "authorization", "cookie", "privatekey", "token", "pbk"};

bool isAsciiAlnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool startsWithFolded(std::string_view text, std::size_t at, std::string_view word) noexcept {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (asciiLower(text[at + i]) != word[i]) return false;
    }
    return true;
}

bool separatorFollows(std::string_view text, std::size_t at) noexcept {
    while (at < text.size()) {
        std::size_t next = at;
        char32_t c = UnicodeText::decode(text, next);
        if (c == ':' || c == '=' || c == U'：' || c == U'＝') return true;
        if (!UnicodeText::isWhitespace(c)) return false;
        at = next;
    }
    return false;
}

}  // namespace

bool revealsSecret(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at > 0 && isAsciiAlnum(text[at - 1])) continue;
        for (auto scheme : kSchemes) {
            if (startsWithFolded(text, at, scheme) && text.substr(at + scheme.size(), 3) == "://") return true;
        }
        for (auto field : kFields) {
            if (startsWithFolded(text, at, field) && separatorFollows(text, at + field.size())) return true;
        }
    }
    return false;
}

}  // namespace tovek
