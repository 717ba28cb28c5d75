#include <gtest/gtest.h>

#include "GuardDomain/TLS/TLS13.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "TLSTestSupport.hpp"

using namespace tovek;
using tovek::tlstest::failure;

namespace {

const Bytes secret32(32, 0x42);

// Seals an arbitrary inner plaintext (content, type and padding as given) as the
// peer would, so tests can hand the cipher records our own seal refuses to build.
Bytes peerRecord(const Bytes& secret, TLS13Suite suite, std::uint64_t sequence, const Bytes& inner,
                 std::size_t declaredExtra = 0) {
    const Bytes key = TLS13Crypto::expand(secret, "key", {}, static_cast<long>(keyLength(suite)), suite);
    Bytes nonce = TLS13Crypto::expand(secret, "iv", {}, 12, suite);
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
    const std::size_t length = inner.size() + 16 + declaredExtra;
    const Bytes header = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    return tlstest::concat({header, crypto::aeadSeal(aeadAlgorithm(suite), key, nonce, header, inner)});
}

}  // namespace

TEST(TLS13RecordCipher, SealingChecksTypeSizeAndPadding) {
    struct Case {
        std::uint8_t type;
        std::size_t content;
        long padding;
        const char* expected;
    };
    const Case cases[] = {
        {23, 16384, 0, "none"},          {23, 16384, 1, "TLS_RECORD_LIMIT"},
        {23, 16383, 1, "none"},          {23, 16385, 0, "TLS_RECORD_LIMIT"},
        {22, 0, 16384, "none"},          {22, 0, 16385, "TLS_RECORD_LIMIT"},
        {21, 2, -1, "TLS_RECORD_LIMIT"}, {20, 1, 0, "TLS_RECORD_LIMIT"},
        {24, 1, 0, "TLS_RECORD_LIMIT"},  {21, 2, 0, "none"},
    };
    for (const auto& c : cases) {
        TLS13RecordCipher cipher(secret32, TLS13Suite::aes128);
        Bytes record;
        EXPECT_EQ(failure([&] { record = cipher.seal(Bytes(c.content, 0x61), c.type, c.padding); }), c.expected)
            << int(c.type) << " " << c.content << " " << c.padding;
        if (std::string(c.expected) != "none") {
            EXPECT_EQ(cipher.sequence(), 0u);
            continue;
        }
        const std::size_t bodyLength = c.content + 1 + static_cast<std::size_t>(c.padding) + 16;
        ASSERT_EQ(record.size(), 5 + bodyLength);
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 5),
                  (Bytes{0x17, 0x03, 0x03, static_cast<std::uint8_t>(bodyLength >> 8),
                         static_cast<std::uint8_t>(bodyLength)}));
        TLS13RecordCipher reader(secret32, TLS13Suite::aes128);
        const auto opened = reader.open(record);
        EXPECT_EQ(opened.type, c.type);
        EXPECT_EQ(opened.data, Bytes(c.content, 0x61));
    }
}

TEST(TLS13RecordCipher, OpeningRejectsMalformedRecordsBeforeDecryptingAndKeepsTheSequence) {
    TLS13RecordCipher writer(secret32, TLS13Suite::chacha);
    const Bytes good = writer.seal(Bytes{1, 2, 3}, tlsApplicationData);
    auto altered = [&](auto change) {
        Bytes record = good;
        change(record);
        return record;
    };
    const Bytes inner21(16, 0);  // 21 bytes: header and tag, nothing between
    struct Case {
        const char* what;
        Bytes record;
        const char* expected;
    };
    const Case cases[] = {
        {"21 bytes", Bytes{0x17, 0x03, 0x03, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         "TLS_RECORD"},
        {"length one short", altered([](Bytes& r) { r[4] -= 1; }), "TLS_RECORD"},
        {"length one long", altered([](Bytes& r) { r[4] += 1; }), "TLS_RECORD"},
        {"type 22 header", altered([](Bytes& r) { r[0] = 0x16; }), "TLS_RECORD"},
        {"version 0x0301", altered([](Bytes& r) { r[2] = 0x01; }), "TLS_RECORD"},
        {"16646 bytes",
         [] {
             Bytes r(16646, 0);
             r[0] = 0x17;
             r[1] = 3;
             r[2] = 3;
             r[3] = 0x41;
             r[4] = 0x01;
             return r;
         }(),
         "TLS_RECORD"},
        {"tampered tag", altered([](Bytes& r) { r.back() ^= 1; }), "AuthenticationFailure"},
        {"tampered ciphertext", altered([](Bytes& r) { r[5] ^= 0x80; }), "AuthenticationFailure"},
        {"only zeros", peerRecord(secret32, TLS13Suite::chacha, 0, Bytes(5, 0)), "TLS_INNER_RECORD"},
        {"inner type 20", peerRecord(secret32, TLS13Suite::chacha, 0, Bytes{1, 20}), "TLS_INNER_RECORD"},
        {"16385 content",
         peerRecord(secret32, TLS13Suite::chacha, 0,
                    [] {
                        Bytes inner(16386, 0x61);
                        inner.back() = 23;
                        return inner;
                    }()),
         "TLS_INNER_RECORD"},
        {"wrong sequence", peerRecord(secret32, TLS13Suite::chacha, 1, Bytes{1, 23}), "AuthenticationFailure"},
    };
    for (const auto& c : cases) {
        TLS13RecordCipher reader(secret32, TLS13Suite::chacha);
        EXPECT_EQ(failure([&] { reader.open(c.record); }), c.expected) << c.what;
        EXPECT_EQ(reader.sequence(), 0u) << c.what;
        EXPECT_EQ(reader.open(good).data, (Bytes{1, 2, 3})) << c.what;  // still usable at sequence 0
    }
}

TEST(TLS13RecordCipher, OpensPaddedRecordsAndTheLargestBody) {
    TLS13RecordCipher reader(secret32, TLS13Suite::aes128);
    Bytes padded = {'h', 'i', 22, 0, 0, 0, 0};
    auto opened = reader.open(peerRecord(secret32, TLS13Suite::aes128, 0, padded));
    EXPECT_EQ(opened.type, 22);
    EXPECT_EQ(toString(opened.data), "hi");
    // 16384 bytes of content, the type and 239 bytes of padding: a body of 16640.
    Bytes largest(16384, 0x62);
    largest.push_back(23);
    largest.resize(16384 + 1 + 239, 0);
    opened = reader.open(peerRecord(secret32, TLS13Suite::aes128, 1, largest));
    EXPECT_EQ(opened.data.size(), 16384u);
    EXPECT_EQ(reader.sequence(), 2u);
}

TEST(TLS13RecordCipher, NoncesFollowTheSequenceAndStopBeforeItWraps) {
    const auto suite = TLS13Suite::aes128;
    TLS13RecordCipher writer(secret32, suite);
    const Bytes first = writer.seal(Bytes{7}, tlsApplicationData);
    const Bytes second = writer.seal(Bytes{7}, tlsApplicationData);
    EXPECT_NE(first, second);
    // Each opens only as the peer's record at its own sequence number: the nonces
    // are the IV with 0 and 1 in the last byte.
    const Bytes key = TLS13Crypto::expand(secret32, "key", {}, 16, suite);
    const Bytes iv = TLS13Crypto::expand(secret32, "iv", {}, 12, suite);
    Bytes nonce1 = iv;
    nonce1[11] ^= 1;
    EXPECT_EQ(crypto::aeadOpen(crypto::AeadAlgorithm::aes128Gcm, key, iv, ByteView(first).first(5),
                               ByteView(first).subspan(5)),
              (Bytes{7, 23}));
    EXPECT_EQ(crypto::aeadOpen(crypto::AeadAlgorithm::aes128Gcm, key, nonce1, ByteView(second).first(5),
                               ByteView(second).subspan(5)),
              (Bytes{7, 23}));

    // High bytes of the sequence reach bytes 4-11 of the nonce.
    const std::uint64_t high = 0x0102030405060708;
    TLS13RecordCipher late(secret32, suite, high);
    const Bytes record = late.seal(Bytes{9}, tlsApplicationData);
    Bytes nonceHigh = iv;
    for (int i = 0; i < 8; ++i)
        nonceHigh[4 + i] ^= static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(crypto::aeadOpen(crypto::AeadAlgorithm::aes128Gcm, key, nonceHigh, ByteView(record).first(5),
                               ByteView(record).subspan(5)),
              (Bytes{9, 23}));

    TLS13RecordCipher last(secret32, suite, UINT64_MAX - 1);
    const Bytes finalRecord = last.seal(Bytes{1}, tlsApplicationData);
    EXPECT_EQ(last.sequence(), UINT64_MAX);
    EXPECT_EQ(failure([&] { last.seal(Bytes{1}, tlsApplicationData); }), "TLS_SEQUENCE_LIMIT");
    TLS13RecordCipher lastReader(secret32, suite, UINT64_MAX);
    EXPECT_EQ(failure([&] { lastReader.open(finalRecord); }), "TLS_SEQUENCE_LIMIT");
    TLS13RecordCipher penultimateReader(secret32, suite, UINT64_MAX - 1);
    EXPECT_EQ(penultimateReader.open(finalRecord).data, Bytes{1});
}

TEST(TLS13RecordCipher, KeyUpdateMovesToTheNextSecretAtSequenceZero) {
    for (TLS13Suite suite : allTLS13Suites) {
        const Bytes secret(hashLength(suite), 0x33);
        TLS13RecordCipher writer(secret, suite);
        TLS13RecordCipher reader(secret, suite);
        reader.open(writer.seal(Bytes{1}, tlsApplicationData));
        writer.update();
        EXPECT_EQ(writer.sequence(), 0u);
        EXPECT_EQ(writer.secret(),
                  TLS13Crypto::expand(secret, "traffic upd", {}, static_cast<long>(hashLength(suite)), suite));
        const Bytes updated = writer.seal(Bytes{2}, tlsApplicationData);
        EXPECT_EQ(failure([&] { TLS13RecordCipher(secret, suite, 1).open(updated); }), "AuthenticationFailure");
        TLS13RecordCipher fresh(writer.secret(), suite);
        EXPECT_EQ(fresh.open(updated).data, Bytes{2});
        reader.update();
        EXPECT_EQ(reader.open(updated).data, Bytes{2});
    }
}

TEST(TLS13RecordCipher, RefusesTrafficSecretsOfTheWrongLength) {
    EXPECT_EQ(failure([] { TLS13RecordCipher(Bytes(32, 1), TLS13Suite::aes256); }), "invalidProfile");
    EXPECT_EQ(failure([] { TLS13RecordCipher(Bytes(48, 1), TLS13Suite::aes128); }), "invalidProfile");
    EXPECT_EQ(failure([] { TLS13RecordCipher(Bytes(48, 1), TLS13Suite::aes256); }), "none");
    EXPECT_EQ(failure([] { TLS13RecordCipher(Bytes(31, 1), TLS13Suite::chacha); }), "invalidProfile");
}

TEST(TLSHandshake, FramesAndSplitsMessagesAtTheirLimits) {
    EXPECT_EQ(TLSHandshake(8, Bytes{0, 0}).encoded(), (Bytes{8, 0, 0, 2, 0, 0}));
    EXPECT_EQ(failure([] { TLSHandshake(11, Bytes(0x40000, 1)).encoded(); }), "none");
    EXPECT_EQ(failure([] { TLSHandshake(11, Bytes(0x40001, 1)).encoded(); }), "TLS_HANDSHAKE_LIMIT");

    const TLSHandshake a(1, Bytes{1, 2, 3});
    const TLSHandshake b(2, Bytes{});
    Bytes stream = a.encoded();
    b.encodeAppending(stream);

    TLSHandshake::Decoder byteByByte;
    const Bytes first = a.encoded();
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto messages = byteByByte.append(ByteView(first).subspan(i, 1));
        EXPECT_EQ(messages.size(), i + 1 == first.size() ? 1u : 0u);
        EXPECT_EQ(byteByByte.hasIncompleteMessage(), i + 1 != first.size());
        if (!messages.empty()) {
            EXPECT_EQ(messages[0], a);
        }
    }

    TLSHandshake::Decoder together;
    EXPECT_EQ(together.append(stream), (std::vector<TLSHandshake>{a, b}));
    EXPECT_FALSE(together.hasIncompleteMessage());

    TLSHandshake::Decoder oversized;
    EXPECT_EQ(failure([&] { oversized.append(Bytes{11, 0x04, 0x00, 0x01}); }), "TLS_HANDSHAKE_LIMIT");

    // 262,148 bytes may sit in the buffer (one whole largest message), one more may not.
    TLSHandshake::Decoder full;
    Bytes header = {11, 0x04, 0x00, 0x00};
    EXPECT_TRUE(full.append(header).empty());
    EXPECT_TRUE(full.append(Bytes(0x40000 - 1, 0)).empty());
    EXPECT_EQ(failure([&] { full.append(Bytes(2, 0)); }), "TLS_HANDSHAKE_LIMIT");
    EXPECT_EQ(full.append(Bytes(1, 0)).size(), 1u);  // nothing was buffered by the refused call
}
