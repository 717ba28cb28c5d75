#include "Platform/Runtime/MainLoop.hpp"

namespace tovek::rt {

MainLoop::~MainLoop() {
    stop();
    // The execution context's services (a timer scheduler among them) go before the queue does.
    shutdown();
    destroy();
}

void MainLoop::setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void MainLoop::post(std::unique_ptr<Handler> handler) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;  // destroyed here, outside no lock of a caller's
        }
        queue_.push_back(std::move(handler));
        if (!wakeOwed_ && wake_) {
            wakeOwed_ = true;
            wake = wake_;
        }
    }
    if (wake) {
        wake();
    }
}

std::size_t MainLoop::runReady() {
    std::size_t ran = 0;
    const std::thread::id outer = runner_.exchange(std::this_thread::get_id());
    for (;;) {
        std::unique_ptr<Handler> next;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || queue_.empty()) {
                wakeOwed_ = false;
                break;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next->run();
        ++ran;
    }
    runner_.store(outer);
    return ran;
}

std::size_t MainLoop::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool MainLoop::runningInThisThread() const noexcept { return runner_ == std::this_thread::get_id(); }

void MainLoop::stop() {
    std::deque<std::unique_ptr<Handler>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    // Destroying a handler may destroy a coroutine frame whose destructors post again: refused, since stopped.
}

bool MainLoop::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace tovek::rt
