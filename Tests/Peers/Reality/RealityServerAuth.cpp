#include "RealityServerAuth.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "GuardDomain/TLS/WireCursor.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "Platform/Crypto/Hmac.hpp"
#include "Platform/Crypto/X25519.hpp"

namespace tovek::realitytest {

std::optional<ClientHelloFields> parseClientHello(ByteView message) {
    try {
        WireCursor cursor(message);
        if (cursor.number(1) != 1) return std::nullopt;
        WireCursor body(cursor.prefixed(3));
        cursor.exhausted();
        ClientHelloFields out;
        out.message.assign(message.begin(), message.end());
        body.take(2);  // legacy version
        const ByteView random = body.take(32);
        out.random.assign(random.begin(), random.end());
        const ByteView session = body.prefixed(1);
        out.sessionID.assign(session.begin(), session.end());
        body.prefixed(2);  // cipher suites
        body.prefixed(1);  // compression methods
        WireCursor extensions(body.prefixed(2));
        while (!extensions.atEnd()) {
            const auto type = extensions.number(2);
            const ByteView data = extensions.prefixed(2);
            if (type != 51) continue;
            WireCursor shares(data);
            WireCursor list(shares.prefixed(2));
            while (!list.atEnd()) {
                const auto group = list.number(2);
                const ByteView key = list.prefixed(2);
                if (group == 29) out.keyShare.assign(key.begin(), key.end());
            }
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Admission> admit(const ClientHelloFields& hello, ByteView serverPrivateKey) {
    if (hello.sessionID.size() != 32 || hello.keyShare.size() != 32 || hello.message.size() < 71) {
        return std::nullopt;
    }
    try {
        const Bytes shared = crypto::x25519::sharedSecret(serverPrivateKey, hello.keyShare);
        Admission out;
        out.authenticationKey = crypto::hkdf(crypto::HashAlgorithm::sha256, shared, ByteView(hello.random).first(20),
                                             asBytes("REALITY"), 32);
        // The seal covers the ClientHello with its session id zeroed.
        Bytes aad = hello.message;
        std::fill(aad.begin() + 39, aad.begin() + 71, std::uint8_t{0});
        const Bytes plain = crypto::aeadOpen(crypto::AeadAlgorithm::aes256Gcm, out.authenticationKey,
                                             ByteView(hello.random).subspan(20, 12), aad, hello.sessionID);
        if (plain.size() != 16 || plain[0] != 1 || plain[1] != 1) return std::nullopt;
        out.seconds = (std::uint32_t{plain[4]} << 24) | (std::uint32_t{plain[5]} << 16) |
                      (std::uint32_t{plain[6]} << 8) | plain[7];
        out.shortID.assign(plain.begin() + 8, plain.end());
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

RealityCertificate makeCertificate(ByteView authenticationKey, const std::string& name) {
    RealityCertificate out;
    out.privateKey = crypto::ed25519::generatePrivateKey();
    out.publicKey = crypto::ed25519::publicKey(out.privateKey);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, out.privateKey.data(), out.privateKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("OpenSSL could not allocate a certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), nullptr) <= 0) throw std::runtime_error("OpenSSL could not sign");
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("OpenSSL could not encode the certificate");
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    if (!authenticationKey.empty()) {
        // The signature BIT STRING is the certificate's last 64 bytes.
        const Bytes mac = crypto::hmac(crypto::HashAlgorithm::sha512, authenticationKey, out.publicKey);
        std::copy(mac.begin(), mac.end(), out.der.end() - 64);
    }
    return out;
}

}  // namespace tovek::realitytest
