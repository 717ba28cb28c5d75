// Opening a connection: which SYNs open one, the SYN-ACK, the segment size and window scale
// agreed, and when the SYN is answered.

#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "TCPPeer.hpp"

using namespace tcptest;
using tovek::GuardError;

namespace {

TEST(TCPMachineOpening, AcceptsExactlyTheSynsTheEngineAdmits) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        bool opens;
    };
    const Case cases[] = {
        {"bare SYN", SYN, true},
        {"ECN setup", SYN | ECE | CWR, true},
        {"SYN with PSH", SYN | PSH, true},
        {"SYN with URG", SYN | URG, true},
        {"SYN-ACK", SYN | ACK, false},
        {"SYN with RST", SYN | RST, false},
        {"SYN with FIN", SYN | FIN, false},
        {"plain ACK", ACK, false},
        {"no flags", 0, false},
    };
    Peer peer;
    Bytes mss = {2, 4, 0x05, 0xb4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = peer.segment(c.flags, 1000, 0, 65535, {}, mss);
        if (c.opens) {
            EXPECT_NO_THROW(TCPMachine(packet, 1, 1460));
        } else {
            EXPECT_THROW(TCPMachine(packet, 1, 1460), GuardError);
        }
    }
}

TEST(TCPMachineOpening, RefusesBrokenSynsAndTinyPayloads) {
    Peer peer;
    Bytes corrupt = peer.syn().bytes();
    corrupt.back() ^= 0x01;  // the last option byte: the TCP checksum no longer holds
    try {
        TCPMachine m(IPPacket(ByteView(corrupt)), 1, 1460);
        ADD_FAILURE() << "a SYN with a bad checksum opened a connection";
    } catch (const GuardError& e) {
        EXPECT_EQ(e.kind(), GuardError::Kind::invalidProfile);
    }
    EXPECT_THROW(TCPMachine(peer.syn(), 1, 63), GuardError);
    EXPECT_NO_THROW(TCPMachine(peer.syn(), 1, 64));
}

TEST(TCPMachineOpening, SynAckAcknowledgesTheSynAndAnnouncesOurLimits) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> shift;
        std::uint8_t extraFlags;
    };
    const Case cases[] = {
        {"no window scale", std::nullopt, 0}, {"window scale 7", 7, 0}, {"ECN setup SYN", 9, ECE | CWR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(false, 0x12345678);
        TCPMachine machine(peer.syn(1460, c.shift, c.extraFlags), 0xabcdef01, 1400);
        EXPECT_EQ(machine.state(), TCPMachine::State::synReceived);
        Result r = read(machine.begin(10));
        ASSERT_EQ(r.packets.size(), 1u);
        const Sent& s = r.packets[0];
        EXPECT_EQ(s.flags, SYN | ACK);  // no ECE: we do not agree to ECN
        EXPECT_EQ(s.seq, 0xabcdef01u);
        EXPECT_EQ(s.ack, 0x12345679u);
        EXPECT_EQ(s.window, 65535);
        EXPECT_EQ(s.mss, 1400);
        EXPECT_EQ(s.windowScale, c.shift ? std::optional<std::uint8_t>(0) : std::nullopt);
        EXPECT_FALSE(s.sackPermitted);
        EXPECT_FALSE(s.timestamps);
        EXPECT_TRUE(s.checksumValid);
        EXPECT_EQ(machine.peerWindowShift(), c.shift.value_or(0));
        EXPECT_EQ(machine.state(), TCPMachine::State::synAckSent);
    }
}

TEST(TCPMachineOpening, SegmentSizeIsTheSynsMssBoundedBelowAndCapped) {
    struct Case {
        std::optional<std::uint16_t> offered;
        std::size_t maximumPayload;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 1460, 536}, {40, 1460, 64},           {0, 1460, 64}, {9000, 1460, 1460}, {1200, 1460, 1200},
        {1460, 1200, 1200},        {std::nullopt, 300, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offered " << c.offered.value_or(0) << " cap " << c.maximumPayload);
        Connection conn(5000, c.offered, std::nullopt, c.maximumPayload);
        EXPECT_EQ(conn.machine.segmentSize(), c.expected);
        conn.establish();
        Result r = conn.remote(3 * c.expected + 1);
        ASSERT_FALSE(r.packets.empty());
        for (const auto& s : r.packets)
            EXPECT_LE(s.payload.size(), c.expected);
        EXPECT_EQ(r.packets[0].payload.size(), c.expected);
    }
}

TEST(TCPMachineOpening, BeginAnswersOnceAndRepeatedSynsOnlyAfterIt) {
    Connection conn;
    // A repeated SYN before begin() gets no answer: the owner has not decided yet.
    EXPECT_TRUE(conn.receive(conn.peer.syn(), 0).packets.empty());
    Result first = conn.begin(1);
    ASSERT_EQ(first.packets.size(), 1u);
    EXPECT_TRUE(conn.begin(1).packets.empty());
    // After it, each repeated SYN brings the SYN-ACK back.
    for (int i = 0; i < 2; ++i) {
        Result again = conn.receive(conn.peer.syn(), 1.5);
        ASSERT_EQ(again.packets.size(), 1u);
        EXPECT_EQ(again.packets[0].flags, SYN | ACK);
        EXPECT_EQ(again.packets[0].seq, first.packets[0].seq);
        EXPECT_EQ(again.packets[0].ack, conn.peer.isn() + 1);
    }
    conn.peer.ackNumber = conn.iss + 1;
    conn.receive(conn.peer.ack(), 1.6);
    EXPECT_EQ(conn.machine.state(), TCPMachine::State::established);
    // Once established, an old SYN is answered with a plain (challenge) ACK, not a SYN-ACK.
    Result late = conn.receive(conn.peer.syn(), 1.7);
    ASSERT_EQ(late.packets.size(), 1u);
    EXPECT_EQ(late.packets[0].flags, ACK);
    EXPECT_EQ(conn.machine.state(), TCPMachine::State::established);
}

TEST(TCPMachineOpening, FastOpenSynIsAnsweredForItsSynOnly) {
    Peer peer;
    Bytes early = tovek::toBytes("GET / HTTP/1.1\r\n\r\n");
    TCPMachine machine(peer.syn(1460, std::nullopt, 0, early), 7, 1460);
    Result synAck = read(machine.begin(0));
    ASSERT_EQ(synAck.packets.size(), 1u);
    EXPECT_EQ(synAck.packets[0].ack, peer.isn() + 1);  // the data is not acknowledged
    EXPECT_TRUE(synAck.upstream.empty());
    // The application sends the data again after the handshake, and it arrives once.
    peer.ackNumber = 8;
    Result r = read(machine.receive(peer.send(PSH, early), 0.1));
    EXPECT_EQ(r.upstream, early);
    EXPECT_EQ(r.upstreamActions, 1);
}

TEST(TCPMachineOpening, HandshakeAckMustAcknowledgeOurSyn) {
    Connection conn;
    conn.begin();
    conn.peer.ackNumber = conn.iss + 7;
    Result r = conn.receive(conn.peer.ack());
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].flags, RST);
    EXPECT_EQ(r.packets[0].seq, conn.iss + 7);
    EXPECT_EQ(conn.machine.state(), TCPMachine::State::synAckSent);
    conn.peer.ackNumber = conn.iss + 1;
    conn.receive(conn.peer.ack());
    EXPECT_EQ(conn.machine.state(), TCPMachine::State::established);
}

TEST(TCPMachineOpening, WorksOverIPv6) {
    Connection conn(77, 1440, 2, 1440, true);
    Result synAck = conn.establish();
    ASSERT_EQ(synAck.packets.size(), 1u);
    EXPECT_TRUE(synAck.packets[0].checksumValid);
    Bytes data = pattern(3000);
    Result up = conn.receive(conn.peer.send(PSH, data));
    EXPECT_EQ(up.upstream, data);
    ASSERT_EQ(up.packets.size(), 1u);
    EXPECT_EQ(up.packets[0].ack, conn.peer.next());
}

}  // namespace
