// The gate shared by the engines' packet outputs and the utun reader.

#include "NativeCore/Recovery/CaptureGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Recovery/RecoveryTestSupport.hpp"

namespace tovek::recoverytest {
namespace {

// A packet carrying its engine's generation and its own sequence number.
Bytes numbered(std::uint32_t generation, std::uint32_t sequence) {
    Bytes packet(8);
    std::memcpy(packet.data(), &generation, 4);
    std::memcpy(packet.data() + 4, &sequence, 4);
    return packet;
}
std::pair<std::uint32_t, std::uint32_t> numbers(ByteView packet) {
    std::uint32_t generation = 0;
    std::uint32_t sequence = 0;
    std::memcpy(&generation, packet.data(), 4);
    std::memcpy(&sequence, packet.data() + 4, 4);
    return {generation, sequence};
}

struct Utun {
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
    PacketOutput emit() {
        return [this](ByteView packet) {
            std::lock_guard guard(lock);
            written.push_back(numbers(packet));
        };
    }
};

TEST(CaptureGate, AdmitsOnlyTheCommittedEnginesPackets) {
    RecoveryRig rig;
    Utun utun;
    auto gate = std::make_shared<CaptureGate>();
    PacketOutput first = gate->outputFor(1, utun.emit());
    PacketOutput second = gate->outputFor(2, utun.emit());
    auto engine = rig.engineNamed("first");

    first(numbered(1, 0));  // built, not yet committed
    EXPECT_EQ(gate->current(), nullptr);
    gate->open(1, engine);
    first(numbered(1, 1));
    second(numbered(2, 0));  // the next engine, before its commit
    ASSERT_NE(gate->current(), nullptr);
    EXPECT_EQ(gate->current()->engine, engine);
    gate->open(2, rig.engineNamed("second"));
    first(numbered(1, 2));  // replaced
    second(numbered(2, 1));
    gate->close();
    second(numbered(2, 2));  // nothing captured
    EXPECT_EQ(utun.written, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {2, 1}}));

    gate.reset();
    first(numbered(1, 3));  // the output outlives its gate harmlessly
}

TEST(CaptureGate, AnEnginesPacketsKeepTheirOrderUnderLoadAcrossASwitch) {
    RecoveryRig rig;
    Utun utun;
    auto gate = std::make_shared<CaptureGate>();
    gate->open(1, rig.engineNamed("first"));
    constexpr std::uint32_t count = 200'000;
    std::atomic<bool> switched{false};
    auto send = [&](std::uint32_t generation) {
        PacketOutput out = gate->outputFor(generation, utun.emit());
        for (std::uint32_t i = 0; i < count; ++i) {
            if (generation == 1 && i == count / 2) switched.store(true);
            // The switch falls somewhere in the second quarter; the last quarter surely follows it.
            if (generation == 1 && i == count / 4 * 3) {
                while (!gate->admits(2))
                    std::this_thread::yield();
            }
            out(numbered(generation, i));
        }
    };
    std::thread old([&] { send(1); });
    std::thread next([&] {
        while (!switched.load())
            std::this_thread::yield();
        gate->open(2, rig.engineNamed("second"));
        send(2);
    });
    old.join();
    next.join();

    std::uint32_t lastOld = 0;
    std::uint32_t expectedNew = 0;
    bool newSeen = false;
    for (auto [generation, sequence] : utun.written) {
        if (generation == 1) {
            EXPECT_FALSE(newSeen) << "a replaced engine's packet after the new engine's";
            EXPECT_GE(sequence, lastOld);
            lastOld = sequence;
        } else {
            EXPECT_EQ(sequence, expectedNew++);  // every one, in order
            newSeen = true;
        }
    }
    EXPECT_EQ(expectedNew, count);
    EXPECT_LT(lastOld, count - 1);  // the old engine's tail was dropped
}

TEST(CaptureGate, TheRuntimeOpensItAtTheCommitAndClosesItAtStop) {
    RecoveryRig rig;
    auto runtime = rig.make();
    EXPECT_EQ(runtime->captureGate()->current(), nullptr);
    auto engine = rig.admit(*runtime, "a");
    ASSERT_NE(runtime->captureGate()->current(), nullptr);
    EXPECT_EQ(runtime->captureGate()->current()->engine, engine);
    rig.block(runtime->stop(true));
    EXPECT_EQ(runtime->captureGate()->current(), nullptr);
}

}  // namespace
}  // namespace tovek::recoverytest
