// The guardian of one harness run: started by NetnsRun with the read end of a pipe as stdin whose
// write end only the owner holds. End of file means the owner is gone (or done), so whatever
// namespaces of the run are left, and the processes inside them, are removed.
//
// With "--sandbox" it guards a mount sandbox instead: the owner announces its mount namespace on the
// pipe ("mount-namespace HOLDER-PID DEV INO" lines) before it mounts anything, and the guardian opens
// it at once; at end of file every process in an announced namespace is killed, which ends it, and
// the folders and files sandboxes created on the host that no live sandbox holds are removed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Harness/Cleanup.hpp"

namespace {

void ignoreInterrupts() {
    // Interrupts aimed at the test (a terminal, ctest stopping a job) must not cut the cleanup short.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

// A mount namespace the owner announced, held open so that its inode number cannot pass to a new namespace
// while the guardian looks for its processes.
struct HeldNamespace {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// "mount-namespace PID DEV INO": opens the namespace of PID if it is still the announced one.
void hold(const std::string& line, std::vector<HeldNamespace>& held) {
    std::istringstream words(line);
    std::string what;
    long pid = 0;
    unsigned long long dev = 0, ino = 0;
    if (!(words >> what >> pid >> dev >> ino) || what != "mount-namespace") {
        return;
    }
    int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == dev && info.st_ino == ino) {
        held.push_back({fd, info.st_dev, info.st_ino});
    } else if (fd >= 0) {
        ::close(fd);  // its holder is gone and the pid reused: the namespace ended with nothing left in it
    }
}

int guardSandbox() {
    using namespace tovek::netns::detail;
    ignoreInterrupts();
    std::vector<HeldNamespace> held;
    std::string pending;
    char buffer[256];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                hold(pending.substr(0, end), held);
                pending.erase(0, end + 1);
            }
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    bool clean = true;
    for (const auto& ns : held) {
        clean = endMountNamespace(ns.dev, ns.ino) && clean;
        ::close(ns.fd);
    }
    try {
        for (const auto& failure : removeUnclaimedPaths()) {
            std::fprintf(stderr, "tovek sandbox guardian: %s\n", failure.c_str());
            clean = false;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovek sandbox guardian: %s\n", error.what());
        clean = false;
    }
    return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovek::netns::detail;
    if (argc == 2 && std::string(argv[1]) == "--sandbox") {
        return guardSandbox();
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RUN-PREFIX | --sandbox (stdin: the owner's pipe)\n", argv[0]);
        return 2;
    }
    // Only an exact run prefix: the guardian must never match namespaces it does not own.
    const std::string prefix = argv[1];
    auto id = parseRunName(prefix);
    if (!id || runPrefix(*id) != prefix) {
        std::fprintf(stderr, "%s: not a run prefix: %s\n", argv[0], prefix.c_str());
        return 2;
    }
    ignoreInterrupts();

    char buffer[64];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    bool clean = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        clean = removeRun(prefix, ::getpid()).empty();
        if (clean) {
            break;
        }
        ::usleep(200'000);
    }
    return clean ? 0 : 1;
}
