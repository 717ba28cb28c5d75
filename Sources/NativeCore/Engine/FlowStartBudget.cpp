#include "NativeCore/Engine/FlowStartBudget.hpp"

#include <algorithm>

namespace tovek {

rt::Awaitable<bool> FlowStartBudget::acquire() {
    if (stopped_) {
        co_return false;
    }
    if (active_ < limit_ && waiters_.empty()) {
        ++active_;
        co_return true;
    }
    rt::OneShot<bool> turn;
    waiters_.push_back(turn);
    co_return co_await turn.wait();
}

void FlowStartBudget::release() {
    while (!stopped_ && !waiters_.empty()) {
        rt::OneShot<bool> next = std::move(waiters_.front());
        waiters_.pop_front();
        if (next.resume(true)) {
            return;  // the slot passed to `next`: active stays
        }
        // That waiter's task was cancelled and has left: the slot goes on down the line.
    }
    active_ = std::max<std::int64_t>(active_ - 1, 0);
}

void FlowStartBudget::stop() {
    stopped_ = true;
    std::deque<rt::OneShot<bool>> waiting;
    waiting.swap(waiters_);
    for (const auto& waiter : waiting) {
        waiter.resume(false);
    }
}

std::size_t FlowStartBudget::waiting() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& waiter) { return !waiter.isCompleted(); }));
}

}  // namespace tovek
