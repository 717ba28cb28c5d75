/*
 * Drives the packet write queue with a scripted device through direct sends, retries, limits,
 * expiry and closing. A write goes straight to the device while nothing waits; a retry answer puts
 * the frame in a ring, which a later drain empties in order. The tests steer this by changing the
 * device's answer while frames wait, then compare the queue's statistics with what the device
 * recorded. Drains run on another thread, so the device's record is kept under a mutex and its
 * answer is atomic. Where a drain is expected, the tests poll up to a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "MacSupport/Network/PacketWriteQueue.hpp"

using namespace std::chrono_literals;
using tovek::Bytes;
using tovek::ByteView;
using tovek::PacketWriteQueue;
using Result = PacketWriteQueue::Result;

namespace {

// A device whose answer the test sets, recording what it was sent and when.
struct ScriptedDevice {
    // Guards the record below. The answer stays outside it, so a test can change it at any moment
    // without the lock.
    std::mutex lock;
    std::atomic<Result> answer{Result::sent};
    std::vector<Bytes> sent;
    std::vector<std::chrono::steady_clock::time_point> times;
    int calls = 0;

    // The function keeps a pointer to this device, so the device must outlive the queue. The tests
    // declare it first, which destroys the queue before it.
    PacketWriteQueue::Send function() {
        return [this](ByteView frame) {
            std::lock_guard guard(lock);
            ++calls;
            Result result = answer.load();
            // Only accepted frames are recorded, while calls counts each attempt, so the two
            // together reveal a frame that was tried and refused.
            if (result == Result::sent) {
                sent.emplace_back(frame.begin(), frame.end());
                times.push_back(std::chrono::steady_clock::now());
            }
            return result;
        };
    }
    std::size_t sentCount() {
        std::lock_guard guard(lock);
        return sent.size();
    }
};

// Time in seconds that moves only when a test sets it, so frames can age without waiting. Like the
// device, it must outlive the queue that reads it.
struct ManualClock {
    std::atomic<double> now{100.0};
    PacketWriteQueue::Clock function() {
        return [this] { return now.load(); };
    }
};

Bytes frame(std::size_t size, std::uint8_t tag = 0) { return Bytes(size, tag); }

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 2s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return condition();
}

}  // namespace

TEST(PacketWriteQueue, AnEmptyQueueSendsAtOnceAndCountsOnlyFailures) {
    ScriptedDevice device;
    PacketWriteQueue queue(8, 1000, 2.0, device.function());
    queue.write(frame(10));
    EXPECT_EQ(device.sentCount(), 1u);
    EXPECT_EQ(queue.snapshot(), PacketWriteQueue::Statistics{});

    device.answer = Result::failed;
    queue.write(frame(10));
    // Leaves time for a drain, if one had been scheduled, to call the device a third time.
    std::this_thread::sleep_for(10ms);
    auto stats = queue.snapshot();
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.queued, 0);
    // A failed frame is never tried again: no drain was scheduled.
    EXPECT_EQ(device.calls, 2);
}

TEST(PacketWriteQueue, ARetryQueuesTheFrameAndAWorkerDrainsItLater) {
    ScriptedDevice device;
    device.answer = Result::retry;
    PacketWriteQueue queue(8, 1000, 2.0, device.function());
    auto written = std::chrono::steady_clock::now();
    queue.write(frame(40, 1));
    auto stats = queue.snapshot();
    EXPECT_EQ(stats.retries, 1);
    EXPECT_EQ(stats.queued, 1);
    EXPECT_EQ(stats.queuedBytes, 40);
    EXPECT_EQ(stats.peakBytes, 40);

    // Frames behind a waiting one are queued, never sent ahead of it.
    queue.write(frame(30, 2));
    device.answer = Result::sent;
    ASSERT_TRUE(eventually([&] { return device.sentCount() == 2; }));
    // The frame was refused at the write itself, so its successful send can only come from a
    // drain, which waits at least 2 ms.
    EXPECT_GE(device.times[0] - written, 2ms);
    EXPECT_EQ(device.sent[0][0], 1);
    EXPECT_EQ(device.sent[1][0], 2);
    stats = queue.snapshot();
    EXPECT_EQ(stats.queued, 0);
    EXPECT_EQ(stats.queuedBytes, 0);
    // The peak is the most ever held at once, 40 + 30 = 70 bytes, and stays after the queue has
    // emptied.
    EXPECT_EQ(stats.peakBytes, 70);
}

TEST(PacketWriteQueue, SlotsAndBytesBoundTheRing) {
    ScriptedDevice device;
    device.answer = Result::retry;
    {
        // The byte limit of 4 MiB is far above 1025 one-byte frames, so the slots alone decide:
        // 1024 are held and the last is dropped.
        PacketWriteQueue queue(1024, 4 * 1024 * 1024, 2.0, device.function());
        for (int i = 0; i < 1025; ++i)
            queue.write(frame(1));
        auto stats = queue.snapshot();
        EXPECT_EQ(stats.queued, 1024);
        EXPECT_EQ(stats.dropped, 1);
    }
    {
        PacketWriteQueue queue(8, 100, 2.0, device.function());
        queue.write(frame(60));
        // 60 + 41 = 101 bytes exceeds the limit of 100. The drop affects this frame only: the next
        // one, 60 + 40 = 100, still fits.
        queue.write(frame(41));  // one byte too many, with slots free
        EXPECT_EQ(queue.snapshot().dropped, 1);
        queue.write(frame(40));  // exactly what is left
        auto stats = queue.snapshot();
        EXPECT_EQ(stats.dropped, 1);
        EXPECT_EQ(stats.queuedBytes, 100);
    }
    {
        // No slots asked for still gives one.
        PacketWriteQueue queue(0, 100, 2.0, device.function());
        queue.write(frame(1));
        queue.write(frame(1));
        auto stats = queue.snapshot();
        EXPECT_EQ(stats.queued, 1);
        EXPECT_EQ(stats.dropped, 1);
    }
}

TEST(PacketWriteQueue, FramesPastTheirAgeExpireUnsent) {
    ScriptedDevice device;
    ManualClock clock;
    device.answer = Result::retry;
    PacketWriteQueue queue(8, 1000, 2.0, device.function(), clock.function());
    queue.write(frame(10, 1));
    queue.write(frame(10, 2));
    // The frames were queued at 100.0, so their age is now exactly the 2.0 allowed; reaching the
    // limit is enough to expire.
    clock.now = 102.0;
    device.answer = Result::sent;
    queue.write(frame(10, 3));
    // Both old frames expired at the write, so the queue was empty and the new frame went at once.
    EXPECT_EQ(queue.snapshot().expired, 2);
    ASSERT_EQ(device.sentCount(), 1u);
    EXPECT_EQ(device.sent[0][0], 3);

    // A negative age is no age: a queued frame expires at the next check.
    ScriptedDevice other;
    other.answer = Result::retry;
    // The manual clock stands still here, so the frame expires at age zero.
    PacketWriteQueue immediate(8, 1000, -5.0, other.function(), clock.function());
    immediate.write(frame(10));
    ASSERT_TRUE(eventually([&] { return immediate.snapshot().expired == 1; }));
    EXPECT_EQ(other.sentCount(), 0u);
}

TEST(PacketWriteQueue, ADrainSendsAtMost64FramesAndTheNextFollows) {
    ScriptedDevice device;
    device.answer = Result::retry;
    // 100 frames of 10 bytes stay well inside the slots, the bytes and the 30 second age, so
    // nothing is dropped or expired and only the limit per drain splits them.
    PacketWriteQueue queue(1024, 1 << 20, 30.0, device.function());
    for (int i = 0; i < 100; ++i)
        queue.write(frame(10, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(queue.snapshot().queued, 100);
    device.answer = Result::sent;
    ASSERT_TRUE(eventually([&] { return device.sentCount() == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(device.sent[i][0], i);
    // The 65th frame went in the next round, at least 2 ms after the 64th.
    EXPECT_GE(device.times[64] - device.times[63], 2ms);
    EXPECT_EQ(queue.snapshot().queued, 0);
}

TEST(PacketWriteQueue, CloseDiscardsAndLaterWritesCountNothing) {
    ScriptedDevice device;
    device.answer = Result::retry;
    PacketWriteQueue queue(8, 1000, 2.0, device.function());
    queue.write(frame(10));
    queue.write(frame(10));
    queue.close();
    auto closed = queue.snapshot();
    EXPECT_EQ(closed.queued, 0);
    EXPECT_EQ(closed.queuedBytes, 0);
    queue.write(frame(10));
    // A drain called directly after closing must find nothing to send. The single device call is
    // the first write's: the second frame queued behind it without asking the device.
    queue.drain();
    EXPECT_EQ(queue.snapshot(), closed);
    EXPECT_EQ(device.calls, 1);
}
