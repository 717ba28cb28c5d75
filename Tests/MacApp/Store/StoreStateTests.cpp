// The store's state, settings and notices: first start, stored and legacy settings, the cached account from the
// vault, the preference operations with their observers, and notices on the continuous clock.

#include <gtest/gtest.h>

#include <fstream>

#include "MacApp/Store/StoreRig.hpp"

using namespace tovek;
using namespace tovek::storetest;
using namespace std::chrono_literals;

namespace {

// Expected for both vault failures, a record that cannot be read and a client that cannot be made,
// so the two cases must go on reporting the same text.
constexpr std::string_view vaultText = "本机登录信息不可用，请清除后重新登录。";

// Gives a readable placeholder when no notice is showing, so a missing notice fails the comparison
// with a clear message instead of dereferencing an empty optional.
std::string noticeText(const GuardStore& store) { return store.notice() ? store.notice()->message : "<none>"; }

// Accepts the policy only when it is stored as bytes. A string or Boolean left in the older form
// gives nullopt, so a migration that did not happen fails the comparison even if the text would
// have matched.
std::optional<std::string> storedPolicy(UserDefaults& defaults) {
    auto value = defaults.value("guard-policy");
    if (!value || !std::holds_alternative<Bytes>(*value)) return std::nullopt;
    return toString(std::get<Bytes>(*value));
}

}  // namespace

TEST(StoreSettings, FirstStartGivesTheDefaultsAndWritesThePolicy) {
    StoreRig rig;
    // File-backed defaults are needed here because the test opens the same file again through a
    // second object. Memory defaults could not show that the policy reached the disk.
    FileDefaults& file = rig.useFile();
    auto store = rig.make();
    EXPECT_TRUE(store->showStatusBarIcon());
    EXPECT_FALSE(store->startAtLogin());
    EXPECT_FALSE(store->autoConnect());
    EXPECT_FALSE(store->tunEnabled());
    EXPECT_TRUE(store->systemProxyEnabled());
    EXPECT_EQ(store->refreshInterval(), SubscriptionRefreshInterval::hourly);
    EXPECT_EQ(store->selection(), std::nullopt);
    EXPECT_EQ(store->mode(), RoutingMode::rules);
    EXPECT_EQ(store->geo(), std::nullopt);
    EXPECT_TRUE(store->favorites().empty());
    EXPECT_EQ(store->policy().reconnect, ReconnectMode::sameGroup);
    // Read back from the file by a second store, as the next start would.
    FileDefaults reread(*file.file());
    // The comparison is on the exact text, so a change in key name, spacing or case name in the
    // encoder fails here.
    EXPECT_EQ(storedPolicy(reread), R"({"reconnect":"sameGroup"})");
    EXPECT_EQ(reread.value("guard-mode"), std::nullopt) << "only the policy is written at creation";
}

// Each case seeds one key in a fresh rig and then creates the store, so no case sees another's
// settings. Values of the wrong type or outside the known set give the default rather than an
// error: 45 is not an offered interval and reads as hourly, and "Global" does not match because
// mode names are case-sensitive.
TEST(StoreSettings, StoredValuesAndUnusableOnesReadAsTheTableSays) {
    struct Case {
        const char* what;
        std::string key;
        DefaultsValue value;
        // A function rather than an expected value, since the cases read properties of different
        // types.
        std::function<void(const GuardStore&)> check;
    };
    const std::vector<Case> cases{
        {"interval 45 is hourly", "guard-subscription-interval", std::int64_t{45},
         [](const GuardStore& s) { EXPECT_EQ(s.refreshInterval(), SubscriptionRefreshInterval::hourly); }},
        {"interval 360", "guard-subscription-interval", std::int64_t{360},
         [](const GuardStore& s) { EXPECT_EQ(s.refreshInterval(), SubscriptionRefreshInterval::sixHours); }},
        {"interval 1440", "guard-subscription-interval", std::int64_t{1440},
         [](const GuardStore& s) { EXPECT_EQ(s.refreshInterval(), SubscriptionRefreshInterval::daily); }},
        {"mode global", "guard-mode", std::string("global"),
         [](const GuardStore& s) { EXPECT_EQ(s.mode(), RoutingMode::global); }},
        {"mode Global is rules", "guard-mode", std::string("Global"),
         [](const GuardStore& s) { EXPECT_EQ(s.mode(), RoutingMode::rules); }},
        {"icon stored as text counts as absent", "guard-status-bar-icon", std::string("false"),
         [](const GuardStore& s) { EXPECT_TRUE(s.showStatusBarIcon()); }},
        {"icon off", "guard-status-bar-icon", false, [](const GuardStore& s) { EXPECT_FALSE(s.showStatusBarIcon()); }},
        {"proxy stored as a number counts as absent", "guard-system-proxy-enabled", std::int64_t{0},
         [](const GuardStore& s) { EXPECT_TRUE(s.systemProxyEnabled()); }},
        {"tun on", "guard-tun-enabled", true, [](const GuardStore& s) { EXPECT_TRUE(s.tunEnabled()); }},
        {"geo that does not decode", "guard-geo", toBytes("{\"id\":1}"),
         [](const GuardStore& s) { EXPECT_EQ(s.geo(), std::nullopt); }},
        {"geo", "guard-geo", receipt().encoded(), [](const GuardStore& s) { EXPECT_EQ(s.geo(), receipt()); }},
        {"selection", "guard-selection", std::string("hk-1"),
         [](const GuardStore& s) { EXPECT_EQ(s.selection(), "hk-1"); }},
        {"favourites", "guard-favorites", std::vector<std::string>{"b", "a", "b"},
         [](const GuardStore& s) {
             // The stored list holds "b" twice; the set keeps one of each, so the order and the
             // duplicates of the stored array do not matter.
             EXPECT_EQ(s.favorites(), (std::set<std::string>{"a", "b"}));
         }},
        {"auto-connect owes the start-up connection", "guard-auto-connect", true,
         [](const GuardStore& s) {
             // A stored true does two things at creation: it sets the preference and marks a
             // start-up connection as pending.
             EXPECT_TRUE(s.autoConnect());
             EXPECT_TRUE(s.startupConnection().pending);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        // Seeding has to come before make(), because the store takes its settings over when it is
        // created.
        rig.memory.set(c.key, c.value);
        auto store = rig.make();
        c.check(*store);
    }
}

// Every stored form is tried twice, with and without the API. Both stores must read the same
// policy; they differ only in whether the value is written back in the current form.
TEST(StoreSettings, LegacyPolicyFormsAreReadAndMigratedOnlyByTheApplicationsStore) {
    struct Case {
        const char* what;
        // Filled in by every case, which is why it is dereferenced below without a check.
        std::optional<DefaultsValue> stored;
        ReconnectMode expected;
    };
    // Both Booleans mean off, whichever way they are set, and so does the old name "none". A
    // number is no known form and falls back to sameGroup, the same default as on a first start.
    const std::vector<Case> cases{
        {"JSON object", DefaultsValue(toBytes(R"({"reconnect":"lowestLatency"})")), ReconnectMode::lowestLatency},
        {"bare case name", DefaultsValue(std::string("lowestLatency")), ReconnectMode::lowestLatency},
        {"none", DefaultsValue(std::string("none")), ReconnectMode::off},
        {"Boolean true", DefaultsValue(true), ReconnectMode::off},
        {"Boolean false", DefaultsValue(false), ReconnectMode::off},
        {"unusable", DefaultsValue(std::int64_t{7}), ReconnectMode::sameGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            StoreRig rig;
            rig.memory.set("guard-policy", *c.stored);
            auto store = rig.make(true);
            EXPECT_EQ(store->policy().reconnect, c.expected);
            // Whatever was stored, the key now holds the JSON object: the bare string
            // lowestLatency becomes {"reconnect":"lowestLatency"}, and the unusable 7 is replaced
            // by the default policy.
            EXPECT_EQ(storedPolicy(rig.memory),
                      R"({"reconnect":")" + std::string(reconnectModeName(c.expected)) + R"("})");
        }
        {
            StoreRig rig;
            rig.memory.set("guard-policy", *c.stored);
            // Counted after the seeding, so that only a write made while creating the store can
            // change the number.
            std::size_t before = rig.memory.writes();
            auto store = rig.make(false);
            EXPECT_EQ(store->policy().reconnect, c.expected);
            EXPECT_EQ(rig.memory.writes(), before) << "a store without useAPI writes nothing";
        }
    }
}

// Runs the preference operations on a store made without the API. Their effect must stay in the
// store's own properties: no defaults key is written and no login item is registered.
TEST(StoreSettings, AStoreWithoutTheAPIWritesNothingAndHasNoClient) {
    StoreRig rig;
    auto store = rig.make(false);
    EXPECT_EQ(store->api(), nullptr);
    EXPECT_FALSE(store->restoringSession());
    store->setStartAtLogin(true);
    store->setAutoConnect(true);
    store->setRefreshInterval(SubscriptionRefreshInterval::daily);
    store->selectMode(RoutingMode::global);
    store->setSelection("hk-1");
    // Clearing the selection takes the path that removes a key, which must be held back as well as
    // the writes.
    store->setSelection(std::nullopt);
    store->setPolicy(ConnectionPolicy{ReconnectMode::off});
    store->favorite(line("hk-1"));
    // Nothing was seeded in this test, so the count can be compared with zero directly.
    EXPECT_EQ(rig.memory.writes(), 0u);
    EXPECT_TRUE(rig.loginItems.empty());
    EXPECT_TRUE(store->startAtLogin()) << "the property still follows the user's choice";
    EXPECT_EQ(store->mode(), RoutingMode::global);
}

TEST(StoreSettings, AssignmentsWriteTheirKeysAlsoForAnEqualValue) {
    StoreRig rig;
    rig.memory.set("guard-subscription-interval", std::int64_t{60});
    // "Rules" is not a known mode name and reads as rules, so the assignment of rules further down
    // changes nothing in the store, yet must still replace the stored text with "rules".
    rig.memory.set("guard-mode", std::string("Rules"));
    auto store = rig.make();

    store->setRefreshInterval(SubscriptionRefreshInterval::hourly);
    EXPECT_EQ(rig.memory.value("guard-subscription-interval"), DefaultsValue(std::int64_t{60}));
    // The notice names intervals in the unit that suits them: hourly is given as 60 minutes, while
    // 360 minutes is given as 6 hours.
    EXPECT_EQ(noticeText(*store), "自动更新频率已设为 60 分钟");
    store->setRefreshInterval(SubscriptionRefreshInterval::sixHours);
    EXPECT_EQ(rig.memory.value("guard-subscription-interval"), DefaultsValue(std::int64_t{360}));
    EXPECT_EQ(noticeText(*store), "自动更新频率已设为 6 小时");

    store->setMode(RoutingMode::rules);
    EXPECT_EQ(rig.memory.value("guard-mode"), DefaultsValue(std::string("rules"))) << "rewritten in its own form";

    store->setSelection("hk-1");
    EXPECT_EQ(rig.memory.value("guard-selection"), DefaultsValue(std::string("hk-1")));
    // An empty selection removes the key instead of storing an empty string.
    store->setSelection(std::nullopt);
    EXPECT_EQ(rig.memory.value("guard-selection"), std::nullopt);

    store->setPolicy(ConnectionPolicy{ReconnectMode::lowestLatency});
    EXPECT_EQ(storedPolicy(rig.memory), R"({"reconnect":"lowestLatency"})");

    // favorite() toggles. hk-1 and jp-1 are added, then the second hk-1 takes it out again, which
    // leaves only jp-1 in the set and in the stored list.
    store->favorite(line("hk-1"));
    store->favorite(line("jp-1"));
    store->favorite(line("hk-1"));
    EXPECT_EQ(store->favorites(), (std::set<std::string>{"jp-1"}));
    EXPECT_EQ(rig.memory.value("guard-favorites"), DefaultsValue(std::vector<std::string>{"jp-1"}));
    store->favorite(line("jp-1"));
    EXPECT_TRUE(store->favorites().empty());
}

// The explanation depends on two values, the chosen mode and whether TUN is on. With TUN off the
// text speaks only of applications that use the system proxy; with it on, of the traffic taken
// over.
TEST(StoreSettings, ModeExplanationsFollowTheCaptureMode) {
    struct Case {
        bool tun;
        RoutingMode mode;
        const char* text;
    };
    const std::vector<Case> cases{
        {false, RoutingMode::rules, "智能分流：使用系统代理的应用流量中，国内流量直连，其余通过代理。"},
        {true, RoutingMode::rules, "智能分流：已接管的应用流量中，国内流量直连，其余通过代理。"},
        {false, RoutingMode::global, "全局守护：使用系统代理的应用流量统一通过代理线路。"},
        {true, RoutingMode::global, "全局守护：已接管的应用流量统一通过代理线路。"},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        rig.memory.set("guard-tun-enabled", c.tun);
        auto store = rig.make();
        // Selecting rules picks the mode the store already has, and it must still show the
        // explanation and write the key.
        store->selectMode(c.mode);
        EXPECT_EQ(noticeText(*store), c.text);
        EXPECT_EQ(rig.memory.value("guard-mode"), DefaultsValue(std::string(routingModeName(c.mode))));
    }
}

// The login item is saved before anything else changes. If that fails, the property, the stored
// key and the notice stay as they were and only the error is set, so the preference never claims a
// start at login that the system does not know of.
TEST(StoreSettings, StartAtLoginSavesTheItemFirstAndKeepsAllOnFailure) {
    StoreRig rig;
    auto store = rig.make();
    rig.loginItemFails = true;
    store->setStartAtLogin(true);
    EXPECT_EQ(store->error(), "开机启动设置未能保存，请确认应用仍在原安装位置后重试。");
    EXPECT_FALSE(store->startAtLogin());
    EXPECT_EQ(rig.memory.value("guard-start-at-login"), std::nullopt);
    EXPECT_EQ(store->notice(), std::nullopt);

    rig.loginItemFails = false;
    store->setStartAtLogin(true);
    // Exactly one entry: the refused attempt left none, and the second call registered the item
    // once.
    ASSERT_EQ(rig.loginItems.size(), 1u);
    EXPECT_EQ(rig.loginItems[0], std::make_pair(true, std::filesystem::path("/opt/tovek/托维.app")));
    EXPECT_TRUE(store->startAtLogin());
    EXPECT_EQ(rig.memory.value("guard-start-at-login"), DefaultsValue(true));
    EXPECT_EQ(noticeText(*store), "启动偏好已保存，下次登录时生效。");
}

// The pending connection comes from the value stored before creation. Switching the preference off
// cancels it, and switching it on again does not bring it back, so a change made while running
// never starts a connection by itself.
TEST(StoreSettings, TurningAutoConnectOffDropsTheOwedStartButTurningItOnOwesNone) {
    StoreRig rig;
    rig.memory.set("guard-auto-connect", true);
    auto store = rig.make();
    // Asserted first, since the check after switching off would pass for nothing if the connection
    // had never been pending.
    ASSERT_TRUE(store->startupConnection().pending);
    store->setAutoConnect(false);
    EXPECT_FALSE(store->startupConnection().pending);
    EXPECT_EQ(rig.memory.value("guard-auto-connect"), DefaultsValue(false));
    store->setAutoConnect(true);
    EXPECT_FALSE(store->startupConnection().pending) << "that takes effect at the next start";
    EXPECT_TRUE(store->autoConnect());
    EXPECT_EQ(noticeText(*store), "启动偏好已保存，下次启动时生效。");
}

TEST(StoreSettings, ObserversAreToldOnceTheValueIsStored) {
    StoreRig rig;
    auto store = rig.make();
    std::vector<std::pair<StoreField, RoutingMode>> seen;
    // The observer reads the mode from the store inside the callback. Were it told before the
    // assignment, the recorded pair would hold rules, the default, instead of global.
    const auto token = store->addObserver([&](StoreField field) { seen.emplace_back(field, store->mode()); });
    store->setMode(RoutingMode::global);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(StoreField::mode, RoutingMode::global));
    store->removeObserver(token);
    store->setMode(RoutingMode::rules);
    EXPECT_EQ(seen.size(), 1u) << "a removed observer is told nothing more";
}

TEST(StoreSettings, TheSelectedLineSkipsNoticeLinesAndFallsBack) {
    StoreRig rig;
    auto store = rig.make();
    GuardStoreInspector inspector(*store);
    // The inspector puts the endpoints in directly, so the choice of line is tested without an
    // account. Two of the four are not usable as lines: the one with the host renew.invalid and
    // the one on the loopback address.
    inspector.setEndpoints({line("note", "renew.invalid"), line("hk-1"), line("jp-1"), line("lo", "127.0.0.1")});
    struct Case {
        std::optional<std::string> selection;
        std::string expected;
    };
    // With no selection the first usable line is taken, hk-1 and not the leading note. An unknown
    // id falls back the same way, as do note and lo, which are in the list but cannot be selected.
    // Only jp-1 is returned as chosen.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "hk-1"}, {"jp-1", "jp-1"}, {"gone", "hk-1"}, {"note", "hk-1"}, {"lo", "hk-1"}}) {
        store->setSelection(c.selection);
        ASSERT_TRUE(store->selected());
        EXPECT_EQ(store->selected()->id, c.expected) << c.selection.value_or("<none>");
    }
    // The selection is still "lo" from the last case and neither remaining entry is usable, so the
    // result is empty rather than the first entry of the list.
    inspector.setEndpoints({line("note", "renew.invalid"), line("zero", "0.0.0.0")});
    EXPECT_EQ(store->selected(), std::nullopt);
}

// ---- The cached account ----

TEST(StoreAccount, CreationShowsTheCachedAccountFromTheVault) {
    // Serves both as the record written to the vault and as the value expected back from the
    // store.
    AccountSnapshot snapshot;
    snapshot.bootstrap.account.email = "a@b.c";
    snapshot.bootstrap.subscription.profileUrl = "https://example.test/p";
    snapshot.endpoints = {line("hk-1")};
    struct Case {
        const char* what;
        std::optional<std::string> customer;
        std::optional<std::string> account;
        bool restoring;
        bool shown;
    };
    // The customer record decides whether a session is being restored; the snapshot only adds what
    // can be shown meanwhile. A valid snapshot without a customer is therefore not shown, and a
    // snapshot that does not decode is passed over without an error and does not stop the
    // restoring.
    const std::vector<Case> cases{
        {"no customer record", std::nullopt, json::encode(snapshot), false, false},
        {"customer without a snapshot", "token", std::nullopt, true, false},
        {"customer with a snapshot that does not decode", "token", "{\"bootstrap\":1}", true, false},
        {"customer with its snapshot", "token", json::encode(snapshot), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        if (c.customer) rig.vault().write(toBytes(*c.customer), "customer");
        if (c.account) rig.vault().write(toBytes(*c.account), "account-snapshot");
        auto store = rig.make();
        EXPECT_NE(store->api(), nullptr);
        EXPECT_EQ(store->restoringSession(), c.restoring);
        // Holds for the broken snapshot too: a record that can be read but not decoded does not
        // count as unavailable credentials.
        EXPECT_FALSE(store->localCredentialsUnavailable());
        EXPECT_EQ(store->error(), std::nullopt);
        EXPECT_EQ(store->bootstrap().has_value(), c.shown);
        if (c.shown) {
            EXPECT_EQ(*store->bootstrap(), snapshot.bootstrap);
            EXPECT_EQ(store->endpoints(), snapshot.endpoints);
        }
    }
}

// Both failures end in the same state for the user, with credentials unavailable, no restoring and
// one error text. They differ in the client, which exists after a damaged record and is null when
// making it failed.
TEST(StoreAccount, AVaultThatCannotBeReadOrAClientThatCannotBeMadeIsReported) {
    {
        SCOPED_TRACE("a damaged record");
        StoreRig rig;
        rig.vault().write(toBytes("token"), "customer");
        // A proper record is written first so that the file exists under its name, then its
        // content is replaced. The temporary stream closes at the end of this statement, so the
        // damaged bytes are on disk before the store reads them.
        std::ofstream(rig.vaultFolder / "customer.sealed", std::ios::binary | std::ios::trunc) << "TVCV1 damaged";
        auto store = rig.make();
        EXPECT_NE(store->api(), nullptr) << "the client made before the read is kept";
        EXPECT_TRUE(store->localCredentialsUnavailable());
        EXPECT_FALSE(store->restoringSession());
        EXPECT_EQ(store->error(), vaultText);
    }
    {
        SCOPED_TRACE("the client cannot be made");
        StoreRig rig;
        rig.apiFails = true;
        auto store = rig.make();
        EXPECT_EQ(store->api(), nullptr);
        EXPECT_TRUE(store->localCredentialsUnavailable());
        EXPECT_FALSE(store->restoringSession());
        EXPECT_EQ(store->error(), vaultText);
    }
}

// ---- Notices ----

TEST(StoreNotices, AReplacementLastsItsFullTimeAndAnOldTimerNeverClearsANewerNotice) {
    StoreRig rig;
    auto store = rig.make();
    // Counted from here, the first notice would end at 5 s. The second is shown at 1 s and must
    // last until 6 s, so it is checked at 5 s, at 5.999 s and at 6 s.
    store->showNotice("第一条", 5);
    rig.advance(1s);
    store->showNotice("第二条", 5);
    EXPECT_EQ(noticeText(*store), "第二条");
    rig.advance(4s);  // the first one's time is up
    EXPECT_EQ(noticeText(*store), "第二条");
    rig.advance(999ms);
    EXPECT_EQ(noticeText(*store), "第二条");
    rig.advance(1ms);
    EXPECT_EQ(store->notice(), std::nullopt);

    // The same with a dismissal in between: the third notice would end at 5 s but is dismissed at
    // 2 s, when the fourth starts. The fourth must survive the 5 s mark and end at 7 s.
    store->showNotice("第三条", 5);
    rig.advance(2s);
    store->dismissNotice();
    EXPECT_EQ(store->notice(), std::nullopt);
    store->showNotice("第四条", 5);
    rig.advance(3s);  // the dismissed one's time is up
    EXPECT_EQ(noticeText(*store), "第四条");
    rig.advance(2s);
    EXPECT_EQ(store->notice(), std::nullopt);
}

TEST(StoreNotices, TheSameTextTwiceIsTwoNoticesAndSleepCountsTowardsTheirTime) {
    StoreRig rig;
    auto store = rig.make();
    store->showNotice("同一条", 5);
    // Copied before the second call replaces the notice. The ids must differ even for equal text,
    // since the text alone cannot tell which of the two a timer belongs to.
    Uuid first = store->notice()->id;
    store->showNotice("同一条", 5);
    EXPECT_NE(store->notice()->id, first);

    rig.settle();
    rig.clock->advanceWhileAsleep(5s);  // the monotonic clock stands still; the notice's clock counts the sleep
    rig.settle();
    EXPECT_EQ(store->notice(), std::nullopt);
}

// The store is destroyed while its notice still has time left, and the clock then passes the
// moment the notice would have ended.
TEST(StoreNotices, ANoticeTimerOfAStoreThatIsGoneDoesNothing) {
    StoreRig rig;
    std::weak_ptr<GuardStore> weak;
    {
        auto store = rig.make();
        store->showNotice("短暂", 5);
        rig.settle();
        // Taken inside the block, whose end drops the test's only strong reference. If the timer
        // held another, the weak pointer would not have expired.
        weak = store;
    }
    EXPECT_TRUE(weak.expired()) << "the timer holds the store weakly";
    // No check follows: the test passes if the timer comes due without touching the destroyed
    // store.
    rig.advance(5s);
}
