#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

TEST(ManualClock, FiresDueWakeUpsInDeadlineOrderWithTheClocksAtEachDeadline) {
    ManualClock clock;
    std::vector<std::string> fired;
    auto at = [&](ClockKind kind, Duration deadline, std::string name) {
        return clock.schedule(
            {kind, deadline},
            [&, kind, name] { fired.push_back(name + "@" + std::to_string(clock.now(kind).sinceOrigin / 1s)); },
            any_io_executor());
    };
    auto a = at(ClockKind::monotonic, 30s, "m30");
    auto b = at(ClockKind::continuous, 15s, "c15");
    auto c = at(ClockKind::monotonic, 10s, "m10");
    auto d = at(ClockKind::monotonic, 20s, "m20");
    auto e = at(ClockKind::monotonic, 20s, "m20b");  // same deadline: registration order
    auto late = at(ClockKind::monotonic, 31s, "m31");
    d->cancel();
    clock.advance(30s);
    EXPECT_EQ(fired, (std::vector<std::string>{"m10@10", "c15@15", "m20b@20", "m30@30"}));
    EXPECT_EQ(clock.now(ClockKind::monotonic).sinceOrigin, 30s);
    EXPECT_EQ(clock.sleeperCount(), 1u);
}

TEST(ManualClock, MachineSleepMovesOnlyTheContinuousClock) {
    ManualClock clock;
    std::vector<std::string> fired;
    auto m = clock.schedule(
        {ClockKind::monotonic, 60s}, [&] { fired.push_back("monotonic"); }, any_io_executor());
    auto c = clock.schedule(
        {ClockKind::continuous, 60s}, [&] { fired.push_back("continuous"); }, any_io_executor());
    clock.advanceWhileAsleep(90s);
    EXPECT_EQ(fired, (std::vector<std::string>{"continuous"}));
    EXPECT_EQ(clock.now(ClockKind::monotonic).sinceOrigin, 0s);
    EXPECT_EQ(clock.now(ClockKind::continuous).sinceOrigin, 90s);
    auto due = clock.schedule(
        {ClockKind::continuous, 10s}, [&] { fired.push_back("already due"); }, any_io_executor());
    EXPECT_EQ(fired.back(), "already due");
}

TEST(ManualClock, TheWallClockFollowsTheContinuousClockAndStepsAloneWithoutWakingSleepers) {
    ManualClock clock;
    const auto origin = WallTime(ManualClock::wallOrigin);
    EXPECT_EQ(clock.wallNow(), origin);
    std::vector<std::string> fired;
    auto c = clock.schedule(
        {ClockKind::continuous, 60s}, [&] { fired.push_back("continuous"); }, any_io_executor());
    clock.stepWall(3600s);
    clock.stepWall(-7200s);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(clock.now(ClockKind::continuous).sinceOrigin, 0s);
    EXPECT_EQ(clock.wallNow(), origin - 3600s);
    clock.advance(10s);
    clock.advanceWhileAsleep(20s);
    EXPECT_EQ(clock.wallNow(), origin - 3600s + 30s);
    EXPECT_LT(SystemTimeSource().wallNow() - std::chrono::system_clock::now(), 1s);
}

TEST(Sleep, ADaySleepEndsWhenTheClockIsAdvanced) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), []() -> Awaitable<Duration> {
        auto start = now();
        co_await sleepFor(86'400s);
        co_return now() - start;
    });
    time.advanceOnce(1, 86'400s);
    EXPECT_EQ(blockOn(time.runtime, task.value()), 86'400s);
}

TEST(Sleep, ASleeperStillPendingWhenItsRuntimeEndsReleasesItsTaskAndTheClock) {
    // The sleeping task holds the clock, and the clock holds the sleeper: unless the runtime ends
    // its sleepers as it shuts down, the two keep each other alive for good.
    auto clock = std::make_shared<ManualClock>();
    std::weak_ptr<ManualClock> clockLeft = clock;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> heldLeft = held;
    auto other = std::make_shared<Runtime>(RuntimeOptions{.ioThreads = 1, .timeSource = clock});
    {
        Runtime runtime({.ioThreads = 1, .timeSource = clock});
        auto sleeper = [](std::shared_ptr<int> kept) -> Awaitable<void> {  // a parameter lives in the frame
            co_await sleepFor(3600s);
            (void)kept;
        };
        detach(runtime.executor(), sleeper(std::move(held)));
        auto survivor = []() -> Awaitable<void> { co_await sleepFor(10s); };
        detach(other->executor(), survivor());
        ASSERT_TRUE(clock->waitForSleepers(2));
    }
    EXPECT_TRUE(heldLeft.expired());
    EXPECT_EQ(clock->sleeperCount(), 1u);  // another runtime's sleeper on the same clock stays
    clock->advance(10s);
    other.reset();
    clock.reset();
    EXPECT_TRUE(clockLeft.expired());
}

TEST(Sleep, SleepersWakeInDeadlineOrder) {
    ManualTime time(1);  // one io thread: wake-ups resume in the order they were fired
    auto order = std::make_shared<std::vector<int>>();
    std::vector<Task<void>> sleepers;
    for (int seconds : {30, 10, 20, 15}) {
        ClockKind kind = seconds == 15 ? ClockKind::continuous : ClockKind::monotonic;
        sleepers.push_back(spawn(time.runtime.executor(), [order, seconds, kind]() -> Awaitable<void> {
            co_await sleepFor(std::chrono::seconds(seconds), kind);
            order->push_back(seconds);
        }));
    }
    ASSERT_TRUE(time.clock->waitForSleepers(4));
    // The last sleeper registers just before it starts waiting; once this runs on the one io thread
    // it waits, so every wake-up below is queued in firing order.
    blockOn(time.runtime, yield());
    time.clock->advance(30s);
    for (auto& sleeper : sleepers) {
        blockOn(time.runtime, sleeper.value());
    }
    EXPECT_EQ(*order, (std::vector<int>{10, 15, 20, 30}));
}

TEST(Sleep, ElapsedDeadlinesReturnAtOnceButStillCheckCancellation) {
    ManualTime time;
    EXPECT_NO_THROW(blockOn(time.runtime, sleepFor(0s)));
    EXPECT_NO_THROW(blockOn(time.runtime, sleepFor(-5s)));
    auto cancelled = spawn(time.runtime.executor(), []() -> Awaitable<void> {
        currentTask()->cancel();
        co_await sleepFor(0s);
    });
    EXPECT_THROW(blockOn(time.runtime, cancelled.value()), CancellationError);
}

TEST(SystemClocks, ReadingsAndShortSleepsOnBothClocks) {
    Runtime runtime({.ioThreads = 2});
    SystemTimeSource& source = *SystemTimeSource::shared();
    EXPECT_GE(source.now(ClockKind::continuous).sinceOrigin, source.now(ClockKind::monotonic).sinceOrigin)
        << "boot time includes every second the monotonic clock counts";
    for (ClockKind kind : {ClockKind::monotonic, ClockKind::continuous}) {
        auto elapsed = blockOn(runtime, [kind]() -> Awaitable<Duration> {
            auto start = now(kind);
            co_await sleepFor(20ms, kind);
            co_return now(kind) - start;
        });
        EXPECT_GE(elapsed, 20ms);
        EXPECT_LT(elapsed, 5s);  // sanity only
    }
}

TEST(SystemClocks, CancellingALongSleepEndsItPromptly) {
    Runtime runtime({.ioThreads = 2});
    for (ClockKind kind : {ClockKind::monotonic, ClockKind::continuous}) {
        OneShot<> started;
        auto task = spawn(runtime.executor(), [kind, started]() -> Awaitable<void> {
            started.resume();
            co_await sleepFor(1h, kind);
        });
        blockOn(runtime, started.wait());
        task.cancel();
        EXPECT_THROW(blockOn(runtime, task.value()), CancellationError);
    }
}

}  // namespace
}  // namespace tovek::rt::testing
