#include "Platform/Runtime/Time.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Platform/Runtime/OneShot.hpp"

namespace tovek::rt {
namespace {

Duration readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Monotonic wake-up: a steady timer (steady_clock is CLOCK_MONOTONIC). The mutex serialises our
// calls on the timer; its completion runs on `io`.
class SteadyAlarm final : public Alarm, public std::enable_shared_from_this<SteadyAlarm> {
    // Locked: every call on the timer under mutex_; its completion runs on `io`.
public:
    explicit SteadyAlarm(const any_io_executor& io) : timer_(io) {}

    void start(Duration deadline, std::function<void()> fire) {
        std::lock_guard lock(mutex_);
        timer_.expires_at(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
        timer_.async_wait([self = shared_from_this(), fire = std::move(fire)](boost::system::error_code ec) {
            if (!ec) {
                fire();
            }
        });
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        timer_.cancel();
    }

private:
    std::mutex mutex_;
    boost::asio::steady_timer timer_;
};

// Continuous wake-up: an absolute CLOCK_BOOTTIME timerfd watched by the reactor.
class BootAlarm final : public Alarm, public std::enable_shared_from_this<BootAlarm> {
public:
    explicit BootAlarm(const any_io_executor& io) : descriptor_(io) {}

    void start(Duration deadline, std::function<void()> fire) {
        int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "timerfd_create(CLOCK_BOOTTIME)");
        }
        itimerspec spec{};
        // A zero it_value would disarm the timer; deadlines in the past fire at once.
        auto ns = std::max<Duration::rep>(deadline.count(), 1);
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "timerfd_settime");
        }
        std::lock_guard lock(mutex_);
        descriptor_.assign(fd);
        descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), fire = std::move(fire)](boost::system::error_code ec) {
                                   if (!ec) {
                                       fire();
                                   }
                               });
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
    }

private:
    std::mutex mutex_;
    boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace

Instant SystemTimeSource::now(ClockKind clock) const {
    return {clock, readClock(clock == ClockKind::monotonic ? CLOCK_MONOTONIC : CLOCK_BOOTTIME)};
}

std::shared_ptr<Alarm> SystemTimeSource::schedule(Instant deadline, std::function<void()> fire,
                                                  const any_io_executor& io) {
    auto executor = innerExecutor(io);
    if (deadline.clock == ClockKind::monotonic) {
        auto alarm = std::make_shared<SteadyAlarm>(executor);
        alarm->start(deadline.sinceOrigin, std::move(fire));
        return alarm;
    }
    auto alarm = std::make_shared<BootAlarm>(executor);
    alarm->start(deadline.sinceOrigin, std::move(fire));
    return alarm;
}

std::shared_ptr<SystemTimeSource> SystemTimeSource::shared() {
    static const auto source = std::make_shared<SystemTimeSource>();
    return source;
}

// ---- ManualClock ----

struct ManualClock::State {
    // Locked: every member under mutex, and `changed` signals its changes.
    using Key = std::pair<Duration::rep, std::uint64_t>;  // deadline, registration order

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Duration monotonicNow{0};
    Duration continuousNow{0};
    Duration wallStep{0};
    std::uint64_t nextSequence = 0;
    struct Sleeper {
        std::function<void()> fire;
        const boost::asio::execution_context* context = nullptr;  // where the sleeping task runs
    };
    std::map<Key, Sleeper> monotonic;
    std::map<Key, Sleeper> continuous;

    std::map<Key, Sleeper>& queue(ClockKind clock) { return clock == ClockKind::monotonic ? monotonic : continuous; }
    Duration reading(ClockKind clock) const { return clock == ClockKind::monotonic ? monotonicNow : continuousNow; }
};

namespace {

class ManualAlarm final : public Alarm {
    // Locked: every member under mutex_.
public:
    explicit ManualAlarm(std::function<void()> erase) : erase_(std::move(erase)) {}
    void cancel() noexcept override {
        std::function<void()> erase;
        {
            std::lock_guard lock(mutex_);
            erase.swap(erase_);
        }
        if (erase) {
            erase();
        }
    }

private:
    std::mutex mutex_;
    std::function<void()> erase_;
};

}  // namespace

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now(ClockKind clock) const {
    std::lock_guard lock(state_->mutex);
    return {clock, state_->reading(clock)};
}

WallTime ManualClock::wallNow() const {
    std::lock_guard lock(state_->mutex);
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(wallOrigin + state_->continuousNow + state_->wallStep));
}

void ManualClock::stepWall(Duration d) {
    std::lock_guard lock(state_->mutex);
    state_->wallStep += d;
}

std::shared_ptr<Alarm> ManualClock::schedule(Instant deadline, std::function<void()> fire, const any_io_executor& io) {
    State::Key key;
    bool due = true;
    {
        std::lock_guard lock(state_->mutex);
        if (deadline.sinceOrigin > state_->reading(deadline.clock)) {
            due = false;
            key = {deadline.sinceOrigin.count(), state_->nextSequence++};
            const boost::asio::execution_context* context = nullptr;
            if (io) {
                context = &boost::asio::query(io, boost::asio::execution::context);
            }
            state_->queue(deadline.clock).emplace(key, State::Sleeper{std::move(fire), context});
            state_->changed.notify_all();
        }
    }
    if (due) {
        fire();
        return std::make_shared<ManualAlarm>(nullptr);
    }
    std::weak_ptr<State> weak = state_;
    return std::make_shared<ManualAlarm>([weak, key, clock = deadline.clock] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->queue(clock).erase(key);
            state->changed.notify_all();
        }
    });
}

void ManualClock::abandon(const boost::asio::execution_context& context) {
    // Each wake-up is fired, not just dropped: the sleeping task's continuation is then handed to
    // its executor, whose stopped context destroys it unrun, as it does with a real timer's. A
    // dropped one would stay held by the task's own wait, frame and continuation keeping each other.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        for (auto* queue : {&state_->monotonic, &state_->continuous}) {
            for (auto it = queue->begin(); it != queue->end();) {
                if (it->second.context == &context) {
                    dropped.push_back(std::move(it->second.fire));
                    it = queue->erase(it);
                } else {
                    ++it;
                }
            }
        }
        state_->changed.notify_all();
    }
    for (auto& fire : dropped) {
        fire();
    }
}

void ManualClock::advance(Duration d) { move(d, true); }
void ManualClock::advanceWhileAsleep(Duration d) { move(d, false); }

void ManualClock::move(Duration d, bool monotonicToo) {
    std::unique_lock lock(state_->mutex);
    Duration left = d;
    for (;;) {
        // The wake-up due soonest from now over both clocks; registration order breaks ties.
        std::map<State::Key, State::Sleeper>* queue = nullptr;
        std::pair<Duration, std::uint64_t> best{left, 0};
        auto consider = [&](std::map<State::Key, State::Sleeper>& candidates, Duration reading) {
            if (candidates.empty()) {
                return;
            }
            const auto& key = candidates.begin()->first;
            std::pair<Duration, std::uint64_t> due{Duration(key.first) - reading, key.second};
            if (due.first <= left && (queue == nullptr || due < best)) {
                best = due;
                queue = &candidates;
            }
        };
        consider(state_->continuous, state_->continuousNow);
        if (monotonicToo) {
            consider(state_->monotonic, state_->monotonicNow);
        }
        Duration wait = best.first;
        if (monotonicToo) {
            state_->monotonicNow += wait;
        }
        state_->continuousNow += wait;
        left -= wait;
        if (queue == nullptr) {
            break;
        }
        auto fire = std::move(queue->begin()->second.fire);
        queue->erase(queue->begin());
        state_->changed.notify_all();
        lock.unlock();
        fire();
        lock.lock();
    }
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->monotonic.size() + state_->continuous.size();
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit,
                                    [&] { return state_->monotonic.size() + state_->continuous.size() >= count; });
}

// ---- sleeping ----

TimeSource& currentTimeSource() {
    if (TaskContext* task = currentTask()) {
        return *task->services().time;
    }
    return *SystemTimeSource::shared();
}

Instant now(ClockKind clock) { return currentTimeSource().now(clock); }

Awaitable<void> sleepUntil(Instant deadline) {
    throwIfCancelled();
    TimeSource& source = currentTimeSource();
    if (source.now(deadline.clock) >= deadline) {
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    OneShot<> woken;
    std::function<void()> wake = [woken] { woken.resume(); };
    auto alarm = source.schedule(deadline, std::move(wake), executor);
    try {
        co_await woken.wait();
    } catch (...) {
        alarm->cancel();
        throw;
    }
}

Awaitable<void> sleepFor(Duration d, ClockKind clock) {
    // Read the clock when the sleep starts, not when the awaitable was made.
    co_await sleepUntil(now(clock) + d);
}

}  // namespace tovek::rt
