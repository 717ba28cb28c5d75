// The core's launch broker in a mount sandbox with the real install layout: the broker (one program with the test
// core, signed with the test build's key and installed as the bundle's core) runs as root and starts its cores from
// its private copy; the client (Broker/BrokerClient, signed as the application and installed at the application's
// path) asks it for cores as a test user. What the broker answers, which callers it closes unanswered, the cores'
// command lines and environment, their reaping, and its idle stop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "Harness/GTest.hpp"
#include "Harness/PolicyKit.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string bundle(layout::applicationBundle);
const std::string core = bundle + "/" + std::string(layout::bundleCore);
const std::string application = bundle + "/" + std::string(layout::bundleApplication);
const std::string socketPath(layout::brokerSocket);

// A core built with AddressSanitizer is over the 32 MiB the private copy takes.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool instrumentedCore = true;
#else
constexpr bool instrumentedCore = false;
#endif

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The NUL-separated entries of /proc/<pid>/cmdline or environ.
std::vector<std::string> entries(pid_t pid, const char* file) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        out.push_back(text.substr(begin, end - begin));
    return out;
}

// Gone, not merely ended: an unreaped core would still be listed as a zombie.
bool processGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// One client process: commands on its input, one answer line per command on its output.
class Client {
public:
    Client(netns::Sandbox& sandbox, const std::string& program, netns::Credentials credentials,
           std::vector<std::string> environment = {}, std::vector<std::string> arguments = {}) {
        int pipe[2];
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        input_ = pipe[1];
        environment.push_back("PATH=/usr/bin:/bin");
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ =
            &sandbox.spawn({.argv = argv, .stdinFd = pipe[0], .credentials = credentials, .environment = environment});
        ::close(pipe[0]);
    }

    // The first line the program printed, once it has printed one.
    std::string firstLine() {
        std::string line;
        EXPECT_TRUE(netns::eventually([&] { return process_->output().find('\n') != std::string::npos; }, 30s))
            << process_->output();
        const std::string output = process_->output();
        return output.substr(0, output.find('\n'));
    }
    ~Client() { ::close(input_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pid_t pid() const { return process_->pid(); }

    // Sends one command and gives what follows its name on its answer line.
    std::string ask(const std::string& command) {
        tell(command);
        return answerTo(command);
    }
    void tell(const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    std::string answerTo(const std::string& command) {
        std::istringstream words(command);
        std::string verb, name;
        words >> verb >> name;
        std::string answer;
        const bool answered = netns::eventually(
            [&] {
                std::istringstream output(process_->output());
                std::size_t index = 0;
                for (std::string seen; std::getline(output, seen) && answer.empty(); ++index) {
                    if (index >= answered_ && seen.starts_with(name + " ")) answer = seen.substr(name.size() + 1);
                }
                if (!answer.empty()) answered_ = index;
                return !answer.empty();
            },
            30s);
        EXPECT_TRUE(answered) << command << ": " << process_->output();
        return answer;
    }

private:
    int input_ = -1;
    netns::BackgroundProcess* process_ = nullptr;
    std::size_t answered_ = 0;  // output lines already taken as answers
};

// "ok PID UID": the core's pid.
pid_t corePid(const std::string& answer) {
    std::istringstream words(answer);
    std::string ok;
    pid_t pid = 0;
    words >> ok >> pid;
    return ok == "ok" ? pid : 0;
}

class CoreLaunchBrokerSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        if (instrumentedCore) GTEST_SKIP() << "the instrumented core is over the private copy's size limit";
        if (const std::string reason = netns::PolicyKit::unavailableReason(); !reason.empty())
            TOVEK_INTEGRATION_SKIP(reason);
        sandbox_ = std::make_unique<netns::Sandbox>(netns::SandboxOptions{.extraFolders = netns::PolicyKit::folders()});
        // The first test user stands for the user of the active local session; the second is anyone else.
        policy_ = std::make_unique<netns::PolicyKit>(*sandbox_, std::vector<std::string>{user().name});
        for (const char* folder : {"/Contents/MacOS", "/Contents/Helpers"})
            fs::create_directories(host(bundle + folder));
        installCore(fixtures::testTeam);
        installApplication(application, fixtures::appIdentifier);
    }

    std::string host(const std::string& path) const { return sandbox_->hostPath(path); }
    const netns::TestUser& user() const { return sandbox_->users()[0]; }

    std::string stripped(const char* program, const char* name) {
        const std::string out = (scratch_.path / name).string();
        if (!fs::exists(out)) {
            const auto result = netns::runCommand({"strip", "-o", out, program});
            EXPECT_TRUE(result.ok()) << result.describe();
        }
        return out;
    }

    // The broker and test core as the bundle's core, signed by `team` (none: unsigned). Root-owned, 0755.
    void installCore(const std::optional<std::string>& team) {
        const std::string program = stripped(TOVEK_BROKER_CORE, "core");
        fs::remove(host(core));
        if (team) {
            ASSERT_EQ(fixtures::sign(program, host(core), *team, "com.tovekvpn.native.core"), 0);
        } else {
            fs::copy_file(program, host(core));
        }
        fs::permissions(host(core), fs::perms(0755));
    }

    // The client at `path` inside the sandbox, signed by the test team with `identifier`; its folders root-owned
    // and 0755.
    void installApplication(const std::string& path, const std::string& identifier) {
        fs::create_directories(host(fs::path(path).parent_path().string()));
        fs::remove(host(path));
        ASSERT_EQ(fixtures::sign(stripped(TOVEK_BROKER_CLIENT, "client"), host(path), fixtures::testTeam, identifier),
                  0);
        fs::permissions(host(path), fs::perms(0755));
    }

    netns::BackgroundProcess& startBroker(std::vector<std::string> options = {}) {
        fs::remove(host(socketPath));
        std::vector<std::string> argv{core, "--launch-broker"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto& broker = sandbox_->spawn({.argv = argv});
        EXPECT_TRUE(netns::eventually([&] { return fs::exists(host(socketPath)); })) << broker.output();
        return broker;
    }

    std::unique_ptr<Client> client(const std::string& program = application) {
        return std::make_unique<Client>(*sandbox_, program, user().credentials());
    }

    // The private copies of the core in /var/tmp.
    std::vector<fs::path> privateCopies() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(host("/var/tmp"))) {
            if (entry.path().filename().string().starts_with("tv-core-launch-")) found.push_back(entry.path());
        }
        return found;
    }

    fixtures::ScratchFolder scratch_{"tv-broker-"};
    std::unique_ptr<netns::Sandbox> sandbox_;
    std::unique_ptr<netns::PolicyKit> policy_;
};

}  // namespace

TEST_F(CoreLaunchBrokerSandbox, StartsOneCoreOfEachKindPerProcessFromItsPrivateCopy) {
    auto& broker = startBroker();
    auto app = client();
    const std::string uid = std::to_string(user().uid);
    const std::string pid = std::to_string(app->pid());
    const std::string birth = std::to_string(tv_process_start(app->pid()));

    const std::string serve = app->ask("launch serve serve");
    ASSERT_EQ(serve, "ok " + std::to_string(corePid(serve)) + " 0") << broker.output();
    const auto copies = privateCopies();
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = "/var/tmp/" + copies[0].filename().string() + "/TovekCore";
    const auto command = entries(corePid(serve), "cmdline");
    ASSERT_EQ(command.size(), 6u);
    EXPECT_EQ(command[0], copy);
    EXPECT_EQ(command[1], "--serve");
    EXPECT_TRUE(command[2].starts_with("/tmp/tvmac-") && command[2].ends_with("/control.sock")) << command[2];
    EXPECT_EQ(std::vector<std::string>(command.begin() + 3, command.end()),
              (std::vector<std::string>{uid, pid, birth}));
    EXPECT_EQ(entries(corePid(serve), "environ"),
              (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8"}));

    // The same kind again is busy; the other kind has its own key.
    EXPECT_EQ(app->ask("launch again serve"), "HELPER_BUSY");
    const std::string update = app->ask("launch update update");
    ASSERT_EQ(corePid(update) > 0, true) << update;
    EXPECT_EQ(entries(corePid(update), "cmdline").at(1), "--update");

    // Checked before anything is started: a birth that is not the connection's, a folder others can read.
    EXPECT_EQ(app->ask("launch older serve birth:+1"), "HELPER_PEER");
    EXPECT_EQ(app->ask("launch open serve folder:755"), "HELPER_SOCKET_OWNER");

    // A core that ends is reaped (no zombie), and its key is free again.
    EXPECT_EQ(app->ask("end serve"), "ended");
    EXPECT_TRUE(netns::eventually([&] { return processGone(corePid(serve)); })) << broker.output();
    const std::string again = app->ask("launch serve2 serve");
    EXPECT_GT(corePid(again), 0) << again;

    // A copy that cannot be run: the start's POSIX error (EACCES, the same number on Darwin).
    fs::permissions(copies[0] / "TovekCore", fs::perms(0600));
    EXPECT_EQ(client()->ask("launch other serve"), "HELPER_POSIX_13");
    EXPECT_TRUE(broker.running());
}

// Eight cores and 32 connections at once for each user: one user's idle cores or held connections shut no other
// user out.
TEST_F(CoreLaunchBrokerSandbox, RunsAtMostEightCoresAndServesAtMost32ConnectionsForEachUser) {
    auto& broker = startBroker();
    const netns::TestUser& other = sandbox_->users()[1];
    policy_->allow({user().name, other.name});
    // The other user holds 40 connections without a word; the transport cuts them only after 5 s.
    const std::string hold =
        "import socket, sys, time\n"
        "held = []\n"
        "for _ in range(40):\n"
        "    s = socket.socket(socket.AF_UNIX); s.connect('" +
        socketPath +
        "'); held.append(s)\n"
        "print('held', flush=True)\n"
        "time.sleep(3)\n";
    auto& holder = sandbox_->spawn({.argv = {"/usr/bin/python3", "-c", hold}, .credentials = other.credentials()});
    ASSERT_TRUE(netns::eventually([&] { return holder.output().find("held") != std::string::npos; }))
        << holder.output();
    {
        auto beside = client();
        EXPECT_GT(corePid(beside->ask("launch beside serve")), 0) << "the held connections are the other user's alone";
        EXPECT_EQ(beside->ask("end beside"), "ended");
    }

    std::vector<std::unique_ptr<Client>> apps;
    for (int i = 0; i < 4; ++i) {
        apps.push_back(client());
        for (const char* kind : {"serve", "update"}) {
            const std::string answer = apps.back()->ask(std::string("launch ") + kind + " " + kind);
            EXPECT_GT(corePid(answer), 0) << kind << " " << i << ": " << answer << broker.output();
        }
    }
    auto ninth = client();
    EXPECT_EQ(ninth->ask("launch ninth serve"), "HELPER_BUSY");
    // Once the other user's held connections are gone, their first core.
    ASSERT_TRUE(netns::eventually([&] { return !holder.running(); }));
    Client others(*sandbox_, application, other.credentials());
    const std::string theirs = others.ask("launch theirs serve");
    EXPECT_GT(corePid(theirs), 0) << "another user's first core: " << theirs << broker.output();
    EXPECT_EQ(apps[0]->ask("end serve"), "ended");
    // A place is free once the broker has reaped the core: ask until it is.
    int round = 0;
    const bool freed =
        netns::eventually([&] { return corePid(ninth->ask("launch ninth" + std::to_string(++round) + " serve")) > 0; });
    EXPECT_TRUE(freed) << broker.output();
}

TEST_F(CoreLaunchBrokerSandbox, ClosesEveryCallerButTheInstalledApplicationUnanswered) {
    auto& broker = startBroker();
    const std::string elsewhere = std::string(layout::prefix) + "/elsewhere/TovekMac";
    installApplication(elsewhere, fixtures::appIdentifier);  // identical bytes, root-controlled, another path
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string program;
        netns::Credentials credentials;
        const char* answer;
    };
    const netns::Credentials root{0, 0};
    const std::vector<Case> cases{
        {"the application, run by root", [] {}, application, root, "closed"},
        {"the application's bytes at another path", [] {}, elsewhere, user().credentials(), "closed"},
        {"the installed application in a folder its group may write",
         [&] { fs::permissions(host(bundle + "/Contents/MacOS"), fs::perms(0775)); }, application, user().credentials(),
         "closed"},
        {"the installed executable, signed as another program",
         [&] {
             fs::permissions(host(bundle + "/Contents/MacOS"), fs::perms(0755));
             installApplication(application, "com.example.other");
         },
         application, user().credentials(), "closed"},
        {"the installed application, run by a user", [&] { installApplication(application, fixtures::appIdentifier); },
         application, user().credentials(), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        Client app(*sandbox_, c.program, c.credentials);
        const std::string answer = app.ask("launch core serve");
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer << broker.output();
    }
}

TEST_F(CoreLaunchBrokerSandbox, StopsAtTheFirstIdleCheckAfterItsLastCoreEnded) {
    auto& broker = startBroker({"--idle-check", "500"});
    // The broker listens before it copies the core, so the copy may still be on its way.
    ASSERT_TRUE(netns::eventually([&] { return privateCopies().size() == 1u; })) << broker.output();
    auto app = client();
    const std::string serve = app->ask("launch serve serve");
    ASSERT_GT(corePid(serve), 0) << serve << broker.output();
    std::this_thread::sleep_for(2s);  // four checks, each finding the core
    EXPECT_TRUE(broker.running());
    EXPECT_EQ(app->ask("end serve"), "ended");
    ASSERT_TRUE(netns::eventually([&] { return !broker.running(); }, 5s));
    ASSERT_TRUE(broker.exitStatus());
    EXPECT_TRUE(WIFEXITED(*broker.exitStatus()) && WEXITSTATUS(*broker.exitStatus()) == 0) << broker.output();
    EXPECT_TRUE(privateCopies().empty());
    EXPECT_EQ(broker.output(), "");  // nothing written, not even for its refusals
}

TEST_F(CoreLaunchBrokerSandbox, StopsThirtySecondsAfterItStartedWhenNoCoreWasAsked) {
    const auto started = std::chrono::steady_clock::now();
    auto& broker = startBroker();
    ASSERT_TRUE(netns::eventually([&] { return !broker.running(); }, 45s));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 36s);
    ASSERT_TRUE(broker.exitStatus());
    EXPECT_TRUE(WIFEXITED(*broker.exitStatus()) && WEXITSTATUS(*broker.exitStatus()) == 0) << broker.output();
    EXPECT_TRUE(privateCopies().empty());
}

TEST_F(CoreLaunchBrokerSandbox, ServesTheSocketTheServiceManagerHoldsOneBrokerAfterAnother) {
    // Bound inside the sandbox, where the broker checks its name; held here as the service manager holds it.
    fs::remove(host(socketPath));
    int listener = -1;
    std::thread([&] {
        if (::unshare(CLONE_FS) == 0 && ::setns(sandbox_->mountNsFd(), CLONE_NEWNS) == 0)
            listener = tv_listen(socketPath.c_str());
    }).join();
    ASSERT_GE(listener, 0);
    fs::permissions(host(socketPath), fs::perms(0666));
    const auto activated = [&] {
        return &sandbox_->spawn({.argv = {core, "--launch-broker", "--idle-check", "500"},
                                 .environment = {{"LISTEN_FDS=1"}},
                                 .extraFds = {listener},
                                 .setListenPid = true});
    };
    auto* first = activated();
    auto app = client();
    const std::string serve = app->ask("launch serve serve");
    ASSERT_GT(corePid(serve), 0) << serve << first->output();
    // No LISTEN_ variable reaches a core: its environment is exactly PATH and LANG.
    EXPECT_EQ(entries(corePid(serve), "environ").size(), 2u);
    EXPECT_EQ(app->ask("end serve"), "ended");
    ASSERT_TRUE(netns::eventually([&] { return !first->running(); }, 5s)) << first->output();

    // A request while no broker runs waits on the socket, and the next broker answers it.
    app->tell("launch waiting serve");
    std::this_thread::sleep_for(500ms);
    auto* second = activated();
    const std::string waiting = app->answerTo("launch waiting serve");
    EXPECT_GT(corePid(waiting), 0) << waiting << second->output();
    EXPECT_TRUE(second->running());
    ::close(listener);
}

TEST_F(CoreLaunchBrokerSandbox, DoesNotStartWithoutATrustedSignature) {
    struct Case {
        const char* name;
        std::optional<std::string> team;
        const char* code;
    };
    const std::vector<Case> cases{
        {"unsigned", std::nullopt, "HELPER_RUNNING_VALIDITY_-67062"},
        {"a team that is no trusted team", "team-of-1", "HELPER_TRUSTED_SIGNATURE_REQUIRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installCore(c.team);
        fs::remove(host(socketPath));
        const auto result = sandbox_->run({core, "--launch-broker"});
        EXPECT_EQ(result.exitCode, 1) << result.describe();
        EXPECT_EQ(result.err, "Privileged launch service could not start.\n" + std::string(c.code) + "\n");
        EXPECT_TRUE(privateCopies().empty());
    }
}

// The connection is the application's, the request another process's: a caller that connects, forks, and becomes
// the installed application (same pid, same start time) while its child sends the request on the connection it
// kept. The request is not the application's and is closed unanswered.
TEST_F(CoreLaunchBrokerSandbox, ARequestSentByAnotherProcessThanTheOneConnectedIsClosedUnanswered) {
    auto& broker = startBroker();
    const std::string attacker = std::string(layout::prefix) + "/test-attacker";
    sandbox_->writeFile(attacker, readFile(TOVEK_BROKER_ATTACKER), 0755);
    Client attempt(*sandbox_, attacker, user().credentials(), {}, {application});
    EXPECT_EQ(attempt.firstLine(), "closed") << broker.output();
    EXPECT_TRUE(broker.running());
    // The application itself, asking on its own connection, is served.
    EXPECT_GT(corePid(client()->ask("launch own serve")), 0);
}

// The installed application, started with a library of the caller's for the dynamic loader: whatever the library
// does runs inside the program the broker would trust. Closed unanswered; the same program without it is served.
TEST_F(CoreLaunchBrokerSandbox, TheApplicationStartedWithALibraryOfTheCallersIsClosedUnanswered) {
    auto& broker = startBroker();
    for (const char* entry : {"LD_PRELOAD=/tmp/injected.so", "LD_LIBRARY_PATH=/tmp", "LD_AUDIT=/tmp/injected.so"}) {
        SCOPED_TRACE(entry);
        Client app(*sandbox_, application, user().credentials(), {entry});
        EXPECT_EQ(app.ask("launch core serve"), "closed") << broker.output();
    }
    EXPECT_GT(corePid(client()->ask("launch plain serve")), 0);
}

// The system's policy decides who gets a core: the user of the active session (here the rule that stands in for
// logind) at once; another user (a service account, an inactive or remote session) would need an administrator,
// which the broker cannot ask for: "HELPER_NOT_AUTHORIZED", answered, so the application can say why.
TEST_F(CoreLaunchBrokerSandbox, OnlyAUserThePolicyAllowsGetsACore) {
    auto& broker = startBroker();
    const netns::TestUser& other = sandbox_->users()[1];
    Client outside(*sandbox_, application, other.credentials());
    EXPECT_EQ(outside.ask("launch core serve"), "HELPER_NOT_AUTHORIZED") << broker.output();
    EXPECT_GT(corePid(client()->ask("launch core serve")), 0);
    // Once the policy allows that user too (polkit reloads its rules), the same program is served.
    policy_->allow({user().name, other.name});
    int round = 0;
    EXPECT_TRUE(netns::eventually([&] {
        return corePid(outside.ask("launch again" + std::to_string(++round) + " serve")) > 0;
    })) << broker.output();
}
