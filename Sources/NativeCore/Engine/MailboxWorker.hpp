#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek::detail {

// The ring of a mailbox: at most N entries in arrival order. Its slots are allocated as the queue first grows,
// doubling from `first` up to N, and kept: an idle flow's mailbox holds a few slots instead of N, and a busy one
// allocates only while it reaches its high-water mark. Not synchronised: its mailbox's lock guards it.
template <class T, std::size_t N>
class MailboxRing {
    static constexpr std::size_t first = N < 4 ? N : 4;

public:
    bool full() const noexcept { return count_ == N; }
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // Slots allocated now.
    std::size_t capacity() const noexcept { return capacity_; }
    void push(T value) {
        if (count_ == capacity_) grow();
        slots_[(head_ + count_) % capacity_].emplace(std::move(value));
        ++count_;
    }
    // The oldest entry; the ring must not be empty.
    T pop() {
        T value = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % capacity_;
        --count_;
        return value;
    }
    // The entry `index` places after the oldest; index < size().
    const T& at(std::size_t index) const { return *slots_[(head_ + index) % capacity_]; }
    void clear() noexcept {
        for (std::size_t i = 0; i < capacity_; ++i)
            slots_[i].reset();
        head_ = 0;
        count_ = 0;
    }

private:
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? first : std::min(capacity_ * 2, N);
        auto slots = std::make_unique<std::optional<T>[]>(capacity);
        for (std::size_t i = 0; i < count_; ++i)
            slots[i] = std::move(slots_[(head_ + i) % capacity_]);
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    std::unique_ptr<std::optional<T>[]> slots_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Awaits `Mailbox::deliver(consume, work)`; on the consumer's failure clears the mailbox's worker (so the next
// enqueue starts another) and returns false. `consume` must outlive the call (it lives in the worker's frame).
template <class Mailbox, class Consumer, class Work>
rt::Awaitable<bool> deliverOnce(std::weak_ptr<Mailbox> weak, const Consumer& consume, Work work) {
    bool failed = false;
    try {
        co_await Mailbox::deliver(consume, std::move(work));
    } catch (...) {
        failed = true;
    }
    if (failed) {
        if (auto mailbox = weak.lock()) {
            mailbox->workerFailed();
        }
    }
    co_return !failed;
}

// The worker of a mailbox (packet or TCP write): takes the oldest work with `next()` and awaits
// `Mailbox::deliver(consume, work)` before taking more, until the mailbox is empty (next() then clears the
// worker under the mailbox's lock), closed or gone, or the worker is cancelled. It holds the mailbox weakly. A
// consumer's failure ends the worker and clears it, so the next enqueue starts another.
template <class Mailbox, class Consumer>
rt::Awaitable<void> drainMailbox(std::weak_ptr<Mailbox> weak, Consumer consume) {
    // Spawning dispatches: on the executor's own thread the worker would run inline, inside enqueue's lock.
    co_await rt::yield();
    for (;;) {
        if (rt::isCancelled()) {
            co_return;
        }
        auto work = [&] {
            auto mailbox = weak.lock();
            return mailbox ? mailbox->next() : decltype(mailbox->next()){};
        }();
        if (!work) {
            co_return;
        }
        if (!co_await deliverOnce(weak, consume, std::move(*work))) {
            co_return;
        }
    }
}

}  // namespace tovek::detail
