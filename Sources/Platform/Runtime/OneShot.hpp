#pragma once

// One-shot completion records: the bridge from callbacks (platform queues, timers, cancellation
// handlers, other threads) to an awaiting coroutine.

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {

// The value of a void operation where a value is needed (results of rt::all, for instance).
struct Unit {
    friend bool operator==(Unit, Unit) noexcept { return true; }
};
template <class T>
using Lifted = std::conditional_t<std::is_void_v<T>, Unit, T>;

namespace detail {

// An Asio completion handler for `void()`, type-erased, holding work on its executor until it is
// posted there.
// Its block comes from the thread's recycled blocks: a wait on the steady path allocates nothing once warm.
class PendingHandler {
public:
    template <class Handler>
    explicit PendingHandler(Handler handler) {
        boost::asio::recycling_allocator<Impl<Handler>> allocator;
        Impl<Handler>* impl = allocator.allocate(1);
        try {
            impl_.reset(new (impl) Impl<Handler>(std::move(handler)));
        } catch (...) {
            allocator.deallocate(impl, 1);
            throw;
        }
    }
    // Queues the handler on its own executor; never runs it inline.
    void post() && { impl_->post(); }

private:
    struct Base {
        virtual void post() = 0;
        // Destroys and frees this block.
        virtual void destroy() noexcept = 0;

    protected:
        ~Base() = default;
    };
    struct Destroy {
        void operator()(Base* impl) const noexcept { impl->destroy(); }
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h)
            : handler(std::move(h)),
              work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
        void post() override {
            auto executor = work.get_executor();
            boost::asio::post(executor, std::move(handler));
            work.reset();
        }
        void destroy() noexcept override {
            this->~Impl();
            boost::asio::recycling_allocator<Impl>().deallocate(this, 1);
        }
        Handler handler;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
    };
    std::unique_ptr<Base, Destroy> impl_;
};

// A lock-guarded outcome (a value or an exception) set at most once, with any number of waiters.
// Waiters are resumed on their own executors, never inside the completing call.
template <class T>
class Completion {
    // Locked: every member under mutex_.
public:
    bool setValue(T value) {
        return finish([&] { value_.emplace(std::move(value)); });
    }
    bool setError(std::exception_ptr error) {
        return finish([&] { error_ = std::move(error); });
    }
    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    // Resumes when the outcome is set; ignores cancellation.
    Awaitable<void> wait() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (!done_) {
                    if (!first_) {
                        first_.emplace(std::move(handler));
                    } else {
                        waiters_.emplace_back(std::move(handler));
                    }
                    return;
                }
                lock.unlock();
                PendingHandler(std::move(handler)).post();
            },
            boost::asio::use_awaitable);
    }

    // After completion: the value (moved out, for the single awaiter) or the exception, rethrown.
    T take() {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(*value_);
    }
    // After completion: a copy of the value, or the exception rethrown.
    T get() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return *value_;
    }
    std::exception_ptr error() const { return error_; }

private:
    template <class Fill>
    bool finish(Fill&& fill) {
        std::optional<PendingHandler> first;
        std::vector<PendingHandler> waiters;
        {
            std::lock_guard lock(mutex_);
            if (done_) {
                return false;
            }
            fill();
            done_ = true;
            first.swap(first_);
            waiters.swap(waiters_);
        }
        if (first) {
            std::move(*first).post();
        }
        for (auto& waiter : waiters) {
            std::move(waiter).post();
        }
        return true;
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    // The first waiter in place (a task's outcome has one, its caller), the others after it in wait order.
    std::optional<PendingHandler> first_;
    std::vector<PendingHandler> waiters_;
};

}  // namespace detail

// A continuation that is completed exactly once. The first resume()/fail() wins and returns true;
// later ones are ignored and return false. Completing is safe from any thread and may happen before
// the wait starts. One coroutine awaits it; the wait is cancellable: cancelling the waiting task
// fails the record with CancellationError (so a later completion reports that it lost).
// Copies share the record.
//
// A record that is never completed leaves its waiter suspended (and its frame alive) until the
// waiting task is cancelled: every path that can end the operation must complete it.
template <class T = void>
class OneShot {
public:
    OneShot() : state_(std::make_shared<detail::Completion<Lifted<T>>>()) {}

    template <class U = T>
    requires(!std::is_void_v<U>) bool resume(U value) const { return state_->setValue(std::move(value)); }
    template <class U = T>
    requires std::is_void_v<U>
    bool resume() const { return state_->setValue(Unit{}); }
    bool fail(std::exception_ptr error) const { return state_->setError(std::move(error)); }
    template <class E>
    requires std::is_base_of_v<std::exception, std::decay_t<E>>
    bool fail(E&& error) const { return state_->setError(std::make_exception_ptr(std::forward<E>(error))); }
    bool isCompleted() const { return state_->isDone(); }

    // The value, or the failure rethrown.
    Awaitable<T> wait() const { return waitOn(state_); }

private:
    using State = detail::Completion<Lifted<T>>;
    // Static, so that the awaitable outlives the handle it came from.
    static Awaitable<T> waitOn(std::shared_ptr<State> state) {
        {
            CancellationHandler onCancel([state] { state->setError(std::make_exception_ptr(CancellationError{})); });
            co_await state->wait();
        }
        if constexpr (std::is_void_v<T>) {
            state->take();
        } else {
            co_return state->take();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace tovek::rt
