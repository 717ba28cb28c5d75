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
    explicit Ledger(const any_io_executor& executor) : Actor(executor) {}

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
        if (inside_.exchange(true)) {
            ++overlaps_;
        }
        if (!isOnActor()) {
            ++overlaps_;
        }
    }
    void leave() { inside_ = false; }

    int entries_ = 0;
    std::atomic<bool> inside_{false};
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

}  // namespace
}  // namespace tovek::rt::testing
