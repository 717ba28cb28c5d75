#pragma once

// A throw-away self-signed certificate in DER, the form a start request carries for the local fixture line.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/Bytes.hpp"

namespace tovek::fixtures {

inline Bytes fixtureCertificateDER(const std::string& commonName = "fixture.tovek.invalid") {
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(::EVP_EC_gen("P-256"), &::EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&::X509_free)> certificate(::X509_new(), &::X509_free);
    if (!key || !certificate) throw std::runtime_error("fixture certificate");
    ::X509_set_version(certificate.get(), 2);
    ::ASN1_INTEGER_set(::X509_get_serialNumber(certificate.get()), 1);
    ::X509_gmtime_adj(::X509_getm_notBefore(certificate.get()), -3600);
    ::X509_gmtime_adj(::X509_getm_notAfter(certificate.get()), 86400);
    ::X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = ::X509_get_subject_name(certificate.get());
    ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 -1, -1, 0);
    ::X509_set_issuer_name(certificate.get(), name);
    if (::X509_sign(certificate.get(), key.get(), ::EVP_sha256()) <= 0) throw std::runtime_error("fixture signature");
    unsigned char* der = nullptr;
    const int length = ::i2d_X509(certificate.get(), &der);
    if (length <= 0) throw std::runtime_error("fixture encoding");
    Bytes bytes(der, der + length);
    ::OPENSSL_free(der);
    return bytes;
}

}  // namespace tovek::fixtures
