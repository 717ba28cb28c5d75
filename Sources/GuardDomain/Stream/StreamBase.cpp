/*
 * Runs the one-time start of a connection and its end, whatever opens the socket underneath. A
 * start arms a deadline and spawns a connect task on the strand, then waits if asked to; success,
 * failure, deadline and cancellation race to answer it, and the first to set resolved_ under lock_
 * wins. The connection is closed on the strand, either directly by the connect task or through a
 * posted teardown. Data operations learn the outcome from the phase, which they can wait on.
 */
#include "GuardDomain/Stream/StreamBase.hpp"

#include <chrono>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "Platform/Errors/DarwinErrno.hpp"

namespace tovek {

GuardError posixFailure(std::string code, int linuxErrno) {
    return GuardError::server(std::move(code),
                              PlatformCause{PlatformCause::Domain::posix, platform::darwinErrno(linuxErrno)});
}

// The number goes into the code as well as the cause, in Darwin's numbering: ECONNREFUSED is 111
// on Linux but 61 there, which gives "CONNECT_POSIX_61".
GuardError connectFailure(int linuxErrno) {
    return posixFailure(platform::darwinErrnoCode(code::CONNECT_POSIX_, linuxErrno), linuxErrno);
}

StreamBase::StreamBase(const rt::any_io_executor& executor) : rt::Actor(executor) {}

StreamBase::~StreamBase() {
    // Nothing of ours runs any more (the connect task holds a reference while it runs); only the
    // deadline may still be armed.
    if (timer_) {
        timer_->cancel();
    }
}

rt::Awaitable<void> StreamBase::startConnection(bool waitUntilReady, bool failWhenUnreachable) {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            throw rt::CancellationError{};  // a cancelled stream refuses to start
        }
        if (started_) {
            throw GuardError::busy();
        }
        started_ = true;
    }
    std::shared_ptr<StreamBase> self = shared_from_this();
    // The alarm is stored in timer_, so a strong reference in its callback would make the stream
    // keep itself alive.
    std::weak_ptr<StreamBase> weak = self;

    auto onDeadline = [weak] {
        if (auto stream = weak.lock()) {
            stream->failStart(std::make_exception_ptr(GuardError::server(code::STREAM_CONNECT_TIMEOUT)));
        }
    };
    rt::TimeSource& time = rt::currentTimeSource();
    auto deadline = time.now(rt::ClockKind::monotonic) + AppleStream::connectTimeout;
    auto alarm = time.schedule(deadline, std::move(onDeadline), rt::any_io_executor(strand()));

    auto connect = [self, failWhenUnreachable]() -> rt::Awaitable<void> {
        co_await self->runConnect(failWhenUnreachable);
    };
    auto task = rt::spawnIsolated(rt::any_io_executor(strand()), std::move(connect));
    bool answered;
    bool givenUp;
    {
        std::lock_guard guard(lock_);
        // The alarm and the task are already live, so the start can be answered before these
        // fields are set. Such an answer found no timer or task to cancel; reading resolved_ in
        // the same locked step that stores them shows whether that cleanup falls to this call.
        answered = resolved_;
        givenUp = abandoned();
        connectTask_ = task;
        if (!answered) {
            timer_ = alarm;
        }
    }
    if (answered) {  // cancelled or finished while we were arming
        alarm->cancel();
        if (givenUp) {
            task.cancel();
        }
    }
    if (!waitUntilReady) {
        co_return;
    }
    try {
        co_await waiter_.wait();
    } catch (const rt::CancellationError&) {
        // The same exception also arrives through waiter_ when cancel() ended the stream; just the
        // caller's own cancellation has to be passed on.
        if (rt::isCancelled()) {
            cancelConnection();  // the caller gave up: nobody is left to use the connection
        }
        throw;
    }
}

rt::Awaitable<void> StreamBase::runConnect(bool failWhenUnreachable) {
    bool givenUp;
    {
        std::lock_guard guard(lock_);
        // A cancel or the deadline may be handled before the strand reaches this task; then no
        // connection is opened.
        givenUp = abandoned();
        if (!givenUp) {
            setPhase(Phase::connecting);
        }
    }
    if (givenUp) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await openConnection(failWhenUnreachable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancelling the task can surface as some other error from openConnection(), so a
        // cancelled stream reports cancellation instead.
        failStart(isCancelled() ? std::make_exception_ptr(rt::CancellationError{}) : failure);
        teardown();
        co_return;
    }
    bool ready;
    {
        std::lock_guard guard(lock_);
        // The check and the phase change share one lock hold: a cancel comes either before and is
        // seen here, or after, and then its teardown closes a ready connection.
        ready = !abandoned() && phase_ == Phase::connecting;
        if (ready) {
            setPhase(Phase::ready);
        }
    }
    if (!ready) {
        teardown();  // the connection may have come up just as the start was answered otherwise
        co_return;
    }
    finishStart(nullptr);
}

// May be called more than once and from any thread: the first call decides the result and later
// ones do nothing. The waiter is answered outside lock_.
void StreamBase::finishStart(std::exception_ptr error) {
    std::shared_ptr<rt::Alarm> timer;
    {
        std::lock_guard guard(lock_);
        if (resolved_) {
            return;
        }
        resolved_ = true;
        timer = std::move(timer_);
    }
    if (timer) {
        timer->cancel();
    }
    if (error) {
        waiter_.fail(std::move(error));
    } else {
        waiter_.resume();
    }
}

void StreamBase::failStart(std::exception_ptr error) noexcept {
    {
        std::lock_guard guard(lock_);
        // Set before the start is answered, so a connect task finishing meanwhile sees the stream
        // as abandoned and does not turn it ready.
        failed_ = true;
    }
    finishStart(std::move(error));
    rt::Task<void> task;
    {
        std::lock_guard guard(lock_);
        task = connectTask_;
    }
    task.cancel();
    postTeardown();  // a failed start leaves no socket behind
}

// Before a start this leaves the stream refusing to start; after readiness finishStart() changes
// nothing, but the teardown still closes the connection.
void StreamBase::cancelConnection() noexcept {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
    }
    finishStart(std::make_exception_ptr(rt::CancellationError{}));
    rt::Task<void> task;
    {
        std::lock_guard guard(lock_);
        task = connectTask_;
    }
    task.cancel();
    postTeardown();
}

bool StreamBase::isCancelled() const noexcept {
    std::lock_guard guard(lock_);
    return cancelled_;
}

bool StreamBase::isOpen() const noexcept {
    std::lock_guard guard(lock_);
    return phase_ == Phase::ready;
}

void StreamBase::postTeardown() noexcept {
    std::weak_ptr<StreamBase> weak = weak_from_this();
    try {
        boost::asio::post(strand(), [weak] {
            if (auto stream = weak.lock()) {
                stream->teardown();
            }
        });
    } catch (...) {
        // Only allocation can fail here; the destructor closes the connection in the end.
    }
}

void StreamBase::teardown() noexcept {
    // Always close: a connect that was already past its last wait may have opened a socket after
    // an earlier teardown.
    closeConnection();
    std::lock_guard guard(lock_);
    if (phase_ == Phase::closed || phase_ == Phase::failed) {
        return;
    }
    setPhase(cancelled_ ? Phase::closed : Phase::failed);
}

void StreamBase::setPhase(Phase phase) {
    phase_ = phase;
    if (phase == Phase::connecting) {
        return;
    }
    phaseChanged_.wakeAll();  // resumes its waiters later, on their own executors: safe under the lock
}

rt::Awaitable<bool> StreamBase::awaitReady() {
    for (;;) {
        std::optional<bool> answer;
        std::optional<rt::OneShot<>> wake;
        {
            std::lock_guard guard(lock_);
            switch (phase_) {
                case Phase::ready:
                    answer = true;
                    break;
                case Phase::failed:
                case Phase::closed:
                    answer = false;
                    break;
                case Phase::idle:
                    if (!started_ || cancelled_) {
                        answer = false;
                    }
                    break;  // else started: the connect task is about to begin
                case Phase::connecting:
                    break;
            }
            if (!answer) {
                // Enlisted under the lock that guards phase_, so a change between the check and
                // the wait still wakes this caller; the loop then reads the phase afresh.
                wake = phaseChanged_.enlist();
            }
        }
        if (answer) {
            co_return *answer;
        }
        co_await wake->wait();
    }
}

}  // namespace tovek
