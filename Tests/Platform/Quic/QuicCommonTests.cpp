// The QUIC layer's pieces that need no peer: the stream send buffer ngtcp2 retransmits from, the
// usable datagram size, and the extra trust anchor's validation.

#include <gtest/gtest.h>

#include "Platform/Quic/QuicCommon.hpp"
#include "Platform/Quic/QuicConnection.hpp"

namespace tovek::platform::quic {
namespace {

std::string unsentText(StreamSendBuffer& buffer) {
    std::string text;
    auto unsent = buffer.unsent();
    for (std::size_t i = 0; i < unsent.count; ++i) {
        text.append(reinterpret_cast<const char*>(unsent.vectors[i].base), unsent.vectors[i].len);
    }
    return text;
}

TEST(StreamSendBuffer, KeepsBytesUntilAcknowledgedAndOffersOnlyTheUnsentOnes) {
    StreamSendBuffer buffer;
    buffer.append(toBytes("hello "));
    buffer.append(toBytes("quic"));
    buffer.append({});
    EXPECT_EQ(unsentText(buffer), "hello quic");
    EXPECT_TRUE(buffer.unsent().complete);
    const std::uint8_t* first = buffer.unsent().vectors[0].base;

    buffer.consumed(3, false);  // ngtcp2 took "hel"
    EXPECT_EQ(unsentText(buffer), "lo quic");
    EXPECT_EQ(buffer.unacknowledged(), 10u);
    buffer.append(toBytes("!"));
    EXPECT_EQ(buffer.unsent().vectors[0].base, first + 3) << "queued bytes never move while unacknowledged";

    buffer.consumed(8, false);
    EXPECT_FALSE(buffer.hasPending());
    buffer.acknowledged(0, 4);  // part of the first chunk: it stays
    EXPECT_EQ(buffer.unacknowledged(), 7u);
    buffer.acknowledged(6, 5);  // out of order: counts to its end
    EXPECT_EQ(buffer.unacknowledged(), 0u);
}

TEST(StreamSendBuffer, AcknowledgementsThatFreeChunksKeepTheUnsentBytesInPlace) {
    // The buffer remembers where the unsent bytes begin; freeing acknowledged chunks in front of them
    // must not move that place.
    StreamSendBuffer buffer;
    for (const char* piece : {"abc", "def", "ghi"}) {
        buffer.append(toBytes(piece));
    }
    struct Step {
        std::size_t consumed;
        std::uint64_t acknowledgedTo;
        const char* appended;
        const char* unsent;
    };
    const Step steps[] = {
        {4, 0, "", "efghi"},  // into the second chunk
        {0, 3, "", "efghi"},  // the first chunk goes
        {2, 3, "", "ghi"},    // the second is sent whole
        {0, 6, "", "ghi"},    // and goes
        {3, 6, "", ""},       // all sent
        {0, 6, "jk", "jk"},   // more behind what was sent
        {0, 9, "l", "jkl"},   // the last sent chunk goes while the new ones wait
        {1, 10, "", "kl"},    // into a chunk queued after the cursor reached the end
    };
    for (const Step& step : steps) {
        buffer.consumed(step.consumed, false);
        if (step.acknowledgedTo > 0) {
            buffer.acknowledged(0, step.acknowledgedTo);
        }
        if (*step.appended != '\0') {
            buffer.append(toBytes(step.appended));
        }
        EXPECT_EQ(unsentText(buffer), step.unsent) << "after taking " << step.consumed << ", acknowledging to "
                                                   << step.acknowledgedTo << ", adding '" << step.appended << "'";
    }
    EXPECT_EQ(buffer.unacknowledged(), 2u);
}

TEST(StreamSendBuffer, TheFinCountsAsSentOnlyWithTheLastByte) {
    StreamSendBuffer buffer;
    buffer.append(toBytes("abcdef"));
    buffer.queueFin();
    EXPECT_TRUE(buffer.hasPending());
    buffer.consumed(4, true);  // the packet filled up before the end: no FIN yet
    EXPECT_TRUE(buffer.hasPending());
    buffer.consumed(2, true);
    EXPECT_FALSE(buffer.hasPending());

    StreamSendBuffer finOnly;
    finOnly.queueFin();
    EXPECT_TRUE(finOnly.hasPending());
    EXPECT_EQ(finOnly.unsent().count, 0u);
    EXPECT_TRUE(finOnly.unsent().complete);
    finOnly.consumed(0, true);
    EXPECT_FALSE(finOnly.hasPending());
}

TEST(StreamSendBuffer, OffersAtMostItsVectorLimitAndSaysWhenThatIsNotAll) {
    StreamSendBuffer buffer;
    for (std::size_t i = 0; i < StreamSendBuffer::maxVectors + 3; ++i) {
        buffer.append(toBytes("x"));
    }
    auto unsent = buffer.unsent();
    EXPECT_EQ(unsent.count, StreamSendBuffer::maxVectors);
    EXPECT_FALSE(unsent.complete) << "a FIN must not ride on a partial offer";
}

TEST(UsableDatagramSize, FitsThePeersLimitAndOnePacket) {
    struct Case {
        std::uint64_t peerLimit;
        std::size_t udpPayload;
        std::size_t expected;
    };
    // Packet overhead with a 20-byte id: 1 + 20 + 4 + 16 = 41; frame overhead: 1 + the length varint.
    const Case cases[] = {
        {0, 1452, 0},          // the peer takes no datagrams
        {65'535, 1200, 1156},  // 1200 - 41 = 1159 = 1 + 2 + 1156
        {65'535, 1452, 1408},  // 1411 = 1 + 2 + 1408
        {100, 1452, 97},       // the peer's frame limit: 1 + 2 + 97 = 100 (98 would need 101)
        {66, 1452, 63},        // 63 still has a one-byte length: 1 + 1 + 63 = 65 <= 66; 64 needs 1 + 2 + 64
        {65'535, 41, 0},       // no room at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usableDatagramSize(c.peerLimit, c.udpPayload, 20), c.expected)
            << c.peerLimit << " / " << c.udpPayload;
    }
}

TEST(TrustAnchor, OnlyCertificateDataIsUsable) {
    EXPECT_FALSE(isUsableTrustAnchor({}));
    EXPECT_FALSE(isUsableTrustAnchor(asBytes("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")));
    EXPECT_FALSE(isUsableTrustAnchor(asBytes("\x30\x03\x02\x01\x01")));
    QuicOptions options;
    options.host = "127.0.0.1";
    options.extraTrustAnchor = toBytes("garbage");
    boost::asio::io_context io;
    try {
        QuicConnection::create(io.get_executor(), options);
        ADD_FAILURE() << "an unusable anchor was accepted";
    } catch (const QuicError& error) {
        EXPECT_EQ(error.kind(), QuicErrorKind::invalidArgument);
    }
}

}  // namespace
}  // namespace tovek::platform::quic
