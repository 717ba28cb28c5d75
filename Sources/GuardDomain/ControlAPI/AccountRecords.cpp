#include "GuardDomain/ControlAPI/AccountRecords.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"

namespace tovek {

std::string GuardNotification::path(std::string_view id) {
    if (id.empty() || id == "." || id == "..") {
        throw GuardError::untrustedOrigin();
    }
    return "/api/user/notifications/" + boost::urls::encode(id, boost::urls::unreserved_chars);
}

bool AccountInput::validEmail(std::string_view text) {
    if (text.size() > 254) {
        return false;
    }
    // By hand rather than with std::regex, whose \s knows only ASCII white space.
    std::size_t at = std::string_view::npos;
    for (std::size_t offset = 0; offset < text.size();) {
        std::size_t start = offset;
        char32_t scalar = UnicodeText::decode(text, offset);
        if (UnicodeText::isWhitespace(scalar)) {
            return false;
        }
        if (scalar == U'@') {
            if (at != std::string_view::npos) {
                return false;
            }
            at = start;
        }
    }
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    // A dot in the domain with at least one character on each side.
    auto domain = text.substr(at + 1);
    return domain.size() >= 3 && domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool AccountInput::validCode(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool AccountInput::validPassword(std::string_view text) {
    auto characters = UnicodeText::characterCount(text);
    if (characters < 8 || characters > 128) {
        return false;
    }
    bool digit = std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool letter =
        std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    return digit && letter;
}

}  // namespace tovek
