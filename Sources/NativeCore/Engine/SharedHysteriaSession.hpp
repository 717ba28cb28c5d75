#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// What the engine's sharing needs of a Hysteria 2 session: HysteriaSession has it, and a scripted session in
// tests. A concept rather than a virtual base: the session's members stay non-virtual and every borrower gets
// the session's own type.
template <class S>
concept ShareableHysteriaSession = requires(S& session, const S& reading) {
    { session.connect() } -> std::same_as<rt::Awaitable<void>>;
    { session.confirmReuse() } -> std::same_as<rt::Awaitable<bool>>;
    session.close();
    { reading.isAuthenticated() } -> std::convertible_to<bool>;
    { session.hasBusinessUsers() } -> std::convertible_to<bool>;
};

// The one Hysteria 2 session all of an engine's line traffic shares. A borrow re-confirms the current session on
// its live connection and, unless that succeeds within 0.35 s (of the continuous clock), races a fresh
// connection against it; borrowers arriving meanwhile join the same attempt. A session that a newer one replaces
// drains: it is closed once at least 2 s old (monotonic uptime) and without business users, or at stop.
//
// Confined to the engine's strand: every member is called there and the attempt's tasks run there.
template <ShareableHysteriaSession Session>
class SharedHysteriaSession {
    // Confined to the engine's strand.
public:
    using Ptr = std::shared_ptr<Session>;
    // Makes a session for the line's peer (not connected); may throw for a peer the session refuses.
    using Factory = std::function<Ptr()>;
    struct Draining {
        Ptr session;
        rt::Instant since;  // monotonic
    };

    static constexpr rt::Duration reuseHeadStart = std::chrono::milliseconds(350);
    static constexpr rt::Duration drainAge = std::chrono::seconds(2);

    SharedHysteriaSession(rt::any_io_executor strand, Factory factory)
        : strand_(std::move(strand)), factory_(std::move(factory)) {}

    // The current session after re-confirming it, or a newer one; opens one when there is none. Fails with a
    // cancellation error once stopped, or when a newer attempt replaced the session this call obtained; else
    // with the attempt's error (the same for every borrower of the attempt).
    rt::Awaitable<Ptr> borrow() {
        if (stopped_) {
            throw rt::CancellationError{};
        }
        if (!opening_) {
            opening_ = Opening{Uuid::random(), rt::spawnIsolated(strand_, race(factory_, current_, strand_))};
        }
        const Uuid attempt = opening_->id;
        rt::Task<Ptr> task = opening_->task;
        Ptr session;
        std::exception_ptr error;
        try {
            session = co_await task.value();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (opening_ && opening_->id == attempt) {
                opening_.reset();
            }
            std::rethrow_exception(error);
        }
        if (stopped_) {
            throw rt::CancellationError{};  // the stop closes it
        }
        if (opening_ && opening_->id == attempt) {
            if (current_ && current_ != session) {
                draining_.push_back({current_, rt::now(rt::ClockKind::monotonic)});
            }
            current_ = session;
            opening_.reset();
            failureReported_ = false;
        }
        if (current_ != session) {
            throw rt::CancellationError{};
        }
        co_return session;
    }

    // A session verified elsewhere becomes the shared one (a fresh engine only; nothing is drained).
    void adopt(Ptr session) { current_ = std::move(session); }
    // The shared session without opening or re-confirming one; none once stopped.
    Ptr current() const { return stopped_ ? nullptr : current_; }

    // Housekeeping: closes the draining sessions that are old enough and carry no business users.
    void closeIdleDraining() {
        const rt::Instant now = rt::now(rt::ClockKind::monotonic);
        std::erase_if(draining_, [&](Draining& old) {
            if (now - old.since < drainAge || old.session->hasBusinessUsers()) return false;
            old.session->close();
            return true;
        });
    }
    // Whether the loss of the current session is to be reported now (once per installed session).
    bool reportLoss() {
        if (!current_ || current_->isAuthenticated() || failureReported_) return false;
        failureReported_ = true;
        return true;
    }
    // Cancels the attempt and closes every session; no session is opened or installed afterwards. Returns the
    // attempt's task (empty when none ran) so that the caller can await it.
    rt::Task<Ptr> stop() {
        stopped_ = true;
        rt::Task<Ptr> attempt;
        if (opening_) {
            attempt = opening_->task;
            attempt.cancel();
            opening_.reset();
        }
        if (current_) current_->close();
        for (auto& old : draining_)
            old.session->close();
        draining_.clear();
        return attempt;
    }

    const std::vector<Draining>& draining() const noexcept { return draining_; }
    bool isOpening() const noexcept { return opening_.has_value(); }

private:
    struct Opening {
        Uuid id;
        rt::Task<Ptr> task;
    };

    // The outcome of one attempt, gathered as its two tasks end (on the strand: no lock).
    struct Race {
        Ptr previous;
        Ptr winner;
        std::exception_ptr decisive;
        std::exception_ptr last = std::make_exception_ptr(GuardError::server(code::HY2_NOT_AUTHENTICATED));
        int running = 0;
        rt::Signal ended;
        std::vector<rt::Task<>> tasks;

        void cancelOthers() {
            for (auto& task : tasks)
                task.cancel();
        }
        void offer(const Ptr& session) {
            if (!winner && !decisive) {
                winner = session;
                cancelOthers();
            } else if (session != previous && session != winner) {
                session->close();
            }
        }
        void fail(std::exception_ptr error) {
            last = error;
            if (!winner && !rt::isCancellation(error) &&
                ConnectionHealthPolicy::failure(error) == ConnectionHealthPolicy::Failure::authentication) {
                decisive = error;
                cancelOthers();
            }
        }
    };

    static rt::Awaitable<void> reuseCheck(std::shared_ptr<Race> state) {
        co_await rt::yield();  // spawned from the race: let it finish starting both tasks
        try {
            // Its own statement: GCC 12 mishandles a co_await inside a condition.
            const bool confirmed = co_await state->previous->confirmReuse();
            if (confirmed) state->offer(state->previous);
        } catch (...) {
            state->fail(std::current_exception());
        }
        --state->running;
        state->ended.wakeAll();
    }

    static rt::Awaitable<void> freshAttempt(std::shared_ptr<Race> state, Factory factory, bool headStart) {
        co_await rt::yield();
        try {
            if (headStart) co_await rt::sleepFor(reuseHeadStart, rt::ClockKind::continuous);
            co_await rt::checkCancellation();
            Ptr session = factory();
            std::exception_ptr failed;
            try {
                co_await session->connect();
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                session->close();
                std::rethrow_exception(failed);
            }
            if (rt::isCancelled()) {
                session->close();
                throw rt::CancellationError{};
            }
            state->offer(session);
        } catch (...) {
            state->fail(std::current_exception());
        }
        --state->running;
        state->ended.wakeAll();
    }

    static rt::Awaitable<Ptr> race(Factory factory, Ptr previous, rt::any_io_executor strand) {
        auto state = std::make_shared<Race>();
        const bool reuse = previous && previous->isAuthenticated();
        if (reuse) {
            state->previous = previous;
            ++state->running;
            state->tasks.push_back(rt::spawnIsolated(strand, reuseCheck(state)));
        }
        ++state->running;
        state->tasks.push_back(rt::spawnIsolated(strand, freshAttempt(state, std::move(factory), reuse)));
        bool cancelled = false;
        try {
            while (state->running > 0)
                co_await state->ended.wait();
        } catch (const rt::CancellationError&) {
            cancelled = true;
        }
        if (cancelled) {
            // No child outlives the race.
            state->cancelOthers();
            for (auto& task : state->tasks)
                co_await task.wait();
            if (state->winner && state->winner != state->previous) state->winner->close();
            throw rt::CancellationError{};
        }
        if (state->winner) co_return state->winner;
        std::rethrow_exception(state->decisive ? state->decisive : state->last);
    }

    const rt::any_io_executor strand_;
    const Factory factory_;
    Ptr current_;
    std::optional<Opening> opening_;
    std::vector<Draining> draining_;
    bool failureReported_ = false;
    bool stopped_ = false;
};

}  // namespace tovek
