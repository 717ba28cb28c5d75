// A machine built with the data path's pool: its packets sit after the utun headroom in pool buffers, an
// established connection moving data allocates nothing per call, and acknowledged download bytes go back.

#include <gtest/gtest.h>

#include <vector>

#include "GuardDomain/TCP/TCPPeer.hpp"
#include "Support/CountingHeap.hpp"

namespace tcptest {
namespace {

using tovek::PacketBufferPool;

struct Pooled {
    PacketBufferPool pool{1500};
    Peer peer;
    TCPMachine machine{peer.syn(1460), 5000, 1460, &pool};
    TCPMachine::Actions actions;

    Pooled() { actions.reserve(64); }

    // What the owner does with the actions: every buffer goes back once "written".
    Result take() {
        Result r;
        for (auto& a : actions) {
            if (a.kind == Kind::packet) {
                EXPECT_EQ(a.headroom, PacketBufferPool::headroom);
                r.packets.push_back(decode(Bytes(a.ip().begin(), a.ip().end())));
            }
            if (a.kind == Kind::upstream) r.upstream.insert(r.upstream.end(), a.bytes.begin(), a.bytes.end());
        }
        release();
        return r;
    }
    void release() {
        for (auto& a : actions) {
            if (a.kind == Kind::packet || a.kind == Kind::upstream) pool.give(std::move(a.bytes));
        }
        actions.clear();
    }
};

TEST(TCPMachinePooled, TheSteadyPathAllocatesNothingAndAckedDownloadBlocksGoBack) {
    Pooled c;
    c.machine.begin(0, c.actions);
    const Result synAck = c.take();
    ASSERT_EQ(synAck.packets.size(), 1u);
    EXPECT_TRUE(synAck.packets[0].has(SYN | ACK));
    EXPECT_TRUE(synAck.packets[0].checksumValid);
    c.peer.ackNumber = 5001;
    c.machine.receive(c.peer.ack(), 0, c.actions);
    c.release();

    // Download rounds of 14,600 bytes, each acknowledged whole; upload rounds of 1,000 bytes, each written.
    constexpr int rounds = 200;
    const Bytes data = pattern(14'600);
    const Bytes upload = pattern(1'000);
    std::vector<IPPacket> acks, segments;
    for (int i = 0; i < rounds; ++i) {
        acks.push_back(c.peer.ackOf(5001 + static_cast<std::uint32_t>((i + 1) * data.size())));
    }
    std::uint32_t ack = 5001;
    auto round = [&](int i) {
        c.machine.remoteData(data, 0.01 * i, c.actions);
        c.release();
        c.machine.receive(acks[static_cast<std::size_t>(i)], 0.01 * i, c.actions);
        c.release();
        ack += static_cast<std::uint32_t>(data.size());
    };
    for (int i = 0; i < 5; ++i)
        round(i);  // warm: the pool holds what a round needs

    const std::size_t before = tovek::testsupport::heapAllocations();
    for (int i = 5; i < rounds; ++i)
        round(i);
    EXPECT_EQ(tovek::testsupport::heapAllocations() - before, 0u);
    EXPECT_EQ(c.machine.upstreamReceiveCapacity(), TCPMachine::initialDownloadLimit);
    // Everything acknowledged: no download block is held, it is back in the pool.
    EXPECT_EQ(c.machine.downloadBlocks(), 0u);
    EXPECT_GE(c.pool.keptBlocks(), 1u);

    c.peer.ackNumber = ack;
    for (int i = 0; i < rounds; ++i)
        segments.push_back(c.peer.send(PSH, upload));
    for (int i = 0; i < 5; ++i) {
        c.machine.receive(segments[static_cast<std::size_t>(i)], 3, c.actions);
        c.release();
        c.machine.consumed(upload.size(), c.actions);
        c.release();
    }
    const std::size_t beforeUpload = tovek::testsupport::heapAllocations();
    for (int i = 5; i < rounds; ++i) {
        c.machine.receive(segments[static_cast<std::size_t>(i)], 3, c.actions);
        for (const auto& a : c.actions) {
            if (a.kind == Kind::upstream) {
                EXPECT_EQ(a.bytes.size(), upload.size());
            }
        }
        c.release();
        c.machine.consumed(upload.size(), c.actions);
        c.release();
    }
    EXPECT_EQ(tovek::testsupport::heapAllocations() - beforeUpload, 0u);
}

TEST(TCPMachinePooled, DownloadBytesSpanningBlocksGoOutIntactAndIdleHoldsNoBlock) {
    Pooled c;
    c.machine.begin(0, c.actions);
    c.release();
    c.peer.ackNumber = 5001;
    c.machine.receive(c.peer.ack(), 0, c.actions);
    c.release();
    // 200,000 bytes in odd pieces: segments cross the 64 KiB block edges.
    const Bytes data = pattern(200'000);
    Bytes delivered;
    std::size_t offered = 0;
    std::uint32_t acked = 5001;
    for (int step = 0; step < 2000 && delivered.size() < data.size(); ++step) {
        if (offered < data.size()) {
            const std::size_t piece = std::min<std::size_t>(7'777, data.size() - offered);
            const std::size_t room = c.machine.upstreamReceiveCapacity();
            const std::size_t give = std::min(piece, room);
            c.machine.remoteData(ByteView(data).subspan(offered, give), 0, c.actions);
            offered += give;
        }
        for (const auto& sent : c.take().packets) {
            if (sent.seq == acked + 0 && !sent.payload.empty()) {
                delivered.insert(delivered.end(), sent.payload.begin(), sent.payload.end());
                acked += static_cast<std::uint32_t>(sent.payload.size());
            }
        }
        c.machine.receive(c.peer.ackOf(acked), 0, c.actions);
        for (const auto& sent : c.take().packets) {
            if (sent.seq == acked && !sent.payload.empty()) {
                delivered.insert(delivered.end(), sent.payload.begin(), sent.payload.end());
                acked += static_cast<std::uint32_t>(sent.payload.size());
            }
        }
    }
    c.machine.receive(c.peer.ackOf(acked), 0, c.actions);
    c.release();
    EXPECT_EQ(delivered, data);
    EXPECT_EQ(c.machine.upstreamReceiveCapacity(), TCPMachine::initialDownloadLimit);
    EXPECT_EQ(c.machine.downloadBlocks(), 0u);
}

}  // namespace
}  // namespace tcptest
