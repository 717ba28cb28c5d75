#include "MacSupport/Network/TunOffload.hpp"

#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "GuardDomain/Packets/InternetChecksum.hpp"
#include "GuardDomain/Packets/PacketBufferPool.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek::TunOffload {

namespace {

constexpr std::uint8_t protocolTCP = 6;
constexpr std::size_t tcpChecksumOffset = 16;
constexpr std::size_t udpChecksumOffset = 6;
constexpr std::size_t ipv6HeaderLength = 40;

std::uint16_t native16(const std::uint8_t* p) noexcept {
    std::uint16_t value;
    std::memcpy(&value, p, 2);
    return value;
}

void storeNative16(std::uint8_t* p, std::uint16_t value) noexcept { std::memcpy(p, &value, 2); }

}  // namespace

Header Header::parse(const std::uint8_t* bytes) noexcept {
    return Header{.flags = bytes[0],
                  .gsoType = bytes[1],
                  .headerLength = native16(bytes + 2),
                  .gsoSize = native16(bytes + 4),
                  .checksumStart = native16(bytes + 6),
                  .checksumOffset = native16(bytes + 8)};
}

void Header::store(std::uint8_t* bytes) const noexcept {
    bytes[0] = flags;
    bytes[1] = gsoType;
    storeNative16(bytes + 2, headerLength);
    storeNative16(bytes + 4, gsoSize);
    storeNative16(bytes + 6, checksumStart);
    storeNative16(bytes + 8, checksumOffset);
}

bool enable(int fd) noexcept {
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    return ::ioctl(fd, TUNSETOFFLOAD, offloads) == 0;
}

void complete(const Header& header, std::span<std::uint8_t> packet) {
    if (header.flags & Header::needsChecksum) {
        const std::size_t start = header.checksumStart;
        const std::size_t at = start + header.checksumOffset;
        if (start >= packet.size() || at + 2 > packet.size()) throw MacError::invalid(code::UTUN_FRAME);
        // The field already holds the pseudo-header's sum, so the sum from `start` on is the whole checksum.
        InternetChecksum sum;
        sum.add(ByteView(packet).subspan(start));
        std::uint16_t value = sum.finish();
        // UDP reserves zero for "no checksum"; its complement stands in.
        if (value == 0 && header.checksumOffset == udpChecksumOffset) value = 0xffff;
        wire::store16(packet.data() + at, value);
    }
    if (header.gsoType == Header::gsoTCPv4 && !packet.empty() && (packet[0] >> 4) == 4) {
        // A segment of the kernel's TSO: its IPv4 header is checked as any other.
        const std::size_t length = std::size_t{packet[0] & 0x0fu} * 4;
        if (length < 20 || length > packet.size()) throw MacError::invalid(code::UTUN_FRAME);
        wire::store16(packet.data() + 10, 0);
        InternetChecksum sum;
        sum.add(ByteView(packet).first(length));
        wire::store16(packet.data() + 10, sum.finish());
    }
}

Outbound outbound(ByteView packet, std::size_t mtu) noexcept {
    Outbound out;
    if (packet.size() <= mtu || packet.empty()) return out;
    std::size_t ipLength = 0;
    InternetChecksum pseudo;
    const int version = packet[0] >> 4;
    if (version == 4 && packet.size() >= 20 && packet[9] == protocolTCP) {
        ipLength = std::size_t{packet[0] & 0x0fu} * 4;
        pseudo.add(packet.subspan(12, 8));
        out.header.gsoType = Header::gsoTCPv4;
    } else if (version == 6 && packet.size() >= ipv6HeaderLength && packet[6] == protocolTCP) {
        ipLength = ipv6HeaderLength;
        pseudo.add(packet.subspan(8, 32));
        out.header.gsoType = Header::gsoTCPv6;
    } else {
        return out;
    }
    if (ipLength < 20 || packet.size() < ipLength + 20) return Outbound{};
    const std::size_t tcpLength = static_cast<std::size_t>(packet[ipLength + 12] >> 4) * 4;
    if (tcpLength < 20 || ipLength + tcpLength >= mtu || packet.size() < ipLength + tcpLength) return Outbound{};
    pseudo.addWord(protocolTCP);
    pseudo.addWord(static_cast<std::uint16_t>(packet.size() - ipLength));
    out.header.flags = Header::needsChecksum;
    out.header.headerLength = static_cast<std::uint16_t>(ipLength + tcpLength);
    out.header.gsoSize = static_cast<std::uint16_t>(mtu - ipLength - tcpLength);
    out.header.checksumStart = static_cast<std::uint16_t>(ipLength);
    out.header.checksumOffset = tcpChecksumOffset;
    out.checksumAt = ipLength + tcpChecksumOffset;
    out.pseudoSum = pseudo.sum();
    return out;
}

ssize_t read(int fd, Bytes& packet, std::size_t room, Bytes& scratch) {
    std::uint8_t head[headerSize];
    packet.resize(room);
    if (scratch.size() < PacketBufferPool::blockSize) scratch.resize(PacketBufferPool::blockSize);
    iovec parts[3] = {{head, headerSize}, {packet.data(), room}, {scratch.data(), scratch.size()}};
    const ssize_t n = ::readv(fd, parts, 3);
    if (n <= 0) {
        packet.clear();
        return n;
    }
    if (static_cast<std::size_t>(n) <= headerSize) throw MacError::invalid(code::UTUN_FRAME);
    const std::size_t length = static_cast<std::size_t>(n) - headerSize;
    if (length > room) {
        // A block's capacity, so the engine's pool keeps the buffer when it comes back.
        packet.reserve(std::max(PacketBufferPool::blockSize, length));
        packet.insert(packet.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(length - room));
    } else {
        packet.resize(length);
    }
    complete(Header::parse(head), packet);
    return static_cast<ssize_t>(length);
}

ssize_t write(int fd, ByteView packet, std::size_t mtu) noexcept {
    const Outbound out = outbound(packet, mtu);
    std::uint8_t head[headerSize];
    out.header.store(head);
    std::uint8_t sum[2];
    wire::store16(sum, out.pseudoSum);
    auto* bytes = const_cast<std::uint8_t*>(packet.data());  // writev only reads
    iovec parts[4] = {{head, headerSize}, {bytes, packet.size()}, {}, {}};
    int count = 2;
    if (out.checksumAt != 0) {
        parts[1].iov_len = out.checksumAt;
        parts[2] = {sum, 2};
        parts[3] = {bytes + out.checksumAt + 2, packet.size() - out.checksumAt - 2};
        count = 4;
    }
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) return n;
    return n >= static_cast<ssize_t>(headerSize) ? n - static_cast<ssize_t>(headerSize) : 0;
}

}  // namespace tovek::TunOffload
