#pragma once

// Blocking work on the worker pool, away from io threads and actor strands.

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "Platform/Runtime/OneShot.hpp"

namespace tovek::rt {

// Raised when the task awaiting a blocking job is cancelled.
class CancelFlag {
    // Atomic: one flag, raised by the awaiting task, polled by the blocking job.
public:
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    void throwIfCancelled() const {
        if (isCancelled()) {
            throw CancellationError{};
        }
    }
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> cancelled_{false};
};

// Runs `fn(flag)` on the worker pool of the current execution context and returns its result or
// rethrows its exception. Cancelling the awaiting task raises the flag; the wait still lasts until
// `fn` returns, so `fn` must poll the flag at least every 100 ms and give up soon after it is
// raised (flag.throwIfCancelled() is the usual way out).
template <class F>
requires std::is_invocable_v<F&, const CancelFlag&> Awaitable<std::invoke_result_t<F&, const CancelFlag&>> runBlocking(
    F fn) {
    using R = std::invoke_result_t<F&, const CancelFlag&>;
    auto executor = co_await boost::asio::this_coro::executor;
    TaskContext* task = currentTask();
    auto services = task ? task->sharedServices()
                         : detail::servicesFor(boost::asio::query(executor, boost::asio::execution::context));
    auto flag = std::make_shared<CancelFlag>();
    auto done = std::make_shared<detail::Completion<Lifted<R>>>();
    {
        CancellationHandler raise([flag] { flag->cancel(); });
        boost::asio::post(services->blocking, [fn = std::move(fn), flag, done]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn(*flag);
                    done->setValue(Unit{});
                } else {
                    done->setValue(fn(*flag));
                }
            } catch (...) {
                done->setError(std::current_exception());
            }
        });
        co_await done->wait();
    }
    if constexpr (std::is_void_v<R>) {
        done->take();
    } else {
        co_return done->take();
    }
}

}  // namespace tovek::rt
