#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string_view>

#include "Platform/Bytes.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Hkdf.hpp"

using tovek::asBytes;
using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::hexString;
using namespace tovek::crypto;

namespace {

// RFC 5869 appendix A, the SHA-256 cases 1 to 3.
struct HkdfCase {
    int number;
    std::string_view ikm;
    std::string_view salt;
    std::string_view info;
    std::size_t length;
    std::string_view prk;
    std::string_view okm;
};

constexpr HkdfCase rfc5869Cases[] = {
    {1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {2,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
     "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
     "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
     "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {3, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

// OpenSSL's own HKDF provider, an implementation independent of ours, as the
// reference for the hashes RFC 5869 has no vectors for.
Bytes opensslHkdf(const char* digest, ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    // Empty salt and info are left out rather than passed: OpenSSL refuses empty
    // octet strings here, and an absent salt means HashLen zeros, as in RFC 5869.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty()) {
        *p++ =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        *p++ =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    *p = OSSL_PARAM_construct_end();
    Bytes out(length);
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EXPECT_EQ(ok, 1) << "OpenSSL HKDF";
    return out;
}

}  // namespace

// Extract and expand on their own (as the TLS key schedule uses them) and the
// combined form all reproduce the RFC's PRK and OKM; case 3 has an empty salt
// and info.
TEST(Hkdf, ExtractExpandAndCombinedMatchRfc5869) {
    for (const auto& c : rfc5869Cases) {
        SCOPED_TRACE("case " + std::to_string(c.number));
        Bytes ikm = fromHex(c.ikm);
        Bytes salt = fromHex(c.salt);
        Bytes info = fromHex(c.info);
        Bytes prk = hkdfExtract(HashAlgorithm::sha256, salt, ikm);
        EXPECT_EQ(hexString(prk), c.prk);
        EXPECT_EQ(hexString(hkdfExpand(HashAlgorithm::sha256, fromHex(c.prk), info, c.length)), c.okm);
        EXPECT_EQ(hexString(hkdf(HashAlgorithm::sha256, ikm, salt, info, c.length)), c.okm);
    }
}

// SHA-384 (the TLS_AES_256_GCM_SHA384 schedule) and SHA-512 against OpenSSL's
// HKDF, across output lengths that end inside, at and just past a hash block.
TEST(Hkdf, Sha384AndSha512AgreeWithOpenSslsHkdf) {
    struct Hash {
        HashAlgorithm algorithm;
        const char* name;
    };
    const Hash hashes[] = {{HashAlgorithm::sha384, "SHA384"}, {HashAlgorithm::sha512, "SHA512"}};
    const Bytes ikm = fromHex(rfc5869Cases[1].ikm);
    const Bytes salt = fromHex(rfc5869Cases[1].salt);
    const Bytes info = fromHex(rfc5869Cases[1].info);
    for (const Hash& h : hashes) {
        std::size_t n = digestLength(h.algorithm);
        for (std::size_t length : {std::size_t{1}, n - 1, n, n + 1, 3 * n + 5, 255 * n}) {
            SCOPED_TRACE(std::string(h.name) + ", " + std::to_string(length) + " bytes");
            EXPECT_EQ(hkdf(h.algorithm, ikm, salt, info, length), opensslHkdf(h.name, ikm, salt, info, length));
            EXPECT_EQ(hkdf(h.algorithm, ikm, {}, {}, length), opensslHkdf(h.name, ikm, {}, {}, length));
        }
    }
}

// Expand can produce at most 255 blocks: the last allowed length works, one byte
// more is refused instead of wrapping the one-byte block counter.
TEST(Hkdf, ExpandRefusesMoreThan255Blocks) {
    const Bytes prk(64, 0x5a);
    for (HashAlgorithm algorithm : {HashAlgorithm::sha256, HashAlgorithm::sha384, HashAlgorithm::sha512}) {
        std::size_t limit = 255 * digestLength(algorithm);
        Bytes longest = hkdfExpand(algorithm, prk, asBytes("info"), limit);
        EXPECT_EQ(longest.size(), limit);
        EXPECT_EQ(hkdfExpand(algorithm, prk, asBytes("info"), 100),
                  Bytes(longest.begin(), longest.begin() + 100));  // shorter outputs are prefixes
        EXPECT_THROW(hkdfExpand(algorithm, prk, asBytes("info"), limit + 1), CryptoError);
        EXPECT_THROW(hkdf(algorithm, prk, {}, {}, limit + 1), CryptoError);
        EXPECT_TRUE(hkdfExpand(algorithm, prk, asBytes("info"), 0).empty());
    }
}
