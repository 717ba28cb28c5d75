// System tools run to their end from blocking code: status and bounded output, the fixed environment, a tool that
// outlives its limit or its caller's cancellation (stopped and reaped), a tool that ignores SIGTERM, and one that
// cannot be started.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "MacSupport/Launch/ToolCommand.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
using namespace std::chrono_literals;

namespace {

tool::Result shell(const std::string& script, const tool::Options& options = {}) {
    return tool::run("/bin/sh", {"-c", script}, options);
}

// Whether the process whose pid is written in `file` is gone altogether, not even a zombie.
bool reaped(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    return (in >> pid) && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(ToolCommand, GivesTheStatusAndTheBoundedOutput) {
    const auto answer = shell("echo enabled; exit 3");
    EXPECT_EQ(answer.status, 3);
    EXPECT_EQ(answer.output, "enabled\n");
    EXPECT_EQ(shell("head -c 100000 /dev/zero", {.outputLimit = 10}).output, std::string(10, '\0'));
    // Nothing of the caller's environment but a PATH and the C locale.
    ::setenv("TOVEK_TOOL_PROBE", "leak", 1);
    EXPECT_EQ(shell("echo \"$TOVEK_TOOL_PROBE|$LC_ALL|$PATH\"").output, "|C|/usr/sbin:/usr/bin:/sbin:/bin\n");
    ::unsetenv("TOVEK_TOOL_PROBE");
    // A descendant that keeps the output open does not hold up the end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shell("sleep 5 & echo started").output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ToolCommand, StopsAndReapsAToolPastItsLimitOrCancelled) {
    fixtures::ScratchFolder folder("tv-tool-");
    const auto pid = folder.path / "pid";
    auto start = std::chrono::steady_clock::now();
    try {
        shell("echo $$ > " + pid.string() + "; exec sleep 30", {.limit = 300ms});
        ADD_FAILURE() << "no time-out";
    } catch (const MacError& error) {
        EXPECT_EQ(error, MacError::timeout());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(reaped(pid));

    // One that ignores SIGTERM gets SIGKILL a second later.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(fixtures::macErrorCode([] { shell("trap '' TERM; while :; do sleep 0.05; done", {.limit = 200ms}); }),
              "TIMEOUT");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);

    rt::CancelFlag flag;
    std::thread raise([&] {
        std::this_thread::sleep_for(200ms);
        flag.cancel();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(fixtures::macErrorCode([&] { shell("echo $$ > " + pid.string() + "; exec sleep 30", {.flag = &flag}); }),
              "cancelled");
    raise.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(reaped(pid));
}

TEST(ToolCommand, AToolThatCannotStartThrowsItsReason) {
    try {
        tool::run("/nonexistent/systemctl", {}, {});
        ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}
