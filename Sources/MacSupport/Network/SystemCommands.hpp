#pragma once

// The runner of the system tools that inspect and change the host network (and of the few other tools both
// programs run): one tool by absolute path, its arguments as separate strings with no shell, standard input the
// null device, standard output and error interleaved in one pipe, a hard time-out and a bound on the output.
// A non-zero exit is a result, not an error; each caller decides what it means.
//
// The lease, the path discovery and the route planning take a CommandRunning, so tests drive them with a
// scripted runner; SystemCommands starts real processes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovek {

struct CommandResult {
    std::int32_t code = 0;  // the termination status (the exit code, or the number of the ending signal)
    std::string output;     // standard output and error as written, UTF-8 with bad sequences replaced
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // Runs `path` with `arguments` (without the tool's own name) to its end.
    virtual CommandResult run(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

// Holds no state: any number of runs may proceed at once on different threads. Each run blocks its thread.
class SystemCommands final : public CommandRunning {
public:
    static constexpr std::chrono::seconds timeout{6};
    static constexpr std::size_t outputLimit = 65536;
    // How long a tool asked to end may take before it is killed.
    static constexpr std::chrono::milliseconds terminationGrace{500};

    // A tool that cannot be started throws the launch error unchanged (std::system_error). One still running
    // 6 s after its launch (on the monotonic clock) is asked to end, killed after the grace, reaped, and the run
    // throws MacError timeout. The pipe is read while the tool runs; past 65,536 bytes the tool is stopped the
    // same way and the run throws MacError system "COMMAND_OUTPUT".
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override;
};

}  // namespace tovek
