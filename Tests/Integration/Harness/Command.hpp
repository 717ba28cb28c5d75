#pragma once

// Running programs for integration tests: fork + optional setns + exec of an argument list, never
// through a shell, with a timeout and captured output. Used by Netns.hpp; usable on its own for
// commands in the host namespace.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovek::netns {

// Anything the harness could not set up; the message names the command and its stderr.
class HarnessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandResult {
    std::vector<std::string> argv;
    int exitCode = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;     // the ending signal, 0 when it exited
    bool timedOut = false;
    std::string out;
    std::string err;

    bool ok() const { return !timedOut && signal == 0 && exitCode == 0; }
    // "`ip -n x link set eth0 up` exited with 1: Cannot find device ..." for error messages.
    std::string describe() const;
};

// Who a child runs as: it drops to these as `setpriv --reuid --regid --clear-groups` does (real, effective
// and saved ids; no supplementary groups), after entering its namespaces.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
};

struct CommandOptions {
    std::chrono::milliseconds timeout{10'000};
    std::string input;   // written to the program's stdin, which is then closed
    int netnsFd = -1;    // an open /run/netns/<name>: the program runs inside that namespace
    int mountNsFd = -1;  // an open mount namespace (Sandbox::mountNsFd()): the program runs inside it
    std::optional<Credentials> credentials;
    std::optional<std::vector<std::string>> environment;  // exactly these "NAME=value"; the parent's otherwise
};

// Resolves a program name through PATH plus /usr/sbin and /sbin (root's tools live there even when
// PATH lacks them); a name with a slash is taken as it is. Throws HarnessError when not found.
std::string findExecutable(const std::string& name);

// The whole content of a file (a log, a certificate); empty when it cannot be read.
std::string readTextFile(const std::string& path);

// Absolute path of iproute2's ip.
const std::string& ipPath();

// Runs argv[0] (resolved by findExecutable) to completion or until the timeout, when its whole
// process group is killed. Throws HarnessError only when it could not be started at all.
CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// runCommand that throws HarnessError (with the command and its stderr) unless it succeeded;
// returns stdout.
std::string runChecked(const std::vector<std::string>& argv, const CommandOptions& options = {});

// One exchange with a child driven line by line over pipes: `line` and a newline written to `input` (nothing when
// `line` is empty), then the next whole line read from `output`, without its newline; `buffered` keeps what came
// after it for the next exchange. "error PIPE" when the line cannot be written, `silent` when no whole line came
// within `wait`, `gone` at the end of the output.
std::string exchangeLine(int input, int output, std::string& buffered, const std::string& line,
                         std::chrono::milliseconds wait, const std::string& silent, const std::string& gone);

// How a started child is wired. Descriptors are the parent's; -1 means /dev/null.
struct ExecSpec {
    std::vector<std::string> argv;
    int netnsFd = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    bool newSession = false;  // setsid() instead of a new process group (the guardian outlives ours)
    // The mount namespace to run in (after the network namespace). A program name without a slash is then
    // looked up along PATH inside that namespace, and a path is not checked beforehand on the host.
    int mountNsFd = -1;
    std::optional<Credentials> credentials;
    // Exactly these "NAME=value" entries; the parent's environment otherwise.
    std::optional<std::vector<std::string>> environment;
    // The parent's descriptors that become 3, 4, … in the child (socket activation passes its listener as 3);
    // every other descriptor of the parent is closed.
    std::vector<int> extraFds;
    // Sets LISTEN_PID to the child's own pid in its environment (replacing any), as a service manager does
    // for the descriptors it passes; LISTEN_FDS is the caller's to set.
    bool setListenPid = false;
};

// Forks and execs; returns once the program is running (exec succeeded). The child leads its own
// process group, so kill(-pid, ...) reaches whatever it forks. Throws HarnessError when setns, the
// change of user or exec fail, after reaping the child.
pid_t startProcess(const ExecSpec& spec);

// Waits for a child for at most `timeout`; returns its wait status, or nullopt while it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM to the process group, up to `grace` to exit, then SIGKILL; always reaps the leader and
// returns its wait status.
int stopProcessGroup(pid_t pid, std::chrono::milliseconds grace);

// Sends one line to a test peer's control socket (a Unix stream socket at `path`, one command a line) and returns
// its one-line answer without the newline; empty when the peer cannot be reached or says nothing.
std::string askControlSocket(const std::string& path, const std::string& line);

}  // namespace tovek::netns
