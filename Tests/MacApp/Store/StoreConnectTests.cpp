// The connect road with the real tunnel controller over its scripted core client: what a stop, a sign-out or a
// newer attempt does to an attempt in flight, capture-mode changes of a running tunnel, and the start-up
// connection.

#include <gtest/gtest.h>

#include <algorithm>

#include "MacApp/Store/GuardStore.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

using controllertest::Command;

// A signed-in store with one line, its evidence taken without the system's tools.
struct ConnectBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;

    // In global mode a toggle goes straight to the core's start command; in rules mode it first
    // asks the API for the rules and waits there. The mode therefore decides where a test can
    // interrupt an attempt.
    explicit ConnectBench(RoutingMode mode = RoutingMode::global, bool autoConnect = false) {
        // The setting has to be in the stored defaults before the store is made over them.
        if (autoConnect) rig.memory.set(std::string(GuardStore::autoConnectKey), true);
        store = rig.make();
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({line("hk-1")});
        inspector.signIn("user@example.com");
        store->setMode(mode);
        rig.settle();
    }
    void run(rt::Awaitable<void> op) { rig.run(std::move(op)); }
    // Empty when there is no trace yet or when the trace has no recent steps, so a test can
    // compare it without checking either first.
    std::optional<TraceStep> lastStep() {
        auto trace = GuardStoreInspector(*store).connectionTrace();
        if (!trace) return std::nullopt;
        auto snapshot = trace->snapshot();
        if (snapshot.recent.empty()) return std::nullopt;
        return snapshot.recent.back().step;
    }
    std::optional<TraceOutcome> lastOutcome() {
        auto snapshot = GuardStoreInspector(*store).connectionTrace()->snapshot();
        return snapshot.recent.back().outcome;
    }
};

// The attempt is superseded while it waits for the rules. When they arrive it must end without
// launching the core or sending a start, and still take the preparing flag down.
TEST(StoreConnect, AStopOrASignOutDuringTheRulesNeverReachesTheController) {
    struct Case {
        const char* what;
        std::function<void(ConnectBench&)> supersede;
    };
    const std::vector<Case> cases{
        {"stop", [](ConnectBench& b) { b.run(b.store->stopRecovery()); }},
        {"sign-out", [](ConnectBench& b) { GuardStoreInspector(*b.store).renewSession(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectBench b(RoutingMode::rules);
        b.run(b.store->toggle());
        ASSERT_EQ(b.rig.api->geoCalls.size(), 1u);
        EXPECT_TRUE(b.store->connectionPreparing());
        c.supersede(b);
        // The rules arrive successfully, so the attempt has all it needs to go on; only the stop
        // or sign-out can hold it back.
        b.rig.api->geoCalls.back().answer.resume(ControlAPI::PreparedGeo{receipt('d'), false});
        b.rig.settle();
        EXPECT_EQ(b.rig.core->launches, 0);
        EXPECT_EQ(b.rig.core->count(Command::start), 0u);
        EXPECT_FALSE(b.store->connectionPreparing());
        EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::disconnected);
    }
}

TEST(StoreConnect, AStaleAttemptsFailureLeavesTheNewerOneAlone) {
    ConnectBench b;
    // One held reply for each of the two starts. Releases answer them in the order the starts were
    // sent, so the stopped attempt can be made to fail while the newer one is still waiting.
    b.rig.core->script(Command::start, controllertest::held());
    b.rig.core->script(Command::start, controllertest::held());
    b.run(b.store->toggle());
    ASSERT_EQ(b.rig.core->count(Command::start), 1u);
    b.run(b.store->stopRecovery());
    b.run(b.store->toggle());
    ASSERT_EQ(b.rig.core->count(Command::start), 2u) << "the newer attempt reached the core";
    ASSERT_TRUE(b.store->connectionPreparing());

    b.rig.core->release(controllertest::failing(MacError::system("CORE_MISSING")));  // the stopped attempt's
    b.rig.settle();
    EXPECT_TRUE(b.store->connectionPreparing()) << "the newer attempt is still being prepared";
    EXPECT_EQ(b.store->error(), std::nullopt) << "a stopped attempt says nothing";

    // The second release belongs to the newer attempt, which must still be able to connect and
    // record its step after the older one failed.
    b.rig.core->release(controllertest::reply(RuntimePhase::connected));
    b.rig.settle();
    EXPECT_FALSE(b.store->connectionPreparing());
    EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
    EXPECT_EQ(b.lastStep(), TraceStep::startAccepted);
}

// New modes reach a running tunnel only through a restart: one disconnect, then a second start
// that carries them. A tunnel that is recovering is treated like a connected one.
TEST(StoreConnect, AModeChangeOfARunningTunnelStopsItAndStartsWithTheNewModes) {
    struct Case {
        const char* what;
        bool recovering;
    };
    for (const Case c : {Case{"connected", false}, Case{"recovering", true}}) {
        SCOPED_TRACE(c.what);
        ConnectBench b;
        b.run(b.store->toggle());
        ASSERT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
        if (c.recovering) {
            // The controller learns of the recovery by polling, so the status reply is scripted
            // first and the clock then moved on by one poll interval.
            b.rig.core->script(Command::status, controllertest::reply(RuntimePhase::recovering));
            b.rig.advance(TunnelController::pollInterval);
            ASSERT_TRUE(b.store->tunnel()->isRecovering());
        }
        b.run(b.store->setConnectionModes(true, true));
        EXPECT_TRUE(b.store->tunEnabled());
        EXPECT_TRUE(b.store->systemProxyEnabled());
        // The choice is also written to the stored defaults, not only held by the store.
        EXPECT_EQ(b.rig.memory.value(GuardStore::tunEnabledKey), DefaultsValue(true));
        EXPECT_EQ(b.rig.core->disconnects, 1);
        ASSERT_EQ(b.rig.core->count(Command::start), 2u);
        // Searched from the back, because other commands may have been sent after the start and
        // sent.back() need not be one. The count asserted above guarantees that a start is found.
        const auto lastStart = std::find_if(b.rig.core->sent.rbegin(), b.rig.core->sent.rend(),
                                            [](const CoreRequest& r) { return r.command == Command::start; });
        EXPECT_EQ(lastStart->tunEnabled, std::optional(true));
        EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
        EXPECT_FALSE(b.store->tunChanging());
        ASSERT_TRUE(b.store->notice());
        EXPECT_EQ(b.store->notice()->message, "系统代理模式已开启。");
    }
}

// Queuing alone does nothing until the catalogue has been synced. The restore brings the sync,
// which makes the one start; queuing again later adds none.
TEST(StoreConnect, TheStartUpConnectionIsMadeOnceAndOnlyAfterASync) {
    ConnectBench b(RoutingMode::global, true);
    b.store->queueStartupConnection();
    b.rig.settle();
    EXPECT_EQ(b.rig.core->count(Command::start), 0u) << "no catalogue sync yet";
    b.rig.api->session = true;
    b.run(b.store->restore());
    // The account and the line list are separate requests. Settling between the answers lets the
    // store take the first before the second is given.
    b.rig.api->answerBootstrap(account());
    b.rig.settle();
    b.rig.api->answerProfile({line("hk-1")});
    b.rig.settle();
    EXPECT_EQ(b.rig.core->count(Command::start), 1u) << "the start-up sync queued it";
    b.run(b.store->stopRecovery());
    b.store->queueStartupConnection();
    b.rig.settle();
    EXPECT_EQ(b.rig.core->count(Command::start), 1u) << "owed once per launch";
}

// A running tunnel changes line with the select command. The core is given the opaque id, while
// the store's selection keeps the catalogue id.
TEST(StoreConnect, ASwitchOfARunningTunnelSelectsTheLineAndAFailedOneRestoresTheSelection) {
    ConnectBench b;
    GuardStoreInspector(*b.store).setEndpoints({line("hk-1"), line("jp-1")});
    b.store->setSelection("hk-1");
    b.run(b.store->toggle());
    ASSERT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);

    b.run(b.store->chooseAndConnect(line("jp-1")));
    ASSERT_EQ(b.rig.core->count(Command::select), 1u);
    EXPECT_EQ(b.rig.core->sent.back().nodeID, std::optional(GuardStore::opaqueID(line("jp-1"))));
    EXPECT_EQ(b.store->selection(), std::optional<std::string>("jp-1"));
    EXPECT_FALSE(b.store->busy());

    // The scripted failure applies to the next select. The selection must then return to jp-1, the
    // line still in use, and not stay on hk-1, which was asked for.
    b.rig.core->script(Command::select, controllertest::failing(MacError::system("CORE_MISSING")));
    b.run(b.store->chooseAndConnect(line("hk-1")));
    EXPECT_EQ(b.rig.core->count(Command::select), 2u);
    EXPECT_EQ(b.store->selection(), std::optional<std::string>("jp-1")) << "the failed switch gave the line back";
    EXPECT_EQ(b.store->error(), MacError::system("CORE_MISSING").errorDescription());
    EXPECT_FALSE(b.store->busy());

    // The select count stays at 2, that is one successful and one failed switch, so this line was
    // turned away before the core was asked.
    b.run(b.store->chooseAndConnect(line("note", "renew.invalid")));
    EXPECT_EQ(b.rig.core->count(Command::select), 2u) << "a notice line is never connected";
}

}  // namespace
}  // namespace tovek::storetest
