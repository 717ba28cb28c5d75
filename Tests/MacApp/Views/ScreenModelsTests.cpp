// The screens' view models over the real store and tunnel controller (the scripted control API and core client,
// the vault in a scratch folder, a manual clock): the login screen's fields around a sign-in, a catalogue retry
// and the local reset; the selected tab in the settings store; the connection screen through a real start.

#include <gtest/gtest.h>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "Platform/Errors/URLError.hpp"

namespace tovek::storetest {
namespace {

// Members are destroyed in reverse order, so the rig, declared first, outlives the store and the
// screens that use its executor and settings memory.
struct ModelBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    std::unique_ptr<ScreenModels> screens;

    explicit ModelBench(bool brokenVault = false) {
        // The flag has to be set before make(): a store made while it is true comes up with its
        // local credentials unavailable.
        rig.apiFails = brokenVault;
        store = rig.make();
        screens = std::make_unique<ScreenModels>(store, rig.runtime.executor(), rig.memory);
    }
    ~ModelBench() {
        // Whatever still runs is stopped while the screens exist; they are then dropped ahead of
        // the store they watch.
        rig.stopRunning();
        screens.reset();
    }
    LoginScreenModel& login() { return *screens->login(); }
    void type(const char* email, const char* password) {
        login().setEmail(QString::fromUtf8(email));
        login().setPassword(QString::fromUtf8(password));
    }
};

TEST(ScreenModels, ASignInEmptiesThePasswordOnlyWhenItRanToItsEnd) {
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        ModelBench b;
        // The padding tells two rules apart: the store trims the address it sends, while the field
        // keeps the text as typed and the password goes out with its spaces.
        b.type("  user@example.com\n", " pw ");
        ASSERT_TRUE(b.login().canSubmit());
        EXPECT_TRUE(b.login().submit()) << "a sign-in drops the focus";
        // submit() only starts the sign-in. Settling carries it to the scripted login call, where
        // it waits, and that is the busy state checked next.
        b.rig.settle();
        ASSERT_EQ(b.rig.api->loginCalls.size(), 1u);
        EXPECT_EQ(b.rig.api->loginCalls.front().email, "user@example.com") << "the store trims the address";
        EXPECT_EQ(b.rig.api->loginCalls.front().password, " pw ");
        EXPECT_EQ(b.login().buttonLabel(), QStringLiteral("正在登录…"));
        EXPECT_FALSE(b.login().canSubmit());
        EXPECT_FALSE(b.login().fieldsEnabled());
        EXPECT_FALSE(b.login().submit()) << "a second press while busy does nothing";
        if (accepted) {
            b.rig.api->loginCalls.front().answer.resume();
        } else {
            b.rig.api->loginCalls.front().answer.fail(GuardError::server("LOGIN"));
        }
        b.rig.api->loginCalls.pop_front();
        b.rig.settle();
        if (accepted) {
            // An accepted login is not yet the end of the sign-in: the bootstrap and then the
            // profile have to be answered too, with a settle between them so that the second
            // request exists before its answer.
            b.rig.api->answerBootstrap(account());
            b.rig.settle();
            b.rig.api->answerProfile({line("hk-1")});
            b.rig.settle();
        }
        EXPECT_EQ(b.login().email(), QStringLiteral("  user@example.com\n"));
        // The password goes only after success. After a refusal it stays, spaces included, so the
        // user can try again without retyping.
        EXPECT_EQ(b.login().password(), accepted ? QString() : QStringLiteral(" pw "));
        EXPECT_EQ(b.store->bootstrap().has_value(), accepted);
        EXPECT_EQ(b.store->error().has_value(), !accepted) << "the window's alert tells of the failure";
        EXPECT_EQ(b.login().buttonLabel(), QStringLiteral("登录并继续"));
    }
}

TEST(ScreenModels, APendingCatalogueMakesTheButtonRetryTheLoadWithEmptyFields) {
    ModelBench b;
    b.type("user@example.com", "pw");
    b.login().submit();
    b.rig.settle();
    b.rig.api->loginCalls.front().answer.resume();
    // Taking the answered call off the queue lets the empty queue checked at the end prove that no
    // second login was sent.
    b.rig.api->loginCalls.pop_front();
    b.rig.settle();
    // Three passing failures leave the catalogue to the recovery.
    for (int attempt = 0; attempt < 3; ++attempt) {
        b.rig.api->failBootstrap(URLError(URLError::timedOut));
        b.rig.settle();
        // The retries wait on the manual clock: one second is enough to bring the second attempt,
        // three more the third. There is no advance after the last failure, so the clock cannot
        // start a further load before the button does.
        if (attempt < 2) b.rig.advance(std::chrono::seconds(attempt == 0 ? 1 : 3));
    }
    ASSERT_TRUE(b.store->accountCataloguePending());
    b.login().begin();  // the fields of a fresh screen
    EXPECT_EQ(b.login().buttonLabel(), QStringLiteral("同步线路"));
    EXPECT_FALSE(b.login().fieldsEnabled());
    ASSERT_TRUE(b.login().canSubmit()) << "with empty fields";
    EXPECT_FALSE(b.login().submit()) << "a retry keeps the focus";
    b.rig.settle();
    // The three failed calls have left the list, so the single one here is the retry's own. The
    // clock has not moved since the last failure, which shows that the press did not wait for a
    // delay.
    EXPECT_EQ(b.rig.api->bootstrapCalls.size(), 1u) << "the load runs again at once";
    EXPECT_FALSE(b.login().canSubmit()) << "while it runs";
    EXPECT_EQ(b.login().buttonLabel(), QStringLiteral("同步线路"));
    EXPECT_TRUE(b.rig.api->loginCalls.empty()) << "no second sign-in";
}

TEST(ScreenModels, TheLocalResetEmptiesOnlyThePasswordAndHidesTheResetBlock) {
    ModelBench b(true);
    ASSERT_TRUE(b.store->localCredentialsUnavailable());
    b.type("user@example.com", "pw");
    EXPECT_TRUE(b.login().resetShown());
    EXPECT_FALSE(b.login().canSubmit()) << "typed fields do not sign in past an unreadable vault";
    b.login().setConfirmingReset(true);
    // The failure is lifted before the reset is confirmed, since the checks below expect the
    // credentials to be available again.
    b.rig.apiFails = false;
    // No settle follows, so the reset has to take effect within this call for the checks below to
    // hold.
    b.login().confirmReset();
    EXPECT_FALSE(b.login().confirmingReset());
    EXPECT_EQ(b.login().email(), QStringLiteral("user@example.com"));
    EXPECT_EQ(b.login().password(), QString());
    EXPECT_FALSE(b.login().resetShown());
    b.login().setPassword(QStringLiteral("pw"));
    // The address survived the reset, so typing the password again is enough to enable the button.
    EXPECT_TRUE(b.login().canSubmit());
}

TEST(ScreenModels, TheSelectedTabIsAnIntegerInTheSettingsStore) {
    struct Case {
        const char* what;
        std::optional<DefaultsValue> stored;
        int tab;
    };
    // Tabs run from 0 to 3. A stored integer outside that range, such as 4 or -2, reads as -1,
    // which makes neither the usage nor the account page visible, and a missing value gives tab 0.
    const std::vector<Case> cases{
        {"first launch", std::nullopt, 0},         {"lines", std::int64_t{1}, 1},
        {"account", std::int64_t{3}, 3},           {"past the tabs", std::int64_t{4}, -1},
        {"before the tabs", std::int64_t{-2}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDefaults defaults;
        // The first launch leaves the key absent rather than storing a zero, so the default is
        // really tested.
        if (c.stored) defaults.set(HomeModel::tabKey, *c.stored);
        HomeModel home(defaults, nullptr);
        EXPECT_EQ(home.tab(), c.tab);
        EXPECT_EQ(home.usageVisible(), c.tab == 2);
        EXPECT_EQ(home.accountVisible(), c.tab == 3);
        home.setTab(2);
        EXPECT_TRUE(home.usageVisible());
        EXPECT_FALSE(home.accountVisible());
        EXPECT_EQ(defaults.value(HomeModel::tabKey), std::optional<DefaultsValue>(std::int64_t{2}));
        // A second model over the same settings stands for the restart; it can know the tab only
        // from what setTab() wrote.
        EXPECT_EQ(HomeModel(defaults, nullptr).tab(), 2) << "a restart shows the same tab";
    }
}

TEST(ScreenModels, TheConnectionScreenFollowsARealStartAndStop) {
    ModelBench b;
    // The inspector puts the line and the account straight into the store, so no scripted login or
    // catalogue is needed to reach a state that can connect.
    GuardStoreInspector(*b.store).setEndpoints({line("hk-1")});
    GuardStoreInspector(*b.store).signIn("user@example.com");
    b.store->setMode(RoutingMode::global);  // no rule bundle to prepare
    b.rig.settle();
    auto& screen = *b.screens->connection();
    int told = 0;
    // Connected after the setup has settled, so the count checked later comes from what follows,
    // not from preparing the store.
    QObject::connect(&screen, &ConnectionScreenModel::updated, [&told] { ++told; });
    EXPECT_EQ(screen.statusWord(), QStringLiteral("尚未连接"));
    EXPECT_EQ(screen.buttonState(), QStringLiteral("idle"));
    EXPECT_TRUE(screen.buttonEnabled());
    EXPECT_TRUE(screen.modeSwitchEnabled());
    EXPECT_EQ(screen.actionArea(), QStringLiteral("button"));
    b.rig.run(b.store->toggle());
    // Asserted, because the texts below mean nothing unless the start really reached the connected
    // phase.
    ASSERT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
    EXPECT_GT(told, 0) << "the tunnel's changes reach the screen";
    EXPECT_EQ(screen.statusWord(), QStringLiteral("守护已开启"));
    EXPECT_TRUE(screen.buttonEnabled());
    EXPECT_FALSE(screen.modeSwitchEnabled());
    // Once connected the screen supplies no title of its own, and that absence reaches QML as an
    // empty string. The button then shows the title of its state.
    EXPECT_EQ(screen.buttonTitle(), QString());
    // The same call that ends a recovery also ends a plain connection, and the screen returns to
    // its first word with the mode switch free again.
    b.rig.run(b.store->stopRecovery());
    EXPECT_EQ(screen.statusWord(), QStringLiteral("尚未连接"));
    EXPECT_TRUE(screen.modeSwitchEnabled());
}

}  // namespace
}  // namespace tovek::storetest
