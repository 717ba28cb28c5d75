#pragma once

// The launch broker: TovekCore run as root by the system for the broker socket. It checks each caller (our
// installed application, not root, alive with the start time it names), and starts at most one serve and one
// update core per application process, at most eight at a time for one user, from one private checked copy of the
// core.
// It ends itself at the first 30-second check that finds no core running.
//
// The socket is the broker transport's (layout::brokerSocket, or the one the service manager passes). A request is
// answered only when every piece of it was sent by the process that connected (the transport's check), whose uid
// is not 0, whose pid is at least 2 and whose start time is known; /proc/<pid>/exe is the installed application
// executable (layout::applicationBundle + bundleApplication: a root-controlled file, the same file as the running
// one) whose code identity carries the private copy's team and the application's identifier; its initial
// environment names no library for the dynamic loader (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT); and its pidfd has
// not ended and its start time is unchanged after these checks. Any other caller is closed without a reply. On
// Linux the code identity is a defence in depth: the gate is the system's policy for the action
// layout::launchAction, asked of polkit (pkcheck) for the caller's process, whose "no" is the reply
// "HELPER_NOT_AUTHORIZED". At most eight cores run for one user at a time, and the transport serves at most 32
// connections of one user at once. Cores are started with exactly PATH and LANG in their environment and the null
// device on their standard streams; their ends are seen through pidfds, which frees their keys.

#include <chrono>
#include <filesystem>
#include <memory>

namespace tovek {

class CoreLaunchBroker {
public:
    // The broker's idle check.
    static constexpr std::chrono::seconds idleInterval{30};
    // Cores of one user running at once.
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
