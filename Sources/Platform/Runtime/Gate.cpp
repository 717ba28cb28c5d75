#include "Platform/Runtime/Gate.hpp"

#include <algorithm>
#include <utility>

namespace tovek::rt {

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
    OneShot<> turn;
    line_.push_back(turn);
    co_await turn.wait();  // resumed only by leave(), which passed the gate on to us
    co_return Turn(*this);
}

std::size_t FifoGate::waiting() const {
    return static_cast<std::size_t>(
        std::count_if(line_.begin(), line_.end(), [](const OneShot<>& waiter) { return !waiter.isCompleted(); }));
}

void FifoGate::failWaiters(std::exception_ptr error) {
    std::deque<OneShot<>> line;
    line.swap(line_);
    for (const OneShot<>& waiter : line) {
        waiter.fail(error);
    }
}

void FifoGate::leave() noexcept {
    while (!line_.empty()) {
        OneShot<> next = std::move(line_.front());
        line_.pop_front();
        if (next.resume()) {
            return;  // still held, now by `next`
        }
        // A waiter whose task was cancelled has already failed its turn: skip it.
    }
    held_ = false;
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

}  // namespace tovek::rt
