#pragma once

// The launch broker: TovekCore run as root by the system for the broker socket. It checks each caller (our
// installed application, not root, alive with the start time it names), and starts at most one serve and one
// update core per application process, at most eight at a time, from one private checked copy of the core.
// It ends itself at the first 30-second check that finds no core running.
//
// The socket is the broker transport's (layout::brokerSocket, or the one the service manager passes). A caller
// is accepted only when, at accept, its uid is not 0, its pid is at least 2, its start time is known, and
// /proc/<pid>/exe is the installed application executable (layout::applicationBundle + bundleApplication: a
// root-controlled file, the same file as the running one) whose code identity carries the private copy's team and
// the application's identifier; its start time is read again after these checks and must be unchanged. Any other
// caller is closed without a reply. Cores are started with exactly PATH and LANG in their environment and the null
// device on their standard streams; their ends are seen through pidfds, which frees their keys.

#include <chrono>
#include <filesystem>
#include <memory>

namespace tovek {

class CoreLaunchBroker {
public:
    // The broker's idle check.
    static constexpr std::chrono::seconds idleInterval{30};
    // Cores running at once.
    static constexpr std::size_t coreLimit = 8;

    // Makes the private copy of `core` (the running executable's own path, as /proc/self/exe names it: the copy
    // follows no symbolic link) and checks it; throws when the broker cannot serve, which the program reports as
    // "Privileged launch service could not start.\n".
    static std::unique_ptr<CoreLaunchBroker> create(const std::filesystem::path& core);
#ifndef TOVEK_RELEASE_BUILD
    // Test builds only: the same broker with another interval between its idle checks.
    static std::unique_ptr<CoreLaunchBroker> create(const std::filesystem::path& core,
                                                    std::chrono::milliseconds idleCheck);
#endif
    virtual ~CoreLaunchBroker() = default;
    // Serves until an idle check stops the broker.
    virtual void run() = 0;
};

}  // namespace tovek
