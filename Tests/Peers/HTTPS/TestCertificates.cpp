/*
 * Builds X.509 certificates with OpenSSL and hands them out as PEM text. The TestCA constructor
 * makes a key and a self-signed certificate; issue() then makes a fresh key for each call and
 * signs a server certificate with the CA's key. Both follow the same order: make() fills the
 * fields, addExtension() appends the extensions, and X509_sign comes last because the signature
 * covers them. The CA's key and certificate stay in keys_, and issue() only reads them.
 */
#include "TestCertificates.hpp"

#include <arpa/inet.h>

#include <fstream>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tovek::testpeers {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct CertificateDeleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("key");
    return key;
}

std::string pem(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // Copies the text, because data points into the BIO's own buffer, which BIO_free releases.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
}

std::string pem(EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The "hash" and "keyid" values are worked out from these two certificates, so for them the
    // subject needs its public key and the issuer its subject key identifier beforehand.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) fail("extension");
    X509_EXTENSION_free(extension);
}

Certificate make(const std::string& commonName, EVP_PKEY* key, X509* issuer, std::chrono::seconds notBefore,
                 std::chrono::seconds notAfter) {
    Certificate certificate(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Leaves 127 random bits, so the positive number fits in 16 bytes of DER without a leading
    // zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(notAfter.count()));
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself, as a self-signed CA does; otherwise the name
    // must equal the CA's subject for a client to build the chain.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

bool isAddress(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

struct TestCA::Keys {
    Key key;
    Certificate certificate;
};

TestCA::TestCA(std::string commonName) : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    // The window runs from a day ago to 800 days ahead, so a server certificate that becomes valid
    // in 365 days still starts within its CA's lifetime.
    keys_->certificate =
        make(commonName, keys_->key.get(), nullptr, -std::chrono::hours(24), std::chrono::hours(24 * 800));
    X509* ca = keys_->certificate.get();
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    if (X509_sign(ca, keys_->key.get(), EVP_sha256()) == 0) fail("sign CA");
    certificatePem_ = pem(ca);
}

// Defaulted here and not in the header, because unique_ptr can delete Keys only where the type is
// complete.
TestCA::~TestCA() = default;

void TestCA::writeCertificate(const std::filesystem::path& path) const { std::ofstream(path) << certificatePem_; }

TestIdentity TestCA::issue(const std::vector<std::string>& names, Validity validity) const {
    if (names.empty()) fail("no names");
    Key key = newKey();
    Certificate certificate =
        make(names.front(), key.get(), keys_->certificate.get(), validity.notBefore, validity.notAfter);
    std::string alternatives;
    for (const auto& name : names) {
        if (!alternatives.empty()) alternatives += ",";
        alternatives += (isAddress(name) ? "IP:" : "DNS:") + name;
    }
    X509* ca = keys_->certificate.get();
    addExtension(certificate.get(), ca, NID_subject_alt_name, alternatives);
    addExtension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), ca, NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) == 0) fail("sign");
    return {pem(certificate.get()), pem(key.get())};
}

}  // namespace tovek::testpeers
