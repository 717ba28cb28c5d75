#pragma once

// DNS answers for the router's tests and bench, and addresses crafted against an unkeyed index.

#include <cstdint>
#include <cstring>
#include <vector>

#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Routing/SplitRouter.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::routertest {

// An answer to the question whose records are owned by the question's name (a pointer to it): A records for 4
// bytes, AAAA for 16, as the question asks.
inline Bytes answerOf(const SplitDNS::Question& q, const std::vector<SplitDNS::Address>& records) {
    Bytes out(12);
    wire::store16(&out[0], q.id);
    wire::store16(&out[2], 0x8180);
    wire::store16(&out[4], 1);
    wire::store16(&out[6], static_cast<std::uint16_t>(records.size()));
    for (std::size_t start = 0; start <= q.name.size();) {
        std::size_t dot = std::min(q.name.find('.', start), q.name.size());
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), q.name.begin() + static_cast<std::ptrdiff_t>(start),
                   q.name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    out.insert(out.end(), {0, 0, 0, 0});
    wire::store16(&out[out.size() - 4], q.type);
    wire::store16(&out[out.size() - 2], q.klass);
    for (const SplitDNS::Address& record : records) {
        std::size_t at = out.size();
        out.resize(at + 12);
        wire::store16(&out[at], 0xc00c);
        wire::store16(&out[at + 2], record.bytes.size() == 4 ? 1 : 28);
        wire::store16(&out[at + 4], 1);
        wire::store32(&out[at + 6], record.ttl);
        wire::store16(&out[at + 10], static_cast<std::uint16_t>(record.bytes.size()));
        out.insert(out.end(), record.bytes.begin(), record.bytes.end());
    }
    return out;
}

// The 128 answers of 512 records that fill a router's table: record j of answer i is record(i, j).
template <typename Record>
std::vector<Bytes> tableFillingAnswers(const SplitDNS::Question& q, Record record) {
    std::vector<Bytes> answers;
    for (std::size_t i = 0; i < SplitRouter::maxBindings / SplitDNS::maximumAnswers; ++i) {
        std::vector<SplitDNS::Address> records;
        for (std::size_t j = 0; j < SplitDNS::maximumAnswers; ++j)
            records.push_back(record(i, j));
        answers.push_back(answerOf(q, records));
    }
    return answers;
}

// IPv6 addresses that all land in one bucket of any index of up to 2^20 buckets hashed by a fixed public
// function, splitmix64's finaliser over the two halves of the address (mix(mix(high ^ 16) + low), the halves
// read in host order). That finaliser is a bijection, so an attacker who knows it simply runs it backwards from
// the hashes it wants: address i hashes to i << 20. Under a keyed hash they are as good as random.
class CollidingAddresses {
public:
    // Address i, for i below 2^44; the top half is 2001:db8:: throughout.
    static Bytes at(std::uint64_t i) {
        const std::uint64_t low = unmix(i << 20) - mix(high() ^ 16);
        Bytes out(16);
        const std::uint64_t top = high();
        std::memcpy(out.data(), &top, 8);
        std::memcpy(out.data() + 8, &low, 8);
        return out;
    }

    // The fixed hash the addresses are crafted against, for checking them.
    static std::uint64_t fixedHash(ByteView address) {
        std::uint64_t top = 0, low = 0;
        std::memcpy(&top, address.data(), 8);
        std::memcpy(&low, address.data() + 8, 8);
        return mix(mix(top ^ address.size()) + low);
    }

private:
    static std::uint64_t high() {
        const std::uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0};
        std::uint64_t value = 0;
        std::memcpy(&value, prefix, 8);
        return value;
    }
    static constexpr std::uint64_t c1 = 0xbf58476d1ce4e5b9ULL;
    static constexpr std::uint64_t c2 = 0x94d049bb133111ebULL;
    // The inverse of an odd number modulo 2^64, by Newton's iteration (each step doubles the correct bits).
    static constexpr std::uint64_t inverse(std::uint64_t a) {
        std::uint64_t x = a;
        for (int i = 0; i < 6; ++i)
            x *= 2 - a * x;
        return x;
    }
    static constexpr std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= c1;
        x ^= x >> 27;
        x *= c2;
        return x ^ (x >> 31);
    }
    static constexpr std::uint64_t unshift(std::uint64_t y, int bits) {
        std::uint64_t x = y;
        for (int done = bits; done < 64; done += bits)
            x = y ^ (x >> bits);
        return x;
    }
    static constexpr std::uint64_t unmix(std::uint64_t y) {
        y = unshift(y, 31);
        y *= inverse(c2);
        y = unshift(y, 27);
        y *= inverse(c1);
        return unshift(y, 30);
    }
};

}  // namespace tovek::routertest
