#include "Platform/Crypto/Aead.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <functional>
#include <string>

#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/OpenSslSupport.hpp"

namespace tovek::crypto {

namespace {

const char* cipherName(AeadAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case AeadAlgorithm::aes128Gcm:
            return "AES-128-GCM";
        case AeadAlgorithm::aes256Gcm:
            return "AES-256-GCM";
        case AeadAlgorithm::chacha20Poly1305:
            return "ChaCha20-Poly1305";
    }
    return "";
}

const EVP_CIPHER* cipher(AeadAlgorithm algorithm) {
    static EVP_CIPHER* const fetched[] = {
        EVP_CIPHER_fetch(nullptr, cipherName(AeadAlgorithm::aes128Gcm), nullptr),
        EVP_CIPHER_fetch(nullptr, cipherName(AeadAlgorithm::aes256Gcm), nullptr),
        EVP_CIPHER_fetch(nullptr, cipherName(AeadAlgorithm::chacha20Poly1305), nullptr),
    };
    const EVP_CIPHER* found = fetched[static_cast<int>(algorithm)];
    if (found == nullptr) throw CryptoError(std::string(cipherName(algorithm)) + " unavailable");
    return found;
}

void requireNonce(ByteView nonce) {
    if (nonce.size() != aeadNonceLength) {
        throw CryptoError("AEAD nonce of " + std::to_string(nonce.size()) + " bytes, 12 required");
    }
}

// In place (same start) is supported by every cipher here; a shifted overlap
// would read bytes already overwritten.
void requireNoShiftedOverlap(ByteView in, std::span<std::uint8_t> out) {
    if (in.empty() || out.empty() || in.data() == out.data()) return;
    std::less<const std::uint8_t*> before;
    const std::uint8_t* inEnd = in.data() + in.size();
    const std::uint8_t* outEnd = out.data() + out.size();
    if (before(in.data(), outEnd) && before(out.data(), inEnd)) {
        throw CryptoError("AEAD output overlaps its input at another offset");
    }
}

// Runs the cipher over in into out, in slices that fit OpenSSL's int lengths.
void transform(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, const char* operation) {
    constexpr std::size_t slice = std::size_t{1} << 30;
    for (std::size_t done = 0; done < in.size();) {
        std::size_t n = std::min(slice, in.size() - done);
        int written = 0;
        detail::check(EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n)), operation);
        done += n;
    }
}

void absorbAad(EVP_CIPHER_CTX* ctx, ByteView aad) {
    constexpr std::size_t slice = std::size_t{1} << 30;
    for (std::size_t done = 0; done < aad.size();) {
        std::size_t n = std::min(slice, aad.size() - done);
        int written = 0;
        detail::check(EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(n)), "AEAD aad");
        done += n;
    }
}

}  // namespace

void AeadKey::Free::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

AeadKey::AeadKey(AeadAlgorithm algorithm, ByteView key)
    : algorithm_(algorithm), encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    if (key.size() != aeadKeyLength(algorithm)) {
        throw CryptoError(std::string(cipherName(algorithm)) + " key of " + std::to_string(key.size()) + " bytes, " +
                          std::to_string(aeadKeyLength(algorithm)) + " required");
    }
    if (!encrypt_ || !decrypt_) detail::throwOpenSsl("AEAD context");
    // The key schedule runs once here; each record then only sets its nonce.
    detail::check(EVP_CipherInit_ex2(encrypt_.get(), cipher(algorithm), key.data(), nullptr, 1, nullptr), "AEAD key");
    detail::check(EVP_CipherInit_ex2(decrypt_.get(), cipher(algorithm), key.data(), nullptr, 0, nullptr), "AEAD key");
}

AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;
AeadKey::~AeadKey() = default;

std::size_t AeadKey::sealInto(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
    return sealInto(nonce, aad, plaintext, {}, out);
}

std::size_t AeadKey::sealInto(ByteView nonce, ByteView aad, ByteView head, ByteView tail, std::span<std::uint8_t> out) {
    requireNonce(nonce);
    const std::size_t length = head.size() + tail.size();
    const std::size_t total = length + aeadTagLength;
    if (out.size() < total) {
        throw CryptoError("AEAD seal needs " + std::to_string(total) + " output bytes, " + std::to_string(out.size()) +
                          " given");
    }
    out = out.first(total);
    requireNoShiftedOverlap(head, out);
    requireNoShiftedOverlap(tail, out.subspan(head.size()));
    // The head's ciphertext is written before the tail is read.
    if (!tail.empty() && !head.empty()) {
        std::less<const std::uint8_t*> before;
        if (before(tail.data(), out.data() + head.size()) && before(out.data(), tail.data() + tail.size())) {
            throw CryptoError("AEAD output overlaps its input at another offset");
        }
    }

    EVP_CIPHER_CTX* ctx = encrypt_.get();
    detail::check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr), "AEAD nonce");
    absorbAad(ctx, aad);
    transform(ctx, head, out.data(), "AEAD seal");
    transform(ctx, tail, out.data() + head.size(), "AEAD seal");
    int written = 0;
    detail::check(EVP_CipherFinal_ex(ctx, out.data() + length, &written), "AEAD seal");

    std::uint8_t* tag = out.data() + length;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, aeadTagLength),
        OSSL_PARAM_construct_end(),
    };
    detail::check(EVP_CIPHER_CTX_get_params(ctx, params), "AEAD tag");
    return total;
}

std::size_t AeadKey::openInto(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
    requireNonce(nonce);
    if (sealed.size() < aeadTagLength) {
        throw AuthenticationFailure("AEAD input of " + std::to_string(sealed.size()) + " bytes is shorter than a tag");
    }
    const std::size_t length = sealed.size() - aeadTagLength;
    if (out.size() < length) {
        throw CryptoError("AEAD open needs " + std::to_string(length) + " output bytes, " + std::to_string(out.size()) +
                          " given");
    }
    out = out.first(length);
    ByteView ciphertext = sealed.first(length);
    requireNoShiftedOverlap(ciphertext, out);

    // Copied first, so that no write of plaintext can disturb it.
    std::uint8_t tag[aeadTagLength];
    std::copy_n(sealed.data() + length, aeadTagLength, tag);

    EVP_CIPHER_CTX* ctx = decrypt_.get();
    detail::check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr), "AEAD nonce");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, aeadTagLength),
        OSSL_PARAM_construct_end(),
    };
    detail::check(EVP_CIPHER_CTX_set_params(ctx, params), "AEAD tag");
    absorbAad(ctx, aad);
    transform(ctx, ciphertext, out.data(), "AEAD open");
    int written = 0;
    std::uint8_t finalBlock[16];
    if (EVP_CipherFinal_ex(ctx, finalBlock, &written) != 1) {
        ERR_clear_error();
        secureWipe(out);
        throw AuthenticationFailure(std::string(cipherName(algorithm_)) + " record failed authentication");
    }
    return length;
}

Bytes AeadKey::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
    Bytes out(plaintext.size() + aeadTagLength);
    sealInto(nonce, aad, plaintext, out);
    return out;
}

Bytes AeadKey::open(ByteView nonce, ByteView aad, ByteView sealed) {
    Bytes out(sealed.size() >= aeadTagLength ? sealed.size() - aeadTagLength : 0);
    openInto(nonce, aad, sealed, out);
    return out;
}

Bytes aeadSeal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    return AeadKey(algorithm, key).seal(nonce, aad, plaintext);
}

Bytes aeadOpen(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    return AeadKey(algorithm, key).open(nonce, aad, sealed);
}

}  // namespace tovek::crypto
