// The core client against the test core (Tests/Peers/Core), a real process that connects back to the client's
// session socket and answers as each test scripts. The core runs as the test's own user, so these tests expect
// that user as the core's; the root-only cases are the integration tests'. The client's own waits (1 s for an
// outstanding status request, the 4 s keep-alive, the 10 s accept) run on a manual clock; the reply time-outs
// are the socket's and run in real time.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Client/CoreClient.hpp"
#include "MacSupport/Client/TestCoreLauncher.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;
using namespace std::chrono_literals;
using Command = CoreRequest::Command;

namespace {

std::shared_ptr<AttemptTrace> newTrace() {
    return std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
}

// The events of a trace with `step`, in order.
std::vector<AttemptEvent> eventsOf(const AttemptTrace& trace, TraceStep step) {
    const AttemptSnapshot snapshot = trace.snapshot();
    std::vector<AttemptEvent> all;
    if (snapshot.first) all.push_back(*snapshot.first);
    all.insert(all.end(), snapshot.recent.begin(), snapshot.recent.end());
    all.insert(all.end(), snapshot.followup.begin(), snapshot.followup.end());
    std::vector<AttemptEvent> found;
    for (const auto& event : all) {
        if (event.step == step && (found.empty() || !(found.back() == event))) found.push_back(event);
    }
    return found;
}

class CoreClientTest : public testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 2, .blockingThreads = 4, .timeSource = clock}};
    fixtures::ScratchFolder folder{"tv-client-"};
    std::filesystem::path core = folder.path / "TovekCore";
    std::string log = (folder.path / "requests.log").string();
    std::shared_ptr<fixtures::TestCoreLauncher> launcher = std::make_shared<fixtures::TestCoreLauncher>();
    std::mutex deliveredLock;
    std::vector<Uuid> delivered;  // ids handed to the sink, in order
    std::shared_ptr<CoreClient> client;

    void SetUp() override {
        std::filesystem::create_symlink(TOVEK_TEST_CORE_PATH, core);
        client = makeClient(static_cast<std::uint32_t>(::getuid()));
    }
    void TearDown() override {
        if (client) run(client->close());
        client.reset();
    }

    std::shared_ptr<CoreClient> makeClient(std::uint32_t coreUID) {
        auto sink = [this](ProcessUsageSnapshot snapshot) -> rt::Awaitable<void> {
            std::lock_guard guard(deliveredLock);
            delivered.push_back(snapshot.id);
            co_return;
        };
        return CoreClient::create(runtime.executor(), launcher, sink, {.coreUID = coreUID});
    }

    template <class T>
    T run(rt::Awaitable<T> op) {
        return rt::blockOn(runtime, std::move(op));
    }
    // The MacError an operation ends in; nothing when it succeeds.
    template <class T>
    std::optional<MacError> failure(rt::Awaitable<T> op) {
        try {
            run(std::move(op));
            return std::nullopt;
        } catch (const MacError& error) {
            return error;
        }
    }

    void script(const std::string& actions) { launcher->options = {"--log", log, "--script", actions}; }
    void launch(const std::shared_ptr<AttemptTrace>& trace = nullptr, bool updater = false) {
        run(AttemptTrace::bind(trace, client->launch(core, updater, 90)));
    }
    CoreReply send(Command command) { return run(client->request(CoreRequest(command))); }

    // The requests the core received so far.
    std::vector<CoreRequest> received() const { return fixtures::loggedRequests(log); }
    std::filesystem::path sessionFolder() const {
        return std::filesystem::path(launcher->launches().back().socket).parent_path();
    }
    // Moves the manual clock in `step`s while `busy` holds, each step once `sleepers` wait (the keep-alive is
    // one of them).
    template <class F>
    rt::Duration stepWhile(F busy, rt::Duration step, rt::Duration limit, std::size_t sleepers = 2) {
        rt::Duration moved{0};
        while (busy() && moved < limit) {
            if (clock->waitForSleepers(sleepers, 50ms)) {
                clock->advance(step);
                moved += step;
            }
        }
        return moved;
    }
};

TEST_F(CoreClientTest, ALaunchConnectsBackAndRequestsCarryTheClientsFields) {
    script("attempt+usage:6F0C1F6A-6E44-4B61-9A70-2C7B3E1D0A01,answer");
    auto trace = newTrace();
    launch(trace);

    const CoreLaunch seen = launcher->launches().at(0);
    EXPECT_TRUE(std::regex_match(seen.socket, std::regex("/tmp/tvmac-[0-9A-F-]{36}/control\\.sock")));
    EXPECT_EQ(seen.socket.size(), 60u);
    EXPECT_EQ(seen.arguments().at(0), "--serve");
    EXPECT_EQ(seen.pid, ::getpid());
    struct stat info {};
    ASSERT_EQ(::stat(sessionFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(seen.socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(client->authorizationCount(), 1);
    EXPECT_EQ(client->privilegedLaunchCount(), 1);
    EXPECT_EQ(eventsOf(*trace, TraceStep::administrator).at(0).outcome, TraceOutcome::ok);
    EXPECT_EQ(eventsOf(*trace, TraceStep::ipcAccept).at(0).outcome, TraceOutcome::ok);

    // The first reply carries the core's attempt snapshot and a usage snapshot: the sink has the snapshot
    // before the caller has the reply, the trace takes in the core's event, and the next request carries both.
    CoreReply reply = send(Command::status);
    EXPECT_EQ(reply.coreProcessID, launcher->lastPid());
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(eventsOf(*trace, TraceStep::engine).size(), 1u);
    send(Command::select);
    send(Command::wake);
    const auto requests = received();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].attemptID, trace->id());
    EXPECT_FALSE(requests[0].traceRevision);
    EXPECT_FALSE(requests[0].processUsageAck);
    EXPECT_EQ(requests[1].command, Command::select);
    EXPECT_EQ(requests[1].traceRevision, reply.attempt.value().revision);
    EXPECT_EQ(requests[1].processUsageAck, Uuid::parse("6F0C1F6A-6E44-4B61-9A70-2C7B3E1D0A01"));
    EXPECT_EQ(requests[2].processUsageAck, requests[1].processUsageAck);  // until a newer snapshot

    // A launch on a connected session client returns at once with the same core, taking the caller's trace
    // afresh (so the core's snapshot is asked for again).
    auto next = newTrace();
    launch(next);
    EXPECT_EQ(launcher->coreCount(), 1u);
    send(Command::status);
    EXPECT_EQ(received().back().attemptID, next->id());
    EXPECT_FALSE(received().back().traceRevision);

    // An update launch on a connected client is refused.
    EXPECT_EQ(failure(client->launch(core, true, 90)), MacError::system("CORE_MISSING"));

    run(client->close());
    run(client->close());
    EXPECT_FALSE(std::filesystem::exists(sessionFolder()));
    EXPECT_FALSE(run(client->isConnected()));
    EXPECT_EQ(failure(client->request(CoreRequest(Command::status))), MacError::disconnected());
}

TEST_F(CoreClientTest, AnAttemptSnapshotOfAnotherAttemptIsDropped) {
    script("attempt:other,answer");
    auto trace = newTrace();
    launch(trace);
    const AttemptSnapshot before = trace->snapshot();
    EXPECT_TRUE(send(Command::status).attempt);
    EXPECT_EQ(trace->snapshot(), before);
    send(Command::status);
    EXPECT_FALSE(received().back().traceRevision);
}

TEST_F(CoreClientTest, AUsageSnapshotRepeatedByTheCoreIsDeliveredAgainAndANewCoreStartsWithoutAcknowledgement) {
    const std::string id = "0E3D2C1B-0A09-4807-8605-040302010000";
    script("usage:" + id + ",usage:" + id + ",answer");
    launch();
    send(Command::status);
    send(Command::status);
    send(Command::status);
    EXPECT_EQ(delivered, (std::vector<Uuid>{*Uuid::parse(id), *Uuid::parse(id)}));
    EXPECT_EQ(received().back().processUsageAck, Uuid::parse(id));

    run(client->close());
    launch();
    send(Command::status);
    EXPECT_EQ(launcher->coreCount(), 2u);
    EXPECT_FALSE(received().back().processUsageAck);
}

TEST_F(CoreClientTest, TheAuthorizationTimeoutMustLieWithinFiveToThreeHundredSeconds) {
    for (double refused : {4.9, 300.5, std::numeric_limits<double>::quiet_NaN(), -5.0}) {
        EXPECT_EQ(failure(client->launch(core, false, refused)), MacError::invalid("AUTHORIZATION_TIMEOUT")) << refused;
    }
    EXPECT_TRUE(launcher->launches().empty());
    for (double accepted : {5.0, 300.0}) {
        run(client->launch(core, false, accepted));
        run(client->close());
    }
    EXPECT_EQ(launcher->coreCount(), 2u);
}

TEST_F(CoreClientTest, ACoreFileWithAnotherNameOrNotExecutableIsMissingAndNoFolderIsMade) {
    const auto other = folder.path / "OtherCore";
    std::filesystem::copy_file(TOVEK_TEST_CORE_PATH, other);
    const auto plain = folder.path / "plain" / "TovekCore";
    std::filesystem::create_directory(plain.parent_path());
    std::ofstream(plain) << "#!/bin/sh\n";
    for (const auto& path : {other, plain, folder.path / "absent" / "TovekCore"}) {
        EXPECT_EQ(failure(client->launch(path, false, 90)), MacError::system("CORE_MISSING")) << path;
    }
    EXPECT_TRUE(launcher->launches().empty());
    EXPECT_EQ(client->privilegedLaunchCount(), 0);
}

TEST_F(CoreClientTest, ACoreOfAnotherUserIsRefusedAndTheLaunchCleansUp) {
    client = makeClient(static_cast<std::uint32_t>(::getuid()) + 1);
    auto trace = newTrace();
    EXPECT_EQ(failure(AttemptTrace::bind(trace, client->launch(core, false, 90))), MacError::invalid("IPC_IDENTITY"));
    EXPECT_EQ(eventsOf(*trace, TraceStep::ipcIdentity).at(0).outcome, TraceOutcome::failed);
    EXPECT_TRUE(eventsOf(*trace, TraceStep::ipcAccept).empty());
    EXPECT_FALSE(std::filesystem::exists(sessionFolder()));
    EXPECT_EQ(client->privilegedLaunchCount(), 1);
}

TEST_F(CoreClientTest, NoCoreWithinTenSecondsIsATimeOut) {
    launcher->startCore = false;
    auto trace = newTrace();
    auto waiting = rt::spawn(runtime.executor(), AttemptTrace::bind(trace, client->launch(core, false, 90)));
    // The accept reads the clock in 100 ms slices of real time; nothing happens before the clock moves.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(waiting.isFinished());
    clock->advance(CoreClient::acceptLimit);
    EXPECT_EQ(failure(waiting.value()), MacError::timeout());
    EXPECT_EQ(eventsOf(*trace, TraceStep::ipcAccept).at(0).outcome, TraceOutcome::timeout);
    EXPECT_FALSE(std::filesystem::exists(sessionFolder()));
}

TEST_F(CoreClientTest, ASecondLaunchWhileTheFirstWaitsIsRefusedAndCloseWinsOverAPendingPath) {
    launcher->hold.emplace();
    launcher->path = TraceStep::serviceHelper;
    auto trace = newTrace();
    auto first = rt::spawn(runtime.executor(), AttemptTrace::bind(trace, client->launch(core, false, 90)));
    while (launcher->launches().empty())
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failure(client->launch(core, false, 90)), MacError::system("CORE_MISSING"));
    EXPECT_FALSE(first.isFinished());

    // close() while the path is pending: when the path returns, the launch records it as ok and gives up.
    const auto folderOfFirst = sessionFolder();
    run(client->close());
    EXPECT_FALSE(std::filesystem::exists(folderOfFirst));
    EXPECT_FALSE(launcher->launches().back().isCurrent());
    EXPECT_EQ(launcher->terminations(), 1);  // a command the path runs is ended
    launcher->hold->resume();
    EXPECT_THROW(run(first.value()), rt::CancellationError);
    EXPECT_EQ(eventsOf(*trace, TraceStep::serviceHelper).at(0).outcome, TraceOutcome::ok);
    EXPECT_TRUE(eventsOf(*trace, TraceStep::ipcAccept).empty());
    EXPECT_EQ(client->authorizationCount(), 0);

    launcher->hold.reset();
    launch();
    EXPECT_NE(sessionFolder(), folderOfFirst);
    EXPECT_TRUE(run(client->isConnected()));
}

TEST_F(CoreClientTest, ALateStatusReplyTimesOutClosesTheConnectionAndNeverAnswersALaterRequest) {
    script("answer,late:16500");
    auto trace = newTrace();
    launch(trace);
    send(Command::status);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(client->request(CoreRequest(Command::status))), MacError::timeout());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 16500ms);
    EXPECT_EQ(eventsOf(*trace, TraceStep::status).back().outcome, TraceOutcome::timeout);
    // The stream is out of step: the client tore the connection down instead of reading the late reply next.
    EXPECT_FALSE(run(client->isConnected()));
    EXPECT_FALSE(std::filesystem::exists(sessionFolder()));
    EXPECT_EQ(failure(client->request(CoreRequest(Command::select))), MacError::disconnected());
    EXPECT_EQ(launcher->lastExit(), 0);  // the core's late write found the connection gone
}

TEST_F(CoreClientTest, AStartMayTakeLongerThanTheFifteenSecondsOfOtherCommands) {
    EXPECT_EQ(CoreClient::replyTimeout(Command::start), 45);
    EXPECT_EQ(CoreClient::replyTimeout(Command::install), 180);
    EXPECT_EQ(CoreClient::replyTimeout(Command::tun), 30);
    for (Command other : {Command::status, Command::select, Command::stop, Command::commitUpdate}) {
        EXPECT_EQ(CoreClient::replyTimeout(other), 15);
    }
    script("late:16000");
    launch();
    EXPECT_EQ(send(Command::start).status.phase, RuntimePhase::connected);
    EXPECT_TRUE(run(client->isConnected()));
}

TEST_F(CoreClientTest, ABadFrameClosesTheConnectionAndAReplyThatDoesNotDecodeKeepsIt) {
    script("garbage,answer,badsize");
    launch();
    EXPECT_THROW(send(Command::status), json::DecodeError);
    EXPECT_TRUE(run(client->isConnected()));
    EXPECT_EQ(send(Command::status).status.phase, RuntimePhase::stopped);  // the next reply is its own
    EXPECT_EQ(failure(client->request(CoreRequest(Command::status))), MacError::invalid("FRAME_SIZE"));
    EXPECT_FALSE(run(client->isConnected()));
}

TEST_F(CoreClientTest, FailedRequestsAreRecordedUnderTheirCommandsStep) {
    const std::vector<std::pair<Command, TraceStep>> cases = {
        {Command::suspend, TraceStep::sleep},
        {Command::start, TraceStep::ipcRequest},
        {Command::select, TraceStep::select},
        {Command::install, TraceStep::ipcRequest},
    };
    script("close");
    for (const auto& [command, step] : cases) {
        auto trace = newTrace();
        launch(trace);
        EXPECT_EQ(failure(client->request(CoreRequest(command))), MacError::disconnected());
        ASSERT_EQ(eventsOf(*trace, step).size(), 1u) << CoreRequest::wireName(command);
        EXPECT_EQ(eventsOf(*trace, step)[0].outcome, TraceOutcome::failed);
        EXPECT_EQ(eventsOf(*trace, TraceStep::ipcRead).size(), 1u);  // the channel's own event
        EXPECT_FALSE(run(client->isConnected()));
    }
}

TEST_F(CoreClientTest, ADiagnosticReplyNamingAnotherProcessIsRefusedAndTheConnectionStays) {
    script("answer,pid:1,answer");
    launch();
    CoreRequest diagnostic(Command::status);
    diagnostic.diagnosticID = Uuid::random();
    EXPECT_EQ(run(client->request(diagnostic)).status.phase, RuntimePhase::stopped);  // the peer's own pid
    EXPECT_EQ(failure(client->request(diagnostic)), MacError::invalid("IPC_IDENTITY"));
    EXPECT_TRUE(run(client->isConnected()));
    send(Command::status);
}

TEST_F(CoreClientTest, AnotherRequestWaitsAtMostOneSecondForAnOutstandingStatusRequest) {
    script("late:3000,late:400,answer,late:2000");
    launch();
    auto status = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::status)));
    while (received().empty())
        std::this_thread::sleep_for(5ms);
    auto select = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::select)));
    // The select waits in 10 ms steps; after one second of them it gives up while the status is still out.
    const rt::Duration waited = stepWhile([&] { return !select.isFinished(); }, 10ms, 2s);
    EXPECT_EQ(failure(select.value()), MacError::system("IPC_BUSY"));
    EXPECT_EQ(waited, 1s);
    // So does a launch, even on a connected client.
    auto launching = rt::spawn(runtime.executor(), client->launch(core, false, 90));
    EXPECT_EQ(stepWhile([&] { return !launching.isFinished(); }, 10ms, 2s), 1s);
    EXPECT_EQ(failure(launching.value()), MacError::system("IPC_BUSY"));
    run(status.value());

    // A status request ending inside the second lets the select go at the next step.
    auto second = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::status)));
    while (received().size() < 2)
        std::this_thread::sleep_for(5ms);
    auto next = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::select)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(failure(client->request(CoreRequest(Command::status))), MacError::system("IPC_BUSY"));  // no wait
    run(second.value());
    EXPECT_LE(stepWhile([&] { return !next.isFinished(); }, 10ms, 2s), 20ms);
    EXPECT_EQ(failure(next.value()), std::nullopt);

    // Any other outstanding request makes a status request and a launch fail at once.
    auto slow = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::select)));
    while (received().size() < 4)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failure(client->request(CoreRequest(Command::status))), MacError::system("IPC_BUSY"));
    EXPECT_EQ(failure(client->launch(core, false, 90)), MacError::system("IPC_BUSY"));
    run(slow.value());
}

TEST_F(CoreClientTest, TheKeepAliveSendsStatusEveryFourSecondsAndEndsWithItsClient) {
    script("answer,close");
    launch();
    EXPECT_TRUE(clock->waitForSleepers(1));
    clock->advance(CoreClient::keepAliveInterval);
    while (received().empty())
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(received().at(0).command, Command::status);

    // The second keep-alive finds the core gone and closes the client.
    EXPECT_TRUE(clock->waitForSleepers(1));
    clock->advance(CoreClient::keepAliveInterval);
    while (run(client->isConnected()))
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(sessionFolder()));
    EXPECT_EQ(clock->sleeperCount(), 0u);

    // A client that goes away takes its keep-alive with it.
    script("answer");
    launch();
    EXPECT_TRUE(clock->waitForSleepers(1));
    client.reset();
    for (int i = 0; i < 200 && clock->sleeperCount() > 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(CoreClientTest, AnUpdateLaunchStartsTheCoreForAnUpdateWithoutTraceOrKeepAlive) {
    script("answer");
    auto trace = newTrace();
    launch(trace, true);
    EXPECT_EQ(launcher->launches().at(0).arguments().at(0), "--update");
    CoreRequest install(Command::install);
    install.update = MacInstallRequest({}, "/tmp/archive.zip");
    EXPECT_EQ(run(client->request(install)).updatePrepared, true);
    EXPECT_FALSE(received().at(0).attemptID);
    EXPECT_FALSE(trace->snapshot().first);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(CoreClientTest, DisconnectKeepsAnAgreeingCoreAndStopAlwaysCloses) {
    script("answer,answer,error:CORE_OPERATION_FAILED_BUSY");
    auto trace = newTrace();
    launch(trace);
    run(client->disconnect());
    EXPECT_TRUE(run(client->isConnected()));
    launch(trace);
    EXPECT_EQ(send(Command::start).status.phase, RuntimePhase::connected);
    EXPECT_EQ(launcher->coreCount(), 1u);
    // An error reply closes, then fails with its code.
    EXPECT_EQ(failure(client->disconnect()), MacError::system("CORE_OPERATION_FAILED_BUSY"));
    EXPECT_FALSE(run(client->isConnected()));
    // Without a connection, disconnect only records that it skipped.
    run(client->disconnect());
    EXPECT_EQ(eventsOf(*trace, TraceStep::disconnect).back().outcome, TraceOutcome::skipped);

    script("error:CORE_OPERATION_FAILED_STOP");
    launch();
    EXPECT_EQ(failure(client->stop()), MacError::system("CORE_OPERATION_FAILED_STOP"));
    EXPECT_FALSE(run(client->isConnected()));
    script("answer");
    launch();
    run(client->stop());
    EXPECT_FALSE(run(client->isConnected()));
    EXPECT_EQ(launcher->lastExit(), 0);
    run(client->stop());  // idle: closes again, harmlessly
}

TEST_F(CoreClientTest, DisconnectWithARequestOutstandingRecordsACancellationAndCloses) {
    script("late:2000");
    auto trace = newTrace();
    launch(trace);
    auto start = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::start)));
    while (received().empty())
        std::this_thread::sleep_for(5ms);
    run(client->disconnect());
    EXPECT_EQ(eventsOf(*trace, TraceStep::disconnect).back().outcome, TraceOutcome::cancelled);
    EXPECT_FALSE(run(client->isConnected()));
    EXPECT_EQ(failure(start.value()), MacError::disconnected());
}

TEST_F(CoreClientTest, ACancelledRequestEndsTheConnection) {
    script("late:3000");
    launch();
    auto status = rt::spawn(runtime.executor(), client->request(CoreRequest(Command::status)));
    while (received().empty())
        std::this_thread::sleep_for(5ms);
    const auto began = std::chrono::steady_clock::now();
    status.cancel();
    EXPECT_THROW(run(status.value()), rt::CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(run(client->isConnected()));
}

}  // namespace
