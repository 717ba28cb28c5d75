/*
 * Finds and removes what test runs leave on the host: named network namespaces, scratch folders in
 * /tmp and paths created for mount sandboxes. Run names carry the owner's pid, so removeRun works
 * from a known prefix, while sweepStaleRuns parses names and asks whether that pid still lives.
 * Sandbox paths go through a registry file under an exclusive flock instead: claimHostPath records
 * and creates a path and returns a descriptor with a shared flock, and removeUnclaimedPaths
 * removes recorded paths on which it gets an exclusive one. Removals report failures as text,
 * whereas registry and claim errors throw.
 */
#include "Harness/Cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Harness/Command.hpp"

namespace tovek::netns::detail {

namespace {

constexpr std::string_view namePrefix = "tvk";
constexpr const char* netnsDir = "/run/netns";
constexpr const char* scratchRoot = "/tmp";

// Takes the digits off the front of `text`, so calls can be chained along a name: "12x3-" gives 12
// and leaves "x3-". Without a leading digit, or when the number overflows, it returns false and
// leaves `text` as it was.
bool readNumber(std::string_view& text, unsigned long& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The pids of /proc, but `spare`.
template <class Visit>
void forEachProcess(pid_t spare, Visit visit) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto pidText = entry.path().filename().string();
        unsigned long pid = 0;
        std::string_view view = pidText;
        // Only names that are digits to the end are processes: "self" fails at its first
        // character, and "12ab" is dropped for the text left over.
        if (!readNumber(view, pid) || !view.empty() || static_cast<pid_t>(pid) == spare) {
            continue;
        }
        visit(static_cast<pid_t>(pid), entry.path());
    }
}

}  // namespace

bool processAlive(pid_t pid) {
    // Signal 0 only probes. ESRCH alone means there is no such process; EPERM, for one, means it
    // exists under another user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The command name stands in parentheses and may itself contain ')' or blanks, so the last ')'
    // is the anchor. In "42 (a) b) Z 1" the state letter is two characters after it. A line of
    // another shape counts as alive, which keeps the run's things.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Pid 42 and serial 3 give "tvk42x3-". The closing dash keeps prefix matches apart: without it,
// run 3 would also match the names of run 31.
std::string runPrefix(RunId id) {
    return std::string(namePrefix) + std::to_string(id.pid) + "x" + std::to_string(id.serial) + "-";
}

// Undoes runPrefix: "tvk42x3-a" loses "tvk", gives 42, loses 'x', gives 3 and must then go on with
// '-'. The rest is not looked at, so a bare prefix parses as well as a full name.
std::optional<RunId> parseRunName(std::string_view name) {
    if (!name.starts_with(namePrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(namePrefix.size());
    unsigned long pid = 0;
    unsigned long serial = 0;
    if (!readNumber(name, pid) || !name.starts_with('x')) {
        return std::nullopt;
    }
    name.remove_prefix(1);
    // Pid 0 is refused because kill(0, 0) addresses the caller's own process group and would tell
    // nothing about an owner.
    if (!readNumber(name, serial) || !name.starts_with('-') || pid == 0) {
        return std::nullopt;
    }
    return RunId{static_cast<pid_t>(pid), static_cast<unsigned>(serial)};
}

std::vector<std::string> listNamespaces() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(netnsDir, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Processes are killed before the names are deleted, because a network namespace lives on while a
// process is in it, even without a name.
std::vector<std::string> removeNamespaces(const std::vector<std::string>& names, pid_t spare) {
    std::vector<std::string> failures;
    if (names.empty()) {
        return failures;
    }
    // Identify namespaces by inode: /proc/<pid>/ns/net of a member is the same file.
    std::set<std::pair<dev_t, ino_t>> targets;
    for (const auto& name : names) {
        struct stat info {};
        if (::stat((std::string(netnsDir) + "/" + name).c_str(), &info) == 0) {
            targets.insert({info.st_dev, info.st_ino});
        }
    }
    forEachProcess(spare, [&](pid_t pid, const std::filesystem::path& dir) {
        struct stat info {};
        // stat follows the link to the namespace itself, which makes the numbers comparable. A
        // process that ends during the walk fails here and is passed over.
        if (::stat((dir / "ns" / "net").c_str(), &info) == 0 && targets.count({info.st_dev, info.st_ino})) {
            ::kill(pid, SIGKILL);
        }
    });
    std::error_code error;
    for (const auto& name : names) {
        auto result = runCommand({ipPath(), "netns", "delete", name}, {.timeout = std::chrono::seconds(10)});
        // A failed delete counts only while the name is still there; one that somebody else
        // removed meanwhile is no failure.
        if (!result.ok() && std::filesystem::exists(std::string(netnsDir) + "/" + name, error)) {
            failures.push_back(result.describe());
        }
    }
    return failures;
}

std::string scratchPath(const std::string& prefix, std::string_view label) {
    return std::string(scratchRoot) + "/" + prefix + std::string(label);
}

// `prefix` should be a full run prefix: an empty one would match every folder in /tmp.
std::vector<std::string> removeScratchFolders(const std::string& prefix) {
    std::vector<std::string> failures;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(scratchRoot, error)) {
        const auto name = entry.path().filename().string();
        // The symlink test is needed because is_directory follows links.
        if (!name.starts_with(prefix) || entry.is_symlink() || !entry.is_directory()) {
            continue;
        }
        std::error_code removal;
        std::filesystem::remove_all(entry.path(), removal);
        if (removal) {
            failures.push_back("scratch folder " + entry.path().string() + ": " + removal.message());
        }
    }
    return failures;
}

// Namespaces go first, so that the processes in them have been sent SIGKILL before their files are
// deleted.
std::vector<std::string> removeRun(const std::string& prefix, pid_t spare) {
    std::vector<std::string> names;
    for (auto& name : listNamespaces()) {
        if (name.starts_with(prefix)) {
            names.push_back(std::move(name));
        }
    }
    auto failures = removeNamespaces(names, spare);
    for (auto& failure : removeScratchFolders(prefix)) {
        failures.push_back(std::move(failure));
    }
    return failures;
}

void sweepStaleRuns(const std::set<std::string>& livePrefixes) {
    const pid_t self = ::getpid();
    auto isStale = [&](const std::string& name) {
        auto id = parseRunName(name);
        if (!id) {
            return false;
        }
        // With pid 42 and "tvk42x1-" live, "tvk42x0-a" is stale and "tvk42x1-a" stays; "tvk7x0-a"
        // is stale only once process 7 is gone.
        bool ours = id->pid == self;
        return (ours && !livePrefixes.count(runPrefix(*id))) || (!ours && !processAlive(id->pid));
    };
    std::vector<std::string> stale;
    for (auto& name : listNamespaces()) {
        if (isStale(name)) {
            stale.push_back(std::move(name));
        }
    }
    removeNamespaces(stale, self);
    // The set reduces several folders of one run to one prefix, and removal starts only after this
    // walk of /tmp has ended.
    std::set<std::string> staleRuns;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(scratchRoot, error)) {
        const auto name = entry.path().filename().string();
        if (isStale(name)) {
            staleRuns.insert(runPrefix(*parseRunName(name)));
        }
    }
    for (const auto& prefix : staleRuns) {
        removeScratchFolders(prefix);
    }
}

// ---- mount sandboxes ----

RegistryLock::RegistryLock() {
    // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs started meanwhile.
    fd_ = ::open(sandboxRegistry, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        throw std::runtime_error(errnoText(std::string("open ") + sandboxRegistry));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // The text is built before close, which may change errno. The destructor does not run
            // for a constructor that throws, hence the close here.
            auto message = errnoText(std::string("flock ") + sandboxRegistry);
            ::close(fd_);
            throw std::runtime_error(message);
        }
    }
}

RegistryLock::~RegistryLock() {
    ::close(fd_);  // releases the lock
}

std::vector<std::string> RegistryLock::read() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    std::vector<std::string> paths;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('/')) {
            paths.push_back(line);
        }
    }
    return paths;
}

// Replaces the whole content, so callers pass the full list, not an addition. Truncating first
// leaves no tail of a longer old list.
void RegistryLock::write(const std::vector<std::string>& paths) const {
    std::string text;
    for (const auto& path : paths) {
        text += path + "\n";
    }
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error(errnoText(std::string("write ") + sandboxRegistry));
    }
}

int claimHostPath(const RegistryLock& registry, const std::string& path, bool file) {
    // A newline would split one path into two registry lines. The ".." test is purely textual, so
    // "/a/..b" is refused too.
    if (!path.starts_with('/') || path.find("/..") != std::string::npos || path.find('\n') != std::string::npos) {
        throw std::runtime_error("not a plain absolute path: " + path);
    }
    // "/a/b/c" is visited as "/a", "/a/b" and "/a/b/c". Parents are therefore recorded before
    // their children, the order removeUnclaimedPaths relies on. Components that already exist are
    // not recorded.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        bool last = end == std::string::npos;
        auto component = path.substr(0, last ? path.size() : end);
        struct stat info {};
        if (::lstat(component.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                throw std::runtime_error(errnoText("lstat " + component));
            }
            // Recorded before it exists, so that no death in between can leave it unrecorded.
            auto recorded = registry.read();
            recorded.push_back(component);
            registry.write(recorded);
            int made = last && file ? ::open(component.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                                    : ::mkdir(component.c_str(), 0755);
            if (made < 0) {
                throw std::runtime_error(errnoText("create " + component));
            }
            // mkdir returns 0 on success, so `made` is a descriptor only in the file case.
            if (last && file) {
                ::close(made);
            }
        }
        if (last) {
            break;
        }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (file ? 0 : O_DIRECTORY));
    if (fd < 0) {
        throw std::runtime_error(errnoText("open " + path + (file ? "" : " as a folder")));
    }
    // Shared locks coexist. removeUnclaimedPaths takes its exclusive ones with the registry
    // locked, so it cannot interfere while the caller holds that lock.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        auto message = errnoText("flock " + path);
        ::close(fd);
        throw std::runtime_error(message);
    }
    return fd;
}

bool endMountNamespace(dev_t dev, ino_t ino, int boundMilliseconds) {
    struct stat own {};
    if (::stat("/proc/self/ns/mnt", &own) != 0 || (own.st_dev == dev && own.st_ino == ino)) {
        return false;  // never the namespace we run in
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMilliseconds);
    // Scans again until a pass finds nobody, which also catches processes forked during an earlier
    // pass. The deadline is checked after a scan, so even a bound of 0 gives one full pass.
    for (;;) {
        bool found = false;
        forEachProcess(::getpid(), [&](pid_t pid, const std::filesystem::path& dir) {
            struct stat info {};
            if (::stat((dir / "ns" / "mnt").c_str(), &info) == 0 && info.st_dev == dev && info.st_ino == ino) {
                ::kill(pid, SIGKILL);
                found = true;
            }
        });
        if (!found) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> removeUnclaimedPaths() {
    std::vector<std::string> failures;
    RegistryLock registry;
    auto recorded = registry.read();
    std::vector<bool> keep(recorded.size(), false);
    // Backwards, so that "/a/b" goes before "/a" and leaves it empty for rmdir.
    for (std::size_t i = recorded.size(); i-- > 0;) {
        const auto& path = recorded[i];
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            keep[i] = errno != ENOENT;
            if (keep[i]) {
                failures.push_back(errnoText("open " + path));
            }
            continue;
        }
        struct stat info {};
        // The exclusive lock fails while a descriptor from claimHostPath is open. The registry
        // lock, held throughout, keeps new claims from coming between this test and the removal.
        bool unclaimed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0;
        if (unclaimed) {
            bool removed = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
            // A folder that still holds something (a recorded folder another sandbox uses, or what the host
            // put there meanwhile) stays without complaint.
            if (!removed && errno != ENOTEMPTY && errno != EEXIST) {
                failures.push_back(errnoText("remove " + path));
            }
            keep[i] = !removed;
        } else {
            keep[i] = true;  // another sandbox still mounts over it
        }
        ::close(fd);
    }
    std::vector<std::string> left;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (keep[i]) {
            left.push_back(recorded[i]);
        }
    }
    // Should the process die before this, the old list remains, and the next call drops the
    // vanished paths through ENOENT.
    registry.write(left);
    return failures;
}

}  // namespace tovek::netns::detail
