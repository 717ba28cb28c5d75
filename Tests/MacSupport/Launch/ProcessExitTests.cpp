// The process exit watch over real children (/bin/sh, /bin/sleep): statuses, the time-out bounds, time-outs and
// cancellations that terminate and reap the child, and a child that is never started.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/ProcessExit.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<platform::ChildProcess> shell(const std::string& script) {
    return std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = "/bin/sh", .arguments = {"-c", script}});
}

// Whether the pid is gone altogether (reaped: not even a zombie), within two seconds.
bool goneSoon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct Fixture : ::testing::Test {
    rt::Runtime runtime{{.ioThreads = 2}};
    std::int32_t run(const std::shared_ptr<platform::ChildProcess>& child, double timeout) {
        return rt::blockOn(runtime, ProcessExit::run(child, timeout));
    }
};

}  // namespace

using ProcessExitTest = Fixture;

TEST_F(ProcessExitTest, ReturnsTheExitCodeOrTheSignal) {
    EXPECT_EQ(run(shell("exit 3"), 5), 3);
    EXPECT_EQ(run(shell("exit 0"), 300), 0);  // the largest time-out
    EXPECT_EQ(run(shell("kill -9 $$"), 5), 9);
    // Standard streams and the environment are the caller's to set.
    auto child = std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = "/bin/sh",
                                        .arguments = {"-c", "test \"$ONLY\" = yes && test -z \"$HOME\""},
                                        .environment = std::vector<std::string>{"ONLY=yes"}});
    EXPECT_EQ(run(child, 5), 0);
}

// The programs ignore SIGPIPE; their children get its default action back (a shell cannot undo a signal ignored
// on entry), so a child writing into a closed pipe ends as it would from a terminal.
TEST_F(ProcessExitTest, AChildOfAProgramIgnoringSIGPIPEGetsItsDefaultAction) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto status = run(shell("kill -PIPE $$; exit 0"), 5);
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(status, SIGPIPE);
}

TEST_F(ProcessExitTest, TimeOutsOutsideTheBoundsStartNothing) {
    for (double timeout :
         {0.0, -1.0, 300.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto child = shell("exit 0");
        try {
            run(child, timeout);
            ADD_FAILURE() << timeout;
        } catch (const MacError& e) {
            EXPECT_EQ(e, MacError::invalid("PROCESS_TIMEOUT")) << timeout;
        }
        EXPECT_FALSE(child->started()) << timeout;
    }
}

TEST_F(ProcessExitTest, AChildBeyondItsTimeOutIsTerminatedAndReaped) {
    // It ignores nothing: SIGTERM ends it, and its end after the time-out changes no outcome.
    auto child = std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = "/bin/sleep", .arguments = {"30"}});
    const auto began = std::chrono::steady_clock::now();
    try {
        run(child, 0.3);
        ADD_FAILURE() << "no time-out";
    } catch (const MacError& e) {
        EXPECT_EQ(e, MacError::timeout());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    ASSERT_TRUE(child->started());
    EXPECT_TRUE(goneSoon(child->pid()));
    EXPECT_EQ(child->reap(), SIGTERM);
}

TEST_F(ProcessExitTest, ACancelledCallerTerminatesAndReapsTheChild) {
    auto child = std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = "/bin/sleep", .arguments = {"30"}});
    auto task = rt::spawn(runtime.executor(), ProcessExit::run(child, 60));
    for (int i = 0; i < 200 && !child->started(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(child->started());
    task.cancel();
    EXPECT_THROW(rt::blockOn(runtime, task.value()), rt::CancellationError);
    EXPECT_TRUE(goneSoon(child->pid()));
}

TEST_F(ProcessExitTest, ACallerCancelledBeforeTheLaunchNeverStartsTheChild) {
    auto child = shell("exit 0");
    auto body = [child]() -> rt::Awaitable<std::int32_t> {
        rt::currentTask()->cancel();
        co_return co_await ProcessExit::run(child, 5);
    };
    EXPECT_THROW(rt::blockOn(runtime, body()), rt::CancellationError);
    EXPECT_FALSE(child->started());
}

TEST_F(ProcessExitTest, AMissingExecutableIsTheStartError) {
    auto child =
        std::make_shared<platform::ChildProcess>(platform::ChildProcess::Options{.executable = "/nonexistent/tool"});
    try {
        run(child, 5);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(child->started());
}

// The application blocks its quit signals in every thread (they wait for its signalfd); a child it starts must not
// inherit that mask, or a SIGTERM meant to stop the tool would wait forever.
TEST(ProcessExitSignals, AChildStartsWithNoSignalBlockedWhateverItsParentBlocks) {
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGHUP);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &quit, &before), 0);
    {
        rt::Runtime blocked{{.ioThreads = 1}};  // its threads inherit the mask
        EXPECT_EQ(rt::blockOn(blocked, ProcessExit::run(shell("kill -TERM $$; exit 0"), 5)), SIGTERM);
        EXPECT_EQ(rt::blockOn(blocked, ProcessExit::run(shell("kill -HUP $$; exit 0"), 5)), SIGHUP);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
