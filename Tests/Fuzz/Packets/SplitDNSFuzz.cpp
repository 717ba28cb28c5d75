// Reads the input as a DNS query and as an answer, derives the IPv4 query, cuts
// it for a UDP asker, and feeds it as a DNS-over-TCP stream cut at places taken
// from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "FuzzCheck.hpp"
#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

using namespace tovek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView message(data, size);
    try {
        auto question = SplitDNS::question(message, true);
        FUZZ_CHECK(question.name.size() <= 254);
        auto addresses = SplitDNS::addresses(message, question);
        FUZZ_CHECK(addresses.size() <= SplitDNS::maximumAnswers);
        for (const auto& address : addresses) {
            FUZZ_CHECK(address.ttl <= SplitDNS::maximumTTL);
            FUZZ_CHECK(address.bytes.size() == (question.type == 1 ? 4u : 16u));
        }
    } catch (const GuardError&) {
    }

    // What a UDP asker takes stays within its bounds, and an answer cut for it fits,
    // has TC set and keeps the question it had.
    const std::size_t limit = DNSWire::udpPayloadLimit(message);
    FUZZ_CHECK(limit >= DNSWire::classicUDPPayload && limit <= DNSWire::maximumUDPPayload);
    const std::size_t cutAt = size > 1 ? std::size_t{data[0]} << 4 : 0;
    std::optional<SplitDNS::Question> asked;
    try {
        asked = SplitDNS::question(message, true);
    } catch (const GuardError&) {
    }
    if (auto cut = DNSWire::truncatedForUDP(message, cutAt)) {
        FUZZ_CHECK(cut->size() <= std::max(cutAt, DNSWire::classicUDPPayload));
        FUZZ_CHECK(cut->size() >= DNSWire::headerLength && DNSWire::isTruncated(*cut));
        // (An answer whose question cannot be read, or points into the header, keeps the header alone.)
        if (asked && cut->size() > DNSWire::headerLength) FUZZ_CHECK(SplitDNS::question(*cut, true) == *asked);
    } else {
        FUZZ_CHECK(size <= std::max(cutAt, DNSWire::classicUDPPayload));
    }

    if (auto pair = SplitDNS::familyQuestions(message)) {
        auto query = SplitDNS::question(message, false);
        auto ipv4 = SplitDNS::question(pair->ipv4, false);
        FUZZ_CHECK(ipv4.type == 1 && ipv4.name == query.name && ipv4.id == query.id);
        FUZZ_CHECK(SplitDNS::question(pair->empty, true) == query);
        FUZZ_CHECK(SplitDNS::addresses(pair->empty, query).empty());
    }

    SplitDNS::QueryFrames frames;
    std::size_t position = 0;
    std::size_t step = 1;
    while (position < size) {
        std::size_t n = std::min(size - position, step);
        try {
            for (const auto& frame : frames.append(message.subspan(position, n))) {
                FUZZ_CHECK(frame.size() >= SplitDNS::headerLength);
                try {
                    (void)SplitDNS::question(frame, false);
                } catch (const GuardError&) {
                }
            }
        } catch (const GuardError&) {
            break;
        }
        FUZZ_CHECK(frames.bufferedBytes() <= SplitDNS::QueryFrames::maximumBuffered);
        step = 1 + data[position] % 97;
        position += n;
    }
    return 0;
}
