#include "GuardDomain/Packets/IPPacket.hpp"

#include <algorithm>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/InternetChecksum.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

namespace {

constexpr std::uint8_t replyHopLimit = 64;

// Next-header values that announce an IPv6 extension header (RFC 7045 and
// the IANA list): hop-by-hop, routing, fragment, ESP, AH, destination
// options, mobility, HIP, shim6 and the two experimental values.
bool isIPv6ExtensionHeader(std::uint8_t next) noexcept {
    switch (next) {
        case 0:
        case 43:
        case 44:
        case 50:
        case 51:
        case 60:
        case 135:
        case 139:
        case 140:
        case 253:
        case 254:
            return true;
        default:
            return false;
    }
}

bool isIPv4Multicast(const std::uint8_t* a) noexcept { return (a[0] & 0xf0) == 0xe0; }
// 240.0.0.0/4, which holds the limited broadcast 255.255.255.255.
bool isIPv4ClassE(const std::uint8_t* a) noexcept { return (a[0] & 0xf0) == 0xf0; }
bool isLimitedBroadcast(const std::uint8_t* a) noexcept {
    return a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
}
bool isZero(const std::uint8_t* a, std::size_t n) noexcept {
    return std::all_of(a, a + n, [](auto b) { return b == 0; });
}

}  // namespace

IPPacket::Layout IPPacket::parse(ByteView packet) {
    if (packet.empty()) throw GuardError::invalidProfile();
    const std::uint8_t* p = packet.data();
    switch (p[0] >> 4) {
        case 4: {
            if (packet.size() < 20) throw GuardError::invalidProfile();
            std::size_t headerLength = static_cast<std::size_t>(p[0] & 0x0f) * 4;
            if (headerLength < 20 || headerLength > packet.size()) throw GuardError::invalidProfile();
            std::size_t total = wire::load16(p + 2);
            if (total < headerLength || total > packet.size()) throw GuardError::invalidProfile();
            InternetChecksum sum;
            sum.add(packet.first(headerLength));
            if (sum.sum() != 0xffff) throw GuardError::invalidProfile();
            if ((wire::load16(p + 6) & 0x3fff) != 0) throw GuardError::invalidProfile();  // MF or an offset
            return {Version::v4, static_cast<std::uint8_t>(headerLength), p[9], total};
        }
        case 6: {
            if (packet.size() < 40) throw GuardError::invalidProfile();
            std::size_t total = 40 + std::size_t{wire::load16(p + 4)};
            if (total > packet.size()) throw GuardError::invalidProfile();
            if (isIPv6ExtensionHeader(p[6])) throw GuardError::unsupportedProtocol("IPv6 extension header");
            return {Version::v6, 40, p[6], total};
        }
        default:
            throw GuardError::invalidProfile();
    }
}

void IPPacket::adopt(const Layout& layout) noexcept {
    version_ = layout.version;
    headerLength_ = layout.headerLength;
    protocol_ = layout.protocol;
}

IPPacket::IPPacket(Bytes packet) {
    Layout layout = parse(packet);
    packet.resize(layout.totalLength);
    bytes_ = std::move(packet);
    adopt(layout);
}

IPPacket::IPPacket(ByteView packet) {
    Layout layout = parse(packet);
    bytes_.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(layout.totalLength));
    adopt(layout);
}

ByteView IPPacket::source() const noexcept {
    return ByteView(bytes_).subspan(version_ == Version::v4 ? 12 : 8, addressLength());
}

ByteView IPPacket::destination() const noexcept {
    return ByteView(bytes_).subspan(version_ == Version::v4 ? 16 : 24, addressLength());
}

std::optional<std::uint16_t> IPPacket::sourcePort() const noexcept {
    if ((protocol_ != tcp && protocol_ != udp) || payload().size() < 4) return std::nullopt;
    return wire::load16(payload().data());
}

std::optional<std::uint16_t> IPPacket::destinationPort() const noexcept {
    if ((protocol_ != tcp && protocol_ != udp) || payload().size() < 4) return std::nullopt;
    return wire::load16(payload().data() + 2);
}

std::uint16_t IPPacket::checksum(ByteView bytes) noexcept {
    InternetChecksum sum;
    sum.add(bytes);
    return sum.finish();
}

std::optional<Destination> IPPacket::destinationAddress() const {
    auto port = destinationPort();
    if (!port) return std::nullopt;
    return Destination::address(destination(), *port);
}

std::optional<std::string> IPPacket::destinationSocketAddress() const {
    auto destination = destinationAddress();
    if (!destination) return std::nullopt;
    return destination->socketAddressText();
}

void IPPacket::writeReplyHeader(std::uint8_t* h, std::uint8_t protocol, std::size_t transportLength) const {
    const std::size_t headerLength = version_ == Version::v4 ? 20 : 40;
    if (transportLength > maximumLength - headerLength) throw GuardError::invalidProfile();
    std::fill_n(h, headerLength, std::uint8_t{0});
    if (version_ == Version::v4) {
        h[0] = 0x45;
        wire::store16(h + 2, static_cast<std::uint16_t>(headerLength + transportLength));
        h[8] = replyHopLimit;
        h[9] = protocol;
        std::copy_n(destination().data(), 4, h + 12);
        std::copy_n(source().data(), 4, h + 16);
        wire::store16(h + 10, checksum(ByteView(h, 20)));
    } else {
        h[0] = 0x60;
        wire::store16(h + 4, static_cast<std::uint16_t>(transportLength));
        h[6] = protocol;
        h[7] = replyHopLimit;
        std::copy_n(destination().data(), 16, h + 8);
        std::copy_n(source().data(), 16, h + 24);
    }
}

Bytes IPPacket::replyHeader(std::uint8_t protocol, std::size_t transportLength) const {
    const std::size_t headerLength = version_ == Version::v4 ? 20 : 40;
    if (transportLength > maximumLength - headerLength) throw GuardError::invalidProfile();
    Bytes out;
    out.reserve(headerLength + transportLength);
    out.resize(headerLength);
    writeReplyHeader(out.data(), protocol, transportLength);
    return out;
}

// Fills the transport checksum of a built packet (at `packet`, `length` bytes) at offset within the transport
// bytes; ICMP over IPv4 is the one protocol without pseudo-header.
void IPPacket::sealTransport(std::uint8_t* packet, std::size_t length, std::size_t headerLength, std::uint8_t protocol,
                             std::size_t offset) {
    ByteView whole(packet, length);
    ByteView transport = whole.subspan(headerLength);
    const bool v4 = headerLength == 20;
    wire::store16(packet + headerLength + offset, 0);
    InternetChecksum sum;
    if (!(v4 && protocol == icmp)) {
        std::size_t addressLength = v4 ? 4 : 16;
        sum.add(whole.subspan(v4 ? 12 : 8, 2 * addressLength));
        sum.addWord(protocol);
        sum.addWord(static_cast<std::uint16_t>(transport.size()));
    }
    sum.add(transport);
    std::uint16_t value = sum.finish();
    if (protocol == udp && value == 0) value = 0xffff;
    wire::store16(packet + headerLength + offset, value);
}

Bytes IPPacket::reply(ByteView transport, std::size_t checksumOffset) const {
    Bytes out;
    replyInto(out, 0, transport, checksumOffset);
    return out;
}

void IPPacket::replyInto(Bytes& out, std::size_t headroom, ByteView transport, std::size_t checksumOffset) const {
    if (checksumOffset > transport.size() || transport.size() - checksumOffset < 2) throw GuardError::invalidProfile();
    const std::size_t headerLength = version_ == Version::v4 ? 20 : 40;
    if (transport.size() > maximumLength - headerLength) throw GuardError::invalidProfile();
    const std::size_t length = headerLength + transport.size();
    out.resize(headroom + length);  // within a lent buffer's capacity: no allocation
    std::uint8_t* packet = out.data() + headroom;
    writeReplyHeader(packet, protocol_, transport.size());
    std::copy(transport.begin(), transport.end(), packet + headerLength);
    sealTransport(packet, length, headerLength, protocol_, checksumOffset);
}

Bytes IPPacket::release() && {
    Bytes bytes = std::move(bytes_);
    bytes_.clear();
    headerLength_ = 0;
    return bytes;
}

std::optional<Bytes> IPPacket::resetTCP() const {
    if (protocol_ != tcp) return std::nullopt;
    auto segment = TCPSegment::parse(payload());
    if (!segment || segment->has(TCPSegment::rst)) return std::nullopt;

    std::uint8_t reset[20] = {};
    wire::store16(reset, segment->destinationPort);
    wire::store16(reset + 2, segment->sourcePort);
    if (segment->has(TCPSegment::ack)) {
        wire::store32(reset + 4, segment->acknowledgementNumber);
        reset[13] = TCPSegment::rst;
    } else {
        wire::store32(reset + 8, segment->sequenceNumber + segment->sequenceLength());
        reset[13] = TCPSegment::rst | TCPSegment::ack;
    }
    reset[12] = 5 << 4;
    return reply(ByteView(reset, sizeof reset), 16);
}

bool IPPacket::transportChecksumIsValid() const noexcept {
    ByteView transport = payload();
    std::size_t length;
    if (protocol_ == tcp) {
        if (transport.size() < TCPSegment::minimumHeaderLength) return false;
        length = transport.size();
    } else if (protocol_ == udp) {
        if (transport.size() < 8) return false;
        length = wire::load16(transport.data() + 4);
        if (length < 8 || length > transport.size()) return false;
        if (wire::load16(transport.data() + 6) == 0) return version_ == Version::v4;
    } else {
        return false;
    }
    InternetChecksum sum;
    sum.add(source());
    sum.add(destination());
    sum.addWord(protocol_);
    sum.addWord(static_cast<std::uint16_t>(length));
    sum.add(transport.first(length));
    return sum.sum() == 0xffff;
}

std::optional<Bytes> IPPacket::unreachableUDP() const {
    if (protocol_ != udp || payload().size() < 8) return std::nullopt;
    const std::uint8_t* from = source().data();
    const std::uint8_t* to = destination().data();
    if (version_ == Version::v4) {
        if (isIPv4Multicast(to) || isLimitedBroadcast(to)) return std::nullopt;
        if (isZero(from, 4) || isIPv4Multicast(from) || isIPv4ClassE(from)) return std::nullopt;
    } else {
        if (to[0] == 0xff) return std::nullopt;
        if (isZero(from, 16) || from[0] == 0xff) return std::nullopt;
    }

    const bool v4 = version_ == Version::v4;
    const std::uint8_t protocol = v4 ? icmp : icmpv6;
    const std::size_t quoted = headerLength_ + 8;
    Bytes out = replyHeader(protocol, 8 + quoted);
    const std::size_t headerLength = out.size();
    const std::uint8_t message[8] = {
        static_cast<std::uint8_t>(v4 ? 3 : 1),  // destination unreachable
        static_cast<std::uint8_t>(v4 ? 3 : 4),  // port unreachable
    };
    out.insert(out.end(), message, message + 8);
    out.insert(out.end(), bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(quoted));
    sealTransport(out.data(), out.size(), headerLength, protocol, 2);
    return out;
}

}  // namespace tovek
