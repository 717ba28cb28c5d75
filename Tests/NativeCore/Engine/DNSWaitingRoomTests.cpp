#include "NativeCore/Engine/DNSWaitingRoom.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "EngineTestSupport.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

// A lookup from the client port `port` with `payload` bytes after its UDP header.
IPPacket lookup(std::uint16_t port, std::size_t payload = 40) { return enginetest::udp(8 + payload, port); }

std::uint16_t port(const IPPacket& packet) { return packet.sourcePort().value_or(0); }

std::vector<std::uint16_t> drained(DNSWaitingRoom& room) {
    std::vector<std::uint16_t> ports;
    while (auto packet = room.next())
        ports.push_back(port(*packet));
    return ports;
}

rt::Instant monotonic(const rt::ManualClock& clock) { return clock.now(rt::ClockKind::monotonic); }

TEST(DNSWaitingRoom, LookupsLeaveInArrivalOrderAndASocketsOthersCanBeTakenAtOnce) {
    rt::ManualClock clock;
    DNSWaitingRoom room;
    for (std::uint16_t port : {5001, 5002, 5001, 5003, 5001}) {
        IPPacket packet = lookup(port);
        ASSERT_TRUE(room.admit(packet, monotonic(clock)));
        clock.advance(10ms);
    }
    EXPECT_EQ(room.size(), 5u);
    EXPECT_EQ(port(*room.front()), 5001);
    const std::size_t before = room.bytes();
    const auto taken = room.takeAll([](const IPPacket& packet) { return port(packet) == 5001; });
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(room.bytes(), before - 3 * DNSWaitingRoom::cost(taken[0]));
    EXPECT_EQ(drained(room), (std::vector<std::uint16_t>{5002, 5003}));
    EXPECT_EQ(room.bytes(), 0u);
    EXPECT_EQ(room.next(), std::nullopt);
}

// The byte budget (a packet's bytes and its place) refuses the lookup that would pass it; what leaves is room
// again.
TEST(DNSWaitingRoom, ALookupPastTheByteBudgetIsRefused) {
    rt::ManualClock clock;
    DNSWaitingRoom room;
    const std::size_t size = DNSWaitingRoom::cost(lookup(1));
    const std::size_t overhead = size - lookup(1).bytes().size();
    const std::size_t fit = DNSWaitingRoom::byteBudget / size;
    for (std::size_t i = 0; i < fit; ++i) {
        IPPacket packet = lookup(static_cast<std::uint16_t>(1000 + i));
        ASSERT_TRUE(room.admit(packet, monotonic(clock))) << i;
    }
    const IPPacket refused = lookup(9999);
    EXPECT_FALSE(room.admit(refused, monotonic(clock)));
    EXPECT_EQ(room.size(), fit);
    // What is left of the budget takes a smaller lookup only if it fits.
    const std::size_t left = DNSWaitingRoom::byteBudget - room.bytes();
    if (left >= overhead + 28) {
        const IPPacket larger = enginetest::udp(left - overhead - 19, 9997);
        const IPPacket small = enginetest::udp(left - overhead - 20, 9998);
        EXPECT_FALSE(room.admit(larger, monotonic(clock)));
        EXPECT_TRUE(room.admit(small, monotonic(clock)));
        EXPECT_EQ(room.bytes(), DNSWaitingRoom::byteBudget);
    }
    ASSERT_TRUE(room.next());
    EXPECT_TRUE(room.admit(refused, monotonic(clock)));
}

// A lookup waits its try (5 s of the monotonic clock) and no longer: at its deadline it is let go, those that came
// later stay; machine sleep does not age it.
TEST(DNSWaitingRoom, ALookupIsLetGoWhenItsWaitPassesAndTheLaterOnesStay) {
    rt::ManualClock clock;
    DNSWaitingRoom room;
    IPPacket first = lookup(7001);
    ASSERT_TRUE(room.admit(first, monotonic(clock)));
    clock.advance(2s);
    IPPacket second = lookup(7002);
    const std::size_t secondBytes = DNSWaitingRoom::cost(second);
    ASSERT_TRUE(room.admit(second, monotonic(clock)));
    clock.advanceWhileAsleep(1h);
    EXPECT_EQ(room.expire(monotonic(clock)), 0u);
    clock.advance(2'999ms);
    EXPECT_EQ(room.expire(monotonic(clock)), 0u);
    clock.advance(1ms);
    EXPECT_EQ(room.expire(monotonic(clock)), 1u);
    EXPECT_EQ(room.size(), 1u);
    EXPECT_EQ(room.bytes(), secondBytes);
    EXPECT_EQ(port(*room.front()), 7002);
    clock.advance(2s);
    EXPECT_EQ(room.expire(monotonic(clock)), 1u);
    EXPECT_TRUE(room.empty());
    EXPECT_EQ(room.bytes(), 0u);
}

}  // namespace
}  // namespace tovek
