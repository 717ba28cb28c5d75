#pragma once

// A system tool run to its end from blocking code (a worker of rt::runBlocking, or a synchronous check): no
// shell, no PATH search, a small fixed environment, its standard output kept up to a bound.
//
//     tool::Result answer = tool::run(layout::systemctl, {"is-enabled", "--", unit}, {.limit = 10s});
//     if (answer.status == 0 && answer.output == "enabled\n") ...

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Blocking.hpp"

namespace tovek::tool {

// The environment a tool gets: a PATH of the system's folders and the C locale, nothing of the caller's.
const std::vector<std::string>& environment();

// A pipe for a tool's standard output: `write` goes to the tool, `read` is not blocking, so a descendant that keeps
// the writing end open never holds up the reader.
struct OutputPipe {
    int read = -1;
    int write = -1;
    OutputPipe();
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;
    // Closes this program's copy of the writing end, once the tool has it.
    void closeWrite() noexcept;
    // What is waiting to be read, at most `limit` bytes.
    Bytes take(std::size_t limit) const;
};

struct Result {
    int status = -1;     // the exit code, or the number of the signal that ended it
    std::string output;  // standard output, at most Options::outputLimit bytes (the rest is read and dropped)
};

struct Options {
    // How long the tool may run; absent: as long as it takes (a dialog the user answers).
    std::optional<std::chrono::milliseconds> limit;
    // Raised: the tool is stopped and the run throws rt::CancellationError (seen within 100 ms).
    const rt::CancelFlag* flag = nullptr;
    std::size_t outputLimit = 4096;
};

// Runs `executable` with `arguments`. Standard input and error are the null device. A tool still running past
// the limit or after the flag is raised gets SIGTERM, then SIGKILL one second later, and is reaped before the run
// throws MacError::timeout or rt::CancellationError. Throws std::system_error when the tool cannot be started (a
// missing executable: ENOENT).
Result run(const std::string& executable, const std::vector<std::string>& arguments, const Options& options);

}  // namespace tovek::tool
