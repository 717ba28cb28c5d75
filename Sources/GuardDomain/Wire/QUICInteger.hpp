#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/Bytes.hpp"
#include "Platform/Quic/QuicVarint.hpp"

// The variable-length integer of QUIC: a 2-bit length prefix (1, 2, 4 or 8
// bytes), big-endian, values 0 to 2^62 - 1. HTTP/3 frames and the Hysteria 2
// formats both count and type with it. The codec is Platform/Quic/QuicVarint.hpp;
// this face adds the domain's contract for values and offsets out of range.
namespace tovek::QUICInteger {

inline constexpr std::uint64_t maximum = platform::quic::varintMaximum;

// The length of the shortest form of value (1, 2, 4 or 8); value must not exceed maximum.
constexpr std::size_t encodedLength(std::uint64_t value) noexcept { return platform::quic::varintLength(value); }

// The shortest form; throws GuardError::invalidProfile above maximum.
Bytes encode(std::uint64_t value);
void append(Bytes& out, std::uint64_t value);

// Reads one integer at offset. No value, and the offset unchanged, when the
// offset is at the end or fewer bytes remain than the prefix announces;
// otherwise the value, with the offset moved past it. Longer forms than needed
// are accepted. Throws GuardError::invalidProfile for an offset beyond the end.
std::optional<std::uint64_t> read(ByteView bytes, std::size_t& offset);

}  // namespace tovek::QUICInteger
