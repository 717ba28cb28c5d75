#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// DNS messages on the wire (RFC 1035): the header fields, names with
// compression, and DNS-over-TCP framing. One module for every reader in the
// system: the split resolver, the line health exchange and the physical
// resolver. Where those truly differ (how far a name may go, which labels
// it may hold, which failure is thrown, what a framing failure leaves
// buffered) the caller passes its rules.
struct DNSWire {
    static constexpr std::size_t headerLength = 12;
    static constexpr std::size_t maximumMessageLength = 65535;
    // Label bytes plus one length byte per label, the root's zero included.
    static constexpr std::size_t maximumNameLength = 255;

    static constexpr std::uint16_t typeA = 1;
    static constexpr std::uint16_t typeNS = 2;
    static constexpr std::uint16_t typeCNAME = 5;
    static constexpr std::uint16_t typeAAAA = 28;
    static constexpr std::uint16_t typeOPT = 41;
    static constexpr std::uint16_t classIN = 1;

    // Bits of the 16-bit flags word (header bytes 2 and 3).
    static constexpr std::uint16_t flagResponse = 0x8000;
    static constexpr std::uint16_t flagTruncated = 0x0200;
    static constexpr std::uint16_t flagRecursionDesired = 0x0100;
    static constexpr std::uint16_t flagRecursionAvailable = 0x0080;
    static constexpr int responseNoSuchName = 3;

    // Header fields of a message of at least headerLength bytes (unchecked).
    static std::uint16_t flags(ByteView message) noexcept;
    static int opcode(ByteView message) noexcept { return (flags(message) >> 11) & 0x0f; }
    static int responseCode(ByteView message) noexcept { return flags(message) & 0x0f; }
    static bool isResponse(ByteView message) noexcept { return (flags(message) & flagResponse) != 0; }
    static bool isTruncated(ByteView message) noexcept { return (flags(message) & flagTruncated) != 0; }

    // The message's identifier; none when it is shorter than 2 bytes.
    static std::optional<std::uint16_t> identifier(ByteView message) noexcept;

    // How far a name may go and how a reader fails. Every name is refused
    // past maximumNameLength wire bytes, with a pointer that does not point
    // before itself, with the obsolete label types 0x40 and 0x80, or running
    // past the message.
    struct NameRules {
        std::size_t maximumPointers = std::numeric_limits<std::size_t>::max();
        // Labels plus pointers, the root's zero not counted.
        std::size_t maximumSteps = std::numeric_limits<std::size_t>::max();
        // Labels only of printable ASCII (0x21 to 0x7e) other than ".", so
        // that the text stands for exactly one name.
        bool printableLabels = false;
        GuardError (*malformed)() = &GuardError::invalidProfile;
    };

    struct Name {
        // Labels joined by ".", bytes kept one for one and case kept; the
        // root is "".
        std::string text;
        std::size_t end = 0;      // where the message goes on after the name
        bool compressed = false;  // written with a pointer
    };

    // The name written at offset; throws rules.malformed() when it breaks
    // the rules.
    static Name readName(ByteView message, std::size_t offset, const NameRules& rules);

    // The most answer bytes a UDP asker takes (RFC 6891, 6.2.3 and 6.2.5): 512 without an OPT record in the
    // query's additional section, else the OPT record's payload size, read as 512 below 512 and held to
    // maximumUDPPayload above it. A query that cannot be read counts as one without OPT.
    static constexpr std::size_t classicUDPPayload = 512;
    static constexpr std::size_t maximumUDPPayload = 4096;
    static std::size_t udpPayloadLimit(ByteView query) noexcept;

    // An answer cut for a UDP asker that takes at most `limit` bytes (RFC 2181, 9; a limit below 512 is read as
    // 512): nothing when it fits;
    // otherwise its header with TC set and its question, without records but its OPT record (RFC 6891, 7)
    // when that fits too, so the asker asks again over TCP. An answer whose question cannot be read is cut to
    // its header (with TC and no sections); records that cannot be read are left out like the others.
    static std::optional<Bytes> truncatedForUDP(ByteView answer, std::size_t limit);

    // The query framed for TCP: behind its 2-byte big-endian length. Refuses
    // with GuardError server "DNS_QUERY" a message shorter than a header,
    // longer than a frame can carry, or with the response bit set.
    static Bytes query(ByteView message);

    // Splits the byte stream of one DNS-over-TCP connection back into
    // messages (RFC 1035, 4.2.2).
    class TCPDecoder {
    public:
        static constexpr std::size_t bufferLimit = 131072;

        struct Rules {
            GuardError (*overflow)();     // the buffer would pass bufferLimit: nothing is added
            GuardError (*shortLength)();  // a length below a header
            // When set, every message must have the response bit, else this.
            GuardError (*notResponse)() = nullptr;
            // After a failure: the buffer as it was before the append (true),
            // or the frames before the offending one dropped and the offending
            // bytes kept (false).
            bool restoreOnFailure = false;
        };

        // Responses, as the health exchange and the physical resolver read
        // them: "DNS_BUFFER_LIMIT", "DNS_RESPONSE_LENGTH", "DNS_RESPONSE"; the
        // offending bytes stay buffered.
        static const Rules responses;

        explicit TCPDecoder(const Rules& rules = responses) : rules_(rules) {}

        // Adds bytes received from the stream and returns the messages they
        // complete, in order, without their length prefix. After a failure
        // the stream is unusable.
        std::vector<Bytes> append(ByteView bytes);

        std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

    private:
        Rules rules_;
        Bytes buffer_;
    };
};

}  // namespace tovek
