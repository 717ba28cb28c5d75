#include <gtest/gtest.h>

#include <array>
#include <string>

#include "GuardDomain/TLS/TLSRecord.hpp"

namespace tovek {
namespace {

TEST(TLSRecordHeader, ReadsTheFiveBytesAndJudgesTypeVersionAndCompleteness) {
    EXPECT_FALSE(TLSRecordHeader::read(Bytes{0x17, 0x03, 0x03, 0x40}));
    EXPECT_FALSE(TLSRecordHeader::read(Bytes{}));

    struct Case {
        Bytes bytes;
        std::size_t length;
        bool knownType;
        bool tls13Version;
        bool legacyVersion;
    };
    const std::array<Case, 7> cases = {{
        {{0x17, 0x03, 0x03, 0x41, 0x00}, 0x4100, true, true, true},  // big-endian length
        {{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}, 1, true, true, true},
        {{0x13, 0x03, 0x03, 0x00, 0x00}, 0, false, true, true},       // below ChangeCipherSpec
        {{0x18, 0x03, 0x03, 0xFF, 0xFF}, 0xFFFF, false, true, true},  // above application data
        {{0x16, 0x03, 0x01, 0x02, 0x00}, 0x200, true, false, true},   // a ClientHello's 3.1
        {{0x16, 0x03, 0x00, 0x00, 0x05}, 5, true, false, false},      // SSL 3.0
        {{0x16, 0x03, 0x04, 0x00, 0x05}, 5, true, false, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(hexString(c.bytes));
        const auto header = TLSRecordHeader::read(c.bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->type, c.bytes[0]);
        EXPECT_EQ(header->length, c.length);
        EXPECT_EQ(header->size(), c.length + 5);
        EXPECT_EQ(header->hasKnownType(), c.knownType);
        EXPECT_EQ(header->hasTLS13Version(), c.tls13Version);
        EXPECT_EQ(header->hasLegacyVersion(), c.legacyVersion);
        EXPECT_FALSE(header->isCompleteIn(c.length + 4));
        EXPECT_TRUE(header->isCompleteIn(c.length + 5));
    }

    Bytes written(5);
    TLSRecordHeader::write(written.data(), tlsHandshake, tlsMaxRecordBody);
    EXPECT_EQ(written, (Bytes{0x16, 0x03, 0x03, 0x41, 0x00}));
}

}  // namespace
}  // namespace tovek
