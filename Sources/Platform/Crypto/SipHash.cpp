#include "Platform/Crypto/SipHash.hpp"

#include <array>

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek::crypto {
namespace {

// Words are read little-endian whatever the host's order, as the definition says.
std::uint64_t load64(const std::uint8_t* p, std::size_t count = 8) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

constexpr std::uint64_t rotate(std::uint64_t x, int bits) noexcept { return (x << bits) | (x >> (64 - bits)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = rotate(v1, 13);
        v1 ^= v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate(v1, 17);
        v1 ^= v2;
        v2 = rotate(v2, 32);
    }

    void compress(std::uint64_t word) noexcept {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

}  // namespace

SipHash::SipHash(ByteView key) {
    if (key.size() != keyLength) throw CryptoError("SipHash key must be 16 bytes");
    k0_ = load64(key.data());
    k1_ = load64(key.data() + 8);
}

SipHash SipHash::randomlyKeyed() {
    std::array<std::uint8_t, keyLength> key{};
    fillRandom(key);
    return SipHash(key);
}

std::uint64_t SipHash::hash(ByteView input) const noexcept {
    State s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
            k1_ ^ 0x7465646279746573ULL};
    const std::size_t whole = input.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.compress(load64(input.data() + i));
    // The last word holds the remaining bytes and the input length's low byte on top.
    s.compress(load64(input.data() + whole, input.size() - whole) | (std::uint64_t{input.size() & 0xff} << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tovek::crypto
