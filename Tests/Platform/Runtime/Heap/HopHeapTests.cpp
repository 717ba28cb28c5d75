// What a task's hops cost in heap blocks, counted by the counting heap this program links: the executor
// conversions Asio makes on every hop must build nothing, and a call onto an actor's strand allocates at most its
// child's stop state once the threads' recycling caches are warm.

#include <cstddef>

#include <gtest/gtest.h>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "RuntimeTestSupport.hpp"
#include "Support/CountingHeap.hpp"

namespace tovek::rt::testing {
namespace {

namespace execution = boost::asio::execution;

class Counter : public Actor {
public:
    using Actor::Actor;
    Awaitable<int> add(int n) {
        co_return co_await onActor([this, n]() -> Awaitable<int> { co_return total_ += n; });
    }

private:
    int total_ = 0;
};

// The operator new calls of `rounds` runs of `step`, after as many runs to warm the caches.
template <class Step>
Awaitable<std::size_t> allocationsOf(int rounds, Step step) {
    for (int i = 0; i < rounds; ++i)
        co_await step();
    const std::size_t before = testsupport::heapAllocations();
    for (int i = 0; i < rounds; ++i)
        co_await step();
    co_return testsupport::heapAllocations() - before;
}

TEST(RuntimeHops, ConvertingATasksExecutorBuildsNothing) {
    Runtime runtime({.ioThreads = 1});
    Counter counter(runtime.executor());
    // A task on the io_context's executor and one on an actor's strand: the executor of each, converted as Asio
    // does for a post (never-blocking), a handler's work guard (tracked) and a resumption (continuation).
    for (const bool onStrand : {false, true}) {
        auto convert = []() -> Awaitable<std::size_t> {
            const any_io_executor executor = co_await boost::asio::this_coro::executor;
            const std::size_t before = testsupport::heapAllocations();
            for (int i = 0; i < 100; ++i) {
                any_io_executor never = boost::asio::require(executor, execution::blocking.never);
                any_io_executor tracked = boost::asio::prefer(executor, execution::outstanding_work.tracked);
                any_io_executor next = boost::asio::prefer(never, execution::relationship.continuation);
                any_io_executor copy = tracked;
            }
            co_return testsupport::heapAllocations() - before;
        };
        const any_io_executor where = onStrand ? any_io_executor(counter.strand()) : runtime.executor();
        EXPECT_EQ(
            blockOn(runtime, [&]() -> Awaitable<std::size_t> { co_return co_await spawn(where, convert).value(); }), 0U)
            << (onStrand ? "on a strand" : "on the io_context");
    }
}

TEST(RuntimeHops, APostAndACallOntoAnActorStayWithinABound) {
    Runtime runtime({.ioThreads = 1});
    Counter counter(runtime.executor());
    constexpr int rounds = 500;
    const std::size_t posts = blockOn(runtime, allocationsOf(rounds, []() -> Awaitable<void> {
                                          const any_io_executor executor = co_await boost::asio::this_coro::executor;
                                          co_await boost::asio::post(executor, boost::asio::use_awaitable);
                                      }));
    EXPECT_EQ(posts, 0U);
    // A call from outside the strand: the child task's state and its waiter come from recycled blocks and the hops
    // build nothing; what is left is the stop state of the child's cancellation (std::stop_source's own block).
    const std::size_t calls =
        blockOn(runtime, allocationsOf(rounds, [&counter]() -> Awaitable<void> { co_await counter.add(1); }));
    EXPECT_LE(calls, 1U * rounds);
}

}  // namespace
}  // namespace tovek::rt::testing
