// The settings pages' view models over the real store and tunnel controller (the scripted control API and core
// client, a manual clock): the connection preferences' switches through a real stop and start, while recovering
// and when the store refuses; the failover menu; the code row's count-down ticking on the main executor's clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/SettingsModels.hpp"

namespace tovek::storetest {
namespace {

using controllertest::Command;
using namespace std::chrono_literals;

// The bench has one signed-in store with a single endpoint and builds the settings models over it
// and the rig's executor. Tests act through the panel, let the rig run the queued work, then
// compare the panel, the store and the requests the scripted core received.
struct SettingsBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    std::unique_ptr<SettingsModels> settings;
    int told = 0;

    // Endpoint, account and mode are set and settled before the models exist, and the signal is
    // connected last, so told counts only what the panel announces afterwards. The lambda holds
    // this, so a bench must stay where it was built.
    SettingsBench() {
        store = rig.make();
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({line("hk-1")});
        inspector.signIn("user@example.com");
        store->setMode(RoutingMode::global);  // no rule bundle to prepare
        rig.settle();
        settings = std::make_unique<SettingsModels>(store, rig.runtime.executor());
        QObject::connect(&panel(), &ConnectionSettingsModel::updated, [this] { ++told; });
    }
    // Running work is stopped while the models still exist; they are then dropped while the store
    // and the executor they were given are still alive.
    ~SettingsBench() {
        rig.stopRunning();
        settings.reset();
    }
    ConnectionSettingsModel& panel() { return *settings->connection(); }
    // The fatal assertion needs a void function and leaves only this helper: a test whose
    // connection fails here still runs on to its own checks.
    void connect() {
        rig.run(store->toggle());
        ASSERT_EQ(store->tunnel()->phase(), TunnelPhase::connected);
    }
    // Puts a recovering status in as the core's fallback reply, then moves the clock by one poll
    // interval so that the controller's own poll picks it up. coreTun is what the core reports,
    // independent of the store's switch; nullopt means it reports nothing.
    void recover(std::optional<bool> coreTun) {
        RuntimeStatus status;
        status.phase = RuntimePhase::recovering;
        status.tunEnabled = coreTun;
        rig.core->fallbacks[Command::status] = {CoreReply(status, std::nullopt), nullptr, false};
        rig.advance(TunnelController::pollInterval);
        ASSERT_TRUE(store->tunnel()->isRecovering());
    }
    // Searches from the back, so after a restart it is the second start that counts. The result is
    // empty both when no start was sent and when a start carried no TUN value, which is why tests
    // compare with an explicit optional.
    std::optional<bool> lastStartTun() {
        const auto start = std::find_if(rig.core->sent.rbegin(), rig.core->sent.rend(),
                                        [](const CoreRequest& r) { return r.command == Command::start; });
        return start == rig.core->sent.rend() ? std::nullopt : start->tunEnabled;
    }
    // No notice reads as an empty string, so a comparison fails with a readable message instead of
    // dereferencing nothing.
    std::string notice() { return store->notice() ? store->notice()->message : std::string(); }
};

// One switch sequence through three situations: a change with one mode left on restarts the
// connection, turning off the last mode stops it, and a change while disconnected is only stored.
TEST(ConnectionSettings, TurningTunOffWhileConnectedRestartsWithTheProxyOnly) {
    SettingsBench b;
    b.rig.run(b.store->setConnectionModes(true, true));
    b.connect();
    EXPECT_EQ(b.panel().tunStatus(), QStringLiteral("已开启 · 接管系统流量"));
    // Fatal, because a change on a disabled row is ignored and every check after it would then be
    // about the wrong thing.
    ASSERT_FALSE(b.panel().tunDisabled());
    b.panel().setTun(false);
    b.rig.settle();
    EXPECT_FALSE(b.store->tunEnabled());
    EXPECT_TRUE(b.store->systemProxyEnabled()) << "the other switch keeps the store's value";
    // One start from connect() and one from the restart; the count has to stay at two for the rest
    // of the test.
    EXPECT_EQ(b.rig.core->count(Command::start), 2u);
    EXPECT_EQ(b.lastStartTun(), std::optional(false));
    EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
    EXPECT_EQ(b.notice(), "系统代理模式已开启。");
    EXPECT_FALSE(b.panel().tunEnabled());
    EXPECT_EQ(b.panel().tunStatus(), QStringLiteral("已关闭 · 系统代理继续工作"));

    b.panel().setSystemProxy(false);  // the last switch
    b.rig.settle();
    EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::disconnected) << "both off: the connection stays stopped";
    EXPECT_EQ(b.rig.core->count(Command::start), 2u);
    EXPECT_EQ(b.notice(), "系统代理和 TUN 均已关闭，连接已停止。");
    EXPECT_EQ(b.panel().tunStatus(), QStringLiteral("独立开关；全部关闭时停止连接"));

    b.panel().setTun(true);  // disconnected: only the stored value
    b.rig.settle();
    EXPECT_TRUE(b.store->tunEnabled());
    EXPECT_EQ(b.rig.memory.value(GuardStore::tunEnabledKey), DefaultsValue(true));
    EXPECT_EQ(b.rig.core->count(Command::start), 2u) << "no connection starts";
    EXPECT_EQ(b.notice(), "使用 TUN 模式，系统代理已关闭。");
}

// While the core recovers, the TUN row stays enabled, and a change there stops the recovering connection and
// starts it again with the new modes: the switch shows the new value instead of springing back unexplained.
TEST(ConnectionSettings, ATunChangeWhileRecoveringIsAppliedByAStopAndANewStart) {
    SettingsBench b;
    // The first argument is TUN and the second the system proxy, so the stored TUN switch is off
    // here.
    b.rig.run(b.store->setConnectionModes(false, true));
    b.connect();
    // The core reports TUN on while the store has it off, so the status line and the switch below
    // must come from different sources.
    b.recover(true);
    EXPECT_EQ(b.panel().tunStatus(), QStringLiteral("等待恢复 · TUN 仍在接管流量"))
        << "the core's word, not the stored switch";
    EXPECT_FALSE(b.panel().tunEnabled());
    ASSERT_FALSE(b.panel().tunDisabled()) << "the TUN row is enabled while recovering";
    EXPECT_TRUE(b.panel().proxyDisabled());
    EXPECT_FALSE(b.panel().policyMenuEnabled());
    // Without this the fallback would go on answering status requests with recovering, after the
    // new start too.
    b.rig.core->fallbacks.erase(Command::status);
    b.panel().setTun(true);
    b.rig.settle();
    EXPECT_TRUE(b.store->tunEnabled());
    EXPECT_TRUE(b.panel().tunEnabled());
    // One disconnect and a second start together show a full stop and start, not a change made on
    // the running connection.
    EXPECT_EQ(b.rig.core->disconnects, 1);
    EXPECT_EQ(b.rig.core->count(Command::start), 2u);
    EXPECT_EQ(b.lastStartTun(), std::optional(true));
    EXPECT_EQ(b.notice(), "系统代理模式已开启。");
}

// A click the store does not apply: the model re-announces the store's value at once, so a switch that flipped
// itself is put back by its binding, and nothing reaches the core.
TEST(ConnectionSettings, ARefusedChangeLeavesTheStoresValueAndSaysNothing) {
    SettingsBench b;
    // The reply to start is held back, which keeps the store preparing, and so refusing changes,
    // until the release at the end of the test.
    b.rig.core->script(Command::start, controllertest::held());
    b.rig.run(b.store->toggle());
    ASSERT_TRUE(b.store->connectionPreparing());
    ASSERT_TRUE(b.panel().tunDisabled());
    const bool tun = b.store->tunEnabled();
    const bool proxy = b.store->systemProxyEnabled();
    const auto notice = b.notice();
    for (bool clickTun : {true, false}) {
        const int before = b.told;
        if (clickTun) {
            // The opposite of the stored value is asked for, so an unchanged switch proves a
            // refusal and not merely a repeated setting.
            b.panel().setTun(!tun);
        } else {
            b.panel().setSystemProxy(!proxy);
        }
        // Checked before the rig settles: the announcement has to come from within the setter call
        // itself, not from a task queued for later.
        EXPECT_GT(b.told, before) << "the control is told the store's value again";
        b.rig.settle();
        EXPECT_EQ(b.panel().tunEnabled(), tun);
        EXPECT_EQ(b.panel().systemProxyEnabled(), proxy);
        EXPECT_EQ(b.notice(), notice);
    }
    EXPECT_EQ(b.rig.core->count(Command::start), 1u);
    // Lets the held start finish, so the bench is not torn down with a connection half made.
    b.rig.core->release(controllertest::reply(RuntimePhase::connected));
    b.rig.settle();
}

TEST(ConnectionSettings, ThePolicyIsChosenOnlyWhileNoConnectionRunsAndTellsWhenItApplies) {
    SettingsBench b;
    // The position in this list is the index choosePolicy takes: 0 keeps the current node, 1 is
    // lowest latency, and 2 is the default the store starts with.
    EXPECT_EQ(b.panel().policyLabels(), (QStringList{QStringLiteral("固定当前节点"), QStringLiteral("全局最低延迟"),
                                                     QStringLiteral("自动选择同一分组（默认）")}));
    EXPECT_EQ(b.panel().policyLabel(), QStringLiteral("自动选择同一分组（默认）"));
    ASSERT_TRUE(b.panel().policyMenuEnabled());
    b.panel().choosePolicy(1);
    EXPECT_EQ(b.store->policy().reconnect, ReconnectMode::lowestLatency);
    EXPECT_EQ(b.panel().policyIndex(), 1);
    EXPECT_EQ(b.notice(), "线路失效时，使用全局候选中首先验证可用的线路。设置下次连接生效。");
    EXPECT_TRUE(b.rig.memory.value(ConnectionPolicy::defaultsKey).has_value()) << "persisted on assignment";

    b.connect();
    EXPECT_FALSE(b.panel().policyMenuEnabled());
    // The model is called directly, past the disabled menu, so the refusal has to be its own.
    b.panel().choosePolicy(0);
    EXPECT_EQ(b.store->policy().reconnect, ReconnectMode::lowestLatency) << "not while connected";
    // Three labels make 0 to 2 the only valid indexes; 7 and -1 must leave the choice at 1.
    b.panel().choosePolicy(7);
    b.panel().choosePolicy(-1);
    EXPECT_EQ(b.panel().policyIndex(), 1);
}

TEST(SecurityCode, TheCountDownTicksOnTheMainClockAndSurvivesClearingTheCode) {
    StoreRig rig;
    SecurityCodeModel row(rig.runtime.executor());
    int asked = 0;
    QObject::connect(&row, &SecurityCodeModel::sendRequested, [&asked] { ++asked; });
    row.shown();
    rig.settle();
    EXPECT_EQ(row.sendLabel(), QStringLiteral("获取验证码"));
    ASSERT_TRUE(row.sendEnabled());
    row.send();
    EXPECT_EQ(asked, 1);

    // The flow moves the point; half a second before it the row reads one second and refuses.
    row.setNextSend(rig.clock->now(rt::ClockKind::monotonic) + 1500ms);
    // The point was 1.5 s ahead, so 0.5 s is left after this second, and it rounds up to 1.
    rig.advance(1s);
    EXPECT_EQ(row.sendLabel(), QStringLiteral("1s 后重发"));
    EXPECT_FALSE(row.sendEnabled());
    row.send();
    EXPECT_EQ(asked, 1) << "a disabled button asks for nothing";

    // The filter drops the space and the letters, leaving 12345678, and keeps the first six
    // digits.
    row.setCode(QStringLiteral("12 34ab5678"));
    EXPECT_EQ(row.code(), QStringLiteral("123456"));
    row.clear();
    EXPECT_EQ(row.code(), QString());
    // The clock is now 0.5 s past the point, so the wait is over; clearing the code above did not
    // touch it.
    rig.advance(1s);
    EXPECT_EQ(row.sendLabel(), QStringLiteral("获取验证码")) << "one tick later";
    EXPECT_TRUE(row.sendEnabled());
    // Busy closes the button although no wait is left.
    row.setBusy(true);
    EXPECT_FALSE(row.sendEnabled());
    row.setBusy(false);

    row.setNextSend(rig.clock->now(rt::ClockKind::monotonic) + 60s);
    row.hidden();
    rig.advance(5s);
    EXPECT_EQ(row.sendLabel(), QStringLiteral("获取验证码")) << "no tick while hidden";
    // Showing the row works out the wait from the clock again, 60 s less the 5 s spent hidden, so
    // nothing depends on ticks having been counted.
    row.shown();
    rig.settle();
    EXPECT_EQ(row.sendLabel(), QStringLiteral("55s 后重发")) << "the count-down kept running";
    // Hiding ends the ticking before the rig is stopped.
    row.hidden();
    rig.stopRunning();
}

}  // namespace
}  // namespace tovek::storetest
