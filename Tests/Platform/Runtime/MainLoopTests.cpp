#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Runtime/Runtime.hpp"
#include "RuntimeTestSupport.hpp"

namespace tovek::rt {
namespace {

using namespace std::chrono_literals;
using testing::ManualTime;

// A task on the main executor runs only inside runReady(), on the thread that calls it, across sleeps of the
// manual clock and work on a worker thread.
TEST(MainLoop, HandlersRunOnlyOnTheDrivingThread) {
    ManualTime time(2);
    MainLoop& main = time.runtime.mainLoop();
    std::vector<std::thread::id> seen;
    std::thread::id onIo;  // where the blocking work ran
    auto body = [&]() -> Awaitable<int> {
        seen.push_back(std::this_thread::get_id());
        co_await sleepFor(1s);
        seen.push_back(std::this_thread::get_id());
        onIo = co_await runBlocking([](const CancelFlag&) { return std::this_thread::get_id(); });
        seen.push_back(std::this_thread::get_id());
        co_return 7;
    };
    Task<int> task = spawn(time.runtime.mainExecutor(), body);
    EXPECT_TRUE(seen.empty()) << "nothing runs inside execute()";
    main.runReady();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(time.clock->sleeperCount(), 1U) << "the sleeper is registered once runReady() returns";
    time.clock->advance(1s);
    main.runReady();
    ASSERT_GE(seen.size(), 2U) << "the sleeper resumed (the worker may have answered within the same run)";
    while (!task.isFinished()) {
        main.runReady();
        std::this_thread::yield();
    }
    for (const auto& id : seen) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_NE(onIo, std::this_thread::get_id());
    EXPECT_FALSE(main.runningInThisThread());
}

// The driver is woken once per batch: when a handler is queued into an empty loop, not again until runReady()
// has found the queue empty; posts from other threads wake it too.
TEST(MainLoop, WakesItsDriverOncePerBatch) {
    Runtime runtime({.ioThreads = 1});
    MainLoop& main = runtime.mainLoop();
    std::mutex mutex;
    std::condition_variable changed;
    int wakes = 0;
    main.setWake([&] {
        std::lock_guard lock(mutex);
        ++wakes;
        changed.notify_all();
    });
    std::atomic<int> ran{0};
    boost::asio::post(runtime.mainExecutor(), [&] { ++ran; });
    boost::asio::post(runtime.mainExecutor(), [&] { ++ran; });
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(main.runReady(), 2U);
    boost::asio::post(runtime.executor(), [&] { boost::asio::post(runtime.mainExecutor(), [&] { ++ran; }); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return wakes == 2; }));
    }
    EXPECT_EQ(main.runReady(), 1U);
    EXPECT_EQ(ran.load(), 3);
}

// Production runs the main executor on the system clocks: a sleep's timer lives outside the loop and its
// completion is posted into it.
TEST(MainLoop, SystemClockSleepsCompleteIntoTheLoop) {
    Runtime runtime({.ioThreads = 1});
    MainLoop& main = runtime.mainLoop();
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    main.setWake([&] {
        std::lock_guard lock(mutex);
        woken = true;
        changed.notify_all();
    });
    auto body = []() -> Awaitable<void> { co_await sleepFor(1ms); };
    Task<void> task = spawn(runtime.mainExecutor(), body);
    for (int turn = 0; turn < 1000 && !task.isFinished(); ++turn) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return woken; }));
        woken = false;
        lock.unlock();
        main.runReady();
    }
    EXPECT_TRUE(task.isFinished());
}

// A runtime that goes with tasks still queued or asleep on its main loop lets them go unrun (no leak under
// the sanitizers, no handler after the end).
TEST(MainLoop, TheRuntimesEndDropsQueuedAndSleepingTasks) {
    std::atomic<int> ran{0};
    {
        ManualTime time(0);
        auto sleeper = [&]() -> Awaitable<void> {
            co_await sleepFor(1h);
            ++ran;
        };
        spawn(time.runtime.mainExecutor(), sleeper);
        time.runtime.mainLoop().runReady();
        auto queued = [&]() -> Awaitable<void> {
            ++ran;
            co_return;
        };
        spawn(time.runtime.mainExecutor(), queued);
        EXPECT_EQ(time.runtime.mainLoop().pending(), 1U);
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tovek::rt
