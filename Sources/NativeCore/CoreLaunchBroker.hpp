#pragma once

// The launch broker: TovekCore run as root by the system for the broker socket. It checks each caller (our
// installed application, not root, alive with the start time it names), and starts at most one serve and one
// update core per application process, at most eight at a time, from one private checked copy of the core.
// It ends itself at the first 30-second check that finds no core running.

#include <filesystem>
#include <memory>

namespace tovek {

class CoreLaunchBroker {
public:
    // Makes the private copy of `core` (the running executable) and checks it; throws when the broker cannot
    // serve, which the program reports as "Privileged launch service could not start.\n".
    static std::unique_ptr<CoreLaunchBroker> create(const std::filesystem::path& core);
    virtual ~CoreLaunchBroker() = default;
    // Serves until an idle check stops the broker.
    virtual void run() = 0;
};

}  // namespace tovek
