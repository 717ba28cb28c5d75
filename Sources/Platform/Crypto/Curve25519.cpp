#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/OpenSslSupport.hpp"
#include "Platform/Crypto/X25519.hpp"

namespace tovek::crypto {

namespace {

void requireLength(ByteView key, std::size_t length, const char* what) {
    if (key.size() != length) {
        throw CryptoError(std::string(what) + " of " + std::to_string(key.size()) + " bytes, " +
                          std::to_string(length) + " required");
    }
}

detail::Pkey makePrivateKey(int type, ByteView raw) {
    detail::Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    if (!key) detail::throwOpenSsl("private key");
    return key;
}

detail::Pkey makePublicKey(int type, ByteView raw) {
    detail::Pkey key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
    if (!key) detail::throwOpenSsl("public key");
    return key;
}

Bytes rawPrivate(const EVP_PKEY* key, std::size_t length) {
    Bytes out(length);
    std::size_t written = out.size();
    detail::check(EVP_PKEY_get_raw_private_key(key, out.data(), &written), "private key export");
    return out;
}

Bytes rawPublic(const EVP_PKEY* key, std::size_t length) {
    Bytes out(length);
    std::size_t written = out.size();
    detail::check(EVP_PKEY_get_raw_public_key(key, out.data(), &written), "public key export");
    return out;
}

// The public half of a raw private key of the given type.
Bytes publicKeyOf(int type, ByteView privateKey, std::size_t length, const char* what) {
    requireLength(privateKey, length, what);
    return rawPublic(makePrivateKey(type, privateKey).get(), length);
}

Bytes generate(const char* algorithm, std::size_t length) {
    detail::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
    if (!key) detail::throwOpenSsl("key generation");
    return rawPrivate(key.get(), length);
}

}  // namespace

namespace x25519 {

Bytes generatePrivateKey() { return generate("X25519", keyLength); }

Bytes publicKey(ByteView privateKey) {
    return publicKeyOf(EVP_PKEY_X25519, privateKey, keyLength, "X25519 private key");
}

Bytes sharedSecret(ByteView privateKey, ByteView peerPublicKey) {
    requireLength(privateKey, keyLength, "X25519 private key");
    requireLength(peerPublicKey, keyLength, "X25519 public key");
    detail::Pkey own = makePrivateKey(EVP_PKEY_X25519, privateKey);
    detail::Pkey peer = makePublicKey(EVP_PKEY_X25519, peerPublicKey);
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx) detail::throwOpenSsl("X25519 context");
    detail::check(EVP_PKEY_derive_init(ctx.get()), "X25519 init");
    detail::check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "X25519 peer");
    Bytes secret(keyLength);
    std::size_t written = secret.size();
    // OpenSSL already refuses an all-zero result; the check below holds whatever
    // the library version does.
    detail::check(EVP_PKEY_derive(ctx.get(), secret.data(), &written), "X25519 agreement (small-order peer key?)");
    static const std::uint8_t zeros[keyLength] = {};
    if (written != keyLength || constantTimeEqual(secret, zeros)) {
        secureWipe(secret);
        throw CryptoError("X25519 peer key is of small order (all-zero shared secret)");
    }
    return secret;
}

}  // namespace x25519

namespace ed25519 {

Bytes generatePrivateKey() { return generate("ED25519", privateKeyLength); }

Bytes publicKey(ByteView privateKey) {
    return publicKeyOf(EVP_PKEY_ED25519, privateKey, publicKeyLength, "Ed25519 private key");
}

Bytes sign(ByteView privateKey, ByteView message) {
    requireLength(privateKey, privateKeyLength, "Ed25519 private key");
    detail::Pkey key = makePrivateKey(EVP_PKEY_ED25519, privateKey);
    detail::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) detail::throwOpenSsl("Ed25519 context");
    // Ed25519 hashes internally: no digest is named, and the message goes in whole.
    detail::check(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr),
                  "Ed25519 sign init");
    Bytes signature(signatureLength);
    std::size_t written = signature.size();
    detail::check(EVP_DigestSign(ctx.get(), signature.data(), &written, detail::nonNull(message), message.size()),
                  "Ed25519 sign");
    return signature;
}

void checkPublicKey(ByteView publicKey) {
    requireLength(publicKey, publicKeyLength, "Ed25519 public key");
    (void)makePublicKey(EVP_PKEY_ED25519, publicKey);
}

bool verify(ByteView publicKey, ByteView message, ByteView signature) noexcept {
    if (publicKey.size() != publicKeyLength || signature.size() != signatureLength) return false;
    detail::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    detail::MdCtx ctx(EVP_MD_CTX_new());
    bool valid =
        key && ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), detail::nonNull(message), message.size()) == 1;
    // A refused signature leaves reasons on the queue; they belong to nobody else.
    if (!valid) ERR_clear_error();
    return valid;
}

}  // namespace ed25519

}  // namespace tovek::crypto
