// Ending a connection: half-close in either order with the linger, upstream failure with and
// without pending data, abort, discard and resets from the application in every state.

#include <gtest/gtest.h>

#include "../Packets/PacketTestSupport.hpp"
#include "TCPPeer.hpp"

using namespace tcptest;
using State = TCPMachine::State;

namespace {

TEST(TCPMachineClosing, ApplicationClosesFirstAndStillReceivesEverything) {
    Connection conn;
    conn.establish();
    Result fin = conn.receive(conn.peer.send(FIN));
    EXPECT_TRUE(fin.endUpstream);
    EXPECT_EQ(fin.packets.at(0).ack, conn.peer.next());
    EXPECT_EQ(conn.machine.state(), State::applicationClosed);
    // A retransmitted FIN gives no second endUpstream.
    conn.peer.next() -= 1;
    Result again = conn.receive(conn.peer.send(FIN));
    EXPECT_FALSE(again.endUpstream);
    EXPECT_EQ(again.packets.at(0).ack, conn.peer.next());

    Result data = conn.remote(3000, 0.1);
    EXPECT_EQ(data.packets.size(), 3u);
    // The FIN follows the data at once: it needs no window.
    Result eof = read(conn.machine.remoteEOF(0.1));
    ASSERT_EQ(eof.packets.size(), 1u);
    EXPECT_EQ(eof.packets[0].flags, FIN | ACK);
    EXPECT_EQ(eof.packets[0].seq, conn.iss + 1 + 3000);
    EXPECT_EQ(conn.machine.state(), State::closing);
    EXPECT_TRUE(conn.ackTo(conn.iss + 1 + 3000, 0.2).kinds.empty());
    // Our FIN acknowledged: closed only after the linger, from tick, never for that very segment.
    Result last = conn.ackTo(conn.iss + 1 + 3001, 0.3);
    EXPECT_FALSE(last.closed);
    EXPECT_EQ(conn.machine.state(), State::lingering);
    EXPECT_FALSE(conn.tick(2.29).closed);
    Result done = conn.tick(2.3);
    EXPECT_TRUE(done.closed);
    EXPECT_TRUE(done.packets.empty());
}

TEST(TCPMachineClosing, UpstreamEndsFirstAndTheApplicationKeepsUploading) {
    Connection conn;
    conn.establish();
    // With a window of 50 bytes, the FIN waits behind the 50 bytes that do not fit yet.
    conn.peer.window = 50;
    conn.receive(conn.peer.ack());
    conn.remote(100, 0);
    Result eof = read(conn.machine.remoteEOF(0));
    EXPECT_TRUE(eof.packets.empty());
    Result fin = conn.ackTo(conn.iss + 51, 0.01);
    ASSERT_EQ(fin.packets.size(), 1u);
    EXPECT_EQ(fin.packets[0].flags, FIN | PSH | ACK);
    EXPECT_EQ(fin.packets[0].payload, pattern(50, 50));
    conn.ackTo(conn.iss + 102, 0.02);
    EXPECT_EQ(conn.machine.state(), State::upstreamClosed);

    Result up = conn.receive(conn.peer.send(PSH, pattern(500)), 0.03);
    EXPECT_EQ(up.upstream, pattern(500));
    Result end = conn.receive(conn.peer.send(FIN), 0.04);
    EXPECT_TRUE(end.endUpstream);
    EXPECT_FALSE(end.closed);
    ASSERT_EQ(end.packets.size(), 1u);
    EXPECT_EQ(end.packets[0].ack, conn.peer.next());
    // During the linger a repeated FIN is acknowledged again; a late segment changes nothing.
    conn.peer.next() -= 1;
    Result repeat = conn.receive(conn.peer.send(FIN), 1.0);
    ASSERT_EQ(repeat.packets.size(), 1u);
    EXPECT_EQ(repeat.packets[0].flags, ACK);
    EXPECT_EQ(repeat.packets[0].ack, conn.peer.next());
    EXPECT_TRUE(conn.tick(2.05).closed);
}

TEST(TCPMachineClosing, LostFinIsRetransmitted) {
    Connection conn;
    conn.establish();
    Result fin = read(conn.machine.remoteEOF(0));
    ASSERT_EQ(fin.packets.size(), 1u);
    Result again = conn.tick(conn.machine.retransmissionTimeout());
    ASSERT_EQ(again.packets.size(), 1u);
    EXPECT_EQ(again.packets[0].flags, FIN | ACK);
    EXPECT_EQ(again.packets[0].seq, fin.packets[0].seq);
}

TEST(TCPMachineClosing, UpstreamFailureWithNothingHeldResetsAtOnce) {
    struct Case {
        const char* name;
        bool begin;
        bool establish;
        bool deliverAndAck;
    };
    const Case cases[] = {{"before begin", false, false, false},
                          {"handshake pending", true, false, false},
                          {"established, nothing sent", true, true, false},
                          {"all delivered and acknowledged", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        if (c.establish) {
            conn.establish();
        } else if (c.begin) {
            conn.begin();
        }
        if (c.deliverAndAck) {
            conn.remote(500);
            conn.ackTo(conn.iss + 501);
        }
        Result r = read(conn.machine.remoteFailure(1));
        ASSERT_EQ(r.packets.size(), 1u);
        EXPECT_EQ(r.packets[0].flags, RST | ACK);
        EXPECT_EQ(r.packets[0].ack, conn.peer.next());
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(read(conn.machine.remoteFailure(1)).kinds.empty());
    }
}

TEST(TCPMachineClosing, UpstreamFailureDrainsHeldDataThenResets) {
    // Acknowledged within the deadline: the reset follows the last acknowledgement.
    Connection acked;
    acked.establish();
    acked.peer.window = 1000;
    acked.receive(acked.peer.ack());
    acked.remote(3000, 0);  // 1,000 in flight, 2,000 waiting
    Result fail = read(acked.machine.remoteFailure(0));
    EXPECT_FALSE(fail.closed);
    EXPECT_EQ(acked.machine.state(), State::draining);
    EXPECT_EQ(acked.machine.upstreamReceiveCapacity(), 262144u - 3000u);
    Result more = acked.ackTo(acked.iss + 1001, 1);
    ASSERT_EQ(more.packets.size(), 1u);
    EXPECT_EQ(more.packets[0].payload, pattern(1000, 1000));
    acked.ackTo(acked.iss + 2001, 2);
    Result end = acked.ackTo(acked.iss + 3001, 3);
    ASSERT_EQ(end.packets.size(), 1u);
    EXPECT_EQ(end.packets[0].flags, RST | ACK);  // never a FIN
    EXPECT_EQ(end.packets[0].seq, acked.iss + 3001);
    EXPECT_TRUE(end.closed);

    // Not acknowledged: the reset comes at the 5 s deadline, retransmissions meanwhile.
    Connection stuck;
    stuck.establish(10);
    stuck.remote(1000, 10);
    read(stuck.machine.remoteFailure(10));
    bool retransmitted = false;
    for (double t = 10.1; t < 14.95; t += 0.1) {
        Result r = stuck.tick(t);
        ASSERT_FALSE(r.closed) << t;
        for (const auto& s : r.packets)
            retransmitted |= s.payload.size() == 1000;
    }
    EXPECT_TRUE(retransmitted);
    Result deadline = stuck.tick(15.0);
    EXPECT_TRUE(deadline.closed);
    ASSERT_EQ(deadline.packets.size(), 1u);
    EXPECT_EQ(deadline.packets[0].flags, RST | ACK);
}

TEST(TCPMachineClosing, AbortResetsAtTheNextSequenceNumber) {
    Connection early;  // a refused connection: the reset acknowledges the SYN
    Result refused = read(early.machine.abort());
    ASSERT_EQ(refused.packets.size(), 1u);
    EXPECT_EQ(refused.packets[0].flags, RST | ACK);
    EXPECT_EQ(refused.packets[0].ack, early.peer.isn() + 1);
    EXPECT_EQ(refused.kinds, (std::vector<Kind>{Kind::packet, Kind::closed}));
    EXPECT_TRUE(read(early.machine.abort()).kinds.empty());
    EXPECT_TRUE(read(early.machine.begin(0)).kinds.empty());

    Connection running;
    running.establish();
    running.remote(2000);
    running.receive(running.peer.send(PSH, pattern(10)));
    Result r = read(running.machine.abort());
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].seq, running.iss + 2001);
    EXPECT_EQ(r.packets[0].ack, running.peer.next());
    EXPECT_TRUE(r.closed);
}

TEST(TCPMachineClosing, DiscardSendsNothingEver) {
    Connection conn;
    conn.establish();
    conn.remote(5000);
    conn.machine.discard();
    EXPECT_EQ(conn.machine.state(), State::closed);
    EXPECT_TRUE(conn.tick(100).kinds.empty());
    EXPECT_TRUE(conn.receive(conn.peer.send(PSH, pattern(10))).kinds.empty());
    EXPECT_TRUE(read(conn.machine.abort()).kinds.empty());
    EXPECT_TRUE(read(conn.machine.remoteFailure(1)).kinds.empty());
    EXPECT_TRUE(read(conn.machine.consumed(0)).kinds.empty());
}

TEST(TCPMachineClosing, ResetIsTakenOnlyAtTheExpectedSequenceNumber) {
    enum class Phase { beforeBegin, synAckSent, established, lingering };
    const Phase phases[] = {Phase::beforeBegin, Phase::synAckSent, Phase::established, Phase::lingering};
    for (Phase phase : phases) {
        SCOPED_TRACE(static_cast<int>(phase));
        Connection conn;
        if (phase != Phase::beforeBegin) conn.begin();
        if (phase == Phase::established || phase == Phase::lingering) {
            conn.peer.ackNumber = conn.iss + 1;
            conn.receive(conn.peer.ack());
        }
        if (phase == Phase::lingering) {
            conn.machine.remoteEOF(0);
            conn.peer.ackNumber = conn.iss + 2;
            conn.receive(conn.peer.send(FIN));
            ASSERT_EQ(conn.machine.state(), State::lingering);
        }
        const std::uint32_t expected = conn.peer.next();
        // Outside the window: ignored without a word.
        Result far = conn.receive(conn.peer.segment(RST, expected + 70000, 0, 0));
        EXPECT_TRUE(far.kinds.empty());
        // In the window but not exact: a challenge ACK where TCP is synchronised, no close.
        Result near = conn.receive(conn.peer.segment(RST, expected + 100, 0, 0));
        EXPECT_FALSE(near.closed);
        if (phase == Phase::synAckSent || phase == Phase::established) {
            ASSERT_EQ(near.packets.size(), 1u);
            EXPECT_EQ(near.packets[0].flags, ACK);
            EXPECT_EQ(near.packets[0].ack, expected);
        }
        // Exact: closed at once, with nothing sent back.
        Result hit = conn.receive(conn.peer.segment(RST | ACK, expected, conn.iss + 1, 0));
        EXPECT_TRUE(hit.closed);
        EXPECT_TRUE(hit.packets.empty());
        EXPECT_EQ(conn.machine.state(), State::closed);
    }
}

// A flood of resets in the window or of SYNs, forged or not: at most 10 challenge ACKs in any 5 s
// of the owner's time, the first ones answered at once, and the exact reset still taken.
TEST(TCPMachineClosing, ChallengeAcksAreRateLimited) {
    struct Case {
        const char* name;
        bool syn;
        bool lingering;
    };
    const Case cases[] = {{"resets in the window", false, false},
                          {"SYNs once established", true, false},
                          {"SYNs while lingering", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        conn.establish();
        if (c.lingering) {
            conn.machine.remoteEOF(0);
            conn.peer.ackNumber = conn.iss + 2;
            conn.receive(conn.peer.send(FIN));
            ASSERT_EQ(conn.machine.state(), State::lingering);
        }
        const std::uint32_t expected = conn.peer.next();
        auto flood = [&](double at) {
            return conn.receive(c.syn ? conn.peer.syn() : conn.peer.segment(RST, expected + 100, 0, 0), at);
        };
        std::vector<double> sentAt;
        for (int i = 0; i < 100000; ++i) {  // 100,000 in 100 s
            const double at = i * 0.001;
            Result r = flood(at);
            ASSERT_FALSE(r.closed);
            for (const auto& s : r.packets) {
                ASSERT_EQ(s.flags, ACK);
                ASSERT_EQ(s.ack, expected);
            }
            if (i < 10) {
                EXPECT_EQ(r.packets.size(), 1u) << i;
            }
            sentAt.insert(sentAt.end(), r.packets.size(), at);
        }
        EXPECT_GE(sentAt.size(), 10u * 20);
        EXPECT_LE(sentAt.size(), 10u * 21);
        for (std::size_t i = 10; i < sentAt.size(); ++i) {
            ASSERT_GE(sentAt[i] - sentAt[i - 10], 5.0 - 1e-9) << "11 challenge ACKs within 5 s, up to " << sentAt[i];
        }
        // After a quiet spell the budget is back. The interval slides: at 205 only the ACK of 200 has
        // aged out of it, and time that steps back buys nothing.
        auto answered = [&](int count, double at) {
            std::size_t acks = 0;
            for (int i = 0; i < count; ++i)
                acks += flood(at).packets.size();
            return acks;
        };
        EXPECT_EQ(answered(1, 200), 1u);
        EXPECT_EQ(answered(20, 204.9), 9u);
        EXPECT_EQ(answered(20, 150), 0u);
        EXPECT_EQ(answered(20, 205), 1u);
        Result hit = conn.receive(conn.peer.segment(RST | ACK, expected, conn.iss + 2, 0), 206);
        EXPECT_TRUE(hit.closed);
        EXPECT_TRUE(hit.packets.empty());
    }
}

TEST(TCPMachineClosing, SegmentsOfAnotherConnectionAreIgnored) {
    Connection conn;
    conn.establish();
    Bytes other = conn.peer.send(PSH, pattern(10)).bytes();
    tovek::wire::store16(other.data() + 20, 40001);  // another source port (checksum aside)
    EXPECT_TRUE(conn.receive(IPPacket(ByteView(other))).kinds.empty());
    Bytes truncated = conn.peer.ack().bytes();
    truncated.resize(30);
    truncated[3] = 30;
    EXPECT_NO_THROW(conn.receive(IPPacket(ByteView(fixtures::resealIPv4(truncated)))));
}

}  // namespace
