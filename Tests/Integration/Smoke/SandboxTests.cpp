// The mount sandbox: its mounts never reach the host, a child runs as a test user with exactly the environment and
// descriptors it is given, and after SIGKILL of the owner the guardian ends the namespace and removes what the
// sandbox created on the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "Harness/Cleanup.hpp"
#include "Harness/GTest.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;

namespace {

// Mount point -> file-system type, from a mountinfo file, for mount points at or below `folders`.
std::map<std::string, std::string> mountsBelow(const std::string& mountinfo, const std::vector<std::string>& folders) {
    std::map<std::string, std::string> mounts;
    std::ifstream file(mountinfo);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        auto separator = line.find(" - ");
        std::string type;
        if (separator != std::string::npos) {
            std::istringstream(line.substr(separator + 3)) >> type;
        }
        for (const auto& folder : folders) {
            if (point == folder || point.starts_with(folder + "/")) {
                mounts[point] = type;
            }
        }
    }
    return mounts;
}

std::vector<std::string> allFolders() {
    auto folders = installLayoutFolders();
    folders.insert(folders.end(), {"/tmp", "/run/user", "/home", "/etc/passwd", "/etc/group", "/usr/bin/systemctl"});
    return folders;
}

// Runs a spec to its end with stdout and stderr captured; returns the output.
std::string runToEnd(ExecSpec spec, pid_t* started = nullptr) {
    int log = ::memfd_create("sandbox-test", MFD_CLOEXEC);
    spec.stdoutFd = spec.stderrFd = log;
    pid_t pid = startProcess(spec);
    if (started) *started = pid;
    EXPECT_TRUE(waitFor(pid, 10s).has_value()) << spec.argv.front() << " still runs";
    std::string text(65536, '\0');
    ssize_t got = ::pread(log, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(log);
    return text;
}

std::string readHostFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Path below `root` -> type, mode, owner and the link's target or the file's size, no link followed; the paths in
// `left` (relative, "/tovek") and what lies below them are left out.
std::map<std::string, std::string> treeOf(const std::string& root, const std::vector<std::string>& left) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto walk = std::filesystem::recursive_directory_iterator(root, error);
         walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        auto relative = walk->path().string().substr(root.size());
        if (std::find(left.begin(), left.end(), relative) != left.end()) {
            walk.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(walk->path().c_str(), &info) != 0) {
            tree[relative] = "unreadable";
            continue;
        }
        std::ostringstream entry;
        entry << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":" << info.st_gid;
        if (S_ISLNK(info.st_mode)) {
            entry << " -> " << std::filesystem::read_symlink(walk->path(), error).string();
        } else if (S_ISREG(info.st_mode)) {
            entry << " " << info.st_size << " bytes";
        } else if (!S_ISDIR(info.st_mode)) {
            continue;  // fifos, sockets and devices are not copied
        }
        tree[relative] = entry.str();
    }
    return tree;
}

bool mountNamespaceInUse(dev_t dev, ino_t ino) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        struct stat info {};
        if (::stat((entry.path() / "ns" / "mnt").c_str(), &info) == 0 && info.st_dev == dev && info.st_ino == ino) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(Sandbox, MountsStayInside) {
    TOVEK_REQUIRE_SANDBOX();
    const auto before = mountsBelow("/proc/self/mountinfo", allFolders());
    const std::string settings = R"({"diagnosticResolvers":["192.0.2.53","192.0.2.54"]})";
    {
        Sandbox sandbox({.installationSettings = settings,
                         .stubs = {{"/usr/bin/systemctl", "#!/bin/sh\necho stub systemctl \"$@\"\n"}}});
        // The sandbox's folders include, for a checkout below a folder closed to others, that folder.
        auto watched = allFolders();
        watched.insert(watched.end(), sandbox.folders().begin(), sandbox.folders().end());
        auto inside = mountsBelow("/proc/" + std::to_string(sandbox.holderPid()) + "/mountinfo", watched);
        for (const auto& folder : sandbox.folders()) {
            EXPECT_EQ(inside[folder], "tmpfs") << folder;
            struct stat info {};
            ASSERT_EQ(::stat(sandbox.hostPath(folder).c_str(), &info), 0) << folder;
            bool sticky = folder == "/tmp" || folder == "/var/tmp";
            EXPECT_EQ(info.st_mode & 07777, sticky ? 01777u : 0755u) << folder;
            EXPECT_EQ(info.st_uid, 0u) << folder;
            EXPECT_EQ(info.st_gid, 0u) << folder;
        }
        EXPECT_TRUE(inside.count("/etc/passwd") && inside.count("/etc/group") && inside.count("/usr/bin/systemctl"));

        // The test users exist inside only, under ids the host does not know.
        for (const auto& user : sandbox.users()) {
            auto entry = sandbox.run({"getent", "passwd", user.name});
            EXPECT_EQ(entry.out, user.name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.gid) +
                                     ":Tovek test user:" + user.home + ":/bin/sh\n");
            EXPECT_EQ(sandbox.run({"getent", "group", user.name}).out,
                      user.name + ":x:" + std::to_string(user.gid) + ":\n");
            EXPECT_EQ(::getpwuid(user.uid), nullptr);
            EXPECT_FALSE(runCommand({"getent", "passwd", user.name}).ok());
        }
        EXPECT_EQ(sandbox.run({"cat", "/etc/tovek/installation.json"}).out, settings);
        struct stat info {};
        ASSERT_EQ(::stat(sandbox.hostPath("/etc/tovek/installation.json").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(sandbox.run({"systemctl", "enable", "tovek-core-launch.socket"}).out,
                  "stub systemctl enable tovek-core-launch.socket\n");

        // A mount and a file made later inside stay there too.
        auto mounted = sandbox.run({"sh", "-c", "mkdir /run/tovek/probe && mount -t tmpfs tmpfs /run/tovek/probe"});
        EXPECT_TRUE(mounted.ok()) << mounted.describe();
        EXPECT_EQ(
            mountsBelow("/proc/" + std::to_string(sandbox.holderPid()) + "/mountinfo", {"/run/tovek/probe"}).size(),
            1u);
        sandbox.writeFile("/tmp/tovek-sandbox-probe", "inside");
        EXPECT_FALSE(std::filesystem::exists("/tmp/tovek-sandbox-probe"));
        EXPECT_FALSE(std::filesystem::exists("/etc/tovek/installation.json"));
        EXPECT_EQ(mountsBelow("/proc/self/mountinfo", allFolders()), before);
    }
    EXPECT_EQ(mountsBelow("/proc/self/mountinfo", allFolders()), before);
}

TEST(Sandbox, APrivateEtcIsACopyOfTheHostsThatTheHostNeverSees) {
    TOVEK_REQUIRE_SANDBOX();
    const auto hostResolvConf = readHostFile("/etc/resolv.conf");
    struct stat hostInfo {};
    ASSERT_EQ(::lstat("/etc/resolv.conf", &hostInfo), 0);
    const auto before = mountsBelow("/proc/self/mountinfo", {"/etc"});
    {
        Sandbox sandbox({.installationSettings = "{}", .privateEtc = true});
        auto inside = mountsBelow("/proc/" + std::to_string(sandbox.holderPid()) + "/mountinfo", {"/etc"});
        EXPECT_EQ(inside["/etc"], "tmpfs");
        EXPECT_EQ(inside["/etc/tovek"], "tmpfs");
        EXPECT_EQ(inside["/etc/systemd/system"], "tmpfs");
        EXPECT_TRUE(inside.count("/etc/passwd") && inside.count("/etc/group"));
        // The copy: every folder, file and link with its mode and owner, apart from what the sandbox covers.
        const std::vector<std::string> covered{"/tovek", "/systemd/system", "/passwd", "/group"};
        const auto hostTree = treeOf("/etc", covered);
        EXPECT_TRUE(hostTree.count("/resolv.conf"));
        EXPECT_EQ(treeOf(sandbox.hostPath("/etc"), covered), hostTree);
        // The binds and folders of the sandbox lie over the copy, not under it.
        const auto& user = sandbox.users()[0];
        EXPECT_TRUE(sandbox.run({"getent", "passwd", user.name}).ok());
        EXPECT_TRUE(sandbox.run({"getent", "group", user.name}).ok());
        EXPECT_EQ(sandbox.run({"cat", "/etc/tovek/installation.json"}).out, "{}");

        // A file of /etc replaced by rename, as resolv.conf is, and a new one: inside only.
        auto renamed = sandbox.run({"sh", "-c",
                                    "printf 'nameserver 192.0.2.1\\n' >/etc/resolv.conf.tovek-probe && "
                                    "mv /etc/resolv.conf.tovek-probe /etc/resolv.conf && touch /etc/tovek-probe"});
        EXPECT_TRUE(renamed.ok()) << renamed.describe();
        EXPECT_EQ(sandbox.run({"cat", "/etc/resolv.conf"}).out, "nameserver 192.0.2.1\n");
        EXPECT_EQ(readHostFile("/etc/resolv.conf"), hostResolvConf);
        EXPECT_FALSE(std::filesystem::exists("/etc/tovek-probe"));
        EXPECT_FALSE(std::filesystem::exists("/etc/tovek/installation.json"));
    }
    struct stat after {};
    ASSERT_EQ(::lstat("/etc/resolv.conf", &after), 0);
    EXPECT_EQ(after.st_ino, hostInfo.st_ino);
    EXPECT_EQ(readHostFile("/etc/resolv.conf"), hostResolvConf);
    EXPECT_EQ(mountsBelow("/proc/self/mountinfo", {"/etc"}), before);
}

TEST(Sandbox, AStubOverAHostPathOutlivesTheSandboxThatMadeThePath) {
    TOVEK_REQUIRE_SANDBOX();
    const std::string tool = "/usr/bin/tovek-sandbox-stub-probe";
    ASSERT_FALSE(std::filesystem::exists(tool));
    const Stub stub{tool, "#!/bin/sh\necho stub\n"};
    auto first = std::make_unique<Sandbox>(SandboxOptions{.stubs = {stub}});  // makes the empty file on the host
    Sandbox second({.stubs = {stub}});
    first.reset();
    // The file under the second sandbox's bind is still there, and so is the bind.
    EXPECT_EQ(second.run({tool}).out, "stub\n");
    EXPECT_TRUE(std::filesystem::exists(tool));
}

TEST(Sandbox, ChildRunsAsATestUserWithOnlyWhatItIsGiven) {
    TOVEK_REQUIRE_SANDBOX();
    // A setuid-root stub in a folder that exists only inside: the sandbox's tmpfs honour setuid.
    Sandbox sandbox({.stubs = {{"/opt/tovek/libexec/id-as-root", readHostFile("/usr/bin/id"), 04755}}});
    const auto& user = sandbox.users()[0];
    auto asRoot = sandbox.run({"/opt/tovek/libexec/id-as-root", "-u"}, {.credentials = user.credentials()});
    EXPECT_EQ(asRoot.out, "0\n") << asRoot.describe();
    const std::vector<std::string> environment{"HOME=" + user.home, "TOVEK_PROBE=a b", "LISTEN_FDS=2"};

    // Exactly the given environment, with LISTEN_PID set to the child's own pid.
    pid_t pid = -1;
    auto env = runToEnd({.argv = {"env"},
                         .mountNsFd = sandbox.mountNsFd(),
                         .credentials = user.credentials(),
                         .environment = environment,
                         .setListenPid = true},
                        &pid);
    EXPECT_EQ(env, "HOME=" + user.home + "\nTOVEK_PROBE=a b\nLISTEN_FDS=2\nLISTEN_PID=" + std::to_string(pid) + "\n");

    // Real, effective, saved and file-system ids are the user's, no supplementary groups, no capabilities; the
    // descriptors are 0-2 and the two extra ones, which carry what the child writes.
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto report =
        runToEnd({.argv = {"sh", "-c",
                           "id -un; grep -E '^(Uid|Gid|Groups|CapEff):' /proc/self/status | sed 's/[[:space:]]*$//'; "
                           "ls /proc/$$/fd | tr '\\n' ' '; echo; echo through-3 >&3; "
                           "touch /etc/tovek/x 2>/dev/null && echo root-folder-writable; "
                           "touch \"$HOME/own\" && echo home-writable"},
                  .mountNsFd = sandbox.mountNsFd(),
                  .credentials = user.credentials(),
                  .environment = std::vector<std::string>{"HOME=" + user.home, "PATH=/usr/bin:/bin"},
                  .extraFds = {channel[1], other}});
    ::close(channel[1]);
    ::close(other);
    auto id = std::to_string(user.uid);
    auto gid = std::to_string(user.gid);
    EXPECT_EQ(report, user.name + "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\nGid:\t" + gid + "\t" + gid +
                          "\t" + gid + "\t" + gid + "\nGroups:\nCapEff:\t0000000000000000\n0 1 2 3 4 \n" +
                          "home-writable\n");
    char buffer[64] = {};
    EXPECT_EQ(::read(channel[0], buffer, sizeof buffer - 1), 10);
    EXPECT_STREQ(buffer, "through-3\n");
    ::close(channel[0]);
}

// A test user's session bus: what the sandbox runs as that user finds it as a session does (also with an
// environment of its own), root and the other user do not; the test itself, root, is a client on it; once stopped
// nothing is exported and its socket is gone, and a second start gives a fresh bus.
TEST(Sandbox, ATestUsersSessionBusReachesWhatRunsAsThatUser) {
    TOVEK_REQUIRE_SANDBOX();
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send"}) {
        if (::access(tool, X_OK) != 0) TOVEK_INTEGRATION_SKIP(std::string(tool) + " is not installed");
    }
    Sandbox sandbox;
    const auto& user = sandbox.users()[0];
    const auto& other = sandbox.users()[1];
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    const std::string address = sandbox.startSessionBus(user);
    EXPECT_EQ(address, "unix:path=" + runtime + "/bus");
    EXPECT_EQ(sandbox.startSessionBus(user), address) << "a running bus is kept";

    const std::vector<std::string> busId{"/usr/bin/dbus-send",    "--session",
                                         "--print-reply",         "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"};
    const std::vector<std::string> printSession{"sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS|$XDG_RUNTIME_DIR\""};
    struct Case {
        const char* who;
        std::optional<Credentials> credentials;
        std::optional<std::vector<std::string>> environment;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the user, the parent's environment", user.credentials(), std::nullopt, address + "|" + runtime},
        {"the user, an environment of its own", user.credentials(), std::vector<std::string>{"PATH=/usr/bin:/bin"},
         address + "|" + runtime},
        {"the user, its own address kept", user.credentials(),
         std::vector<std::string>{"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=unix:path=/elsewhere"},
         "unix:path=/elsewhere|" + runtime},
        {"the other user", other.credentials(), std::vector<std::string>{"PATH=/usr/bin:/bin"}, "|"},
        {"root", std::nullopt, std::vector<std::string>{"PATH=/usr/bin:/bin"}, "|"},
    };
    for (const auto& c : cases) {
        const auto seen = sandbox.run(printSession, {.credentials = c.credentials, .environment = c.environment});
        EXPECT_EQ(seen.out, c.expected + "\n") << c.who;
    }
    const auto asUser = sandbox.run(
        busId, {.credentials = user.credentials(), .environment = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(asUser.ok()) << asUser.describe();
    auto fromHost = busId;
    fromHost[1] = "--bus=" + sandbox.hostSessionBusAddress(user);
    const auto first = runCommand(fromHost);
    EXPECT_TRUE(first.ok()) << "root is let in: " << first.describe();

    sandbox.stopSessionBus(user);
    EXPECT_FALSE(sandbox.sessionBusAddress(user));
    EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath(runtime + "/bus")));
    EXPECT_EQ(sandbox.run(printSession, {.credentials = user.credentials()}).out, "|\n");

    sandbox.startSessionBus(user);
    const auto second = runCommand(fromHost);
    EXPECT_TRUE(second.ok()) << second.describe();
    EXPECT_NE(second.out, first.out) << "a fresh bus has an id of its own";
}

// A tree of the host below folders that others cannot enter (0700, as root's home or a folder of mktemp -d is),
// one directly on the host and one in /tmp, which the sandbox covers: a test user runs a program of each by its
// host path, root inside still sees the whole tree, the rest of the closed folder stays hidden, and the host's
// folders keep their modes. A tree closed itself is refused with the reason.
TEST(Sandbox, ATestUserReachesTreesBelowClosedFolders) {
    TOVEK_REQUIRE_SANDBOX();
    struct Closed {
        std::string top;
        std::string tree;
    };
    std::vector<Closed> closed;
    for (const char* pattern : {"/run/tv-closed-XXXXXX", "/tmp/tv-closed-XXXXXX"}) {
        std::string top = pattern;
        ASSERT_NE(::mkdtemp(top.data()), nullptr) << pattern;
        closed.push_back({top, top + "/inner/tree"});
        std::filesystem::create_directories(closed.back().tree + "/bin");
        std::filesystem::permissions(top + "/inner", std::filesystem::perms::owner_all);
        std::filesystem::permissions(closed.back().tree, std::filesystem::perms(0755));
        std::filesystem::permissions(closed.back().tree + "/bin", std::filesystem::perms(0755));
        std::ofstream(closed.back().tree + "/bin/tool") << "#!/bin/sh\necho reached\n";
        std::filesystem::permissions(closed.back().tree + "/bin/tool", std::filesystem::perms(0755));
        std::ofstream(top + "/secret") << "root's\n";
    }
    struct Removal {
        std::vector<Closed>& closed;
        ~Removal() {
            for (const auto& folder : closed)
                std::filesystem::remove_all(folder.top);
        }
    } removal{closed};
    {
        Sandbox sandbox({.trees = {closed[0].tree, closed[1].tree}});
        const auto& user = sandbox.users()[0];
        for (const auto& folder : closed) {
            SCOPED_TRACE(folder.tree);
            auto ran = sandbox.run({folder.tree + "/bin/tool"}, {.credentials = user.credentials()});
            EXPECT_EQ(ran.exitCode, 0) << ran.describe();
            EXPECT_EQ(ran.out, "reached\n");
            EXPECT_TRUE(sandbox.run({"test", "-x", folder.tree + "/bin/tool"}).ok());
            EXPECT_FALSE(sandbox.run({"test", "-e", folder.top + "/secret"}).ok()) << "the rest stays hidden";
        }
    }
    for (const auto& folder : closed) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.top.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder.top;
        EXPECT_TRUE(std::filesystem::exists(folder.top + "/secret"));
    }

    std::filesystem::permissions(closed[0].tree, std::filesystem::perms::owner_all);
    try {
        Sandbox refused({.trees = {closed[0].tree}});
        ADD_FAILURE() << "a tree closed to others was given";
    } catch (const HarnessError& error) {
        EXPECT_NE(std::string(error.what()).find(closed[0].tree + " is not open to other users"), std::string::npos)
            << error.what();
    }
}

TEST(Sandbox, GuardianEndsItAndRemovesWhatItCreatedAfterSigkill) {
    TOVEK_REQUIRE_SANDBOX();
    const auto suffix = std::to_string(::getpid());
    const std::string folder = "/var/lib/tovek-smoke-" + suffix + "/inner";
    const std::string tool = "/usr/local/sbin/tovek-smoke-tool-" + suffix;
    ASSERT_FALSE(std::filesystem::exists("/var/lib/tovek-smoke-" + suffix));
    ASSERT_FALSE(std::filesystem::exists(tool));

    struct Built {
        pid_t holder, guardian, server;
        dev_t dev;
        ino_t ino;
    } built{};
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t owner = ::fork();
    if (owner == 0) {
        ::close(report[0]);
        Sandbox sandbox({.stubs = {{tool, "#!/bin/sh\nexit 0\n"}}, .extraFolders = {folder}});
        auto& server = sandbox.spawn({.argv = {"sleep", "1000"}});
        struct stat info {};
        ::fstat(sandbox.mountNsFd(), &info);
        Built mine{sandbox.holderPid(), sandbox.guardianPid(), server.pid(), info.st_dev, info.st_ino};
        [[maybe_unused]] auto written = ::write(report[1], &mine, sizeof mine);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    ASSERT_EQ(::read(report[0], &built, sizeof built), static_cast<ssize_t>(sizeof built));
    ::close(report[0]);
    // Held open, so that its inode number cannot pass to another test's namespace while this one looks.
    int held = ::open(("/proc/" + std::to_string(built.holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat heldInfo {};
    ASSERT_TRUE(held >= 0 && ::fstat(held, &heldInfo) == 0 && heldInfo.st_ino == built.ino);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_regular_file(tool));
    EXPECT_TRUE(mountNamespaceInUse(built.dev, built.ino));

    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    // The server inside keeps the namespace alive after the holder has gone: only the guardian ends it.
    EXPECT_TRUE(eventually([&] { return !mountNamespaceInUse(built.dev, built.ino); }));
    // A process leaves its namespaces a moment before it turns into a zombie.
    EXPECT_TRUE(eventually([&] { return !detail::processAlive(built.server); }));
    EXPECT_TRUE(eventually([&] { return !detail::processAlive(built.holder); }));
    EXPECT_TRUE(eventually([&] { return !detail::processAlive(built.guardian); }));
    EXPECT_FALSE(std::filesystem::exists("/var/lib/tovek-smoke-" + suffix));
    EXPECT_FALSE(std::filesystem::exists(tool));
    ::close(held);
}
