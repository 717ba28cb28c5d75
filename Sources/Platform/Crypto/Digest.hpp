#pragma once

#include <cstddef>
#include <memory>

#include "Platform/Bytes.hpp"

struct evp_md_ctx_st;
struct evp_md_st;

namespace tovek::crypto {

enum class HashAlgorithm { sha256, sha384, sha512 };

constexpr std::size_t digestLength(HashAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case HashAlgorithm::sha256:
            return 32;
        case HashAlgorithm::sha384:
            return 48;
        case HashAlgorithm::sha512:
            return 64;
    }
    return 0;
}

// The digest of bytes in one call.
Bytes hash(HashAlgorithm algorithm, ByteView data);
inline Bytes sha256(ByteView data) { return hash(HashAlgorithm::sha256, data); }
inline Bytes sha384(ByteView data) { return hash(HashAlgorithm::sha384, data); }
inline Bytes sha512(ByteView data) { return hash(HashAlgorithm::sha512, data); }

// An incremental digest. peek() gives the digest of everything so far and leaves
// the hasher running, which is what a TLS handshake transcript needs at each
// step; copies are independent hashers that share the input up to the copy.
// finish() gives the digest and starts over with no input.
class Hasher {
public:
    explicit Hasher(HashAlgorithm algorithm);
    Hasher(const Hasher& other);
    Hasher& operator=(const Hasher& other);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    HashAlgorithm algorithm() const noexcept { return algorithm_; }
    Hasher& update(ByteView data);
    Bytes peek() const;
    Bytes finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    HashAlgorithm algorithm_;
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

namespace detail {
// The fetched OpenSSL implementation, looked up once per process.
const evp_md_st* messageDigest(HashAlgorithm algorithm);
// OpenSSL's name of the algorithm ("SHA256", ...).
const char* digestName(HashAlgorithm algorithm) noexcept;
}  // namespace detail

}  // namespace tovek::crypto
