#include "GuardDomain/Packets/PacketBufferPool.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "Platform/ByteOrder.hpp"
#include "Support/CountingHeap.hpp"

namespace tovek {
namespace {

using testsupport::heapAllocations;

// A UDP datagram 10.0.0.2:40000 -> 10.0.0.1:53 with 8 bytes of data.
IPPacket datagram() {
    Bytes packet(36, 0);
    packet[0] = 0x45;
    wire::store16(packet.data() + 2, 36);
    packet[8] = 64;
    packet[9] = IPPacket::udp;
    const std::uint8_t source[] = {10, 0, 0, 2}, destination[] = {10, 0, 0, 1};
    std::copy(source, source + 4, packet.begin() + 12);
    std::copy(destination, destination + 4, packet.begin() + 16);
    wire::store16(packet.data() + 10, IPPacket::checksum(ByteView(packet).first(20)));
    wire::store16(packet.data() + 20, 40000);
    wire::store16(packet.data() + 22, 53);
    wire::store16(packet.data() + 24, 16);
    return IPPacket(std::move(packet));
}

TEST(PacketBufferPool, AReplyIntoALentBufferIsTheReplyAfterTheHeadroomAndCostsNoAllocation) {
    PacketBufferPool pool(1500);
    const IPPacket query = datagram();
    Bytes transport(8 + 100, 7);
    wire::store16(transport.data(), 53);
    wire::store16(transport.data() + 2, 40000);
    wire::store16(transport.data() + 4, static_cast<std::uint16_t>(transport.size()));

    Bytes out = pool.packet();
    out.resize(4);
    out[0] = 0xaa;  // the frame header the caller writes stays
    const std::size_t before = heapAllocations();
    query.replyInto(out, PacketBufferPool::headroom, transport, 6);
    EXPECT_EQ(heapAllocations(), before);
    EXPECT_EQ(out[0], 0xaa);
    const Bytes reply = query.reply(transport, 6);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), reply);
    EXPECT_TRUE(IPPacket(ByteView(reply)).transportChecksumIsValid());

    // The packet parsed from the buffer hands it back whole.
    IPPacket parsed(Bytes(out.begin() + 4, out.end()));
    const std::size_t capacity = parsed.bytes().capacity();
    Bytes back = std::move(parsed).release();
    EXPECT_EQ(back.capacity(), capacity);
    EXPECT_TRUE(parsed.bytes().empty());
}

TEST(PacketBufferPool, TheSteadyPathReusesBuffersAndThePoolKeepsOnlyItsLimits) {
    PacketBufferPool pool(1500, {.packets = 4, .blocks = 2});
    EXPECT_EQ(pool.packetCapacity(), 1504u);
    const IPPacket query = datagram();
    const Bytes transport(8, 1);

    // Warm: a batch of four taken and given back.
    std::vector<Bytes> batch;
    for (int i = 0; i < 4; ++i)
        batch.push_back(pool.packet());
    for (auto& buffer : batch)
        pool.give(std::move(buffer));
    batch.clear();
    batch.reserve(4);
    EXPECT_EQ(pool.allocations(), 4u);

    const std::size_t before = heapAllocations();
    for (int round = 0; round < 1000; ++round) {
        for (int i = 0; i < 4; ++i) {
            batch.push_back(pool.packet());
            query.replyInto(batch.back(), PacketBufferPool::headroom, transport, 6);
        }
        for (auto& buffer : batch)
            pool.give(std::move(buffer));
        batch.clear();
    }
    EXPECT_EQ(heapAllocations(), before);
    EXPECT_EQ(pool.allocations(), 4u);

    // Beyond the limit, and foreign or grown buffers, are freed.
    for (int i = 0; i < 6; ++i)
        batch.push_back(pool.packet());
    for (auto& buffer : batch)
        pool.give(std::move(buffer));
    EXPECT_EQ(pool.keptPackets(), 4u);
    Bytes grown = pool.packet();
    grown.resize(3000);
    pool.give(std::move(grown));
    pool.give(Bytes(100));
    EXPECT_EQ(pool.keptPackets(), 3u);

    Bytes first = pool.block(), second = pool.block(), third = pool.block();
    EXPECT_EQ(first.capacity(), PacketBufferPool::blockSize);
    pool.give(std::move(first));
    pool.give(std::move(second));
    pool.give(std::move(third));
    EXPECT_EQ(pool.keptBlocks(), 2u);

    // An idle engine trims to its low-water mark.
    pool.trim(1, 0);
    EXPECT_EQ(pool.keptPackets(), 1u);
    EXPECT_EQ(pool.keptBlocks(), 0u);
}

}  // namespace
}  // namespace tovek
