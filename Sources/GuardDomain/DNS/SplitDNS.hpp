#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// The parts of DNS messages (RFC 1035) the split resolver looks at: the
// question of a query or answer, the address records of an answer, the IPv4
// counterpart of an AAAA query, and DNS-over-TCP framing (all read with
// DNSWire).
//
// Names read from the wire become text with their labels joined by ".",
// without a trailing dot (the root is ""), label bytes kept one for one and
// case kept. A name may span at most 255 wire bytes and follow at most 64
// compression pointers, each pointing before itself; anything else is
// malformed. Every failure is GuardError.invalidProfile.
class SplitDNS {
public:
    static constexpr std::size_t headerLength = DNSWire::headerLength;
    static constexpr std::size_t maximumMessageLength = DNSWire::maximumMessageLength;
    static constexpr std::size_t maximumAnswers = 512;
    static constexpr std::size_t maximumAliasSteps = 16;
    static constexpr std::uint32_t maximumTTL = 3600;

    struct Question {
        std::uint16_t id = 0;
        std::string name;
        std::uint16_t type = 0;
        std::uint16_t klass = 0;
        friend bool operator==(const Question&, const Question&) = default;
    };

    struct Address {
        Bytes bytes;
        std::uint32_t ttl = 0;
        friend bool operator==(const Address&, const Address&) = default;
    };

    struct FamilyQuestions {
        Bytes ipv4;   // the query asking for type A instead
        Bytes empty;  // an answer to the AAAA query without records
    };

    // The id and first question of a message of 12 to 65,535 bytes with
    // exactly one question, the QR bit equal to response and opcode 0.
    static Question question(ByteView message, bool response);

    // The A or AAAA records answering question, in answer order: owned by the
    // question's name or an alias reached from it through at most 16 CNAME
    // records (owners compared ignoring ASCII case), of the question's type
    // and class IN, with 4 (A) or 16 (AAAA) data bytes. The TTL is the
    // smallest along the alias chain, capped at 3,600 s. Empty when the answer
    // is truncated, has a non-zero response code or the class is not IN.
    // Throws when the answer is malformed, holds more than 512 answers or asks
    // another question (id, name, type, class).
    static std::vector<Address> addresses(ByteView response, const Question& question);

    // For a plain AAAA query of class IN (flags exactly RD, one question with
    // an uncompressed name, no answer or authority records, and no additional
    // record or a single OPT record, nothing after it): the A query and the
    // empty answer. Nothing for any other message.
    static std::optional<FamilyQuestions> familyQuestions(ByteView query);

    // Splits a DNS-over-TCP byte stream into messages.
    //
    // append() adds stream bytes and returns every complete message without
    // its 2-byte length. It throws when the buffered bytes would exceed
    // 131,072 or a message length is below 12; the buffer is then left as it
    // was.
    class QueryFrames : public DNSWire::TCPDecoder {
    public:
        static constexpr std::size_t maximumBuffered = bufferLimit;

        QueryFrames() : TCPDecoder(rules) {}

    private:
        static const Rules rules;
    };
};

}  // namespace tovek
