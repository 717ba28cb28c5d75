#pragma once

// The main executor: handlers that must run on one chosen thread, the application's GUI thread, which is driven
// by somebody else's event loop. Posting only queues the handler and, when the queue was empty, calls the wake
// hook of whoever drives the loop; that driver then calls runReady() on its thread.
//
//     rt::MainLoop& main = runtime.mainLoop();
//     main.setWake([receiver] { QMetaObject::invokeMethod(receiver, [] { ... main.runReady(); },
//                                                        Qt::QueuedConnection); });     // the GUI adapter
//     rt::spawn(runtime.mainExecutor(), controller->refreshStatus());
//
// Headless (tests): no wake hook; the test drives the loop itself, between moves of its manual clock:
//
//     rt::spawn(runtime.mainExecutor(), controller.start(...));
//     runtime.mainLoop().runReady();        // runs until nothing is queued
//     clock->advance(1s);  runtime.mainLoop().runReady();
//
// Handlers never run inline in execute(), not even on the main thread: an operation posted from the main thread
// runs after the handler that posted it, as on a GUI queue. Timers of the system clocks for tasks on this
// executor are kept by Asio's own scheduler thread and their completions are posted here.

#include <atomic>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tovek::rt {

class MainLoop final : public boost::asio::execution_context {
public:
    class executor_type;

    MainLoop() = default;
    // Queued handlers are destroyed unrun.
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    executor_type get_executor() noexcept;

    // Called on the posting thread whenever a handler is queued while none was waiting to run; the driver then
    // owes one runReady() on the main thread. Set it before any task starts here.
    void setWake(std::function<void()> wake);

    // Runs queued handlers on the calling thread, those they queue included, until none is left or stop().
    // Returns how many ran. Handlers must not throw (tasks catch their own failures).
    std::size_t runReady();
    // Handlers queued and not yet run.
    std::size_t pending() const;
    // True on the thread inside runReady().
    bool runningInThisThread() const noexcept;

    // Drops every queued handler unrun and refuses later ones (their frames are destroyed): the runtime's end.
    void stop();
    bool isStopped() const;

private:
    struct Handler {
        virtual ~Handler() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Holding final : Handler {
        explicit Holding(F&& f) : function(std::move(f)) {}
        void run() override { function(); }
        F function;
    };

    void post(std::unique_ptr<Handler> handler);

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Handler>> queue_;
    std::function<void()> wake_;
    bool wakeOwed_ = false;  // the driver has been woken and has not yet found the queue empty
    bool stopped_ = false;
    std::atomic<std::thread::id> runner_{};
};

class MainLoop::executor_type {
public:
    explicit executor_type(MainLoop& loop) noexcept : loop_(&loop) {}

    MainLoop& query(boost::asio::execution::context_t) const noexcept { return *loop_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    executor_type prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
    executor_type prefer(boost::asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
    executor_type prefer(boost::asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }
    executor_type prefer(boost::asio::execution::relationship_t::fork_t) const noexcept { return *this; }
    executor_type prefer(boost::asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

    bool running_in_this_thread() const noexcept { return loop_->runningInThisThread(); }

    template <class F>
    void execute(F&& f) const {
        using Function = std::decay_t<F>;
        loop_->post(std::make_unique<Holding<Function>>(Function(std::forward<F>(f))));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.loop_ == b.loop_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.loop_ != b.loop_; }

private:
    MainLoop* loop_;
};

inline MainLoop::executor_type MainLoop::get_executor() noexcept { return executor_type(*this); }

}  // namespace tovek::rt
