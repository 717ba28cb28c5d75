#include "GuardDomain/TLS/LocalFixtureTrust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

namespace {

struct State {
    std::mutex lock;
    std::optional<Bytes> certificate;
};

State& state() {
    static State shared;
    return shared;
}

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
    std::lock_guard guard(state().lock);
    state().certificate = std::move(copy);
}

void LocalFixtureTrust::clear() noexcept {
    std::lock_guard guard(state().lock);
    state().certificate.reset();
}

std::optional<Bytes> LocalFixtureTrust::anchor(std::string_view host) {
    if (host != hostname) return std::nullopt;
    std::lock_guard guard(state().lock);
    return state().certificate;
}

}  // namespace tovek
