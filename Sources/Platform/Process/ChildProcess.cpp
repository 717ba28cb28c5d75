#include "Platform/Process/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tovek::platform {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

    // The child's descriptor `target` becomes a copy of `source`, or the null device for -1.
    void stream(int source, int target, int nullFlags) {
        int result = source >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, source, target)
                                 : ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", nullFlags, 0);
        if (result != 0) throw std::system_error(result, std::generic_category(), "spawn file actions");
    }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {}

ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::started() const {
    std::lock_guard guard(lock_);
    return pid_ > 0;
}

pid_t ChildProcess::pid() const {
    std::lock_guard guard(lock_);
    return pid_;
}

int ChildProcess::pidfd() const {
    std::lock_guard guard(lock_);
    return pidfd_;
}

void ChildProcess::start() {
    std::lock_guard guard(lock_);
    if (pid_ > 0) throw std::logic_error("a child process starts once");
    std::vector<std::string> argv{options_.executable};
    argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<std::string> environment = options_.environment.value_or(std::vector<std::string>{});
    std::vector<char*> environmentPointers = pointers(environment);

    SpawnActions actions;
    actions.stream(options_.standardInput, STDIN_FILENO, O_RDONLY);
    actions.stream(options_.standardOutput, STDOUT_FILENO, O_WRONLY);
    actions.stream(options_.standardError, STDERR_FILENO, O_WRONLY);
    // The programs ignore SIGPIPE for their own sockets; a child gets the default back, as a shell would give it,
    // so a tool writing into a closed pipe ends as it expects to. The application blocks its quit signals in every
    // thread (they wait for its signalfd): a child starts with none blocked, so a SIGTERM stops it.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // glibc's posix_spawn waits for the exec and reports its failure here.
    int result = ::posix_spawn(&pid, options_.executable.c_str(), actions.get(), &attributes, argvPointers.data(),
                               options_.environment ? environmentPointers.data() : environ);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "spawn " + options_.executable);
    // The child cannot be reaped by anyone else, so its pid is still its own here, even if it has ended.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    pid_ = pid;
    pidfd_ = fd;
}

bool ChildProcess::reaped() const {
    std::lock_guard guard(lock_);
    return status_.has_value();
}

std::optional<int> ChildProcess::reap() {
    std::lock_guard guard(lock_);
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != pid_) return std::nullopt;
    status_ = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    return status_;
}

void ChildProcess::terminate() noexcept { signal(SIGTERM); }

void ChildProcess::kill() noexcept { signal(SIGKILL); }

void ChildProcess::signal(int number) noexcept {
    std::lock_guard guard(lock_);
    // Through the pidfd, so the signal can never reach another process that took the pid over.
    if (pid_ > 0 && !status_) ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
}

}  // namespace tovek::platform
