// Serve sessions that capture the host network of "mac" for real (the test core's scripted runtime activates its
// line and asks the host to capture; the lease, the journal, the tunnel device and the tools are the machine's):
// every end of such a session gives the network back, the request wait ends a silent one, a new session after a
// crash recovers what the crashed one left, and the watchdog restores it when the serve process is killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CNative/CoreSocket.h"
#include "CoreHost/CoreHostRig.hpp"
#include "MacSupport/Network/LeaseRecord.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::corehost {
namespace {

using namespace std::chrono_literals;
using Command = CoreRequest::Command;

// `name`: a session of the test core serving `client` whose start captured the network.
#define CAPTURED_SESSION(name, client)                                 \
    netns::BackgroundProcess* name##Session = nullptr;                 \
    ASSERT_NO_FATAL_FAILURE(name##Session = &capturedSession(client)); \
    netns::BackgroundProcess& name = *name##Session

class ServeCapture : public CoreHostRig {
protected:
    // A session of the test core whose start captured the network.
    netns::BackgroundProcess& capturedSession(ServeClient& client) {
        auto& core = startCore(client);
        EXPECT_EQ(client.accept(), core.pid());
        capture(client);
        return core;
    }

    void capture(ServeClient& client) {
        const auto started = client.send(startRequest());
        ASSERT_TRUE(started.reply) << started.error;
        ASSERT_EQ(started.reply->error, std::nullopt);
        const auto connected = pollUntil(client, RuntimePhase::connected);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->status.phase, RuntimePhase::connected) << connected->error.value_or("");
        ASSERT_TRUE(connected->utunName);
        EXPECT_TRUE(captured());
    }

    bool captured() {
        return resolvConf() != resolvBefore && journalCount() == 1 && networkLockHeld() &&
               networkDump().find("utun") != std::string::npos;
    }

    std::size_t journalCount() const {
        std::size_t count = 0;
        for (const auto& name : journalFiles())
            count += name.ends_with(".json") ? 1 : 0;
        return count;
    }

    bool restored() {
        return netns::eventually([&] { return networkDump() == before; }, 5s) && resolvConf() == resolvBefore &&
               journalCount() == 0 && !networkLockHeld();
    }
};

TEST_F(ServeCapture, StopGivesTheNetworkBack) {
    auto& client = startClient();
    CAPTURED_SESSION(core, client);
    const auto stopped = client.send(CoreRequest(Command::stop));
    ASSERT_TRUE(stopped.reply) << stopped.error;
    EXPECT_EQ(stopped.reply->status.phase, RuntimePhase::stopped);
    ASSERT_TRUE(endsWithin(core, 5s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 0) << core.output();
    EXPECT_TRUE(restored()) << networkDump() << "\nbefore:\n" << before;
}

// disconnect ends the connection and keeps the session, which starts again.
TEST_F(ServeCapture, DisconnectThenStartInOneSession) {
    auto& client = startClient();
    CAPTURED_SESSION(core, client);
    const auto disconnected = client.send(CoreRequest(Command::disconnect));
    ASSERT_TRUE(disconnected.reply) << disconnected.error;
    EXPECT_EQ(disconnected.reply->status.phase, RuntimePhase::stopped);
    EXPECT_TRUE(restored()) << networkDump();
    EXPECT_TRUE(core.running());
    ASSERT_NO_FATAL_FAILURE(capture(client));
    ASSERT_TRUE(client.send(CoreRequest(Command::stop)).reply);
    ASSERT_TRUE(endsWithin(core, 5s));
    EXPECT_TRUE(restored());
}

// The application killed while connected, or silent for longer than the request wait: the session ends and
// gives the network back.
TEST_F(ServeCapture, TheApplicationKilledOrSilentEndsTheConnection) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "silent");
        auto& client = startClient();
        CAPTURED_SESSION(core, client);
        const auto last = std::chrono::steady_clock::now();
        if (killed) client.kill();
        ASSERT_TRUE(endsWithin(core, killed ? 5s : 20s));
        const auto after = std::chrono::steady_clock::now() - last;
        if (!killed) {
            EXPECT_GT(after, 14s);
            EXPECT_TRUE(client.closedWithin(1s));
        }
        EXPECT_EQ(exitOf(*core.exitStatus()), 0) << core.output();
        EXPECT_TRUE(restored()) << networkDump();
    }
}

// SIGKILL of the serve process while captured: its watchdog restores the host network and the journal goes.
TEST_F(ServeCapture, TheWatchdogRestoresAfterTheServeProcessIsKilled) {
    auto& client = startClient();
    CAPTURED_SESSION(core, client);
    const auto watchdogs = watchdogsOf(core.pid());
    ASSERT_EQ(watchdogs.size(), 1u);
    // It guards the session's own journal.
    EXPECT_EQ(journalFiles(), (std::vector<std::string>{commandLineOf(watchdogs[0]).at(2) + ".json", "network.lock"}));
    ::kill(core.pid(), SIGKILL);
    ASSERT_TRUE(endsWithin(core, 3s));
    EXPECT_TRUE(netns::eventually([&] { return ::kill(watchdogs[0], 0) != 0; }, 10s));
    // The tunnel device went with the killed process; the watchdog puts the rest back.
    EXPECT_TRUE(restored()) << networkDump() << "\nbefore:\n" << before << resolvConf();
}

// The watchdog killed first, then the serve process: the journal stays, and the next session's start recovers
// it before capturing again.
TEST_F(ServeCapture, TheNextStartRecoversWhatAKilledSessionLeft) {
    auto& client = startClient();
    CAPTURED_SESSION(core, client);
    const auto watchdogs = watchdogsOf(core.pid());
    ASSERT_EQ(watchdogs.size(), 1u);
    ::kill(watchdogs[0], SIGKILL);
    ::kill(core.pid(), SIGKILL);
    ASSERT_TRUE(endsWithin(core, 3s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(journalCount(), 1u);
    EXPECT_NE(resolvConf(), resolvBefore);

    auto& next = startClient();
    CAPTURED_SESSION(second, next);
    EXPECT_EQ(journalCount(), 1u);  // the new session's own
    ASSERT_TRUE(next.send(CoreRequest(Command::stop)).reply);
    ASSERT_TRUE(endsWithin(second, 5s));
    EXPECT_TRUE(restored()) << networkDump() << "\nbefore:\n" << before;
}

// A journal whose owner still runs, with the start time it names, is another core's: a start refuses to touch
// the network.
TEST_F(ServeCapture, AJournalOfALiveOwnerIsAnotherCoresActiveSession) {
    const std::string journal = "/var/lib/tovek/network/" + crashedCapture() + ".json";
    auto& owner = sandbox->spawn({.argv = {"/bin/sleep", "60"}});
    std::ifstream in(sandbox->hostPath(journal));
    auto record =
        json::decode<LeaseRecord>(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    record.ownerPID = owner.pid();
    record.ownerStart = tv_process_start(owner.pid());
    sandbox->writeFile(journal, json::encode(record), 0600);
    const std::string dnsCaptured = resolvConf();

    auto& client = startClient();
    auto& core = startCore(client);
    ASSERT_EQ(client.accept(), core.pid());
    const auto started = client.send(startRequest());
    ASSERT_TRUE(started.reply) << started.error;
    auto failure = started.reply->error;
    if (!failure) failure = pollUntil(client, RuntimePhase::stopped)->error;
    EXPECT_EQ(failure, "CORE_OPERATION_FAILED_ANOTHER_CORE_ACTIVE");
    EXPECT_EQ(resolvConf(), dnsCaptured);
    EXPECT_EQ(journalCount(), 1u);

    // Once the owner is gone, the same session's next start recovers the journal and captures.
    owner.stop();
    ASSERT_NO_FATAL_FAILURE(capture(client));
    ASSERT_TRUE(client.send(CoreRequest(Command::stop)).reply);
    ASSERT_TRUE(endsWithin(core, 5s));
    EXPECT_TRUE(restored()) << networkDump();
}

// A stop that cannot give everything back (resolv.conf pinned by a bind mount, so the restore's rename fails)
// leaves the journal for the watchdog, and the session ends with 1; the watchdog cannot either and keeps it; the
// next core's recovery puts the network back once the mount is gone.
TEST_F(ServeCapture, AStopThatCannotRestoreLeavesTheJournalAndFails) {
    auto& client = startClient();
    CAPTURED_SESSION(core, client);
    const auto watchdogs = watchdogsOf(core.pid());
    ASSERT_EQ(watchdogs.size(), 1u);
    sandbox->writeFile("/tmp/resolv.hold", resolvConf());
    ASSERT_TRUE(runInMac({"/bin/mount", "--bind", "/tmp/resolv.hold", "/etc/resolv.conf"}).ok());
    const auto stopped = client.send(CoreRequest(Command::stop));
    ASSERT_TRUE(stopped.reply) << stopped.error;
    ASSERT_TRUE(endsWithin(core, 10s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 1) << core.output();
    EXPECT_TRUE(netns::eventually([&] { return ::kill(watchdogs[0], 0) != 0; }, 10s));
    EXPECT_EQ(journalCount(), 1u);

    ASSERT_TRUE(runInMac({"/bin/umount", "/etc/resolv.conf"}).ok());
    const auto recovered = runInMac(
        {TOVEK_LEASE_KILL_DRIVER, "recover", "/var/lib/tovek/network", "/etc/resolv.conf", "/var/lib/tovek/proxy"});
    EXPECT_TRUE(recovered.ok()) << recovered.describe();
    EXPECT_TRUE(restored()) << networkDump() << resolvConf();
}

// The shipped program runs its recovery runtime: a line that answers nowhere leaves it recovering with the line's
// failure rather than failing the start, and a stop gives the network back.
TEST_F(ServeCapture, TheShippedCoreRecoversALineThatAnswersNowhere) {
    auto& client = startClient();
    auto& core = startCore(client, {.program = TOVEK_CORE_PROGRAM});
    ASSERT_EQ(client.accept(), core.pid());
    const auto started = client.send(startRequest());
    ASSERT_TRUE(started.reply) << started.error;
    EXPECT_EQ(started.reply->error, std::nullopt);
    const auto recovering = pollUntil(client, RuntimePhase::recovering, 30s);
    ASSERT_TRUE(recovering);
    EXPECT_EQ(recovering->status.phase, RuntimePhase::recovering) << recovering->error.value_or("");
    EXPECT_TRUE(recovering->status.lastFailure.has_value());
    ASSERT_TRUE(client.send(CoreRequest(Command::stop)).reply);
    ASSERT_TRUE(endsWithin(core, 10s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 0);
    EXPECT_TRUE(restored());
}

}  // namespace
}  // namespace tovek::corehost
