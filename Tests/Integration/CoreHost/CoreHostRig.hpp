#pragma once

// The rig of the core host's integration tests: the "mac"/"gw" layout, a mount sandbox over the install layout
// with a private /etc (its resolv.conf names gw's dnsmasq), the application as a test client run by the
// sandbox's first test user in "mac", and cores run as root in "mac" inside the sandbox.
//
//     class MyTest : public tovek::corehost::CoreHostRig {};
//     TEST_F(MyTest, StatusPolls) {
//         auto& client = startClient();                        // listening on /tmp/tvmac-<UUID>/control.sock
//         auto& core = startCore(client, "--serve");           // the test core, root, in "mac" and the sandbox
//         ASSERT_TRUE(client.accept());
//         CoreReply reply = client.send(CoreRequest(CoreRequest::Command::status)).value();
//     }
//
// Checks read the system independently: routes and addresses through ip -j, resolv.conf and the journal folder
// through the sandbox's host paths, processes through /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"

namespace tovek::corehost {

// The application's side of one session: the test client, driven line by line over pipes.
class ServeClient {
public:
    ServeClient(netns::Sandbox& sandbox, const netns::Namespace& mac, const netns::TestUser& user,
                const std::string& program);
    ~ServeClient();
    ServeClient(const ServeClient&) = delete;
    ServeClient& operator=(const ServeClient&) = delete;

    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }
    std::uint64_t start() const { return start_; }
    std::uint32_t uid() const { return uid_; }

    // Waits for a root core to connect; its pid, or none.
    std::optional<pid_t> accept(std::chrono::seconds wait = std::chrono::seconds(10));
    // One request and its reply; the client's error code when there is none.
    struct Answer {
        std::optional<CoreReply> reply;
        std::string error;
    };
    Answer send(const CoreRequest& request);
    // Whether the core closed the connection within `wait`.
    bool closedWithin(std::chrono::milliseconds wait);
    void close();
    // SIGKILL, as an application that crashed.
    void kill();

private:
    std::string command(const std::string& line, std::chrono::milliseconds wait);

    netns::BackgroundProcess* process_ = nullptr;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::string socket_;
    pid_t pid_ = -1;
    std::uint64_t start_ = 0;
    std::uint32_t uid_ = 0;
};

struct CoreLaunch {
    std::string mode = "--serve";  // or "--update"
    // The program; the test core when empty.
    std::string program;
    // Run through env(1) from this working directory, with the program found along PATH by its bare file name,
    // so argument 0 names no file there.
    std::optional<std::string> workingDirectory;
    // Run in a mount namespace of its own with an empty /dev, so no child of it can open /dev/null.
    bool withoutDevices = false;
    // Replaces the session arguments (socket, uid, pid, start) when set.
    std::optional<std::vector<std::string>> arguments;
};

// The bytes of a /proc file, empty when the process is gone or the file cannot be read.
std::string procFile(const std::filesystem::path& path);

class CoreHostRig : public netns::NetnsTest {
protected:
    void buildNamespaces() override;
    void TearDown() override;

    // A test client of the sandbox's first test user, or of the user at `user`.
    ServeClient& startClient(std::size_t user = 0);
    netns::BackgroundProcess& startCore(const ServeClient& client, CoreLaunch launch = {});
    // A root process in "mac" inside the sandbox, run to its end.
    netns::CommandResult runInMac(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // A core's capture of TUN mode and the system proxy for the line 203.0.113.9 on the machine's lease, ended as
    // by a crash: the journal stays, its owner is gone. With `desktopUser`, the takeover mirrors into that user's
    // GNOME settings (the user's session bus must be up). The journal's id.
    std::string crashedCapture(std::optional<uid_t> desktopUser = std::nullopt);
    // A start of TUN mode (no system proxy) for one VLESS line at gw's 203.0.113.9, routing everything through it.
    static CoreRequest startRequest();
    // Status polls until the reply's phase is `phase` (or, for any other phase, until it carries an error); the
    // last reply.
    static std::optional<CoreReply> pollUntil(ServeClient& client, RuntimePhase phase,
                                              std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Whether another process holds the network lock now (flock -n on it fails).
    bool networkLockHeld();
    // Whether the process ended within `wait`.
    static bool endsWithin(netns::BackgroundProcess& process, std::chrono::milliseconds wait);
    // A process's argument list (empty once it is gone).
    static std::vector<std::string> commandLineOf(pid_t pid);
    // The watchdogs (processes of `program` run with "--watchdog") whose owner is `owner`.
    std::vector<pid_t> watchdogsOf(pid_t owner) const;
    // The files of the journal folder, sorted.
    std::vector<std::string> journalFiles() const;
    std::string resolvConf() const;
    // Routes of every table (both families) and addresses of "mac".
    std::string networkDump() const;

    std::optional<netns::MacGatewayLayout> layout;
    std::optional<netns::Sandbox> sandbox;
    std::vector<std::unique_ptr<ServeClient>> clients;
    // The network of "mac" before anything changed it (routes and addresses, once the kernel's address work is done).
    std::string before;

    static constexpr const char* resolvBefore = "search example\nnameserver 10.53.0.53\n";
};

// The status of a wait status: the exit code, or -signal.
int exitOf(int waitStatus);

}  // namespace tovek::corehost
