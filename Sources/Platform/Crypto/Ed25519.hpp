#pragma once

#include <cstddef>

#include "Platform/Bytes.hpp"

namespace tovek::crypto::ed25519 {

// Ed25519 signatures (RFC 8032, pure mode). A private key is the 32-byte seed.
inline constexpr std::size_t privateKeyLength = 32;
inline constexpr std::size_t publicKeyLength = 32;
inline constexpr std::size_t signatureLength = 64;

Bytes generatePrivateKey();

// Throws CryptoError unless the private key is 32 bytes.
Bytes publicKey(ByteView privateKey);
Bytes sign(ByteView privateKey, ByteView message);

// Throws CryptoError unless publicKey is the 32 bytes of a public key the library accepts: the key construction of
// the verifiers that take a key from a setting or a caller.
void checkPublicKey(ByteView publicKey);

// True exactly when signature is a valid signature of message under publicKey.
// Anything a peer can send (wrong lengths, keys that are no curve point,
// non-canonical signatures) gives false; this never throws.
bool verify(ByteView publicKey, ByteView message, ByteView signature) noexcept;

}  // namespace tovek::crypto::ed25519
