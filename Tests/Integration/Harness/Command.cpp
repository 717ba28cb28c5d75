/*
 * Starts external programs in chosen namespaces, under a chosen user and with chosen descriptors,
 * and exchanges single lines with running ones. startProcess prepares a ChildPlan before fork,
 * execChild uses it up in the child, and a close-on-exec pipe tells the parent whether exec was
 * reached. The caller then owns the pid and must reap it, through waitFor or stopProcessGroup.
 * runCommand does all of this for one command, moving input and output under a deadline, and
 * runChecked turns a bad result into an exception.
 */
#include "Harness/Command.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovek::netns {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports through the status pipe when it cannot reach exec.
enum class ChildStage : int { Setns = 1, Dup = 2, Exec = 3, Credentials = 4 };

// Everything the child needs, prepared before fork: after it only the copied memory is used.
struct ChildPlan {
    std::vector<std::string> programs;  // exec candidates, tried in order
    // Borrowed from the ExecSpec's argv, which must stay alive and unchanged until exec; a null
    // pointer ends the list.
    std::vector<char*> args;
    // `environment` points into these strings, so the vector must not grow once those pointers are
    // taken.
    std::vector<std::string> environmentText;
    std::vector<char*> environment;  // empty: the parent's
    char* listenPidEntry = nullptr;  // "LISTEN_PID=" followed by room for the digits
    std::vector<int> sources;        // stdin, stdout, stderr, then the extra descriptors
};

// Resetting to -1 makes a second call harmless, so an end can be closed early and ~Pipe still run
// over it.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends are close-on-exec: a started program keeps only the copies that dup2 made for it.
// Copying is forbidden because two owners would close the same descriptors.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw HarnessError(std::string("pipe2: ") + std::strerror(errno));
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Text for messages, not for a shell: quotes inside an argument are not escaped. The arguments ip,
// an empty one and "a b" give: ip '' 'a b'.
std::string joinArgv(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\") == std::string::npos;
        text += plain ? arg : "'" + arg + "'";
    }
    return text;
}

// PATH plus the folders of root's tools.
std::string searchPath() {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    // Appended last, so a program found through the caller's PATH wins over one in these folders.
    return path + ":/usr/local/sbin:/usr/sbin:/sbin";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Only async-signal-safe calls from here to exec: the parent may have other threads, whose locks
// (malloc's among them) were copied mid-use.
[[noreturn]] void execChild(ChildPlan& plan, const ExecSpec& spec, int devNull, int statusFd) {
    // errno goes into the report before write can change it. _exit leaves out the exit handlers
    // and stdio buffers copied from the parent, which would otherwise run or be flushed twice.
    auto fail = [statusFd](ChildStage stage) {
        int report[2] = {static_cast<int>(stage), errno};
        [[maybe_unused]] auto written = ::write(statusFd, report, sizeof report);
        ::_exit(127);
    };
    // Blocked and ignored signals survive exec, so a parent that blocks signals or ignores SIGPIPE
    // would pass that on to the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Either way the child leads a group whose id is its own pid, which is what kill(-pid, ...)
    // elsewhere relies on. The parent waits for exec, so the group exists by the time startProcess
    // returns.
    if (spec.newSession) {
        ::setsid();
    } else {
        ::setpgid(0, 0);
    }
    // Both namespaces are entered before the change of user, which may give up the privileges
    // setns needs.
    if (spec.netnsFd >= 0 && ::setns(spec.netnsFd, CLONE_NEWNET) != 0) {
        fail(ChildStage::Setns);
    }
    if (spec.mountNsFd >= 0 && ::setns(spec.mountNsFd, CLONE_NEWNS) != 0) {
        fail(ChildStage::Setns);
    }
    if (spec.credentials) {
        const auto& who = *spec.credentials;
        // The uid goes last: without root's rights the groups and the gid could no longer be
        // changed. Setting real, effective and saved ids leaves no old id to return to.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
            ::setresuid(who.uid, who.uid, who.uid) != 0) {
            fail(ChildStage::Credentials);
        }
    }
    // Every source moves above the targets first, so no dup2 overwrites a source still to be copied.
    const int targets = static_cast<int>(plan.sources.size());
    // With sources {5, 0, 1}, copying 5 onto 0 at once would lose the old 0 before it reached
    // target 1. With three targets the copies land at 3 or above. A descriptor named twice simply
    // gets two copies.
    for (int& fd : plan.sources) {
        if (fd < 0) {
            fd = devNull;
        }
        if ((fd = ::fcntl(fd, F_DUPFD_CLOEXEC, targets)) < 0) {
            fail(ChildStage::Dup);
        }
    }
    // dup2 clears close-on-exec on the target, so exactly these descriptors outlive exec. The rest
    // are only marked close-on-exec below, not closed, because statusFd must still work when exec
    // fails.
    for (int target = 0; target < targets; ++target) {
        if (::dup2(plan.sources[static_cast<std::size_t>(target)], target) < 0) {
            fail(ChildStage::Dup);
        }
    }
    // Nothing else of the parent's (sockets, TUN descriptors, other pipes) may leak into the child.
    ::syscall(SYS_close_range, static_cast<unsigned>(targets), ~0U, CLOSE_RANGE_CLOEXEC);
    // The pid is known only after fork, so the entry is completed here, in memory reserved by
    // planChild. snprintf is not async-signal-safe, hence the digits by hand.
    if (plan.listenPidEntry) {
        // "LISTEN_PID=" then the pid's digits, written backwards into a number buffer.
        char digits[16];
        int count = 0;
        // Pid 42 is stored as '2', '4' and copied out from the end as "42".
        for (auto pid = static_cast<unsigned long>(::getpid()); pid > 0 || count == 0; pid /= 10) {
            digits[count++] = static_cast<char>('0' + pid % 10);
        }
        // 11 is the length of "LISTEN_PID=".
        char* out = plan.listenPidEntry + 11;
        while (count > 0) {
            *out++ = digits[--count];
        }
        *out = '\0';
    }
    // An explicitly empty environment still holds the closing null pointer, so it is not mistaken
    // for "use the parent's".
    char** environment = plan.environment.empty() ? environ : plan.environment.data();
    // As execvp does: a folder the user may not search, or a missing file, passes on to the next candidate.
    bool denied = false;
    // execve returns only when it fails, so going round again means the candidate before did not
    // start.
    for (const auto& program : plan.programs) {
        ::execve(program.c_str(), plan.args.data(), environment);
        denied = denied || errno == EACCES;
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
            fail(ChildStage::Exec);
        }
    }
    // A refusal outranks a missing file: if one candidate was denied and the others did not exist,
    // the parent hears about the denial.
    errno = denied ? EACCES : ENOENT;
    fail(ChildStage::Exec);
    ::_exit(127);
}

// The exec candidates: on the host the one path findExecutable gives; inside another mount namespace
// every PATH entry, since only the child sees that namespace's files.
std::vector<std::string> programCandidates(const ExecSpec& spec) {
    // front() needs a non-empty argv, which startProcess checks before planning.
    const std::string& name = spec.argv.front();
    if (spec.mountNsFd < 0) {
        return {findExecutable(name)};
    }
    // A name with a slash is not searched for. Whether it exists in the other namespace shows only
    // when execve tries it.
    if (name.find('/') != std::string::npos) {
        return {name};
    }
    std::vector<std::string> candidates;
    std::istringstream dirs(searchPath());
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry would traditionally mean the current folder; it is skipped here, as
        // in findExecutable.
        if (!dir.empty()) {
            candidates.push_back(dir + "/" + name);
        }
    }
    return candidates;
}

// Does all the allocating for the child, which must not call malloc between fork and exec.
ChildPlan planChild(const ExecSpec& spec) {
    ChildPlan plan;
    plan.programs = programCandidates(spec);
    for (const auto& arg : spec.argv) {
        plan.args.push_back(const_cast<char*>(arg.c_str()));
    }
    plan.args.push_back(nullptr);
    // If neither is set, `environment` stays empty and the child uses the parent's.
    if (spec.environment || spec.setListenPid) {
        std::vector<std::string> entries;
        if (spec.environment) {
            entries = *spec.environment;
        } else {
            for (char** entry = environ; *entry; ++entry) {
                entries.emplace_back(*entry);
            }
        }
        for (auto& entry : entries) {
            // An inherited LISTEN_PID is dropped, so that the entry added below is the only one.
            if (!(spec.setListenPid && entry.starts_with("LISTEN_PID="))) {
                plan.environmentText.push_back(std::move(entry));
            }
        }
        if (spec.setListenPid) {
            // The zero bytes are room for the digits and the terminator, which the child writes in
            // place.
            plan.environmentText.push_back("LISTEN_PID=" + std::string(16, '\0'));
        }
        // A second pass, after the last push_back: growth of the vector could move the strings and
        // leave earlier pointers dangling.
        for (auto& entry : plan.environmentText) {
            plan.environment.push_back(entry.data());
        }
        // LISTEN_PID was added last and the closing null pointer is not in yet, so back() is its
        // entry.
        if (spec.setListenPid) {
            plan.listenPidEntry = plan.environment.back();
        }
        plan.environment.push_back(nullptr);
    }
    plan.sources = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    // The index in `sources` is the descriptor number in the child, so the extra descriptors start
    // at 3.
    plan.sources.insert(plan.sources.end(), spec.extraFds.begin(), spec.extraFds.end());
    return plan;
}

}  // namespace

std::string CommandResult::describe() const {
    std::ostringstream text;
    text << '`' << joinArgv(argv) << "` ";
    if (timedOut) {
        text << "timed out";
    } else if (signal != 0) {
        text << "was killed by signal " << signal;
    } else {
        text << "exited with " << exitCode;
    }
    // stderr is preferred; stdout is shown only when stderr is empty.
    auto detail = trimmed(err.empty() ? out : err);
    if (!detail.empty()) {
        text << ": " << detail;
    }
    return text.str();
}

// A name with a slash is checked as given; for others the first executable match in searchPath's
// order wins. Failure throws, so the result is never empty.
std::string findExecutable(const std::string& name) {
    if (name.empty()) {
        throw HarnessError("empty program name");
    }
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0) {
            throw HarnessError("program " + name + " is not executable: " + std::strerror(errno));
        }
        return name;
    }
    std::istringstream dirs(searchPath());
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) {
            continue;
        }
        auto candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw HarnessError("program " + name + " not found in PATH, /usr/sbin or /sbin");
}

// The lookup runs once and its result is kept, even a failed one: without ip at either place every
// call throws. PATH plays no part.
const std::string& ipPath() {
    static const std::string path = [] {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip"}) {
            if (::access(candidate, X_OK) == 0) {
                return std::string(candidate);
            }
        }
        return std::string();
    }();
    if (path.empty()) {
        throw HarnessError("iproute2's ip is neither /usr/sbin/ip nor /sbin/ip");
    }
    return path;
}

pid_t startProcess(const ExecSpec& spec) {
    if (spec.argv.empty()) {
        throw HarnessError("startProcess: empty argument list");
    }
    ChildPlan plan = planChild(spec);

    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        throw HarnessError(std::string("/dev/null: ") + std::strerror(errno));
    }
    Pipe status;
    pid_t pid = ::fork();
    // errno is saved first, since close and the building of the text may change it.
    if (pid < 0) {
        int error = errno;
        ::close(devNull);
        throw HarnessError("fork for `" + joinArgv(spec.argv) + "`: " + std::strerror(error));
    }
    if (pid == 0) {
        execChild(plan, spec, devNull, status.write);
    }
    ::close(devNull);
    // While the parent held this end, the read below would never see the end of the pipe and would
    // block after a successful exec.
    closeFd(status.write);

    // The pipe closes without data when exec succeeded (close-on-exec); otherwise it carries why not.
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(status.read, report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return pid;
    }
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped above, so the exception leaves no zombie. Setns covers both
    // namespaces, and report[1] is the child's errno.
    const char* stage = report[0] == static_cast<int>(ChildStage::Setns)         ? "setns"
                        : report[0] == static_cast<int>(ChildStage::Dup)         ? "dup2"
                        : report[0] == static_cast<int>(ChildStage::Credentials) ? "the change of user"
                                                                                 : "exec";
    throw HarnessError("`" + joinArgv(spec.argv) + "`: " + stage + " failed: " + std::strerror(report[1]));
}

// Returns the raw wait status, to be read with WIFEXITED and the like, and reaps the process. On
// nullopt it still runs and remains the caller's to reap. A timeout of 0 still looks once.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return 0;  // not our child (any more): nothing left to wait for
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        // The pauses go 1, 2, 4, 8 and then 10 ms: short commands return quickly, long ones cost
        // few wake-ups.
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
}

int stopProcessGroup(pid_t pid, std::chrono::milliseconds grace) {
    // As an argument of kill, 0 would mean the caller's own group and -1 every process it may
    // signal.
    if (pid <= 0) {
        return 0;
    }
    // Falls back to the single process when no group has this id.
    if (::kill(-pid, SIGTERM) != 0) {
        ::kill(pid, SIGTERM);
    }
    // Wait for the leader without reaping it, so its pid cannot be reused while the group is killed.
    auto deadline = Clock::now() + grace;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // already reaped
        }
        // With WNOHANG, si_pid stays 0 until the process has exited, which is why `info` is zeroed
        // in each round.
        if (info.si_pid == pid || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // The group got SIGKILL even if its leader ended in time, since helpers may outlive it. Only
    // now is the leader reaped; the status stays 0 if that had already happened.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
    CommandResult result;
    result.argv = argv;
    Pipe out;
    Pipe err;
    std::optional<Pipe> in;
    // Without input there is no pipe: stdin stays -1, which execChild turns into /dev/null, so the
    // program reads end of file at once.
    if (!options.input.empty()) {
        in.emplace();
    }
    ExecSpec spec{.argv = argv,
                  .netnsFd = options.netnsFd,
                  .stdinFd = in ? in->read : -1,
                  .stdoutFd = out.write,
                  .stderrFd = err.write,
                  .mountNsFd = options.mountNsFd,
                  .credentials = options.credentials,
                  .environment = options.environment};
    pid_t pid = startProcess(spec);
    // The parent must drop its copies of the child's ends, or out and err would never reach end of
    // file.
    closeFd(out.write);
    closeFd(err.write);
    // Writing must not block: a child that fills its output pipe before reading its input would
    // otherwise leave both sides waiting for each other.
    if (in) {
        closeFd(in->read);
        ::fcntl(in->write, F_SETFL, O_NONBLOCK);
    }

    std::size_t inputSent = 0;
    auto deadline = Clock::now() + options.timeout;
    bool killed = false;
    char buffer[4096];
    // Each round polls only the ends still open; the loop ends normally once all are closed.
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out.read >= 0) {
            fds[count++] = {out.read, POLLIN, 0};
        }
        if (err.read >= 0) {
            fds[count++] = {err.read, POLLIN, 0};
        }
        if (in && in->write >= 0) {
            fds[count++] = {in->write, POLLOUT, 0};
        }
        if (count == 0) {
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The first expiry kills the group and allows two more seconds to collect what was already
        // written. The second one ends the loop.
        if (left <= 0) {
            if (killed) {
                break;  // something outside the group still holds the pipes; stop reading
            }
            ::kill(-pid, SIGKILL);
            result.timedOut = killed = true;
            deadline = Clock::now() + std::chrono::seconds(2);
            continue;
        }
        int ready = ::poll(fds, count, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // After an interrupted poll `ready` is -1, so no entry is looked at and the next round
        // works out the time left again.
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (in && fds[i].fd == in->write) {
                ssize_t sent = ::write(in->write, options.input.data() + inputSent, options.input.size() - inputSent);
                if (sent > 0) {
                    inputSent += static_cast<std::size_t>(sent);
                }
                // Closing this end once all is sent gives the program its end of input; one that
                // reads to the end would otherwise never finish.
                if ((sent < 0 && errno != EAGAIN) || inputSent == options.input.size()) {
                    closeFd(in->write);
                }
                continue;
            }
            bool isOut = fds[i].fd == out.read;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (isOut ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                closeFd(isOut ? out.read : err.read);
            }
        }
    }

    // A program may close its output and still run, so it gets the rest of the timeout: with 10 s
    // allowed and the pipes closed after 3 s, about 7 s remain.
    auto left = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    auto status = waitFor(pid, killed ? std::chrono::milliseconds(2000) : left);
    if (!status) {
        ::kill(-pid, SIGKILL);
        result.timedOut = true;
        // If the end is not seen even after the kill, SIGKILL itself serves as the wait status: a
        // bare signal number decodes as "killed by that signal".
        status = waitFor(pid, std::chrono::milliseconds(2000)).value_or(SIGKILL);
    }
    if (WIFEXITED(*status)) {
        result.exitCode = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
        result.signal = WTERMSIG(*status);
    }
    return result;
}

// Returns stdout as it came, closing newline included.
std::string runChecked(const std::vector<std::string>& argv, const CommandOptions& options) {
    auto result = runCommand(argv, options);
    if (!result.ok()) {
        throw HarnessError(result.describe());
    }
    return result.out;
}

// Returns the answer without its newline. An empty string can mean that connecting or sending
// failed or that the answer was empty; callers cannot tell these apart. The wait for the answer
// has no time limit.
std::string askControlSocket(const std::string& path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string sent = line + "\n";
        // MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE for the
        // whole process.
        if (::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
            char c = 0;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
                answer.push_back(c);
        }
    }
    ::close(fd);
    return answer;
}

// `buffered` carries what was read past the newline into the next call, so the same string must go
// with the same `output`: the chunk "ok\nev" returns "ok" and keeps "ev". An empty `line` sends
// nothing and only waits for the next line. `silent` is returned on timeout, `gone` when the other
// side has closed or reading fails.
std::string exchangeLine(int input, int output, std::string& buffered, const std::string& line,
                         std::chrono::milliseconds wait, const std::string& silent, const std::string& gone) {
    if (!line.empty()) {
        const std::string text = line + "\n";
        if (::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "error PIPE";
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Looked at before the clock, so a line already buffered is returned even when `wait` is
        // 0.
        if (const auto end = buffered.find('\n'); end != std::string::npos) {
            std::string answer = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return answer;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return silent;
        pollfd ready{output, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(output, chunk, sizeof chunk);
        if (n <= 0) return gone;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace tovek::netns
