#pragma once

// Builds DNS messages byte by byte for the codec tests, so that each case differs from a good answer in exactly
// the field under test.

#include <cstdint>
#include <string_view>

#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::testing {

using wire::append16;
using wire::append32;

// "a.root-servers.net" as uncompressed wire labels; "" is the root.
inline Bytes wireName(std::string_view name) {
    Bytes out;
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

struct DNSMessage {
    std::uint16_t id = 0x4242;
    std::uint8_t flagsHigh = 0x81;  // QR, RD
    std::uint8_t flagsLow = 0x80;   // RA, RCODE 0
    std::uint16_t questions = 1;
    std::uint16_t answers = 0;
    std::uint16_t authority = 0;
    std::uint16_t additional = 0;
    Bytes body;  // question and records, after the header

    Bytes bytes() const {
        Bytes out;
        append16(out, id);
        out.push_back(flagsHigh);
        out.push_back(flagsLow);
        append16(out, questions);
        append16(out, answers);
        append16(out, authority);
        append16(out, additional);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    // Offset the next appended byte will have in the message.
    std::size_t offset() const { return 12 + body.size(); }

    DNSMessage& question(const Bytes& name, std::uint16_t type = 2, std::uint16_t klass = 1) {
        body.insert(body.end(), name.begin(), name.end());
        append16(body, type);
        append16(body, klass);
        return *this;
    }

    DNSMessage& record(const Bytes& owner, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                       const Bytes& data) {
        body.insert(body.end(), owner.begin(), owner.end());
        append16(body, type);
        append16(body, klass);
        append32(body, ttl);
        append16(body, static_cast<std::uint16_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        return *this;
    }
};

// The root NS answer to the query in `sent` (framed for TCP), as one message with its length in front. The low
// flags byte carries RA and the response code.
inline Bytes framedRootAnswer(const Bytes& sent, std::uint8_t flagsLow = 0x80) {
    DNSMessage m;
    m.id = wire::load16(sent.data() + 2);
    m.flagsLow = flagsLow;
    m.answers = 1;
    m.question(wireName(""));
    m.record(wireName(""), 2, 1, 1, wireName("a.root-servers.net"));
    Bytes message = m.bytes();
    Bytes framed;
    append16(framed, static_cast<std::uint16_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

}  // namespace tovek::testing
