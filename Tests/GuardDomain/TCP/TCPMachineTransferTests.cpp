// Moving bytes: upload in order within our window, download within the application's window,
// retransmission, fast retransmit, zero-window probes, the download limit and wrap-around.

#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Support/CountingHeap.hpp"
#include "TCPPeer.hpp"

using namespace tcptest;
using tovek::GuardError;

namespace {

void expectBufferLimit(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "expected TCP_BUFFER_LIMIT";
    } catch (const GuardError& e) {
        EXPECT_EQ(e.serverCode(), "TCP_BUFFER_LIMIT");
    }
}

TEST(TCPMachineUpload, DataIsDeliveredInOrderAndHeldBeyondAHole) {
    Connection conn;
    conn.establish();
    std::uint32_t start = conn.peer.next();
    Bytes a = pattern(1000), b = pattern(1000, 1000), c = pattern(1000, 2000);

    Result first = conn.receive(conn.peer.send(PSH, a));
    EXPECT_EQ(first.upstream, a);
    EXPECT_EQ(first.upstreamActions, 1);
    ASSERT_EQ(first.packets.size(), 1u);
    EXPECT_EQ(first.packets[0].ack, start + 1000);

    // c arrives before b: nothing is delivered, the ACK repeats where the hole starts.
    IPPacket bPacket = conn.peer.send(PSH, b);
    IPPacket cPacket = conn.peer.send(PSH, c);
    for (int i = 0; i < 2; ++i) {
        Result early = conn.receive(cPacket);
        EXPECT_TRUE(early.upstream.empty());
        ASSERT_EQ(early.packets.size(), 1u);
        EXPECT_EQ(early.packets[0].ack, start + 1000);
    }

    // b fills the hole: b and the held c follow, once each, in order.
    Result fill = conn.receive(bPacket);
    EXPECT_EQ(fill.upstreamActions, 2);
    Bytes bc = b;
    bc.insert(bc.end(), c.begin(), c.end());
    EXPECT_EQ(fill.upstream, bc);
    ASSERT_EQ(fill.packets.size(), 1u);
    EXPECT_EQ(fill.packets[0].ack, start + 3000);
    EXPECT_TRUE(conn.receive(cPacket).upstream.empty());

    // A segment overlapping what was delivered gives only its new part.
    conn.peer.next() = start + 2500;
    Result overlap = conn.receive(conn.peer.send(PSH, pattern(1000, 2500)));
    EXPECT_EQ(overlap.upstream, pattern(500, 3000));
    EXPECT_EQ(overlap.packets.at(0).ack, start + 3500);
}

// One-byte segments beyond a one-byte hole, crafted to cost the most per byte held, then the
// bytes that fill the holes. What is held costs a window whatever the number of pieces, and each
// filling segment costs a few allocations however much it releases.
TEST(TCPMachineUpload, PiecesBeyondAHoleCostAWindowWhateverTheirNumber) {
    constexpr std::uint32_t last = 65534;  // the window holds rcv.nxt + 0 ... + 65,534
    struct Case {
        const char* name;
        std::vector<std::uint32_t> held;  // offsets from rcv.nxt, in the order sent
        std::uint32_t clientIsn = 1000;
    };
    std::vector<std::uint32_t> descending, ascending, everyOther;
    for (std::uint32_t k = last; k >= 1; --k)
        descending.push_back(k);
    for (std::uint32_t k = 1; k <= last; ++k)
        ascending.push_back(k);
    for (std::uint32_t k = last; k >= 2; k -= 2)
        everyOther.push_back(k);
    const Case cases[] = {{"descending", descending},
                          {"ascending", ascending},
                          {"every other byte", everyOther},
                          {"descending across the wrap of sequence numbers", descending, 0xffff8000u}};
    const Bytes content = pattern(last + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(5000, 1460, std::nullopt, 1460, false, c.clientIsn);
        conn.establish();
        const std::uint32_t start = conn.peer.next();
        auto byteAt = [&](std::uint32_t k) {
            return conn.peer.segment(ACK, start + k, conn.iss + 1, 65535, ByteView(content).subspan(k, 1));
        };
        Bytes delivered;
        delivered.reserve(content.size());  // the test's own copy, counted in the base
        const std::size_t base = tovek::testsupport::heapInUse();
        std::size_t peak = 0;
        bool held = false;
        for (std::uint32_t k : c.held) {
            IPPacket p = byteAt(k);
            auto actions = conn.machine.receive(p, 0);
            peak = std::max(peak, tovek::testsupport::heapInUse() - base);
            Result r = read(actions);
            held = r.upstream.empty() && r.packets.size() == 1 && r.packets[0].ack == start;
            if (!held) break;  // each one is held and answered with a duplicate ACK
        }
        EXPECT_TRUE(held);
        EXPECT_LE(peak, 2 * TCPMachine::receiveCapacity);

        // The holes, in order: each filling byte releases everything up to the next hole.
        std::size_t mostAllocations = 0, mostActions = 0;
        while (delivered.size() < content.size()) {
            IPPacket p = byteAt(static_cast<std::uint32_t>(delivered.size()));
            const std::size_t before = tovek::testsupport::heapAllocations();
            auto actions = conn.machine.receive(p, 0);
            mostAllocations = std::max(mostAllocations, tovek::testsupport::heapAllocations() - before);
            std::size_t handedOver = 0;  // the bytes going upstream are the owner's now
            for (const auto& a : actions)
                handedOver += a.kind == Kind::upstream ? a.bytes.capacity() : 0;
            peak = std::max(peak, tovek::testsupport::heapInUse() - base - handedOver);
            Result r = read(actions);
            mostActions = std::max<std::size_t>(mostActions, static_cast<std::size_t>(r.upstreamActions));
            ASSERT_FALSE(r.upstream.empty()) << "the hole at " << delivered.size() << " released nothing";
            delivered.insert(delivered.end(), r.upstream.begin(), r.upstream.end());
            ASSERT_EQ(r.packets.size(), 1u);
            ASSERT_EQ(r.packets[0].ack, start + static_cast<std::uint32_t>(delivered.size()));
        }
        EXPECT_TRUE(delivered == content) << delivered.size() << " of " << content.size() << " bytes";
        EXPECT_EQ(conn.machine.receiveWindow(), 0);
        EXPECT_LE(peak, 2 * TCPMachine::receiveCapacity);
        EXPECT_LE(mostActions, 2u);       // the filling byte, then what it released
        EXPECT_LE(mostAllocations, 16u);  // never one per piece
        // Nothing is held once everything is delivered: the buffer goes at the next tick.
        conn.tick(0.1);
        EXPECT_LE(tovek::testsupport::heapInUse() - base, 1024u);
    }
}

TEST(TCPMachineUpload, HeldDataStopsAtTheWindowEdgeAndAtAHeldFin) {
    // 60,000 bytes unconsumed leave a window of 5,535: a held segment crossing its edge keeps
    // only what lies inside, and loses its FIN.
    Connection edge;
    edge.establish();
    const std::uint32_t start = edge.peer.next();
    for (std::size_t sent = 0; sent < 60000; sent += 1000)
        edge.receive(edge.peer.send(0, pattern(1000, sent)));
    Result early =
        edge.receive(edge.peer.segment(ACK | FIN, start + 61000, edge.iss + 1, 65535, pattern(10000, 61000)));
    EXPECT_TRUE(early.upstream.empty());
    EXPECT_EQ(early.packets.at(0).ack, start + 60000);
    Result fill = edge.receive(edge.peer.send(0, pattern(1000, 60000)));
    EXPECT_EQ(fill.upstream, pattern(5535, 60000));
    EXPECT_FALSE(fill.endUpstream);
    EXPECT_EQ(fill.packets.at(0).ack, start + 65535);
    EXPECT_EQ(fill.packets.at(0).window, 0);

    // A FIN beyond a hole ends the stream where it stands once the hole fills; bytes sent beyond
    // it are never delivered.
    Connection fin;
    fin.establish();
    const std::uint32_t s = fin.peer.next();
    fin.receive(fin.peer.segment(ACK, s + 2500, fin.iss + 1, 65535, pattern(500, 2500)));
    fin.receive(fin.peer.segment(ACK | FIN, s + 1000, fin.iss + 1, 65535, pattern(1000, 1000)));
    Result end = fin.receive(fin.peer.segment(ACK, s, fin.iss + 1, 65535, pattern(1000)));
    EXPECT_EQ(end.upstream, pattern(2000));
    EXPECT_TRUE(end.endUpstream);
    EXPECT_EQ(end.packets.at(0).ack, s + 2001);
    EXPECT_EQ(fin.machine.state(), TCPMachine::State::applicationClosed);
}

TEST(TCPMachineUpload, ReceiveWindowShrinksUntilConsumedAndNeverAcceptsMore) {
    Connection conn;
    conn.establish();
    const std::uint32_t start = conn.peer.next();
    // Fill 65,000 of the 65,535 bytes without consuming anything.
    std::size_t sent = 0;
    Result last;
    while (sent < 65000) {
        last = conn.receive(conn.peer.send(0, pattern(1000, sent)));
        sent += 1000;
    }
    EXPECT_EQ(last.packets.back().window, 535);
    EXPECT_EQ(conn.machine.receiveWindow(), 535);

    // 1,000 more bytes: only the 535 inside the window are taken and acknowledged.
    Result edge = conn.receive(conn.peer.send(0, pattern(1000, sent)));
    EXPECT_EQ(edge.upstream.size(), 535u);
    EXPECT_EQ(edge.packets.at(0).ack, start + 65535);
    EXPECT_EQ(edge.packets.at(0).window, 0);

    // With the window closed, further data is not acceptable: an ACK with window 0, nothing delivered.
    conn.peer.next() = start + 65535;
    Result closedWindow = conn.receive(conn.peer.send(0, pattern(100)));
    EXPECT_TRUE(closedWindow.upstream.empty());
    ASSERT_EQ(closedWindow.packets.size(), 1u);
    EXPECT_EQ(closedWindow.packets[0].ack, start + 65535);
    EXPECT_EQ(closedWindow.packets[0].window, 0);

    // Consuming more than was handed out is refused.
    expectBufferLimit([&] { conn.machine.consumed(65536); });

    // Reopening by less than a segment is no news (no silly window) ...
    EXPECT_TRUE(read(conn.machine.consumed(100)).packets.empty());
    // ... until the window takes a whole segment again.
    Result update = read(conn.machine.consumed(1400));
    ASSERT_EQ(update.packets.size(), 1u);
    EXPECT_EQ(update.packets[0].window, 1500);
    EXPECT_EQ(update.packets[0].ack, start + 65535);
    EXPECT_TRUE(read(conn.machine.consumed(1000)).packets.empty());
    Result grown = read(conn.machine.consumed(460));
    ASSERT_EQ(grown.packets.size(), 1u);
    EXPECT_EQ(grown.packets[0].window, 2960);
    // Consuming the rest at once reopens the whole window.
    Result all = read(conn.machine.consumed(65535 - 2960));
    ASSERT_EQ(all.packets.size(), 1u);
    EXPECT_EQ(all.packets[0].window, 65535);
}

TEST(TCPMachineDownload, SegmentsFollowThePeersScaledWindow) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> shift;
        std::uint16_t windowField;
        std::size_t expectedBytes;
    };
    const Case cases[] = {
        {"unscaled 3000", std::nullopt, 3000, 3000},
        {"shift 4: field 200 is 3200 bytes", 4, 200, 3200},
        {"shift 14 is the largest: field 1 is 16384", 15, 1, 14600},  // then the congestion window limits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(5000, 1460, c.shift);
        conn.machine.begin(0);
        conn.peer.ackNumber = conn.iss + 1;
        conn.peer.window = c.windowField;
        conn.receive(conn.peer.ack());
        Result r = conn.remote(100000);
        std::size_t total = 0;
        std::uint32_t expectSeq = conn.iss + 1;
        for (const auto& s : r.packets) {
            EXPECT_EQ(s.seq, expectSeq);
            EXPECT_LE(s.payload.size(), 1460u);
            EXPECT_EQ(s.payload, pattern(s.payload.size(), total));
            expectSeq += static_cast<std::uint32_t>(s.payload.size());
            total += s.payload.size();
        }
        EXPECT_EQ(total, c.expectedBytes);
    }
}

TEST(TCPMachineDownload, AckedBytesFreeTheBufferAndTheLimitCanGrowOnce) {
    Connection conn;
    conn.establish();
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 262144u);
    conn.remote(200000);
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 62144u);
    expectBufferLimit([&] { conn.machine.remoteData(pattern(62145), 0); });
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 62144u);  // nothing was queued
    conn.remote(62144);
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 0u);

    // The application acknowledges the first 14,600 bytes (the initial congestion window).
    conn.ackTo(conn.iss + 1 + 14600);
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 14600u);

    EXPECT_TRUE(conn.machine.expandDownloadBuffer());
    EXPECT_EQ(conn.machine.downloadLimit(), 524288u);
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 14600u + 262144u);
    EXPECT_FALSE(conn.machine.expandDownloadBuffer());

    Connection closed;
    closed.machine.discard();
    EXPECT_FALSE(closed.machine.expandDownloadBuffer());
    EXPECT_EQ(closed.machine.upstreamReceiveCapacity(), 0u);
}

TEST(TCPMachineDownload, EverythingArrivesInOrderThroughAWindowThatOpensSlowly) {
    // Data queued before the handshake completes, then a peer that acknowledges and reopens
    // 2,000 bytes at a time: all bytes leave once, in order.
    Connection conn;
    conn.begin();
    Result before = conn.remote(50000);
    EXPECT_TRUE(before.packets.empty());
    conn.peer.window = 2000;
    conn.peer.ackNumber = conn.iss + 1;
    Bytes received;
    Result r = conn.receive(conn.peer.ack(), 0.01);
    double now = 0.01;
    while (received.size() < 50000) {
        ASSERT_FALSE(r.packets.empty()) << "stalled at " << received.size();
        for (const auto& s : r.packets) {
            ASSERT_EQ(s.seq, conn.iss + 1 + received.size());
            received.insert(received.end(), s.payload.begin(), s.payload.end());
        }
        now += 0.01;
        r = conn.ackTo(conn.iss + 1 + static_cast<std::uint32_t>(received.size()), now);
    }
    EXPECT_EQ(received, pattern(50000));
}

TEST(TCPMachineTimers, RetransmissionBacksOffAndGivesUpWithAReset) {
    Connection conn;
    conn.establish();
    Result sent = conn.remote(1000, 0);
    ASSERT_EQ(sent.packets.size(), 1u);
    // The handshake took no time: the estimate sits at its floor.
    double interval = conn.machine.retransmissionTimeout();
    EXPECT_DOUBLE_EQ(interval, 0.2);
    double at = 0;
    for (int i = 1; i <= TCPMachine::dataRetransmissions; ++i) {
        at += interval;
        EXPECT_TRUE(conn.tick(at - 0.01).packets.empty()) << "retransmission " << i << " came early";
        Result r = conn.tick(at);
        ASSERT_EQ(r.packets.size(), 1u) << "retransmission " << i;
        EXPECT_EQ(r.packets[0].seq, conn.iss + 1);
        EXPECT_EQ(r.packets[0].payload, sent.packets[0].payload);
        EXPECT_FALSE(r.closed);
        interval = std::min(interval * 2, 30.0);
    }
    Result end = conn.tick(at + interval);
    ASSERT_EQ(end.packets.size(), 1u);
    EXPECT_EQ(end.packets[0].flags, RST | ACK);
    EXPECT_EQ(end.packets[0].seq, conn.iss + 1001);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.kinds.back(), Kind::closed);
    EXPECT_TRUE(conn.tick(at + 100).kinds.empty());
}

TEST(TCPMachineTimers, UnansweredSynAckIsRepeatedFiveTimes) {
    Connection conn;
    conn.begin(0);
    double at = 0, interval = 1;
    for (int i = 0; i < TCPMachine::synAckRetransmissions; ++i) {
        at += interval;
        Result r = conn.tick(at);
        ASSERT_EQ(r.packets.size(), 1u);
        EXPECT_EQ(r.packets[0].flags, SYN | ACK);
        interval *= 2;
    }
    Result end = conn.tick(at + interval);
    EXPECT_TRUE(end.closed);
    ASSERT_EQ(end.packets.size(), 1u);
    EXPECT_EQ(end.packets[0].flags, RST | ACK);
    EXPECT_EQ(end.packets[0].ack, conn.peer.isn() + 1);
}

TEST(TCPMachineTimers, RoundTripSamplesSetTheTimeoutButNeverFromRetransmissions) {
    // A fresh segment acknowledged after 50 ms brings the timeout down to its 0.2 s floor.
    Connection quick;
    quick.establish(0);
    quick.remote(1000, 1.0);
    quick.ackTo(quick.iss + 1001, 1.05);
    EXPECT_NEAR(quick.machine.retransmissionTimeout(), 0.2, 1e-9);

    // Karn: an acknowledgement of a retransmitted segment is no sample (the handshake itself
    // took a retransmitted SYN-ACK, so nothing has been sampled at all).
    Connection karn;
    karn.begin(0);
    karn.tick(1.0);  // SYN-ACK again
    karn.peer.ackNumber = karn.iss + 1;
    karn.receive(karn.peer.ack(), 1.01);
    karn.remote(1000, 2.0);
    karn.tick(3.0);  // retransmitted
    karn.ackTo(karn.iss + 1001, 3.01);
    EXPECT_DOUBLE_EQ(karn.machine.retransmissionTimeout(), 1.0);
}

TEST(TCPMachineTimers, ThreeDuplicateAcksRetransmitBeforeTheTimer) {
    Connection conn;
    conn.establish();
    Result burst = conn.remote(1460 * 6, 0);
    ASSERT_EQ(burst.packets.size(), 6u);
    // The first segment was lost; the others each bring a duplicate ACK.
    const std::uint32_t hole = conn.iss + 1;
    EXPECT_TRUE(conn.ackTo(hole, 0.01).packets.empty());
    EXPECT_TRUE(conn.ackTo(hole, 0.02).packets.empty());
    Result third = conn.ackTo(hole, 0.03);
    ASSERT_FALSE(third.packets.empty());
    EXPECT_EQ(third.packets[0].seq, hole);
    EXPECT_EQ(third.packets[0].payload, burst.packets[0].payload);
    // A partial acknowledgement (up to the third segment) retransmits the next hole at once.
    Result partial = conn.ackTo(hole + 2 * 1460, 0.04);
    ASSERT_FALSE(partial.packets.empty());
    EXPECT_EQ(partial.packets[0].seq, hole + 2 * 1460);
}

TEST(TCPMachineTimers, ZeroWindowIsProbedForAsLongAsTheApplicationAnswers) {
    Connection conn;
    conn.establishWithWindowShut();
    EXPECT_TRUE(conn.remote(5000, 0).packets.empty());

    double at = 0, interval = 1;
    for (int i = 0; i < 12; ++i) {  // more than the retransmission limit: answered probes never give up
        at += interval;
        EXPECT_TRUE(conn.tick(at - 0.001).packets.empty());
        Result probe = conn.tick(at);
        ASSERT_EQ(probe.packets.size(), 1u) << "probe " << i;
        EXPECT_EQ(probe.packets[0].seq, conn.iss + 1);
        EXPECT_EQ(probe.packets[0].payload.size(), 1u);
        EXPECT_FALSE(probe.closed);
        conn.ackTo(conn.iss + 1, at);  // still closed
        interval = std::min(interval * 2, 30.0);
    }
    // The window opens: the data flows from the first byte.
    conn.peer.window = 65535;
    Result open = conn.ackTo(conn.iss + 1, at + 0.1);
    ASSERT_FALSE(open.packets.empty());
    EXPECT_EQ(open.packets[0].seq, conn.iss + 1);
    EXPECT_EQ(open.packets[0].payload, pattern(1460));
}

// The application answers each probe of its closed window with snd.una and the same zero window,
// which looks like a duplicate ACK once the probe byte is out. Counted as one, the third answer
// would retransmit a segment into the closed window and every later one inflate the congestion
// window, released in one burst when the window opens.
TEST(TCPMachineTimers, AnswersToZeroWindowProbesAreNoDuplicateAcks) {
    Connection conn;
    conn.establishWithWindowShut();
    conn.remote(200000, 0);
    int probes = 0;
    for (int t = 1; t <= 36000; ++t) {  // an hour in the owner's ticks of 0.1 s
        const double at = t * 0.1;
        Result r = conn.tick(at);
        if (r.packets.empty()) continue;
        ++probes;
        ASSERT_EQ(r.packets.size(), 1u);
        ASSERT_EQ(r.packets[0].seq, conn.iss + 1);
        ASSERT_EQ(r.packets[0].payload.size(), 1u);
        Result answer = conn.ackTo(conn.iss + 1, at);
        ASSERT_TRUE(answer.packets.empty()) << "the answer to probe " << probes << " brought a segment";
    }
    EXPECT_GT(probes, 100);
    // The window opens: what the congestion window allowed before it closed leaves, and no more.
    conn.peer.window = 65535;
    Result open = conn.ackTo(conn.iss + 1, 3600.05);
    ASSERT_FALSE(open.packets.empty());
    EXPECT_EQ(open.packets[0].seq, conn.iss + 1);
    std::size_t burst = 0;
    for (const auto& s : open.packets)
        burst += s.payload.size();
    EXPECT_EQ(burst, 14600u);
}

// Three ACKs of snd.una start a fast retransmit only when they are duplicates as congestion
// control counts them: no data, no FIN, the window unchanged (and open).
TEST(TCPMachineTimers, OnlyTrueDuplicateAcksStartAFastRetransmit) {
    enum class Kind { bare, withData, withFin, windowChanging, windowShut };
    struct Case {
        const char* name;
        Kind kind;
        bool retransmits;
    };
    const Case cases[] = {{"bare, same window", Kind::bare, true},
                          {"carrying data", Kind::withData, false},
                          {"carrying a FIN (and its repeats)", Kind::withFin, false},
                          {"each with another window", Kind::windowChanging, false},
                          {"the window shut with data in flight", Kind::windowShut, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        conn.establish();
        conn.remote(1460 * 6, 0);
        const std::uint32_t hole = conn.iss + 1;  // the first segment was lost
        conn.peer.ackNumber = hole;
        const std::uint32_t finAt = conn.peer.next();
        const std::uint16_t windows[] = {60000, 65535, 60000};
        if (c.kind == Kind::windowShut) conn.receive(conn.peer.segment(ACK, conn.peer.next(), hole, 0), 0.005);
        bool retransmitted = false;
        for (int i = 0; i < 3; ++i) {
            IPPacket ack = conn.peer.ack();
            switch (c.kind) {
                case Kind::bare:
                    break;
                case Kind::withData:
                    ack = conn.peer.send(PSH, pattern(100, i * 100));
                    break;
                case Kind::withFin:
                    ack = conn.peer.segment(ACK | FIN, finAt, hole, 65535);
                    break;
                case Kind::windowChanging:
                    ack = conn.peer.segment(ACK, conn.peer.next(), hole, windows[i]);
                    break;
                case Kind::windowShut:
                    ack = conn.peer.segment(ACK, conn.peer.next(), hole, 0);
                    break;
            }
            for (const auto& s : conn.receive(ack, 0.01 * (i + 1)).packets) {
                retransmitted |= s.seq == hole && s.payload.size() == 1460;
            }
        }
        EXPECT_EQ(retransmitted, c.retransmits);
    }
}

TEST(TCPMachineTimers, AnUnansweredZeroWindowProbeSeriesEndsInAReset) {
    Connection conn;
    conn.establishWithWindowShut();
    conn.remote(10, 0);
    Result r;
    double at = 0;
    for (int i = 0; i < 20 && !r.closed; ++i) {
        at += 31;
        r = conn.tick(at);
    }
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.packets.back().flags, RST | ACK);
}

TEST(TCPMachineTimers, TimeThatStepsBackCountsAsNoTimeAtAll) {
    Connection conn;
    conn.establish(100);
    conn.remote(1000, 100);
    const double rto = conn.machine.retransmissionTimeout();
    EXPECT_TRUE(conn.tick(50).packets.empty());                // the wall clock stepped back
    EXPECT_TRUE(conn.tick(100 + rto - 0.01).packets.empty());  // the deadline did not move
    Result r = conn.tick(100 + rto);
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].seq, conn.iss + 1);
    // A sample taken across a backwards step is not negative: the timeout stays sane.
    conn.ackTo(conn.iss + 1001, 20);
    EXPECT_GE(conn.machine.retransmissionTimeout(), 0.2);
}

TEST(TCPMachineSequence, BothDirectionsWrapAroundZero) {
    Connection conn(0xfffff000u, 1000, std::nullopt, 1000, false, 0xffffff00u);
    conn.establish();
    // Upload across the wrap of the application's sequence numbers.
    Bytes up;
    for (int i = 0; i < 10; ++i) {
        Result r = conn.receive(conn.peer.send(PSH, pattern(1000, i * 1000)));
        up.insert(up.end(), r.upstream.begin(), r.upstream.end());
        conn.machine.consumed(r.upstream.size());
        EXPECT_EQ(r.packets.back().ack, conn.peer.next());
    }
    EXPECT_EQ(up, pattern(10000));
    // Download across the wrap of ours, acknowledged in pieces.
    Bytes down;
    Result r = conn.remote(12000);
    double now = 0;
    while (down.size() < 12000) {
        ASSERT_FALSE(r.packets.empty());
        for (const auto& s : r.packets) {
            EXPECT_EQ(s.seq, conn.iss + 1 + static_cast<std::uint32_t>(down.size()));
            down.insert(down.end(), s.payload.begin(), s.payload.end());
        }
        now += 0.01;
        r = conn.ackTo(conn.iss + 1 + static_cast<std::uint32_t>(down.size()), now);
    }
    EXPECT_EQ(down, pattern(12000));
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 262144u);
    // An acknowledgement of data never sent (just past the wrap) is ignored with an ACK.
    Result bogus = conn.ackTo(conn.iss + 1 + 12000 + 5, now);
    ASSERT_EQ(bogus.packets.size(), 1u);
    EXPECT_EQ(bogus.packets[0].seq, conn.iss + 1 + 12000);
    EXPECT_EQ(conn.machine.upstreamReceiveCapacity(), 262144u);
}

}  // namespace
