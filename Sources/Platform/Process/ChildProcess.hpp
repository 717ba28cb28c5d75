#pragma once

// A child process the caller prepares (executable, arguments, environment, standard streams) and starts once:
// no shell and no PATH search. Its end is seen through a pidfd, so a waiter needs no thread of its own; only the
// owner reaps it (reap()). Every member may be called from any thread.
//
//     ChildProcess child({.executable = "/usr/bin/systemctl", .arguments = {"is-enabled", unit}});
//     child.start();                  // std::system_error, e.g. ENOENT for a missing executable
//     ... wait until child.pidfd() is readable ...
//     std::optional<int> status = child.reap();

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovek::platform {

class ChildProcess {
    // Locked: the pid, pidfd and status under lock_; the options are the owner's.
public:
    struct Options {
        std::string executable;              // absolute path; also argv[0]
        std::vector<std::string> arguments;  // after argv[0]
        // "KEY=VALUE" entries; absent: this process's environment.
        std::optional<std::vector<std::string>> environment;
        // Descriptors for the child's standard input, output and error; -1: the null device. They stay the
        // caller's (the child gets copies); every other descriptor is closed in the child by close-on-exec.
        int standardInput = -1;
        int standardOutput = -1;
        int standardError = -1;
    };

    explicit ChildProcess(Options options);
    // Closes the pidfd. Neither signals nor reaps: a child still running then is reaped by no one until this
    // program ends, so owners reap first.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const Options& options() const noexcept { return options_; }

    // Starts the child. Throws std::system_error with the reason the exec or the pidfd failed (the child is
    // then not running), and std::logic_error on a second call.
    void start();

    bool started() const;
    pid_t pid() const;
    // Readable once the child has ended; -1 before start.
    int pidfd() const;

    // The termination status once the child has ended (its exit code, or the number of the signal that ended
    // it: the two are not told apart), reaping it on the first call; nothing while it runs or before start.
    std::optional<int> reap();
    bool reaped() const;

    // Asks a started child that has not been reaped to end (SIGTERM). Never fails.
    void terminate() noexcept;
    // Ends a started child that has not been reaped at once (SIGKILL). Never fails.
    void kill() noexcept;

private:
    void signal(int number) noexcept;

    Options options_;
    mutable std::mutex lock_;  // guards the three below: a waiter reaps while the owner may terminate
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

}  // namespace tovek::platform
