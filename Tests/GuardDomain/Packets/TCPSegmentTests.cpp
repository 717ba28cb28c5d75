#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "KernelPackets.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::GuardError;
using tovek::IPPacket;
using tovek::TCPSegment;

namespace {

Bytes transportOf(const char* hex) {
    IPPacket packet(fromHex(hex));
    return Bytes(packet.payload().begin(), packet.payload().end());
}

// A 20-byte header with the given options (padded by the caller to whole words).
Bytes withOptions(Bytes options) {
    Bytes segment = transportOf(fixtures::v4Data);
    segment.resize(20);
    segment[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
    segment.insert(segment.end(), options.begin(), options.end());
    return segment;
}

}  // namespace

TEST(TCPSegment, ReadsTheKernelsSYNOptions) {
    struct Case {
        const char* packet;
        std::uint16_t sourcePort, destinationPort, mss;
        std::uint32_t sequence, timestamp;
        std::uint16_t window;
    };
    const Case cases[] = {
        {fixtures::v4SYN, 40003, 80, 536, 0xb3af86c2, 0xe6258684, 0xff70},
        {fixtures::v6SYN, 40013, 443, 1220, 0x6d44e539, 0xc53e50eb, 0xfc94},
    };
    for (const auto& c : cases) {
        Bytes transport = transportOf(c.packet);
        TCPSegment segment(transport);
        EXPECT_EQ(segment.sourcePort, c.sourcePort);
        EXPECT_EQ(segment.destinationPort, c.destinationPort);
        EXPECT_EQ(segment.sequenceNumber, c.sequence);
        EXPECT_EQ(segment.acknowledgementNumber, 0u);
        EXPECT_EQ(segment.flags, TCPSegment::syn);
        EXPECT_EQ(segment.headerLength, 40);
        EXPECT_EQ(segment.window, c.window);
        EXPECT_EQ(segment.maximumSegmentSize, c.mss);
        EXPECT_EQ(segment.windowScale, 10);
        EXPECT_TRUE(segment.sackPermitted);
        EXPECT_EQ(segment.timestamps, (TCPSegment::Timestamps{c.timestamp, 0}));
        EXPECT_TRUE(segment.payload.empty());
        EXPECT_EQ(segment.sequenceLength(), 1u);
    }

    Bytes data = transportOf(fixtures::v4Data);
    TCPSegment segment(data);
    EXPECT_EQ(segment.flags, TCPSegment::psh | TCPSegment::ack);
    EXPECT_EQ(segment.acknowledgementNumber, 1001u);
    EXPECT_EQ(tovek::toString(segment.payload), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(segment.maximumSegmentSize || segment.windowScale || segment.timestamps || segment.sackPermitted);
    Bytes fin = transportOf(fixtures::v4FIN);
    EXPECT_EQ(TCPSegment(fin).sequenceLength(), 1u);
}

TEST(TCPSegment, RefusesTruncatedAndMalformedHeaders) {
    Bytes syn = transportOf(fixtures::v4SYN);
    std::vector<Bytes> bad;
    for (std::size_t n = 0; n < syn.size(); ++n)
        bad.emplace_back(syn.begin(), syn.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::uint8_t words = 0; words < 5; ++words) {
        Bytes b = syn;
        b[12] = static_cast<std::uint8_t>(words << 4);
        bad.push_back(b);
    }
    bad.push_back(withOptions({2, 0, 0, 0}));               // option length 0
    bad.push_back(withOptions({1, 1, 2, 1}));               // option length 1
    bad.push_back(withOptions({1, 8, 10, 0, 0, 0, 0, 0}));  // runs past the header
    bad.push_back(withOptions({1, 1, 1, 3}));               // kind without length byte
    for (const auto& b : bad) {
        EXPECT_THROW(TCPSegment{b}, GuardError) << tovek::hexString(b);
        EXPECT_FALSE(TCPSegment::parse(b)) << tovek::hexString(b);
    }

    // The end of the option list stops reading; a known option of the wrong size is skipped.
    TCPSegment ended(withOptions({0, 2, 0, 0}));
    EXPECT_FALSE(ended.maximumSegmentSize);
    TCPSegment skipped(withOptions({2, 3, 5, 3, 3, 7, 1, 1}));
    EXPECT_FALSE(skipped.maximumSegmentSize);
    EXPECT_EQ(skipped.windowScale, 7);
    try {
        TCPSegment segment(ByteView(syn).first(19));
    } catch (const GuardError& e) {
        EXPECT_EQ(e.kind(), GuardError::Kind::invalidProfile);
    }
}
