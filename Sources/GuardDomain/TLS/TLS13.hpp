#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "GuardDomain/TLS/TLSRecord.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/Digest.hpp"

// The TLS 1.3 pieces (RFC 8446) our own client is built from: cipher suites,
// HKDF with the TLS labels, the handshake key schedule without pre-shared keys,
// per-direction record protection and handshake-message framing. Every failure is
// a GuardError; AEAD tag failures pass through as crypto::AuthenticationFailure.
namespace tovek {

enum class TLS13Suite : std::uint16_t {
    aes128 = 0x1301,  // TLS_AES_128_GCM_SHA256
    aes256 = 0x1302,  // TLS_AES_256_GCM_SHA384
    chacha = 0x1303,  // TLS_CHACHA20_POLY1305_SHA256
};

inline constexpr std::array<TLS13Suite, 3> allTLS13Suites = {TLS13Suite::aes128, TLS13Suite::aes256,
                                                             TLS13Suite::chacha};

// The suite with that code point, if it is one we support.
std::optional<TLS13Suite> tls13Suite(std::uint16_t rawValue) noexcept;

constexpr std::uint16_t rawValue(TLS13Suite suite) noexcept { return static_cast<std::uint16_t>(suite); }
constexpr crypto::HashAlgorithm hashAlgorithm(TLS13Suite suite) noexcept {
    return suite == TLS13Suite::aes256 ? crypto::HashAlgorithm::sha384 : crypto::HashAlgorithm::sha256;
}
constexpr std::size_t hashLength(TLS13Suite suite) noexcept { return suite == TLS13Suite::aes256 ? 48 : 32; }
constexpr crypto::AeadAlgorithm aeadAlgorithm(TLS13Suite suite) noexcept {
    switch (suite) {
        case TLS13Suite::aes128:
            return crypto::AeadAlgorithm::aes128Gcm;
        case TLS13Suite::aes256:
            return crypto::AeadAlgorithm::aes256Gcm;
        case TLS13Suite::chacha:
            return crypto::AeadAlgorithm::chacha20Poly1305;
    }
    return crypto::AeadAlgorithm::aes128Gcm;
}
constexpr std::size_t keyLength(TLS13Suite suite) noexcept { return suite == TLS13Suite::aes128 ? 16 : 32; }
inline constexpr std::size_t tls13IVLength = 12;

inline constexpr std::size_t tlsMaxHandshakeBody = 0x40000;

// Stateless TLS 1.3 helpers; every one takes the suite whose hash it uses.
struct TLS13Crypto {
    static Bytes digest(ByteView bytes, TLS13Suite suite);
    static Bytes extract(ByteView salt, ByteView input, TLS13Suite suite);
    // HKDF-Expand-Label with the "tls13 " prefix. Sizes outside 0...255*HL, and
    // labels or contexts that do not fit their one-byte lengths, are refused with
    // invalidProfile.
    static Bytes expand(ByteView secret, std::string_view label, ByteView context, long size, TLS13Suite suite);
    // Derive-Secret: expand with the transcript's digest as context, HL bytes.
    static Bytes derive(ByteView secret, std::string_view label, ByteView transcript, TLS13Suite suite);
    // The Finished verify data for a handshake traffic secret and a transcript.
    static Bytes finished(ByteView secret, ByteView transcript, TLS13Suite suite);
    // Constant-time comparison of received verify data with the expected value.
    static bool verifyFinished(ByteView verifyData, ByteView secret, ByteView transcript, TLS13Suite suite);
};

// The handshake part of one connection's key schedule (full handshake, no PSK).
// The early, derived and master secrets are never kept.
class TLS13KeySchedule {
public:
    // sharedSecret: the key-agreement output, 32 or 64 bytes; helloTranscript:
    // ClientHello and ServerHello as sent, handshake headers included.
    TLS13KeySchedule(ByteView sharedSecret, ByteView helloTranscript, TLS13Suite suite);

    struct ApplicationSecrets {
        Bytes client;
        Bytes server;
    };
    // The application traffic secrets for the transcript through the server's Finished.
    ApplicationSecrets applicationSecrets(ByteView serverFinishedTranscript) const;

    const Bytes& handshake() const noexcept { return handshake_; }
    const Bytes& clientHandshake() const noexcept { return clientHandshake_; }
    const Bytes& serverHandshake() const noexcept { return serverHandshake_; }
    TLS13Suite suite() const noexcept { return suite_; }

private:
    Bytes handshake_;
    Bytes clientHandshake_;
    Bytes serverHandshake_;
    TLS13Suite suite_;
};

// Protection of one direction of a connection. Owned by the connection and
// mutated in place; movable, not copyable (its AEAD contexts are set up once).
class TLS13RecordCipher {
public:
    // Key and IV from a traffic secret of exactly HL bytes. startSequence is
    // for resuming a direction at a known record number (and for tests of the
    // sequence limit); a fresh traffic secret always starts at 0.
    TLS13RecordCipher(ByteView trafficSecret, TLS13Suite suite, std::uint64_t startSequence = 0);

    struct Opened {
        std::uint8_t type;
        Bytes data;
    };
    struct OpenedInPlace {
        std::uint8_t type;
        std::span<std::uint8_t> data;  // inside the caller's record buffer
    };

    // One whole protected record (header included) for the content.
    Bytes seal(ByteView content, std::uint8_t type, long padding = 0);
    // The same, appended to out, so a writer can batch records in one buffer.
    void sealAppending(Bytes& out, ByteView content, std::uint8_t type, long padding = 0);
    // One whole protected record (header included) → inner type and content.
    Opened open(ByteView record);
    // Decrypts the record where it lies; the content is a view into it. On
    // failure the record's bytes are unspecified but the cipher is unchanged.
    OpenedInPlace openInPlace(std::span<std::uint8_t> record);
    // Decrypts the record straight onto the end of out (the record is left as it was) and returns
    // the inner type; the content is what out gained. On failure out and the cipher are unchanged.
    std::uint8_t openAppending(ByteView record, Bytes& out);
    // Key update: the next traffic secret, new key and IV, sequence 0.
    void update();

    const Bytes& secret() const noexcept { return secret_; }
    std::uint64_t sequence() const noexcept { return sequence_; }
    TLS13Suite suite() const noexcept { return suite_; }

private:
    std::array<std::uint8_t, tls13IVLength> nonce() const;

    Bytes secret_;
    crypto::AeadKey key_;
    std::array<std::uint8_t, tls13IVLength> iv_{};
    std::uint64_t sequence_ = 0;
    TLS13Suite suite_;
};

// One handshake message: type and body (without the 4-byte header).
struct TLSHandshake {
    std::uint8_t type = 0;
    Bytes body;

    TLSHandshake() = default;
    TLSHandshake(std::uint8_t type, Bytes body) : type(type), body(std::move(body)) {}

    // type, 24-bit length, body; bodies above 262,144 bytes fail with "TLS_HANDSHAKE_LIMIT".
    Bytes encoded() const;
    void encodeAppending(Bytes& out) const;

    friend bool operator==(const TLSHandshake&, const TLSHandshake&) = default;

    // Splits a handshake byte stream, fed in arbitrary pieces, into messages.
    class Decoder {
    public:
        Decoder() = default;
        std::vector<TLSHandshake> append(ByteView bytes);
        bool hasIncompleteMessage() const noexcept { return !buffer_.empty(); }

    private:
        Bytes buffer_;
    };
};

}  // namespace tovek
