#pragma once

// DNS messages for the split DNS tests: an A query for a name and answers to it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"

namespace dnstest {

using tovek::Bytes;

inline void appendName(Bytes& out, std::string_view name) {
    while (!name.empty()) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out.push_back(0);
}

// A query with recursion desired for `name`, type A (1) unless told, class IN.
inline Bytes query(std::uint16_t id, std::string_view name, std::uint16_t type = 1) {
    Bytes out(12, 0);
    tovek::wire::store16(out.data(), id);
    out[2] = 0x01;  // RD
    out[5] = 1;     // one question
    appendName(out, name);
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(0);
    out.push_back(1);
    return out;
}

// The answer to `query` with one A record 192.0.2.<last>, the given RCODE and TC bit.
inline Bytes answer(const Bytes& query, std::uint8_t last, std::uint8_t rcode = 0, bool truncated = false) {
    Bytes out = query;
    out[2] = static_cast<std::uint8_t>(0x81 | (truncated ? 0x02 : 0));  // QR, RD (and TC)
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);                   // RA, RCODE
    if (rcode == 0) {
        out[7] = 1;
        const std::uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, last};
        out.insert(out.end(), record, record + sizeof record);
    }
    return out;
}

// The answer to an AAAA `query` with one record of the 16-byte `address`.
inline Bytes answerAAAA(const Bytes& query, const std::array<std::uint8_t, 16>& address) {
    Bytes out = query;
    out[2] = 0x81;
    out[3] = 0x80;
    out[7] = 1;
    const std::uint8_t record[] = {0xc0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
    out.insert(out.end(), record, record + sizeof record);
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

// `message` with an OPT record (root owner, type 41) offering `payloadSize` bytes of UDP payload added to its
// additional section.
inline Bytes withEDNS(Bytes message, std::uint16_t payloadSize) {
    const std::uint8_t opt[] = {
        0, 0, 41, static_cast<std::uint8_t>(payloadSize >> 8), static_cast<std::uint8_t>(payloadSize), 0, 0, 0,
        0, 0, 0};
    message.insert(message.end(), opt, opt + sizeof opt);
    const std::uint16_t additional = static_cast<std::uint16_t>((message[10] << 8 | message[11]) + 1);
    message[10] = static_cast<std::uint8_t>(additional >> 8);
    message[11] = static_cast<std::uint8_t>(additional);
    return message;
}

// The answer to a TXT `query` of exactly `bytes` bytes (at least the query's and 13 more): TXT records of strings
// of up to 255 letters, and the query's OPT record echoed at the end when it had one.
inline Bytes answerTXT(const Bytes& query, std::size_t bytes) {
    const std::size_t optLength = query[11] != 0 ? 11 : 0;
    Bytes out(query.begin(), query.end() - static_cast<std::ptrdiff_t>(optLength));
    out[2] = 0x81;
    out[3] = 0x80;
    out[10] = 0;
    out[11] = 0;
    std::uint16_t records = 0;
    while (out.size() + optLength + 13 <= bytes) {
        const std::size_t text = std::min<std::size_t>(255, bytes - optLength - out.size() - 13);
        const std::uint8_t head[] = {0xc0,
                                     12,
                                     0,
                                     16,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0,
                                     60,
                                     static_cast<std::uint8_t>((text + 1) >> 8),
                                     static_cast<std::uint8_t>(text + 1),
                                     static_cast<std::uint8_t>(text)};
        out.insert(out.end(), head, head + sizeof head);
        out.insert(out.end(), text, static_cast<std::uint8_t>('a' + records % 26));
        ++records;
    }
    out[6] = static_cast<std::uint8_t>(records >> 8);
    out[7] = static_cast<std::uint8_t>(records);
    if (optLength) out = withEDNS(std::move(out), 1232);
    return out;
}

}  // namespace dnstest
