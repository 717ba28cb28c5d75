#pragma once

// What the local proxy reads of a client before it opens an upstream: the target authority and the request
// head, kept as bytes. Header lines are never decoded: a line's bytes (obs-text 0x80-0xFF included) reach the
// origin as the client wrote them, names are compared in ASCII case, and the path and query of an absolute-form
// target are forwarded as written.
//
// One request per connection: after a plain-HTTP request's body (framed by Content-Length or chunked coding)
// the upload ends, and whatever the client pipelined behind it is dropped. The forwarded head carries
// "Connection: close", so a client that wants another request opens another connection, and a second request
// for another host can never reach the first host with its cookies and credentials.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/Packets/Destination.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// Host text and port of a proxy target.
struct ProxyAuthority {
    // A host name as the client wrote it (checked, not lower-cased), a dotted-quad IPv4 address or an IPv6
    // address without brackets.
    std::string host;
    std::uint16_t port = 0;

    ProxyAuthority() = default;
    ProxyAuthority(std::string host, std::uint16_t port) : host(std::move(host)), port(port) {}

    // "host:port" or "[v6]:port"; a port of 1 to 65,535 in ASCII digits (leading zeros allowed), a host that
    // is a dotted-quad address or a name the China rules' name check accepts. Else GuardError.invalidProfile.
    static ProxyAuthority parse(std::string_view text);

    // ipv4 or ipv6 with the address bytes when the host is one, else domain with the host.
    Destination destination() const;
    // The host, ":" and the port, the host in brackets when it holds a ":".
    std::string text() const;

    friend bool operator==(const ProxyAuthority&, const ProxyAuthority&) = default;
};

// The bytes of an address text: 4 for dotted-quad IPv4, 16 for IPv6 text; nothing otherwise.
std::optional<Bytes> ipAddressBytes(const std::string& text);

// Passes a request body through and reports where it ends: Content-Length bytes, or chunked coding up to and
// including the trailer section. Bytes after the end are not passed.
class ProxyRequestBody {
public:
    static ProxyRequestBody none() { return ProxyRequestBody(Mode::length, 0); }
    static ProxyRequestBody length(std::uint64_t bytes) { return ProxyRequestBody(Mode::length, bytes); }
    static ProxyRequestBody chunked() { return ProxyRequestBody(Mode::chunked, 0); }

    // The part of `bytes` that belongs to the body. Malformed chunked coding: GuardError.invalidProfile.
    Bytes take(ByteView bytes);
    bool complete() const noexcept { return complete_; }

private:
    enum class Mode { length, chunked };
    enum class Chunk { size, extension, sizeLF, data, dataCR, dataLF, trailer };
    ProxyRequestBody(Mode mode, std::uint64_t remaining)
        : mode_(mode), remaining_(remaining), complete_(mode == Mode::length && remaining == 0) {}

    Mode mode_;
    std::uint64_t remaining_;
    bool complete_;
    Chunk chunk_ = Chunk::size;
    std::size_t sizeDigits_ = 0;
    bool trailerLineEmpty_ = true;
};

// One parsed request head.
struct ProxyRequest {
    static constexpr std::size_t maximumHead = 32'768;

    ProxyAuthority authority;
    // What goes upstream first: for a plain request the rewritten head and the start of its body; for CONNECT
    // the bytes the client sent after its head.
    Bytes upload;
    bool connect = false;
    // A plain request's body still to come (complete when the upload already holds all of it); for CONNECT,
    // nothing: every later byte is tunnelled.
    std::optional<ProxyRequestBody> body;

    // The end of the head in `buffer`, if it holds one: the offset just past its first empty line, lines ending
    // at LF with or without a CR before it.
    static std::optional<std::size_t> headEnd(ByteView buffer);
    // Parses the head that ends at `headEnd` in `buffer`; the rest of the buffer is what followed it.
    // Bad request line, version, target or authority, a CR inside a line, a blank before a header's colon, or
    // an unframable body: GuardError.invalidProfile.
    static ProxyRequest parse(ByteView buffer, std::size_t headEnd);
};

}  // namespace tovek
