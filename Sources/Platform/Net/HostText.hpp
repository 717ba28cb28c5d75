#pragma once

#include <string>
#include <string_view>

namespace tovek::platform::net {

// A host as it stands before ":port" in an authority or a URL (RFC 3986 §3.2.2): a host with a colon is an IPv6
// literal and goes in brackets; a name or an IPv4 address stays as it is.
inline std::string bracketedHost(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    std::string text;
    text.reserve(host.size() + 2);
    text += '[';
    text += host;
    text += ']';
    return text;
}

}  // namespace tovek::platform::net
