// The administrator-authorised launch against stand-ins for pkexec (shell scripts: the real pkexec is never run
// here; the setuid stub runs in the sandbox tests): the stage and status of each way the prompt ends, the trace
// event, a core that ran and ended at once, cancellation while the prompt is open, and the two quoting functions.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Launch/AdministratorAuthorization.hpp"
#include "MacSupport/Launch/ProcessExit.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether `done` holds within two seconds.
template <class Condition>
bool soon(Condition done) {
    for (int i = 0; i < 200 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return done();
}

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
}

struct AdministratorLaunch : ::testing::Test {
    fixtures::ScratchFolder folder{"tv-admin-"};
    fs::path pkexec = folder.path / "pkexec";
    fs::path core = folder.path / "TovekCore";
    fs::path seen = folder.path / "seen";
    rt::Runtime runtime{{.ioThreads = 2}};

    void SetUp() override {
        // The core notes its arguments, then waits a little, as a core connecting back would.
        writeScript(core, "echo \"$@\" > " + seen.string() + "\nsleep 0.3");
    }

    // The launch's error code ("none" on success) and the trace event it recorded.
    std::pair<std::string, std::optional<AttemptEvent>> launch() {
        auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
        const std::string code = fixtures::macErrorCode([&] {
            rt::blockOn(runtime, AttemptTrace::bind(trace, NativeAdministratorAuthorization::launch(
                                                               core, {"--serve", "/tmp/x", "501"}, pkexec.string())));
        });
        const auto snapshot = trace->snapshot();
        return {code, snapshot.first};
    }
};

}  // namespace

TEST_F(AdministratorLaunch, EachEndOfThePromptHasItsStageStatusAndCode) {
    struct Case {
        const char* name;
        std::optional<std::string> pkexecBody;  // absent: no pkexec at all
        const char* code;
        TraceStep step;
        TraceOutcome outcome;
        std::int64_t status;
    };
    const std::vector<Case> cases{
        {"dismissed", "sleep 0.1; exit 126", "ADMIN_CANCELLED", TraceStep::authorizationRights, TraceOutcome::cancelled,
         -60006},
        {"not authorised", "exit 127", "ADMIN_AUTHORIZATION_FAILED", TraceStep::authorizationRights,
         TraceOutcome::failed, -60005},
        {"another end", "kill -9 $$", "ADMIN_AUTHORIZATION_FAILED", TraceStep::authorizationRights,
         TraceOutcome::failed, -60005},
        {"no pkexec", std::nullopt, "ADMIN_AUTHORIZATION_FAILED", TraceStep::authorizationCreate, TraceOutcome::failed,
         -60008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pkexec);
        if (c.pkexecBody) writeScript(pkexec, *c.pkexecBody);
        const auto [code, event] = launch();
        EXPECT_EQ(code, c.code);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->step, c.step);
        EXPECT_EQ(event->outcome, c.outcome);
        ASSERT_TRUE(event->cause);
        EXPECT_EQ(event->cause->domain, TraceDomain::osStatus);
        EXPECT_EQ(event->cause->number, c.status);
        EXPECT_FALSE(fs::exists(seen));
    }
}

TEST_F(AdministratorLaunch, SucceedsOnceTheChildBecomesTheCoreAndReapsIt) {
    writeScript(pkexec, "sleep 0.1; exec \"$@\"");
    const auto [code, event] = launch();
    EXPECT_EQ(code, "none");
    EXPECT_FALSE(event);  // nothing recorded on success
    // The core got the argument vector as it was given, no shell in between.
    EXPECT_TRUE(soon([&] { return fs::exists(seen) && fs::file_size(seen) > 0; }));
    std::ifstream in(seen);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "--serve /tmp/x 501");

    // A core that ran and ended before it was seen has still been started; once it ends it is reaped.
    writeScript(core, "exit 0");
    const auto attempt = NativeAdministratorAuthorization::authorizedLaunch(core, {}, pkexec.string());
    EXPECT_EQ(attempt.status, 0);
    EXPECT_EQ(attempt.stage, 3);
    ASSERT_TRUE(attempt.child);
    const pid_t pid = attempt.child->pid();
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        ProcessExit::reapWhenEnded(executor, attempt.child);
    }());
    EXPECT_TRUE(soon([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(AdministratorLaunch, ACancelledCallerWaitsForTheAnswerAndThenFailsAsCancelled) {
    writeScript(pkexec, "sleep 0.5; exec \"$@\"");
    auto task =
        rt::spawn(runtime.executor(), NativeAdministratorAuthorization::launch(core, {"--serve"}, pkexec.string()));
    std::this_thread::sleep_for(100ms);
    const auto cancelled = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, task.value()); }), "cancelled");
    // The prompt was answered first (and the core started all the same).
    EXPECT_GE(std::chrono::steady_clock::now() - cancelled, 300ms);
    EXPECT_TRUE(soon([&] { return fs::exists(seen); }));
}

TEST(AuthorizationShell, QuotesForTheShellAndForAppleScript) {
    EXPECT_EQ(AuthorizationShell::quote("it's"), "'it'\\''s'");
    EXPECT_EQ(AuthorizationShell::quote(""), "''");
    EXPECT_EQ(AuthorizationShell::appleScript("a \\\" b"),
              "do shell script \"a \\\\\\\" b\" with administrator privileges");
    EXPECT_EQ(AuthorizationShell::appleScript("plain"), "do shell script \"plain\" with administrator privileges");
}
