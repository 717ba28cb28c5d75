#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Bytes.hpp"

namespace tovek {

// A parsed TCP header (RFC 9293) with the options the endpoint negotiates.
// `payload` views the parsed bytes: it stays valid only as long as they do.
struct TCPSegment {
    enum Flag : std::uint8_t {
        fin = 0x01,
        syn = 0x02,
        rst = 0x04,
        psh = 0x08,
        ack = 0x10,
        urg = 0x20,
        ece = 0x40,
        cwr = 0x80,
    };

    struct Timestamps {
        std::uint32_t value;
        std::uint32_t echoReply;
        friend bool operator==(const Timestamps&, const Timestamps&) = default;
    };

    static constexpr std::size_t minimumHeaderLength = 20;

    // Parses transport bytes. Throws GuardError.invalidProfile when they are
    // shorter than the header, the data offset is below 5 words or beyond the
    // bytes, or an option runs past the header or has a length below 2.
    // An option of a known kind with the wrong length is ignored, as stacks do.
    explicit TCPSegment(ByteView transport);
    // The same without an exception, for paths that only ask whether a header parses.
    static std::optional<TCPSegment> parse(ByteView transport) noexcept;

    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t acknowledgementNumber = 0;
    std::uint8_t headerLength = 0;  // bytes, 20 to 60
    std::uint8_t flags = 0;
    std::uint16_t window = 0;  // as sent, unscaled
    std::uint16_t checksum = 0;
    std::uint16_t urgentPointer = 0;

    std::optional<std::uint16_t> maximumSegmentSize;  // kind 2
    std::optional<std::uint8_t> windowScale;          // kind 3, the shift as sent (a receiver caps it at 14)
    bool sackPermitted = false;                       // kind 4
    std::optional<Timestamps> timestamps;             // kind 8

    ByteView payload;

    bool has(Flag flag) const noexcept { return (flags & flag) != 0; }
    // Sequence space the segment occupies: payload plus one each for SYN and FIN.
    std::uint32_t sequenceLength() const noexcept {
        return static_cast<std::uint32_t>(payload.size()) + (has(syn) ? 1u : 0u) + (has(fin) ? 1u : 0u);
    }

private:
    TCPSegment() = default;
    bool decode(ByteView transport) noexcept;
};

}  // namespace tovek
