#include "GuardDomain/TLS/RealityHandshake.hpp"

#include <algorithm>
#include <cctype>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/ClientHelloProfile.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "Platform/Crypto/Hmac.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Crypto/X25519.hpp"

namespace tovek {

const std::uint8_t helloRetryRequestRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

namespace {

// 30 05 06 03 2B 65 70: AlgorithmIdentifier { id-Ed25519 } without parameters.
const Bytes ed25519Algorithm = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
constexpr std::size_t maxFurtherCertificates = 7;
constexpr std::size_t maxCertificateSize = 65536;
constexpr std::size_t maxDERChildren = 64;

GuardError fail(std::string_view code) { return GuardError::server(code); }

bool isPrintableName(std::string_view name) {
    return !name.empty() && name.size() <= 253 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- DER ----

DERElement DERElement::read(WireCursor& cursor) {
    const std::size_t start = cursor.position();
    WireCursor probe = cursor;
    const auto tag = static_cast<std::uint8_t>(probe.number(1));
    if ((tag & 0x1F) == 0x1F) throw fail(code::DER_TAG);
    const auto first = static_cast<std::size_t>(probe.number(1));
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first - 0x80;
        if (count < 1 || count > 3 || probe.remaining() < count) throw fail(code::DER_LENGTH);
        const ByteView octets = probe.take(count);
        if (octets[0] == 0) throw fail(code::DER_LENGTH);
        length = wire::load(octets);
        if (length < 0x80) throw fail(code::DER_LENGTH);
    }
    const ByteView body = probe.take(length);
    const std::size_t total = probe.position() - start;
    const ByteView encoded = cursor.take(total);
    return {tag, Bytes(body.begin(), body.end()), Bytes(encoded.begin(), encoded.end())};
}

DERElement DERElement::one(ByteView bytes, std::uint8_t tag) {
    WireCursor cursor(bytes);
    DERElement element = read(cursor);
    cursor.exhausted();
    if (element.tag != tag) throw fail(code::DER_TYPE);
    return element;
}

std::vector<DERElement> DERElement::children() const {
    if ((tag & 0x20) == 0) throw fail(code::DER_NOT_CONSTRUCTED);
    std::vector<DERElement> out;
    WireCursor cursor(body);
    while (!cursor.atEnd()) {
        if (out.size() == maxDERChildren) throw fail(code::DER_ELEMENT_LIMIT);
        out.push_back(read(cursor));
    }
    return out;
}

// ---- Helpers ----

std::map<std::uint16_t, Bytes> RealityHandshake::extensions(ByteView block) {
    std::map<std::uint16_t, Bytes> out;
    WireCursor cursor(block);
    while (!cursor.atEnd()) {
        const auto type = static_cast<std::uint16_t>(cursor.number(2));
        const ByteView body = cursor.prefixed(2);
        if (!out.emplace(type, Bytes(body.begin(), body.end())).second) throw fail(code::TLS_DUPLICATE_EXTENSION);
    }
    return out;
}

Bytes RealityHandshake::length(ByteView bytes, int width) {
    if (width < 0 || width >= 8 || bytes.size() >> (8 * width) != 0) throw GuardError::invalidProfile();
    Bytes out;
    out.reserve(static_cast<std::size_t>(width) + bytes.size());
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(bytes.size() >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes RealityHandshake::sessionPlaintext(std::uint32_t seconds, ByteView shortID) {
    Bytes plain = {0x01, 0x01, 0x00, 0x00};
    wire::append32(plain, seconds);
    plain.insert(plain.end(), shortID.begin(), shortID.end());
    plain.resize(16, 0);
    return plain;
}

// ---- ClientHello ----

RealityHandshake::Hello RealityHandshake::hello(std::string_view serverName, ByteView publicKey,
                                                std::string_view shortID, std::chrono::system_clock::time_point now,
                                                std::string_view profile) {
    // Inputs are checked before any key is made, so a refused line costs nothing.
    if (!isPrintableName(serverName) || publicKey.size() != 32) throw GuardError::invalidProfile();
    const Bytes random = crypto::randomBytes(32);
    const Bytes key = crypto::x25519::generatePrivateKey();
    return hello(serverName, publicKey, shortID, now, profile, random, key);
}

RealityHandshake::Hello RealityHandshake::hello(std::string_view serverName, ByteView publicKey,
                                                std::string_view shortID, std::chrono::system_clock::time_point now,
                                                std::string_view profile, ByteView random, ByteView privateKey) {
    if (!isPrintableName(serverName)) throw GuardError::invalidProfile();
    if (publicKey.size() != 32) throw GuardError::invalidProfile();
    if (shortID.size() > 16 || shortID.size() % 2 != 0) throw GuardError::invalidProfile();
    Bytes shortBytes;
    for (std::size_t i = 0; i < shortID.size(); i += 2) {
        const int high = hexDigit(shortID[i]);
        const int low = hexDigit(shortID[i + 1]);
        if (high < 0 || low < 0) throw GuardError::invalidProfile();
        shortBytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    if (random.size() != 32) throw GuardError::invalidProfile();

    Bytes shared = crypto::x25519::sharedSecret(privateKey, publicKey);
    const Bytes info = toBytes("REALITY");
    Bytes authenticationKey = crypto::hkdf(crypto::HashAlgorithm::sha256, shared, random.first(20), info, 32);
    crypto::secureWipe(shared);

    Bytes message = ClientHelloProfile::hello(serverName, random, crypto::x25519::publicKey(privateKey), profile);

    const auto sinceEpoch = now.time_since_epoch();
    if (sinceEpoch < std::chrono::system_clock::duration::zero()) throw GuardError::invalidProfile();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    if (seconds >= 4294967295LL) throw GuardError::invalidProfile();

    const Bytes plain = sessionPlaintext(static_cast<std::uint32_t>(seconds), shortBytes);
    Bytes identity =
        crypto::aeadSeal(crypto::AeadAlgorithm::aes256Gcm, authenticationKey, random.subspan(20, 12), message, plain);
    std::copy(identity.begin(), identity.end(), message.begin() + 39);
    return {std::move(message), std::move(identity), std::move(authenticationKey),
            Bytes(privateKey.begin(), privateKey.end())};
}

// ---- ServerHello ----

RealityHandshake::ServerKey RealityHandshake::serverKey(const TLSHandshake& message, ByteView identity) {
    if (message.type != 2) throw fail(code::TLS_SERVER_HELLO);
    WireCursor cursor(message.body);
    if (cursor.number(2) != 0x0303) throw fail(code::TLS_VERSION);
    const ByteView random = cursor.take(32);
    if (std::equal(random.begin(), random.end(), std::begin(helloRetryRequestRandom))) {
        throw GuardError::unsupportedProtocol("TLS HelloRetryRequest");
    }
    const ByteView echo = cursor.prefixed(1);
    if (!crypto::constantTimeEqual(echo, identity)) throw fail(code::TLS_SERVER_SELECTION);
    const auto suite = tls13Suite(static_cast<std::uint16_t>(cursor.number(2)));
    if (!suite) throw fail(code::TLS_SERVER_SELECTION);
    if (cursor.number(1) != 0) throw fail(code::TLS_SERVER_SELECTION);
    const auto found = extensions(cursor.prefixed(2));
    cursor.exhausted();

    const auto versions = found.find(43);
    if (versions == found.end() || versions->second != Bytes{0x03, 0x04}) throw fail(code::TLS_SERVER_EXTENSION);
    for (const auto& [type, body] : found) {
        if (type != 43 && type != 51) throw fail(code::TLS_SERVER_EXTENSION);
    }
    const auto share = found.find(51);
    if (share == found.end()) throw fail(code::TLS_SERVER_EXTENSION);
    WireCursor shareCursor(share->second);
    const auto group = shareCursor.number(2);
    const ByteView key = shareCursor.prefixed(2);
    shareCursor.exhausted();
    if (group != 29 || key.size() != 32) throw fail(code::TLS_KEY_GROUP);
    return {*suite, Bytes(key.begin(), key.end())};
}

// ---- Certificate ----

Bytes RealityHandshake::certificate(ByteView body, ByteView authenticationKey) {
    WireCursor cursor(body);
    if (!cursor.prefixed(1).empty()) throw fail(code::TLS_CERT_CONTEXT);
    WireCursor list(cursor.prefixed(3));
    cursor.exhausted();

    const ByteView first = list.prefixed(3);
    if (first.empty() || first.size() > maxCertificateSize) throw fail(code::TLS_CERT_SIZE);
    extensions(list.prefixed(2));
    for (std::size_t further = 0; !list.atEnd(); ++further) {
        if (further == maxFurtherCertificates) throw fail(code::TLS_CERT_CHAIN_LIMIT);
        list.prefixed(3);
        extensions(list.prefixed(2));
    }

    const auto certificate = DERElement::one(first, 0x30).children();
    if (certificate.size() != 3 || certificate[0].tag != 0x30 || certificate[1].encoded != ed25519Algorithm ||
        certificate[2].tag != 0x03 || certificate[2].body.size() != 65 || certificate[2].body[0] != 0x00) {
        throw fail(code::REALITY_CERTIFICATE);
    }
    const auto fields = certificate[0].children();
    const std::size_t shift = !fields.empty() && fields[0].tag == 0xA0 ? 1 : 0;
    if (fields.size() < 6 + shift) throw fail(code::REALITY_CERTIFICATE);
    const DERElement& keyInfo = fields[5 + shift];
    if (keyInfo.tag != 0x30) throw fail(code::REALITY_CERT_KEY);
    const auto keyParts = keyInfo.children();
    if (keyParts.size() != 2 || keyParts[0].encoded != certificate[1].encoded || keyParts[1].tag != 0x03 ||
        keyParts[1].body.size() != 33 || keyParts[1].body[0] != 0x00) {
        throw fail(code::REALITY_CERT_KEY);
    }
    const ByteView publicKey = ByteView(keyParts[1].body).last(32);
    const ByteView signature = ByteView(certificate[2].body).last(64);
    if (!crypto::hmacVerify(crypto::HashAlgorithm::sha512, authenticationKey, publicKey, signature)) {
        throw fail(code::REALITY_SERVER_AUTH);
    }
    return Bytes(publicKey.begin(), publicKey.end());
}

void RealityHandshake::verifyCertificateSignature(ByteView body, ByteView key, ByteView transcript, TLS13Suite suite) {
    WireCursor cursor(body);
    if (cursor.number(2) != 0x0807) throw fail(code::TLS_SIGNATURE_SCHEME);
    const ByteView signature = cursor.prefixed(2);
    cursor.exhausted();
    static constexpr std::string_view context = "TLS 1.3, server CertificateVerify";
    const Bytes digest = TLS13Crypto::digest(transcript, suite);
    Bytes content(64 + context.size() + 1 + digest.size(), 0x20);
    auto at = std::copy(context.begin(), context.end(), content.begin() + 64);
    *at++ = 0x00;
    std::copy(digest.begin(), digest.end(), at);
    if (!crypto::ed25519::verify(key, content, signature)) throw fail(code::TLS_CERTIFICATE_VERIFY);
}

}  // namespace tovek
