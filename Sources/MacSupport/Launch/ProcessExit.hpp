#pragma once

// Runs a prepared child to its end, with a time limit, without holding a thread while it waits: the core
// client's short commands (the developer gate's status, sync and launch).
//
//     auto child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::Options{...});
//     std::int32_t status = co_await ProcessExit::run(child, 15);
//
// The first outcome wins: the child's end, the time-out (MacError::timeout) or the caller's cancellation
// (rt::CancellationError). After a time-out or a cancellation the child is asked to end (SIGTERM) and is reaped
// once it has, even though nobody waits for it any more, so no zombie is left behind. A cancelled caller never
// starts the child. A non-zero status is not an error: the caller judges it.

#include <cstdint>
#include <memory>

#include "Platform/Process/ChildProcess.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct ProcessExit {
    ProcessExit() = delete;

    static constexpr double maximumTimeout = 300;

    // Starts `process` (not yet started) and returns its termination status (exit code, or the signal that ended
    // it). Throws MacError::invalid("PROCESS_TIMEOUT") for a time-out outside (0, 300] (and NaN) before
    // anything starts; the start's std::system_error; MacError::timeout; rt::CancellationError.
    static rt::Awaitable<std::int32_t> run(std::shared_ptr<platform::ChildProcess> process, double timeout);

    // Reaps a started child once it ends, on `executor`, keeping it alive until then: for a child nobody waits
    // for (the core an administrator launch started is this program's child).
    static void reapWhenEnded(const rt::any_io_executor& executor, std::shared_ptr<platform::ChildProcess> process);
};

}  // namespace tovek
