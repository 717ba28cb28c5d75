// The serve session of the test core (the core program's CoreMain with scripted connection parts) against the
// test client, which plays the application as a sandbox's test user: the connection back and its checks, the
// watchdog it starts, status polls, the waits of the request loop, and every way a session ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "CNative/CoreSocket.h"
#include "CoreHost/CoreHostRig.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek::corehost {
namespace {

using namespace std::chrono_literals;
using Command = CoreRequest::Command;

// The session id of a process (field 6 of its stat).
pid_t sessionOf(pid_t pid) {
    const std::string stat = corehost::procFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    return session;
}

// The descriptors a process holds, with what each names.
std::map<int, std::string> descriptorsOf(pid_t pid) {
    std::map<int, std::string> held;
    std::error_code error;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        held[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), error).string();
    }
    return held;
}

class ServeSession : public CoreHostRig {
protected:
    // A core serving `client` whose connection arrived.
    netns::BackgroundProcess& connectedCore(ServeClient& client, CoreLaunch launch = {}) {
        auto& core = startCore(client, std::move(launch));
        const auto peer = client.accept();
        EXPECT_EQ(peer, core.pid());
        return core;
    }

    bool noWatchdogOf(pid_t core) {
        return netns::eventually([&] { return watchdogsOf(core).empty(); }, 5s);
    }

    bool noJournal() {
        const auto files = journalFiles();
        return std::none_of(files.begin(), files.end(),
                            [](const std::string& name) { return name.ends_with(".json"); });
    }
};

// Started by a caller in another working directory, with an argument 0 that names no file there, the session still
// starts its watchdog: the running image, in a session of its own, holding only /dev/null.
TEST_F(ServeSession, StartsItsWatchdogAnswersStatusPollsAndEndsAfterStop) {
    auto& client = startClient();
    auto& core = connectedCore(client, {.workingDirectory = "/"});
    std::vector<pid_t> watchdogs;
    ASSERT_TRUE(netns::eventually([&] { return !(watchdogs = watchdogsOf(core.pid())).empty(); }, 5s));
    ASSERT_EQ(watchdogs.size(), 1u);
    const pid_t watchdog = watchdogs[0];
    EXPECT_EQ(sessionOf(watchdog), watchdog);
    EXPECT_NE(sessionOf(watchdog), sessionOf(core.pid()));
    // The watchdog opens files of /proc for a moment while it checks its processes: what it holds is what stays.
    const std::map<int, std::string> nullOnly{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_TRUE(netns::eventually([&] { return descriptorsOf(watchdog) == nullOnly; }, 2s))
        << "the watchdog holds " << descriptorsOf(watchdog).size() << " descriptors";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(watchdog) + "/exe"),
              std::filesystem::read_symlink("/proc/" + std::to_string(core.pid()) + "/exe"));
    // "--watchdog", the journal's id, the serve process and its start time.
    const auto arguments = commandLineOf(watchdog);
    ASSERT_EQ(arguments.size(), 5u);
    EXPECT_TRUE(Uuid::parse(arguments[2]).has_value()) << arguments[2];
    EXPECT_EQ(arguments[2], Uuid::parse(arguments[2])->string());
    EXPECT_EQ(arguments[4], std::to_string(tv_process_start(core.pid())));

    for (int poll = 0; poll < 3; ++poll) {
        const auto answer = client.send(CoreRequest(Command::status));
        ASSERT_TRUE(answer.reply) << answer.error;
        EXPECT_EQ(answer.reply->status.phase, RuntimePhase::stopped);
        EXPECT_EQ(answer.reply->error, std::nullopt);
        EXPECT_EQ(answer.reply->coreProcessID, core.pid());
        std::this_thread::sleep_for(500ms);
    }
    const auto stopped = client.send(CoreRequest(Command::stop));
    ASSERT_TRUE(stopped.reply) << stopped.error;
    EXPECT_EQ(stopped.reply->status.phase, RuntimePhase::stopped);
    EXPECT_TRUE(client.closedWithin(3s));
    ASSERT_TRUE(endsWithin(core, 3s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 0) << core.output();
    EXPECT_TRUE(noWatchdogOf(core.pid()));  // it found no journal left to restore
    EXPECT_TRUE(noJournal());
}

// With nothing to guard (stopped, no journal) the session waits for requests as long as the application lives:
// a silence longer than the 15-second request wait does not end it.
TEST_F(ServeSession, AnIdleSessionOutlastsTheRequestWait) {
    auto& client = startClient();
    auto& core = connectedCore(client);
    ASSERT_TRUE(client.send(CoreRequest(Command::status)).reply);
    std::this_thread::sleep_for(17s);
    EXPECT_TRUE(core.running());
    const auto answer = client.send(CoreRequest(Command::status));
    ASSERT_TRUE(answer.reply) << answer.error;
    EXPECT_EQ(answer.reply->coreProcessID, core.pid());
}

// An application that goes while the session idles ends it within about a second, whether it was killed or only
// closed its connection; the core ends cleanly and its watchdog with it.
TEST_F(ServeSession, EndsWhenTheApplicationGoes) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "closed");
        auto& client = startClient();
        auto& core = connectedCore(client);
        ASSERT_TRUE(client.send(CoreRequest(Command::status)).reply);
        const auto gone = std::chrono::steady_clock::now();
        if (killed) {
            client.kill();
        } else {
            client.close();
        }
        ASSERT_TRUE(endsWithin(core, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - gone, 3s);
        EXPECT_EQ(exitOf(*core.exitStatus()), 0) << core.output();
        EXPECT_TRUE(noWatchdogOf(core.pid()));
        EXPECT_TRUE(noJournal());
    }
}

// A session whose watchdog cannot start answers exactly one request, with the launch failure (and its trace step
// when the request names an attempt), and ends without a host: nothing of the network was touched.
TEST_F(ServeSession, WithoutAWatchdogTheFirstRequestIsAnsweredWithTheLaunchFailure) {
    auto& client = startClient();
    auto& core = connectedCore(client, {.withoutDevices = true});
    CoreRequest start = startRequest();
    const auto answer = client.send(start);
    ASSERT_TRUE(answer.reply) << answer.error;
    EXPECT_EQ(answer.reply->error, "CORE_OPERATION_FAILED_WATCHDOG_LAUNCH");
    EXPECT_EQ(answer.reply->status.phase, RuntimePhase::stopped);
    ASSERT_TRUE(answer.reply->attempt);
    EXPECT_EQ(answer.reply->attempt->id, *start.attemptID);
    EXPECT_EQ(answer.reply->attempt->revision, 1);
    const auto& event = answer.reply->attempt->first;
    ASSERT_TRUE(event);
    EXPECT_EQ(event->step, TraceStep::watchdog);
    EXPECT_EQ(event->layer, TraceLayer::core);
    EXPECT_EQ(event->outcome, TraceOutcome::failed);
    EXPECT_TRUE(client.closedWithin(3s));
    ASSERT_TRUE(endsWithin(core, 5s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 1) << core.output();
    EXPECT_EQ(networkDump(), before);
    EXPECT_EQ(resolvConf(), resolvBefore);
    EXPECT_TRUE(noJournal());
}

// The checks before a session: another user's application, a start time that is not the application's, a socket
// path too long for an address. Each ends the core with 1, unconnected and without a reply.
TEST_F(ServeSession, RefusesAnApplicationThatIsNotTheOneNamed) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const ServeClient&)> arguments;
        bool connects;
    };
    const std::vector<Case> cases{
        {"another user",
         [&](const ServeClient& client) {
             return std::vector<std::string>{client.socket(), std::to_string(sandbox->users()[1].uid),
                                             std::to_string(client.pid()), std::to_string(client.start())};
         },
         false},
        {"another start time",
         [](const ServeClient& client) {
             return std::vector<std::string>{client.socket(), std::to_string(client.uid()),
                                             std::to_string(client.pid()), std::to_string(client.start() + 1)};
         },
         false},
        {"a path of 104 bytes",
         [](const ServeClient& client) {
             return std::vector<std::string>{"/tmp/tvmac-" + std::string(93, 'a'), std::to_string(client.uid()),
                                             std::to_string(client.pid()), std::to_string(client.start())};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& client = startClient();
        auto& core = startCore(client, {.arguments = c.arguments(client)});
        ASSERT_TRUE(endsWithin(core, 10s));
        EXPECT_EQ(exitOf(*core.exitStatus()), 1) << core.output();
        EXPECT_EQ(core.output(), "");
        const auto peer = client.accept(1s);
        EXPECT_EQ(peer.has_value(), c.connects);
        if (peer) {
            EXPECT_TRUE(client.closedWithin(2s));
        }
        EXPECT_TRUE(watchdogsOf(core.pid()).empty());
    }
}

// A user who names their own application and session folder but swaps the socket, or the folder, for a link to
// another user's after the launch: the core never reaches the other user's listening socket.
TEST_F(ServeSession, ALinkSwappedIntoTheSessionPathLeadsTheCoreNowhere) {
    struct Case {
        const char* name;
        std::function<void(const std::string& own, const std::string& victims)> swap;
    };
    const std::vector<Case> cases{
        {"the socket for a link to the victim's",
         [&](const std::string& own, const std::string& victims) {
             const std::string path = sandbox->hostPath(own);
             std::filesystem::remove(path);
             std::filesystem::create_symlink(victims, path);
         }},
        {"the folder for a link to the victim's",
         [&](const std::string& own, const std::string& victims) {
             const std::string folder = sandbox->hostPath(std::filesystem::path(own).parent_path().string());
             std::filesystem::remove_all(folder);
             std::filesystem::create_symlink(std::filesystem::path(victims).parent_path(), folder);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& victim = startClient(0);
        auto& attacker = startClient(1);
        c.swap(attacker.socket(), victim.socket());
        auto& core = startCore(attacker);
        ASSERT_TRUE(endsWithin(core, 10s));
        EXPECT_EQ(exitOf(*core.exitStatus()), 1) << core.output();
        EXPECT_FALSE(victim.accept(1s).has_value());
        EXPECT_TRUE(watchdogsOf(core.pid()).empty());
    }
}

}  // namespace
}  // namespace tovek::corehost
