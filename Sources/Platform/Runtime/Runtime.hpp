#pragma once

// The async runtime: C++20 coroutines on Boost.Asio with tasks, structured cancellation, actors,
// task-local values and a time source tests can drive.
//
// Everything async is a boost::asio::awaitable<T> (rt::Awaitable<T>) run as part of a *task*. A task
// carries a cancellation flag, its task-local bindings and the services (time source, worker pool)
// of the runtime it was started on; it is current on whatever thread or strand it resumes.
//
//   rt::Runtime runtime({.ioThreads = 3});                    // io threads, worker pool, clocks
//   int n = rt::blockOn(runtime, compute());                  // run to completion from sync code
//
//   rt::Task<Reply> t = rt::spawn(runtime.executor(), fetch(url));   // unstructured, with a handle
//   t.cancel();  Reply r = co_await t.value();  co_await t.wait();   // dropping t does not cancel
//   rt::detach(executor, housekeeping());                     // fire and forget, inherits nothing
//
// Cancellation is cooperative. Waits of this runtime (sleeps, one-shots, races, actor calls,
// runBlocking, rt::cancellable Asio operations) end with rt::CancellationError when their task is
// cancelled; cancelling a task cancels its structured children (race/all/withTimeout children,
// actor calls it awaits, runBlocking flags). Code checks with rt::isCancelled() or
// co_await rt::checkCancellation(), and reacts at once through a handler that runs on the
// cancelling thread:
//
//   rt::CancellationHandler onCancel([lease] { lease->cancel(); });   // until end of scope
//   auto cancelStream = [stream] { stream->cancel(); };
//   co_return co_await rt::withCancellationHandler(op(), cancelStream);
//
// "Was this a cancellation?" is rt::isCancellation(error), which also accepts Asio's
// operation_aborted. Asio operations awaited through rt::cancellable() are aborted by the task's
// cancellation and throw CancellationError:
//
//   auto read = socket.async_read_some(buffer, boost::asio::deferred);
//   std::size_t n = co_await rt::cancellable(std::move(read));
//
// Callbacks from other threads reach a coroutine through rt::OneShot<T> (first completion wins):
//
//   rt::OneShot<Status> done;
//   process.onExit([done](Status s) { done.resume(s); });
//   Status s = co_await done.wait();
//
// Structured concurrency (children run on the caller's executor and end before the call returns):
//
//   Reply r = co_await rt::race(probe(a), probe(b));           // first to end decides
//   auto [x, y] = co_await rt::all(upload(), download());      // first failure cancels the rest
//   auto v = co_await rt::withTimeout(10s, op());               // throws rt::TimeoutError
//   auto w = co_await rt::withTimeout(10s, op(), [] { return MyError("TIMEOUT"); });
//   co_await rt::withTaskGroup<Reply>(body);                  // children added while it runs (TaskGroup.hpp)
//
// Actors derive from rt::Actor and run member bodies on their strand (see Actor.hpp):
//
//   Awaitable<int> Counter::add(int n) {
//       co_return co_await onActor([this, n]() -> Awaitable<int> { total_ += n; co_return total_; });
//   }
//
// Waiting in turn on an actor's strand (see Gate.hpp): rt::FifoGate lets one holder through at a time,
// in call order, rt::FifoSemaphore a number of them; rt::Signal wakes every waiter of a condition, which
// re-checks it; rt::Latch, decided once from any thread, answers every waiter before or after.
//
//   rt::FifoGate::Turn turn = co_await writes_.enter();   // the next writer waits until `turn` ends
//   while (!ready_) co_await readyChanged_.wait();        // readyChanged_.wakeAll() where it moves
//
// Time: rt::now(ClockKind), rt::sleepFor(d[, ClockKind::continuous]), rt::sleepUntil(instant) read
// and wait on the time source of the current task's runtime: the system clocks (CLOCK_MONOTONIC;
// CLOCK_BOOTTIME for `continuous`, which counts machine sleep) or an rt::ManualClock passed in
// RuntimeOptions::timeSource, which tests move with advance(). Components that need readings
// outside a task take a TimeSource& in their constructor (runtime.timeSource()).
//
// Task-locals: static const rt::TaskLocal<T> x;  co_await x.withValue(v, op());  x.get() inside op.
//
// Blocking work: co_await rt::runBlocking([](const rt::CancelFlag& flag) { ... poll flag ≤100 ms ... });
//
// GCC 12 pitfall (a compiler bug, not a rule of the language): a lambda with captures, or a
// brace-initialised aggregate, created in the same full-expression as a co_await is destroyed twice.
// Captures that are trivially destructible (`this`, ints, references) are harmless; anything else
// (shared_ptr, string, OneShot ...) corrupts the heap. Name such a lambda first:
//
//   auto body = [this, name = std::move(name)]() -> Awaitable<void> { ... };
//   co_return co_await onActor(std::move(body));        // not: co_await onActor([name] ...)
//
// The same goes for `f(lambda, co_await x)`: take `co_await x` into a variable first.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Runtime/Actor.hpp"
#include "Platform/Runtime/AsioOperations.hpp"
#include "Platform/Runtime/Blocking.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Platform/Runtime/Gate.hpp"
#include "Platform/Runtime/Group.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/Task.hpp"
#include "Platform/Runtime/TaskContext.hpp"
#include "Platform/Runtime/TaskGroup.hpp"
#include "Platform/Runtime/TaskLocal.hpp"
#include "Platform/Runtime/Time.hpp"

// rt::Runtime: the io threads, the worker pool and the time source a program (or a test) runs on, the main
// executor (handlers on the thread that drives mainLoop(): the GUI thread, or a test), and blockOn() to run an
// awaitable to completion from synchronous code.

namespace tovek::rt {

struct RuntimeOptions {
    // Threads running the io_context, started by the constructor. Zero: only run() and blockOn()
    // drive it.
    std::size_t ioThreads = 1;
    // Threads of the worker pool behind runBlocking().
    std::size_t blockingThreads = 2;
    // The time source of every task started here; the system clocks when empty.
    std::shared_ptr<TimeSource> timeSource;
};

class Runtime {
    // Locked: the io threads under mutex_; the io_context and the pool are thread-safe of their own.
public:
    // Starts the io threads.
    explicit Runtime(RuntimeOptions options = {});
    // Stops and joins.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs the io_context on the calling thread as well, until stop().
    void run();
    // Stops the io threads and the worker pool; suspended tasks are not resumed again and their
    // frames are destroyed with the runtime. Thread-safe.
    void stop();
    // Waits for the io threads and the worker pool to return (after stop()).
    void join();
    bool isStopped() const { return io_.stopped(); }

    any_io_executor executor() { return io_.get_executor(); }
    // The main executor: tasks started on it run their handlers inside mainLoop().runReady() only, on the
    // runtime's time source and worker pool (MainLoop.hpp).
    any_io_executor mainExecutor() { return main_.get_executor(); }
    MainLoop& mainLoop() noexcept { return main_; }
    boost::asio::io_context& ioContext() noexcept { return io_; }
    TimeSource& timeSource() const noexcept { return *time_; }
    const std::shared_ptr<TimeSource>& sharedTimeSource() const noexcept { return time_; }
    std::size_t ioThreadCount() const noexcept { return options_.ioThreads; }

private:
    RuntimeOptions options_;
    std::shared_ptr<TimeSource> time_;
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_;
    MainLoop main_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

namespace detail {
template <class T>
Awaitable<void> fulfil(std::shared_ptr<std::promise<Lifted<T>>> promise, Awaitable<T> body) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            promise->set_value(Unit{});
        } else {
            auto value = co_await std::move(body);
            promise->set_value(std::move(value));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}
}  // namespace detail

// Runs `work` (an awaitable, or a callable returning one) as a new task on `runtime` and blocks the
// calling thread until it ends; returns its result or rethrows its failure. With no io threads
// configured it drives the io_context on the calling thread. Never call it from a thread of the
// same runtime.
template <class Work>
requires detail::AwaitableWork<Work> detail::WorkResultT<Work> blockOn(Runtime& runtime, Work&& work) {
    using T = detail::WorkResultT<Work>;
    auto promise = std::make_shared<std::promise<Lifted<T>>>();
    auto future = promise->get_future();
    startTask(runtime.executor(), detail::fulfil<T>(promise, detail::start(std::forward<Work>(work))), nullptr);
    if (runtime.ioThreadCount() == 0) {
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (runtime.ioContext().run_one() == 0) {
                throw std::logic_error("rt::blockOn: the runtime was stopped");
            }
        }
    }
    if constexpr (std::is_void_v<T>) {
        future.get();
    } else {
        return future.get();
    }
}

}  // namespace tovek::rt
