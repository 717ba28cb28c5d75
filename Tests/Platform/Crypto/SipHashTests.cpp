#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <memory>

#include "Platform/Bytes.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/SipHash.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::crypto::CryptoError;
using tovek::crypto::SipHash;

namespace {

// The reference key and inputs of the SipHash paper: key 00 01 ... 0f, input 00 01 ... (n - 1).
Bytes counting(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    return out;
}

// OpenSSL's SipHash with an 8-byte output, read as the little-endian word the function defines.
std::uint64_t openSslSipHash(ByteView key, ByteView input) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    unsigned int size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    std::uint8_t out[8] = {};
    std::size_t written = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &written, sizeof out) != 1 || written != 8) {
        ADD_FAILURE() << "OpenSSL SipHash failed";
        return 0;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | out[i];
    return value;
}

}  // namespace

TEST(SipHash, MatchesThePublishedVectorsAndOpenSsl) {
    const SipHash reference(counting(16));
    EXPECT_EQ(reference.hash({}), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(reference.hash(counting(1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ(reference.hash(counting(15)), 0xa129ca6149be45e5ULL);  // the paper's worked example

    // Every tail length, and inputs of several words, under two keys.
    for (const Bytes& key : {counting(16), Bytes(16, 0xa5)}) {
        const SipHash hasher(key);
        for (std::size_t n = 0; n <= 70; ++n) {
            EXPECT_EQ(hasher.hash(counting(n)), openSslSipHash(key, counting(n))) << n;
        }
    }
}

TEST(SipHash, TakesOnlySixteenByteKeysAndRandomKeysDiffer) {
    for (std::size_t n : {0u, 15u, 17u, 32u})
        EXPECT_THROW(SipHash{Bytes(n, 1)}, CryptoError) << n;
    const Bytes address = counting(16);
    const SipHash a = SipHash::randomlyKeyed();
    const SipHash b = SipHash::randomlyKeyed();
    EXPECT_EQ(a.hash(address), a.hash(address));
    EXPECT_NE(a.hash(address), b.hash(address));  // equal with probability 2^-64
}
