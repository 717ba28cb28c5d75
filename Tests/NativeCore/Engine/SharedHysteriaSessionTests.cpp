/*
 * Tests how SharedHysteriaSession chooses between re-authenticating the session it has and opening
 * a fresh one, on a clock that moves only when a test moves it. Engine owns the runtime, the
 * shared object and the scripts; its factory turns the next script into a ScriptedSession, whose
 * waits run on that clock. A test starts a borrow, advances the time and reads the outcome as a
 * string, so pending, success and error codes compare alike. With no io thread, tasks progress
 * only while the test thread blocks on the runtime, which makes the timing repeatable.
 */
#include "NativeCore/Engine/SharedHysteriaSession.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

// A session whose re-authentication and connection take scripted times (on the manual clock) and answer as told.
struct ScriptedSession {
    std::string name;
    rt::Duration reuseDelay{0};
    bool reuseAnswer = true;
    rt::Duration connectDelay{0};
    std::optional<std::string> connectError;
    bool authenticated = false;
    bool closed = false;
    bool busy = false;

    rt::Awaitable<void> connect() {
        co_await rt::sleepFor(connectDelay);
        if (connectError) throw GuardError::server(*connectError);
        authenticated = true;
    }
    rt::Awaitable<bool> confirmReuse() {
        co_await rt::sleepFor(reuseDelay);
        co_return reuseAnswer;
    }
    void close() noexcept {
        closed = true;
        authenticated = false;
    }
    // connect() would set the flag even if close() came during its sleep, so closed has to be
    // checked as well.
    bool isAuthenticated() const noexcept { return authenticated && !closed; }
    bool hasBusinessUsers() { return busy; }
};
static_assert(ShareableHysteriaSession<ScriptedSession>);

using Shared = SharedHysteriaSession<ScriptedSession>;
using Ptr = std::shared_ptr<ScriptedSession>;

// The engine's side on a manual clock, driven from the test thread (no io thread: nothing runs between steps).
struct Engine {
    // Declared before runtime, whose initializer reads it; shared comes last because it needs the
    // runtime's executor, and so it is destroyed first.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 0, .timeSource = clock}};
    std::vector<ScriptedSession> fresh;  // what the next connections do, in order
    std::vector<Ptr> made;
    // Copies the script at index made.size(), so later changes to fresh don't reach a session
    // already made. One connection more than scripted makes at() throw.
    Shared shared{runtime.executor(), [this] {
                      auto session = std::make_shared<ScriptedSession>(fresh.at(made.size()));
                      made.push_back(session);
                      return session;
                  }};

    void run() { rt::blockOn(runtime, enginetest::settle(32)); }
    // Moves the clock in 10 ms steps, letting the tasks run after each.
    void advance(rt::Duration total) {
        // One big jump would make timers that belong in sequence come due together. Small steps
        // let a task start its next sleep close to the right time, as when a connection begins
        // only after the head start. A total that is not a multiple of 10 ms is rounded up.
        for (rt::Duration done{0}; done < total; done += 10ms) {
            clock->advance(10ms);
            run();
        }
    }
    rt::Task<Ptr> borrow() {
        auto task = rt::spawn(runtime.executor(), shared.borrow());
        run();
        return task;
    }
    static std::string outcome(const rt::Task<Ptr>& task) {
        if (!task.isFinished()) return "pending";
        if (task.error()) return testsupport::codeOf(task.error());
        return "ok";
    }
    // Meant for a borrow that has finished: the clock stands still during blockOn, so a pending
    // one would wait for time that never passes.
    Ptr value(const rt::Task<Ptr>& task) { return rt::blockOn(runtime, task.value()); }
    Ptr adopt(ScriptedSession script) {
        script.authenticated = true;
        auto session = std::make_shared<ScriptedSession>(std::move(script));
        shared.adopt(session);
        return session;
    }
};

TEST(SharedHysteriaSession, TheFirstBorrowConnectsAtOnceAndAQuickReauthenticationKeepsTheSession) {
    Engine e;
    e.fresh = {{.name = "A", .connectDelay = 100ms}};
    auto first = e.borrow();
    e.advance(90ms);
    EXPECT_EQ(Engine::outcome(first), "pending");
    e.advance(20ms);  // no 0.35 s head start without a session
    ASSERT_EQ(Engine::outcome(first), "ok");
    Ptr a = e.value(first);
    EXPECT_EQ(a->name, "A");
    EXPECT_FALSE(e.shared.isOpening());
    EXPECT_TRUE(e.shared.draining().empty());

    // Re-authenticated in 0.1 s: the same session; the fresh attempt was cancelled during its wait.
    a->reuseDelay = 100ms;
    auto again = e.borrow();
    e.advance(500ms);
    EXPECT_EQ(e.value(again), a);
    EXPECT_EQ(e.made.size(), 1u);
    EXPECT_TRUE(e.shared.draining().empty());

    // Two borrowers 10 ms apart share one attempt.
    a->close();
    // The factory has used index 0, so this script is index 1. The closed session can't be
    // re-authenticated, so the connection starts at once and is done at 200 ms; a 350 ms head
    // start would miss the 310 ms allowed here.
    e.fresh.push_back({.name = "B", .connectDelay = 200ms});
    auto one = e.borrow();
    e.advance(10ms);
    auto two = e.borrow();
    e.advance(300ms);
    EXPECT_EQ(e.value(one)->name, "B");
    EXPECT_EQ(e.value(two), e.value(one));
    EXPECT_EQ(e.made.size(), 2u);
}

TEST(SharedHysteriaSession, TheRaceOfTheReauthenticationAndAFreshConnection) {
    struct Case {
        std::string name;
        rt::Duration reuseDelay;
        bool reuseAnswer;
        ScriptedSession fresh;
        rt::Duration until;  // when the borrow has its outcome
        std::string outcome;
        std::string winner;  // "previous", "fresh" or ""
        bool drained;
    };
    // The fresh attempt begins 350 ms after the borrow, and each until lies 10 ms past the
    // deciding moment: 350 + 150 = 500 in the first case, 350 + 100 = 450 in the second, 350 + 50
    // = 400 in the third. In the last two the connection also fails at 400 ms, but the result
    // waits for the re-authentication at 1000 ms.
    const std::vector<Case> cases = {
        {"a slow reauthentication loses to a fresh connection",
         2s,
         true,
         {.connectDelay = 150ms},
         510ms,
         "ok",
         "fresh",
         true},
        {"a refused reauthentication still waits the head start",
         10ms,
         false,
         {.connectDelay = 100ms},
         460ms,
         "ok",
         "fresh",
         true},
        {"an authentication failure ends the race at once",
         2s,
         true,
         {.connectDelay = 50ms, .connectError = "HY2_AUTH_REJECTED"},
         410ms,
         "HY2_AUTH_REJECTED",
         "",
         false},
        {"another failure waits for the reauthentication, which wins",
         1s,
         true,
         {.connectDelay = 50ms, .connectError = "HY2_CONNECT_TIMEOUT"},
         1010ms,
         "ok",
         "previous",
         false},
        {"both failing: the fresh attempt's error",
         1s,
         false,
         {.connectDelay = 50ms, .connectError = "HY2_CONNECT_TIMEOUT"},
         1010ms,
         "HY2_CONNECT_TIMEOUT",
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        Ptr previous = e.adopt({.name = "previous", .reuseDelay = c.reuseDelay, .reuseAnswer = c.reuseAnswer});
        e.fresh = {c.fresh};
        auto borrowed = e.borrow();
        // Brackets the outcome: with an until of 510 ms the borrow must be pending at 490 ms and
        // decided by 520 ms.
        e.advance(c.until - 20ms);
        EXPECT_EQ(Engine::outcome(borrowed), "pending");
        e.advance(30ms);
        EXPECT_EQ(Engine::outcome(borrowed), c.outcome);
        if (c.winner == "previous") {
            EXPECT_EQ(e.value(borrowed), previous);
        }
        if (c.winner == "fresh") {
            EXPECT_EQ(e.value(borrowed), e.made.at(0));
        }
        EXPECT_EQ(e.shared.draining().size(), c.drained ? 1u : 0u);
        // The reauthentication's late answer closes nothing.
        e.advance(2s);
        EXPECT_FALSE(previous->closed);
    }
}

TEST(SharedHysteriaSession, AReplacedSessionDrainsTwoSecondsAndUntilItsUsersAreGone) {
    Engine e;
    Ptr old = e.adopt({.name = "old", .reuseDelay = 5s});
    old->busy = true;
    e.fresh = {{.name = "new", .connectDelay = 50ms}};
    auto borrowed = e.borrow();
    e.advance(410ms);
    ASSERT_EQ(Engine::outcome(borrowed), "ok");
    ASSERT_EQ(e.shared.draining().size(), 1u);
    // The replacement came at about 400 ms, so the old session has now drained some 1.91 s, and
    // 200 ms later some 2.11 s. Its 5 s re-authentication stays unanswered throughout.
    e.advance(1900ms);
    e.shared.closeIdleDraining();
    EXPECT_FALSE(old->closed);  // too young
    e.advance(200ms);
    e.shared.closeIdleDraining();
    EXPECT_FALSE(old->closed);  // still carries a stream
    old->busy = false;
    e.shared.closeIdleDraining();
    EXPECT_TRUE(old->closed);
    EXPECT_TRUE(e.shared.draining().empty());
}

TEST(SharedHysteriaSession, StopCancelsTheAttemptAndEveryLaterBorrow) {
    Engine e;
    e.fresh = {{.name = "A", .connectDelay = 1s}};
    auto borrowed = e.borrow();
    e.advance(100ms);
    // Only 100 ms of the 1 s connect have passed, so the attempt is stopped in flight. It began
    // without a head start, which is why made.at(0) exists.
    rt::Task<Ptr> attempt = e.shared.stop();
    e.run();
    EXPECT_EQ(Engine::outcome(borrowed), "cancelled");
    EXPECT_TRUE(e.made.at(0)->closed);
    EXPECT_EQ(e.shared.current(), nullptr);
    auto later = e.borrow();
    EXPECT_EQ(Engine::outcome(later), "cancelled");
}

}  // namespace
}  // namespace tovek
