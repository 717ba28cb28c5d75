#pragma once

// What every stream kind shares: the once-only start with its 12 s deadline, finish() and
// cancel(), and the readiness phase later operations wait on (kinds keep sends and receives in
// call order with rt::FifoGate). A kind supplies how to open and close its connection and
// its own data operations, all of which run on the stream's strand.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The errors of this layer, with the platform cause kept beside the code.
GuardError posixFailure(std::string code, int linuxErrno);
GuardError connectFailure(int linuxErrno);  // "CONNECT_POSIX_<Darwin number>"

// The life cycle of the socket kinds, behind either face: a kind derives from this and from
// AppleStream or AppleDatagramFlow, and its start(), finish() and cancel() are these.
class StreamBase : public rt::Actor, public std::enable_shared_from_this<StreamBase> {
    // Locked: its life cycle under lock_, since start, finish and cancel come from any thread; the strand is its
    // kinds' (their connection and data operations run there).
public:
    // AppleStream::start without the initial upload (see AppleStream.hpp).
    rt::Awaitable<void> startConnection(bool waitUntilReady, bool failWhenUnreachable);
    void finishStart(std::exception_ptr error);
    void cancelConnection() noexcept;

    bool isCancelled() const noexcept;

protected:
    enum class Phase { idle, connecting, ready, failed, closed };

    explicit StreamBase(const rt::any_io_executor& executor);
    virtual ~StreamBase();

    // On the strand, inside the start's connect task: makes the connection ready or throws its
    // connect error (a GuardError). The task is cancelled when the start is answered otherwise
    // (deadline, cancel()), which must end it promptly.
    virtual rt::Awaitable<void> openConnection(bool failWhenUnreachable) = 0;
    // On the strand: releases the platform connection so that every wait on it ends. May be called
    // again after it has done so (then it does nothing).
    virtual void closeConnection() noexcept = 0;

    // On the strand: true once the connection is ready; waits while the start is still in
    // progress; false before start and after a failure or cancel().
    rt::Awaitable<bool> awaitReady();
    // Whether data operations may still touch the connection.
    bool isOpen() const noexcept;

private:
    rt::Awaitable<void> runConnect(bool failWhenUnreachable);
    void failStart(std::exception_ptr error) noexcept;
    void postTeardown() noexcept;
    void teardown() noexcept;
    // Under lock_.
    void setPhase(Phase phase);
    bool abandoned() const noexcept { return cancelled_ || failed_; }

    mutable std::mutex lock_;
    bool started_ = false;
    bool resolved_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    std::shared_ptr<rt::Alarm> timer_;
    rt::Task<void> connectTask_;
    rt::OneShot<> waiter_;
    Phase phase_ = Phase::idle;
    rt::Signal phaseChanged_;
};

}  // namespace tovek
