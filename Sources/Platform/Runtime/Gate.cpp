#include "Platform/Runtime/Gate.hpp"

#include <algorithm>
#include <utility>

namespace tovek::rt {

namespace detail {

OneShot<bool> FifoLine::join() {
    OneShot<bool> place;
    line_.push_back(place);
    return place;
}

bool FifoLine::passOn() {
    while (!line_.empty()) {
        OneShot<bool> next = std::move(line_.front());
        line_.pop_front();
        if (next.resume(true)) {
            return true;
        }
        // A waiter whose task was cancelled has already failed its place: the turn goes on down the line.
    }
    return false;
}

void FifoLine::refuseAll() {
    std::deque<OneShot<bool>> line;
    line.swap(line_);
    for (const OneShot<bool>& waiter : line) {
        waiter.resume(false);
    }
}

void FifoLine::failAll(std::exception_ptr error) {
    std::deque<OneShot<bool>> line;
    line.swap(line_);
    for (const OneShot<bool>& waiter : line) {
        waiter.fail(error);
    }
}

std::size_t FifoLine::waiting() const {
    return static_cast<std::size_t>(
        std::count_if(line_.begin(), line_.end(), [](const OneShot<bool>& waiter) { return !waiter.isCompleted(); }));
}

}  // namespace detail

FifoGate::Turn& FifoGate::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

void FifoGate::Turn::release() noexcept {
    if (FifoGate* gate = std::exchange(gate_, nullptr)) {
        gate->leave();
    }
}

Awaitable<FifoGate::Turn> FifoGate::enter() {
    throwIfCancelled();
    if (!held_) {
        held_ = true;
        co_return Turn(*this);
    }
    OneShot<bool> turn = line_.join();
    co_await turn.wait();  // resumed only by leave(), which passed the gate on to us
    co_return Turn(*this);
}

std::size_t FifoGate::waiting() const { return line_.waiting(); }

void FifoGate::failWaiters(std::exception_ptr error) { line_.failAll(std::move(error)); }

void FifoGate::leave() noexcept {
    if (!line_.passOn()) {
        held_ = false;  // else still held, now by the waiter it passed to
    }
}

Awaitable<bool> FifoSemaphore::acquire() {
    if (stopped_) {
        co_return false;
    }
    if (active_ < limit_ && line_.empty()) {
        ++active_;
        co_return true;
    }
    OneShot<bool> turn = line_.join();
    co_return co_await turn.wait();
}

void FifoSemaphore::release() {
    if (!stopped_ && line_.passOn()) {
        return;  // the permit passed to the waiter: active stays
    }
    active_ = std::max<std::int64_t>(active_ - 1, 0);
}

void FifoSemaphore::stop() {
    stopped_ = true;
    line_.refuseAll();
}

Awaitable<void> Signal::wait() {
    OneShot<> wake = enlist();
    co_await wake.wait();
}

OneShot<> Signal::enlist() {
    if (waiters_.size() > 16) {
        std::erase_if(waiters_, [](const OneShot<>& waiter) { return waiter.isCompleted(); });
    }
    OneShot<> wake;
    waiters_.push_back(wake);
    return wake;
}

void Signal::wakeAll() {
    std::vector<OneShot<>> waiting;
    waiting.swap(waiters_);
    for (const OneShot<>& waiter : waiting) {
        waiter.resume();
    }
}

void Signal::failAll(std::exception_ptr error) {
    std::vector<OneShot<>> waiting;
    waiting.swap(waiters_);
    for (const OneShot<>& waiter : waiting) {
        waiter.fail(error);
    }
}

bool Latch::isDecided() const {
    std::lock_guard guard(lock_);
    return decided_;
}

bool Latch::decide(std::exception_ptr error) {
    std::vector<OneShot<>> waiting;
    {
        std::lock_guard guard(lock_);
        if (decided_) {
            return false;
        }
        decided_ = true;
        error_ = error;
        waiting.swap(waiters_);
    }
    for (const OneShot<>& waiter : waiting) {
        if (error) {
            waiter.fail(error);
        } else {
            waiter.resume();
        }
    }
    return true;
}

Awaitable<void> Latch::wait() {
    OneShot<> decided;
    {
        std::lock_guard guard(lock_);
        if (decided_) {
            if (error_) {
                std::rethrow_exception(error_);
            }
            co_return;
        }
        // Waiters whose tasks were cancelled leave their records behind; a latch waited on again
        // and again does not keep them all.
        if (waiters_.size() > 16) {
            std::erase_if(waiters_, [](const OneShot<>& waiter) { return waiter.isCompleted(); });
        }
        waiters_.push_back(decided);
    }
    co_await decided.wait();  // the latch is not touched after this: it may be gone once decided
}

}  // namespace tovek::rt
