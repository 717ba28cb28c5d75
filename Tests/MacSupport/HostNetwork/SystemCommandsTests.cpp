#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupportTestSupport.hpp"

using namespace std::chrono_literals;
using tovek::CommandResult;
using tovek::SystemCommands;
using tovek::fixtures::macErrorCode;
using tovek::fixtures::ScratchFolder;

namespace {

CommandResult shell(const std::string& script) { return SystemCommands().run("/bin/sh", {"-c", script}); }

// The process whose pid a script wrote into `file` is gone: ended and reaped, not a zombie.
bool gone(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(SystemCommands, AResultCarriesTheStatusAndBothStreams) {
    struct Case {
        const char* script;
        CommandResult expected;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", {3, "out\nerr\n"}},
        {"echo only-error >&2", {0, "only-error\n"}},
        {"printf 'a\\377b'",
         {0,
          "a\xEF\xBF\xBD"
          "b"}},
        // The tool's path is its argv[0]; no search path, no shell of ours.
        {"printf '%s' \"$0\"", {0, "/bin/sh"}},
        {"read line; echo \"read:$?\"", {0, "read:1\n"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell(c.script), c.expected) << c.script;
    // Arguments are passed as they are, never re-split or expanded.
    EXPECT_EQ(SystemCommands().run("/bin/echo", {"a b", "$HOME", "'c'"}).output, "a b $HOME 'c'\n");
}

TEST(SystemCommands, AMissingToolThrowsTheLaunchError) {
    EXPECT_THROW(SystemCommands().run("/nonexistent/tool", {}), std::system_error);
}

TEST(SystemCommands, OutputUpToTheLimitIsKeptAndBeyondItStopsTheTool) {
    EXPECT_EQ(shell("head -c 65536 /dev/zero").output.size(), 65536u);
    EXPECT_EQ(macErrorCode([] { shell("head -c 102400 /dev/zero"); }), "COMMAND_OUTPUT");

    // The pipe is read while the tool runs: a tool that writes past the limit and then stays is stopped at
    // once, not at the time-out.
    ScratchFolder folder;
    auto pidFile = folder.path / "pid";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        macErrorCode([&] { shell("echo $$ > " + pidFile.string() + "; head -c 102400 /dev/zero; exec sleep 30"); }),
        "COMMAND_OUTPUT");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(gone(pidFile));
}

TEST(SystemCommands, ASlowToolTimesOutAfterSixSecondsAndIsReaped) {
    ScratchFolder folder;
    auto pidFile = folder.path / "pid";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(macErrorCode([&] { shell("echo $$ > " + pidFile.string() + "; exec sleep 10"); }), "TIMEOUT");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 6s);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(gone(pidFile));
}

TEST(SystemCommands, AToolThatIgnoresTheEndRequestIsKilled) {
    ScratchFolder folder;
    auto pidFile = folder.path / "pid";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        macErrorCode([&] { shell("trap '' TERM; echo $$ > " + pidFile.string() + "; while :; do sleep 0.05; done"); }),
        "TIMEOUT");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(gone(pidFile));
}
