#pragma once

// The context every task of this runtime carries: its cancellation state, its task-local bindings and
// the services (time source, blocking pool) of the execution context it was started on.
//
// A task runs on a TaskExecutor: a wrapper around the real executor (an io_context executor or an
// actor's strand) that sets the thread's "current task" around every handler it runs. Asio resumes a
// coroutine only through its executor, so inside a task currentTask() is always that task, after
// every co_await, whichever thread or strand it resumed on.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "Platform/Runtime/Errors.hpp"

namespace tovek::rt {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;
using boost::asio::any_io_executor;

class TimeSource;

namespace detail {

// One task-local binding; bindings form an immutable list, newest first, shared between a task and
// the children that inherited it.
struct LocalBinding {
    std::uint64_t key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const LocalBinding> next;
};

// What a task finds through its execution context: installed by rt::Runtime, defaults otherwise.
struct Services {
    std::shared_ptr<TimeSource> time;
    any_io_executor blocking;
};

// The services bound to an execution context, or the process defaults (the system clocks and a
// small shared worker pool) when none were bound.
std::shared_ptr<const Services> servicesFor(boost::asio::execution_context& context);
void bindServices(boost::asio::execution_context& context, std::shared_ptr<const Services> services);

}  // namespace detail

class TaskContext {
    // Locked: the work held under workLock_; the stop source is thread-safe, the locals the task's own.
public:
    explicit TaskContext(any_io_executor executor, std::shared_ptr<const detail::Services> services,
                         std::shared_ptr<const detail::LocalBinding> locals = nullptr)
        : executor_(std::move(executor)), services_(std::move(services)), locals_(std::move(locals)) {}
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    // Thread-safe. Runs the registered cancellation handlers on the calling thread before returning.
    void cancel() noexcept { stop_.request_stop(); }
    bool isCancelled() const noexcept { return stop_.stop_requested(); }
    std::stop_token stopToken() const noexcept { return stop_.get_token(); }

    // The executor the task runs on (an io_context's or a strand of one), as it was started.
    const any_io_executor& executor() const noexcept { return executor_; }

    const detail::Services& services() const noexcept { return *services_; }
    const std::shared_ptr<const detail::Services>& sharedServices() const noexcept { return services_; }

    // Task-local bindings. Only the task's own code touches them (it runs one handler at a time),
    // so they need no lock.
    const std::shared_ptr<const detail::LocalBinding>& locals() const noexcept { return locals_; }
    void setLocals(std::shared_ptr<const detail::LocalBinding> locals) noexcept { locals_ = std::move(locals); }

private:
    friend class TaskExecutor;
    // Outstanding work on the executor's context while any work-tracking TaskExecutor of this task exists:
    // one tracked copy of the executor, held from the first such executor to the last. Thread-safe; noexcept as
    // Asio wants of an executor's copy (the copy of an io_context's executor or strand cannot fail).
    void holdWork() noexcept;
    void releaseWork() noexcept;

    std::stop_source stop_;
    const any_io_executor executor_;
    std::shared_ptr<const detail::Services> services_;
    std::shared_ptr<const detail::LocalBinding> locals_;
    std::mutex workLock_;
    std::size_t workHolders_ = 0;
    any_io_executor trackedWork_;
};

// The task whose handler runs on this thread, or nullptr outside tasks.
TaskContext* currentTask() noexcept;

namespace detail {

// Sets the thread's current task for its lifetime and restores the previous one.
class CurrentTaskScope {
public:
    explicit CurrentTaskScope(TaskContext* task) noexcept;
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

private:
    TaskContext* previous_;
};

// A fresh context for a task that will run on `executor`; it inherits the bindings of `parent`
// (not its cancellation, which structured callers link themselves).
std::shared_ptr<TaskContext> makeTask(const any_io_executor& executor, const TaskContext* parent);

}  // namespace detail

// Executor of a task: forwards everything to the task's executor and makes the task current while a handler
// runs. It is one task pointer and the properties asked of it, small enough for any_io_executor to hold in
// place: the conversions Asio makes on every hop (never-blocking, work tracking, continuation) then build no heap
// object. The properties are applied to the task's executor when a handler is submitted.
class TaskExecutor {
public:
    explicit TaskExecutor(std::shared_ptr<TaskContext> task) noexcept : task_(std::move(task)) {}
    TaskExecutor(const TaskExecutor& other) noexcept : TaskExecutor(other.task_, other.properties_) {}
    TaskExecutor(TaskExecutor&& other) noexcept : task_(std::move(other.task_)), properties_(other.properties_) {}
    TaskExecutor& operator=(TaskExecutor other) noexcept {
        std::swap(task_, other.task_);
        std::swap(properties_, other.properties_);
        return *this;
    }
    ~TaskExecutor() {
        if (task_ && (properties_ & tracked)) task_->releaseWork();
    }

    // The task's executor with the properties asked of this one.
    any_io_executor inner() const;
    const std::shared_ptr<TaskContext>& task() const noexcept { return task_; }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(task_->executor(), boost::asio::execution::context);
    }
    TaskExecutor require(boost::asio::execution::blocking_t::never_t) const { return with(never, 0); }
    TaskExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const { return with(0, never); }
    TaskExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const { return with(tracked, 0); }
    TaskExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const { return with(0, tracked); }
    TaskExecutor prefer(boost::asio::execution::relationship_t::fork_t) const { return with(0, continuation); }
    TaskExecutor prefer(boost::asio::execution::relationship_t::continuation_t) const { return with(continuation, 0); }

    template <class F>
    void execute(F&& f) const {
        inner().execute([task = task_, f = std::forward<F>(f)]() mutable {
            detail::CurrentTaskScope scope(task.get());
            std::move(f)();
        });
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.task_ == b.task_ && a.properties_ == b.properties_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

private:
    static constexpr std::uint8_t never = 1;
    static constexpr std::uint8_t tracked = 2;
    static constexpr std::uint8_t continuation = 4;

    TaskExecutor(std::shared_ptr<TaskContext> task, std::uint8_t properties) noexcept
        : task_(std::move(task)), properties_(properties) {
        if (task_ && (properties_ & tracked)) task_->holdWork();
    }
    TaskExecutor with(std::uint8_t set, std::uint8_t cleared) const {
        return {task_, static_cast<std::uint8_t>((properties_ | set) & ~cleared)};
    }

    std::shared_ptr<TaskContext> task_;
    std::uint8_t properties_ = 0;
};

// The executor underneath a task wrapper, as the task was started on it (or `executor` itself when it is not
// one).
any_io_executor innerExecutor(const any_io_executor& executor);

}  // namespace tovek::rt
