#pragma once

// Waiting in turn, for objects whose state lives on one strand (actors): a first-in-first-out gate
// that lets one holder through at a time, a first-in-first-out semaphore that lets a number through,
// and a signal that wakes every waiter of a condition. None of them takes a lock: every call on one
// of them comes from the same strand (or under one lock the owner holds), as the state they guard
// does. The latch is the exception: it is decided from callbacks and other threads, so it locks.
//
// One model for all: a waiter resumes on its own executor, never inside the call that lets it go;
// cancelling a waiter's task ends its wait with rt::CancellationError and leaves the others in
// their order; the object must outlive its waiters (an owner that goes away first fails or
// refuses them: failWaiters(), stop(), failAll(), fail()).
//
//   rt::FifoGate writes_;                                 // one writer at a time, in call order
//   rt::FifoGate::Turn turn = co_await writes_.enter();   // held until `turn` is destroyed
//   co_await socket_->send(std::move(bytes));
//
//   rt::FifoSemaphore starts_{32};                        // 32 at once, the rest in call order
//   if (!co_await starts_.acquire()) co_return;           // false: stopped
//   ... starts_.release();
//
//   rt::Signal changed_;                                  // "the phase moved": every waiter re-checks
//   while (phase_ == Phase::connecting) co_await changed_.wait();
//   ... phase_ = Phase::ready; changed_.wakeAll();
//
//   rt::Latch ready_;                                     // decided once, from any thread
//   co_await ready_.wait();                               // returns or throws what decided it
//   ... ready_.open();  or  ready_.fail(error);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {

namespace detail {

// The callers waiting in a first-in-first-out line, each told by its one-shot whether it was let
// through (true) or refused (false). A waiter whose task was cancelled has completed its one-shot
// itself and is skipped when its turn comes.
class FifoLine {
public:
    // A new place at the back of the line.
    OneShot<bool> join();
    // Lets the oldest waiter still waiting through; false when nobody is left to take the turn.
    bool passOn();
    // Refuses (false) or fails every waiter, oldest first, and empties the line.
    void refuseAll();
    void failAll(std::exception_ptr error);
    // The waiters still waiting (cancelled ones not counted).
    std::size_t waiting() const;
    bool empty() const noexcept { return line_.empty(); }

private:
    std::deque<OneShot<bool>> line_;
};

}  // namespace detail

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
    detail::FifoLine line_;
};

// At most `limit` holders at once; a caller that finds every permit taken, or others already
// waiting, waits its turn, so a newcomer never overtakes a waiter. A permit is taken by acquire()
// and given back by one release() (from any task of the strand), not by a scope.
class FifoSemaphore {
public:
    explicit FifoSemaphore(std::int64_t limit) : limit_(limit) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // True once the caller holds a permit, false when the semaphore is stopped (at once, or while it
    // waited). A caller whose task is cancelled while it waits leaves the line (it throws
    // rt::CancellationError) and the permit it would have had passes to the next waiter.
    Awaitable<bool> acquire();
    // Gives back one permit: straight to the oldest waiter while running, else active() drops (never
    // below 0).
    void release();
    // Refuses every waiter (oldest first) and every later acquire; permits still held come back
    // through release().
    void stop();

    std::int64_t active() const noexcept { return active_; }
    bool isStopped() const noexcept { return stopped_; }
    std::size_t waiting() const { return line_.waiting(); }

private:
    const std::int64_t limit_;
    std::int64_t active_ = 0;
    bool stopped_ = false;
    detail::FifoLine line_;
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

// A one-time event with an outcome: open() or fail() decides it once (the first call wins and
// returns true; later ones are ignored and return false), and every wait(), begun before or after,
// returns or throws that outcome. Safe from any thread: its deciders are callbacks and other
// strands, as a OneShot's may be. wait() throws rt::CancellationError when the waiting task is
// cancelled, and that ends only its own wait.
class Latch {
public:
    Latch() = default;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    bool open() { return decide(nullptr); }
    bool fail(std::exception_ptr error) { return decide(std::move(error)); }
    bool isDecided() const;

    Awaitable<void> wait();

private:
    bool decide(std::exception_ptr error);

    mutable std::mutex lock_;
    bool decided_ = false;
    std::exception_ptr error_;
    std::vector<OneShot<>> waiters_;
};

}  // namespace tovek::rt
