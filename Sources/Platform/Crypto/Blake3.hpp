#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Platform/Bytes.hpp"

namespace tovek::crypto {

// BLAKE3 in its three modes (hash, keyed hash, key derivation) with extendable
// output. A portable implementation: one compression at a time, no SIMD, which is
// plenty for the short inputs it serves (labels, identifiers, manifests).
//
// digest() reads the output for everything given so far without disturbing the
// state, so a hasher can go on taking input afterwards; the first 32 bytes of any
// longer output are the default-length digest.
class Blake3 {
public:
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t defaultLength = 32;

    Blake3() noexcept;                                    // plain hashing
    static Blake3 keyed(ByteView key);                    // throws CryptoError unless 32 bytes
    static Blake3 derivingKey(std::string_view context);  // key derivation under a context string

    Blake3(const Blake3&) = default;
    Blake3& operator=(const Blake3&) = default;
    ~Blake3();

    Blake3& update(ByteView input) noexcept;
    Bytes digest(std::size_t length = defaultLength) const;
    void digest(std::span<std::uint8_t> out) const noexcept;
    // Back to no input, same mode and key.
    void reset() noexcept;

private:
    using Words = std::array<std::uint32_t, 8>;

    struct Output {
        Words inputChainingValue;
        std::array<std::uint32_t, 16> block;
        std::uint64_t counter;
        std::uint32_t blockLength;
        std::uint32_t flags;

        Words chainingValue() const noexcept;
        void rootBytes(std::span<std::uint8_t> out) const noexcept;
    };

    struct ChunkState {
        Words chainingValue;
        std::uint64_t counter;
        std::array<std::uint8_t, 64> block;
        std::uint32_t blockLength;
        std::uint32_t blocksCompressed;
        std::uint32_t flags;

        ChunkState(const Words& key, std::uint64_t chunkCounter, std::uint32_t modeFlags) noexcept;
        std::size_t length() const noexcept { return 64 * std::size_t{blocksCompressed} + blockLength; }
        std::uint32_t startFlag() const noexcept;
        void update(ByteView input) noexcept;
        Output output() const noexcept;
    };

    Blake3(const Words& key, std::uint32_t flags) noexcept;
    Output parentOutput(const Words& left, const Words& right) const noexcept;
    void pushChunk(Words chainingValue, std::uint64_t totalChunks) noexcept;

    Words key_;
    std::uint32_t flags_;
    ChunkState chunk_;
    // One entry per completed subtree still waiting for its right sibling: at
    // most 54 for the 2^64-byte input limit.
    std::array<Words, 54> stack_{};
    std::size_t stackSize_ = 0;
};

Bytes blake3(ByteView input, std::size_t length = Blake3::defaultLength);
Bytes blake3Keyed(ByteView key, ByteView input, std::size_t length = Blake3::defaultLength);
Bytes blake3DeriveKey(std::string_view context, ByteView keyMaterial, std::size_t length = Blake3::defaultLength);

}  // namespace tovek::crypto
