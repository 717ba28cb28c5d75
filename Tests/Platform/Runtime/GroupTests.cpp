#include <atomic>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

Awaitable<int> failAfter(Duration d) {
    co_await sleepFor(d);
    throw std::runtime_error("child failed");
}

TEST(Race, TheFirstChildToEndDecides) {
    struct Case {
        const char* name;
        std::function<Awaitable<int>()> a, b;
        std::optional<int> value;  // empty: expect the runtime_error
    };
    std::vector<Case> cases = {
        {"value first", [] { return after(1s, 1); }, [] { return after(2s, 2); }, 1},
        {"value second", [] { return after(3s, 1); }, [] { return after(1s, 2); }, 2},
        {"failure first", [] { return failAfter(1s); }, [] { return after(2s, 2); }, std::nullopt},
        {"value before failure", [] { return after(1s, 1); }, [] { return failAfter(2s); }, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualTime time;
        auto task = spawn(time.runtime.executor(), race(c.a(), c.b()));
        time.advanceOnce(2, 1s);  // only the first deadline passes
        if (c.value) {
            EXPECT_EQ(blockOn(time.runtime, task.value()), *c.value);
        } else {
            EXPECT_THROW(blockOn(time.runtime, task.value()), std::runtime_error);
        }
        EXPECT_EQ(time.clock->sleeperCount(), 0u) << "the loser's sleep was cancelled";
    }
}

TEST(Race, MixedTypesComeBackAsAVariantNamingTheWinner) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), race(after(2s, 5), after(1s, std::string("text")), sleepForever()));
    time.advanceOnce(3, 1s);
    auto winner = blockOn(time.runtime, task.value());
    ASSERT_EQ(winner.index(), 1u);
    EXPECT_EQ(std::get<1>(winner), "text");
}

// The loser, once cancelled, still has work to do; race must not return before it is done.
Awaitable<int> slowLoser(std::shared_ptr<std::atomic<bool>> cleanedUp) {
    try {
        co_await sleepForever();
    } catch (const CancellationError&) {
    }
    // Real blocking work after the cancellation: a race that did not wait would return long before.
    co_await runBlocking([](const CancelFlag&) { std::this_thread::sleep_for(50ms); });
    co_await yield();
    *cleanedUp = true;
    co_return -1;
}

TEST(Race, TheLoserIsAwaitedBeforeRaceReturns) {
    ManualTime time;
    auto cleanedUp = std::make_shared<std::atomic<bool>>(false);
    auto task = spawn(time.runtime.executor(), [cleanedUp]() -> Awaitable<bool> {
        int winner = co_await race(after(1s, 1), slowLoser(cleanedUp));
        EXPECT_EQ(winner, 1);
        co_return cleanedUp->load();
    });
    time.advanceOnce(2, 1s);
    EXPECT_TRUE(blockOn(time.runtime, task.value()));
}

TEST(Race, CancellingTheParentCancelsEveryChild) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), race(after(1h, 1), after(2h, 2), after(3h, 3)));
    ASSERT_TRUE(time.clock->waitForSleepers(3));
    task.cancel();
    EXPECT_THROW(blockOn(time.runtime, task.value()), CancellationError);
    EXPECT_EQ(time.clock->sleeperCount(), 0u);
}

TEST(Race, ChildrenRunOnTheCallersStrand) {
    Runtime runtime({.ioThreads = 4});
    struct Owner : Actor {
        using Actor::Actor;
        Awaitable<bool> check() {
            co_return co_await onActor([this]() -> Awaitable<bool> {
                auto onStrand = [this]() -> Awaitable<bool> {
                    co_await yield();
                    co_return isOnActor();
                };
                co_return co_await race(onStrand(), onStrand());
            });
        }
    } owner(runtime.executor());
    EXPECT_TRUE(blockOn(runtime, owner.check()));
}

TEST(All, ReturnsEveryResultInOrder) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), all(after(3s, 1), after(1s, std::string("two")), sleepFor(2s)));
    time.advanceOnce(3, 3s);
    auto [one, two, three] = blockOn(time.runtime, task.value());
    EXPECT_EQ(one, 1);
    EXPECT_EQ(two, "two");
    EXPECT_EQ(three, Unit{});

    std::vector<Awaitable<int>> children;
    for (int i = 0; i < 5; ++i) {
        children.push_back(after(Duration(std::chrono::seconds(5 - i)), i));
    }
    auto many = spawn(time.runtime.executor(), all(std::move(children)));
    time.advanceOnce(5, 5s);
    EXPECT_EQ(blockOn(time.runtime, many.value()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(All, TheFirstFailureCancelsTheRestAndIsRethrown) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), all(after(1h, 1), failAfter(1s), after(2h, 2)));
    time.advanceOnce(3, 1s);
    EXPECT_THROW(blockOn(time.runtime, task.value()), std::runtime_error);
    EXPECT_EQ(time.clock->sleeperCount(), 0u);
}

struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(WithTimeout, TheDeadlineThrowsTimeoutErrorOrTheCallersOwnError) {
    ManualTime time;
    auto plain = spawn(time.runtime.executor(), withTimeout(600s, after(1h, 1)));
    time.advanceOnce(2, 600s);
    EXPECT_THROW(blockOn(time.runtime, plain.value()), TimeoutError);
    EXPECT_EQ(time.clock->sleeperCount(), 0u) << "the operation was cancelled";

    auto mapped =
        spawn(time.runtime.executor(), withTimeout(15s, sleepForever(), [] { return LineError("LINE_TIMEOUT"); }));
    time.advanceOnce(2, 15s);
    EXPECT_THROW(blockOn(time.runtime, mapped.value()), LineError);
}

TEST(WithTimeout, AnOperationThatEndsFirstKeepsItsOutcome) {
    ManualTime time;
    auto value = spawn(time.runtime.executor(), withTimeout(10s, after(9s, 9)));
    time.advanceOnce(2, 9s);
    EXPECT_EQ(blockOn(time.runtime, value.value()), 9);

    // An inner timeout is the operation's own failure: the outer mapping leaves it alone.
    auto inner = spawn(time.runtime.executor(),
                       withTimeout(1h, withTimeout(1s, sleepForever()), [] { return LineError("outer"); }));
    time.advanceOnce(3, 1s);
    EXPECT_THROW(blockOn(time.runtime, inner.value()), TimeoutError);
}

TEST(WithTimeout, TheCallersCancellationIsNotATimeout) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), withTimeout(10s, sleepForever()));
    ASSERT_TRUE(time.clock->waitForSleepers(2));
    task.cancel();
    EXPECT_THROW(blockOn(time.runtime, task.value()), CancellationError);
}

TEST(WithTimeout, AContinuousDeadlineCountsMachineSleep) {
    ManualTime time;
    auto task = spawn(time.runtime.executor(), withTimeout(600s, after(1h, 1), ClockKind::continuous));
    ASSERT_TRUE(time.clock->waitForSleepers(2));
    time.clock->advanceWhileAsleep(600s);
    EXPECT_THROW(blockOn(time.runtime, task.value()), TimeoutError);
}

}  // namespace
}  // namespace tovek::rt::testing
