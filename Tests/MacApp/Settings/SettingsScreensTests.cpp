// The system settings, refresh interval and China rules pages and the core authorisation card, headless: their
// looks as tables, the models over the real store (scripted control API, manual clock), the China rules check over
// real bundle files on the worker thread, the card over a scripted PrivilegedService whose prompt the test answers.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "MacApp/Settings/ScriptedBroker.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/SettingsModels.hpp"

namespace tovek::storetest {
namespace {

using State = PrivilegedService::State;

TEST(ChinaRulesLook, TextsAndTheButtonFollowTheCheckTheStoreAndTheTunnel) {
    // The symbol and the progress flag have no column here, since each follows a single input and
    // is derived in the loop.
    struct Case {
        const char* what;
        ChinaRulesInputs in;
        const char* status;
        const char* button;
        bool enabled;
        bool note;
        bool receipt;
    };
    using P = TunnelPhase;
    // Each row spells out checking, so none rests on its default. A failed tunnel counts as
    // stopped, whereas connecting already blocks the download like connected does. The note
    // appears only when the tunnel is the obstacle: a check or a download on a stopped tunnel
    // disables the button without it.
    const std::vector<Case> cases{
        {"checking while stopped", {.checking = true}, "正在检查本地规则", "下载国内分流规则", false, false, false},
        {"missing", {.checking = false}, "尚无完整的本地规则", "下载国内分流规则", true, false, false},
        {"available with a receipt",
         {.checking = false, .available = true, .hasReceipt = true},
         "本地规则可用",
         "重新下载规则",
         true,
         false,
         true},
        {"available, the receipt gone",
         {.checking = false, .available = true},
         "本地规则可用",
         "重新下载规则",
         true,
         false,
         false},
        {"downloading", {.checking = false, .busy = true}, "尚无完整的本地规则", "正在下载规则…", false, false, false},
        {"connected",
         {.checking = false, .phase = P::connected},
         "尚无完整的本地规则",
         "下载国内分流规则",
         false,
         true,
         false},
        {"connecting",
         {.checking = false, .phase = P::connecting},
         "尚无完整的本地规则",
         "下载国内分流规则",
         false,
         true,
         false},
        {"checking while connected",
         {.checking = true, .phase = P::connected},
         "正在检查本地规则",
         "下载国内分流规则",
         false,
         true,
         false},
        {"after a failed connection",
         {.checking = false, .phase = P::failed},
         "尚无完整的本地规则",
         "下载国内分流规则",
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto look = chinaRulesLook(c.in);
        EXPECT_EQ(look.status, c.status);
        EXPECT_EQ(look.symbol, c.in.available ? "checkmark.shield.fill" : "arrow.down.doc");
        EXPECT_EQ(look.progressShown, c.in.checking);
        EXPECT_EQ(look.button, c.button);
        EXPECT_EQ(look.buttonEnabled, c.enabled);
        EXPECT_EQ(look.noteShown, c.note);
        EXPECT_EQ(look.receiptShown, c.receipt);
    }
}

TEST(CoreAuthorizationLook, TheStatusAndButtonByAvailabilityAndState) {
    // Both inputs are optional because each may not have been read yet. An empty button text
    // stands for no button.
    struct Case {
        std::optional<bool> available;
        std::optional<State> state;
        const char* status;
        const char* button;
    };
    // One unread input is enough for the checking text, whatever the other says. Once both are
    // known, an unavailable service outranks its state: requiresApproval offers the settings
    // button only when available is true. A missing unit gets the same offer as one not
    // registered.
    const std::vector<Case> cases{
        {std::nullopt, State::enabled, "正在检查授权状态…", ""},
        {true, std::nullopt, "正在检查授权状态…", ""},
        {false, State::notRegistered, "连接时由系统弹出管理员密码提示确认权限。", ""},
        {false, State::requiresApproval, "连接时由系统弹出管理员密码提示确认权限。", ""},
        {true, State::enabled, "已授权，日常启动与连接无需重复输入管理员密码。", ""},
        {true, State::requiresApproval, "等待系统授权。允许一次后，日常启动与连接无需重复授权。", "打开系统授权设置"},
        {true, State::notRegistered, "首次使用需要允许托维的后台连接组件。", "启用一次授权"},
        {true, State::missing, "首次使用需要允许托维的后台连接组件。", "启用一次授权"},
    };
    for (const auto& c : cases) {
        const auto look = coreAuthorizationLook(c.available, c.state);
        EXPECT_EQ(look.status, c.status);
        EXPECT_EQ(look.button, c.button);
    }
}

TEST(CoreAuthorizationLook, EachErrorOfTheEnableActionLeadsOnOrEndsIt) {
    // approving tells which prompt the error came from: false for the registration, true for the
    // approval that may follow it.
    struct Case {
        std::string code;
        bool approving;
        EnableStep step;
    };
    // The same code means different things by turn: approval required leads on to the second
    // prompt after registering, but ends the action silently when the approval itself returns it.
    // A cancelled prompt is silent in both turns. A code without a rule of its own, the empty one
    // included, counts as a failure.
    const std::vector<Case> cases{
        {"HELPER_APPROVAL_REQUIRED", false, EnableStep::approve},
        {"HELPER_APPROVAL_REQUIRED", true, EnableStep::quiet},  // still pending: not a failure
        {"ADMIN_CANCELLED", false, EnableStep::quiet},
        {"ADMIN_CANCELLED", true, EnableStep::quiet},
        {"ADMIN_AUTHORIZATION_FAILED", false, EnableStep::fail},
        {"ADMIN_AUTHORIZATION_FAILED", true, EnableStep::fail},
        {"HELPER_MISSING", false, EnableStep::fail},
        {"HELPER_REGISTRATION_5", false, EnableStep::fail},
        {"", false, EnableStep::fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + (c.approving ? " approving" : ""));
        EXPECT_EQ(enableStep(c.code, c.approving), c.step);
    }
}

// ---- The card over a scripted service ----

struct CardBench {
    StoreRig rig;
    ScriptedBroker broker;
    std::unique_ptr<CoreAuthorizationModel> card;
    // The card is built in the body, after the rig and the broker whose executor and service it is
    // given.
    CardBench() { card = std::make_unique<CoreAuthorizationModel>(rig.runtime.executor(), broker.service()); }
    // The card goes first, then the worker is drained, so a check still under way ends while the
    // broker it reads from exists.
    ~CardBench() {
        card.reset();
        rig.drainWorkers();
    }
    // Answers the oldest waiting prompt: nullopt is success, a string is the error code. The
    // answered prompt is popped before the rig settles, so a prompt the continued action raises is
    // the next one in line. Settling runs the action on, and draining completes the state read
    // that follows it.
    void answer(std::optional<std::string> code) {
        ASSERT_FALSE(broker.prompts.empty());
        broker.prompts.front().resume(std::move(code));
        broker.prompts.pop_front();
        rig.settle();
        rig.drainWorkers();
    }
    std::string status() const { return card->status().toStdString(); }
};

TEST(CoreAuthorization, TheCardChecksOffTheMainThreadAndStartsAfreshOnEachShow) {
    CardBench b;
    b.card->shown();
    // Checked before any draining: showing the card must return without having read the service.
    EXPECT_EQ(b.status(), "正在检查授权状态…");
    b.rig.drainWorkers();
    b.rig.drainWorkers();
    EXPECT_EQ(b.status(), "首次使用需要允许托维的后台连接组件。");
    EXPECT_EQ(b.card->button(), QStringLiteral("启用一次授权"));

    // The approval withdrawn while away: the state is read again when the application becomes active.
    b.broker.state = State::requiresApproval;
    b.card->becameActive();
    b.rig.drainWorkers();
    EXPECT_EQ(b.card->button(), QStringLiteral("打开系统授权设置"));

    // Hidden before the check ends: its results are dropped, and the next show starts checking again.
    b.card->hidden();
    // The count is taken while hidden and compared after becameActive, so one read more would
    // show.
    const int reads = b.broker.reads;
    b.card->becameActive();  // not on show: nothing read
    b.rig.drainWorkers();
    EXPECT_EQ(b.broker.reads, reads);
    // Changed before the short show, so that results wrongly applied would be visible: the status
    // would turn to the password text that the next full show ends with.
    b.broker.available = false;
    b.card->shown();
    b.card->hidden();
    b.rig.drainWorkers();
    b.rig.drainWorkers();
    EXPECT_EQ(b.status(), "正在检查授权状态…") << "a check of a card no longer shown changes nothing";
    // The earlier cancelled check does not stand in for this one; the card reads everything again
    // and now finds the service unavailable, which leaves it no button.
    b.card->shown();
    b.rig.drainWorkers();
    b.rig.drainWorkers();
    EXPECT_EQ(b.status(), "连接时由系统弹出管理员密码提示确认权限。");
    EXPECT_EQ(b.card->button(), QString());
}

TEST(CoreAuthorization, TheEnableActionAwaitsEachPromptAndReadsTheStateAgain) {
    // The answers are given to the prompts in turn, and asked must match exactly, so a prompt too
    // many fails a row just like one too few.
    struct Case {
        const char* what;
        State before;
        std::vector<std::optional<std::string>> answers;  // of the prompts in turn
        std::vector<std::string> asked;
        State after;
        bool failure;
    };
    // Only an approval-required answer leads to the second prompt. The state left afterwards is
    // the service's own: a dismissed or failed prompt leaves it as it was before, and only some of
    // those outcomes show a failure.
    const std::vector<Case> cases{
        {"registered at once", State::notRegistered, {std::nullopt}, {"register"}, State::enabled, false},
        {"the prompt dismissed", State::notRegistered, {"ADMIN_CANCELLED"}, {"register"}, State::notRegistered, false},
        {"refused", State::notRegistered, {"ADMIN_AUTHORIZATION_FAILED"}, {"register"}, State::notRegistered, true},
        {"no unit in the bundle", State::missing, {"HELPER_MISSING"}, {"register"}, State::missing, true},
        {"registered, then approved",
         State::notRegistered,
         {"HELPER_APPROVAL_REQUIRED", std::nullopt},
         {"register", "approve"},
         State::enabled,
         false},
        {"masked, the approval dismissed",
         State::requiresApproval,
         {"HELPER_APPROVAL_REQUIRED", "ADMIN_CANCELLED"},
         {"register", "approve"},
         State::requiresApproval,
         false},
        {"masked, the approval failing",
         State::requiresApproval,
         {"HELPER_APPROVAL_REQUIRED", "HELPER_REGISTRATION_1"},
         {"register", "approve"},
         State::requiresApproval,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CardBench b;
        b.broker.state = c.before;
        b.card->shown();
        b.rig.drainWorkers();
        b.rig.drainWorkers();
        b.card->enable();
        // Runs the action up to its first prompt; until then the queue is empty and there is
        // nothing to answer.
        b.rig.settle();
        for (const auto& answer : c.answers) {
            EXPECT_FALSE(b.card->buttonEnabled()) << "disabled while a prompt waits";
            // If this press got through, a second "register" would turn up in the asked list
            // below.
            b.card->enable();  // a second press while waiting asks nothing more
            // The broker's state changes before the answer is given, because answering already
            // runs the state read that follows the action.
            if (!answer) b.broker.state = State::enabled;
            b.answer(answer);
        }
        b.rig.drainWorkers();
        EXPECT_EQ(b.broker.asked, c.asked);
        EXPECT_TRUE(b.broker.prompts.empty());
        EXPECT_TRUE(b.card->buttonEnabled());
        EXPECT_EQ(b.card->state(), std::optional(c.after)) << "the state read again after the action";
        // Whatever the code, a failure shows the one fixed text, and a dismissed prompt shows
        // nothing.
        EXPECT_EQ(b.card->failure().toStdString(), c.failure ? std::string(enableFailureText) : std::string());
    }
}

// ---- The pages over the real store ----

struct PagesBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    std::unique_ptr<SettingsModels> settings;
    // The bundle check, held at its start until the test lets it go.
    std::promise<void> release;
    // Shared so that more than one check can wait on it; once the promise is set, later waits
    // return at once.
    std::shared_future<void> released = release.get_future().share();

    // With useAPI false the store has no control API and does not save its settings. The place
    // points into the rig's defaults, so the rig has to outlive the models built with it.
    explicit PagesBench(bool useAPI = true) {
        store = rig.make(useAPI);
        GuardStoreInspector(*store).signIn("user@example.com");
        rig.settle();
        SettingsPlace place{.defaults = &rig.memory, .storage = rig.storage};
        // The real bundle check with a gate before it. The wait blocks the thread that runs the
        // check, so tests can look at the page while checking, and must open the gate before they
        // drain the workers. The view made from stored borrows its bytes, which last for the
        // length of the call.
        place.checkBundle = [this](const std::optional<Bytes>& stored, const std::filesystem::path& folder) {
            released.wait();
            return GeoStorage::reusableReceipt(stored ? std::optional<ByteView>(*stored) : std::nullopt, folder);
        };
        settings = std::make_unique<SettingsModels>(store, rig.runtime.executor(), place);
    }
    // The gate opens first, or a check still waiting would block the draining below. Setting a
    // promise twice throws, which is the normal case after letCheckEnd, and an exception leaving a
    // destructor would end the process, so it is caught here. The models go last, when no worker
    // can still be running a check for them.
    ~PagesBench() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
        rig.stopRunning();
        rig.drainWorkers();
        settings.reset();
    }
    // May be called again after the gate is open: the second set_value throws and is ignored, and
    // the workers are still drained.
    void letCheckEnd() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
        rig.drainWorkers();
    }
    // A bundle stored as a preparation stores it, and its receipt under "guard-geo".
    GeoReceipt storeBundle() {
        GeoBundle bundle;
        bundle.domains = {{GeoBundle::suffix, "baidu.com"}, {GeoBundle::keyword, "taobao"}};
        bundle.prefixes = {{Bytes{1, 2, 3, 0}, 24}};
        bundle.sourceHashes = {{"geosite.dat", "aa"}, {"geoip.dat", "bb"}};
        std::filesystem::create_directories(rig.storage);
        GeoReceipt receipt = GeoStorage::store(bundle, rig.storage, Date(1000));
        // Only the defaults get the receipt; the store's own geo() stays as it was until a check
        // or a preparation sets it.
        rig.memory.set(GuardStore::geoKey, receipt.encoded());
        return receipt;
    }
    ChinaRulesModel& rules() { return *settings->chinaRules(); }
};

TEST(ChinaRules, TheCheckOnShowFindsTheStoredBundleOrNone) {
    // alter and remove act on the stored file, so they are true only in rows where store is too;
    // elsewhere there is no receipt to take the file's id from.
    struct Case {
        const char* what;
        bool store;      // a bundle and its receipt stored
        bool alter;      // the bundle file changed afterwards
        bool remove;     // the bundle file deleted
        bool available;  // the page's end state
    };
    const std::vector<Case> cases{
        {"no receipt stored", false, false, false, false},
        {"a complete bundle", true, false, false, true},
        {"the bundle file altered", true, true, false, false},
        {"the bundle file deleted", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PagesBench b;
        // Different from any outcome in the table, so the last comparison shows that the check
        // replaced it, with nothing when no usable bundle is found.
        GuardStoreInspector(*b.store).setGeo(receipt('e'));  // a receipt the store held before
        std::optional<GeoReceipt> stored;
        if (c.store) stored = b.storeBundle();
        if (c.alter) {
            // One space appended leaves the file in place but changes its content. The temporary
            // stream closes at the end of the statement, so the change is on disk before the check
            // reads it.
            std::ofstream(GeoStorage::file(stored->id, b.rig.storage), std::ios::app) << " ";
        }
        if (c.remove) std::filesystem::remove(GeoStorage::file(stored->id, b.rig.storage));
        b.rules().shown();
        // The check is held at its gate, so this and the next line do not race with the worker.
        EXPECT_TRUE(b.rules().checking());
        EXPECT_FALSE(b.rules().buttonEnabled()) << "no download while the check runs";
        b.letCheckEnd();
        EXPECT_FALSE(b.rules().checking());
        EXPECT_EQ(b.rules().available(), c.available);
        EXPECT_EQ(b.store->geo(), c.available ? stored : std::nullopt) << "the store's receipt is the check's";
        EXPECT_TRUE(b.rules().buttonEnabled());
        EXPECT_EQ(b.rules().button().toStdString(), c.available ? "重新下载规则" : "下载国内分流规则");
    }
}

TEST(ChinaRules, ACheckEndingAfterTheUserLeftOrAfterAPreparationKeepsTheStoresReceipt) {
    {
        SCOPED_TRACE("the page left during the check");
        PagesBench b;
        GuardStoreInspector(*b.store).setGeo(receipt('e'));
        b.rules().shown();
        // Leaving cancels the check while it is held. No bundle was stored, so a result applied
        // anyway would have cleared the receipt.
        b.rules().hidden();
        b.letCheckEnd();
        EXPECT_EQ(b.store->geo(), std::optional(receipt('e'))) << "a cancelled check leaves the store untouched";
        // The page goes back to checking rather than to a result, ready for its next show.
        EXPECT_TRUE(b.rules().checking());
    }
    {
        SCOPED_TRACE("a preparation finishing during the slowed check");
        PagesBench b;
        // Gives the held check a valid receipt of its own to find, one that differs from the
        // receipt the preparation brings.
        b.storeBundle();
        b.rules().shown();
        auto preparing = rt::spawn(b.rig.runtime.executor(), b.store->prepareGeo(true));
        b.rig.settle();
        ASSERT_EQ(b.rig.api->geoCalls.size(), 1u);
        // The preparation is answered while the check still waits, so the older question is the
        // last to finish.
        b.rig.api->geoCalls.back().answer.resume(ControlAPI::PreparedGeo{receipt('d'), true});
        b.rig.settle();
        b.letCheckEnd();
        EXPECT_EQ(b.store->geo(), std::optional(receipt('d'))) << "the new receipt is not replaced by the check's";
        EXPECT_TRUE(b.rules().available());
        EXPECT_FALSE(b.rules().checking());
    }
}

TEST(ChinaRules, TheDownloadRunsOnlyWhileStoppedAndAFailureKeepsTheReceipt) {
    PagesBench b;
    const GeoReceipt stored = b.storeBundle();
    b.rules().shown();
    b.letCheckEnd();
    ASSERT_TRUE(b.rules().available());

    // The phase is set directly on the tunnel, with no connection through the core, as the page
    // only looks at the phase.
    b.store->tunnel()->setPhase(TunnelPhase::connected);
    EXPECT_FALSE(b.rules().buttonEnabled());
    EXPECT_TRUE(b.rules().noteShown());
    // Calls the action past the disabled button: download() has to refuse by itself.
    b.rules().download();
    b.rig.settle();
    EXPECT_TRUE(b.rig.api->geoCalls.empty()) << "no download while connected";
    b.store->tunnel()->setPhase(TunnelPhase::failed);
    EXPECT_TRUE(b.rules().buttonEnabled());
    EXPECT_FALSE(b.rules().noteShown());

    b.rules().download();
    b.rig.settle();
    // Fatal, because back() on an empty list below would be undefined.
    ASSERT_EQ(b.rig.api->geoCalls.size(), 1u);
    EXPECT_EQ(b.rules().button(), QStringLiteral("正在下载规则…"));
    EXPECT_FALSE(b.rules().buttonEnabled());
    // The network error ends the download, and the button returns to offering it again, since the
    // bundle found by the check is still there.
    b.rig.api->geoCalls.back().answer.fail(URLError(URLError::timedOut));
    b.rig.settle();
    EXPECT_TRUE(b.rules().available());
    EXPECT_EQ(b.store->geo(), std::optional(stored)) << "a failed download keeps the receipt rows";
    EXPECT_EQ(b.rules().button(), QStringLiteral("重新下载规则"));
}

TEST(SystemSettings, TheSwitchesShowTheStoreAndTheStatusBarSettingIsWrittenOnlyWhenSaving) {
    // The same steps over both stores: the values on the page change in either, but only the
    // saving store may write to the defaults or register a login item.
    for (bool saves : {true, false}) {
        SCOPED_TRACE(saves ? "a store that saves" : "a store without the control API");
        PagesBench b(saves);
        auto& page = *b.settings->systemSettings();
        EXPECT_TRUE(page.showStatusBarIcon());
        page.setStatusBarIcon(false);
        EXPECT_FALSE(b.store->showStatusBarIcon());
        EXPECT_EQ(b.rig.memory.value(GuardStore::statusBarIconKey),
                  saves ? std::optional<DefaultsValue>(false) : std::nullopt);
        EXPECT_FALSE(b.store->notice()) << "no notice for the icon";

        // For the saving store the failed registration keeps the switch off. The other never tries
        // to register, so the failure cannot reach it and the switch goes on, hence !saves below.
        b.rig.loginItemFails = true;  // a store that saves nothing registers no login item
        page.setStartAtLogin(true);
        EXPECT_EQ(page.startAtLogin(), !saves) << "a login item that cannot be saved leaves the switch off";
        b.rig.loginItemFails = false;
        page.setStartAtLogin(true);
        EXPECT_TRUE(page.startAtLogin());
        // One item after two attempts: the failed one left nothing behind.
        EXPECT_EQ(b.rig.loginItems.size(), saves ? 1u : 0u);
        page.setAutoConnect(true);
        EXPECT_TRUE(page.autoConnect());

        EXPECT_EQ(page.refreshDetail(), QStringLiteral("60 分钟"));
        // Index 1 is 360 minutes. The choice is made on the other page's model, so the new detail
        // can only have come through the store.
        b.settings->subscriptionRefresh()->choose(1);
        EXPECT_EQ(page.refreshDetail(), QStringLiteral("6 小时")) << "the row's detail follows the store";
    }
}

TEST(SubscriptionRefresh, TheMarkFollowsTheStoreAndARowIdIsItsMinutes) {
    PagesBench b;
    auto& page = *b.settings->subscriptionRefresh();
    int told = 0;
    QObject::connect(&page, &SubscriptionRefreshModel::updated, [&told] { ++told; });
    const auto rows = page.rows();
    // Fatal, so that the loop and the index 2 used below stay within the rows.
    ASSERT_EQ(rows.size(), 3);
    const std::vector<int> minutes{60, 360, 1440};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rows[i].toMap().value("minutes").toInt(), minutes[static_cast<std::size_t>(i)]);
    EXPECT_EQ(page.selectedIndex(), 0);

    // Set on the store, not through this page, so the moved mark and the update signal show that
    // the model listens to the store.
    b.store->setRefreshInterval(SubscriptionRefreshInterval::daily);  // as the routes tab sets it
    EXPECT_EQ(page.selectedIndex(), 2);
    EXPECT_TRUE(page.rows()[2].toMap().value("selected").toBool());
    EXPECT_GT(told, 0);

    // Clears the notice of the change above, so the one found after choose(2) must come from the
    // repeated choice.
    b.store->dismissNotice();
    page.choose(2);  // the selected row again: written, and said again
    ASSERT_TRUE(b.store->notice());
    EXPECT_EQ(b.store->notice()->message, "自动更新频率已设为 24 小时");
    // The interval is stored as whole minutes in a 64-bit integer: 24 hours are 24 * 60 = 1440.
    EXPECT_EQ(b.rig.memory.value(GuardStore::refreshIntervalKey), std::optional<DefaultsValue>(std::int64_t{1440}));
    page.choose(7);
    EXPECT_EQ(page.selectedIndex(), 2) << "an index outside the rows changes nothing";
}

}  // namespace
}  // namespace tovek::storetest
