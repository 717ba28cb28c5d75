#pragma once

// Cancellation as a task sees it: whether it was cancelled, a check that throws, and handlers that
// run on the cancelling thread. Cancellation is cooperative: see the guide in Runtime.hpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {

// Whether the current task has been cancelled (false outside tasks).
bool isCancelled() noexcept;
// Throws CancellationError when the current task has been cancelled.
void throwIfCancelled();
Awaitable<void> checkCancellation();
// Lets other handlers of the current executor run, then resumes.
Awaitable<void> yield();

// Registers a cancellation handler on the current task for the lifetime of this object. The handler
// runs synchronously on the thread that cancels the task, or at once in the constructor when the task
// is already cancelled. It must not throw and must be safe to run on any thread. The destructor
// unregisters it and, if it is running on another thread at that moment, waits for it to return.
// Outside a task nothing is registered.
class CancellationHandler {
public:
    template <class F>
    explicit CancellationHandler(F&& handler) {
        if (TaskContext* task = currentTask()) {
            callback_.emplace(task->stopToken(), std::function<void()>(std::forward<F>(handler)));
        }
    }
    template <class F>
    CancellationHandler(const TaskContext& task, F&& handler) {
        callback_.emplace(task.stopToken(), std::function<void()>(std::forward<F>(handler)));
    }
    CancellationHandler(const CancellationHandler&) = delete;
    CancellationHandler& operator=(const CancellationHandler&) = delete;

private:
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Runs `op` with `handler` registered as a cancellation handler of the current task (see above).
template <class T, class F>
Awaitable<T> withCancellationHandler(Awaitable<T> op, F handler) {
    CancellationHandler registration(std::move(handler));
    co_return co_await std::move(op);
}

}  // namespace tovek::rt
