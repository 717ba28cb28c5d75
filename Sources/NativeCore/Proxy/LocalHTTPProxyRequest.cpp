/*
 * Turns the first bytes a client sends into a target authority and the bytes that go upstream.
 * ProxyRequest::headEnd must have found the end of the head before ProxyRequest::parse gets the
 * same buffer; parse checks the lines, then keeps the tunnel bytes of a CONNECT as they are or
 * writes a new head for a plain request. ProxyRequestBody keeps its place between calls, so the
 * one returned with a request must see the rest of the upload in order. Input that fails a check
 * is refused with GuardError.invalidProfile.
 */
#include "NativeCore/Proxy/LocalHTTPProxyRequest.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/parse.hpp>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {

namespace {

constexpr std::string_view crlf = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checking the bound after each digit keeps the value below 655,360, so 32 bits never overflow
// however long the text is: "65536" is refused at its last digit, "00080" reads as 80. Zero is
// refused after the loop.
std::uint16_t portNumber(std::string_view text) {
    if (!isDigits(text)) throw GuardError::invalidProfile();
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65'535) throw GuardError::invalidProfile();
    }
    if (value == 0) throw GuardError::invalidProfile();
    return static_cast<std::uint16_t>(value);
}

std::string_view trimmed(std::string_view text) { return asciiTrimmed(text, asciiBlanks); }

// A header line's name: up to its first colon after any leading colons, not trimmed; the whole line when it has
// no colon.
std::string_view headerName(std::string_view line) {
    // A line of colons alone makes the search return npos; the min turns that into the line's
    // length, where substr gives an empty name instead of throwing.
    const std::size_t start = std::min(line.find_first_not_of(':'), line.size());
    const std::string_view rest = line.substr(start);
    return rest.substr(0, rest.find(':'));
}

// Skips leading colons as headerName does, so both cut the line at the same colon: "Host: a:80"
// gives "Host" and "a:80".
std::string_view headerValue(std::string_view line) {
    const std::size_t start = std::min(line.find_first_not_of(':'), line.size());
    const std::size_t colon = line.find(':', start);
    return colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
}

// The pieces are views into the text and live only as long as its bytes. "a::b" cut at ":" gives
// "a", "", "b", or "a", "b" when empty pieces are dropped.
std::vector<std::string_view> split(std::string_view text, std::string_view separator, bool dropEmpty) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        const std::string_view piece = text.substr(0, at);
        if (!dropEmpty || !piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + separator.size());
    }
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The head's lines as the origin will read them: LF alone ends a line and a CR just before it is part of the
// ending (RFC 9112 section 2.2), so a line we forward is never two lines upstream. A CR anywhere else, or a
// blank between a header name and its colon (section 5.1), would let the origin and us read different headers:
// GuardError.invalidProfile.
std::vector<std::string_view> headLines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t at = head.find('\n');
        std::string_view line = head.substr(0, at);
        head.remove_prefix(at == std::string_view::npos ? head.size() : at + 1);
        // Only one CR belongs to the ending, so a line sent as "a", CR, CR, LF keeps a CR and is
        // refused below.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (line.find('\r') != std::string_view::npos) throw GuardError::invalidProfile();
        // The request line is exempt, since its colons belong to the target; from the second line
        // on, "Host : a" is refused.
        if (!lines.empty()) {
            const std::size_t start = std::min(line.find_first_not_of(':'), line.size());
            const std::size_t colon = line.find(':', start);
            if (colon != std::string_view::npos && colon > start && isBlank(line[colon - 1]))
                throw GuardError::invalidProfile();
        }
        lines.push_back(line);
    }
    if (lines.empty()) throw GuardError::invalidProfile();
    return lines;
}

// How the body of a plain request is framed, from its Content-Length and Transfer-Encoding lines. A transfer
// coding other than a final "chunked", or Content-Length values that are not one number, cannot be framed.
ProxyRequestBody bodyFraming(const std::vector<std::string_view>& lines) {
    std::optional<std::string_view> length;
    bool encoded = false;
    std::string_view lastCoding;
    for (std::string_view line : lines) {
        const std::string_view name = headerName(line);
        if (asciiEqualIgnoringCase(name, "transfer-encoding")) {
            encoded = true;
            // The last coding carries over from line to line, so a list split over several lines
            // is judged as one: "gzip" then "chunked" passes, "chunked, gzip" does not.
            for (std::string_view coding : split(headerValue(line), ",", false))
                if (!trimmed(coding).empty()) lastCoding = trimmed(coding);
        } else if (asciiEqualIgnoringCase(name, "content-length")) {
            const std::string_view value = headerValue(line);
            // Repeated lengths are compared as text: "5" twice passes, "5" and "05" do not, and
            // "5, 5" fails because it is not all digits.
            if (!isDigits(value) || (length && *length != value)) throw GuardError::invalidProfile();
            length = value;
        }
    }
    if (encoded) {
        if (!asciiEqualIgnoringCase(lastCoding, "chunked")) throw GuardError::invalidProfile();
        return ProxyRequestBody::chunked();
    }
    if (!length) return ProxyRequestBody::none();
    std::uint64_t value = 0;
    for (char c : *length) {
        // The bound leaves room for the largest digit, 9, so the value cannot wrap; the largest
        // length accepted is 18,446,744,073,709,551,609.
        if (value > (UINT64_MAX - 9) / 10) throw GuardError::invalidProfile();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ProxyRequestBody::length(value);
}

}  // namespace

std::optional<Bytes> ipAddressBytes(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return Bytes(bytes.begin(), bytes.begin() + 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return Bytes(bytes.begin(), bytes.end());
    return std::nullopt;
}

ProxyAuthority ProxyAuthority::parse(std::string_view text) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') {
            std::string host(text.substr(1, close - 1));
            std::array<std::uint8_t, 16> bytes{};
            if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) throw GuardError::invalidProfile();
            return ProxyAuthority(std::move(host), portNumber(text.substr(close + 2)));
        }
    }
    // An IPv6 address without brackets splits into more than two pieces ("::1:443" gives four) and
    // is refused, as is "[::1]" with no port.
    const std::vector<std::string_view> pieces = split(text, ":", false);
    if (pieces.size() != 2) throw GuardError::invalidProfile();
    std::string host(pieces[0]);
    std::array<std::uint8_t, 4> four{};
    if (inet_pton(AF_INET, host.c_str(), four.data()) != 1 && !ChinaRules::domain(host))
        throw GuardError::invalidProfile();
    return ProxyAuthority(std::move(host), portNumber(pieces[1]));
}

Destination ProxyAuthority::destination() const {
    if (std::optional<Bytes> address = ipAddressBytes(host)) return *Destination::address(*address, port);
    return Destination::domain(host, port);
}

std::string ProxyAuthority::text() const { return platform::net::bracketedHost(host) + ":" + std::to_string(port); }

// The chunk state lives in the object, so input may be cut at any byte, even between CR and LF.
// Sizes, extensions and line endings are passed on with the data, since the origin needs the
// framing too. For "5", CRLF, "hello", CRLF, "0", CRLF, CRLF the states run size, sizeLF, data,
// dataCR, dataLF, size, sizeLF, trailer, and the last LF completes the body.
Bytes ProxyRequestBody::take(ByteView bytes) {
    Bytes out;
    std::size_t at = 0;
    const auto pass = [&](std::size_t count) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    };
    while (!complete_ && at < bytes.size()) {
        if (mode_ == Mode::length || chunk_ == Chunk::data) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
            pass(count);
            remaining_ -= count;
            // remaining_ is back at 0 when a chunk's data ends, which lets the next size line add
            // up its digits from 0.
            if (remaining_ == 0) {
                if (mode_ == Mode::length)
                    complete_ = true;
                else
                    chunk_ = Chunk::dataCR;
            }
            continue;
        }
        const char c = static_cast<char>(bytes[at]);
        pass(1);
        switch (chunk_) {
            case Chunk::size: {
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                // Fifteen hex digits fill at most 60 bits, so remaining_ cannot overflow; a
                // sixteenth, even after leading zeros, is refused. "1a" gives 1 * 16 + 10 = 26.
                if (digit >= 0 && sizeDigits_ < 15) {
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
                    ++sizeDigits_;
                } else if (sizeDigits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    chunk_ = Chunk::extension;
                } else if (sizeDigits_ > 0 && c == '\r') {
                    chunk_ = Chunk::sizeLF;
                } else {
                    throw GuardError::invalidProfile();
                }
                break;
            }
            case Chunk::extension:
                if (c == '\r') chunk_ = Chunk::sizeLF;
                break;
            case Chunk::sizeLF:
                if (c != '\n') throw GuardError::invalidProfile();
                sizeDigits_ = 0;
                // A size of 0 marks the last chunk. The trailer begins at the start of a line, so
                // trailerLineEmpty_ must be true here for an immediate CRLF to end the body.
                chunk_ = remaining_ == 0 ? Chunk::trailer : Chunk::data;
                trailerLineEmpty_ = true;
                break;
            case Chunk::dataCR:
                if (c != '\r') throw GuardError::invalidProfile();
                chunk_ = Chunk::dataLF;
                break;
            case Chunk::dataLF:
                if (c != '\n') throw GuardError::invalidProfile();
                chunk_ = Chunk::size;
                break;
            case Chunk::trailer:
                // Trailer lines up to an empty one; a CR before the LF is not content.
                if (c == '\n') {
                    // Completing ends the loop at once, so pipelined bytes behind this LF stay out
                    // of the result.
                    if (trailerLineEmpty_) complete_ = true;
                    trailerLineEmpty_ = true;
                } else if (c != '\r') {
                    trailerLineEmpty_ = false;
                }
                break;
            case Chunk::data:  // taken in bulk above
                break;
        }
    }
    return out;
}

// Keeps no state and scans from the start, so it can be called again when the buffer has grown.
// "GET / HTTP/1.1", CRLF, CRLF gives 18.
std::optional<std::size_t> ProxyRequest::headEnd(ByteView buffer) {
    // The first empty line: an LF right after the LF that ended the line before, with or without a CR between.
    for (std::size_t at = 1; at < buffer.size(); ++at) {
        if (buffer[at] != '\n') continue;
        if (buffer[at - 1] == '\n' || (at >= 2 && buffer[at - 1] == '\r' && buffer[at - 2] == '\n')) return at + 1;
    }
    return std::nullopt;
}

// The lines are views into the buffer, while all that the request keeps is copied, so the buffer
// may go once this returns.
ProxyRequest ProxyRequest::parse(ByteView buffer, std::size_t headEnd) {
    const std::string_view head(reinterpret_cast<const char*>(buffer.data()), headEnd);
    const ByteView rest = buffer.subspan(headEnd);
    const std::vector<std::string_view> lines = headLines(head);
    const std::vector<std::string_view> requestLine = split(lines.front(), " ", true);
    if (requestLine.size() != 3) throw GuardError::invalidProfile();
    const std::string_view method = requestLine[0], target = requestLine[1], version = requestLine[2];
    if (version != "HTTP/1.0" && version != "HTTP/1.1") throw GuardError::invalidProfile();

    ProxyRequest request;
    if (method == "CONNECT") {
        request.authority = ProxyAuthority::parse(target);
        // The headers of a CONNECT were checked by headLines but are not forwarded; what followed
        // the head is already tunnel data, and body stays unset.
        request.upload.assign(rest.begin(), rest.end());
        request.connect = true;
        return request;
    }

    // Only an absolute URI passes: "/index.html" has no scheme and is refused, as it names no host
    // to dial.
    const auto parsed = boost::urls::parse_uri(target);
    if (!parsed) throw GuardError::invalidProfile();
    const boost::urls::url_view& url = *parsed;
    if (url.scheme() != "http" || !url.has_authority() || url.host().empty() || url.has_userinfo())
        throw GuardError::invalidProfile();
    std::string host = url.host();
    if (!host.starts_with('[')) host = platform::net::bracketedHost(host);  // the URL's own IPv6 literal has them
    const std::string port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "80";
    request.authority = ProxyAuthority::parse(host + ":" + port);

    const std::vector<std::string_view> headers(lines.begin() + 1, lines.end());
    ProxyRequestBody body = bodyFraming(headers);
    // Settled before the copying starts, because a Content-Length line may come ahead of the
    // Transfer-Encoding line that voids it.
    const bool encoded = std::any_of(headers.begin(), headers.end(), [](std::string_view line) {
        return asciiEqualIgnoringCase(headerName(line), "transfer-encoding");
    });

    Bytes& out = request.upload;
    append(out, method);
    append(out, " ");
    append(out, url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path()));
    if (url.has_query()) {
        append(out, "?");
        append(out, url.encoded_query());
    }
    append(out, " ");
    append(out, version);
    append(out, crlf);
    for (std::string_view line : headers) {
        const std::string_view name = headerName(line);
        // The two proxy headers are meant for this hop, and the client's Connection line could
        // contradict the one added at the end.
        if (asciiEqualIgnoringCase(name, "proxy-authorization") || asciiEqualIgnoringCase(name, "proxy-connection") ||
            asciiEqualIgnoringCase(name, "connection"))
            continue;
        // A length beside a transfer coding would let the origin frame the body differently from us.
        if (encoded && asciiEqualIgnoringCase(name, "content-length")) continue;
        append(out, line);
        append(out, crlf);
    }
    append(out, "Connection: close\r\n\r\n");
    // take must run before the body is copied into the request, so that the copy carries the
    // progress: with a length of 10 and 4 bytes already here, it still expects 6.
    const Bytes start = body.take(rest);
    out.insert(out.end(), start.begin(), start.end());
    request.body = body;
    return request;
}

}  // namespace tovek
