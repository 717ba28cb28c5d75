#pragma once

// Clocks, time sources and sleeps.
//
// Two clocks: `monotonic` (CLOCK_MONOTONIC: stops while the machine sleeps) and `continuous`
// (CLOCK_BOOTTIME: keeps counting through machine sleep). Every sleep and timeout of this runtime
// reads and waits through a TimeSource. The source is a property of the execution context a task
// runs on: rt::Runtime binds its own (the system clocks, or a ManualClock given in its options) to
// its io_context, and every task started there uses it. A component that needs readings outside a
// task takes a `TimeSource&` (e.g. `runtime.timeSource()`) in its constructor.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {

using Duration = std::chrono::nanoseconds;

enum class ClockKind { monotonic, continuous };

// A reading of one clock: time since that clock's arbitrary origin. Readings of different clocks
// are not comparable; arithmetic keeps the clock.
struct Instant {
    ClockKind clock = ClockKind::monotonic;
    Duration sinceOrigin{0};

    friend Instant operator+(Instant at, Duration d) noexcept { return {at.clock, at.sinceOrigin + d}; }
    friend Instant operator-(Instant at, Duration d) noexcept { return {at.clock, at.sinceOrigin - d}; }
    friend Duration operator-(Instant a, Instant b) noexcept { return a.sinceOrigin - b.sinceOrigin; }
    friend auto operator<=>(const Instant& a, const Instant& b) noexcept = default;
};

// A scheduled wake-up. cancel() is safe from any thread, any number of times; a wake-up that is
// already due may still be delivered after it.
class Alarm {
public:
    virtual ~Alarm() = default;
    virtual void cancel() noexcept = 0;
};

// A wall-clock reading (dates: bucket numbers, status dates). Never a base for idle times or time-outs: the wall
// clock steps.
using WallTime = std::chrono::system_clock::time_point;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Instant now(ClockKind clock) const = 0;
    // The date now.
    virtual WallTime wallNow() const = 0;
    // Calls `fire` once, on any thread, when `deadline`'s clock reaches it. `io` is the executor of
    // the waiting task; a real source hosts its timer there.
    virtual std::shared_ptr<Alarm> schedule(Instant deadline, std::function<void()> fire,
                                            const any_io_executor& io) = 0;
    // Drops, unfired, every wake-up whose `io` runs on `context`: a runtime calls it as it shuts
    // down, so a sleeper still pending then (its task holds this source) releases its task instead
    // of keeping both alive. A real source hosts its timers in the context, which drops them itself.
    virtual void abandon(const boost::asio::execution_context& context) { (void)context; }
};

// The machine's clocks: monotonic waits on a steady timer, continuous waits on a CLOCK_BOOTTIME
// timerfd, so a sleep across machine sleep ends at the right wall time.
class SystemTimeSource final : public TimeSource {
public:
    Instant now(ClockKind clock) const override;
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    std::shared_ptr<Alarm> schedule(Instant deadline, std::function<void()> fire, const any_io_executor& io) override;
    static std::shared_ptr<SystemTimeSource> shared();
};

// Time that tests drive. Both clocks start at zero and move only when told; the wall clock starts at
// ManualClock::wallOrigin, moves with the continuous clock (a date goes on while the machine sleeps) and steps
// by itself with stepWall(), which wakes no sleeper. Due wake-ups fire in
// deadline order during advance(), with the clocks standing at each one's deadline when it fires.
// Only sleepers already registered take part: a task that is about to sleep may not have registered
// yet, so tests call waitForSleepers() first. A sleeper still pending when the runtime that runs it
// is destroyed is dropped unfired (see abandon()).
class ManualClock final : public TimeSource {
public:
    ManualClock();
    ~ManualClock() override;

    // 2023-11-14T22:13:20Z.
    static constexpr std::chrono::seconds wallOrigin{1'700'000'000};

    Instant now(ClockKind clock) const override;
    WallTime wallNow() const override;
    std::shared_ptr<Alarm> schedule(Instant deadline, std::function<void()> fire, const any_io_executor& io) override;
    void abandon(const boost::asio::execution_context& context) override;

    // Steps only the wall clock, either way (a time server's correction, a user's change).
    void stepWall(Duration d);

    // Moves both clocks forward.
    void advance(Duration d);
    // Moves only the continuous clock: the machine slept for `d`.
    void advanceWhileAsleep(Duration d);

    std::size_t sleeperCount() const;
    // Blocks the calling (test) thread until at least `count` wake-ups are pending; false when
    // `limit` of real time passed first.
    bool waitForSleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    void move(Duration d, bool monotonicToo);
    std::shared_ptr<State> state_;
};

// Readings of the current task's time source (the system clocks outside tasks).
Instant now(ClockKind clock = ClockKind::monotonic);
TimeSource& currentTimeSource();

// Sleeps on the current task's time source; throw CancellationError when the task is cancelled
// (at once when it already is). A deadline already reached returns after that check.
Awaitable<void> sleepUntil(Instant deadline);
Awaitable<void> sleepFor(Duration d, ClockKind clock = ClockKind::monotonic);

}  // namespace tovek::rt
