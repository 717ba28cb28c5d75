#include "Platform/Crypto/Blake3.hpp"

#include <algorithm>
#include <string>

#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/CryptoError.hpp"

namespace tovek::crypto {

namespace {

constexpr std::size_t blockLen = 64;
constexpr std::size_t chunkLen = 1024;

// Domain flags of the compression function.
constexpr std::uint32_t chunkStart = 1u << 0;
constexpr std::uint32_t chunkEnd = 1u << 1;
constexpr std::uint32_t parentNode = 1u << 2;
constexpr std::uint32_t rootNode = 1u << 3;
constexpr std::uint32_t keyedHash = 1u << 4;
constexpr std::uint32_t deriveKeyContext = 1u << 5;
constexpr std::uint32_t deriveKeyMaterial = 1u << 6;

// The initial chaining value, shared with SHA-256.
constexpr std::array<std::uint32_t, 8> iv = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
};

// Message word order of round r + 1 in terms of round r.
constexpr std::array<std::size_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t rotateRight(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline void mix(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) noexcept {
    s[a] = s[a] + s[b] + x;
    s[d] = rotateRight(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotateRight(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotateRight(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotateRight(s[b] ^ s[c], 7);
}

inline void round(std::uint32_t* s, const std::uint32_t* m) noexcept {
    mix(s, 0, 4, 8, 12, m[0], m[1]);
    mix(s, 1, 5, 9, 13, m[2], m[3]);
    mix(s, 2, 6, 10, 14, m[4], m[5]);
    mix(s, 3, 7, 11, 15, m[6], m[7]);
    mix(s, 0, 5, 10, 15, m[8], m[9]);
    mix(s, 1, 6, 11, 12, m[10], m[11]);
    mix(s, 2, 7, 8, 13, m[12], m[13]);
    mix(s, 3, 4, 9, 14, m[14], m[15]);
}

// The compression function: all 16 output words (the first 8 are the chaining
// value, all 16 are extended output).
std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& chainingValue,
                                       const std::array<std::uint32_t, 16>& block, std::uint64_t counter,
                                       std::uint32_t blockLength, std::uint32_t flags) noexcept {
    std::array<std::uint32_t, 16> s = {
        chainingValue[0],
        chainingValue[1],
        chainingValue[2],
        chainingValue[3],
        chainingValue[4],
        chainingValue[5],
        chainingValue[6],
        chainingValue[7],
        iv[0],
        iv[1],
        iv[2],
        iv[3],
        static_cast<std::uint32_t>(counter),
        static_cast<std::uint32_t>(counter >> 32),
        blockLength,
        flags,
    };
    std::array<std::uint32_t, 16> m = block;
    for (int r = 0; r < 7; ++r) {
        round(s.data(), m.data());
        if (r == 6) break;
        std::array<std::uint32_t, 16> permuted;
        for (std::size_t i = 0; i < 16; ++i)
            permuted[i] = m[permutation[i]];
        m = permuted;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= chainingValue[i];
    }
    return s;
}

std::uint32_t loadLittleEndian(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

template <std::size_t N>
std::array<std::uint32_t, N> wordsOf(const std::uint8_t* bytes) noexcept {
    std::array<std::uint32_t, N> words;
    for (std::size_t i = 0; i < N; ++i)
        words[i] = loadLittleEndian(bytes + 4 * i);
    return words;
}

}  // namespace

// ---- Output: a node whose compression is still to be done ----

Blake3::Words Blake3::Output::chainingValue() const noexcept {
    auto s = compress(inputChainingValue, block, counter, blockLength, flags);
    Words cv;
    std::copy_n(s.begin(), 8, cv.begin());
    return cv;
}

void Blake3::Output::rootBytes(std::span<std::uint8_t> out) const noexcept {
    // Extended output: the root node compressed again with counters 0, 1, 2 ...,
    // 64 bytes each.
    for (std::uint64_t outputBlock = 0; !out.empty(); ++outputBlock) {
        auto s = compress(inputChainingValue, block, outputBlock, blockLength, flags | rootNode);
        std::size_t take = std::min(out.size(), blockLen);
        for (std::size_t i = 0; i < take; ++i)
            out[i] = static_cast<std::uint8_t>(s[i / 4] >> (8 * (i % 4)));
        out = out.subspan(take);
    }
}

// ---- ChunkState: the 1024-byte chunk being filled ----

Blake3::ChunkState::ChunkState(const Words& key, std::uint64_t chunkCounter, std::uint32_t modeFlags) noexcept
    : chainingValue(key), counter(chunkCounter), block{}, blockLength(0), blocksCompressed(0), flags(modeFlags) {}

std::uint32_t Blake3::ChunkState::startFlag() const noexcept { return blocksCompressed == 0 ? chunkStart : 0; }

void Blake3::ChunkState::update(ByteView input) noexcept {
    while (!input.empty()) {
        // A full block is compressed only once more input shows it is not the
        // chunk's last one, which must carry the chunk-end flag instead.
        if (blockLength == blockLen) {
            auto s = compress(chainingValue, wordsOf<16>(block.data()), counter, blockLen, flags | startFlag());
            std::copy_n(s.begin(), 8, chainingValue.begin());
            ++blocksCompressed;
            block.fill(0);
            blockLength = 0;
        }
        std::size_t take = std::min(blockLen - blockLength, input.size());
        std::copy_n(input.begin(), take, block.begin() + blockLength);
        blockLength += static_cast<std::uint32_t>(take);
        input = input.subspan(take);
    }
}

Blake3::Output Blake3::ChunkState::output() const noexcept {
    return Output{chainingValue, wordsOf<16>(block.data()), counter, blockLength, flags | startFlag() | chunkEnd};
}

// ---- Blake3 ----

Blake3::Blake3(const Words& key, std::uint32_t flags) noexcept : key_(key), flags_(flags), chunk_(key, 0, flags) {}

Blake3::Blake3() noexcept : Blake3(iv, 0) {}

Blake3 Blake3::keyed(ByteView key) {
    if (key.size() != keyLength) {
        throw CryptoError("BLAKE3 key of " + std::to_string(key.size()) + " bytes, 32 required");
    }
    return Blake3(wordsOf<8>(key.data()), keyedHash);
}

Blake3 Blake3::derivingKey(std::string_view context) {
    Blake3 contextHasher(iv, deriveKeyContext);
    contextHasher.update(asBytes(context));
    std::array<std::uint8_t, keyLength> contextKey;
    contextHasher.digest(contextKey);
    Blake3 hasher(wordsOf<8>(contextKey.data()), deriveKeyMaterial);
    secureWipe(contextKey);
    return hasher;
}

Blake3::~Blake3() {
    // Keyed and derived-key states hold the key and values computed from it.
    secureWipe(std::span(reinterpret_cast<std::uint8_t*>(key_.data()), sizeof key_));
    secureWipe(std::span(reinterpret_cast<std::uint8_t*>(&chunk_), sizeof chunk_));
    secureWipe(std::span(reinterpret_cast<std::uint8_t*>(stack_.data()), sizeof stack_));
}

Blake3::Output Blake3::parentOutput(const Words& left, const Words& right) const noexcept {
    std::array<std::uint32_t, 16> block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{key_, block, 0, blockLen, flags_ | parentNode};
}

void Blake3::pushChunk(Words chainingValue, std::uint64_t totalChunks) noexcept {
    // Each trailing zero bit of the chunk count completes one more subtree: merge
    // it with its left sibling from the stack before pushing.
    while ((totalChunks & 1) == 0) {
        chainingValue = parentOutput(stack_[--stackSize_], chainingValue).chainingValue();
        totalChunks >>= 1;
    }
    stack_[stackSize_++] = chainingValue;
}

Blake3& Blake3::update(ByteView input) noexcept {
    while (!input.empty()) {
        // Likewise a full chunk is closed only when more input arrives, so the last
        // chunk stays here and can become the root when the input is one chunk.
        if (chunk_.length() == chunkLen) {
            Words cv = chunk_.output().chainingValue();
            std::uint64_t totalChunks = chunk_.counter + 1;
            pushChunk(cv, totalChunks);
            chunk_ = ChunkState(key_, totalChunks, flags_);
        }
        std::size_t take = std::min(chunkLen - chunk_.length(), input.size());
        chunk_.update(input.first(take));
        input = input.subspan(take);
    }
    return *this;
}

void Blake3::digest(std::span<std::uint8_t> out) const noexcept {
    Output node = chunk_.output();
    for (std::size_t i = stackSize_; i-- > 0;)
        node = parentOutput(stack_[i], node.chainingValue());
    node.rootBytes(out);
}

Bytes Blake3::digest(std::size_t length) const {
    Bytes out(length);
    digest(std::span<std::uint8_t>(out));
    return out;
}

void Blake3::reset() noexcept {
    chunk_ = ChunkState(key_, 0, flags_);
    stackSize_ = 0;
}

Bytes blake3(ByteView input, std::size_t length) { return Blake3().update(input).digest(length); }

Bytes blake3Keyed(ByteView key, ByteView input, std::size_t length) {
    return Blake3::keyed(key).update(input).digest(length);
}

Bytes blake3DeriveKey(std::string_view context, ByteView keyMaterial, std::size_t length) {
    return Blake3::derivingKey(context).update(keyMaterial).digest(length);
}

}  // namespace tovek::crypto
