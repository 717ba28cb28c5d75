#include "MacSupport/Launch/AdministratorAuthorization.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/ProcessExit.hpp"
#include "MacSupport/Launch/ToolCommand.hpp"

namespace tovek {

namespace {

// How often the child's command name is looked at while the prompt is open.
constexpr int watchSlice = 10;  // milliseconds
// The kernel keeps a command name of at most 15 bytes.
constexpr std::size_t commandNameLength = 15;

// The command name of a child of ours: readable while it runs and, unreaped, after it ended (a zombie keeps the
// name of the program it ran last), so the pid cannot belong to anyone else.
std::string commandName(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::array<char, 64> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    std::string name(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

TraceStep stepOf(std::int32_t stage) {
    switch (stage) {
        case 1:
            return TraceStep::authorizationCreate;
        case 2:
            return TraceStep::authorizationRights;
        default:
            return TraceStep::authorizedExec;
    }
}

}  // namespace

NativeAdministratorAuthorization::Attempt NativeAdministratorAuthorization::authorizedLaunch(
    const std::filesystem::path& core, const std::vector<std::string>& arguments, const std::string& pkexec) {
    Attempt attempt;
    attempt.stage = 1;
    std::vector<std::string> argv{core.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // pkexec gives the program a fixed environment of its own; ours adds nothing to it.
    auto child = std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = pkexec, .arguments = argv, .environment = tool::environment()});
    try {
        child->start();
    } catch (const std::system_error&) {
        attempt.status = internalStatus;
        return attempt;
    }

    attempt.stage = 2;
    const std::string coreName = core.filename().string().substr(0, commandNameLength);
    while (true) {
        pollfd ended{child->pidfd(), POLLIN, 0};
        const bool hasEnded = ::poll(&ended, 1, watchSlice) > 0;
        // Looked at after the end as well: a core that ran and ended at once has still been started.
        if (commandName(child->pid()) == coreName) {
            attempt.stage = 3;
            attempt.child = std::move(child);
            return attempt;
        }
        if (hasEnded) {
            const int status = child->reap().value_or(-1);
            attempt.status = status == 126 ? cancelledStatus : deniedStatus;
            return attempt;
        }
    }
}

rt::Awaitable<void> NativeAdministratorAuthorization::launch(std::filesystem::path core,
                                                             std::vector<std::string> arguments, std::string pkexec) {
    co_await rt::checkCancellation();
    const auto trace = AttemptTrace::current();
    const std::int64_t start = trace ? trace->uptimeMs() : 0;
    // The prompt is not interrupted by a cancellation: the flag is not looked at.
    auto body = [core = std::move(core), arguments = std::move(arguments), pkexec = std::move(pkexec)](
                    const rt::CancelFlag&) { return authorizedLaunch(core, arguments, pkexec); };
    Attempt attempt = co_await rt::runBlocking(std::move(body));
    if (attempt.child) {
        auto executor = co_await boost::asio::this_coro::executor;
        ProcessExit::reapWhenEnded(executor, attempt.child);
    }
    co_await rt::checkCancellation();
    if (attempt.status == 0) co_return;
    if (trace) {
        const TraceOutcome outcome = attempt.status == cancelledStatus ? TraceOutcome::cancelled : TraceOutcome::failed;
        trace->record(stepOf(attempt.stage), outcome, start, TraceCause{TraceDomain::osStatus, attempt.status, {}});
    }
    throw MacError::system(attempt.status == cancelledStatus ? "ADMIN_CANCELLED" : "ADMIN_AUTHORIZATION_FAILED");
}

std::string AuthorizationShell::quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string AuthorizationShell::appleScript(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else {
            escaped += c;
        }
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

}  // namespace tovek
