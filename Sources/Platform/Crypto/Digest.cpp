#include "Platform/Crypto/Digest.hpp"

#include <openssl/evp.h>

#include "Platform/Crypto/OpenSslSupport.hpp"

namespace tovek::crypto {

namespace detail {

const char* digestName(HashAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case HashAlgorithm::sha256:
            return "SHA256";
        case HashAlgorithm::sha384:
            return "SHA384";
        case HashAlgorithm::sha512:
            return "SHA512";
    }
    return "";
}

const EVP_MD* messageDigest(HashAlgorithm algorithm) {
    // Explicit fetching once, instead of the implicit fetch that EVP_sha256() and
    // friends repeat on every initialisation.
    static EVP_MD* const fetched[] = {
        EVP_MD_fetch(nullptr, digestName(HashAlgorithm::sha256), nullptr),
        EVP_MD_fetch(nullptr, digestName(HashAlgorithm::sha384), nullptr),
        EVP_MD_fetch(nullptr, digestName(HashAlgorithm::sha512), nullptr),
    };
    const EVP_MD* md = fetched[static_cast<int>(algorithm)];
    if (md == nullptr) throw CryptoError(std::string("digest ") + digestName(algorithm) + " unavailable");
    return md;
}

}  // namespace detail

Bytes hash(HashAlgorithm algorithm, ByteView data) {
    Bytes out(digestLength(algorithm));
    unsigned int length = 0;
    detail::check(
        EVP_Digest(detail::nonNull(data), data.size(), out.data(), &length, detail::messageDigest(algorithm), nullptr),
        "digest");
    return out;
}

void Hasher::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Hasher::Hasher(HashAlgorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) detail::throwOpenSsl("digest context");
    detail::check(EVP_DigestInit_ex2(ctx_.get(), detail::messageDigest(algorithm), nullptr), "digest init");
}

Hasher::Hasher(const Hasher& other) : algorithm_(other.algorithm_), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) detail::throwOpenSsl("digest context");
    detail::check(EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()), "digest copy");
}

Hasher& Hasher::operator=(const Hasher& other) {
    if (this != &other) *this = Hasher(other);
    return *this;
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Hasher& Hasher::update(ByteView data) {
    if (!data.empty()) detail::check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "digest update");
    return *this;
}

Bytes Hasher::peek() const { return Hasher(*this).finish(); }

Bytes Hasher::finish() {
    Bytes out(digestLength(algorithm_));
    unsigned int length = 0;
    detail::check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "digest final");
    detail::check(EVP_DigestInit_ex2(ctx_.get(), detail::messageDigest(algorithm_), nullptr), "digest init");
    return out;
}

}  // namespace tovek::crypto
