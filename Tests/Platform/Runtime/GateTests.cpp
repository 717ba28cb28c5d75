#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

// One io thread: every task below runs on it in turn, as the tasks of one actor run on its strand.
struct OneStrand {
    Runtime runtime{{.ioThreads = 1}};
    any_io_executor executor() { return runtime.executor(); }
};

// Lets queued tasks run up to their next wait.
Awaitable<void> settle() {
    for (int i = 0; i < 8; ++i)
        co_await yield();
}

// Enters, notes its id, holds the gate until `release` (or at once), and notes whether someone else held it meanwhile.
Awaitable<void> pass(FifoGate& gate, std::vector<std::string>& log, std::string id, OneShot<> release, bool& overlap) {
    FifoGate::Turn turn = co_await gate.enter();
    if (!gate.isHeld()) overlap = true;
    log.push_back(id);
    if (!release.isCompleted()) co_await release.wait();
    co_await yield();
    log.push_back("/" + id);
}

// What a wait ended in: `done`, "cancelled", or the text of the runtime_error it threw.
Awaitable<std::string> ended(Awaitable<void> wait, std::string done) {
    try {
        co_await std::move(wait);
        co_return done;
    } catch (const CancellationError&) {
        co_return "cancelled";
    } catch (const std::runtime_error& error) {
        co_return error.what();
    }
}

Awaitable<std::string> outcome(Task<void> task) {
    Awaitable<std::string> passed = ended(task.value(), "passed");  // a temporary string beside a co_await: GCC 12
    co_return co_await std::move(passed);
}

TEST(FifoGate, HoldersPassOneAtATimeInCallOrderAndACancelledWaiterLeavesTheLine) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        FifoGate gate;
        std::vector<std::string> log;
        bool overlap = false;
        OneShot<> holdA, now;
        now.resume();
        auto a = spawn(strand.executor(), pass(gate, log, "a", holdA, overlap));
        co_await settle();
        std::vector<Task<void>> queued;
        for (const char* id : {"b", "c", "d", "e"}) {
            queued.push_back(spawn(strand.executor(), pass(gate, log, id, now, overlap)));
            co_await settle();
        }
        EXPECT_TRUE(gate.isHeld());
        EXPECT_EQ(gate.waiting(), 4u);
        queued[1].cancel();  // "c" gives up while it waits
        co_await settle();
        EXPECT_EQ(gate.waiting(), 3u);
        holdA.resume();
        co_await a.wait();
        std::vector<std::string> outcomes;
        for (auto& task : queued)
            outcomes.push_back(co_await outcome(task));
        EXPECT_EQ(outcomes, (std::vector<std::string>{"passed", "cancelled", "passed", "passed"}));
        EXPECT_EQ(log, (std::vector<std::string>{"a", "/a", "b", "/b", "d", "/d", "e", "/e"}));
        EXPECT_FALSE(overlap);
        EXPECT_FALSE(gate.isHeld());
    };
    blockOn(strand.runtime, body);
}

TEST(FifoGate, FailedWaitersThrowTheErrorWhileTheHolderKeepsItsTurn) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        FifoGate gate;
        std::vector<std::string> log;
        bool overlap = false;
        OneShot<> hold, now;
        now.resume();
        auto holder = spawn(strand.executor(), pass(gate, log, "holder", hold, overlap));
        co_await settle();
        auto first = spawn(strand.executor(), pass(gate, log, "first", now, overlap));
        auto second = spawn(strand.executor(), pass(gate, log, "second", now, overlap));
        co_await settle();
        gate.failWaiters(std::make_exception_ptr(std::runtime_error("closed")));
        EXPECT_EQ(co_await outcome(first), "closed");
        EXPECT_EQ(co_await outcome(second), "closed");
        EXPECT_TRUE(gate.isHeld());
        EXPECT_EQ(gate.waiting(), 0u);
        hold.resume();
        EXPECT_EQ(co_await outcome(holder), "passed");
        EXPECT_FALSE(gate.isHeld());
        // Free again: the next caller passes at once.
        FifoGate::Turn again = co_await gate.enter();
        EXPECT_TRUE(again.holds());
        EXPECT_EQ(log, (std::vector<std::string>{"holder", "/holder"}));
    };
    blockOn(strand.runtime, body);
}

TEST(FifoGate, TurnsMoveAndReleaseOnceAndACancelledCallerTakesNoTurn) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        FifoGate gate;
        FifoGate::Turn turn = co_await gate.enter();
        FifoGate::Turn moved = std::move(turn);
        EXPECT_FALSE(turn.holds());
        EXPECT_TRUE(moved.holds());
        turn.release();  // a moved-from turn gives back nothing
        EXPECT_TRUE(gate.isHeld());
        moved.release();
        EXPECT_FALSE(gate.isHeld());
        moved.release();
        EXPECT_FALSE(gate.isHeld());

        auto cancelledFirst = [&gate]() -> Awaitable<void> {
            try {
                co_await sleepForever();
            } catch (const CancellationError&) {
            }
            // The task stays cancelled; the gate is free.
            FifoGate::Turn never = co_await gate.enter();
            ADD_FAILURE() << "a cancelled caller took the gate";
        };
        auto task = spawn(strand.executor(), cancelledFirst);
        co_await settle();
        task.cancel();
        EXPECT_EQ(co_await outcome(task), "cancelled");
        EXPECT_FALSE(gate.isHeld());
    };
    blockOn(strand.runtime, body);
}

TEST(Signal, WakeAllResumesEveryWaiterThenAndNoLaterOne) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        Signal signal;
        int woken = 0;
        auto waiter = [&]() -> Awaitable<void> {
            co_await signal.wait();
            ++woken;
        };
        std::vector<Task<void>> tasks;
        for (int i = 0; i < 20; ++i)
            tasks.push_back(spawn(strand.executor(), waiter));
        co_await settle();
        tasks[3].cancel();
        co_await settle();
        signal.wakeAll();
        co_await settle();
        EXPECT_EQ(woken, 19);
        EXPECT_EQ(co_await outcome(tasks[3]), "cancelled");

        auto late = spawn(strand.executor(), waiter);
        co_await settle();
        EXPECT_EQ(woken, 19);  // the earlier wakeAll is not remembered
        signal.failAll(std::make_exception_ptr(std::runtime_error("closed")));
        EXPECT_EQ(co_await outcome(late), "closed");
        for (auto& task : tasks)
            co_await task.wait();
    };
    blockOn(strand.runtime, body);
}

// Holds the result of one acquire() in `results[index]`.
Awaitable<void> take(FifoSemaphore& permits, std::vector<std::string>& results, std::size_t index) {
    try {
        results[index] = co_await permits.acquire() ? "granted" : "refused";
    } catch (const CancellationError&) {
        results[index] = "cancelled";
    }
}

// One caller per slot of `results`, each in line behind the one before.
Awaitable<std::vector<Task<void>>> line(FifoSemaphore& permits, std::vector<std::string>& results,
                                        any_io_executor executor) {
    std::vector<Task<void>> waiters;
    for (std::size_t i = 0; i < results.size(); ++i) {
        waiters.push_back(spawn(executor, take(permits, results, i)));
        co_await settle();
    }
    co_return waiters;
}

TEST(FifoSemaphore, OnePastTheLimitWaitsAndAReleaseHandsThePermitToTheOldestWaiter) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        FifoSemaphore permits(32);
        for (int i = 0; i < 32; ++i) {
            EXPECT_TRUE(co_await permits.acquire());
        }
        std::vector<std::string> results(3);
        auto queued = line(permits, results, strand.executor());
        std::vector<Task<void>> waiters = co_await std::move(queued);
        EXPECT_EQ(permits.waiting(), 3u);
        EXPECT_EQ(results, (std::vector<std::string>{"", "", ""}));

        permits.release();
        co_await settle();
        EXPECT_EQ(results, (std::vector<std::string>{"granted", "", ""}));
        EXPECT_EQ(permits.active(), 32);

        // A cancelled waiter leaves the line; the next release skips it.
        waiters[1].cancel();
        co_await settle();
        EXPECT_EQ(permits.waiting(), 1u);
        permits.release();
        co_await settle();
        EXPECT_EQ(results, (std::vector<std::string>{"granted", "cancelled", "granted"}));
        EXPECT_EQ(permits.active(), 32);

        // No waiter left: permits come back one by one, and a newcomer gets a free one at once.
        permits.release();
        EXPECT_EQ(permits.active(), 31);
        EXPECT_TRUE(co_await permits.acquire());
        EXPECT_EQ(permits.active(), 32);
    };
    blockOn(strand.runtime, body);
}

TEST(FifoSemaphore, StopRefusesTheWaitersInOrderAndEveryLaterAcquire) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        FifoSemaphore permits(1);
        EXPECT_TRUE(co_await permits.acquire());
        std::vector<std::string> results(3);
        auto queued = line(permits, results, strand.executor());
        std::vector<Task<void>> waiters = co_await std::move(queued);
        permits.stop();
        for (auto& waiter : waiters) {
            co_await waiter.wait();
        }
        EXPECT_EQ(results, (std::vector<std::string>{"refused", "refused", "refused"}));
        EXPECT_FALSE(co_await permits.acquire());
        EXPECT_EQ(permits.active(), 1);

        // Permits still held come back after the stop, never below zero.
        permits.release();
        EXPECT_EQ(permits.active(), 0);
        permits.release();
        EXPECT_EQ(permits.active(), 0);
        permits.stop();
        EXPECT_TRUE(permits.isStopped());
    };
    blockOn(strand.runtime, body);
}

TEST(FifoSemaphore, AReleaseBeforeAnyAcquireLeavesNothingToTake) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        FifoSemaphore permits(1);
        permits.release();
        EXPECT_EQ(permits.active(), 0);
        EXPECT_TRUE(co_await permits.acquire());
        // The early release gave no second permit: the next caller waits.
        std::vector<std::string> results(1);
        auto waiter = spawn(strand.executor(), take(permits, results, 0));
        co_await settle();
        EXPECT_EQ(results[0], "");
        EXPECT_EQ(permits.waiting(), 1u);
        permits.release();
        co_await waiter.wait();
        EXPECT_EQ(results[0], "granted");
    };
    blockOn(strand.runtime, body);
}

TEST(FifoSemaphore, ManyWaitersPassInCallOrderNeverMoreThanTheLimitAtOnce) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        constexpr std::int64_t limit = 3;
        FifoSemaphore permits(limit);
        std::vector<int> granted;
        std::int64_t holding = 0, most = 0;
        auto holder = [&](int id) -> Awaitable<void> {
            if (!co_await permits.acquire()) co_return;
            granted.push_back(id);
            most = std::max(most, ++holding);
            for (int i = 0; i < id % 4; ++i)
                co_await yield();  // holders give their permits back out of order
            --holding;
            permits.release();
        };
        std::vector<Task<void>> tasks;
        for (int id = 0; id < 200; ++id)
            tasks.push_back(spawn(strand.executor(), holder(id)));
        for (auto& task : tasks)
            co_await task.wait();
        std::vector<int> inOrder(200);
        for (int id = 0; id < 200; ++id)
            inOrder[static_cast<std::size_t>(id)] = id;
        EXPECT_EQ(granted, inOrder);
        EXPECT_EQ(most, limit);
        EXPECT_EQ(permits.active(), 0);
        EXPECT_EQ(permits.waiting(), 0u);
    };
    blockOn(strand.runtime, body);
}

Awaitable<std::string> latchOutcome(Latch& latch) { return ended(latch.wait(), "open"); }

// One waiter per slot of `results`, each noting there how its wait ended.
std::vector<Task<void>> waitOn(Latch& latch, std::vector<std::string>& results, const any_io_executor& executor) {
    std::vector<Task<void>> waiters;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto waiter = [&latch, &results, i]() -> Awaitable<void> { results[i] = co_await latchOutcome(latch); };
        waiters.push_back(spawn(executor, waiter));
    }
    return waiters;
}

TEST(Latch, EveryWaiterBeforeOrAfterGetsTheFirstOutcomeAndLaterOnesAreIgnored) {
    OneStrand strand;
    auto failed = std::make_exception_ptr(std::runtime_error("refused"));
    auto cancelled = std::make_exception_ptr(CancellationError{});
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> outcomes;  // nullptr opens
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"opened, then failed", {nullptr, failed}, "open"},
        {"failed, then opened", {failed, nullptr}, "refused"},
        {"opened twice", {nullptr, nullptr}, "open"},
        {"failed with a cancellation, as a close does, then opened", {cancelled, nullptr}, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = [&]() -> Awaitable<void> {
            Latch latch;
            std::vector<std::string> early(5);
            std::vector<Task<void>> waiters = waitOn(latch, early, strand.executor());
            co_await settle();
            EXPECT_FALSE(latch.isDecided());
            EXPECT_EQ(early, std::vector<std::string>(5));
            bool first = true;
            for (const auto& outcome : c.outcomes) {
                EXPECT_EQ(outcome ? latch.fail(outcome) : latch.open(), first);
                first = false;
            }
            EXPECT_TRUE(latch.isDecided());
            for (auto& waiter : waiters)
                co_await waiter.wait();
            EXPECT_EQ(early, std::vector<std::string>(5, c.expected));
            EXPECT_EQ(co_await latchOutcome(latch), c.expected);  // a wait begun after
        };
        blockOn(strand.runtime, body);
    }
}

TEST(Latch, ACancelledWaiterEndsOnlyItsOwnWait) {
    OneStrand strand;
    auto body = [&]() -> Awaitable<void> {
        Latch latch;
        std::vector<std::string> results(40);
        std::vector<Task<void>> waiters = waitOn(latch, results, strand.executor());
        co_await settle();
        for (std::size_t i = 3; i < results.size(); i += 10)
            waiters[i].cancel();
        co_await settle();
        // Waits begun after the cancellations still wait, past the records the cancelled ones left.
        for (int i = 0; i < 20; ++i) {
            auto late = [&latch]() -> Awaitable<void> { EXPECT_EQ(co_await latchOutcome(latch), "open"); };
            waiters.push_back(spawn(strand.executor(), late));
        }
        co_await settle();
        EXPECT_FALSE(latch.isDecided());
        latch.open();
        for (auto& waiter : waiters)
            co_await waiter.wait();
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i], i % 10 == 3 ? "cancelled" : "open") << i;
    };
    blockOn(strand.runtime, body);
}

TEST(Latch, DecidersOnOtherThreadsRaceAndOneWinsAndWaitersResumeOnTheirOwnThreads) {
    Runtime runtime{{.ioThreads = 4}};
    for (int round = 0; round < 20; ++round) {
        Latch latch;
        std::atomic<int> registered{0}, ready{0};
        std::vector<std::thread::id> deciders(8);
        std::atomic<int> wins{0};
        auto waitAll = [&]() -> Awaitable<std::vector<std::string>> {
            std::vector<Task<std::string>> waiters;
            ready = 1;  // the deciders race the waits as they begin
            for (int i = 0; i < 16; ++i) {
                auto waiter = [&latch, &deciders]() -> Awaitable<std::string> {
                    std::string result = co_await latchOutcome(latch);
                    // Resumed by its own executor, never inside a decider's call.
                    if (std::find(deciders.begin(), deciders.end(), std::this_thread::get_id()) != deciders.end())
                        result = "resumed on a decider's thread";
                    co_return result;
                };
                waiters.push_back(spawn(makeStrand(runtime.executor()), waiter));
            }
            std::vector<std::string> results;
            for (auto& waiter : waiters)
                results.push_back(co_await waiter.value());
            co_return results;
        };
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < deciders.size(); ++t) {
            threads.emplace_back([&, t] {
                deciders[t] = std::this_thread::get_id();
                ++registered;
                while (ready.load() == 0)
                    std::this_thread::yield();
                if (t % 2 == 0 ? latch.open() : latch.fail(std::make_exception_ptr(std::runtime_error("refused"))))
                    ++wins;
            });
        }
        while (registered.load() < static_cast<int>(deciders.size()))
            std::this_thread::yield();  // every decider's id is known before a waiter looks
        std::vector<std::string> results = blockOn(runtime, waitAll);
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(wins.load(), 1);
        ASSERT_EQ(results.size(), 16u);
        const std::string winner = results.front();
        EXPECT_TRUE(winner == "open" || winner == "refused") << winner;
        EXPECT_EQ(results, std::vector<std::string>(16, winner));
        EXPECT_EQ(blockOn(runtime, latchOutcome(latch)), winner);
    }
}

}  // namespace
}  // namespace tovek::rt::testing
