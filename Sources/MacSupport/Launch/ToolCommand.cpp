/*
 * Runs a tool from blocking code in one poll loop that watches its pidfd and its output pipe
 * together. Output is handled first, then the tool's end, then cancellation and the time limit, so
 * an end seen in the same pass wins over both. The pipe's writing end must be closed here after
 * the start, or end of file could never be read.
 */
#include "MacSupport/Launch/ToolCommand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Process/ChildProcess.hpp"

namespace tovek::tool {

namespace {

// A raised flag wakes no poll, so the wait is cut into slices and the flag is looked at between
// them.
constexpr int pollSlice = 100;  // milliseconds

// SIGTERM, a second's grace, then SIGKILL; reaped either way.
void stop(platform::ChildProcess& child) {
    child.terminate();
    pollfd ended{child.pidfd(), POLLIN, 0};
    // Zero means the second passed with the pidfd still not readable, so the tool has not ended.
    if (::poll(&ended, 1, 1000) == 0) ::kill(child.pid(), SIGKILL);  // unreaped: the pid is still the child's
    ended.revents = 0;
    ::poll(&ended, 1, -1);
    child.reap();
}

}  // namespace

OutputPipe::OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFL, O_NONBLOCK);  // the tool's end stays as programs expect it
}

OutputPipe::~OutputPipe() {
    closeWrite();
    ::close(read);
}

void OutputPipe::closeWrite() noexcept {
    if (write >= 0) ::close(write);
    // Marks the end as closed, so the destructor's second call cannot close a number that has
    // since been reused.
    write = -1;
}

// With a limit of 4096 and 100 bytes waiting, the first read gives 100, the next finds nothing,
// and 100 bytes are returned.
Bytes OutputPipe::take(std::size_t limit) const {
    Bytes bytes(limit);
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t got = ::read(read, bytes.data() + have, limit - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the end, or nothing more waiting
        }
    }
    bytes.resize(have);
    return bytes;
}

const std::vector<std::string>& environment() {
    static const std::vector<std::string> fixed{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    return fixed;
}

Result run(const std::string& executable, const std::vector<std::string>& arguments, const Options& options) {
    OutputPipe output;
    platform::ChildProcess child({.executable = executable,
                                  .arguments = arguments,
                                  .environment = environment(),
                                  .standardOutput = output.write});
    child.start();
    output.closeWrite();

    Result result;
    const auto start = std::chrono::steady_clock::now();
    bool outputOpen = true;
    char buffer[512];
    while (true) {
        // poll skips a negative descriptor. Without the -1, a pipe at its end would report a
        // hang-up on every pass and the tool's end would never be looked at.
        pollfd ready[2] = {{child.pidfd(), POLLIN, 0}, {outputOpen ? output.read : -1, POLLIN, 0}};
        ::poll(ready, 2, pollSlice);
        if (ready[1].revents != 0) {
            const ssize_t got = ::read(output.read, buffer, sizeof buffer);
            if (got > 0) {
                // With a limit of 4096 and 4000 bytes kept, a read of 512 adds 96 and drops 416.
                // Reading goes on at the limit so that the tool does not block on a full pipe.
                const std::size_t room = options.outputLimit - result.output.size();
                result.output.append(buffer, std::min(static_cast<std::size_t>(got), room));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                outputOpen = false;
            }
            continue;  // drain the output before looking at the end
        }
        if (ready[0].revents != 0) {
            result.status = child.reap().value_or(-1);
            // Whatever the tool wrote just before it ended.
            while (outputOpen) {
                const ssize_t got = ::read(output.read, buffer, sizeof buffer);
                // Also stops when the pipe is merely empty, as when a descendant still holds the
                // writing end.
                if (got <= 0) break;
                const std::size_t room = options.outputLimit - result.output.size();
                result.output.append(buffer, std::min(static_cast<std::size_t>(got), room));
            }
            return result;
        }
        if (options.flag && options.flag->isCancelled()) {
            stop(child);
            throw rt::CancellationError{};
        }
        if (options.limit && std::chrono::steady_clock::now() - start >= *options.limit) {
            stop(child);
            throw MacError::timeout();
        }
    }
}

}  // namespace tovek::tool
