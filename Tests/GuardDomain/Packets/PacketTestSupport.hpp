#pragma once

#include <cstdint>

#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"

namespace fixtures {

// The Internet checksum written the plain way, word by word, as a reference.
inline std::uint16_t referenceChecksum(tovek::ByteView bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t word = std::uint32_t{bytes[i]} << 8;
        if (i + 1 < bytes.size()) word |= bytes[i + 1];
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Rewrites the header checksum of an IPv4 packet after a test edited it.
inline tovek::Bytes resealIPv4(tovek::Bytes packet) {
    std::size_t headerLength = std::size_t{packet[0] & 0x0fu} * 4;
    tovek::wire::store16(packet.data() + 10, 0);
    tovek::wire::store16(packet.data() + 10, referenceChecksum(tovek::ByteView(packet).first(headerLength)));
    return packet;
}

}  // namespace fixtures
