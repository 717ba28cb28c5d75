#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ControllerRig.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "MacApp/Controller/ApplicationController.hpp"

namespace tovek::controllertest {
namespace {

constexpr std::string_view noNetwork = "CORE_OPERATION_FAILED_NO_PHYSICAL_NETWORK";

// Refusals before anything changes: no launch, no request, the published state as it was.
TEST(TunnelStart, AcceptanceRefusesWithoutTouchingTheState) {
    struct Row {
        const char* name;
        bool tun;
        bool proxy;
        std::string configuration;
        const char* thrown;
        bool connectFirst;
    };
    TunnelPlan empty;
    const std::vector<Row> table = {
        {"both capture modes off", false, false, ControllerRig::plan(), "CONNECTION_MODE_DISABLED", false},
        {"already connected", true, false, ControllerRig::plan(), "busy", true},
        {"not JSON", true, true, "{\"version\":", "other", false},
        {"a plan without lines", true, false, ControllerRig::planJSON(empty), "invalidProfile", false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        ControllerRig rig;
        if (row.connectFirst) {
            rig.connect();
        }
        const auto launches = rig.client->launches;
        const auto sent = rig.client->sent.size();
        const TunnelPhase phase = rig.controller->phase();
        auto task = rig.run(rig.controller->start(row.configuration, row.tun, row.proxy, Uuid::random()));
        EXPECT_EQ(outcomeOf(task).rfind(row.thrown, 0), 0U) << outcomeOf(task);
        EXPECT_EQ(rig.client->launches, launches);
        EXPECT_EQ(rig.client->sent.size(), sent);
        EXPECT_EQ(rig.controller->phase(), phase);
    }
    // While a start is in flight a second one is refused too.
    ControllerRig rig;
    rig.client->script(Command::start, held());
    auto first = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
    auto second = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
    EXPECT_EQ(outcomeOf(second), "busy");
    EXPECT_EQ(rig.client->count(Command::start), 1U);
}

// The request: the bundle's core, 90 s for an authorisation, the plan, the switches and the session; a failed
// start leaves the failure; the next start clears it and resets the status before it launches.
TEST(TunnelStart, LaunchesTheBundlesCoreAndSendsOneRequest) {
    ControllerRig rig;
    rig.client->launchFailures.push_back(std::make_exception_ptr(MacError::system("CORE_MISSING")));
    auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
    auto failed =
        rig.run(AttemptTrace::bind(trace, rig.controller->start(ControllerRig::plan(), true, false, Uuid::random())));
    EXPECT_EQ(outcomeOf(failed), "CORE_MISSING");
    EXPECT_EQ(rig.controller->phase(), TunnelPhase::failed);
    EXPECT_EQ(rig.controller->failure(), MacError::system("CORE_MISSING").errorDescription());
    EXPECT_EQ(rig.client->closes, 1);
    std::vector<std::pair<TraceStep, TraceOutcome>> steps;
    for (const auto& event : eventsOf(*trace)) {
        steps.emplace_back(event.step, event.outcome);
    }
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0].first, TraceStep::launchHelper);
    EXPECT_TRUE(isFailure(steps[0].second));
    EXPECT_EQ(steps[1], std::pair(TraceStep::cleanup, TraceOutcome::ok));

    const Uuid session = Uuid::random();
    rig.client->script(Command::start, reply(RuntimePhase::starting));
    rig.phases.clear();
    auto started = rig.run(rig.controller->start(ControllerRig::plan(), false, true, session));
    EXPECT_EQ(outcomeOf(started), "none");
    EXPECT_EQ(rig.phases.front(), TunnelPhase::preparing);
    EXPECT_EQ(rig.controller->phase(), TunnelPhase::connecting);
    EXPECT_FALSE(rig.controller->failure());
    EXPECT_EQ(rig.client->lastCore, std::filesystem::path("/opt/tovek/托维.app/Contents/Helpers/TovekCore"));
    EXPECT_EQ(rig.client->lastAuthorizationTimeout, 90);
    const CoreRequest& request = rig.client->sent.back();
    EXPECT_EQ(request.command, Command::start);
    EXPECT_EQ(request.tunEnabled, false);
    EXPECT_EQ(request.systemProxyEnabled, true);
    EXPECT_EQ(request.accountSession, session);
    EXPECT_FALSE(request.rules) << "no line names a rule bundle";
    EXPECT_EQ(request.plan->selectedID, "a");
    ASSERT_EQ(rig.monitors.size(), 1U) << "the failed launch came before any monitor";
    EXPECT_TRUE(rig.monitors.back()->cancelled) << "the path monitor ends with the start";
}

// Without path reports the waits between tries are 1, 2, 4, 8, 16, 30, 30 s; each retry reports its status to
// onStatus but does not publish it, and shows `connecting`.
TEST(TunnelStart, RetriesWaitDoublingUpToThirtySeconds) {
    ControllerRig rig;
    rig.client->fallbacks[Command::start] = reply(RuntimePhase::stopped, std::string(noNetwork));
    auto task = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
    for (int seconds : {1, 2, 4, 8, 16, 30, 30}) {
        SCOPED_TRACE(seconds);
        const auto tries = rig.client->count(Command::start);
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::connecting);
        rig.advance(std::chrono::seconds(seconds) - 1ms);
        EXPECT_EQ(rig.client->count(Command::start), tries);
        rig.advance(1ms);
        EXPECT_EQ(rig.client->count(Command::start), tries + 1);
    }
    EXPECT_EQ(rig.controller->runtime(), RuntimeStatus{}) << "a retried reply's status is not published";
    EXPECT_EQ(rig.statuses.size(), 8U);
    rig.client->fallbacks[Command::start] = reply(RuntimePhase::connected);
    rig.advance(30s);
    EXPECT_EQ(outcomeOf(task), "none");
    EXPECT_EQ(rig.controller->phase(), TunnelPhase::connected);
}

// A satisfied path reported before the first retryable reply sends the next try at once; one during a wait ends
// that wait; an unsatisfied one changes nothing.
TEST(TunnelStart, PathReportsCutWaitsShort) {
    ControllerRig rig;
    rig.client->script(Command::start, held());
    rig.client->fallbacks[Command::start] = reply(RuntimePhase::stopped, std::string(noNetwork));
    auto task = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
    ASSERT_EQ(rig.monitors.size(), 1U);
    auto& monitor = *rig.monitors.front();
    monitor.report(NetworkPath::Status::satisfied);  // the monitor's first report: the network is up
    rig.settle();
    rig.client->release(reply(RuntimePhase::stopped, std::string(noNetwork)));
    rig.settle();
    EXPECT_EQ(rig.client->count(Command::start), 2U) << "the first retry goes out without a wait";
    rig.advance(2s);
    EXPECT_EQ(rig.client->count(Command::start), 3U) << "then the waits are 2, 4, … s";
    monitor.report(NetworkPath::Status::unsatisfied);
    rig.settle();
    rig.advance(3999ms);
    EXPECT_EQ(rig.client->count(Command::start), 3U);
    rig.advance(1ms);
    EXPECT_EQ(rig.client->count(Command::start), 4U);
    for (int i = 0; i < 3; ++i)
        rig.advance(30s);  // 8, 16, 30 s waits passed at least
    const auto tries = rig.client->count(Command::start);
    rig.advance(10s);
    monitor.report(NetworkPath::Status::satisfied);
    rig.settle();
    EXPECT_EQ(rig.client->count(Command::start), tries + 1) << "a report ends a running wait at once";
    rig.advance(30s - 1ms);
    EXPECT_EQ(rig.client->count(Command::start), tries + 1) << "the next wait is still 30 s";
    rig.advance(1ms);
    EXPECT_EQ(rig.client->count(Command::start), tries + 2);
    task.cancel();
    rig.settle();
}

// Replies that end a start at once: the four codes compared whole, and never for a temporary exit's line.
TEST(TunnelStart, CodesThatAreNotRetried) {
    struct Row {
        const char* name;
        std::string protocol;
        std::string code;
    };
    for (const Row& row : {Row{"http-connect line", "http-connect", "CORE_OPERATION_FAILED_PEER_DNS"},
                           Row{"a code with a suffix", "vless", "CORE_OPERATION_FAILED_PEER_DNS_X"},
                           Row{"another code", "vless", "CORE_START_FAILED_TUN"}}) {
        SCOPED_TRACE(row.name);
        ControllerRig rig;
        TunnelCandidate line = starttest::line("a", "10.20.0.1");
        line.profile.peer.protocol = row.protocol;
        rig.client->script(Command::start, reply(RuntimePhase::stopped, row.code));
        auto task = rig.run(
            rig.controller->start(ControllerRig::planJSON(starttest::planOf({line})), true, false, Uuid::random()));
        EXPECT_EQ(outcomeOf(task), row.code);
        EXPECT_EQ(rig.client->count(Command::start), 1U);
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::failed);
        EXPECT_EQ(rig.controller->failure(), MacError::system(row.code).errorDescription());
        EXPECT_EQ(rig.client->closes, 1);
    }
}

// What ends a waiting start: a stop (cancelled, the stop's state), a forgotten plan (after the wait, nothing
// published by the start), the caller's cancellation (failed with the cancellation's text).
TEST(TunnelStart, StopForgetOrCancelDuringAWait) {
    {
        ControllerRig rig;
        rig.client->fallbacks[Command::start] = reply(RuntimePhase::stopped, std::string(noNetwork));
        auto task = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
        auto stop = rig.run(rig.controller->stopRecovery());
        EXPECT_EQ(outcomeOf(stop), "none");
        EXPECT_EQ(outcomeOf(task), "cancelled") << "the wait ends at once";
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::disconnected);
        EXPECT_FALSE(rig.controller->failure());
        EXPECT_EQ(rig.client->closes, 0) << "the stop owns the client";
    }
    {
        ControllerRig rig;
        rig.client->fallbacks[Command::start] = reply(RuntimePhase::stopped, std::string(noNetwork));
        auto task = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
        rig.controller->forgetPlan();
        rig.settle();
        EXPECT_EQ(outcomeOf(task), "running") << "the wait runs to its end";
        rig.advance(1s);
        EXPECT_EQ(outcomeOf(task), "cancelled");
        EXPECT_EQ(rig.client->count(Command::start), 1U);
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::disconnected);
        EXPECT_FALSE(rig.controller->failure());
    }
    {
        ControllerRig rig;
        rig.client->fallbacks[Command::start] = reply(RuntimePhase::stopped, std::string(noNetwork));
        auto task = rig.run(rig.controller->start(ControllerRig::plan(), true, false, Uuid::random()));
        task.cancel();
        rig.settle();
        EXPECT_EQ(outcomeOf(task), "cancelled");
        EXPECT_EQ(rig.controller->phase(), TunnelPhase::failed);
        EXPECT_TRUE(rig.controller->failure());
        EXPECT_EQ(rig.client->closes, 1);
    }
}

// A start that succeeds while an earlier polling task still runs (the core had reported `stopped`) leaves one.
TEST(TunnelStart, LeavesExactlyOnePollingTask) {
    ControllerRig rig;
    rig.connect();
    rig.client->script(Command::status, reply(RuntimePhase::stopped));
    rig.advance(2s);
    ASSERT_EQ(rig.controller->phase(), TunnelPhase::disconnected);
    rig.connect();
    const auto polls = rig.client->count(Command::status);
    rig.advance(2s);
    EXPECT_EQ(rig.client->count(Command::status), polls + 1);
    rig.advance(2s);
    EXPECT_EQ(rig.client->count(Command::status), polls + 2);
}

// The stored rule bundle of the plan's first line: sent when it is a regular file of at most 12 MiB with its
// digest; anything else in its place ends the start with missingRules without hanging (a FIFO) or reading past
// the limit; a missing file gives its file error.
TEST(TunnelStart, ReadsTheRuleBundleBoundedAndWithoutBlocking) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tovek-start-rules-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    struct Row {
        const char* name;
        std::string kind;  // "file", "fifo", "missing", "wrong digest", "no storage"
        std::size_t size;
        const char* thrown;
    };
    const std::vector<Row> table = {
        {"exactly 12 MiB", "file", TunnelController::ruleFileLimit, "none"},
        {"one byte more", "file", TunnelController::ruleFileLimit + 1, "missingRules"},
        {"a FIFO", "fifo", 0, "missingRules"},
        {"a directory", "directory", 0, "missingRules"},
        {"another digest", "wrong digest", 64, "missingRules"},
        {"missing", "missing", 0, "other"},
        {"no storage folder", "no storage", 0, "missingRules"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Bytes bytes(row.size, std::uint8_t{'r'});
        const std::string version = GeoBundle::digest(bytes);
        const std::filesystem::path file = GeoStorage::file(version, folder);
        std::filesystem::remove_all(file);
        if (row.kind == "file" || row.kind == "wrong digest") {
            std::ofstream out(file, std::ios::binary);
            if (row.kind == "wrong digest") bytes.back() = 'x';
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        } else if (row.kind == "fifo") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (row.kind == "directory") {
            std::filesystem::create_directory(file);
        }
        ControllerRig rig;
        if (row.kind != "no storage") rig.storage = folder;
        TunnelCandidate line = starttest::line("a", "10.20.0.1", "rules");
        line.profile.route.geoVersion = version;
        rig.client->script(Command::start, reply(RuntimePhase::connected));
        auto task = rig.run(
            rig.controller->start(ControllerRig::planJSON(starttest::planOf({line})), true, false, Uuid::random()));
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(outcomeOf(task).rfind(row.thrown, 0), 0U) << outcomeOf(task);
        if (std::string_view(row.thrown) == "none") {
            ASSERT_TRUE(rig.client->sent.back().rules);
            EXPECT_EQ(rig.client->sent.back().rules->size(), row.size);
        } else {
            EXPECT_EQ(rig.client->count(Command::start), 0U);
            EXPECT_EQ(rig.controller->phase(), TunnelPhase::failed);
        }
        std::filesystem::remove_all(file);
    }
    std::filesystem::remove_all(folder);
}

// The core the application launches is its own bundle's: the bundle is three folders above the program.
TEST(TunnelStart, TheBundleIsTheRunningProgramsOwn) {
    EXPECT_EQ(bundleOfProgram("/opt/tovek/托维.app/Contents/MacOS/TovekMac"), "/opt/tovek/托维.app");
    EXPECT_EQ(bundleOfProgram("/home/u/build/托维.app/Contents/MacOS/./TovekMac"), "/home/u/build/托维.app");
}

}  // namespace
}  // namespace tovek::controllertest
