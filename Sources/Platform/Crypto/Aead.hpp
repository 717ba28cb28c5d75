#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Platform/Bytes.hpp"

struct evp_cipher_ctx_st;

namespace tovek::crypto {

enum class AeadAlgorithm { aes128Gcm, aes256Gcm, chacha20Poly1305 };

constexpr std::size_t aeadKeyLength(AeadAlgorithm algorithm) noexcept {
    return algorithm == AeadAlgorithm::aes128Gcm ? 16 : 32;
}
inline constexpr std::size_t aeadNonceLength = 12;
inline constexpr std::size_t aeadTagLength = 16;

// A key of one AEAD algorithm, set up once and used for any number of records.
// Sealed form: ciphertext (as long as the plaintext) followed by the 16-byte tag.
//
// Key and nonce sizes other than aeadKeyLength(algorithm) and 12 bytes throw
// CryptoError. An open whose tag does not verify throws AuthenticationFailure and
// writes no plaintext out (a caller's buffer is zeroed); sealed input shorter than
// a tag cannot verify and fails the same way. The object stays usable after either.
//
// Not safe for concurrent use; one per direction of a connection.
class AeadKey {
public:
    AeadKey(AeadAlgorithm algorithm, ByteView key);
    AeadKey(AeadKey&&) noexcept;
    AeadKey& operator=(AeadKey&&) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;
    ~AeadKey();

    AeadAlgorithm algorithm() const noexcept { return algorithm_; }

    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext);
    Bytes open(ByteView nonce, ByteView aad, ByteView sealed);

    // The same into a caller's buffer, for a record layer that owns its buffers.
    // sealInto needs plaintext.size() + aeadTagLength bytes of out, openInto
    // sealed.size() - aeadTagLength; both return the count written. The output may
    // start exactly where the input starts (in place); any other overlap throws
    // CryptoError.
    std::size_t sealInto(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);
    // Seals the plaintext head followed by tail (a record's content and its short trailer) without
    // first joining them: head.size() + tail.size() + aeadTagLength bytes of out. Each piece may lie
    // exactly where its own ciphertext goes; tail may not lie under head's ciphertext; any other overlap
    // of out throws CryptoError.
    std::size_t sealInto(ByteView nonce, ByteView aad, ByteView head, ByteView tail, std::span<std::uint8_t> out);
    std::size_t openInto(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out);

private:
    struct Free {
        void operator()(evp_cipher_ctx_st* ctx) const noexcept;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, Free>;

    AeadAlgorithm algorithm_;
    Context encrypt_;
    Context decrypt_;
};

// One-shot forms for callers that seal or open a single message under a key.
Bytes aeadSeal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Bytes aeadOpen(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace tovek::crypto
