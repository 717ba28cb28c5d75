#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/Hmac.hpp"

using tovek::asBytes;
using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::hexString;
using namespace tovek::crypto;

namespace {

constexpr HashAlgorithm allHashes[] = {HashAlgorithm::sha256, HashAlgorithm::sha384, HashAlgorithm::sha512};

const char* nameOf(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::sha256:
            return "SHA-256";
        case HashAlgorithm::sha384:
            return "SHA-384";
        case HashAlgorithm::sha512:
            return "SHA-512";
    }
    return "?";
}

// The FIPS 180 examples: "abc", the 448-bit two-block message, the 896-bit
// message of the 64-bit-word hashes, and one million 'a' (empty text here; the
// test builds it).
constexpr std::string_view message448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view message896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
constexpr std::string_view millionA = "";

struct DigestCase {
    HashAlgorithm algorithm;
    std::string_view message;
    std::string_view digest;
};

constexpr DigestCase fipsCases[] = {
    {HashAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashAlgorithm::sha256, message448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HashAlgorithm::sha256, millionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {HashAlgorithm::sha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {HashAlgorithm::sha384, message448,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
    {HashAlgorithm::sha384, message896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {HashAlgorithm::sha384, millionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {HashAlgorithm::sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {HashAlgorithm::sha512, message448,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {HashAlgorithm::sha512, message896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {HashAlgorithm::sha512, millionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

// RFC 4231, test cases 1 to 7. Case 5 publishes only the first 128 bits.
struct HmacCase {
    int number;
    std::string_view key;
    std::string_view data;
    std::string_view sha256;
    std::string_view sha384;
    std::string_view sha512;
};

const std::string key131(262, 'a');  // 131 bytes of 0xaa

const HmacCase rfc4231Cases[] = {
    {1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {2, "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {3, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
     "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {4, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
     "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {5, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "546573742057697468205472756e636174696f6e",
     "a3b6167473100ee06e0c796c2955552b", "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
    {6, key131,
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {7, key131,
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b6579"
     "20616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e656564"
     "7320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d414320616c67"
     "6f726974686d2e",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
     "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

std::string_view expectedTag(const HmacCase& c, HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::sha256:
            return c.sha256;
        case HashAlgorithm::sha384:
            return c.sha384;
        case HashAlgorithm::sha512:
            return c.sha512;
    }
    return {};
}

Bytes messageOf(const DigestCase& c) { return c.message.empty() ? Bytes(1000000, 'a') : tovek::toBytes(c.message); }

}  // namespace

TEST(Sha2, OneShotDigestsMatchTheFipsExamples) {
    for (const auto& c : fipsCases) {
        Bytes message = messageOf(c);
        EXPECT_EQ(hexString(hash(c.algorithm, message)), c.digest) << nameOf(c.algorithm) << " of " << message.size();
    }
    EXPECT_EQ(sha256(asBytes("abc")), hash(HashAlgorithm::sha256, asBytes("abc")));
    EXPECT_EQ(sha384(asBytes("abc")), hash(HashAlgorithm::sha384, asBytes("abc")));
    EXPECT_EQ(sha512(asBytes("abc")), hash(HashAlgorithm::sha512, asBytes("abc")));
}

TEST(Sha2, IncrementalHasherMatchesTheFipsExamples) {
    // Slices of 1000 for the million 'a', single bytes otherwise: either way the
    // hasher must carry partial blocks across calls.
    for (const auto& c : fipsCases) {
        Bytes message = messageOf(c);
        std::size_t slice = c.message.empty() ? 1000 : 1;
        Hasher hasher(c.algorithm);
        for (std::size_t at = 0; at < message.size(); at += slice) {
            hasher.update(ByteView(message).subspan(at, std::min(slice, message.size() - at)));
        }
        EXPECT_EQ(hexString(hasher.finish()), c.digest) << nameOf(c.algorithm) << " of " << message.size();
    }
}

// A handshake transcript is read at several points while it grows: peek() must
// give the digest of the prefix and leave the running state alone; a copy must
// run on independently; finish() must start a fresh digest.
TEST(Sha2, TranscriptCanBeReadWithoutFinishing) {
    for (HashAlgorithm algorithm : allHashes) {
        SCOPED_TRACE(nameOf(algorithm));
        Hasher transcript(algorithm);
        EXPECT_EQ(transcript.peek(), hash(algorithm, {}));

        transcript.update(asBytes(message896.substr(0, 50)));
        EXPECT_EQ(transcript.peek(), hash(algorithm, asBytes(message896.substr(0, 50))));
        EXPECT_EQ(transcript.peek(), transcript.peek());

        Hasher branch = transcript;
        branch.update(asBytes("a different ending"));
        transcript.update(asBytes(message896.substr(50)));
        EXPECT_EQ(transcript.peek(), hash(algorithm, asBytes(message896)));
        EXPECT_EQ(branch.finish(),
                  hash(algorithm, tovek::toBytes(std::string(message896.substr(0, 50)) + "a different ending")));

        EXPECT_EQ(transcript.finish(), hash(algorithm, asBytes(message896)));
        transcript.update(asBytes("abc"));
        EXPECT_EQ(transcript.finish(), hash(algorithm, asBytes("abc")));

        Hasher assigned(HashAlgorithm::sha256);
        assigned = branch;  // branch was finished: empty again
        EXPECT_EQ(assigned.algorithm(), algorithm);
        EXPECT_EQ(assigned.finish(), hash(algorithm, {}));
    }
}

TEST(Hmac, OneShotTagsMatchRfc4231) {
    for (const auto& c : rfc4231Cases) {
        Bytes key = fromHex(c.key);
        Bytes data = fromHex(c.data);
        for (HashAlgorithm algorithm : allHashes) {
            std::string expected(expectedTag(c, algorithm));
            std::string tag = hexString(hmac(algorithm, key, data));
            EXPECT_EQ(tag.size(), 2 * digestLength(algorithm));
            // Case 5 is the truncation case: only the leading 128 bits are published.
            EXPECT_EQ(tag.substr(0, expected.size()), expected) << "case " << c.number << ", " << nameOf(algorithm);
            EXPECT_EQ(c.number == 5, expected.size() < tag.size());
        }
    }
}

// The incremental form over split data, peeked part-way and reused after
// finish() under the same key, gives the RFC tags too.
TEST(Hmac, IncrementalMacMatchesRfc4231AndRestartsUnderTheSameKey) {
    for (const auto& c : rfc4231Cases) {
        if (c.number == 5) continue;
        Bytes key = fromHex(c.key);
        Bytes data = fromHex(c.data);
        for (HashAlgorithm algorithm : allHashes) {
            SCOPED_TRACE("case " + std::to_string(c.number) + ", " + nameOf(algorithm));
            Hmac mac(algorithm, key);
            std::size_t half = data.size() / 2;
            mac.update(ByteView(data).first(half));
            EXPECT_EQ(mac.peek(), hmac(algorithm, key, ByteView(data).first(half)));
            Hmac copy = mac;
            mac.update(ByteView(data).subspan(half));
            EXPECT_EQ(hexString(mac.finish()), expectedTag(c, algorithm));
            copy.update(ByteView(data).subspan(half));
            EXPECT_EQ(hexString(copy.peek()), expectedTag(c, algorithm));

            mac.update(data);
            EXPECT_EQ(hexString(mac.finish()), expectedTag(c, algorithm));
        }
    }
}

// HMAC pads short keys with zeros, so an empty key must act as a block of zeros;
// an empty key must not be mistaken for "no key given".
TEST(Hmac, EmptyKeyActsAsAllZeroKey) {
    for (HashAlgorithm algorithm : allHashes) {
        Bytes zeros(digestLength(algorithm), 0);
        EXPECT_EQ(hmac(algorithm, {}, asBytes("message")), hmac(algorithm, zeros, asBytes("message")))
            << nameOf(algorithm);
        EXPECT_EQ(Hmac(algorithm, {}).update(asBytes("message")).finish(), hmac(algorithm, zeros, asBytes("message")));
        EXPECT_NE(hmac(algorithm, {}, asBytes("message")), hmac(algorithm, asBytes("k"), asBytes("message")));
    }
}

TEST(Hmac, VerifyAcceptsOnlyTheExactTag) {
    const HmacCase& c = rfc4231Cases[1];
    Bytes key = fromHex(c.key);
    Bytes data = fromHex(c.data);
    Bytes tag = fromHex(c.sha512);
    EXPECT_TRUE(hmacVerify(HashAlgorithm::sha512, key, data, tag));

    Bytes flipped = tag;
    flipped.back() ^= 0x01;
    EXPECT_FALSE(hmacVerify(HashAlgorithm::sha512, key, data, flipped));
    EXPECT_FALSE(hmacVerify(HashAlgorithm::sha512, key, data, ByteView(tag).first(32)));
    EXPECT_FALSE(hmacVerify(HashAlgorithm::sha256, key, data, tag));
    EXPECT_FALSE(hmacVerify(HashAlgorithm::sha512, key, ByteView(data).first(data.size() - 1), tag));
}
