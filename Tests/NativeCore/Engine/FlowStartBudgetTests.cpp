/*
 * Exercises a counted budget of start slots whose acquire suspends when none is free. Coroutines
 * on a one-thread runtime line up behind a full budget, and each records how its acquire ended.
 * The tests then release, cancel or stop, let the waiters run, and compare the records with the
 * number of active slots.
 */
#include "NativeCore/Engine/FlowStartBudget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestSupport.hpp"

namespace tovek {
namespace {

using enginetest::settle;

// Holds the result of one acquire() in `results[index]`.
rt::Awaitable<void> take(FlowStartBudget& budget, std::vector<std::string>& results, std::size_t index) {
    // The entry is written only once acquire ends, so an untouched one means the task is still
    // waiting.
    try {
        results[index] = co_await budget.acquire() ? "granted" : "refused";
    } catch (const rt::CancellationError&) {
        results[index] = "cancelled";
    }
}

TEST(FlowStartBudget, TheThirtyThirdWaitsAndAReleaseHandsTheSlotToTheOldestWaiter) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        FlowStartBudget budget;
        for (int i = 0; i < 32; ++i) {
            EXPECT_TRUE(co_await budget.acquire());
        }
        // Sized before any task starts, since the tasks write into it by index through a
        // reference.
        std::vector<std::string> results(3);
        std::vector<rt::Task<>> waiters;
        for (std::size_t i = 0; i < 3; ++i) {
            waiters.push_back(rt::spawn(executor, take(budget, results, i)));
            // Lets this waiter join the line before the next is spawned, which makes line order
            // equal index order.
            co_await settle();
        }
        EXPECT_EQ(budget.waiting(), 3u);
        EXPECT_EQ(results, (std::vector<std::string>{"", "", ""}));

        budget.release();
        co_await settle();
        EXPECT_EQ(results, (std::vector<std::string>{"granted", "", ""}));
        // The slot passes straight to the waiter: one given back and one taken leaves 32.
        EXPECT_EQ(budget.active(), 32);

        // A cancelled waiter leaves the line; the next release skips it.
        waiters[1].cancel();
        co_await settle();
        budget.release();
        co_await settle();
        EXPECT_EQ(results, (std::vector<std::string>{"granted", "cancelled", "granted"}));
        EXPECT_EQ(budget.active(), 32);

        // No waiter left: slots come back one by one.
        budget.release();
        EXPECT_EQ(budget.active(), 31);
        // A newcomer gets a free slot at once.
        EXPECT_TRUE(co_await budget.acquire());
        EXPECT_EQ(budget.active(), 32);
    });
}

TEST(FlowStartBudget, StopRefusesTheWaitersInOrderAndEveryLaterAcquire) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        FlowStartBudget budget(1);
        EXPECT_TRUE(co_await budget.acquire());
        std::vector<std::string> results(3);
        std::vector<rt::Task<>> waiters;
        for (std::size_t i = 0; i < 3; ++i) {
            waiters.push_back(rt::spawn(executor, take(budget, results, i)));
            co_await settle();
        }
        budget.stop();
        for (auto& waiter : waiters) {
            // Waits for each task to finish, so every result is written before the comparison.
            co_await waiter.wait();
        }
        EXPECT_EQ(results, (std::vector<std::string>{"refused", "refused", "refused"}));
        EXPECT_FALSE(co_await budget.acquire());
        // Stopping does not take back the slot acquired before it.
        EXPECT_EQ(budget.active(), 1);

        // Slots still held come back after the stop, never below zero.
        budget.release();
        EXPECT_EQ(budget.active(), 0);
        budget.release();
        EXPECT_EQ(budget.active(), 0);
        // A second stop is allowed and leaves the budget stopped.
        budget.stop();
        EXPECT_TRUE(budget.isStopped());
    });
}

TEST(FlowStartBudget, AReleaseWithNothingHeldStaysAtZero) {
    FlowStartBudget budget;
    budget.release();
    EXPECT_EQ(budget.active(), 0);
}

}  // namespace
}  // namespace tovek
