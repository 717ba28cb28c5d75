#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Bytes.hpp"

namespace tovek {

// The target of a proxied flow: an IPv4 address, an IPv6 address or a host
// name, each with a port. The packet path builds it from a packet's
// destination, the local proxy from a request's authority, and the VLESS
// request header encodes it. The constructors do not validate: the encoder
// refuses an address of the wrong size, an empty name or port 0 itself.
class Destination {
public:
    enum class Kind : std::uint8_t { ipv4, ipv6, domain };

    static Destination ipv4(Bytes address, std::uint16_t port) { return {Kind::ipv4, std::move(address), {}, port}; }
    static Destination ipv6(Bytes address, std::uint16_t port) { return {Kind::ipv6, std::move(address), {}, port}; }
    static Destination domain(std::string host, std::uint16_t port) {
        return {Kind::domain, {}, std::move(host), port};
    }

    // ipv4 for 4 bytes, ipv6 for 16; nothing for any other size.
    static std::optional<Destination> address(ByteView address, std::uint16_t port);

    Kind kind() const noexcept { return kind_; }
    // The address bytes of ipv4 and ipv6; empty for domain.
    const Bytes& addressBytes() const noexcept { return address_; }
    // The host name of domain; empty otherwise.
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }

    // The host as text: dotted IPv4, canonical IPv6 (no brackets) or the name.
    std::string hostText() const;
    // "host:port", with an IPv6 address in square brackets.
    std::string socketAddressText() const;

    friend bool operator==(const Destination&, const Destination&) = default;

private:
    Destination(Kind kind, Bytes address, std::string host, std::uint16_t port)
        : kind_(kind), address_(std::move(address)), host_(std::move(host)), port_(port) {}

    Kind kind_;
    Bytes address_;
    std::string host_;
    std::uint16_t port_;
};

// Address text: dotted decimal for 4 bytes; for 16 bytes the canonical form
// of RFC 5952 (lower case, no leading zeros, the longest run of two or more
// zero groups, the first on a tie, written "::"; an IPv4-mapped address as
// "::ffff:a.b.c.d"). Any other size gives nothing.
std::optional<std::string> ipAddressText(ByteView address);

}  // namespace tovek
