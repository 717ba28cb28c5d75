#include "NativeCore/Engine/PacketMailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "EngineTestSupport.hpp"

namespace tovek {
namespace {

using enginetest::settle;
using enginetest::udp;

// A consumer that notes each packet's source port, and holds every call until `open` while `held`.
struct Recorder {
    std::vector<std::uint16_t> ports;
    int running = 0;
    bool overlapped = false;
    bool held = false;
    rt::Signal open;

    PacketMailbox::Consumer consumer() {
        return [this](IPPacket packet) -> rt::Awaitable<void> {
            if (++running > 1) overlapped = true;
            ports.push_back(*packet.sourcePort());
            while (held)
                co_await open.wait();
            co_await rt::yield();
            --running;
        };
    }
};

TEST(PacketMailbox, RefusesTheNewestPacketPastTheRingTheMailboxOrTheEngineBudget) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Recorder recorder;
        recorder.held = true;

        // 128 packets fill the ring; the 129th is refused even when tiny. (The first is being consumed: it has
        // left the ring.)
        auto budget = std::make_shared<PacketQueueBudget>();
        auto ring = PacketMailbox::create(budget, recorder.consumer(), executor);
        EXPECT_TRUE(ring->enqueue(udp(8)));
        co_await settle();
        for (int i = 0; i < 128; ++i) {
            EXPECT_TRUE(ring->enqueue(udp(8)));
        }
        EXPECT_FALSE(ring->enqueue(udp(0)));
        EXPECT_EQ(ring->count(), 128);
        EXPECT_EQ(budget->bytes(), 128 * 8);
        ring->stop();
        EXPECT_EQ(budget->bytes(), 0);

        // Bytes: exactly 131,072 fit, one byte more does not; an empty payload costs nothing.
        auto bytes = PacketMailbox::create(budget, recorder.consumer(), executor);
        EXPECT_TRUE(bytes->enqueue(udp(65515)));
        EXPECT_TRUE(bytes->enqueue(udp(65515)));
        EXPECT_TRUE(bytes->enqueue(udp(42)));
        EXPECT_EQ(bytes->bytes(), 131'072);
        EXPECT_FALSE(bytes->enqueue(udp(1)));
        EXPECT_TRUE(bytes->enqueue(udp(0)));
        EXPECT_EQ(bytes->bytes(), 131'072);
        EXPECT_EQ(budget->bytes(), 131'072);

        // The engine budget refuses a packet its own mailbox has room for, and the refusal changes nothing.
        auto small = std::make_shared<PacketQueueBudget>(1000);
        auto tight = PacketMailbox::create(small, recorder.consumer(), executor);
        EXPECT_TRUE(tight->enqueue(udp(600)));
        EXPECT_FALSE(tight->enqueue(udp(401)));
        EXPECT_EQ(tight->count(), 1);
        EXPECT_EQ(tight->bytes(), 600);
        EXPECT_EQ(small->bytes(), 600);
        EXPECT_TRUE(tight->enqueue(udp(400)));
        EXPECT_EQ(small->bytes(), 1000);

        recorder.held = false;
        recorder.open.wakeAll();
        bytes->stop();
        tight->stop();
        co_await settle();
    });
}

TEST(PacketMailbox, DeliversInOrderOneAtATimeAndStartsAWorkerOnlyWhenThereIsWork) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Recorder recorder;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto mailbox = PacketMailbox::create(budget, recorder.consumer(), executor);
        EXPECT_FALSE(mailbox->hasWorker());
        for (std::uint16_t port = 1; port <= 5; ++port) {
            EXPECT_TRUE(mailbox->enqueue(udp(100, port)));
        }
        EXPECT_TRUE(mailbox->hasWorker());
        co_await settle(64);
        EXPECT_EQ(recorder.ports, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
        EXPECT_FALSE(recorder.overlapped);
        EXPECT_FALSE(mailbox->hasWorker());
        EXPECT_EQ(budget->bytes(), 0);

        // The worker has ended; the next packet starts another.
        EXPECT_TRUE(mailbox->enqueue(udp(100, 6)));
        co_await settle(64);
        EXPECT_EQ(recorder.ports.back(), 6);
        EXPECT_FALSE(mailbox->hasWorker());
    });
}

TEST(PacketMailbox, StopGivesBackExactlyTheQueuedBytesAndClosesForGood) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Recorder recorder;
        recorder.held = true;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto other = PacketMailbox::create(budget, recorder.consumer(), executor);
        EXPECT_TRUE(other->enqueue(udp(300)));
        auto mailbox = PacketMailbox::create(budget, recorder.consumer(), executor);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(mailbox->enqueue(udp(1000)));
        }
        co_await settle();  // the first packet of each has gone to the (held) consumer
        EXPECT_EQ(budget->bytes(), 3000);
        mailbox->stop();
        EXPECT_EQ(budget->bytes(), 0);
        EXPECT_EQ(mailbox->count(), 0);
        EXPECT_FALSE(mailbox->enqueue(udp(10)));
        EXPECT_FALSE(mailbox->hasWorker());

        recorder.held = false;
        recorder.open.wakeAll();
        co_await settle(64);
        // The cancelled worker delivered nothing of what was queued behind the call that ran.
        EXPECT_EQ(recorder.ports.size(), 2u);
        other->stop();
    });
}

}  // namespace
}  // namespace tovek

namespace tovek {
namespace {

TEST(DatagramInbox, AFloodCostsAtMostTheRingAndReachesTheStrandInOrder) {
    // No io thread: nothing drains until the test runs the strand.
    rt::Runtime runtime({.ioThreads = 0});
    std::vector<std::uint8_t> delivered;
    auto inbox = DatagramInbox::create(runtime.executor(), [&](Bytes payload) { delivered.push_back(payload[0]); });
    std::thread session([&] {
        for (int i = 0; i < 200; ++i) {
            inbox->push(Bytes(100, static_cast<std::uint8_t>(i)));
        }
    });
    session.join();
    EXPECT_EQ(inbox->count(), DatagramInbox::slots);
    EXPECT_EQ(inbox->dropped(), 200u - DatagramInbox::slots);
    rt::blockOn(runtime, enginetest::settle());
    ASSERT_EQ(delivered.size(), DatagramInbox::slots);
    for (std::size_t i = 0; i < delivered.size(); ++i)
        EXPECT_EQ(delivered[i], i);

    // Bytes: two of 65,535 fit (131,070), a third does not; a closed inbox takes nothing.
    delivered.clear();
    EXPECT_TRUE(inbox->push(Bytes(65'535, 1)));
    EXPECT_TRUE(inbox->push(Bytes(65'535, 2)));
    EXPECT_FALSE(inbox->push(Bytes(3, 3)));
    inbox->close();
    EXPECT_FALSE(inbox->push(Bytes(1, 4)));
    rt::blockOn(runtime, enginetest::settle());
    EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace tovek
