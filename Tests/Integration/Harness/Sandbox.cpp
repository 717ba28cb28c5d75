#include "Harness/Sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "Harness/Cleanup.hpp"

#ifndef TOVEK_NETNS_GUARDIAN_PATH
#error "TOVEK_NETNS_GUARDIAN_PATH must name the guardian program"
#endif
#ifndef TOVEK_SANDBOX_INSTALL_PREFIX
#error "TOVEK_SANDBOX_INSTALL_PREFIX must name the bundle folder of the install layout"
#endif
#if !defined(TOVEK_SANDBOX_SOURCE_TREE) || !defined(TOVEK_SANDBOX_BUILD_TREE)
#error "TOVEK_SANDBOX_SOURCE_TREE and TOVEK_SANDBOX_BUILD_TREE must name the test's own trees"
#endif

namespace tovek::netns {

namespace {

constexpr const char* staging = "/tmp/.tovek-sandbox";
constexpr uid_t firstTestId = 61000;
constexpr uid_t lastTestId = 65000;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mount probe: can this process make a mount namespace and mount a tmpfs in it? Done in a throw-away child,
// whose private namespace goes with it.
std::optional<std::string> probeMounts() {
    pid_t pid = ::fork();
    if (pid < 0) {
        return errnoText("fork");
    }
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(1);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") != 0) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::nullopt;
    }
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : 0) {
        case 1:
            return "unshare(CLONE_NEWNS) fails";
        case 2:
            return "making the mounts of a new mount namespace private fails";
        case 3:
            return "mounting a tmpfs in a mount namespace fails";
        default:
            return "the mount probe died";
    }
}

bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether a test user may pass through the folder: the test users are neither its owner nor of its group.
bool searchableByOthers(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_IXOTH) != 0;
}

// Why the test users cannot be given `tree` (a host folder, absolute and without links), or nullopt.
std::optional<std::string> closedTreeReason(const std::string& tree) {
    if (searchableByOthers(tree)) return std::nullopt;
    return "the folder " + tree + " is not open to other users (it needs search permission for others, as 0755 " +
           "gives): the test users could not run the programs in it";
}

// The folders on the way to `path`, outermost first: "/a" and "/a/b" for "/a/b/c".
std::vector<std::string> foldersLeadingTo(const std::string& path) {
    std::vector<std::string> folders;
    for (auto end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        folders.push_back(path.substr(0, end));
    }
    return folders;
}

// The test's own trees, its sources and its build (whose programs the tests run inside, some as a test user), and
// the caller's: real paths, the outermost only.
std::vector<std::string> treesOf(const std::vector<std::string>& extra) {
    std::vector<std::string> all{TOVEK_SANDBOX_SOURCE_TREE, TOVEK_SANDBOX_BUILD_TREE};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<std::string> real;
    for (const auto& tree : all) {
        std::error_code error;
        auto resolved = std::filesystem::canonical(tree, error);
        if (!error) real.push_back(resolved.string());
    }
    std::sort(real.begin(), real.end());
    std::vector<std::string> outermost;
    for (const auto& tree : real) {
        if (std::none_of(outermost.begin(), outermost.end(),
                         [&](const auto& outer) { return tree == outer || inside(tree, outer); })) {
            outermost.push_back(tree);
        }
    }
    return outermost;
}

std::optional<std::string> checkAvailability() {
    if (::geteuid() != 0) {
        return "needs root: the test makes a mount namespace, tmpfs mounts and test users";
    }
    if (::access(TOVEK_NETNS_GUARDIAN_PATH, X_OK) != 0) {
        return errnoText(std::string("guardian program ") + TOVEK_NETNS_GUARDIAN_PATH);
    }
    for (const auto& tree : treesOf({})) {
        if (auto reason = closedTreeReason(tree)) return reason;
    }
    return probeMounts();
}

std::string readHostFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw HarnessError("cannot read " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Two ids that no user and no group of the host's database holds, and names the host does not use.
std::array<TestUser, 2> chooseUsers() {
    std::array<TestUser, 2> users;
    uid_t next = firstTestId;
    for (std::size_t i = 0; i < users.size(); ++i) {
        while (next <= lastTestId && (::getpwuid(next) != nullptr || ::getgrgid(next) != nullptr)) {
            ++next;
        }
        if (next > lastTestId) {
            throw HarnessError("no free uid and gid between 61000 and 65000 for the test users");
        }
        auto name = "tvktest" + std::to_string(i + 1);
        if (::getpwnam(name.c_str()) != nullptr || ::getgrnam(name.c_str()) != nullptr) {
            throw HarnessError("the host has a user or group named " + name);
        }
        users[i] = {name, next, next, "/home/" + name};
        ++next;
    }
    return users;
}

// Closes the pipe whose end of file tells `child` to finish, then reaps it, killing it after `bound`.
void closeAndReap(int& pipe, pid_t& child, std::chrono::seconds bound) {
    if (pipe >= 0) {
        ::close(pipe);
        pipe = -1;
    }
    if (child > 0) {
        if (!waitFor(child, bound)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        child = -1;
    }
}

// Copies one regular file `name` of folder `from` into folder `to`; false when it cannot be read or written.
bool copyFile(int from, int to, const char* name) {
    int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t sent = 0; ok && sent < got;) {
            ssize_t put = ::write(out, buffer + sent, static_cast<std::size_t>(got - sent));
            ok = put > 0 || (put < 0 && errno == EINTR);
            sent += put > 0 ? put : 0;
        }
    }
    struct stat info {};
    // Owner before mode: a change of owner clears the setuid bit.
    ok = ok && ::fstat(in, &info) == 0 && ::fchown(out, info.st_uid, info.st_gid) == 0 &&
         ::fchmod(out, info.st_mode & 07777) == 0;
    ::close(in);
    if (out >= 0) {
        ::close(out);
        if (!ok) {
            ::unlinkat(to, name, 0);
        }
    }
    return ok;
}

// Copies what folder `from` holds into the empty folder `to` (both open; `from` is closed here): folders, regular
// files and symbolic links, with their modes and owners, no link followed. What cannot be read is left out, and
// so are fifos, sockets and devices.
void copyTree(int from, int to) {
    DIR* listing = ::fdopendir(from);
    if (listing == nullptr) {
        ::close(from);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat info {};
        if (::fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            copyFile(from, to, name);
        } else if (S_ISLNK(info.st_mode)) {
            std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
            ssize_t length = ::readlinkat(from, name, target.data(), target.size());
            if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                if (::symlinkat(target.c_str(), to, name) == 0) {
                    [[maybe_unused]] int owned = ::fchownat(to, name, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW);
                }
            }
        } else if (S_ISDIR(info.st_mode)) {
            int inner = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                continue;
            }
            int made = ::mkdirat(to, name, 0700) == 0
                           ? ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
            if (made < 0) {
                ::close(inner);
                continue;
            }
            copyTree(inner, made);
            // Owner before mode (a change of owner clears the set-id bits), both once the folder is filled.
            [[maybe_unused]] bool kept =
                ::fchown(made, info.st_uid, info.st_gid) == 0 && ::fchmod(made, info.st_mode & 07777) == 0;
            ::close(made);
        }
    }
    ::closedir(listing);
}

}  // namespace

std::optional<std::string> sandboxUnavailableReason() {
    static const std::optional<std::string> reason = checkAvailability();
    return reason;
}

const std::vector<std::string>& installLayoutFolders() {
    static const std::vector<std::string> folders = [] {
        std::vector<std::string> list{TOVEK_SANDBOX_INSTALL_PREFIX};
        if (list.front() != "/opt/tovek") {
            list.push_back("/opt/tovek");
        }
        list.insert(list.end(), {"/etc/tovek", "/etc/systemd/system", "/var/lib/tovek", "/run/tovek", "/var/tmp"});
        return list;
    }();
    return folders;
}

// One mount-namespace operation, done by a child that entered the namespace.
struct Sandbox::Step {
    enum class Op { makeFolder, tmpfs, bind } op;
    std::string path;
    std::string source;     // tmpfs: the mount options; bind: what is bound over `path`
    mode_t mode = 0755;     // makeFolder
    bool mayExist = false;  // makeFolder: a folder already there is fine

    std::string describe() const {
        switch (op) {
            case Op::makeFolder:
                return "mkdir " + path;
            case Op::tmpfs:
                return "mount tmpfs (" + source + ") on " + path;
            case Op::bind:
                return "bind " + source + " over " + path;
        }
        return path;
    }
};

Sandbox::Sandbox(SandboxOptions options) {
    if (auto reason = sandboxUnavailableReason()) {
        throw HarnessError("mount sandboxes unavailable: " + *reason);
    }
    try {
        // The guardian first: from here on, whatever is created is also removed when this process dies.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw HarnessError(errnoText("pipe2"));
        }
        guardianPipe_ = fds[1];
        try {
            guardian_ =
                startProcess({.argv = {TOVEK_NETNS_GUARDIAN_PATH, "--sandbox"}, .stdinFd = fds[0], .newSession = true});
        } catch (...) {
            ::close(fds[0]);
            throw;
        }
        ::close(fds[0]);

        users_ = chooseUsers();
        folders_ = installLayoutFolders();
        folders_.insert(folders_.end(), {"/tmp", "/run/user", "/home"});
        folders_.insert(folders_.end(), options.extraFolders.begin(), options.extraFolders.end());
        if (options.privateEtc) {
            folders_.push_back("/etc");
        }
        // The trees stay where they are and open to the test users (below).
        const std::vector<std::string> trees = treesOf(options.trees);
        for (const auto& tree : trees) {
            if (auto reason = closedTreeReason(tree)) throw HarnessError(*reason);
        }
        // A tree below a folder others cannot enter (root's home, a folder of mktemp -d) has the outermost such
        // folder covered too, unless a covered folder holds that one already.
        const std::vector<std::string> layout = folders_;
        for (const auto& tree : trees) {
            for (const auto& folder : foldersLeadingTo(tree)) {
                const bool coveredAlready = std::any_of(layout.begin(), layout.end(), [&](const auto& covering) {
                    return folder == covering || inside(folder, covering);
                });
                if (coveredAlready) break;
                if (!searchableByOthers(folder)) {
                    folders_.push_back(folder);
                    break;
                }
            }
        }
        std::sort(folders_.begin(), folders_.end());
        folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());

        // Folders inside another covered folder are made on its tmpfs; the others must exist on the host.
        auto covered = [&](const std::string& path) {
            return std::any_of(folders_.begin(), folders_.end(),
                               [&](const auto& folder) { return inside(path, folder); });
        };
        {
            detail::RegistryLock registry;
            for (const auto& folder : folders_) {
                if (!covered(folder)) {
                    claims_.push_back(detail::claimHostPath(registry, folder, false));
                }
            }
        }

        startHolder();

        std::vector<Step> steps;
        // A tree in a covered folder (a clone in /tmp, as a CI job may make, or one below a closed folder) is bound
        // to a staging point on a tmpfs over /mnt before its folder is covered, then back over a folder of the same
        // name, the folders on its way made anew on the tmpfs, open to others.
        std::vector<std::string> rebound;
        for (const auto& tree : trees) {
            if (covered(tree)) rebound.push_back(tree);
        }
        if (!rebound.empty()) {
            if (!searchableByOthers("/mnt")) throw HarnessError("no /mnt to stage the test's trees on");
            steps.push_back({Step::Op::tmpfs, "/mnt", "mode=0700,uid=0,gid=0"});
            for (std::size_t i = 0; i < rebound.size(); ++i) {
                const std::string stage = "/mnt/tree" + std::to_string(i);
                steps.push_back({Step::Op::makeFolder, stage, {}, 0700});
                steps.push_back({Step::Op::bind, stage, rebound[i]});
            }
        }
        for (const auto& folder : folders_) {
            if (options.privateEtc && inside(folder, "/etc")) {
                // On the copy of /etc the folder, or the folders leading to it, may or may not be there.
                for (auto end = folder.find('/', 5); end != std::string::npos; end = folder.find('/', end + 1)) {
                    steps.push_back({Step::Op::makeFolder, folder.substr(0, end), {}, 0755, true});
                }
                steps.push_back({Step::Op::makeFolder, folder, {}, 0755, true});
            } else if (covered(folder)) {
                steps.push_back({Step::Op::makeFolder, folder, {}});
            }
            bool sticky = folder == "/tmp" || folder == "/var/tmp";
            steps.push_back({Step::Op::tmpfs, folder, sticky ? "mode=1777,uid=0,gid=0" : "mode=0755,uid=0,gid=0"});
            if (folder == "/etc" && options.privateEtc) {
                // Filled before anything is mounted inside it, so the folders mounted over parts of it hide the copy.
                runInside(steps);
                steps.clear();
                copyHostEtc();
            }
        }
        for (std::size_t i = 0; i < rebound.size(); ++i) {
            for (const auto& folder : foldersLeadingTo(rebound[i])) {
                if (covered(folder)) steps.push_back({Step::Op::makeFolder, folder, {}, 0755, true});
            }
            steps.push_back({Step::Op::makeFolder, rebound[i], {}, 0755, true});
            steps.push_back({Step::Op::bind, rebound[i], "/mnt/tree" + std::to_string(i)});
        }
        steps.push_back({Step::Op::makeFolder, staging, {}, 0700});
        runInside(steps);

        std::string passwd = readHostFile("/etc/passwd");
        std::string group = readHostFile("/etc/group");
        for (const auto& user : users_) {
            auto uid = std::to_string(user.uid);
            auto gid = std::to_string(user.gid);
            passwd += user.name + ":x:" + uid + ":" + gid + ":Tovek test user:" + user.home + ":/bin/sh\n";
            group += user.name + ":x:" + gid + ":\n";
            for (const auto& folder : {user.home, "/run/user/" + uid}) {
                auto path = hostPath(folder);
                if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), user.uid, user.gid) != 0) {
                    throw HarnessError(errnoText("make " + folder + " in the sandbox"));
                }
            }
        }
        writeFile(std::string(staging) + "/passwd", passwd);
        writeFile(std::string(staging) + "/group", group);
        runInside({{Step::Op::bind, "/etc/passwd", std::string(staging) + "/passwd"},
                   {Step::Op::bind, "/etc/group", std::string(staging) + "/group"}});
        // The binds hold the files; their staging names can go.
        ::unlink(hostPath(std::string(staging) + "/passwd").c_str());
        ::unlink(hostPath(std::string(staging) + "/group").c_str());
        if (options.installationSettings) {
            writeFile("/etc/tovek/installation.json", *options.installationSettings);
        }
        for (const auto& stub : options.stubs) {
            addStub(stub);
        }
    } catch (...) {
        teardown();
        throw;
    }
}

Sandbox::~Sandbox() { teardown(); }

void Sandbox::startHolder() {
    int owner[2];
    if (::pipe2(owner, O_CLOEXEC) != 0) {
        throw HarnessError(errnoText("pipe2"));
    }
    holderPipe_ = owner[1];
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        ::close(owner[0]);
        throw HarnessError(errnoText("pipe2"));
    }
    holder_ = ::fork();
    if (holder_ == 0) {
        // Only async-signal-safe calls: the parent may have other threads. Keeps the owner's pipe as stdin
        // (end of file: the owner is gone) and the status pipe as stdout, nothing else.
        ::dup2(owner[0], 0);
        ::dup2(status[1], 1);
        ::syscall(SYS_close_range, 2U, ~0U, 0U);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int result = 0;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = errno;
        }
        [[maybe_unused]] auto written = ::write(1, &result, sizeof result);
        ::close(1);
        if (result != 0) {
            ::_exit(1);
        }
        char buffer[64];
        for (;;) {
            ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) {
                ::_exit(0);
            }
        }
    }
    int forkError = errno;
    ::close(owner[0]);
    ::close(status[1]);
    if (holder_ < 0) {
        ::close(status[0]);
        errno = forkError;
        throw HarnessError(errnoText("fork the sandbox holder"));
    }
    int result = -1;
    ssize_t got;
    do {
        got = ::read(status[0], &result, sizeof result);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got != sizeof result || result != 0) {
        errno = got == sizeof result ? result : EPIPE;
        throw HarnessError(errnoText("the sandbox holder could not make a private mount namespace"));
    }
    auto nsPath = "/proc/" + std::to_string(holder_) + "/ns/mnt";
    mountNsFd_ = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (mountNsFd_ < 0 || ::fstat(mountNsFd_, &info) != 0) {
        throw HarnessError(errnoText("open " + nsPath));
    }
    nsDev_ = info.st_dev;
    nsIno_ = info.st_ino;
    // Announced before anything is mounted in it.
    auto line = "mount-namespace " + std::to_string(holder_) + " " + std::to_string(nsDev_) + " " +
                std::to_string(nsIno_) + "\n";
    if (::write(guardianPipe_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw HarnessError(errnoText("announce the mount namespace to the guardian"));
    }
}

void Sandbox::copyHostEtc() const {
    int from = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to = ::open(hostPath("/etc").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (from < 0 || to < 0 || ::fstat(from, &info) != 0) {
        int error = errno;
        if (from >= 0) ::close(from);
        if (to >= 0) ::close(to);
        errno = error;
        throw HarnessError(errnoText("copy /etc into the sandbox"));
    }
    copyTree(from, to);
    bool kept = ::fchown(to, info.st_uid, info.st_gid) == 0 && ::fchmod(to, info.st_mode & 07777) == 0;
    int error = errno;
    ::close(to);
    if (!kept) {
        errno = error;
        throw HarnessError(errnoText("give the sandbox's /etc the host's owner and mode"));
    }
}

void Sandbox::runInside(const std::vector<Step>& steps) const {
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        throw HarnessError(errnoText("pipe2"));
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls on memory prepared before the fork. Folder modes are taken as given.
        ::umask(0);
        int report[2] = {-1, 0};
        if (::setns(mountNsFd_, CLONE_NEWNS) != 0) {
            report[1] = errno;
        } else {
            for (std::size_t i = 0; i < steps.size() && report[1] == 0; ++i) {
                const auto& step = steps[i];
                int done =
                    step.op == Step::Op::makeFolder
                        ? (::mkdir(step.path.c_str(), step.mode) == 0 || (step.mayExist && errno == EEXIST) ? 0 : -1)
                    : step.op == Step::Op::tmpfs
                        ? ::mount("tmpfs", step.path.c_str(), "tmpfs", 0, step.source.c_str())
                        : ::mount(step.source.c_str(), step.path.c_str(), nullptr, MS_BIND, nullptr);
                if (done != 0) {
                    report[0] = static_cast<int>(i);
                    report[1] = errno;
                }
            }
        }
        if (report[1] != 0) {
            [[maybe_unused]] auto written = ::write(status[1], report, sizeof report);
        }
        ::_exit(report[1] == 0 ? 0 : 1);
    }
    int forkError = errno;
    ::close(status[1]);
    if (pid < 0) {
        ::close(status[0]);
        errno = forkError;
        throw HarnessError(errnoText("fork into the sandbox"));
    }
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(status[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof report) {
        errno = report[1];
        auto what = report[0] < 0 ? std::string("setns into the sandbox")
                                  : steps[static_cast<std::size_t>(report[0])].describe();
        throw HarnessError(errnoText(what));
    }
}

std::string Sandbox::hostPath(std::string_view path) const {
    if (!path.starts_with('/')) {
        throw HarnessError("not an absolute path: " + std::string(path));
    }
    return "/proc/" + std::to_string(holder_) + "/root" + std::string(path);
}

void Sandbox::writeFile(const std::string& path, std::string_view contents, mode_t mode, uid_t uid, gid_t gid) const {
    auto target = hostPath(path);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw HarnessError(errnoText("create " + path + " in the sandbox"));
    }
    bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    // Owner before mode: a change of owner clears the setuid bit.
    bool ok = written && ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
    int error = errno;
    ::close(fd);
    if (!ok) {
        errno = error;
        throw HarnessError(errnoText("write " + path + " in the sandbox"));
    }
}

void Sandbox::addStub(const Stub& stub) {
    if (!stub.path.starts_with('/')) {
        throw HarnessError("a stub needs an absolute tool path: " + stub.path);
    }
    auto source = std::string(staging) + "/stub" + std::to_string(stubCount_++);
    writeFile(source, stub.contents, stub.mode);
    struct stat info {};
    bool covered =
        std::any_of(folders_.begin(), folders_.end(), [&](const auto& folder) { return inside(stub.path, folder); });
    if (!covered) {
        // A host file is held by every sandbox that binds over it, also when another sandbox made it, so that the
        // teardown of that one does not remove it (which would undo this sandbox's bind); made here when missing.
        detail::RegistryLock registry;
        if (::lstat(stub.path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
            claims_.push_back(detail::claimHostPath(registry, stub.path, true));
        }
    }
    if (::lstat(hostPath(stub.path).c_str(), &info) != 0) {
        // A bind needs something to cover: an empty file on a covered folder's tmpfs (one on the host is made
        // above).
        auto parent = parentOf(stub.path);
        if (::lstat(hostPath(parent).c_str(), &info) != 0) {
            runInside({{Step::Op::makeFolder, parent, {}}});
        }
        writeFile(stub.path, {}, 0644);
    } else if (auto target = hostPath(stub.path); ::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw HarnessError("stub target " + stub.path + " is not a file");
    }
    runInside({{Step::Op::bind, stub.path, source}});
    // The bind holds the file; its staging name can go.
    ::unlink(hostPath(source).c_str());
}

CommandResult Sandbox::run(const std::vector<std::string>& argv, CommandOptions options) const {
    options.mountNsFd = mountNsFd_;
    options.environment = withSession(std::move(options.environment), options.credentials);
    return runCommand(argv, options);
}

BackgroundProcess& Sandbox::spawn(ExecSpec spec) {
    spec.environment = withSession(std::move(spec.environment), spec.credentials);
    int log = ::memfd_create("tovek-sandbox-server", MFD_CLOEXEC);
    if (log < 0) {
        throw HarnessError(errnoText("memfd_create"));
    }
    spec.mountNsFd = mountNsFd_;
    spec.stdoutFd = spec.stdoutFd < 0 ? log : spec.stdoutFd;
    spec.stderrFd = spec.stderrFd < 0 ? log : spec.stderrFd;
    servers_.push_back(std::make_unique<BackgroundProcess>(spec, log));
    return *servers_.back();
}

namespace {

std::string runtimeFolder(const TestUser& user) { return "/run/user/" + std::to_string(user.uid); }

bool accepts(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::string Sandbox::startSessionBus(const TestUser& user) {
    const std::string runtime = runtimeFolder(user);
    const std::string address = "unix:path=" + runtime + "/bus";
    if (sessionBusAddress(user)) return address;
    const auto folder = hostPath(runtime);
    if (!std::filesystem::exists(folder)) {
        if (::mkdir(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), user.uid, user.gid) != 0) {
            throw HarnessError("cannot make " + runtime + " in the sandbox");
        }
    }
    std::filesystem::remove(hostPath(runtime + "/bus"));
    // The session's own configuration, with root let in as well: the test itself is a client on the bus.
    const std::string configuration = "/run/user/session-bus.conf";
    writeFile(configuration, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="root"/></policy>
</busconfig>
)");
    // Spawned before it is recorded, so its own environment is exactly this one.
    auto& bus = spawn({.argv = {"/usr/bin/dbus-daemon", "--config-file=" + configuration, "--nofork", "--nopidfile",
                                "--address=" + address},
                       .credentials = user.credentials(),
                       .environment = std::vector<std::string>{"HOME=" + user.home, "XDG_RUNTIME_DIR=" + runtime,
                                                               "PATH=/usr/bin:/bin"}});
    const auto socket = hostPath(runtime + "/bus");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socket)) {
        if (std::chrono::steady_clock::now() > deadline || !bus.running()) {
            bus.stop();
            throw HarnessError("the session bus of " + user.name + " did not come up: " + bus.output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sessionBuses_[user.uid] = &bus;
    return address;
}

void Sandbox::stopSessionBus(const TestUser& user) {
    const auto found = sessionBuses_.find(user.uid);
    if (found == sessionBuses_.end()) return;
    found->second->stop();
    sessionBuses_.erase(found);
    std::error_code ignored;
    std::filesystem::remove(hostPath(runtimeFolder(user) + "/bus"), ignored);
}

std::optional<std::string> Sandbox::sessionBusAddress(const TestUser& user) const {
    const auto found = sessionBuses_.find(user.uid);
    if (found == sessionBuses_.end() || !found->second->running()) return std::nullopt;
    return "unix:path=" + runtimeFolder(user) + "/bus";
}

std::string Sandbox::hostSessionBusAddress(const TestUser& user) const {
    return "unix:path=" + hostPath(runtimeFolder(user) + "/bus");
}

std::optional<std::vector<std::string>> Sandbox::withSession(std::optional<std::vector<std::string>> environment,
                                                             const std::optional<Credentials>& credentials) const {
    if (!credentials) return environment;
    const auto user =
        std::find_if(users_.begin(), users_.end(), [&](const TestUser& u) { return u.uid == credentials->uid; });
    if (user == users_.end()) return environment;
    const auto address = sessionBusAddress(*user);
    if (!address) return environment;
    const std::vector<std::pair<std::string, std::string>> session{{"DBUS_SESSION_BUS_ADDRESS=", *address},
                                                                   {"XDG_RUNTIME_DIR=", runtimeFolder(*user)}};
    const auto names = [&](const std::string& entry, const std::string& name) { return entry.starts_with(name); };
    if (!environment) {
        // The parent's session (root's) is not the user's: its entries give way.
        environment.emplace();
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (std::none_of(session.begin(), session.end(), [&](const auto& s) { return names(text, s.first); }))
                environment->push_back(text);
        }
    }
    for (const auto& [name, value] : session) {
        if (std::none_of(environment->begin(), environment->end(), [&](const auto& e) { return names(e, name); }))
            environment->push_back(name + value);
    }
    return environment;
}

void Sandbox::teardown() noexcept {
    for (auto& server : servers_) {
        server->stop();
    }
    servers_.clear();
    sessionBuses_.clear();
    bool ended = true;
    if (mountNsFd_ >= 0) {
        ended = detail::endMountNamespace(nsDev_, nsIno_);
        ::close(mountNsFd_);
        mountNsFd_ = -1;
    }
    closeAndReap(holderPipe_, holder_, std::chrono::seconds(5));
    if (!ended) {
        std::fprintf(stderr, "tovek sandbox: processes of the mount namespace survived SIGKILL\n");
    }
    for (int fd : claims_) {
        ::close(fd);
    }
    claims_.clear();
    try {
        for (const auto& failure : detail::removeUnclaimedPaths()) {
            std::fprintf(stderr, "tovek sandbox: teardown: %s\n", failure.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovek sandbox: teardown: %s\n", error.what());
    }
    closeAndReap(guardianPipe_, guardian_, std::chrono::seconds(10));
}

}  // namespace tovek::netns
