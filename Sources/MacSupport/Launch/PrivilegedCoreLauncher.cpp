#include "MacSupport/Launch/PrivilegedCoreLauncher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Launch/AdministratorAuthorization.hpp"
#include "MacSupport/Launch/DevelopmentGrant.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupport/Launch/ProcessExit.hpp"
#include "MacSupport/Launch/ToolCommand.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek {

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A gate command: "sudo -n <gate> <arguments…>", standard output to `output` (-1: the null device).
std::shared_ptr<platform::ChildProcess> gateCommand(std::vector<std::string> arguments, int output = -1) {
    std::vector<std::string> argv{"-n", std::string(layout::developmentGate)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = std::string(layout::sudo),
                                        .arguments = std::move(argv),
                                        .environment = tool::environment(),
                                        .standardOutput = output});
}

void requireCurrent(const CoreLaunch& launch) {
    if (!launch.isCurrent()) throw rt::CancellationError{};
}

}  // namespace

rt::Awaitable<TraceStep> PrivilegedCoreLauncher::choose(const CoreLaunch& launch) {
    // File checks and the code identity of the core and its bundle read whole executables: off the executor.
    auto decide = [core = launch.core, updater = launch.updater](const rt::CancelFlag&) {
        const auto development = updater ? std::nullopt : DevelopmentGrant::bundleDirectory(core);
        if (development) {
            const std::filesystem::path gate(layout::developmentGate);
            if (isExecutableFile(gate)) return TraceStep::developmentGate;
            std::error_code error;
            if (std::filesystem::exists(gate.parent_path() / "owner.json", error)) {
                throw MacError::system(code::DEVELOPMENT_HELPER_MISSING_NO_PROMPT);
            }
        }
        return PrivilegedService::persistentApprovalAvailable(core) ? TraceStep::serviceHelper
                                                                    : TraceStep::administrator;
    };
    co_return co_await rt::runBlocking(std::move(decide));
}

rt::Awaitable<void> PrivilegedCoreLauncher::run(TraceStep path, const CoreLaunch& launch) {
    switch (path) {
        case TraceStep::serviceHelper:
            co_await PrivilegedService::launch(launch.core, launch.socket, launch.birth, launch.updater);
            break;
        case TraceStep::developmentGate:
            if (launch.updater) throw MacError::system(code::CORE_MISSING);  // never chosen for an update
            co_await runDevelopmentGate(launch);
            break;
        default:
            co_await NativeAdministratorAuthorization::launch(launch.core, launch.arguments());
            break;
    }
}

void PrivilegedCoreLauncher::terminate() noexcept {
    std::lock_guard guard(lock_);
    if (authorizer_) authorizer_->terminate();
    authorizer_.reset();
}

rt::Awaitable<std::int32_t> PrivilegedCoreLauncher::runDevelopmentCommand(
    std::shared_ptr<platform::ChildProcess> command, double timeout) {
    {
        std::lock_guard guard(lock_);
        authorizer_ = command;
    }
    std::int32_t status = -1;
    bool unavailable = false;
    try {
        status = co_await ProcessExit::run(command, timeout);
    } catch (const std::system_error&) {
        unavailable = true;  // the command could not be started
    }
    if (unavailable) throw MacError::system(code::DEVELOPMENT_COMMAND_UNAVAILABLE);
    co_return status;
}

rt::Awaitable<void> PrivilegedCoreLauncher::runDevelopmentGate(const CoreLaunch& launch) {
    const auto development = DevelopmentGrant::bundleDirectory(launch.core);
    if (!development) throw MacError::system(code::DEVELOPMENT_HELPER_MISSING_NO_PROMPT);

    // 1. Is the installed core this one?
    // Commands are named before they are awaited (GCC 12 mishandles such temporaries in a coroutine).
    auto pipe = std::make_shared<tool::OutputPipe>();
    auto statusCommand = gateCommand(std::vector<std::string>{"--status"}, pipe->write);
    const std::int32_t status = co_await runDevelopmentCommand(statusCommand, statusLimit);
    const auto size = std::filesystem::file_size(launch.core);  // an error is thrown as reported
    if (size < 1 || size > static_cast<std::uintmax_t>(DevelopmentGrant::coreLimit)) {
        throw MacError::invalid(code::DEVELOPMENT_CORE_SIZE);
    }
    pipe->closeWrite();
    requireCurrent(launch);

    bool current = false;
    if (status == 0) {
        const Bytes said = pipe->take(statusReadLimit);
        const Bytes core = files::readRegularFile(launch.core, static_cast<std::size_t>(DevelopmentGrant::coreLimit));
        current = DevelopmentGrant::installedCoreMatches(said, core);
        requireCurrent(launch);
    }

    // 2. If not, the gate installs it under the grant of the development folder.
    if (!current) {
        auto syncCommand =
            gateCommand(std::vector<std::string>{"--sync", launch.core.string(), (*development / "core.json").string(),
                                                 (*development / "core.sig").string()});
        const std::int32_t synced = co_await runDevelopmentCommand(syncCommand, syncLimit);
        requireCurrent(launch);
        if (synced != 0) throw MacError::system(code::DEVELOPMENT_HELPER_SYNC_FAILED);
    }

    // 3. The gate starts it for our socket.
    auto launchCommand = gateCommand(
        std::vector<std::string>{"--launch", launch.socket, std::to_string(launch.pid), std::to_string(launch.birth)});
    const std::int32_t launched = co_await runDevelopmentCommand(launchCommand, gateLaunchLimit);
    if (launched != 0) throw MacError::system(code::DEVELOPMENT_HELPER_LAUNCH_FAILED);
}

}  // namespace tovek
