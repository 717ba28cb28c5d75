#include "GuardDomain/TLS/LocalFixtureTrust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek {

namespace {

// One whole DER certificate: the parse must consume every byte.
bool isCertificate(ByteView bytes) {
    const unsigned char* cursor = bytes.data();
    std::unique_ptr<X509, decltype(&::X509_free)> certificate(
        ::d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())), &::X509_free);
    ::ERR_clear_error();
    return certificate != nullptr && cursor == bytes.data() + bytes.size();
}

}  // namespace

void LocalFixtureTrust::install(ByteView certificate) {
    if (certificate.size() < minimumBytes || certificate.size() > maximumBytes || !isCertificate(certificate)) {
        throw GuardError::invalidProfile();
    }
    Bytes copy(certificate.begin(), certificate.end());
    std::lock_guard guard(lock_);
    certificate_ = std::move(copy);
}

void LocalFixtureTrust::clear() noexcept {
    std::lock_guard guard(lock_);
    certificate_.reset();
}

std::optional<Bytes> LocalFixtureTrust::anchor(std::string_view host) const {
    if (host != hostname) return std::nullopt;
    std::lock_guard guard(lock_);
    return certificate_;
}

std::optional<Bytes> LocalFixtureTrust::anchor(const std::shared_ptr<const LocalFixtureTrust>& trust,
                                               const TunnelProfile::Peer& line) {
    return trust ? trust->anchor(line) : std::nullopt;
}

std::optional<std::string> LocalFixtureTrust::anchorPem(const std::shared_ptr<const LocalFixtureTrust>& trust,
                                                        const TunnelProfile::Peer& line) {
    return trust ? trust->anchorPem(line) : std::nullopt;
}

std::optional<Bytes> LocalFixtureTrust::anchor(const TunnelProfile::Peer& line) const {
    const std::string sni = line.option("sni");
    return anchor(sni.empty() ? line.host : sni);
}

std::optional<std::string> LocalFixtureTrust::anchorPem(const TunnelProfile::Peer& line) const {
    const std::optional<Bytes> der = anchor(line);
    if (!der) return std::nullopt;
    // Base64 in lines of 64 characters.
    const std::string body = encoding::base64Encode(*der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64)
        pem += body.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace tovek
