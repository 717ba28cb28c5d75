#pragma once

// The launch paths as the core client sees them: something that has a root core started for a session socket
// (the launch broker, the administrator-authorised launch, the developer gate). The client owns the socket, the
// accept and every clean-up; a path only gets the core going, and the core then connects back to the socket.
//
//     TraceStep path = co_await launcher.choose(launch);   // serviceHelper, administrator or developmentGate
//     co_await launcher.run(path, launch);                 // returns once the core has been started
//
// A path that runs commands checks launch.isCurrent() after each of them and gives up with the cancellation
// error once the client has moved on (close(), or a later launch); terminate() ends a command still running.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Trace/TraceKinds.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

struct CoreLaunch {
    // A value; `current` is an atomic its launcher reads while the client may clear it.
    std::filesystem::path core;  // the core executable (last component "TovekCore")
    std::string socket;          // the session socket the core connects back to
    bool updater = false;        // an update session: "--update", never the developer gate
    std::uint32_t uid = 0;       // the application's user id, process id and start time (tv_process_start)
    std::int32_t pid = 0;
    std::uint64_t birth = 0;
    // Cleared by the client when this launch is no longer its current one.
    std::shared_ptr<const std::atomic<bool>> current;

    bool isCurrent() const noexcept { return current && current->load(std::memory_order_acquire); }

    // The core's command line after the program: "--update" or "--serve", the socket path, then the user id,
    // the process id and the start time in decimal.
    std::vector<std::string> arguments() const {
        return {updater ? "--update" : "--serve", socket, std::to_string(uid), std::to_string(pid),
                std::to_string(birth)};
    }
};

class CoreLauncher {
public:
    virtual ~CoreLauncher() = default;

    // The path this launch takes: TraceStep::serviceHelper, administrator or developmentGate. Throwing refuses
    // the launch before any path runs (nothing is recorded; the client closes).
    virtual rt::Awaitable<TraceStep> choose(const CoreLaunch& launch) = 0;
    // Runs the chosen path; returns once the core has been started, or fails with the path's error.
    virtual rt::Awaitable<void> run(TraceStep path, const CoreLaunch& launch) = 0;
    // Ends a command of a path that is still running (the client's close()). Any thread; never fails.
    virtual void terminate() noexcept {}
};

}  // namespace tovek
