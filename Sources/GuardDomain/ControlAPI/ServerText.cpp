// The readers of server text in the client: the session cookie, the expiry inside a token and the server's error
// codes. Pure functions, fuzzed (Tests/Fuzz).

#include <algorithm>
#include <cmath>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek {

namespace {

constexpr std::size_t longestSessionValue = 4096;
constexpr std::int64_t upgradeThreshold = 253'402'300'799;

bool isCookieNameByte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '~' || c == '-';
}

bool isSessionValue(std::string_view value) noexcept {
    return !value.empty() && value.size() <= longestSessionValue &&
           std::all_of(value.begin(), value.end(), isCookieNameByte);
}

// Several cookies joined into one header value with commas become lines: a comma starts a new cookie when the text
// after it (past spaces and tabs) is a name followed by "=", so the comma inside an expiry date stays.
std::string splitJoinedCookies(std::string_view header) {
    std::string lines;
    lines.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == ',') {
            std::size_t j = i + 1;
            while (j < header.size() && (header[j] == ' ' || header[j] == '\t'))
                ++j;
            std::size_t name = j;
            while (j < header.size() && isCookieNameByte(header[j]))
                ++j;
            if (j > name && j < header.size() && header[j] == '=') {
                lines.push_back('\n');
                i = name - 1;
                continue;
            }
        }
        lines.push_back(header[i]);
    }
    return lines;
}

}  // namespace

std::optional<std::string> ControlAPI::sessionCookie(const std::optional<std::string>& header) {
    if (!header) {
        return std::nullopt;
    }
    const std::string prefix = std::string(sessionCookieName) + "=";
    std::string text = splitJoinedCookies(*header);
    std::optional<std::string_view> line;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view current = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!current.starts_with(prefix)) {
            continue;
        }
        if (line) {
            throw GuardError::untrustedOrigin();  // set twice: which one counts is not ours to guess
        }
        line = current;
    }
    if (!line) {
        return std::nullopt;
    }
    std::string_view pieces = line->substr(prefix.size());
    std::size_t semicolon = pieces.find(';');
    std::string_view value = pieces.substr(0, semicolon);
    if (!isSessionValue(value)) {
        throw GuardError::untrustedOrigin();
    }
    bool secure = false;
    while (semicolon != std::string_view::npos) {
        pieces = pieces.substr(semicolon + 1);
        semicolon = pieces.find(';');
        if (asciiEqualIgnoringCase(UnicodeText::trimmed(pieces.substr(0, semicolon)), "Secure")) {
            secure = true;
        }
    }
    if (!secure) {
        throw GuardError::untrustedOrigin();
    }
    return std::string(value);
}

bool ControlAPI::needsSessionUpgrade(std::string_view token) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= token.size();) {
        std::size_t end = std::min(token.find('.', start), token.size());
        if (end > start) parts.push_back(token.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() != 3) {
        return false;
    }
    std::string payload(parts[1]);
    std::replace(payload.begin(), payload.end(), '-', '+');
    std::replace(payload.begin(), payload.end(), '_', '/');
    while (payload.size() % 4 != 0)
        payload.push_back('=');
    auto bytes = encoding::base64Decode(payload);
    if (!bytes) {
        return false;
    }
    boost::json::value parsed;
    try {
        parsed = json::parse(toString(*bytes));
    } catch (const json::DecodeError&) {
        return false;
    }
    const auto* object = parsed.if_object();
    if (object == nullptr || object->empty()) {
        return false;
    }
    const auto* exp = object->if_contains("exp");
    if (exp == nullptr) {
        return false;
    }
    // Compared as the number it is: dropping the fraction never moves a value across the integral threshold, and a
    // value beyond 64 bits is never converted (that conversion is undefined).
    if (exp->is_int64()) return exp->get_int64() < upgradeThreshold;
    if (exp->is_uint64()) return exp->get_uint64() < static_cast<std::uint64_t>(upgradeThreshold);
    if (exp->is_double()) return exp->get_double() < static_cast<double>(upgradeThreshold);
    return false;
}

std::string ControlAPI::safeCode(const std::optional<std::string>& code) {
    if (!code || code->size() > 64 || !std::all_of(code->begin(), code->end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        })) {
        return "REQUEST_FAILED";
    }
    return *code;
}

}  // namespace tovek
