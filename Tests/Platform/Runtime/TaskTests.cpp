#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

Awaitable<int> failing() {
    co_await yield();
    throw std::runtime_error("boom");
}

TEST(Task, ValueReturnsTheResultAndRethrowsTheFailure) {
    Runtime runtime({.ioThreads = 2});
    auto ok = spawn(runtime.executor(), []() -> Awaitable<int> {
        co_await yield();
        co_return 7;
    });
    auto bad = spawn(runtime.executor(), failing());
    EXPECT_EQ(blockOn(runtime, ok.value()), 7);
    EXPECT_EQ(blockOn(runtime, ok.value()), 7) << "a task's value can be read more than once";
    EXPECT_THROW(blockOn(runtime, bad.value()), std::runtime_error);
    EXPECT_NO_THROW(blockOn(runtime, bad.wait())) << "wait() only waits";
    EXPECT_TRUE(bad.isFinished());
    EXPECT_TRUE(bad.error());
    EXPECT_FALSE(ok.error());
}

TEST(Task, CancelEndsASleepWithCancellationErrorAndReleasesTheSleeper) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), sleepForever());
    ASSERT_TRUE(time.clock->waitForSleepers(1));
    EXPECT_FALSE(task.isCancelled());
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_THROW(blockOn(time.runtime, task.value()), CancellationError);
    EXPECT_EQ(time.clock->sleeperCount(), 0u) << "the cancelled sleep must unregister from the clock";
}

TEST(Task, CancellingAFinishedTaskIsHarmless) {
    Runtime runtime;
    auto task = spawn(runtime.executor(), []() -> Awaitable<int> { co_return 3; });
    blockOn(runtime, task.wait());
    task.cancel();
    task.cancel();
    EXPECT_EQ(blockOn(runtime, task.value()), 3);
}

TEST(Task, DroppingTheHandleDoesNotCancel) {
    ManualTime time;
    OneShot<bool> finished;
    {
        auto task = spawn(time.runtime.executor(), [finished]() -> Awaitable<void> {
            co_await sleepFor(10s);
            finished.resume(isCancelled());
        });
    }
    time.advanceOnce(1, 10s);
    EXPECT_FALSE(blockOn(time.runtime, finished.wait())) << "the task ran to its end, not cancelled";
}

TEST(Task, SpawnedTasksDoNotInheritCancellation) {
    ManualTime time;
    auto parent = spawn(time.runtime.executor(), [&]() -> Awaitable<bool> {
        currentTask()->cancel();
        auto executor = co_await boost::asio::this_coro::executor;
        auto child = spawn(executor, []() -> Awaitable<bool> { co_return isCancelled(); });
        co_return co_await child.value();
    });
    EXPECT_FALSE(blockOn(time.runtime, parent.value()));
}

std::atomic<int> reportedFailures{0};
std::atomic<int> reportedCancellations{0};

void countUncaught(std::exception_ptr error) noexcept {
    (isCancellation(error) ? reportedCancellations : reportedFailures)++;
}

TEST(Task, DetachedFailuresGoToTheSinkButCancellationsDoNot) {
    setUncaughtTaskErrorSink(countUncaught);
    Runtime runtime({.ioThreads = 1});
    detach(runtime.executor(), []() -> Awaitable<void> {
        throw CancellationError{};
        co_return;
    });
    detach(runtime.executor(), []() -> Awaitable<void> {
        throw std::runtime_error("lost");
        co_return;
    });
    detach(runtime.executor(), []() -> Awaitable<void> { co_return; });
    // One io thread runs handlers in order: once this task has run, the three above have ended.
    blockOn(runtime, []() -> Awaitable<void> { co_return; });
    setUncaughtTaskErrorSink(nullptr);
    EXPECT_EQ(reportedFailures.load(), 1);
    EXPECT_EQ(reportedCancellations.load(), 0);
}

TEST(Cancellation, CheckCancellationThrowsOnlyOnceCancelled) {
    Runtime runtime;
    EXPECT_FALSE(isCancelled()) << "outside tasks nothing is cancelled";
    auto task = spawn(runtime.executor(), []() -> Awaitable<int> {
        co_await checkCancellation();
        bool before = isCancelled();
        currentTask()->cancel();
        EXPECT_FALSE(before);
        EXPECT_TRUE(isCancelled());
        co_await checkCancellation();
        co_return 1;
    });
    EXPECT_THROW(blockOn(runtime, task.value()), CancellationError);
}

TEST(Cancellation, HandlerRunsAtOnceOnTheCancellingThread) {
    ManualTime time;
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    auto task = spawn(time.runtime.executor(), withCancellationHandler(sleepForever(), [&] {
                          ranOn = std::this_thread::get_id();
                          ran = true;
                      }));
    ASSERT_TRUE(time.clock->waitForSleepers(1));  // the handler is registered before the sleep starts
    EXPECT_FALSE(ran.load());
    task.cancel();
    EXPECT_TRUE(ran.load()) << "the handler must have run inside cancel()";
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_THROW(blockOn(time.runtime, task.value()), CancellationError);
}

TEST(Cancellation, HandlerRunsAtOnceWhenTheTaskIsAlreadyCancelled) {
    Runtime runtime;
    auto task = spawn(runtime.executor(), []() -> Awaitable<bool> {
        currentTask()->cancel();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto op = [](std::shared_ptr<std::atomic<bool>> seen) -> Awaitable<bool> { co_return seen->load(); }(ran);
        auto handler = [ran] { *ran = true; };
        co_return co_await withCancellationHandler(std::move(op), handler);
    });
    EXPECT_TRUE(blockOn(runtime, task.value())) << "the handler runs before the operation starts";
}

TEST(Cancellation, HandlerIsRemovedWhenTheOperationEnds) {
    Runtime runtime;
    std::atomic<int> calls{0};
    OneShot<> reached;
    OneShot<> gate;
    auto task = spawn(runtime.executor(), [&calls, reached, gate]() -> Awaitable<void> {
        auto count = [&calls] { ++calls; };
        co_await withCancellationHandler(yield(), count);
        reached.resume();
        co_await gate.wait();
    });
    blockOn(runtime, reached.wait());
    task.cancel();
    EXPECT_THROW(blockOn(runtime, task.value()), CancellationError);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(gate.resume()) << "the cancelled wait completed the gate first";
}

// A work-tracking copy of a task's executor keeps its io_context's run() going until the copy is gone, after the
// task itself has ended; an untracked copy does not.
TEST(TaskExecutor, AWorkTrackingCopyKeepsTheContextRunningUntilItGoes) {
    for (const bool tracked : {true, false}) {
        boost::asio::io_context io;
        std::optional<any_io_executor> held;
        std::promise<void> kept;
        detach(io.get_executor(), [&held, &kept, tracked]() -> Awaitable<void> {
            const any_io_executor executor = co_await boost::asio::this_coro::executor;
            held = tracked ? boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)
                           : boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
            kept.set_value();
        });
        auto ran = std::async(std::launch::async, [&io] { io.run(); });
        kept.get_future().wait();
        const bool returnedWhileHeld = ran.wait_for(200ms) == std::future_status::ready;
        EXPECT_EQ(returnedWhileHeld, !tracked) << (tracked ? "tracked" : "untracked");
        held.reset();
        EXPECT_EQ(ran.wait_for(5s), std::future_status::ready) << (tracked ? "tracked" : "untracked");
    }
}

}  // namespace
}  // namespace tovek::rt::testing
