#pragma once

// The offloads of a Linux TUN device opened with IFF_VNET_HDR: every packet crossing its descriptor carries a
// 10-byte virtio-net header in front. With checksum and TSO offloads on, the kernel hands over TCP segments of
// up to 64 KiB whose checksum covers only the pseudo-header, and takes large TCP segments back, cutting them at
// the device's MTU itself. So a bulk TCP stream costs one read or write per 64 KiB instead of one per MTU.
// Checksums the kernel left partial are completed here, so the engine above sees only whole, checked packets.
//
//     if (TunOffload::enable(fd)) ...                        // checksum, TSO4, TSO6
//     const ssize_t n = TunOffload::read(fd, packet, room);  // a whole packet, its checksum complete
//     TunOffload::write(fd, packet, mtu);                    // a TCP packet over the MTU goes out as TSO

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/Bytes.hpp"

namespace tovek::TunOffload {

inline constexpr std::size_t headerSize = 10;  // struct virtio_net_hdr

// struct virtio_net_hdr, in the byte order of the machine (the device's legacy order on little-endian hosts).
struct Header {
    static constexpr std::uint8_t needsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
    static constexpr std::uint8_t gsoNone = 0;
    static constexpr std::uint8_t gsoTCPv4 = 1;
    static constexpr std::uint8_t gsoUDP = 3;
    static constexpr std::uint8_t gsoTCPv6 = 4;

    std::uint8_t flags = 0;
    std::uint8_t gsoType = gsoNone;
    std::uint16_t headerLength = 0;  // IP and TCP headers of a segment to cut
    std::uint16_t gsoSize = 0;       // payload per cut segment
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;

    static Header parse(const std::uint8_t* bytes) noexcept;
    void store(std::uint8_t* bytes) const noexcept;
    friend bool operator==(const Header&, const Header&) = default;
};

// Switches checksum, TSO4 and TSO6 offload on for a device opened with IFF_VNET_HDR. False (errno set) when
// the kernel refuses; the device then carries whole packets, each still behind a header.
bool enable(int fd) noexcept;

// Completes a checksum the kernel left partial (the header's needsChecksum: the field holds the pseudo-header's
// sum, the rest is to be summed from checksumStart on) and, for a segment of the kernel's TSO, the IPv4 header's
// checksum. MacError invalid "UTUN_FRAME" when the header's offsets lie outside the packet.
void complete(const Header& header, std::span<std::uint8_t> packet);

// The header a packet is written behind, and the checksum field it needs: a TCP packet longer than `mtu` goes
// as one segment for the kernel to cut into segments of the MTU (its checksum field then holds the
// pseudo-header's sum, `pseudoSum`); any other packet as it is, under an empty header.
struct Outbound {
    Header header;
    std::size_t checksumAt = 0;  // where pseudoSum replaces the checksum; 0: the packet is written unchanged
    std::uint16_t pseudoSum = 0;
};
Outbound outbound(ByteView packet, std::size_t mtu) noexcept;

// Reads one packet into `packet` (resized to its length) through a device with offloads: at most `room` bytes
// land in `packet` directly, a larger segment continues in a scratch area and `packet` is grown to 64 KiB for
// it (`scratch`, kept by the caller from read to read). Completes the checksum as complete() does. Returns the packet's
// length, 0 at the end of the stream, or -1 with errno set (EAGAIN when nothing is waiting). MacError invalid
// "UTUN_FRAME" for a header that does not fit its packet.
ssize_t read(int fd, Bytes& packet, std::size_t room, Bytes& scratch);
// Writes one packet behind its header (outbound()) without copying the payload. Returns what write() returns,
// the header not counted.
ssize_t write(int fd, ByteView packet, std::size_t mtu) noexcept;

}  // namespace tovek::TunOffload
