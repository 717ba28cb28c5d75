// Nothing of a run may outlive it: not after a normal end, an exception, or SIGKILL of the owner;
// and a new run removes what dead runs left, never what live ones own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Harness/Cleanup.hpp"
#include "Harness/GTest.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;

namespace {

std::vector<std::string> namespacesStartingWith(const std::string& prefix) {
    auto names = detail::listNamespaces();
    names.erase(std::remove_if(names.begin(), names.end(), [&](const auto& name) { return !name.starts_with(prefix); }),
                names.end());
    return names;
}

bool hostLinkExists(const std::string& name) { return std::filesystem::exists("/sys/class/net/" + name); }

// What a run built, as the checks after its end need it.
struct Built {
    std::string prefix;
    std::string hostLink;
    pid_t server = -1;
    pid_t guardian = -1;
    std::filesystem::path scratch;
};

// A run with namespaces, a veth between them, one to the host, a TUN, a background server and a scratch folder with
// a file in it.
Built build(NetnsRun& run, std::optional<Tun>& tun) {
    auto& a = run.addNamespace("a");
    auto& b = run.addNamespace("b");
    run.connect(a, b);
    auto host = run.connectToHost(a);
    tun.emplace(a.createTun("utun3"));
    auto& server = a.spawn({"sleep", "60"});
    const auto scratch = run.scratchFolder("files");
    std::ofstream(scratch / "left.txt") << "a run's file\n";
    return {run.prefix(), host.nameInB, server.pid(), run.guardianPid(), scratch};
}

void expectAllGone(const Built& built) {
    EXPECT_TRUE(eventually([&] { return namespacesStartingWith(built.prefix).empty(); }))
        << "left: " << ::testing::PrintToString(namespacesStartingWith(built.prefix));
    EXPECT_TRUE(eventually([&] { return !hostLinkExists(built.hostLink); })) << built.hostLink;
    EXPECT_TRUE(eventually([&] { return !detail::processAlive(built.server); })) << "server " << built.server;
    EXPECT_TRUE(eventually([&] { return !detail::processAlive(built.guardian); })) << "guardian " << built.guardian;
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(built.scratch); })) << built.scratch;
}

TEST(NetnsCleanup, UnwindingTheRunRemovesEverything) {
    TOVEK_REQUIRE_NETNS();
    Built built;
    std::optional<Tun> tun;  // outlives the run: it keeps the namespace itself alive, though unnamed
    try {
        NetnsRun run;
        built = build(run, tun);
        ASSERT_EQ(namespacesStartingWith(built.prefix).size(), 2u);
        ASSERT_TRUE(hostLinkExists(built.hostLink));
        EXPECT_LE(built.hostLink.size(), 15u);
        throw std::runtime_error("test body failed");
    } catch (const std::runtime_error&) {
    }
    // The destructor itself removes and reaps; no polling needed for what it owns.
    EXPECT_TRUE(namespacesStartingWith(built.prefix).empty());
    EXPECT_FALSE(hostLinkExists(built.hostLink));
    EXPECT_EQ(::kill(built.server, 0), -1);
    expectAllGone(built);
}

// Kills and reaps a forked child however the test ends.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Reads one line from `fd` within `timeout`.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 || ::read(fd, &c, 1) != 1) {
            break;
        }
        line += c;
    }
    return line;
}

TEST(NetnsCleanup, GuardianRemovesTheRunOfAKilledProcess) {
    TOVEK_REQUIRE_NETNS();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    Child owner{::fork()};
    ASSERT_GE(owner.pid, 0);
    if (owner.pid == 0) {
        // The owner: builds a run, says what it built, and waits to be killed with everything in place.
        ::close(report[0]);
        std::string line;
        try {
            NetnsRun run;
            std::optional<Tun> tun;
            auto built = build(run, tun);
            line = built.prefix + " " + built.hostLink + " " + std::to_string(built.server) + " " +
                   std::to_string(built.guardian) + " " + built.scratch.string() + "\n";
            [[maybe_unused]] auto written = ::write(report[1], line.data(), line.size());
            for (;;) {
                ::pause();
            }
        } catch (const std::exception& error) {
            line = std::string("error ") + error.what() + "\n";
            [[maybe_unused]] auto written = ::write(report[1], line.data(), line.size());
        }
        ::_exit(1);
    }
    ::close(report[1]);
    auto line = readLine(report[0], 10s);
    ::close(report[0]);
    Built built;
    std::string scratch;
    std::istringstream(line) >> built.prefix >> built.hostLink >> built.server >> built.guardian >> scratch;
    built.scratch = scratch;
    ASSERT_TRUE(detail::parseRunName(built.prefix)) << "owner reported: " << line;
    ASSERT_TRUE(std::filesystem::exists(built.scratch / "left.txt")) << built.scratch;
    ASSERT_EQ(namespacesStartingWith(built.prefix).size(), 2u);
    ASSERT_TRUE(hostLinkExists(built.hostLink));

    ASSERT_EQ(::kill(owner.pid, SIGKILL), 0);
    ::waitpid(owner.pid, nullptr, 0);
    owner.pid = -1;
    expectAllGone(built);
}

// Makes a namespace by hand, as a crashed run would have left it; removes it however the test ends.
// A stale one is fair game for every starting run, including those of test programs running in
// parallel, which may take it even while `ip netns add` is still making it.
struct HandMadeNamespace {
    enum Kind { Kept, Stale };
    std::string name;
    HandMadeNamespace(std::string n, Kind kind) : name(std::move(n)) {
        auto result = runCommand({ipPath(), "netns", "add", name});
        if (kind == Kept && !result.ok()) {
            throw HarnessError(result.describe());
        }
    }
    ~HandMadeNamespace() { runCommand({ipPath(), "netns", "delete", name}); }
    bool exists() const { return std::filesystem::exists("/run/netns/" + name); }
};

TEST(NetnsCleanup, StartSweepsDeadRunsAndSparesLiveOnes) {
    TOVEK_REQUIRE_NETNS();
    Child dead{::fork()};
    if (dead.pid == 0) {
        ::_exit(0);
    }
    ASSERT_GT(dead.pid, 0);
    ::waitpid(dead.pid, nullptr, 0);
    pid_t deadPid = std::exchange(dead.pid, -1);
    Child alive{::fork()};
    if (alive.pid == 0) {
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(alive.pid, 0);

    NetnsRun earlier;  // a live run of this very process
    auto& kept = earlier.addNamespace("kept");

    const auto self = std::to_string(::getpid());
    HandMadeNamespace ofDeadOwner("tvk" + std::to_string(deadPid) + "x0-stale", HandMadeNamespace::Stale);
    HandMadeNamespace ofLiveOwner("tvk" + std::to_string(alive.pid) + "x0-alive", HandMadeNamespace::Kept);
    // Our pid but no run of ours: left by an earlier process that had the same pid.
    HandMadeNamespace ofOurPid("tvk" + self + "x999999-old", HandMadeNamespace::Kept);
    HandMadeNamespace notAHarnessName("tvk" + self + "-foreign", HandMadeNamespace::Kept);
    // Scratch folders go by the same rule.
    const std::filesystem::path deadFolder = "/tmp/tvk" + std::to_string(deadPid) + "x0-stale";
    const std::filesystem::path liveFolder = "/tmp/tvk" + std::to_string(alive.pid) + "x0-alive";
    for (const auto& folder : {deadFolder, liveFolder}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "left.txt") << "a run's file\n";
    }
    const auto keptFolder = earlier.scratchFolder("kept");

    NetnsRun later;
    EXPECT_NE(later.prefix(), earlier.prefix());
    EXPECT_FALSE(ofDeadOwner.exists());
    EXPECT_FALSE(ofOurPid.exists());
    EXPECT_TRUE(ofLiveOwner.exists());
    EXPECT_TRUE(notAHarnessName.exists());
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + kept.name()));
    EXPECT_FALSE(std::filesystem::exists(deadFolder));
    EXPECT_TRUE(std::filesystem::exists(liveFolder / "left.txt"));
    EXPECT_TRUE(std::filesystem::exists(keptFolder));
    std::filesystem::remove_all(liveFolder);

    // Ending one run leaves the other's namespaces alone.
    later.addNamespace("kept");
    later.teardown();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + kept.name()));
    EXPECT_TRUE(std::filesystem::exists(keptFolder));
    EXPECT_TRUE(namespacesStartingWith(later.prefix()).empty());
}

}  // namespace
