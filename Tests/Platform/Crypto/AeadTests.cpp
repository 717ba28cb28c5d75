#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/CryptoError.hpp"

#include "CryptoTestSupport.hpp"

using tovek::asBytes;
using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::hexString;
using namespace tovek::crypto;
using tovek::testsupport::thrownBy;

namespace {

struct AeadCase {
    const char* name;
    AeadAlgorithm algorithm;
    std::string_view key;
    std::string_view nonce;
    std::string_view aad;
    std::string_view plaintext;
    std::string_view ciphertext;
    std::string_view tag;
};

constexpr std::string_view gcmKey = "feffe9928665731c6d6a8f9467308308";
constexpr std::string_view gcmKey256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr std::string_view gcmNonce = "cafebabefacedbaddecaf888";
constexpr std::string_view gcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr std::string_view gcmPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view gcmPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
constexpr std::string_view zero16 = "00000000000000000000000000000000";
constexpr std::string_view zero32 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view zeroNonce = "000000000000000000000000";

// The GCM specification's test cases (McGrew and Viega) with 96-bit nonces: 1-4
// for AES-128, 13-16 for AES-256; 4 and 16 carry additional data. Then the
// AEAD_CHACHA20_POLY1305 example of RFC 8439, section 2.8.2.
constexpr AeadCase aeadCases[] = {
    {"GCM 1", AeadAlgorithm::aes128Gcm, zero16, zeroNonce, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"GCM 2", AeadAlgorithm::aes128Gcm, zero16, zeroNonce, "", zero16, "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"GCM 3", AeadAlgorithm::aes128Gcm, gcmKey, gcmNonce, "", gcmPlain64,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"GCM 4", AeadAlgorithm::aes128Gcm, gcmKey, gcmNonce, gcmAad, gcmPlain60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"GCM 13", AeadAlgorithm::aes256Gcm, zero32, zeroNonce, "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"GCM 14", AeadAlgorithm::aes256Gcm, zero32, zeroNonce, "", zero16, "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"GCM 15", AeadAlgorithm::aes256Gcm, gcmKey256, gcmNonce, "", gcmPlain64,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"GCM 16", AeadAlgorithm::aes256Gcm, gcmKey256, gcmNonce, gcmAad, gcmPlain60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"RFC 8439 2.8.2", AeadAlgorithm::chacha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     // "Ladies and Gentlemen of the class of '99: If I could offer you only one
     // tip for the future, sunscreen would be it."
     "4c616469657320616e642047656e746c656d656e206f662074686520636c6173"
     "73206f66202739393a204966204920636f756c64206f6666657220796f75206f"
     "6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
     "637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
     "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
     "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
};

struct Parsed {
    Bytes key, nonce, aad, plaintext, sealed;
};

Parsed parse(const AeadCase& c) {
    Parsed p{fromHex(c.key), fromHex(c.nonce), fromHex(c.aad), fromHex(c.plaintext), fromHex(c.ciphertext)};
    Bytes tag = fromHex(c.tag);
    p.sealed.insert(p.sealed.end(), tag.begin(), tag.end());
    return p;
}

}  // namespace

TEST(Aead, SealAndOpenMatchThePublishedVectors) {
    for (const auto& c : aeadCases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c);
        EXPECT_EQ(hexString(aeadSeal(c.algorithm, p.key, p.nonce, p.aad, p.plaintext)), hexString(p.sealed));
        EXPECT_EQ(hexString(aeadOpen(c.algorithm, p.key, p.nonce, p.aad, p.sealed)), hexString(p.plaintext));
    }
}

// Any change to what the tag covers (ciphertext, tag, additional data, nonce, key)
// or a record cut short is an authentication failure, never plaintext.
TEST(Aead, TamperedRecordsFailAuthentication) {
    for (const auto& c : aeadCases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c);
        AeadKey key(c.algorithm, p.key);

        Bytes tag = p.sealed;
        tag.back() ^= 0x80;
        EXPECT_EQ(thrownBy([&] { key.open(p.nonce, p.aad, tag); }), "AuthenticationFailure");
        if (!p.plaintext.empty()) {
            Bytes body = p.sealed;
            body.front() ^= 0x01;
            EXPECT_EQ(thrownBy([&] { key.open(p.nonce, p.aad, body); }), "AuthenticationFailure");
        }
        Bytes aad = p.aad;
        aad.push_back(0x00);
        EXPECT_EQ(thrownBy([&] { key.open(p.nonce, aad, p.sealed); }), "AuthenticationFailure");
        Bytes nonce = p.nonce;
        nonce[11] ^= 0x01;
        EXPECT_EQ(thrownBy([&] { key.open(nonce, p.aad, p.sealed); }), "AuthenticationFailure");
        Bytes otherKey = p.key;
        otherKey[0] ^= 0x01;
        EXPECT_EQ(thrownBy([&] { aeadOpen(c.algorithm, otherKey, p.nonce, p.aad, p.sealed); }),
                  "AuthenticationFailure");
        EXPECT_EQ(thrownBy([&] { key.open(p.nonce, p.aad, ByteView(p.sealed).first(p.sealed.size() - 1)); }),
                  "AuthenticationFailure");
        EXPECT_EQ(thrownBy([&] { key.open(p.nonce, p.aad, ByteView(p.sealed).first(15)); }), "AuthenticationFailure");

        // The same key still opens the genuine record afterwards.
        EXPECT_EQ(key.open(p.nonce, p.aad, p.sealed), p.plaintext);
    }
}

// A wrong key or nonce size is the caller's fault, not the peer's: CryptoError,
// and never the authentication failure the health rules count against a line.
TEST(Aead, WrongKeyOrNonceSizesAreCryptoErrorsNotAuthenticationFailures) {
    const AeadAlgorithm algorithms[] = {AeadAlgorithm::aes128Gcm, AeadAlgorithm::aes256Gcm,
                                        AeadAlgorithm::chacha20Poly1305};
    const Bytes nonce(12, 0x01);
    const Bytes sealed(32, 0x02);
    for (AeadAlgorithm algorithm : algorithms) {
        std::size_t good = aeadKeyLength(algorithm);
        for (std::size_t length : {std::size_t{0}, good - 1, good + 1, std::size_t{24}}) {
            if (length == good) continue;
            Bytes key(length, 0x03);
            EXPECT_EQ(thrownBy([&] { AeadKey(algorithm, key); }), "CryptoError") << length;
            EXPECT_EQ(thrownBy([&] { aeadOpen(algorithm, key, nonce, {}, sealed); }), "CryptoError") << length;
        }
        AeadKey key(algorithm, Bytes(good, 0x03));
        for (std::size_t length : {0, 8, 11, 13, 16}) {
            Bytes badNonce(length, 0x01);
            EXPECT_EQ(thrownBy([&] { key.seal(badNonce, {}, asBytes("x")); }), "CryptoError") << length;
            EXPECT_EQ(thrownBy([&] { key.open(badNonce, {}, sealed); }), "CryptoError") << length;
        }
    }
}

// One key object per connection direction seals record after record with new
// nonces, interleaved with opens, and must give what a fresh key gives each time.
TEST(Aead, ReusedKeyObjectSealsEachRecordAsAFreshKeyWould) {
    for (const auto& c : aeadCases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c);
        AeadKey key(c.algorithm, p.key);
        for (std::uint8_t sequence = 0; sequence < 5; ++sequence) {
            Bytes nonce = p.nonce;
            nonce[11] ^= sequence;
            Bytes record = p.plaintext;
            record.resize(record.size() + sequence * 7, sequence);
            Bytes sealed = key.seal(nonce, p.aad, record);
            EXPECT_EQ(sealed, aeadSeal(c.algorithm, p.key, nonce, p.aad, record)) << int(sequence);
            EXPECT_EQ(key.open(nonce, p.aad, sealed), record) << int(sequence);
            EXPECT_EQ(key.open(p.nonce, p.aad, p.sealed), p.plaintext) << int(sequence);
        }
    }
}

// The record layer seals and opens inside its own buffer.
TEST(Aead, SealsAndOpensInPlaceInACallersBuffer) {
    for (const auto& c : aeadCases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c);
        AeadKey key(c.algorithm, p.key);

        Bytes buffer = p.plaintext;
        buffer.resize(p.plaintext.size() + aeadTagLength + 3, 0xee);  // room to spare
        std::span<std::uint8_t> span(buffer);
        EXPECT_EQ(key.sealInto(p.nonce, p.aad, span.first(p.plaintext.size()), span), p.sealed.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p.sealed.size())), p.sealed);
        EXPECT_EQ(buffer.back(), 0xee);  // nothing written past the sealed record

        EXPECT_EQ(key.openInto(p.nonce, p.aad, span.first(p.sealed.size()), span), p.plaintext.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p.plaintext.size())), p.plaintext);
    }
}

TEST(Aead, CallerBuffersThatDoNotFitOrOverlapWronglyAreRefused) {
    Parsed p = parse(aeadCases[2]);  // GCM 3: 64 bytes
    AeadKey key(AeadAlgorithm::aes128Gcm, p.key);
    Bytes out(p.sealed.size() - 1);
    EXPECT_EQ(thrownBy([&] { key.sealInto(p.nonce, p.aad, p.plaintext, out); }), "CryptoError");
    Bytes shortPlain(p.plaintext.size() - 1);
    EXPECT_EQ(thrownBy([&] { key.openInto(p.nonce, p.aad, p.sealed, shortPlain); }), "CryptoError");

    // Output shifted against the input would overwrite bytes not yet read.
    Bytes buffer(p.sealed.size() + 8);
    std::copy(p.plaintext.begin(), p.plaintext.end(), buffer.begin() + 4);
    std::span<std::uint8_t> span(buffer);
    EXPECT_EQ(thrownBy([&] { key.sealInto(p.nonce, p.aad, span.subspan(4, p.plaintext.size()), span); }),
              "CryptoError");
    EXPECT_EQ(thrownBy([&] { key.sealInto(p.nonce, p.aad, span.first(p.plaintext.size()), span.subspan(4)); }),
              "CryptoError");
}

// A record's content is sealed from where it lies with its trailer after it: the same record as the
// joined plaintext gives, for every split (block boundaries and empty pieces included).
TEST(Aead, SealingInTwoPiecesGivesTheJoinedRecord) {
    for (const auto& c : aeadCases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c);
        AeadKey key(c.algorithm, p.key);
        for (std::size_t split = 0; split <= p.plaintext.size(); ++split) {
            const ByteView plain(p.plaintext);
            Bytes out(p.sealed.size() + 2, 0xee);
            EXPECT_EQ(key.sealInto(p.nonce, p.aad, plain.first(split), plain.subspan(split), out), p.sealed.size())
                << split;
            EXPECT_EQ(hexString(ByteView(out).first(p.sealed.size())), hexString(p.sealed)) << split;
            EXPECT_EQ(out.back(), 0xee) << split;
        }
    }
}

TEST(Aead, ASecondPieceUnderTheFirstPiecesCiphertextIsRefused) {
    Parsed p = parse(aeadCases[2]);  // GCM 3: 64 bytes
    AeadKey key(AeadAlgorithm::aes128Gcm, p.key);
    Bytes buffer(p.sealed.size());
    std::copy(p.plaintext.begin(), p.plaintext.end(), buffer.begin());
    std::span<std::uint8_t> span(buffer);
    // The head in place, the tail a copy of its first bytes that the head's ciphertext overwrites first.
    EXPECT_EQ(thrownBy([&] { key.sealInto(p.nonce, p.aad, span.first(32), span.first(8), span); }), "CryptoError");
    Bytes out(p.sealed.size() - 1);
    EXPECT_EQ(thrownBy([&] { key.sealInto(p.nonce, p.aad, span.first(32), span.subspan(32, 32), out); }),
              "CryptoError");
    // Both pieces where their own ciphertext goes: in place.
    EXPECT_EQ(key.sealInto(p.nonce, p.aad, span.first(20), span.subspan(20, 44), span), p.sealed.size());
    EXPECT_EQ(hexString(buffer), hexString(p.sealed));
}

// GCM decrypts before it can check the tag; a failed open must not leave that
// unauthenticated plaintext in the caller's buffer.
TEST(Aead, FailedOpenLeavesNoPlaintextBehind) {
    for (const auto& c : aeadCases) {
        Parsed p = parse(c);
        if (p.plaintext.empty()) continue;
        SCOPED_TRACE(c.name);
        AeadKey key(c.algorithm, p.key);
        Bytes sealed = p.sealed;
        sealed.back() ^= 0x01;
        Bytes out(p.plaintext.size(), 0xcc);
        EXPECT_THROW(key.openInto(p.nonce, p.aad, sealed, out), AuthenticationFailure);
        EXPECT_EQ(out, Bytes(out.size(), 0x00));
    }
}
