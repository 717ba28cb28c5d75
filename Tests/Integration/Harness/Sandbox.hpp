#pragma once

// A private mount namespace in which code under test uses the real install layout, test users and stub tools,
// while the host sees none of it:
//
//     TOVEK_REQUIRE_SANDBOX();                                  // from Harness/GTest.hpp: skip, or fail when CI=true
//     tovek::netns::Sandbox sandbox({.installationSettings = R"({"diagnosticResolvers":["192.0.2.53","192.0.2.54"]})",
//                                    .stubs = {{"/usr/bin/pkexec", "#!/bin/sh\nexit 126\n"}}});
//     const auto& app = sandbox.users()[0];                     // "tvktest1", a uid and gid the host does not use
//     auto who = sandbox.run({"id", "-un"}, {.credentials = app.credentials(), .environment = {{"HOME=" + app.home}}});
//     sandbox.writeFile("/etc/tovek/installation.json", "{}");  // root, 0644
//     std::string seen = sandbox.hostPath("/run/tovek");        // the same folder reached from the host
//     tovek::netns::ExecSpec spec{.argv = {core}, .netnsFd = ns.fd(), .mountNsFd = sandbox.mountNsFd(),
//                                 .environment = {{"LISTEN_FDS=1"}}, .extraFds = {listener}, .setListenPid = true};
//     auto& broker = sandbox.spawn(spec);                        // stopped when the sandbox ends
//
// The namespace is kept alive by a holder process whose first step makes every mount private, so no mount of a
// test reaches the host (nor one of the host's the test). In it, each a tmpfs owned by root:
// - with `privateEtc`, before everything below that lies in /etc, /etc itself (mode 0755) holding a copy of the
//   host's /etc, so that code under test may replace a file there by rename (a rename onto a bind-mounted file
//   fails) while the host's /etc stays as it was;
// - the fixed folders of the install layout: the bundle prefix (and /opt/tovek where it differs), /etc/tovek,
//   /etc/systemd/system, /var/lib/tovek, /run/tovek (mode 0755) and /var/tmp (1777);
// - /tmp (1777), /run/user (0755, with /run/user/<uid> 0700 for each test user) and /home (0755, with each test
//   user's home 0700 owned by the user), plus the caller's extra folders (0755);
// - copies of /etc/passwd and /etc/group with the two test users added, bound over the originals;
// - the test installation settings at /etc/tovek/installation.json (root, 0644) when given;
// - each stub bound over its tool's path (a setuid-root stub works: the tmpfs are mounted without nosuid);
// - the test's own source and build trees (and the caller's `trees`) where they are on the host and open to the
//   test users, so that a test user runs the build's programs by their build paths: a tree in a covered folder
//   (a clone in /tmp), or below a folder that others cannot enter (a checkout in root's home, or in a folder of
//   mktemp -d, both 0700), is bound back over the same path, with the folders on its way made anew, 0755, on the
//   tmpfs of the covered folder or of the outermost closed one (the rest of which the sandbox then hides). A tree
//   that is itself closed to others cannot be given: sandboxUnavailableReason says so for the test's own.
// A folder or tool path missing on the host is created there first, recorded host-wide, and removed again when
// no sandbox uses it any more; nothing else on the host is created or removed.
//
// Teardown: destroying the sandbox stops what it spawned, kills every process left in the namespace (which ends
// it) and removes what it created. A guardian process started first does the same when the owner dies in any way,
// SIGKILL included. The holder also ends by itself when the owner is gone.

#include <sys/types.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harness/Command.hpp"
#include "Harness/Netns.hpp"

namespace tovek::netns {

// Why a sandbox cannot be made here (not root, no mount namespaces, tmpfs refused, the test's own trees closed to
// other users …), or nullopt when it can.
// Checked once per process.
std::optional<std::string> sandboxUnavailableReason();

// The fixed folders of the install layout (the bundle prefix of this build first), as the sandbox covers them.
const std::vector<std::string>& installLayoutFolders();

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  // "/home/<name>"

    Credentials credentials() const { return {uid, gid}; }
};

struct Stub {
    std::string path;      // the tool's absolute path, "/usr/bin/pkexec"
    std::string contents;  // the program: a script starting with "#!", or the bytes of an executable
    mode_t mode = 0755;    // 04755 for a setuid-root stub (Linux honours setuid on executables, not on scripts)
};

struct SandboxOptions {
    std::optional<std::string> installationSettings;  // the text of /etc/tovek/installation.json
    std::vector<Stub> stubs;
    std::vector<std::string> extraFolders;  // further absolute folders covered by a root tmpfs, mode 0755
    // A tmpfs over /etc with a copy of the host's /etc (folders, files and symbolic links with their modes and
    // owners; what cannot be read, fifos, sockets and devices left out), mounted before the binds into /etc.
    bool privateEtc = false;
    // Further host folders (absolute) that the test users must reach at their own paths, as the test's trees.
    std::vector<std::string> trees;
};

class Sandbox {
public:
    // Throws HarnessError when sandboxes are unavailable (see sandboxUnavailableReason) or setting up fails, after
    // removing whatever it had made.
    explicit Sandbox(SandboxOptions options = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // An open descriptor of the mount namespace, for ExecSpec::mountNsFd and CommandOptions::mountNsFd.
    int mountNsFd() const { return mountNsFd_; }
    pid_t holderPid() const { return holder_; }
    pid_t guardianPid() const { return guardian_; }
    const std::array<TestUser, 2>& users() const { return users_; }
    // Every folder covered by a tmpfs, parents before what lies inside them.
    const std::vector<std::string>& folders() const { return folders_; }

    // An absolute path inside the sandbox as the host reaches it ("/proc/<holder>/root/…").
    std::string hostPath(std::string_view path) const;
    // Creates or replaces a file inside the sandbox (not following a symbolic link at `path`).
    void writeFile(const std::string& path, std::string_view contents, mode_t mode = 0644, uid_t uid = 0,
                   gid_t gid = 0) const;
    void addStub(const Stub& stub);

    // Runs a program inside the sandbox to completion, as runCommand does (options.mountNsFd is set here).
    CommandResult run(const std::vector<std::string>& argv, CommandOptions options = {}) const;
    // Starts a program inside the sandbox (spec.mountNsFd is set here; unset output goes to its log). It is
    // stopped when the sandbox ends.
    BackgroundProcess& spawn(ExecSpec spec);

    // ---- a test user's session bus ----
    // Starts `user`'s session bus as the user's service manager does at login: the runtime folder /run/user/<uid>
    // (0700, the user's; made anew when missing) and dbus-daemon with the session's configuration run as the user
    // on "<folder>/bus", root (this process) let in as a client as well; returns its address
    // ("unix:path=/run/user/<uid>/bus") once the bus accepts connections. While it runs, what the sandbox runs as that
    // user (run and spawn with the user's credentials) finds it as a session does: DBUS_SESSION_BUS_ADDRESS and
    // XDG_RUNTIME_DIR are added to the environment it is given where that does not set them, and replace the parent's
    // when it is given none. Returns at once when the bus runs; HarnessError when it does not come up within 10 s.
    std::string startSessionBus(const TestUser& user);
    // The bus stopped and its socket removed (the runtime folder kept); nothing is exported any more. Idempotent.
    void stopSessionBus(const TestUser& user);
    // The address while the user's bus runs.
    std::optional<std::string> sessionBusAddress(const TestUser& user) const;
    // The same bus as the host reaches it ("unix:path=/proc/<holder>/root/run/user/<uid>/bus"), for a client in
    // this process.
    std::string hostSessionBusAddress(const TestUser& user) const;

private:
    // The environment `environment` (the parent's when unset) with the session of the user `credentials` name.
    std::optional<std::vector<std::string>> withSession(std::optional<std::vector<std::string>> environment,
                                                        const std::optional<Credentials>& credentials) const;

    struct Step;
    void runInside(const std::vector<Step>& steps) const;
    void copyHostEtc() const;
    void startHolder();
    void teardown() noexcept;

    std::array<TestUser, 2> users_;
    std::vector<std::string> folders_;
    std::vector<int> claims_;  // host folders and files held while the sandbox lives
    pid_t guardian_ = -1;
    int guardianPipe_ = -1;
    pid_t holder_ = -1;
    int holderPipe_ = -1;
    int mountNsFd_ = -1;
    dev_t nsDev_ = 0;
    ino_t nsIno_ = 0;
    unsigned stubCount_ = 0;
    std::vector<std::unique_ptr<BackgroundProcess>> servers_;
    std::map<uid_t, BackgroundProcess*> sessionBuses_;
};

}  // namespace tovek::netns
