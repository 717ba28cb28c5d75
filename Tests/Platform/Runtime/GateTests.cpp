#include <stdexcept>
#include <string>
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

Awaitable<std::string> outcome(Task<void> task) {
    try {
        co_await task.value();
        co_return "passed";
    } catch (const CancellationError&) {
        co_return "cancelled";
    } catch (const std::runtime_error& error) {
        co_return error.what();
    }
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

}  // namespace
}  // namespace tovek::rt::testing
