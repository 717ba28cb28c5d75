// Share links as users paste them: scheme and host case vary, names are
// percent-encoded UTF-8 or raw UTF-8, IPv6 hosts come in brackets, Hysteria 2
// links may list several ports, and query keys this client does not know are
// kept for the capability check to judge.
#include <charconv>
#include <optional>

#include "GuardDomain/Catalog/LineChecks.hpp"
#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {
namespace {

[[noreturn]] void malformed() { throw GuardError::invalidProfile(); }

// The port Hysteria 2 servers listen on when a link names none.
constexpr int hysteriaDefaultPort = 443;

// Not the link itself: line ids are kept in clear in the settings, and the link holds the credential.
std::string lineID(std::string_view link) { return hexString(crypto::sha256(asBytes(link))); }

// "%XY" becomes the byte XY; a "%" not followed by two hexadecimal digits is
// kept as it is, and "+" stays "+" (links are written with encodeURIComponent,
// where a space is "%20" and "+" is a literal plus, as in base64 passwords).
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned byte = 0;
            const char* digits = text.data() + i + 1;
            auto [end, error] = std::from_chars(digits, digits + 2, byte, 16);
            if (error == std::errc() && end == digits + 2) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A decoded part that must be text: well-formed UTF-8 without control characters.
std::string decodedText(std::string_view text) {
    auto decoded = percentDecoded(text);
    if (!UnicodeText::isWellFormed(decoded) || detail::hasControl(decoded)) {
        malformed();
    }
    return decoded;
}

std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

// "443", or for Hysteria 2 a port-hopping list such as "443,20000-30000".
// Returns the first port; a list is also handed back so that it reaches the
// capability check as the "mport" parameter instead of being lost.
int parsePorts(std::string_view text, bool allowList, std::optional<std::string>& list) {
    if (auto single = portNumber(text)) {
        return *single;
    }
    if (!allowList || text.empty()) {
        malformed();
    }
    std::optional<int> first;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto dash = piece.find('-');
        auto low = portNumber(piece.substr(0, dash));
        if (!low) {
            malformed();
        }
        if (dash != std::string_view::npos) {
            auto high = portNumber(piece.substr(dash + 1));
            if (!high || *high < *low) {
                malformed();
            }
        }
        if (!first) {
            first = *low;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    list = std::string(text);
    return *first;
}

struct Authority {
    std::string credential;
    std::string host;
    int port = 0;
    std::optional<std::string> portList;
};

Authority parseAuthority(std::string_view authority, NodeTransport transport) {
    Authority result;
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        malformed();
    }
    result.credential = decodedText(authority.substr(0, at));
    auto hostPort = authority.substr(at + 1);

    std::string_view portText;
    bool hasPort = false;
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) {
            malformed();
        }
        result.host = std::string(hostPort.substr(1, close - 1));
        // Only an IPv6 literal belongs in brackets; a zone ("%25en0") has no meaning on a line.
        if (result.host.find(':') == std::string::npos || !isNumericAddress(result.host)) {
            malformed();
        }
        auto rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                malformed();
            }
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        const auto colon = hostPort.find(':');
        result.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
            hasPort = true;
        }
    }

    const bool hysteria = transport == NodeTransport::hysteria2;
    if (!hasPort || portText.empty()) {
        if (!hysteria) {
            malformed();
        }
        result.port = hysteriaDefaultPort;
    } else {
        result.port = parsePorts(portText, hysteria, result.portList);
    }
    return result;
}

// Every key=value pair counts towards the bound on parameters, repeated keys included, so a link cannot make the
// parser decode pairs it then drops.
std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> parameters;
    std::size_t pairs = 0;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            if (++pairs > NodeEndpoint::maximumParameters) {
                malformed();
            }
            auto equals = pair.find('=');
            auto key = decodedText(pair.substr(0, equals));
            auto value = equals == std::string_view::npos ? std::string() : decodedText(pair.substr(equals + 1));
            // The first occurrence of a key counts, as with most link parsers.
            if (!key.empty()) {
                parameters.emplace(std::move(key), std::move(value));
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return parameters;
}

std::optional<NodeTransport> schemeTransport(std::string_view scheme) {
    auto name = asciiLowercased(scheme);
    if (name == "vless") {
        return NodeTransport::vless;
    }
    if (name == "hy2" || name == "hysteria2") {
        return NodeTransport::hysteria2;
    }
    return std::nullopt;
}

}  // namespace

NodeEndpoint NodeEndpoint::parseURI(std::string_view uri) {
    const auto link = UnicodeText::trimmed(uri);
    if (link.size() > maximumLinkBytes) {
        malformed();
    }
    const auto hash = link.find('#');
    const auto base = link.substr(0, hash);
    // Unencoded UTF-8 is tolerated (links from chat apps carry raw Chinese
    // text); blanks and control characters inside a link are not.
    for (char c : base) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            malformed();
        }
    }

    const auto separator = base.find("://");
    if (separator == std::string_view::npos) {
        malformed();
    }
    const auto transport = schemeTransport(base.substr(0, separator));
    if (!transport) {
        malformed();
    }
    auto rest = base.substr(separator + 3);
    const auto authorityEnd = rest.find_first_of("/?");
    const auto authority = rest.substr(0, authorityEnd);
    std::string_view query;
    if (authorityEnd != std::string_view::npos) {
        // A path ("/" before the query, as Hysteria 2 links write it) carries nothing.
        const auto mark = rest.find('?', authorityEnd);
        if (mark != std::string_view::npos) {
            query = rest.substr(mark + 1);
        }
    }

    auto parts = parseAuthority(authority, *transport);
    NodeEndpoint line;
    line.id = lineID(base);
    line.host = std::move(parts.host);
    line.port = parts.port;
    line.transport = *transport;
    line.credential = std::move(parts.credential);
    line.parameters = parseQuery(query);
    if (parts.portList) {
        line.parameters.emplace("mport", *parts.portList);
    }
    if (hash != std::string_view::npos) {
        auto name = UnicodeText::repaired(percentDecoded(link.substr(hash + 1)));
        // A name is one line of the routes list.
        for (auto& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                c = ' ';
            }
        }
        line.name = std::string(UnicodeText::trimmed(name));
    }
    if (line.name.empty()) {
        line.name = line.host;
    }
    detail::checkLine(line);
    return line;
}

}  // namespace tovek
