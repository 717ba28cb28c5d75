#pragma once

#include <cstdint>
#include <deque>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// How many flows of one engine may be connecting their upstream at once. A slot is held for the whole dial of
// one flow (acquire, start, release exactly once), not for the flow's life; waiting callers are served strictly
// first in first out, so a newcomer never overtakes a waiter.
//
// Confined to the engine's strand: every call comes from there, so there is no lock and no hop; the waiters are
// suspended tasks, not blocked threads.
class FlowStartBudget {
public:
    static constexpr std::int64_t engineLimit = 32;

    explicit FlowStartBudget(std::int64_t limit = engineLimit) : limit_(limit) {}
    FlowStartBudget(const FlowStartBudget&) = delete;
    FlowStartBudget& operator=(const FlowStartBudget&) = delete;

    // True once the caller holds a slot, false when the budget is stopped (at once, or while it waited). Waits
    // while every slot is taken. A caller whose task is cancelled while it waits leaves the line (it throws
    // rt::CancellationError) and the slot it would have had passes to the next waiter.
    rt::Awaitable<bool> acquire();
    // Gives back one slot: straight to the oldest waiter while running, else active drops (never below 0).
    void release();
    // Refuses every waiter (oldest first) and every later acquire; slots still held come back through release.
    void stop();

    std::int64_t active() const noexcept { return active_; }
    bool isStopped() const noexcept { return stopped_; }
    std::size_t waiting() const;

private:
    const std::int64_t limit_;
    std::int64_t active_ = 0;
    bool stopped_ = false;
    std::deque<rt::OneShot<bool>> waiters_;
};

}  // namespace tovek
