#pragma once

// Writes V2Ray rule files (geosite.dat, geoip.dat) for the tests: a minimal protocol-buffer encoder plus builders
// for the two list shapes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::testing {

// One protocol-buffer message being written.
class Proto {
public:
    static void putVarint(Bytes& out, std::uint64_t value) {
        while (value >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }

    Proto& key(std::uint32_t number, std::uint8_t wireType) {
        putVarint(bytes_, (std::uint64_t{number} << 3) | wireType);
        return *this;
    }
    Proto& varint(std::uint32_t number, std::uint64_t value) {
        key(number, 0);
        putVarint(bytes_, value);
        return *this;
    }
    Proto& bytes(std::uint32_t number, ByteView payload) {
        key(number, 2);
        putVarint(bytes_, payload.size());
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        return *this;
    }
    Proto& text(std::uint32_t number, std::string_view payload) { return bytes(number, asBytes(payload)); }
    Proto& message(std::uint32_t number, const Proto& inner) { return bytes(number, inner.bytes_); }
    Proto& fixed32(std::uint32_t number, std::uint32_t value) {
        key(number, 5);
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    Proto& fixed64(std::uint32_t number, std::uint64_t value) {
        key(number, 1);
        for (int i = 0; i < 8; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    Proto& raw(ByteView data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }

    const Bytes& data() const noexcept { return bytes_; }

private:
    Bytes bytes_;
};

struct SiteRule {
    int type;  // 0 keyword, 1 regex, 2 suffix, 3 full
    std::string value;
};

struct SiteCountry {
    std::string code;
    std::vector<SiteRule> rules;
};

inline Proto siteEntry(const SiteCountry& country) {
    Proto site;
    site.text(1, country.code);
    for (const auto& rule : country.rules) {
        Proto domain;
        domain.varint(1, static_cast<std::uint64_t>(rule.type)).text(2, rule.value);
        site.message(2, domain);
    }
    return site;
}

inline Bytes geositeFile(const std::vector<SiteCountry>& countries) {
    Proto list;
    for (const auto& country : countries)
        list.message(1, siteEntry(country));
    return list.data();
}

struct Cidr {
    Bytes ip;
    std::uint32_t prefix;
};

struct IpCountry {
    std::string code;
    std::vector<Cidr> cidrs;
    bool inverse = false;
};

inline Proto ipEntry(const IpCountry& country) {
    Proto entry;
    entry.text(1, country.code);
    for (const auto& cidr : country.cidrs) {
        Proto c;
        c.bytes(1, cidr.ip).varint(2, cidr.prefix);
        entry.message(2, c);
    }
    if (country.inverse) entry.varint(3, 1);
    return entry;
}

inline Bytes geoipFile(const std::vector<IpCountry>& countries) {
    Proto list;
    for (const auto& country : countries)
        list.message(1, ipEntry(country));
    return list.data();
}

inline Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Bytes{a, b, c, d}; }

// An IPv6 address from its eight 16-bit groups.
inline Bytes v6(std::initializer_list<std::uint16_t> groups) {
    Bytes out;
    for (auto g : groups) {
        out.push_back(static_cast<std::uint8_t>(g >> 8));
        out.push_back(static_cast<std::uint8_t>(g));
    }
    out.resize(16, 0);
    return out;
}

}  // namespace tovek::testing
