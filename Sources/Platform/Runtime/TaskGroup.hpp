#pragma once

// A group of child tasks that grows while it runs, for "at most N at a time, start the next when one fails,
// the first acceptable answer ends it". Results come in completion order; when the body ends (returning or
// throwing), the children still running are cancelled and awaited, so nothing outlives the call.
//
//   auto first = co_await rt::withTaskGroup<Reply>([&](rt::TaskGroup<Reply>& group) -> rt::Awaitable<Reply> {
//       group.add(probe(hosts[0]));
//       while (auto reply = co_await group.next()) {    // rethrows a child's failure
//           if (reply->ok) co_return *reply;            // the rest are cancelled and awaited
//           group.add(probe(hosts[next++]));
//       }
//       throw NoAnswer{};                               // nothing is left running
//   });
//
// Children are structured children of the calling task, on its executor (an actor's children run on its strand
// and may touch its state); cancelling the caller cancels them, and they inherit its task-local values.

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek::rt {

template <class T>
class TaskGroup {
public:
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `child` at once (cancelled at once when the group already is).
    void add(Awaitable<T> child) {
        auto task = detail::makeTask(base_, parent_);
        {
            std::lock_guard lock(state_->mutex);
            state_->children.push_back(task);
            ++state_->running;
            if (state_->cancelled) task->cancel();
        }
        boost::asio::co_spawn(TaskExecutor(task), run(state_, std::move(child)), boost::asio::detached);
    }

    // The next result in completion order; a child's failure is rethrown here. Absent when no child is running
    // and every result was taken.
    Awaitable<std::optional<Lifted<T>>> next() {
        for (;;) {
            std::shared_ptr<detail::Completion<Unit>> wake;
            {
                std::unique_lock lock(state_->mutex);
                if (!state_->done.empty()) {
                    Outcome outcome = std::move(state_->done.front());
                    state_->done.pop_front();
                    lock.unlock();
                    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
                    co_return std::optional<Lifted<T>>(std::move(std::get<0>(outcome)));
                }
                if (state_->running == 0) co_return std::nullopt;
                wake = state_->wake = std::make_shared<detail::Completion<Unit>>();
            }
            co_await wake->wait();
        }
    }

    // Cancels every child, running or added later.
    void cancelAll() noexcept { state_->cancelAll(); }

    // Children started and not yet taken by next().
    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->running + state_->done.size();
    }

private:
    template <class U, class Body>
    friend auto withTaskGroup(Body body) -> std::invoke_result_t<Body&, TaskGroup<U>&>;

    using Outcome = std::variant<Lifted<T>, std::exception_ptr>;
    struct State {
        // Locked: every member under mutex.
        void cancelAll() noexcept {
            std::lock_guard lock(mutex);
            cancelled = true;
            for (auto& child : children)
                child->cancel();
        }
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<TaskContext>> children;
        std::deque<Outcome> done;
        std::size_t running = 0;
        bool cancelled = false;
        std::shared_ptr<detail::Completion<Unit>> wake;
    };

    TaskGroup(any_io_executor base, TaskContext* parent)
        : base_(std::move(base)), parent_(parent), state_(std::make_shared<State>()) {}

    static Awaitable<void> run(std::shared_ptr<State> state, Awaitable<T> body) {
        std::optional<Outcome> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                outcome.emplace(std::in_place_index<0>, Unit{});
            } else {
                outcome.emplace(std::in_place_index<0>, co_await std::move(body));
            }
        } catch (...) {
            outcome.emplace(std::in_place_index<1>, std::current_exception());
        }
        std::shared_ptr<detail::Completion<Unit>> wake;
        {
            std::lock_guard lock(state->mutex);
            state->done.push_back(std::move(*outcome));
            --state->running;
            wake = std::exchange(state->wake, nullptr);
        }
        if (wake) wake->setValue(Unit{});
    }

    // Cancels what still runs and waits until every child has ended; their results are dropped.
    Awaitable<void> close() {
        cancelAll();
        for (;;) {
            bool more = co_await nextIgnoringFailures();
            if (!more) break;
        }
        co_return;
    }

    Awaitable<bool> nextIgnoringFailures() {
        bool more = true;
        try {
            auto result = co_await next();
            more = result.has_value();
        } catch (...) {
        }
        co_return more;
    }

    any_io_executor base_;
    TaskContext* parent_;
    std::shared_ptr<State> state_;
};

// GCC 12 inlines Asio's coroutine-frame allocator far enough to pair its recycling operator new with the frame's
// sized delete and call them mismatched; they are not (see TOVEK_SANITIZE in cmake/TovekTargets.cmake).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Runs `body` with a new group and returns its result; the group's remaining children are cancelled and awaited
// before this returns or rethrows the body's failure.
template <class T, class Body>
auto withTaskGroup(Body body) -> std::invoke_result_t<Body&, TaskGroup<T>&> {
    using Result = typename detail::AwaitedType<std::invoke_result_t<Body&, TaskGroup<T>&>>::type;
    auto executor = co_await boost::asio::this_coro::executor;
    TaskContext* parent = currentTask();
    TaskGroup<T> group(innerExecutor(executor), parent);
    std::optional<CancellationHandler> link;
    if (parent) link.emplace(*parent, [state = group.state_] { state->cancelAll(); });
    std::exception_ptr failure;
    std::optional<Lifted<Result>> result;
    try {
        if constexpr (std::is_void_v<Result>) {
            co_await body(group);
            result.emplace();
        } else {
            result.emplace(co_await body(group));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await group.close();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

#pragma GCC diagnostic pop

}  // namespace tovek::rt
