#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "GuardDomain/TLS/ClientHelloProfile.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "Platform/Crypto/Hmac.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "TLSTestSupport.hpp"

using namespace tovek;
using std::chrono::seconds;
using std::chrono::system_clock;
using tovek::tlstest::concat;
using tovek::tlstest::failure;
using tovek::tlstest::hex;

namespace {

const system_clock::time_point at1700000000{seconds(1700000000)};

// An Ed25519 certificate built by OpenSSL. With `reality`, its signature field
// is replaced by HMAC-SHA512(authenticationKey, public key), as a REALITY server
// presents it; otherwise it stays an ordinary self-signed signature.
struct TestCertificate {
    Bytes der;
    Bytes publicKey;
    Bytes privateKey;
};

TestCertificate makeCertificate(ByteView authenticationKey, bool reality, bool explicitVersion = true) {
    TestCertificate out;
    out.privateKey = crypto::ed25519::generatePrivateKey();
    out.publicKey = crypto::ed25519::publicKey(out.privateKey);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, out.privateKey.data(), 32), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), explicitVersion ? 2 : 0);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("line.test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    EXPECT_GT(X509_sign(cert.get(), key.get(), nullptr), 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    if (reality) {
        const Bytes mac = crypto::hmac(crypto::HashAlgorithm::sha512, authenticationKey, out.publicKey);
        std::copy(mac.begin(), mac.end(), out.der.end() - 64);
    }
    return out;
}

Bytes certificateMessage(const std::vector<Bytes>& entries, ByteView context = {}) {
    Bytes list;
    for (const Bytes& entry : entries) {
        const Bytes framed = concat({RealityHandshake::length(entry, 3), Bytes{0x00, 0x00}});
        list.insert(list.end(), framed.begin(), framed.end());
    }
    return concat({RealityHandshake::length(context, 1), RealityHandshake::length(list, 3)});
}

// A ServerHello body with the given parts.
Bytes serverHelloBody(ByteView random, ByteView echo, std::uint16_t suite, std::uint8_t compression,
                      ByteView extensions, std::uint16_t version = 0x0303) {
    return concat({Bytes{static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)}, random,
                   RealityHandshake::length(echo, 1),
                   Bytes{static_cast<std::uint8_t>(suite >> 8), static_cast<std::uint8_t>(suite), compression},
                   RealityHandshake::length(extensions, 2)});
}

Bytes extension(std::uint16_t type, ByteView body) {
    return concat({Bytes{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)},
                   RealityHandshake::length(body, 2)});
}

Bytes keyShare(std::uint16_t group, ByteView key) {
    return extension(51, concat({Bytes{static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group)},
                                 RealityHandshake::length(key, 2)}));
}

}  // namespace

TEST(WireCursor, ReadsBigEndianWithinBoundsOnly) {
    const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
    WireCursor cursor(bytes);
    EXPECT_EQ(cursor.number(1), 0x01u);
    EXPECT_EQ(cursor.number(3), 0x020304u);
    EXPECT_EQ(failure([&] { cursor.take(2); }), "TLS_TRUNCATED");
    EXPECT_EQ(cursor.remaining(), 1u);  // a refused read consumes nothing
    EXPECT_EQ(failure([&] { cursor.exhausted(); }), "TLS_TRAILING_BYTES");
    EXPECT_EQ(cursor.take(1)[0], 0x05);
    EXPECT_TRUE(cursor.take(0).empty());
    EXPECT_EQ(failure([&] { cursor.exhausted(); }), "none");
    EXPECT_EQ(failure([&] { cursor.number(1); }), "TLS_TRUNCATED");
    EXPECT_EQ(failure([&] { WireCursor(bytes).prefixed(1); }), "none");  // length 1, then byte 0x02
    const Bytes overlong = {0x00, 0x05, 0x01};
    EXPECT_EQ(failure([&] { WireCursor(overlong).prefixed(2); }), "TLS_TRUNCATED");
}

TEST(RealityHandshake, ExtensionBlocksAndLengthPrefixes) {
    const Bytes block = concat({extension(43, Bytes{3, 4}), extension(0, {})});
    const auto found = RealityHandshake::extensions(block);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(43), (Bytes{3, 4}));
    EXPECT_TRUE(found.at(0).empty());
    EXPECT_EQ(failure([&] {
                  RealityHandshake::extensions(concat({block, extension(43, {})}));
              }),
              "TLS_DUPLICATE_EXTENSION");
    EXPECT_EQ(failure([] { RealityHandshake::extensions(Bytes{0, 43, 0, 3, 1, 2}); }), "TLS_TRUNCATED");
    EXPECT_EQ(failure([] { RealityHandshake::extensions(Bytes{0, 43, 0}); }), "TLS_TRUNCATED");

    EXPECT_EQ(RealityHandshake::length(Bytes{9, 9}, 3), (Bytes{0, 0, 2, 9, 9}));
    EXPECT_EQ(RealityHandshake::length({}, 0), Bytes{});
    EXPECT_EQ(failure([] { RealityHandshake::length(Bytes(256, 0), 1); }), "invalidProfile");
    EXPECT_EQ(failure([] { RealityHandshake::length(Bytes(255, 0), 1); }), "none");
    EXPECT_EQ(failure([] { RealityHandshake::length(Bytes{1}, 0); }), "invalidProfile");
    EXPECT_EQ(failure([] { RealityHandshake::length(Bytes{1}, 8); }), "invalidProfile");
    EXPECT_EQ(failure([] { RealityHandshake::length(Bytes{1}, -1); }), "invalidProfile");
}

TEST(DERElement, ReadsOnlyMinimalDefiniteLengths) {
    struct Case {
        const char* der;
        const char* expected;
        std::size_t bodyLength;
    };
    const Case cases[] = {
        {"0400", "none", 0},
        {"0405aabbccddee", "none", 5},
        {"048105aabbccddee", "DER_LENGTH", 0},  // 5 fits the short form
        {"04820080", "DER_LENGTH", 0},          // leading zero length byte
        {"0480", "DER_LENGTH", 0},              // indefinite
        {"0484000000ff", "DER_LENGTH", 0},      // four length bytes
        {"0482ff", "DER_LENGTH", 0},            // fewer length bytes than announced
        {"1f0100", "DER_TAG", 0},               // multi-byte tag
        {"0403aabb", "TLS_TRUNCATED", 0},
        {"", "TLS_TRUNCATED", 0},
    };
    for (const auto& c : cases) {
        const Bytes der = hex(c.der);
        DERElement element;
        EXPECT_EQ(failure([&] {
                      WireCursor cursor(der);
                      element = DERElement::read(cursor);
                  }),
                  c.expected)
            << c.der;
        if (std::string(c.expected) == "none") {
            EXPECT_EQ(element.body.size(), c.bodyLength);
            EXPECT_EQ(element.encoded, der);
        }
    }
    Bytes long128 = {0x04, 0x81, 0x80};
    long128.resize(3 + 128, 0x11);
    EXPECT_EQ(DERElement::one(long128, 0x04).body.size(), 128u);
    EXPECT_EQ(failure([&] { DERElement::one(long128, 0x30); }), "DER_TYPE");
    EXPECT_EQ(failure([&] { DERElement::one(concat({long128, Bytes{0}}), 0x04); }), "TLS_TRAILING_BYTES");
    EXPECT_EQ(failure([&] { DERElement::one(long128, 0x04).children(); }), "DER_NOT_CONSTRUCTED");

    auto sequenceOf = [](std::size_t count) {
        Bytes body;
        for (std::size_t i = 0; i < count; ++i)
            body.insert(body.end(), {0x05, 0x00});
        return concat({Bytes{0x30, 0x81, static_cast<std::uint8_t>(body.size())}, body});
    };
    EXPECT_EQ(DERElement::one(sequenceOf(64), 0x30).children().size(), 64u);
    EXPECT_EQ(failure([&] { DERElement::one(sequenceOf(65), 0x30).children(); }), "DER_ELEMENT_LIMIT");
}

TEST(RealityHandshake, HelloSealsTheSessionIdOverTheZeroedClientHello) {
    const Bytes serverPrivate = crypto::x25519::generatePrivateKey();
    const Bytes serverPublic = crypto::x25519::publicKey(serverPrivate);
    for (std::string_view profile : {ClientHelloProfile::native, ClientHelloProfile::chrome120}) {
        const auto hello =
            RealityHandshake::hello("www.example.com", serverPublic, "0123456789abcdef", at1700000000, profile);
        const Bytes& message = hello.message;
        ASSERT_GT(message.size(), 71u);
        EXPECT_EQ(message[0], 1);
        EXPECT_EQ((std::size_t{message[1]} << 16) | (message[2] << 8) | message[3], message.size() - 4);
        EXPECT_EQ(message[4], 3);
        EXPECT_EQ(message[5], 3);
        EXPECT_EQ(message[38], 32);
        EXPECT_EQ(Bytes(message.begin() + 39, message.begin() + 71), hello.identity);

        // The server side: the same shared secret from its static key and our share.
        const Bytes share = crypto::x25519::publicKey(hello.key);
        const Bytes random(message.begin() + 6, message.begin() + 38);
        const Bytes shared = crypto::x25519::sharedSecret(serverPrivate, share);
        const Bytes key =
            crypto::hkdf(crypto::HashAlgorithm::sha256, shared, ByteView(random).first(20), toBytes("REALITY"), 32);
        EXPECT_EQ(key, hello.authenticationKey);

        Bytes zeroed = message;
        std::fill(zeroed.begin() + 39, zeroed.begin() + 71, 0);
        const Bytes nonce(random.begin() + 20, random.end());
        EXPECT_EQ(hexString(crypto::aeadOpen(crypto::AeadAlgorithm::aes256Gcm, key, nonce, zeroed, hello.identity)),
                  "010100006553f1000123456789abcdef");
        for (std::size_t at : {std::size_t{0}, std::size_t{10}, zeroed.size() - 1}) {
            Bytes changed = zeroed;
            changed[at] ^= 1;
            EXPECT_EQ(tlstest::failure([&] {
                          crypto::aeadOpen(crypto::AeadAlgorithm::aes256Gcm, key, nonce, changed, hello.identity);
                      }),
                      "AuthenticationFailure")
                << at;
        }
        // The key share in the message is the ephemeral key's public half.
        EXPECT_NE(std::search(message.begin(), message.end(), share.begin(), share.end()), message.end());
    }
}

TEST(RealityHandshake, HelloChecksItsInputs) {
    const Bytes key(32, 9);
    const Bytes publicKey = crypto::x25519::publicKey(key);
    struct Case {
        std::string name;
        std::string shortID;
        system_clock::time_point now;
        std::size_t keyLength;
        const char* expected;
        const char* plaintextTail;
    };
    const auto fine = at1700000000;
    const Case cases[] = {
        {"a.test", "", fine, 32, "none", "0000000000000000"},
        {"a.test", "ABCD", fine, 32, "none", "abcd000000000000"},
        {"a.test", "0123456789abcdef", fine, 32, "none", "0123456789abcdef"},
        {"a.test", "abc", fine, 32, "invalidProfile", ""},
        {"a.test", "0123456789abcdef01", fine, 32, "invalidProfile", ""},
        {"a.test", "0x12", fine, 32, "invalidProfile", ""},
        {std::string(253, 'a'), "", fine, 32, "none", "0000000000000000"},
        {std::string(254, 'a'), "", fine, 32, "invalidProfile", ""},
        {"", "", fine, 32, "invalidProfile", ""},
        {"a b.test", "", fine, 32, "invalidProfile", ""},
        {"b\xc3\xa4r.test", "", fine, 32, "invalidProfile", ""},
        {"a.test", "", fine, 31, "invalidProfile", ""},
        {"a.test", "", system_clock::time_point{seconds(-1)}, 32, "invalidProfile", ""},
        {"a.test", "", system_clock::time_point{seconds(4294967294LL)}, 32, "none", "0000000000000000"},
        {"a.test", "", system_clock::time_point{seconds(4294967295LL)}, 32, "invalidProfile", ""},
    };
    const Bytes random(32, 0x5a);
    for (const auto& c : cases) {
        RealityHandshake::Hello hello;
        const Bytes pk(publicKey.begin(), publicKey.begin() + static_cast<std::ptrdiff_t>(c.keyLength));
        EXPECT_EQ(
            failure([&] { hello = RealityHandshake::hello(c.name, pk, c.shortID, c.now, "native", random, key); }),
            c.expected)
            << c.name.size() << " " << c.shortID;
        if (std::string(c.expected) != "none") continue;
        Bytes zeroed = hello.message;
        std::fill(zeroed.begin() + 39, zeroed.begin() + 71, 0);
        const Bytes plain = crypto::aeadOpen(crypto::AeadAlgorithm::aes256Gcm, hello.authenticationKey,
                                             ByteView(random).subspan(20), zeroed, hello.identity);
        EXPECT_EQ(hexString(ByteView(plain).subspan(8)), c.plaintextTail);
    }
    EXPECT_EQ(failure([&] { RealityHandshake::hello("a.test", publicKey, "", fine, "firefox"); }),
              "unsupported:TLS fingerprint");
    EXPECT_EQ(hexString(RealityHandshake::sessionPlaintext(1700000000, {})), "010100006553f1000000000000000000");
}

TEST(RealityHandshake, ServerHelloRules) {
    const Bytes identity(32, 0x77);
    const Bytes random(32, 0x10);
    const Bytes share(32, 0x44);
    const Bytes versions = extension(43, Bytes{3, 4});
    const Bytes extensions = concat({keyShare(29, share), versions});
    const Bytes hrr(std::begin(helloRetryRequestRandom), std::end(helloRetryRequestRandom));
    Bytes otherIdentity = identity;
    otherIdentity[31] ^= 1;
    struct Case {
        const char* what;
        std::uint8_t type;
        Bytes body;
        const char* expected;
    };
    const Case cases[] = {
        {"good", 2, serverHelloBody(random, identity, 0x1302, 0, extensions), "none"},
        {"not a ServerHello", 1, serverHelloBody(random, identity, 0x1301, 0, extensions), "TLS_SERVER_HELLO"},
        {"legacy version", 2, serverHelloBody(random, identity, 0x1301, 0, extensions, 0x0304), "TLS_VERSION"},
        {"HelloRetryRequest", 2, serverHelloBody(hrr, identity, 0x1301, 0, extensions),
         "unsupported:TLS HelloRetryRequest"},
        {"empty echo", 2, serverHelloBody(random, {}, 0x1301, 0, extensions), "TLS_SERVER_SELECTION"},
        {"other echo", 2, serverHelloBody(random, otherIdentity, 0x1301, 0, extensions), "TLS_SERVER_SELECTION"},
        {"TLS 1.2 suite", 2, serverHelloBody(random, identity, 0xc02f, 0, extensions), "TLS_SERVER_SELECTION"},
        {"compression", 2, serverHelloBody(random, identity, 0x1301, 1, extensions), "TLS_SERVER_SELECTION"},
        {"pre_shared_key too", 2,
         serverHelloBody(random, identity, 0x1301, 0, concat({extensions, extension(41, Bytes{0, 0})})),
         "TLS_SERVER_EXTENSION"},
        {"TLS 1.2 version", 2,
         serverHelloBody(random, identity, 0x1301, 0, concat({keyShare(29, share), extension(43, Bytes{3, 3})})),
         "TLS_SERVER_EXTENSION"},
        {"no versions", 2, serverHelloBody(random, identity, 0x1301, 0, keyShare(29, share)), "TLS_SERVER_EXTENSION"},
        {"no key share", 2, serverHelloBody(random, identity, 0x1301, 0, versions), "TLS_SERVER_EXTENSION"},
        {"group 23", 2, serverHelloBody(random, identity, 0x1301, 0, concat({keyShare(23, share), versions})),
         "TLS_KEY_GROUP"},
        {"short key", 2, serverHelloBody(random, identity, 0x1301, 0, concat({keyShare(29, Bytes(31, 1)), versions})),
         "TLS_KEY_GROUP"},
        {"key share trailing", 2,
         serverHelloBody(random, identity, 0x1301, 0,
                         concat({extension(51, concat({Bytes{0, 29, 0, 32}, share, Bytes{0}})), versions})),
         "TLS_TRAILING_BYTES"},
        {"trailing byte", 2, concat({serverHelloBody(random, identity, 0x1301, 0, extensions), Bytes{0}}),
         "TLS_TRAILING_BYTES"},
        {"truncated", 2, Bytes{3, 3, 1, 2}, "TLS_TRUNCATED"},
    };
    for (const auto& c : cases) {
        RealityHandshake::ServerKey key{TLS13Suite::aes128, {}};
        EXPECT_EQ(failure([&] { key = RealityHandshake::serverKey(TLSHandshake(c.type, c.body), identity); }),
                  c.expected)
            << c.what;
        if (std::string(c.expected) == "none") {
            EXPECT_EQ(key.suite, TLS13Suite::aes256);
            EXPECT_EQ(key.key, share);
        }
    }
}

TEST(RealityHandshake, CertificateMustCarryTheMacOfItsKey) {
    const Bytes authenticationKey(32, 0x21);
    const auto v3 = makeCertificate(authenticationKey, true, true);
    const auto v1 = makeCertificate(authenticationKey, true, false);
    const auto caSigned = makeCertificate(authenticationKey, false);
    const Bytes junk = {1, 2, 3};
    Bytes badKeyInfo = v3.der;  // the subject key's BIT STRING loses its leading 0x00 byte
    {
        const Bytes marker = {0x03, 0x21, 0x00};
        auto at = std::search(badKeyInfo.begin(), badKeyInfo.end(), marker.begin(), marker.end());
        ASSERT_NE(at, badKeyInfo.end());
        at[2] = 0x01;
    }
    struct Case {
        const char* what;
        Bytes body;
        const char* expected;
    };
    const Case cases[] = {
        {"v3", certificateMessage({v3.der}), "none"},
        {"v1 without version field", certificateMessage({v1.der}), "v1"},
        {"8 entries", certificateMessage({v3.der, junk, junk, junk, junk, junk, junk, junk}), "none"},
        {"9 entries", certificateMessage({v3.der, junk, junk, junk, junk, junk, junk, junk, junk}),
         "TLS_CERT_CHAIN_LIMIT"},
        {"ordinary signature", certificateMessage({caSigned.der}), "REALITY_SERVER_AUTH"},
        {"other key", certificateMessage({makeCertificate(Bytes(32, 0x22), true).der}), "REALITY_SERVER_AUTH"},
        {"context", certificateMessage({v3.der}, Bytes{1}), "TLS_CERT_CONTEXT"},
        {"empty certificate", certificateMessage({Bytes{}}), "TLS_CERT_SIZE"},
        {"65,537 bytes", certificateMessage({Bytes(65537, 0x30)}), "TLS_CERT_SIZE"},
        {"not a SEQUENCE", certificateMessage({Bytes{0x04, 0x00}}), "DER_TYPE"},
        {"not DER", certificateMessage({junk}), "TLS_TRUNCATED"},
        {"key info", certificateMessage({badKeyInfo}), "REALITY_CERT_KEY"},
        {"trailing", concat({certificateMessage({v3.der}), Bytes{0}}), "TLS_TRAILING_BYTES"},
        {"truncated", Bytes{0, 0, 0, 9, 0}, "TLS_TRUNCATED"},
    };
    for (const auto& c : cases) {
        Bytes key;
        const std::string expected = std::string(c.expected) == "v1" ? "none" : c.expected;
        EXPECT_EQ(failure([&] { key = RealityHandshake::certificate(c.body, authenticationKey); }), expected) << c.what;
        if (expected == "none") {
            EXPECT_EQ(key, std::string(c.expected) == "v1" ? v1.publicKey : v3.publicKey) << c.what;
        }
    }
}

TEST(RealityHandshake, CertificateVerifyIsAnEd25519SignatureOverTheTranscript) {
    const auto cert = makeCertificate(Bytes(32, 1), true);
    const Bytes transcript = toBytes("client hello, server hello, extensions, certificate");
    for (TLS13Suite suite : allTLS13Suites) {
        const Bytes digest = TLS13Crypto::digest(transcript, suite);
        Bytes content(64, 0x20);
        const Bytes label = toBytes("TLS 1.3, server CertificateVerify");
        content = concat({content, label, Bytes{0}, digest});
        const Bytes signature = crypto::ed25519::sign(cert.privateKey, content);
        const Bytes body = concat({Bytes{0x08, 0x07}, RealityHandshake::length(signature, 2)});
        EXPECT_EQ(
            failure([&] { RealityHandshake::verifyCertificateSignature(body, cert.publicKey, transcript, suite); }),
            "none");
        Bytes other = transcript;
        other.push_back('!');
        EXPECT_EQ(failure([&] { RealityHandshake::verifyCertificateSignature(body, cert.publicKey, other, suite); }),
                  "TLS_CERTIFICATE_VERIFY");
        Bytes scheme = body;
        scheme[1] = 0x04;
        EXPECT_EQ(
            failure([&] { RealityHandshake::verifyCertificateSignature(scheme, cert.publicKey, transcript, suite); }),
            "TLS_SIGNATURE_SCHEME");
        EXPECT_EQ(failure([&] {
                      RealityHandshake::verifyCertificateSignature(concat({body, Bytes{0}}), cert.publicKey, transcript,
                                                                   suite);
                  }),
                  "TLS_TRAILING_BYTES");
    }
}
