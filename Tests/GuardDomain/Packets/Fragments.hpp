#pragma once

// IPv4 and IPv6 fragments on the kernel's headers (KernelPackets.hpp), with the identification, offset, MF bit
// and data length a test chooses.

#include <cstdint>

#include "KernelPackets.hpp"
#include "PacketTestSupport.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"

namespace fixtures {

// An IPv4 fragment with its own id, offset (bytes), MF bit and data.
inline tovek::Bytes v4Fragment(std::uint16_t id, std::size_t offset, bool more, std::size_t length,
                               std::uint8_t fill = 0x5a) {
    tovek::Bytes b = tovek::fromHex(v4Fragment0);
    b.resize(20);
    b.insert(b.end(), length, fill);
    tovek::wire::store16(b.data() + 2, static_cast<std::uint16_t>(b.size()));
    tovek::wire::store16(b.data() + 4, id);
    tovek::wire::store16(b.data() + 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    return resealIPv4(b);
}

// An IPv6 fragment, the Fragment header saying next header `next`.
inline tovek::Bytes v6Fragment(std::uint32_t id, std::size_t offset, bool more, std::size_t length,
                               std::uint8_t next = 17) {
    tovek::Bytes b = tovek::fromHex(v6Fragment0);
    b.resize(48);
    b[40] = next;
    tovek::wire::store16(b.data() + 42, static_cast<std::uint16_t>(offset | (more ? 1 : 0)));
    tovek::wire::store32(b.data() + 44, id);
    b.insert(b.end(), length, 0x6b);
    tovek::wire::store16(b.data() + 4, static_cast<std::uint16_t>(b.size() - 40));
    return b;
}

}  // namespace fixtures
