// The growing task group: completion order, children added while it runs, the rest cancelled and awaited when
// the body ends, failures rethrown, the caller's cancellation reaching every child.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Runtime/TaskGroup.hpp"
#include "RuntimeTestSupport.hpp"

namespace tovek::rt {
namespace {

using namespace testing;

Awaitable<int> failAfter(Duration d) {
    co_await sleepFor(d);
    throw std::runtime_error("child failed");
}

TEST(TaskGroup, ResultsComeInCompletionOrderAndChildrenJoinWhileItRuns) {
    ManualTime time;
    auto taken = std::make_shared<std::atomic<int>>(0);
    auto task = spawn(time.runtime.executor(), [taken]() -> Awaitable<std::vector<int>> {
        auto body = [taken](TaskGroup<int>& group) -> Awaitable<std::vector<int>> {
            group.add(after(3s, 3));
            group.add(after(1s, 1));
            std::vector<int> order;
            while (auto value = co_await group.next()) {
                order.push_back(*value);
                if (*value == 1) group.add(after(1s, 2));  // lands at 2 s, before the 3 s child
                ++*taken;
            }
            co_return order;
        };
        co_return co_await withTaskGroup<int>(std::move(body));
    });
    time.advanceOnce(2, 1s);
    time.advanceOnce(2, 1s);
    // The 2 s result is taken before the clock moves on, so the two cannot finish together.
    while (taken->load() < 2)
        std::this_thread::sleep_for(1ms);
    time.advanceOnce(1, 1s);
    EXPECT_EQ(blockOn(time.runtime, task.value()), (std::vector<int>{1, 2, 3}));
}

TEST(TaskGroup, TheRestAreCancelledAndAwaitedWhenTheBodyEnds) {
    ManualTime time;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto slow = [ended]() -> Awaitable<int> {
        bool cancelled = false;
        try {
            co_await sleepFor(1h);
        } catch (const CancellationError&) {
            cancelled = true;
        }
        // Ending takes a while after the cancellation: the group must wait for it.
        co_await runBlocking([](const CancelFlag&) { std::this_thread::sleep_for(20ms); });
        ++*ended;
        if (cancelled) throw CancellationError{};
        co_return 0;
    };
    auto task = spawn(time.runtime.executor(), [slow, ended]() -> Awaitable<int> {
        int first = co_await withTaskGroup<int>([&](TaskGroup<int>& group) -> Awaitable<int> {
            group.add(slow());
            group.add(slow());
            group.add(after(1s, 7));
            auto first = co_await group.next();
            co_return *first;
        });
        EXPECT_EQ(ended->load(), 2) << "a child outlived the group";
        co_return first;
    });
    time.advanceOnce(3, 1s);
    EXPECT_EQ(blockOn(time.runtime, task.value()), 7);
    EXPECT_EQ(time.clock->sleeperCount(), 0u);
}

TEST(TaskGroup, AChildsFailureIsRethrownAndAnEmptyGroupEnds) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), []() -> Awaitable<std::string> {
        std::string seen;
        try {
            co_await withTaskGroup<int>([&](TaskGroup<int>& group) -> Awaitable<void> {
                EXPECT_FALSE(co_await group.next()) << "nothing was added";
                group.add(failAfter(1s));
                group.add(after(1h, 1));
                co_await group.next();
            });
        } catch (const std::runtime_error& error) {
            seen = error.what();
        }
        co_return seen;
    });
    time.advanceOnce(2, 1s);
    EXPECT_EQ(blockOn(time.runtime, task.value()), "child failed");
    EXPECT_EQ(time.clock->sleeperCount(), 0u);
}

TEST(TaskGroup, CancellingTheCallerCancelsEveryChild) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), []() -> Awaitable<int> {
        co_return co_await withTaskGroup<int>([](TaskGroup<int>& group) -> Awaitable<int> {
            group.add(after(1h, 1));
            group.add(after(2h, 2));
            auto first = co_await group.next();
            co_return *first;
        });
    });
    ASSERT_TRUE(time.clock->waitForSleepers(2));
    task.cancel();
    EXPECT_THROW(blockOn(time.runtime, task.value()), CancellationError);
    EXPECT_EQ(time.clock->sleeperCount(), 0u);
}

}  // namespace
}  // namespace tovek::rt
