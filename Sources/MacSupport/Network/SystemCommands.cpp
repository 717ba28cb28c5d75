#include "MacSupport/Network/SystemCommands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "GuardDomain/Format/UnicodeText.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Process/ChildProcess.hpp"

namespace tovek {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Whether the child ended within `bound`.
bool awaitEnd(platform::ChildProcess& child, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (child.reap()) return true;
        pollfd end{child.pidfd(), POLLIN, 0};
        const int waited = ::poll(&end, 1, millisecondsUntil(deadline));
        if (waited == 0 && Clock::now() >= deadline) return child.reap().has_value();
    }
}

// A tool that must not run on: asked to end, killed after the grace, and reaped in either case, so neither a
// zombie nor a tool that ignores the request is left behind.
void stop(platform::ChildProcess& child) {
    child.terminate();
    if (awaitEnd(child, SystemCommands::terminationGrace)) return;
    child.kill();
    // SIGKILL cannot be refused; this waits only for the kernel to tear the process down.
    while (!awaitEnd(child, std::chrono::seconds(1))) {
    }
}

}  // namespace

CommandResult SystemCommands::run(const std::string& path, const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    files::UniqueFd reader{ends[0]}, writer{ends[1]};
    platform::ChildProcess child(
        {.executable = path, .arguments = arguments, .standardOutput = writer.get(), .standardError = writer.get()});
    child.start();
    const auto deadline = Clock::now() + timeout;
    writer.reset();
    ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);

    std::string output;
    char chunk[16384];
    bool open = true;
    bool ended = false;
    // Reads the pipe until end of file, the child's end with nothing more waiting, or the deadline.
    while (open) {
        if (!ended) ended = child.reap().has_value();
        pollfd watched[2] = {{reader.get(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
        const int ready = ::poll(watched, ended ? 1 : 2, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (watched[0].revents != 0) {
            const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
            if (n > 0) {
                output.append(chunk, static_cast<std::size_t>(n));
                if (output.size() > outputLimit) {
                    stop(child);
                    throw MacError::system(code::COMMAND_OUTPUT);
                }
                continue;
            }
            if (n == 0)
                open = false;
            else if (errno != EAGAIN && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "read");
        }
        if (Clock::now() >= deadline) {
            if (!ended && !child.reap()) {
                stop(child);
                throw MacError::timeout();
            }
            // The tool ended, but something it started still holds the pipe: what was read is its output.
            break;
        }
    }
    std::optional<int> status;
    if (!awaitEnd(child, std::chrono::milliseconds(millisecondsUntil(deadline)))) {
        stop(child);
        throw MacError::timeout();
    }
    status = child.reap();
    return CommandResult{.code = *status, .output = UnicodeText::repaired(output)};
}

}  // namespace tovek
