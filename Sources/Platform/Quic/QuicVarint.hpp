#pragma once

// The variable-length integer of QUIC (RFC 9000 §16): a 2-bit length prefix (00, 01, 10, 11 for 1, 2, 4
// or 8 bytes), then the value big-endian in the remaining bits; values 0 to 2^62 - 1.
//
// The one codec of it: the QUIC client sizes its DATAGRAM frames with it, and the domain's
// `QUICInteger` (HTTP/3 frames, the Hysteria 2 formats) is this codec with the domain's errors.
// Pure functions over a buffer; nothing allocates but appendVarint, nothing throws.
//
//   Bytes out;
//   appendVarint(out, 0x401);                       // 44 01
//   std::size_t offset = 0;
//   auto value = readVarint(out, offset);           // 0x401, offset 2

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/Bytes.hpp"

namespace tovek::platform::quic {

inline constexpr std::uint64_t varintMaximum = (std::uint64_t{1} << 62) - 1;

// The length of the shortest form of value: 1 below 64, 2 below 16384, 4 below 2^30, else 8.
constexpr std::size_t varintLength(std::uint64_t value) noexcept {
    return value < 64 ? 1 : value < 16'384 ? 2 : value < (std::uint64_t{1} << 30) ? 4 : 8;
}

// Appends the shortest form. The value must not exceed varintMaximum (its top two bits would be lost).
inline void appendVarint(Bytes& out, std::uint64_t value) {
    const std::size_t length = varintLength(value);
    const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xC0;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
        out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | prefix) : byte);
    }
}

// Reads one integer at offset, which must not be beyond the end. No value, and the offset unchanged,
// when the offset is at the end or fewer bytes remain than the prefix announces; otherwise the value,
// with the offset moved past it. Longer forms than needed are accepted.
inline std::optional<std::uint64_t> readVarint(ByteView bytes, std::size_t& offset) noexcept {
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t{1} << (bytes[offset] >> 6);
    if (bytes.size() - offset < length) {
        return std::nullopt;
    }
    std::uint64_t value = bytes[offset] & 0x3F;
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 8) | bytes[offset + i];
    }
    offset += length;
    return value;
}

}  // namespace tovek::platform::quic
