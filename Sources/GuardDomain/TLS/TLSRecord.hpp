#pragma once

// TLS record framing (RFC 8446 section 5.1), the one place that reads and writes the 5-byte record
// header and knows its content types and limits. No I/O and no state: callers hold the bytes and
// apply the limit that is theirs (a protected TLS 1.3 record, the Vision flow's view of any TLS).
//
//   type (1) | legacy_record_version (2) | length (2, big-endian) | body (length bytes)

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/Bytes.hpp"

namespace tovek {

// Content types.
inline constexpr std::uint8_t tlsChangeCipherSpec = 20;
inline constexpr std::uint8_t tlsAlert = 21;
inline constexpr std::uint8_t tlsHandshake = 22;
inline constexpr std::uint8_t tlsApplicationData = 23;

inline constexpr std::size_t tlsRecordHeaderLength = 5;
// 3.1: the record version of the first ClientHello, as browsers send it for servers that know only TLS 1.0.
inline constexpr std::uint8_t tlsFirstHelloVersionMinor = 1;
inline constexpr std::size_t tlsMaxPlaintext = 16384;   // content of one record, 2^14
inline constexpr std::size_t tlsMaxRecordBody = 16640;  // 2^14 + 256, a protected record's body

struct TLSRecordHeader {
    std::uint8_t type = 0;
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
    std::size_t length = 0;  // of the body

    // The header at the front of `bytes`; nothing while fewer than five bytes are there.
    static std::optional<TLSRecordHeader> read(ByteView bytes) noexcept;
    // Writes a header of `type` and `length` with version 3.`versionMinor` at `out` (five bytes): 3.3 on every
    // record but the one that carries the first ClientHello (tlsFirstHelloVersionMinor).
    static void write(std::uint8_t* out, std::uint8_t type, std::size_t length, std::uint8_t versionMinor = 3) noexcept;

    // Header and body.
    std::size_t size() const noexcept { return tlsRecordHeaderLength + length; }
    // Whether `held` bytes from the header on hold the whole record.
    bool isCompleteIn(std::size_t held) const noexcept { return held >= size(); }
    // ChangeCipherSpec, alert, handshake or application data.
    bool hasKnownType() const noexcept { return type >= tlsChangeCipherSpec && type <= tlsApplicationData; }
    // 3.3: the version every TLS 1.3 record after the first ClientHello carries.
    bool hasTLS13Version() const noexcept { return versionMajor == 3 && versionMinor == 3; }
    // 3.1 to 3.3: any version a TLS 1.0 to 1.3 peer writes.
    bool hasLegacyVersion() const noexcept { return versionMajor == 3 && versionMinor >= 1 && versionMinor <= 3; }
};

}  // namespace tovek
