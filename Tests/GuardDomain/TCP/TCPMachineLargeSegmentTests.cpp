// Large segments, for a device that cuts and joins TCP segments itself: the larger receive buffer announced
// with a window scale, and new download data leaving in segments of several segment sizes.

#include <gtest/gtest.h>

#include "TCPPeer.hpp"

using namespace tcptest;

namespace {

TEST(TCPMachineLargeSegments, ALargerReceiveBufferIsAnnouncedScaledOnlyToAnApplicationThatScales) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> offered;  // the application's window scale
        bool beforeBegin;
        std::optional<std::uint8_t> announced;
        std::size_t buffer;
    };
    const Case cases[] = {
        {"scaling application", 7, true, TCPMachine::largeReceiveShift, TCPMachine::largeReceiveCapacity},
        {"application without scaling", std::nullopt, true, std::nullopt, TCPMachine::receiveCapacity},
        {"asked after the SYN-ACK", 7, false, 0, TCPMachine::receiveCapacity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(5000, 1460, c.offered);
        if (c.beforeBegin) conn.machine.receiveLargeSegments();
        const Result synAck = conn.establish();
        if (!c.beforeBegin) conn.machine.receiveLargeSegments();
        ASSERT_EQ(synAck.packets.size(), 1u);
        EXPECT_EQ(synAck.packets[0].windowScale, c.announced);
        EXPECT_EQ(synAck.packets[0].window, 65535);  // a SYN's window is never scaled
        EXPECT_EQ(conn.machine.receiveBuffer(), c.buffer);

        // Four large segments at once: the buffer takes what it holds, the rest waits for the application.
        Result last;
        Bytes taken;
        for (int i = 0; i < 5; ++i) {
            last = conn.receive(conn.peer.send(0, pattern(60000, static_cast<std::size_t>(i) * 60000)));
            taken.insert(taken.end(), last.upstream.begin(), last.upstream.end());
        }
        EXPECT_EQ(taken, pattern(c.buffer, 0));
        ASSERT_FALSE(last.packets.empty());
        EXPECT_EQ(last.packets.back().window, 0);
        // Written upstream: the whole buffer is open again, in the announced scale.
        const Result opened = read(conn.machine.consumed(c.buffer));
        ASSERT_EQ(opened.packets.size(), 1u);
        EXPECT_EQ(std::size_t{opened.packets[0].window} << c.announced.value_or(0),
                  c.buffer >> c.announced.value_or(0) << c.announced.value_or(0));
    }
}

TEST(TCPMachineLargeSegments, NewDownloadDataLeavesInWholeSegmentSizesAndARetransmissionInOne) {
    struct Case {
        const char* name;
        bool large;
        std::size_t first;  // the first flight: the initial congestion window of ten segments
    };
    const Case cases[] = {{"one segment per packet", false, 1460}, {"large segments", true, 10 * 1460}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(5000, 1460, 7);
        if (c.large) conn.machine.sendLargeSegments(65535);
        conn.establish();
        const Result flight = conn.remote(200000, 0);
        ASSERT_FALSE(flight.packets.empty());
        std::size_t sent = 0;
        for (const auto& p : flight.packets) {
            EXPECT_TRUE(p.checksumValid);
            EXPECT_LE(p.payload.size(), c.first);
            sent += p.payload.size();
        }
        EXPECT_EQ(flight.packets[0].payload.size(), c.first);
        EXPECT_EQ(sent, 10u * 1460);
        // Nothing acknowledged: the timeout resends one segment from the first unacknowledged byte.
        const Result again = conn.tick(conn.machine.retransmissionTimeout() + 0.01);
        ASSERT_EQ(again.packets.size(), 1u);
        EXPECT_EQ(again.packets[0].seq, conn.iss + 1);
        EXPECT_EQ(again.packets[0].payload.size(), 1460u);
        // Acknowledged, the window grows and the next packets carry several segments each, never more than fit.
        const Result next = conn.ackTo(conn.iss + 1 + 10 * 1460, 1);
        for (const auto& p : next.packets) {
            EXPECT_LE(p.payload.size(), c.large ? 44u * 1460 : 1460u);
            EXPECT_EQ(c.large ? p.payload.size() % 1460 : 0u, 0u);
        }
    }
}

// The owner's shared upload budget: what lies beyond it is neither taken nor acknowledged and the window
// announced shrinks to it, so the application waits and sends again; once the budget has room, it arrives whole.
TEST(TCPMachineLargeSegments, UploadBeyondTheOwnersSharedRoomWaitsForTheApplicationToSendItAgain) {
    struct Case {
        const char* name;
        bool large;
        std::size_t room;
        std::size_t segment;
    };
    const Case cases[] = {
        {"room for the whole segment", false, 100000, 1400},
        {"room for part of the segment", false, 1000, 1400},
        {"no room at all", false, 0, 1400},
        {"large buffer, room below it", true, 100000, 60000},
        {"large buffer, no room", true, 0, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(5000, 1460, 7);
        if (c.large) conn.machine.receiveLargeSegments();
        conn.establish();
        const std::uint8_t shift = c.large ? TCPMachine::largeReceiveShift : 0;
        const std::size_t taken = std::min(c.room, c.segment);

        conn.machine.limitReceive(c.room);
        const Result first = conn.receive(conn.peer.send(0, pattern(c.segment, 0)));
        EXPECT_EQ(first.upstream, pattern(taken, 0));
        ASSERT_FALSE(first.packets.empty());
        EXPECT_EQ(first.packets.back().ack, conn.peer.isn() + 1 + taken);
        const std::size_t open = std::min(conn.machine.receiveBuffer(), c.room) - taken;
        EXPECT_EQ(std::size_t{first.packets.back().window} << shift, open >> shift << shift);

        // The budget has room again: the application's retransmission of the rest is taken.
        conn.machine.limitReceive(SIZE_MAX);
        if (taken == c.segment) continue;
        const Bytes rest = pattern(c.segment - taken, taken);
        const Result again =
            conn.receive(conn.peer.segment(TCPSegment::ack, conn.peer.isn() + 1 + static_cast<std::uint32_t>(taken),
                                           conn.peer.ackNumber, conn.peer.window, rest));
        EXPECT_EQ(again.upstream, rest);
        ASSERT_FALSE(again.packets.empty());
        EXPECT_EQ(again.packets.back().ack, conn.peer.isn() + 1 + c.segment);
    }
}

}  // namespace
