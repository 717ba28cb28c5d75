/*
 * Checks how the tunnel controller turns core replies, errors and the passing of time into a
 * phase, published statuses and further requests. Most tests build a rig, queue outcomes for a
 * command on the scripted client, then either step the manual clock so a poll goes out or spawn
 * one of the controller's operations, and compare the phase, the request counts and what the
 * operation threw. An outcome has to be queued before the step that sends its request, because a
 * command with no script left is answered from the fallbacks or with a plain connected reply. The
 * last two tests build their own runtime: one needs the usage sink that the rig ignores, the other
 * a release executor and real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ControllerRig.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek::controllertest {
namespace {

// What a table row exercises. A poll has no call of its own and is set off by the clock; the
// others are spawned as tasks, and stop reaches the client through disconnect() rather than
// through a request.
enum class Operation { poll, diagnostic, select, catalogue, resume, stop, sleep };

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added; the return after it serves values outside the enumeration.
const char* nameOf(Operation operation) {
    switch (operation) {
        case Operation::poll:
            return "poll";
        case Operation::diagnostic:
            return "diagnostic";
        case Operation::select:
            return "select";
        case Operation::catalogue:
            return "catalogue";
        case Operation::resume:
            return "resume";
        case Operation::stop:
            return "stop";
        case Operation::sleep:
            return "sleep";
    }
    return "?";
}

// One row: the operation, the client's answer by name, and the state expected afterwards. The
// thrown code is compared only where the operation has a task, so in poll rows it is not looked
// at.
struct BusyOrGone {
    Operation operation;
    const char* outcome;  // "busy", "busy reply", "gone", "error reply"
    std::string thrown;   // what the operation ends with
    TunnelPhase phase;    // afterwards
    bool failureText;     // `failure` set
    int closes;           // the client closed
    bool pollsOn;         // a status request goes out 2 s later
};

// Turns a row's outcome name into a client outcome. "busy" and "gone" are thrown by the request,
// while "busy reply" and the error reply are returned normally with a code inside. Every name but
// the first three gives the error reply, so a new kind of outcome needs its own branch here.
Outcome outcomeNamed(std::string_view name) {
    if (name == "busy") return busy();
    if (name == "busy reply") return reply(RuntimePhase::connected, "IPC_BUSY");
    if (name == "gone") return gone();
    return reply(RuntimePhase::connected, "CORE_OPERATION_FAILED_LINE_DOWN");
}

// A busy client and a core that is gone, by operation, on a connected tunnel whose status polling runs. A busy
// status reply counts as the client's busy error: dropped, nothing published, polling goes on.
TEST(TunnelController, BusyAndGoneByOperation) {
    using enum TunnelPhase;
    // A poll that finds the core gone or reporting an error fails the tunnel and closes the
    // client. Select, catalogue, resume and diagnostic hand the error to their caller and leave
    // the phase and the polling alone. Sleep throws nothing: an error reply makes the phase failed
    // without a failure text, and polling goes on. A stop that cannot disconnect both throws and
    // fails the tunnel, but does not close the client.
    const std::vector<BusyOrGone> table = {
        {Operation::poll, "busy", "none", connected, false, 0, true},
        {Operation::poll, "busy reply", "none", connected, false, 0, true},
        {Operation::poll, "gone", "none", failed, true, 1, false},
        {Operation::poll, "error reply", "none", failed, true, 1, false},
        {Operation::select, "busy", "IPC_BUSY", connected, false, 0, true},
        {Operation::select, "gone", "IPC_DISCONNECTED", connected, false, 0, true},
        {Operation::select, "error reply", "CORE_OPERATION_FAILED_LINE_DOWN", connected, false, 0, true},
        {Operation::catalogue, "busy", "IPC_BUSY", connected, false, 0, true},
        {Operation::catalogue, "gone", "IPC_DISCONNECTED", connected, false, 0, true},
        {Operation::catalogue, "error reply", "CORE_OPERATION_FAILED_LINE_DOWN", connected, false, 0, true},
        {Operation::resume, "busy", "IPC_BUSY", connecting, false, 0, true},
        {Operation::resume, "gone", "IPC_DISCONNECTED", connecting, false, 0, true},
        {Operation::diagnostic, "gone", "IPC_DISCONNECTED", connected, false, 0, true},
        {Operation::sleep, "gone", "none", connected, false, 0, true},
        {Operation::sleep, "error reply", "none", failed, false, 0, true},
        {Operation::stop, "gone", "IPC_DISCONNECTED", failed, true, 0, false},
    };
    // Each row gets a rig of its own, so neither a leftover script nor a failed phase reaches the
    // next row.
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(nameOf(row.operation)) + " / " + row.outcome);
        ControllerRig rig;
        rig.connect();
        if (row.operation == Operation::resume) {
            // A recovering line that waits for a manual resume: the only state resume() sends in.
            Outcome recovering = reply(RuntimePhase::recovering);
            recovering.reply->status.requiresManualResume = true;
            rig.client->script(Command::status, recovering);
            // The poll due at 2 s carries the recovering status in. It maps to connecting, which
            // is why the resume rows expect that phase afterwards.
            rig.advance(2s);
            ASSERT_TRUE(rig.controller->isRecovering());
        }
        // Taken after the setup, so that the poll made for the resume rows is not counted as
        // something the operation published.
        const TunnelPhase before = rig.controller->phase();
        const auto statusesBefore = rig.statuses.size();
        const Outcome outcome = outcomeNamed(row.outcome);
        // Stays empty in the poll rows; the check after the switch relies on that to skip the
        // thrown code.
        rt::Task<void> task;
        switch (row.operation) {
            case Operation::poll:
                rig.client->script(Command::status, outcome);
                rig.advance(2s);
                break;
            case Operation::diagnostic: {
                rig.client->script(Command::beginDiagnostic, outcome);
                // The wrapper drops the reply, which gives this case the same Task<void> as the
                // others. It captures the rig by reference, so the task has to end before the rig
                // goes.
                auto body = [&rig]() -> rt::Awaitable<void> {
                    co_await rig.controller->diagnosticReply(Command::beginDiagnostic, Uuid::random(), "a",
                                                             std::nullopt);
                };
                task = rig.run(body);
                break;
            }
            case Operation::select:
                rig.client->script(Command::select, outcome);
                task = rig.run(rig.controller->selectNode("a", ControllerRig::plan()));
                break;
            case Operation::catalogue:
                rig.client->script(Command::catalogue, outcome);
                task = rig.run(rig.controller->updateCatalogue(ControllerRig::plan()));
                break;
            case Operation::resume:
                rig.client->script(Command::resume, outcome);
                task = rig.run(rig.controller->resume());
                break;
            case Operation::sleep:
                rig.client->script(Command::suspend, outcome);
                task = rig.run(rig.controller->power(Command::suspend));
                break;
            case Operation::stop:
                // disconnect() does not read the scripts, so only the error part of the outcome is
                // used; a reply given here would have no effect.
                rig.client->disconnectError = outcome.error;
                task = rig.run(rig.controller->stopRecovery());
                break;
        }
        if (task) {
            // The clock has not moved since the task was spawned, so this also shows that none of
            // these outcomes leads to a timed retry.
            ASSERT_TRUE(task.isFinished());
            EXPECT_EQ(outcomeOf(task), row.thrown);
        }
        EXPECT_EQ(rig.controller->phase(), row.phase);
        EXPECT_EQ(rig.controller->failure().has_value(), row.failureText);
        EXPECT_EQ(rig.client->closes, row.closes);
        // A poll that fails the tunnel adds an interrupted event, and it has to be both in the
        // stored runtime status and in the copy handed to onStatus.
        if (row.operation == Operation::poll && row.failureText) {
            ASSERT_FALSE(rig.controller->runtime().events.empty());
            EXPECT_EQ(rig.controller->runtime().events.back().code, GuardEvent::interrupted);
            EXPECT_EQ(rig.statuses.back().events.back().code, GuardEvent::interrupted) << "onStatus saw it";
        }
        // The outcome is a C string; wrapping one side in std::string compares the characters
        // instead of the pointers.
        if (row.operation == Operation::sleep && row.outcome == std::string("gone")) {
            EXPECT_EQ(rig.statuses.size(), statusesBefore + 1) << "a failed sleep reports the current status";
            EXPECT_EQ(before, rig.controller->phase());
        }
        // Growth is compared rather than a total, because poll and resume rows have already sent
        // one status request: with polling on, their count goes from 1 to 2.
        const auto polls = rig.client->count(Command::status);
        rig.advance(2s);
        EXPECT_EQ(rig.client->count(Command::status) > polls, row.pollsOn);
    }
}

// Accepted statuses map the core's phase; a stopped core stops the polling until the next start.
TEST(TunnelController, StatusRepliesMapThePhase) {
    // Starting and recovering both map to connecting, so isRecovering() is what tells them apart.
    struct Row {
        RuntimePhase core;
        TunnelPhase phase;
        bool recovering;
    };
    for (const Row& row : {Row{RuntimePhase::starting, TunnelPhase::connecting, false},
                           Row{RuntimePhase::recovering, TunnelPhase::connecting, true},
                           Row{RuntimePhase::connected, TunnelPhase::connected, false},
                           Row{RuntimePhase::stopped, TunnelPhase::disconnected, false}}) {
        ControllerRig rig;
        rig.connect();
        rig.client->script(Command::status, reply(row.core));
        rig.advance(2s);
        EXPECT_EQ(rig.controller->phase(), row.phase);
        EXPECT_EQ(rig.controller->isRecovering(), row.recovering);
        // onStatus receives the core's own phase, not the tunnel phase it was mapped to.
        EXPECT_EQ(rig.statuses.back().phase, row.core);
    }
    ControllerRig rig;
    rig.connect();
    // The first step sends the poll that learns of the stop. Had polling gone on, the two further
    // steps would have brought the count to 3.
    rig.client->script(Command::status, reply(RuntimePhase::stopped));
    rig.advance(2s);
    rig.advance(2s);
    rig.advance(2s);
    EXPECT_EQ(rig.client->count(Command::status), 1U) << "nothing is sent while disconnected";
}

// The period runs from the end of one poll to the start of the next: a slow reply delays the next poll.
TEST(TunnelController, PollsEveryTwoSecondsFromTheEndOfTheLast) {
    ControllerRig rig;
    rig.connect();
    rig.advance(1999ms);
    EXPECT_EQ(rig.client->count(Command::status), 0U);
    // Queued one millisecond before the poll is due; without it the poll would be answered at once
    // and nothing would be in flight.
    rig.client->script(Command::status, held());
    rig.advance(1ms);
    EXPECT_EQ(rig.client->count(Command::status), 1U);
    // Takes the clock from 2 s to 7 s, more than two periods, with the first poll still
    // unanswered.
    rig.advance(5s);
    EXPECT_EQ(rig.client->count(Command::status), 1U) << "no second poll while one is in flight";
    // The reply arrives at 7 s, so the next poll is due at 9 s: at 8.999 s the count is still 1,
    // and one millisecond later it is 2. A period measured from the start of the first poll would
    // have run out at 4 s.
    rig.client->release(reply(RuntimePhase::connected));
    rig.settle();
    rig.advance(1999ms);
    EXPECT_EQ(rig.client->count(Command::status), 1U);
    rig.advance(1ms);
    EXPECT_EQ(rig.client->count(Command::status), 2U);
}

// A stop while a poll is in flight: the poll's late reply, or its error, is dropped.
TEST(TunnelController, StopWinsOverAPollInFlight) {
    for (const Outcome& late : {reply(RuntimePhase::connected), gone()}) {
        ControllerRig rig;
        rig.connect();
        rig.client->script(Command::status, held());
        rig.advance(2s);
        // The stop has to finish while the poll is still held, so it may not wait for the reply in
        // flight.
        auto stop = rig.run(rig.controller->stopRecovery());
        ASSERT_EQ(outcomeOf(stop), "none");
        // If this were taken, the connected reply would undo the disconnected phase, and the gone
        // error would fail the tunnel and close the client, as it does for a poll on a running
        // tunnel. The checks below cover both.
        rig.client->release(late);
        rig.settle();
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::disconnected);
        EXPECT_FALSE(rig.controller->failure());
        EXPECT_EQ(rig.controller->runtime().phase, RuntimePhase::stopped);
        EXPECT_EQ(rig.client->closes, 0);
        EXPECT_EQ(rig.client->disconnects, 1);
    }
}

// The self-check's requests: a busy client is asked again every 80 ms until 2 s have passed, then its error is
// thrown; a status reply carrying an error is returned, another command's is thrown.
TEST(TunnelController, DiagnosticRepliesRetryBusyForTwoSeconds) {
    ControllerRig rig;
    // A fallback rather than a script, so the client stays busy however often it is asked. The
    // tunnel is not started: diagnostic requests go out while disconnected too.
    rig.client->fallbacks[Command::beginDiagnostic] = busy();
    auto body = [&rig]() -> rt::Awaitable<void> {
        co_await rig.controller->diagnosticReply(Command::beginDiagnostic, Uuid::random(), "a", std::nullopt);
    };
    auto task = rig.run(body);
    while (!task.isFinished()) {
        // The single sleeper is the wait between two attempts; with no tunnel started there is no
        // poll timer beside it. If nothing slept, advancing the clock could not move the task on,
        // and the assertion ends the loop.
        ASSERT_EQ(rig.clock->sleeperCount(), 1U);
        rig.advance(80ms);
    }
    EXPECT_EQ(outcomeOf(task), "IPC_BUSY");
    // Busy at 0, 80, …, 2000 ms (the deadline itself has not passed), thrown at 2080 ms.
    EXPECT_EQ(rig.client->count(Command::beginDiagnostic), 27U);
    EXPECT_EQ(rig.controller->phase(), TunnelPhase::disconnected) << "nothing published";

    ControllerRig answered;
    // The first attempt is busy and the second, 80 ms later, carries an error code. The call thus
    // goes through the retry before it shows that a status reply with an error is returned and not
    // thrown.
    answered.client->script(Command::status, busy());
    answered.client->script(Command::status, reply(RuntimePhase::connected, "CORE_OPERATION_FAILED_X"));
    answered.client->script(Command::endDiagnostic, reply(RuntimePhase::connected, "CORE_OPERATION_FAILED_X"));
    const Uuid id = Uuid::random();
    std::optional<CoreReply> returned;
    auto status = [&]() -> rt::Awaitable<void> {
        returned = co_await answered.controller->diagnosticReply(Command::status, id, "a", id);
    };
    auto statusTask = answered.run(status);
    answered.advance(80ms);
    ASSERT_EQ(outcomeOf(statusTask), "none");
    EXPECT_EQ(returned->error, "CORE_OPERATION_FAILED_X");
    // The last request sent is the retry, so these checks show that a repeated request still
    // carries the identifiers and the node of the call.
    EXPECT_EQ(answered.client->sent.back().diagnosticID, id);
    EXPECT_EQ(answered.client->sent.back().nodeID, "a");
    EXPECT_EQ(answered.client->sent.back().accountSession, id);
    auto end = [&]() -> rt::Awaitable<void> {
        co_await answered.controller->diagnosticReply(Command::endDiagnostic, id, std::nullopt, std::nullopt);
    };
    EXPECT_EQ(outcomeOf(answered.run(end)), "CORE_OPERATION_FAILED_X");
    EXPECT_TRUE(answered.statuses.empty()) << "diagnostic replies are never accepted";
}

// Sleep and wake: busy answers (the client's or a reply's) are retried every 100 ms, the first one traced; a
// wake follows an accepted sleep even when the phase has become failed; a newer request stops an older loop.
TEST(TunnelController, SleepAndWakeRetryBusyAndFollowTheNewest) {
    {
        ControllerRig rig;
        rig.connect();
        auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
        // Stops and starts again so that this start runs with the trace bound, which the one in
        // connect() did not. The sleep below is spawned outside the binding, yet its events are
        // expected in this trace.
        auto traced = [&]() -> rt::Awaitable<void> {
            rig.client->script(Command::start, reply(RuntimePhase::connected));
            co_await rig.controller->stopRecovery();
            co_await rig.controller->start(ControllerRig::plan(), true, false, Uuid::random());
        };
        auto bound = AttemptTrace::bind(trace, traced());
        ASSERT_EQ(outcomeOf(rig.run(std::move(bound))), "none");
        // Three attempts follow: a thrown busy at 0 ms, a busy reply at 100 ms and, with the
        // script used up, the default connected reply at 200 ms, which ends the sleep.
        rig.client->script(Command::suspend, busy());
        rig.client->script(Command::suspend, reply(RuntimePhase::connected, "IPC_BUSY"));
        auto sleep = rig.run(rig.controller->power(Command::suspend));
        rig.advance(100ms);
        EXPECT_FALSE(sleep.isFinished());
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::connected) << "a busy reply is not accepted";
        rig.advance(100ms);
        ASSERT_TRUE(sleep.isFinished());
        EXPECT_EQ(rig.client->count(Command::suspend), 3U);
        // Two busy answers came in, but only the first leaves a retry event; the ok event belongs
        // to the accepted third attempt.
        int busyRecords = 0;
        bool ok = false;
        for (const auto& event : eventsOf(*trace)) {
            if (event.step == TraceStep::sleep && event.outcome == TraceOutcome::retry) ++busyRecords;
            if (event.step == TraceStep::sleep && event.outcome == TraceOutcome::ok) ok = true;
        }
        EXPECT_EQ(busyRecords, 1);
        EXPECT_TRUE(ok);

        // The tunnel fails after the sleep: the wake is still sent, and its acceptance ends the duty.
        rig.client->script(Command::status, gone());
        // The sleep has used up 200 ms of the polling period, so a step of 2 s takes the clock
        // past the next poll, which finds the core gone.
        rig.advance(2s);
        ASSERT_EQ(rig.controller->phase(), TunnelPhase::failed);
        ASSERT_EQ(outcomeOf(rig.run(rig.controller->power(Command::wake))), "none");
        EXPECT_EQ(rig.client->count(Command::wake), 1U);
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::connected);
        // Puts the phase back to failed by hand, so the second wake starts from the same phase as
        // the first. What differs is that a wake has been accepted since the last sleep, and so
        // nothing is sent.
        rig.controller->setPhase(TunnelPhase::failed);
        ASSERT_EQ(outcomeOf(rig.run(rig.controller->power(Command::wake))), "none");
        EXPECT_EQ(rig.client->count(Command::wake), 1U) << "no second wake once one was accepted";
    }
    {
        ControllerRig rig;
        rig.connect();
        // With a client that stays busy, the sleep would go on asking; only the newer request can
        // end it here.
        rig.client->fallbacks[Command::suspend] = busy();
        auto sleep = rig.run(rig.controller->power(Command::suspend));
        // The sleep has sent its one request and is waiting out its 100 ms when the wake is
        // answered with the default connected reply.
        auto wake = rig.run(rig.controller->power(Command::wake));
        EXPECT_EQ(outcomeOf(wake), "none");
        // The first step ends the older loop's wait, where it has to notice the newer request and
        // finish without sending; the second leaves room for a stray retry to show up in the
        // count.
        rig.advance(100ms);
        rig.advance(100ms);
        EXPECT_TRUE(sleep.isFinished());
        EXPECT_EQ(rig.client->count(Command::suspend), 1U) << "the older sleep loop stopped";
        EXPECT_EQ(rig.client->count(Command::wake), 1U);
    }
    {
        ControllerRig rig;
        auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
        ASSERT_EQ(outcomeOf(rig.run(rig.controller->power(Command::suspend))), "none");
        EXPECT_TRUE(rig.client->sent.empty()) << "nothing is sent while disconnected";
    }
}

// Stop, forget and the operations that only act on a running tunnel.
TEST(TunnelController, StopForgetAndGuards) {
    ControllerRig rig;
    rig.connect();
    // Sets the fields a stop is expected to reset, and activeID, which it is expected to keep. A
    // manual resume is asked for while the phase is connected, so it is the phase that holds back
    // the resume below.
    RuntimeStatus running;
    running.phase = RuntimePhase::connected;
    running.requiresManualResume = true;
    running.tunEnabled = true;
    running.systemProxyPort = 8080;
    running.activeID = "a";
    Outcome status{CoreReply(running), nullptr, false};
    rig.client->script(Command::status, status);
    // The catalogue reply carries the same status as the poll, so whichever of the two the
    // controller took last, the fields are filled in when the stop comes.
    rig.client->script(Command::catalogue, status);
    rig.advance(2s);
    ASSERT_EQ(outcomeOf(rig.run(rig.controller->resume())), "none");
    EXPECT_EQ(rig.client->count(Command::resume), 0U) << "resume sends only while recovering";
    ASSERT_EQ(outcomeOf(rig.run(rig.controller->updateCatalogue(std::nullopt))), "none");
    ASSERT_EQ(rig.client->count(Command::catalogue), 1U);
    EXPECT_FALSE(rig.client->sent.back().plan) << "no plan: the catalogue is withdrawn";

    // Drops the phases recorded while connecting, leaving only the stop's own transitions to
    // compare.
    rig.phases.clear();
    ASSERT_EQ(outcomeOf(rig.run(rig.controller->stopRecovery())), "none");
    EXPECT_EQ(rig.phases, (std::vector{TunnelPhase::disconnecting, TunnelPhase::disconnected}));
    EXPECT_EQ(rig.controller->runtime().phase, RuntimePhase::stopped);
    EXPECT_EQ(rig.controller->runtime().requiresManualResume, false);
    EXPECT_EQ(rig.controller->runtime().tunEnabled, false);
    EXPECT_FALSE(rig.controller->runtime().systemProxyPort);
    EXPECT_EQ(rig.controller->runtime().activeID, "a") << "the rest of the status stays";

    // Ends without an error although the text is no plan: while disconnected the call returns
    // before the plan would matter.
    ASSERT_EQ(outcomeOf(rig.run(rig.controller->updateCatalogue("not json"))), "none");
    EXPECT_EQ(rig.client->count(Command::catalogue), 1U);
    // Goes further than the stop, which kept activeID: the whole runtime status is back to its
    // default.
    rig.controller->forgetPlan();
    EXPECT_EQ(rig.controller->phase(), TunnelPhase::disconnected);
    EXPECT_EQ(rig.controller->runtime(), RuntimeStatus{});
    EXPECT_FALSE(rig.controller->failure());

    // A line switch that fails keeps the phase; one that decodes no plan sends nothing.
    ControllerRig switching;
    switching.connect();
    // rfind with position 0 tests for a prefix, so the check depends on the error being of the
    // "other" kind and not on the text after it.
    EXPECT_EQ(outcomeOf(switching.run(switching.controller->selectNode("a", "{"))).rfind("other", 0), 0U);
    EXPECT_EQ(switching.client->count(Command::select), 0U);
    // Held so that the plan can expire between the request and its reply. The core then accepts
    // the switch, and the caller still gets a cancellation.
    switching.client->script(Command::select, held());
    auto select = switching.run(switching.controller->selectNode("a", ControllerRig::plan()));
    switching.controller->expirePlan();
    switching.client->release(reply(RuntimePhase::connected));
    switching.settle();
    EXPECT_EQ(outcomeOf(select), "cancelled") << "an expired plan's switch ends with a cancellation";
}

// The core's usage snapshots reach the store's receiver on the main executor, and the client's acknowledgement
// waits until it has them.
TEST(TunnelController, UsageSnapshotsReachTheStoreOnTheMainExecutor) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .timeSource = clock});
    CoreClient::ProcessUsageSink sink;
    TunnelControllerDependencies dependencies;
    // Keeps the sink that the controller passes to its client. It is called below, so the
    // controller has to have made its client by the time create() returns.
    dependencies.makeClient = [&sink](CoreClient::ProcessUsageSink given) {
        sink = std::move(given);
        return std::make_shared<ScriptedTunnelClient>();
    };
    auto controller = TunnelController::create(runtime.mainExecutor(), dependencies);
    std::vector<std::string> received;
    controller->onProcessUsage = [&](const ProcessUsageSnapshot& snapshot) {
        EXPECT_TRUE(runtime.mainLoop().runningInThisThread());
        received.push_back(snapshot.id.string());
    };
    ProcessUsageSnapshot snapshot;
    snapshot.id = Uuid::random();
    // Delivers the snapshot from the runtime's own executor, as something other than the main
    // loop, so the receiver's thread check has a hop to prove.
    auto delivered = rt::spawn(runtime.executor(), sink(snapshot));
    // The test thread acts as the main loop here: the receiver can run only while this pumps, and
    // the yield gives the runtime's thread time to post its work.
    while (received.empty()) {
        runtime.mainLoop().runReady();
        std::this_thread::yield();
    }
    EXPECT_EQ(received, std::vector{snapshot.id.string()});
    // Waits for the sink's coroutine to end as well, before the locals that the callbacks refer to
    // are destroyed.
    rt::blockOn(runtime, delivered.wait());
}

// GCC 12 pairs Asio's recycling frame allocator with the sized delete of the small frames below and calls them
// mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A controller that goes closes its client where it was told to, not on the main executor: at the application's
// end the GUI loop may run no more.
TEST(TunnelController, AReleasedControllerClosesItsClientOffTheMainExecutor) {
    struct ClosingClient final : TunnelClient {
        // Atomic because close() runs on the runtime's thread while the test thread reads the
        // count.
        std::atomic<int> closes{0};
        rt::Awaitable<void> launch(std::filesystem::path, bool, double) override { co_return; }
        rt::Awaitable<CoreReply> request(CoreRequest) override { co_return CoreReply(); }
        rt::Awaitable<void> disconnect() override { co_return; }
        rt::Awaitable<void> close() override {
            ++closes;
            co_return;
        }
    };
    rt::Runtime runtime({.ioThreads = 1});
    auto client = std::make_shared<ClosingClient>();
    TunnelControllerDependencies dependencies;
    dependencies.makeClient = [client](CoreClient::ProcessUsageSink) { return client; };
    dependencies.releaseExecutor = runtime.executor();
    // The test keeps its own reference to the client, so the count can still be read once the
    // controller is gone.
    auto controller = TunnelController::create(runtime.mainExecutor(), dependencies);
    controller.reset();
    // This runtime has no manual clock, so the wait is in real time: up to 10,000 sleeps of 1 ms,
    // at least 10 s, before the check below fails.
    for (int i = 0; i < 10'000 && client->closes.load() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client->closes.load(), 1);
    // The test does not pump the main loop, so a close posted there would still be pending now.
    EXPECT_EQ(runtime.mainLoop().pending(), 0U) << "nothing waits for the main loop";
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace tovek::controllertest
