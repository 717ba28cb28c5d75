#pragma once

// Unstructured tasks (spawn, spawnIsolated, detach) and structured child tasks (runChild).

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {

namespace detail {

template <class T>
struct AwaitedType;
template <class T>
struct AwaitedType<Awaitable<T>> {
    using type = T;
};

// An awaitable, or a callable returning one (kept alive until the task ends, so a lambda's captures
// stay valid).
template <class Work>
concept AwaitableWork = requires {
    typename AwaitedType<std::decay_t<Work>>::type;
}
|| requires(std::decay_t<Work>& f) { typename AwaitedType<decltype(f())>::type; };

template <class Work>
struct WorkResult {
    using type = typename AwaitedType<decltype(std::declval<std::decay_t<Work>&>()())>::type;
};
template <class T>
struct WorkResult<Awaitable<T>> {
    using type = T;
};
template <class Work>
using WorkResultT = typename WorkResult<std::decay_t<Work>>::type;

template <class T>
Awaitable<T> start(Awaitable<T> work) {
    return work;
}
template <class Work>
requires std::invocable<Work&> Awaitable<WorkResultT<Work>> start(Work work) { co_return co_await work(); }

using UncaughtErrorSink = void (*)(std::exception_ptr) noexcept;
void reportUncaught(std::exception_ptr error) noexcept;

template <class T>
struct TaskState {
    explicit TaskState(std::shared_ptr<TaskContext> context) : task(std::move(context)) {}
    std::shared_ptr<TaskContext> task;
    Completion<Lifted<T>> done;
};

// A task's context and outcome, each taken from the thread's recycled blocks: a task started on the steady path
// (a call onto an actor's strand) costs no heap block for them once the thread's cache is warm. They stay two
// objects: an outcome that holds its own task's executor must not keep itself alive through it.
template <class T>
std::shared_ptr<TaskState<T>> makeTaskState(const any_io_executor& executor, const TaskContext* parent) {
    return std::allocate_shared<TaskState<T>>(boost::asio::recycling_allocator<TaskState<T>>(),
                                              makeTask(executor, parent));
}

template <class T>
Awaitable<void> runTask(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
    // The body's frame is gone before the outcome is published.
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->done.setValue(Unit{});
        } else {
            auto value = co_await std::move(body);
            state->done.setValue(std::move(value));
        }
    } catch (...) {
        state->done.setError(std::current_exception());
    }
}

template <class T>
Awaitable<void> runDetached(Awaitable<T> body) {
    try {
        co_await std::move(body);
    } catch (...) {
        if (!isCancellation(std::current_exception())) {
            reportUncaught(std::current_exception());
        }
    }
}

}  // namespace detail

// Where the failures of detached tasks go (cancellations are never reported). Default: nowhere.
void setUncaughtTaskErrorSink(detail::UncaughtErrorSink sink) noexcept;

// Handle of an unstructured task. Copies share the task; dropping every handle does not cancel it.
template <class T = void>
class Task {
public:
    Task() = default;

    // Requests cancellation; harmless once the task has ended. Thread-safe.
    void cancel() const noexcept {
        if (state_) {
            state_->task->cancel();
        }
    }
    bool isCancelled() const noexcept { return state_ && state_->task->isCancelled(); }
    bool isFinished() const { return state_ && state_->done.isDone(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // The task's result, or its failure rethrown. Waits for the task even when the awaiting task is
    // cancelled (cancel the awaited task from a cancellation handler to stop early).
    Awaitable<T> value() const { return valueOf(state_); }
    // Waits for the task to end, however it ends.
    Awaitable<void> wait() const { return endOf(state_); }
    // After the task has ended: its failure, if any.
    std::exception_ptr error() const { return state_->done.error(); }

private:
    template <class U>
    friend Task<U> startTask(const any_io_executor& executor, Awaitable<U> body, const TaskContext* inheritFrom);

    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    // Static, so that an awaitable outlives the handle it came from.
    static Awaitable<T> valueOf(std::shared_ptr<detail::TaskState<T>> state) {
        co_await state->done.wait();
        if constexpr (std::is_void_v<T>) {
            state->done.get();
        } else {
            co_return state->done.get();
        }
    }
    static Awaitable<void> endOf(std::shared_ptr<detail::TaskState<T>> state) { co_await state->done.wait(); }
    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
Task<T> startTask(const any_io_executor& executor, Awaitable<T> body, const TaskContext* inheritFrom) {
    auto base = innerExecutor(executor);
    auto state = detail::makeTaskState<T>(base, inheritFrom);
    boost::asio::co_spawn(TaskExecutor(state->task), detail::runTask(state, std::move(body)), boost::asio::detached);
    return Task<T>(std::move(state));
}

// Starts `work` (an awaitable, or a callable returning one) as a new task on `executor`. It inherits
// the task-local bindings of the calling task, not its cancellation.
template <class Work>
requires detail::AwaitableWork<Work> Task<detail::WorkResultT<Work>> spawn(const any_io_executor& executor,
                                                                           Work&& work) {
    return startTask(executor, detail::start(std::forward<Work>(work)), currentTask());
}

// As spawn, inheriting nothing: an isolated task, with a handle (detach is fire and forget).
template <class Work>
requires detail::AwaitableWork<Work> Task<detail::WorkResultT<Work>> spawnIsolated(const any_io_executor& executor,
                                                                                   Work&& work) {
    return startTask(executor, detail::start(std::forward<Work>(work)), nullptr);
}

// Fire and forget: a task that inherits nothing and whose failure goes to the uncaught-error sink.
template <class Work>
requires detail::AwaitableWork<Work>
void detach(const any_io_executor& executor, Work&& work) {
    auto base = innerExecutor(executor);
    boost::asio::co_spawn(TaskExecutor(detail::makeTask(base, nullptr)),
                          detail::runDetached(detail::start(std::forward<Work>(work))), boost::asio::detached);
}

namespace detail {

// GCC 12 inlines Asio's coroutine-frame allocator far enough to pair its recycling operator new with the frame's
// sized delete and call them mismatched; they are not (see TOVEK_SANITIZE in cmake/TovekTargets.cmake).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Runs `body` as a structured child of the current task on `executor` and awaits it: the child
// inherits the task-local bindings (or takes `locals` when given) and is cancelled with its parent.
// When the calling task already runs on `executor` and keeps its bindings, the body runs inline in
// it: that is all a child would be (same executor, same bindings, cancelled with the caller),
// without a spawn and two hand-offs through the scheduler.
template <class T>
Awaitable<T> runChild(any_io_executor executor, Awaitable<T> body,
                      std::optional<std::shared_ptr<const LocalBinding>> locals = std::nullopt) {
    TaskContext* parent = currentTask();
    auto base = innerExecutor(executor);
    if (parent != nullptr && !locals) {
        const any_io_executor current = co_await boost::asio::this_coro::executor;
        if (innerExecutor(current) == base) {
            co_return co_await std::move(body);
        }
    }
    auto state = makeTaskState<T>(base, parent);
    if (locals) {
        state->task->setLocals(std::move(*locals));
    }
    std::optional<CancellationHandler> link;
    if (parent) {
        // A bare pointer keeps the handler in std::function's own storage. `state` outlives it: the link is
        // released before this frame lets go of the state, and its release waits for a handler running then.
        TaskContext* child = state->task.get();
        link.emplace(*parent, [child] { child->cancel(); });
    }
    boost::asio::co_spawn(TaskExecutor(state->task), runTask(state, std::move(body)), boost::asio::detached);
    co_await state->done.wait();
    link.reset();
    if constexpr (std::is_void_v<T>) {
        state->done.take();
    } else {
        co_return state->done.take();
    }
}

#pragma GCC diagnostic pop

}  // namespace detail

}  // namespace tovek::rt
