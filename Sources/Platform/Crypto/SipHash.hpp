#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Bytes.hpp"

namespace tovek::crypto {

// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit pseudo-random function for short inputs, the
// standard defence of a hash table whose keys another party chooses. Without the key, inputs that collide in
// the table cannot be found faster than by trying them, so probing stays short whatever a peer sends. It is no
// MAC for data on the wire (64 bits are too few there).
//
//     SipHash hasher = SipHash::randomlyKeyed();   // once per table
//     std::uint64_t h = hasher.hash(address);      // any length; no allocation
class SipHash {
public:
    static constexpr std::size_t keyLength = 16;

    // Throws CryptoError unless the key is 16 bytes.
    explicit SipHash(ByteView key);
    // A key from the system's secure generator; throws what randomBytes throws.
    static SipHash randomlyKeyed();

    std::uint64_t hash(ByteView input) const noexcept;

private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

}  // namespace tovek::crypto
