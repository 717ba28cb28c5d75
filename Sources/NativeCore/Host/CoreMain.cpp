#include "NativeCore/Host/CoreMain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "CNative/CoreSocket.h"
#include "GuardDomain/Build/MacBuild.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Launch/PrivilegedExecutableSnapshot.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupport/Network/Journal.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "MacSupport/Update/UpdateZip.hpp"
#include "NativeCore/Broker/CoreLaunchBroker.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Host/CoreHost.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Json/Json.hpp"

extern char** environ;

namespace tovek {
namespace CoreMain {
namespace {

// The fixed lines of standard error.
constexpr const char* administratorLine = "Explicit administrator authorization required.\n";
constexpr const char* archiveFailedLine = "Offline archive validation failed.\n";
constexpr const char* identityFailedLine = "Offline helper identity check failed.\n";
constexpr const char* brokerFailedLine = "Privileged launch service could not start.\n";
constexpr const char* journalRetainedLine = "Network recovery journal retained.\n";
// For a list that matches no role (run as root: an ordinary user meets the administrator line first).
constexpr const char* usageLine =
    "usage: TovekCore --offline-update-location | --offline-info | --offline-check-update-archive ARCHIVE | "
    "--offline-helper-self-check | --launch-broker | --serve SOCKET UID PID START | --update SOCKET UID PID START | "
    "--watchdog JOURNAL PID START\n";

void line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

template <class Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The file of the running program. MacError "HELPER_EXECUTABLE" when the kernel no longer names it.
std::filesystem::path executingPath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty() || !path.is_absolute()) throw MacError::system(code::HELPER_EXECUTABLE);
    return path;
}

bool processAlive(std::int32_t pid, std::uint64_t start) { return tv_process_matches(pid, start) == 1; }

// ---- Why a refusal happened ----
// A fixed line of standard error is followed by one line saying why, where the reason lies on this machine: what was
// refused and the failure's code, and in words for a core the installation's keys do not sign.

// The failure's code ("ZIP_DIRECTORY"), the system's words for an errno ("No such file or directory"), or what
// in a record does not decode.
std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MacError& error) {
        // The running program's validity carries the check's status, which the failure codes do not allow.
        if (!error.code().empty()) return error.code();
    } catch (const std::system_error& error) {
        return error.code().message();
    } catch (const json::DecodeError& error) {
        return std::string("does not decode: ") + error.what();
    } catch (...) {
    }
    return coreFailureCode(failure);
}

bool unsignedCore(const std::string& code) {
    const auto validity = [](codeid::Status status) {
        return "HELPER_RUNNING_VALIDITY_" + std::to_string(static_cast<std::int32_t>(status));
    };
    return code == validity(codeid::Status::notSigned) || code == validity(codeid::Status::signatureFailed) ||
           code == "HELPER_TRUSTED_SIGNATURE_REQUIRED";
}

void reasonLine(const std::string& subject, const std::exception_ptr& failure) {
    line(stderr, subject + ": " + failureText(failure) + "\n");
}

// The core's own checks: the running program, and the private copy made of it.
void coreReasonLine(const std::optional<std::filesystem::path>& core, const std::exception_ptr& failure) {
    const std::string subject = core ? "the core at " + core->string() : std::string("the running core");
    if (unsignedCore(failureText(failure))) {
        line(stderr, subject + " is not signed by the installation's key\n");
    } else {
        reasonLine(subject, failure);
    }
}

// ---- Offline modes ----

int installLocation() {
    line(stdout, std::string(layout::applicationBundle) + "\n");
    return cleanEnd;
}

// What this build runs on: the kernel's TUN device of Linux, on the build's processor.
int version() {
    line(stdout, "TovekCore " + std::string(MacBuild::version) + "; standalone Linux TUN on " +
                     std::string(MacBuild::abi) + "; offline-info performs no network mutation\n");
    return cleanEnd;
}

int archiveCheck(const std::string& archive) {
    try {
        const auto entries = UpdateZip::inspect(std::filesystem::path(archive));
        line(stdout, "OFFLINE_UPDATE_ARCHIVE_VALID entries=" + std::to_string(entries.size()) + "\n");
        return cleanEnd;
    } catch (...) {
        line(stderr, archiveFailedLine);
        reasonLine("the archive at " + archive, std::current_exception());
        return failed;
    }
}

int identityCheck() {
    std::optional<std::filesystem::path> core;
    try {
        const auto running = executingPath();
        core = running;
        const std::string requirement = PrivilegedService::executingRequirement();
        PrivilegedExecutableSnapshot snapshot(running, requirement);
        PrivilegedService::validateExecuting(requirement);
        const auto limit = static_cast<std::size_t>(PrivilegedExecutableSnapshot::sizeLimit);
        if (files::readRegularFile(snapshot.executable(), limit) != files::readRegularFile(running, limit)) {
            throw MacError::invalid(code::COPY);
        }
        line(stdout, "OFFLINE_HELPER_IDENTITY_PASSED; no registration, elevation or network change\n");
        return cleanEnd;
    } catch (...) {
        line(stderr, identityFailedLine);
        coreReasonLine(core, std::current_exception());
        return failed;
    }
}

int launchBroker() {
    std::unique_ptr<CoreLaunchBroker> broker;
    std::optional<std::filesystem::path> core;
    try {
        core = executingPath();
        broker = CoreLaunchBroker::create(*core);
    } catch (...) {
        line(stderr, brokerFailedLine);
        if (failureText(std::current_exception()) == "IPC_LISTEN") {
            reasonLine("the broker socket " + std::string(layout::brokerSocket), std::current_exception());
        } else {
            coreReasonLine(core, std::current_exception());
        }
        return failed;
    }
    broker->run();
    return cleanEnd;
}

// ---- Sessions ----

struct SessionArguments {
    bool update = false;
    std::string socket;
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    std::uint64_t birth = 0;
};

// The checks before anything is connected, in their order; none when one fails.
std::optional<SessionArguments> sessionArguments(const std::vector<std::string>& arguments) {
    SessionArguments session;
    session.update = arguments[0] == "--update";
    session.socket = arguments[1];
    if (!session.socket.starts_with(layout::sessionSocketPrefix)) return std::nullopt;
    const auto uid = parseUInt32(arguments[2]);
    if (!uid || *uid == 0) return std::nullopt;
    const auto pid = parseInt32(arguments[3]);
    if (!pid || *pid < 2) return std::nullopt;
    const auto birth = parseUInt64(arguments[4]);
    if (!birth) return std::nullopt;
    if (!processAlive(*pid, *birth)) return std::nullopt;
    session.uid = *uid;
    session.pid = *pid;
    session.birth = *birth;
    return session;
}

// A serve session holds a descriptor per flow of the connection it runs.
void raiseOpenFileLimit() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return;
    rlim_t wanted = std::max<rlim_t>(limits.rlim_cur, static_cast<rlim_t>(openFileTarget));
    if (limits.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limits.rlim_max);
    limits.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limits);
}

CoreReply stoppedReply(std::optional<std::string> error = std::nullopt) {
    return CoreReply(RuntimeStatus(RuntimePhase::stopped, std::nullopt, std::nullopt, {}), std::move(error));
}

// A session without a watchdog answers its first request with the launch failure and ends: no host exists, so no
// host network has been changed.
int answerWatchdogFailure(CoreChannel& channel, const std::exception_ptr& launchError) {
    try {
        const auto request = channel.receive<CoreRequest>(requestWait);
        CoreReply reply = stoppedReply(std::string(code::CORE_OPERATION_FAILED_WATCHDOG_LAUNCH));
        if (request.attemptID) {
            AttemptTrace trace(*request.attemptID, TraceLayer::core, std::nullopt);
            trace.failure(TraceStep::watchdog, launchError, trace.uptimeMs());
            reply.attempt = trace.snapshot();
        }
        channel.send(reply);
    } catch (...) {
    }
    channel.close();
    return failed;
}

// The request loop: an idle wait while the host has nothing to guard (it then waits for requests as long as the
// application lives), else a request wait of 15 s whose silence ends the session. The two blocking waits run on
// the worker pool, so neither the main executor nor the host's strand blocks.
rt::Awaitable<void> requestLoop(std::shared_ptr<CoreHost> host, SessionArguments session) {
    CoreChannel& channel = host->sessionChannel();
    const int descriptor = channel.descriptor();
    for (;;) {
        if (co_await host->wantsIdleWait()) {
            auto poll = [descriptor](const rt::CancelFlag&) { return tv_poll_read(descriptor, idlePollMilliseconds); };
            const int ready = co_await rt::runBlocking(std::move(poll));
            if (ready == 0) {
                if (processAlive(session.pid, session.birth)) continue;
                co_return;
            }
        }
        std::optional<CoreRequest> request;
        try {
            auto receive = [&channel](const rt::CancelFlag&) { return channel.receive<CoreRequest>(requestWait); };
            request = co_await rt::runBlocking(std::move(receive));
        } catch (...) {
            co_return;
        }
        const CoreRequest::Command command = request->command;
        CoreReply reply = co_await host->handle(std::move(*request));
        try {
            auto send = [&channel, &reply](const rt::CancelFlag&) { channel.send(reply); };
            co_await rt::runBlocking(std::move(send));
        } catch (...) {
            co_return;
        }
        if (command == CoreRequest::Command::stop || !processAlive(session.pid, session.birth)) co_return;
    }
}

// Every end of a session with a host goes through the host's stop, which gives the host network back; a journal
// left behind is the watchdog's, and the session's failure.
rt::Awaitable<bool> serveWithHost(std::shared_ptr<CoreHost> host, SessionArguments session) {
    if (processAlive(session.pid, session.birth)) {
        try {
            co_await requestLoop(host, session);
        } catch (...) {
            // A loop that failed ends the session like any other end: through stop.
        }
    }
    co_await host->stop();
    host->sessionChannel().close();
    std::error_code error;
    co_return !std::filesystem::exists(host->journal().file(), error) && !error;
}

int serve(std::unique_ptr<CoreChannel> channel, const SessionArguments& session, const CoreProgram& program) {
    std::optional<LeaseJournal> journal;
    try {
        journal.emplace(Uuid::random().string(), LeaseJournal::defaultRoot(),
                        program.factories.context.publicResolvers);
    } catch (...) {
        return failed;
    }
    try {
        startWatchdog(journal->file().stem().string());
    } catch (...) {
        return answerWatchdogFailure(*channel, std::current_exception());
    }
    // The host, the runtime and the proxy are actors on strands of these threads; a system tool run blocks one of
    // them for up to its time-out, and the loop's wait holds a worker for the whole wait.
    rt::Runtime runtime({.ioThreads = 2, .blockingThreads = 4});
    try {
        CoreHostEnvironment environment =
            program.environment ? program.environment(runtime) : CoreHostEnvironment::system(program.factories);
        auto host = CoreHost::channel(std::move(channel), std::move(*journal), session.uid, runtime.executor(),
                                      std::move(environment));
        return rt::blockOn(runtime, serveWithHost(std::move(host), session)) ? cleanEnd : failed;
    } catch (...) {
        return failed;
    }
}

// One install, one commit, then the swap once the application is gone. Until the commit is acknowledged every
// failure answers "UPDATE_PREPARATION_FAILED" and nothing else: the cause stays in the core.
int update(CoreChannel& channel, const SessionArguments& session, const CoreProgram& program) {
    std::unique_ptr<PreparedUpdate> prepared;
    try {
        const auto install = channel.receive<CoreRequest>(requestWait);
        if (install.command != CoreRequest::Command::install || !install.update) {
            throw MacError::invalid(code::UPDATE_COMMAND);
        }
        if (!program.prepareUpdate) throw MacError::system(code::UPDATE_INSTALLER_UNAVAILABLE);
        prepared = program.prepareUpdate(*install.update, session.uid);
        if (!prepared) throw MacError::system(code::UPDATE_INSTALLER_UNAVAILABLE);
        CoreReply acknowledgement = stoppedReply();
        acknowledgement.updatePrepared = true;
        channel.send(acknowledgement);
        const auto commit = channel.receive<CoreRequest>(requestWait);
        if (commit.command != CoreRequest::Command::commitUpdate) throw MacError::invalid(code::UPDATE_COMMIT);
        channel.send(acknowledgement);
    } catch (...) {
        try {
            channel.send(stoppedReply(std::string(code::UPDATE_PREPARATION_FAILED)));
        } catch (...) {
        }
        channel.close();
        return failed;
    }
    channel.close();
    rt::Runtime runtime({.ioThreads = 1, .blockingThreads = 2});
    try {
        rt::blockOn(runtime, prepared->applyAfterExit(session.pid, session.birth));
        return cleanEnd;
    } catch (...) {
        return failed;
    }
}

int session(const std::vector<std::string>& arguments, const CoreProgram& program) {
    const auto checked = sessionArguments(arguments);
    if (!checked) return failed;
    raiseOpenFileLimit();
    std::unique_ptr<CoreChannel> channel;
    try {
        // The socket is the user's and so is everything the lookup meets: the folder and the socket are checked as
        // theirs, and the connection is made with the user's file-system ids, so a link they swap in after the
        // check leads nowhere they could not go themselves.
        PrivilegedService::validateSocket(checked->socket, checked->uid);
        struct stat folder {};
        if (::lstat(std::filesystem::path(checked->socket).parent_path().c_str(), &folder) != 0) return failed;
        const int connected = [&] {
            const files::UserFileAccess asUser(checked->uid, folder.st_gid);
            return tv_connect(checked->socket.c_str());
        }();
        channel = std::make_unique<CoreChannel>(connected);
        channel->validatePeer(checked->uid, checked->pid, checked->birth);
    } catch (...) {
        return failed;
    }
    if (checked->update) return update(*channel, *checked, program);
    return serve(std::move(channel), *checked, program);
}

// ---- Watchdog ----

void sleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

int watchdog(const std::vector<std::string>& arguments, const CoreProgram& program) {
    const PublicResolvers& resolvers = program.factories.context.publicResolvers;
    const auto pid = parseInt32(arguments[2]);
    const auto start = parseUInt64(arguments[3]);
    if (!pid || !start) return failed;
    const std::string subject = "the network recovery journal " + arguments[1];
    std::optional<LeaseJournal> journal;
    try {
        journal.emplace(arguments[1], LeaseJournal::defaultRoot(), resolvers);
    } catch (...) {
        line(stderr, journalRetainedLine);
        reasonLine(subject, std::current_exception());
        return failed;
    }
    while (processAlive(*pid, *start))
        sleepOneSecond();

    int lock = -1;
    for (;;) {
        std::error_code error;
        const bool present = std::filesystem::exists(journal->file(), error);
        if (!present && !error) return cleanEnd;
        try {
            lock = LeaseJournal::exclusiveLock();
            break;
        } catch (...) {
        }
        sleepOneSecond();
    }
    std::optional<LeaseRecord> record;
    try {
        record = journal->read();
    } catch (...) {
        tv_close(lock);
        line(stderr, journalRetainedLine);
        reasonLine(subject, std::current_exception());
        return failed;
    }
    if (!record) {
        tv_close(lock);
        return cleanEnd;
    }
    try {
        SystemCommands commands;
        LinuxHostNetwork host(commands);
        SystemProxyPreferences proxies;
        const LeaseJournal& target = *journal;
        NetworkLease lease(
            host, proxies, [&target](const std::optional<LeaseRecord>& saved) { target.write(saved); }, resolvers);
        lease.restore(record, false);
    } catch (...) {
        tv_close(lock);
        line(stderr, journalRetainedLine);
        reasonLine(subject, std::current_exception());
        return failed;
    }
    tv_close(lock);
    return cleanEnd;
}

bool isOnly(const std::vector<std::string>& arguments, std::string_view option) {
    return arguments.size() == 1 && arguments[0] == option;
}

}  // namespace

std::optional<std::uint32_t> parseUInt32(std::string_view text) { return parseDecimal<std::uint32_t>(text); }
std::optional<std::int32_t> parseInt32(std::string_view text) { return parseDecimal<std::int32_t>(text); }
std::optional<std::uint64_t> parseUInt64(std::string_view text) { return parseDecimal<std::uint64_t>(text); }

int startWatchdog(const std::string& journalID) {
    const std::string image = "/proc/self/exe";
    const std::string self = std::to_string(::getpid());
    const std::string start = std::to_string(tv_process_start(::getpid()));
    std::string name = image;
    std::error_code ignored;
    if (auto resolved = std::filesystem::read_symlink(image, ignored); !ignored) name = resolved.string();
    std::vector<std::string> texts{name, "--watchdog", journalID, self, start};
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int stream = 0; stream <= 2; ++stream) {
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The session's socket and every other descriptor stay with the session, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t child = -1;
    const int result = ::posix_spawn(&child, image.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "watchdog");
    return child;
}

int main(const std::vector<std::string>& arguments, const CoreProgram& program) {
    if (isOnly(arguments, "--offline-update-location")) return installLocation();
    if (isOnly(arguments, "--offline-info")) return version();
    if (arguments.size() == 2 && arguments[0] == "--offline-check-update-archive") return archiveCheck(arguments[1]);
    if (isOnly(arguments, "--offline-helper-self-check")) return identityCheck();
    if (::geteuid() != 0) {
        line(stderr, administratorLine);
        return failed;
    }
    if (isOnly(arguments, "--launch-broker")) return launchBroker();
    if (arguments.size() == 5 && (arguments[0] == "--serve" || arguments[0] == "--update")) {
        return session(arguments, program);
    }
    if (arguments.size() == 4 && arguments[0] == "--watchdog") return watchdog(arguments, program);
    line(stderr, usageLine);
    return noMode;
}

}  // namespace CoreMain
}  // namespace tovek
