#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

TEST(RunBlocking, ReturnsTheResultOrRethrowsOffTheIoThreads) {
    Runtime runtime({.ioThreads = 1});
    auto ioThread = blockOn(runtime, []() -> Awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
    auto worker = blockOn(runtime, runBlocking([](const CancelFlag&) {
                              EXPECT_EQ(currentTask(), nullptr) << "blocking code is outside every task";
                              return std::this_thread::get_id();
                          }));
    EXPECT_NE(worker, ioThread);
    EXPECT_THROW(blockOn(runtime, runBlocking([](const CancelFlag&) -> int { throw std::domain_error("bad"); })),
                 std::domain_error);
    EXPECT_NO_THROW(blockOn(runtime, runBlocking([](const CancelFlag&) {})));
}

TEST(RunBlocking, CancellationReachesTheLoopWhileTheIoThreadStaysFree) {
    Runtime runtime({.ioThreads = 1});
    auto polls = std::make_shared<std::atomic<int>>(0);
    auto job = spawn(runtime.executor(), runBlocking([polls](const CancelFlag& flag) {
                         while (!flag.isCancelled()) {
                             ++*polls;
                             std::this_thread::sleep_for(1ms);
                         }
                         flag.throwIfCancelled();
                     }));
    while (polls->load() == 0) {
        std::this_thread::yield();
    }
    // The only io thread still runs other tasks while the job blocks.
    EXPECT_EQ(blockOn(runtime,
                      []() -> Awaitable<int> {
                          for (int i = 0; i < 10; ++i) {
                              co_await yield();
                          }
                          co_return 10;
                      }),
              10);
    EXPECT_FALSE(job.isFinished());
    job.cancel();
    EXPECT_THROW(blockOn(runtime, job.value()), CancellationError);
}

TEST(RunBlocking, ARaceLosersFlagIsRaised) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), race(after(1s, 1), runBlocking([](const CancelFlag& flag) {
                                                        while (!flag.isCancelled()) {
                                                            std::this_thread::sleep_for(1ms);
                                                        }
                                                        return 2;
                                                    })));
    time.advanceOnce(1, 1s);
    EXPECT_EQ(blockOn(time.runtime, task.value()), 1);
}

}  // namespace
}  // namespace tovek::rt::testing
