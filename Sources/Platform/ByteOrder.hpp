#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Bytes.hpp"

namespace tovek::wire {

// Big-endian (network order) fields: the one way every codec reads and writes
// them. The pointer forms do not check bounds; callers check first. A bounded
// reader that fails on its own (the TLS WireCursor) builds on load().

inline std::uint16_t load16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t load24(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept { return (std::uint64_t{load32(p)} << 32) | load32(p + 4); }

// The bytes (at most 8) as one unsigned integer, the first most significant.
inline std::uint64_t load(ByteView bytes) noexcept {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes)
        value = (value << 8) | byte;
    return value;
}

// Bounds-checked by the view: the value at `offset`, which the caller has
// checked lies inside.
inline std::uint16_t load16(ByteView bytes, std::size_t offset) noexcept { return load16(bytes.data() + offset); }
inline std::uint32_t load32(ByteView bytes, std::size_t offset) noexcept { return load32(bytes.data() + offset); }

inline void store16(std::uint8_t* p, std::uint16_t value) noexcept {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

inline void store24(std::uint8_t* p, std::uint32_t value) noexcept {
    p[0] = static_cast<std::uint8_t>(value >> 16);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value);
}

inline void store32(std::uint8_t* p, std::uint32_t value) noexcept {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

inline void store64(std::uint8_t* p, std::uint64_t value) noexcept {
    store32(p, static_cast<std::uint32_t>(value >> 32));
    store32(p + 4, static_cast<std::uint32_t>(value));
}

// Appends the value's low `width` bytes (at most 8), most significant first.
inline void append(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append16(Bytes& out, std::uint16_t value) { append(out, value, 2); }
inline void append32(Bytes& out, std::uint32_t value) { append(out, value, 4); }

}  // namespace tovek::wire
