#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

// Plain (unsynchronised) state: only the strand protects it. Each call runs three segments
// separated by awaits; a segment that finds another one running records an overlap.
class Ledger : public Actor {
public:
    // `inside` is the flag a segment raises while it runs: the ledger's own, or one shared with other ledgers
    // that must never run at the same time as this one.
    explicit Ledger(const any_io_executor& executor, std::atomic<bool>* inside = nullptr)
        : Actor(executor), inside_(inside != nullptr ? inside : &ownInside_) {}

    Awaitable<void> record() {
        co_return co_await onActor([this]() -> Awaitable<void> {
            for (int segment = 0; segment < 3; ++segment) {
                enter();
                ++entries_;
                leave();
                co_await yield();
            }
        });
    }
    Awaitable<int> entries() {
        co_return co_await onActor([this]() -> Awaitable<int> { co_return entries_; });
    }
    int overlaps() const { return overlaps_.load(); }

private:
    void enter() {
        if (inside_->exchange(true)) {
            ++overlaps_;
        }
        if (!isOnActor()) {
            ++overlaps_;
        }
    }
    void leave() { *inside_ = false; }

    int entries_ = 0;
    std::atomic<bool> ownInside_{false};
    std::atomic<bool>* inside_;
    std::atomic<int> overlaps_{0};
};

TEST(Actor, ConcurrentCallersNeverRunTheBodyAtTheSameTime) {
    Runtime runtime({.ioThreads = 4});
    Ledger ledger(runtime.executor());
    std::vector<Task<void>> callers;
    for (int i = 0; i < 8; ++i) {
        callers.push_back(spawn(runtime.executor(), [&ledger]() -> Awaitable<void> {
            for (int call = 0; call < 100; ++call) {
                co_await ledger.record();
            }
        }));
    }
    for (auto& caller : callers) {
        blockOn(runtime, caller.value());
    }
    EXPECT_EQ(blockOn(runtime, ledger.entries()), 8 * 100 * 3);
    EXPECT_EQ(ledger.overlaps(), 0);
}

// A start that awaits must re-check its generation afterwards: a newer start wins.
class Session : public Actor {
public:
    explicit Session(const any_io_executor& executor) : Actor(executor) {}

    Awaitable<bool> start(OneShot<> reachedAwait, OneShot<> resume) {
        // Captures that need destroying: named, not a temporary beside co_await (see Runtime.hpp).
        auto body = [this, reachedAwait, resume]() -> Awaitable<bool> {
            auto mine = ++generation_;
            reachedAwait.resume();
            co_await resume.wait();
            co_return generation_ == mine;  // false: superseded while we were waiting
        };
        co_return co_await onActor(std::move(body));
    }
    Awaitable<void> restart() {
        co_return co_await onActor([this]() -> Awaitable<void> {
            ++generation_;
            co_return;
        });
    }

private:
    unsigned generation_ = 0;
};

TEST(Actor, StateCanChangeAcrossAnAwaitInsideABody) {
    Runtime runtime({.ioThreads = 2});
    Session session(runtime.executor());
    OneShot<> reached;
    OneShot<> resume;
    auto first = spawn(runtime.executor(), session.start(reached, resume));
    blockOn(runtime, reached.wait());
    blockOn(runtime, session.restart());  // runs while `first` is suspended inside its body
    resume.resume();
    EXPECT_FALSE(blockOn(runtime, first.value()));
}

class Sleeper : public Actor {
public:
    explicit Sleeper(const any_io_executor& executor) : Actor(executor) {}
    Awaitable<void> nap() {
        co_return co_await onActor([this]() -> Awaitable<void> {
            try {
                co_await sleepForever();
            } catch (const CancellationError&) {
                sawCancellation = true;
                throw;
            }
        });
    }
    std::atomic<bool> sawCancellation{false};
};

TEST(Actor, CancellingTheCallerCancelsTheBody) {
    ManualTime time;
    Sleeper sleeper(time.runtime.executor());
    auto caller = spawn(time.runtime.executor(), sleeper.nap());
    ASSERT_TRUE(time.clock->waitForSleepers(1));
    caller.cancel();
    EXPECT_THROW(blockOn(time.runtime, caller.value()), CancellationError);
    EXPECT_TRUE(sleeper.sawCancellation.load());
}

// An actor made with another's strand joins it: a call from a body of one into the other runs inline in
// the calling task (no child task, no hand-off), is still cancelled with its caller, and the two stay
// mutually exclusive. An actor on a strand of its own still gets a child task.
class Inner : public Actor {
public:
    using Actor::Actor;
    Awaitable<const TaskContext*> taskOfBody() {
        co_return co_await onActor([]() -> Awaitable<const TaskContext*> { co_return currentTask(); });
    }
    Awaitable<void> nap() {
        co_return co_await onActor([this]() -> Awaitable<void> {
            try {
                co_await sleepForever();
            } catch (const CancellationError&) {
                sawCancellation = true;
                throw;
            }
        });
    }
    std::atomic<bool> sawCancellation{false};
};

class Outer : public Actor {
public:
    explicit Outer(const any_io_executor& executor)
        : Actor(executor), shared(any_io_executor(strand())), separate(executor) {}
    // Whether a call into `inner` ran its body in this body's task.
    Awaitable<bool> ranInline(Inner& inner) {
        auto body = [&inner]() -> Awaitable<bool> {
            const TaskContext* mine = currentTask();
            co_return co_await inner.taskOfBody() == mine;
        };
        co_return co_await onActor(std::move(body));
    }
    Awaitable<void> napInside() {
        co_return co_await onActor([this]() -> Awaitable<void> { co_await shared.nap(); });
    }
    Inner shared;
    Inner separate;
};

TEST(Actor, AnActorMadeOnAnothersStrandIsCalledInlineAndStaysCancellable) {
    ManualTime time;
    Outer outer(time.runtime.executor());
    EXPECT_TRUE(outer.shared.strand() == outer.strand());
    EXPECT_FALSE(outer.separate.strand() == outer.strand());
    EXPECT_TRUE(blockOn(time.runtime, outer.ranInline(outer.shared)));
    EXPECT_FALSE(blockOn(time.runtime, outer.ranInline(outer.separate)));

    auto caller = spawn(time.runtime.executor(), outer.napInside());
    ASSERT_TRUE(time.clock->waitForSleepers(1));
    caller.cancel();
    EXPECT_THROW(blockOn(time.runtime, caller.value()), CancellationError);
    EXPECT_TRUE(outer.shared.sawCancellation.load());
}

TEST(Actor, ActorsSharingAStrandNeverRunBodiesAtTheSameTime) {
    Runtime runtime({.ioThreads = 4});
    std::atomic<bool> inside{false};
    Ledger first(runtime.executor(), &inside);
    Ledger second(any_io_executor(first.strand()), &inside);
    std::vector<Task<void>> callers;
    for (int i = 0; i < 8; ++i) {
        Ledger& ledger = i % 2 == 0 ? first : second;
        callers.push_back(spawn(runtime.executor(), [&ledger]() -> Awaitable<void> {
            for (int call = 0; call < 100; ++call) {
                co_await ledger.record();
            }
        }));
    }
    for (auto& caller : callers) {
        blockOn(runtime, caller.value());
    }
    EXPECT_EQ(blockOn(runtime, first.entries()) + blockOn(runtime, second.entries()), 8 * 100 * 3);
    EXPECT_EQ(first.overlaps() + second.overlaps(), 0);
}

TEST(Actor, FailuresOfTheBodyReachTheCaller) {
    Runtime runtime;
    struct Failing : Actor {
        using Actor::Actor;
        Awaitable<int> get() {
            co_return co_await onActor([]() -> Awaitable<int> {
                throw std::out_of_range("no such entry");
                co_return 0;
            });
        }
    } actor(runtime.executor());
    EXPECT_THROW(blockOn(runtime, actor.get()), std::out_of_range);
}

// Actors given one strand of makeStrand share it, as actors made on another's strand do; a strand of another kind
// could only be nested, so it is refused.
TEST(Actor, AStrandOfMakeStrandIsJoinedAndAnyOtherStrandIsRefused) {
    Runtime runtime({.ioThreads = 4});
    const any_io_executor shared = makeStrand(runtime.executor());
    std::atomic<bool> inside{false};
    Ledger first(shared, &inside);
    Ledger second(shared, &inside);
    EXPECT_TRUE(first.strand() == second.strand());
    EXPECT_TRUE(any_io_executor(first.strand()) == shared);
    std::vector<Task<void>> callers;
    for (int i = 0; i < 4; ++i) {
        Ledger& ledger = i % 2 == 0 ? first : second;
        callers.push_back(spawn(runtime.executor(), [&ledger]() -> Awaitable<void> {
            for (int call = 0; call < 50; ++call)
                co_await ledger.record();
        }));
    }
    for (auto& caller : callers)
        blockOn(runtime, caller.value());
    EXPECT_EQ(first.overlaps() + second.overlaps(), 0);

    const any_io_executor foreign(boost::asio::make_strand(runtime.executor()));
    EXPECT_THROW(Ledger{foreign}, std::invalid_argument);
}

}  // namespace
}  // namespace tovek::rt::testing
