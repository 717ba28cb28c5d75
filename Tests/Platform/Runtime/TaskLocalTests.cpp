#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

const TaskLocal<std::string> trace{"none"};

Awaitable<std::string> readTrace() {
    co_await yield();
    co_return trace.get();
}

TEST(TaskLocal, BindsForTheDurationOfTheOperationOnly) {
    Runtime runtime({.ioThreads = 2});
    EXPECT_EQ(trace.get(), "none");
    auto seen = blockOn(runtime, []() -> Awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(trace.get());
        seen.push_back(co_await trace.withValue("outer", readTrace()));
        seen.push_back(co_await trace.withValue("outer", [](std::vector<std::string>* out) -> Awaitable<std::string> {
            out->push_back(co_await trace.withValue("inner", readTrace()));
            co_return trace.get();
        }(&seen)));
        try {
            co_await trace.withValue("failing", []() -> Awaitable<void> {
                co_await yield();
                throw std::runtime_error("x");
            }());
        } catch (const std::runtime_error&) {
        }
        seen.push_back(trace.get());
        co_return seen;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "outer", "inner", "outer", "none"}));
}

struct Recorder : Actor {
    using Actor::Actor;
    Awaitable<std::string> read() {
        co_return co_await onActor([]() -> Awaitable<std::string> {
            co_await sleepFor(1ms);  // hop: resumes from the timer on any io thread
            co_return trace.get();
        });
    }
};

// What a child started inside `withValue("bound", ...)` sees.
TEST(TaskLocal, ChildrenInheritDetachedTasksDoNot) {
    Runtime runtime({.ioThreads = 4});
    Recorder recorder(runtime.executor());
    struct Case {
        const char* name;
        std::function<Awaitable<std::string>()> child;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"race child", [] { return race(readTrace(), readTrace()); }, "bound"},
        {"all child", []() -> Awaitable<std::string> { co_return std::get<0>(co_await all(readTrace())); }, "bound"},
        {"actor call", [&] { return recorder.read(); }, "bound"},
        {"actor call inside a race", [&] { return race(recorder.read(), recorder.read()); }, "bound"},
        {"spawned task",
         []() -> Awaitable<std::string> {
             auto executor = co_await boost::asio::this_coro::executor;
             auto task = spawn(executor, readTrace());
             co_return co_await task.value();
         },
         "bound"},
        {"detached task",
         []() -> Awaitable<std::string> {
             auto executor = co_await boost::asio::this_coro::executor;
             auto task = spawnIsolated(executor, readTrace());
             co_return co_await task.value();
         },
         "none"},
        {"fire-and-forget task",
         []() -> Awaitable<std::string> {
             auto executor = co_await boost::asio::this_coro::executor;
             OneShot<std::string> seen;
             auto report = [seen]() -> Awaitable<void> { seen.resume(co_await readTrace()); };
             detach(executor, std::move(report));
             co_return co_await seen.wait();
         },
         "none"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blockOn(runtime, trace.withValue("bound", c.child())), c.expected);
    }
}

TEST(TaskLocal, ConcurrentTasksKeepTheirOwnBindingsAcrossThreadHops) {
    Runtime runtime({.ioThreads = 4});
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 32; ++i) {
        tasks.push_back(spawn(runtime.executor(), trace.withValue(std::to_string(i), []() -> Awaitable<int> {
            int mismatches = 0;
            std::string mine = trace.get();
            for (int hop = 0; hop < 50; ++hop) {
                co_await yield();
                mismatches += trace.get() != mine;
            }
            co_return mismatches;
        }())));
    }
    for (auto& task : tasks) {
        EXPECT_EQ(blockOn(runtime, task.value()), 0);
    }
}

TEST(TaskLocal, OutsideATaskTheOperationRunsAsABoundChild) {
    boost::asio::io_context io;
    std::string seen;
    boost::asio::co_spawn(io, trace.withValue("plain", readTrace()),
                          [&](std::exception_ptr, std::string value) { seen = value; });
    io.run();
    EXPECT_EQ(seen, "plain");
}

}  // namespace
}  // namespace tovek::rt::testing
