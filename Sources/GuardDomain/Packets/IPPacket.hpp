#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "GuardDomain/Packets/Destination.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// One parsed IPv4 or IPv6 packet from the tunnel: a value that owns its bytes
// (moved in, or copied once from a view) and keeps only offsets besides them.
//
// Accepted: IPv4 with a header of 20 to 60 bytes, a total length between the
// header length and the buffer (trailing bytes are cut off), a valid header
// checksum and no fragmentation (reassemble first); IPv6 with the fixed
// header, a payload length within the buffer and an upper-layer protocol
// directly after it. Any other protocol number parses; callers pick theirs.
class IPPacket {
public:
    enum class Version : std::uint8_t { v4 = 4, v6 = 6 };

    static constexpr std::uint8_t icmp = 1;
    static constexpr std::uint8_t tcp = 6;
    static constexpr std::uint8_t udp = 17;
    static constexpr std::uint8_t icmpv6 = 58;
    static constexpr std::size_t maximumLength = 65535;

    // Throws GuardError.invalidProfile for a malformed packet and
    // GuardError.unsupportedProtocol("IPv6 extension header") for an IPv6
    // packet whose next header is an extension header.
    explicit IPPacket(Bytes packet);
    explicit IPPacket(ByteView packet);

    Version version() const noexcept { return version_; }
    ByteView source() const noexcept;
    ByteView destination() const noexcept;
    std::uint8_t protocolNumber() const noexcept { return protocol_; }
    // The IP header as received (IPv4 options included).
    ByteView header() const noexcept { return ByteView(bytes_).first(headerLength_); }
    // The bytes after the IP header: transport header and data.
    ByteView payload() const noexcept { return ByteView(bytes_).subspan(headerLength_); }
    // The whole packet, without bytes beyond its stated length.
    const Bytes& bytes() const noexcept { return bytes_; }
    // Hands the buffer back for reuse (its capacity kept); the packet is left empty.
    Bytes release() &&;

    // Ports of a TCP or UDP packet with at least 4 transport bytes.
    std::optional<std::uint16_t> sourcePort() const noexcept;
    std::optional<std::uint16_t> destinationPort() const noexcept;

    // The Internet checksum of the bytes: the complement of their ones'
    // complement sum of 16-bit words, an odd final byte padded with zero.
    static std::uint16_t checksum(ByteView bytes) noexcept;

    // The destination address and port of a TCP or UDP packet.
    std::optional<Destination> destinationAddress() const;
    // The same as "a.b.c.d:port" or "[v6]:port".
    std::optional<std::string> destinationSocketAddress() const;

    // A packet from this packet's destination back to its source around the
    // transport bytes, with the same protocol, whose checksum at
    // checksumOffset is filled over the pseudo-header (a UDP sum of zero is
    // sent as 0xffff). IPv4: TOS 0, identification 0, no flags, TTL 64;
    // IPv6: traffic class and flow label 0, hop limit 64. Throws
    // GuardError.invalidProfile when the packet would exceed 65,535 bytes or
    // the checksum field does not lie within the transport bytes.
    Bytes reply(ByteView transport, std::size_t checksumOffset) const;
    // The same packet written into a buffer the caller lends, after `headroom` bytes it leaves as they are (the
    // utun frame header goes there): `out` is resized to headroom + the packet, so a buffer whose capacity
    // suffices costs no allocation. `transport` must not lie within `out`.
    void replyInto(Bytes& out, std::size_t headroom, ByteView transport, std::size_t checksumOffset) const;

    // The reset answering a TCP segment whose header parses and that is not a
    // reset itself; nothing for any other packet.
    std::optional<Bytes> resetTCP() const;

    // Whether the TCP or UDP checksum over the pseudo-header is right. False
    // for other protocols and for a payload shorter than the transport header
    // or its UDP length. A UDP checksum of zero means "none" over IPv4 (true)
    // and is not allowed over IPv6 (false).
    bool transportChecksumIsValid() const noexcept;

    // The ICMP (type 3 code 3) or ICMPv6 (type 1 code 4) port-unreachable
    // error for a UDP packet with at least 8 transport bytes, quoting its IP
    // header and first 8 transport bytes. Nothing for other packets, and none
    // for a datagram to a multicast or broadcast address or from a source that
    // names no single host (unspecified, multicast, broadcast, IPv4 class E),
    // to which sound stacks send no errors.
    std::optional<Bytes> unreachableUDP() const;

private:
    struct Layout {
        Version version;
        std::uint8_t headerLength;
        std::uint8_t protocol;
        std::size_t totalLength;
    };
    static Layout parse(ByteView packet);
    void adopt(const Layout& layout) noexcept;

    std::size_t addressLength() const noexcept { return version_ == Version::v4 ? 4 : 16; }
    void writeReplyHeader(std::uint8_t* header, std::uint8_t protocol, std::size_t transportLength) const;
    Bytes replyHeader(std::uint8_t protocol, std::size_t transportLength) const;
    static void sealTransport(std::uint8_t* packet, std::size_t length, std::size_t headerLength, std::uint8_t protocol,
                              std::size_t offset);

    Bytes bytes_;
    Version version_ = Version::v4;
    std::uint8_t headerLength_ = 0;
    std::uint8_t protocol_ = 0;
};

}  // namespace tovek
