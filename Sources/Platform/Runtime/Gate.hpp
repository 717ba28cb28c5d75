#pragma once

// Waiting in turn, for objects whose state lives on one strand (actors): a first-in-first-out gate
// that lets one holder through at a time, and a signal that wakes every waiter of a condition.
// Neither takes a lock: every call on one gate or signal comes from the same strand (or under one
// lock the owner holds), as the state they guard does.
//
//   rt::FifoGate writes_;                                 // one writer at a time, in call order
//   rt::FifoGate::Turn turn = co_await writes_.enter();   // held until `turn` is destroyed
//   co_await socket_->send(std::move(bytes));
//
//   rt::Signal changed_;                                  // "the phase moved": every waiter re-checks
//   while (phase_ == Phase::connecting) co_await changed_.wait();
//   ... phase_ = Phase::ready; changed_.wakeAll();

#include <cstddef>
#include <deque>
#include <exception>
#include <vector>

#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {

class FifoGate {
public:
    // The right to pass: the gate stays held while a Turn owns it and passes to the next waiter when
    // it is destroyed. Move-only; a moved-from Turn holds nothing.
    class Turn {
    public:
        Turn() noexcept = default;
        Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        bool holds() const noexcept { return gate_ != nullptr; }
        // Passes the gate on now (the destructor then does nothing).
        void release() noexcept;

    private:
        friend class FifoGate;
        explicit Turn(FifoGate& gate) noexcept : gate_(&gate) {}
        FifoGate* gate_ = nullptr;
    };

    FifoGate() = default;
    FifoGate(const FifoGate&) = delete;
    FifoGate& operator=(const FifoGate&) = delete;

    // Returns the gate held by the caller, at once when it is free, else after every earlier caller
    // has released it. Throws rt::CancellationError when the caller's task is cancelled before or
    // while it waits (it leaves the line without a turn; the one behind it moves up), or the error
    // failWaiters() gave a waiter still in line. The gate must outlive every Turn it hands out.
    Awaitable<Turn> enter();

    bool isHeld() const noexcept { return held_; }
    // The callers waiting for a turn now (cancelled waiters not counted), for owners that bound the line.
    std::size_t waiting() const;
    // Fails every caller in line with `error` (their enter() throws it); the holder keeps its turn.
    void failWaiters(std::exception_ptr error);

private:
    void leave() noexcept;

    bool held_ = false;
    std::deque<OneShot<>> line_;
};

// A condition's wake-up: wait() suspends until the next wakeAll(), which resumes every waiter then
// waiting; each re-checks its condition. A wakeAll() before the wait began is not remembered, so
// check the condition and wait with no suspension between (on the strand, that is any code without
// a co_await). wait() throws rt::CancellationError when the waiting task is cancelled.
class Signal {
public:
    Awaitable<void> wait();
    // wait() in two steps, for a condition kept under a lock rather than on a strand: the place in line is
    // taken now, with the check under the same lock as wakeAll(), and awaited once the lock is released.
    OneShot<> enlist();
    void wakeAll();
    // Wakes every waiter with `error` (their wait() throws it).
    void failAll(std::exception_ptr error);

private:
    std::vector<OneShot<>> waiters_;
};

}  // namespace tovek::rt
