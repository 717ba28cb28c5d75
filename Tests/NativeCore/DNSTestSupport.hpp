#pragma once

// DNS messages for the split DNS tests: an A query for a name and answers to it.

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
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);                    // RA, RCODE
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

}  // namespace dnstest
