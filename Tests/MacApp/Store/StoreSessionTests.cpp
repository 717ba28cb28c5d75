// The account session over the scripted control API, the real vault in a scratch folder and the real tunnel
// controller: the start-up sign-in, the sign-in form with its catalogue retries, the 15-second recovery, the
// start-up retries for the automatic connection, the session the service refuses, sign-out and the local reset.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Errors/URLError.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using controllertest::Command;

// These texts are compared whole with the store's notice, so a change of wording in the store has
// to be made here too.
constexpr std::string_view restoringText = "正在自动登录中…";
constexpr std::string_view expiredText = "登录已失效，请重新登录。";
constexpr std::string_view restoreFailedText = "自动同步暂未完成，已保留本机资料。";
constexpr std::string_view catalogueLaterText = "已登录，正在自动同步线路。";

// The state found at start-up. The bench applies it before it makes the store, and the defaults
// let a case name just the fields in which it differs.
struct Launch {
    bool session = false;  // the vault holds "customer" and the client a session
    bool cached = false;   // the vault holds the account snapshot of the last launch
    bool autoConnect = false;
    bool clientFails = false;
    bool fileSettings = false;  // settings in a scratch FileDefaults instead of memory
};

// The rig is declared before the store and so destroyed after it: the store's configuration holds
// callbacks that capture the rig, and its runtime and clock are the rig's.
struct SessionBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;

    explicit SessionBench(Launch launch = {}) {
        // useFile() has to run before make(), which hands the store the file if there is one and
        // the settings in memory otherwise.
        UserDefaults& settings = launch.fileSettings ? static_cast<UserDefaults&>(rig.useFile()) : rig.memory;
        if (launch.autoConnect) settings.set(std::string(GuardStore::autoConnectKey), true);
        settings.set(std::string(GuardStore::modeKey), std::string("global"));
        if (launch.session) rig.vault().write(toBytes("token"), "customer");
        if (launch.cached) {
            // One line under the revision "cached": a case that falls back on the snapshot shows 1
            // line, one that drops it shows 0.
            const AccountSnapshot cached{account("cached"), {line("hk-1")}};
            rig.vault().write(toBytes(json::encode(cached)), "account-snapshot");
        }
        // The scripted client answers hasSession() from this flag and does not look in the vault,
        // so the flag and the "customer" record are set together.
        rig.api->session = launch.session;
        // Makes the client factory throw a damaged-credential error, which leaves the store
        // without an API. It has to be set before make().
        rig.apiFails = launch.clientFails;
        store = rig.make();
    }
    void run(rt::Awaitable<void> op) { rig.run(std::move(op)); }
    // The result stays empty while the sign-in waits for its answer, then holds what the store
    // returned. It is shared because the operation writes it after this call has returned.
    std::shared_ptr<std::optional<bool>> login(std::string email, std::string password) {
        auto result = std::make_shared<std::optional<bool>>();
        // The lambda captures nothing and takes everything by value: parameters are kept in the
        // coroutine's frame, while captures would go with the lambda object at the end of this
        // statement. The store pointer in the frame also keeps the store alive while the sign-in
        // waits.
        run([](std::shared_ptr<GuardStore> s, std::shared_ptr<std::optional<bool>> out, std::string e,
               std::string p) -> rt::Awaitable<void> {
            *out = co_await s->login(std::move(e), std::move(p));
        }(store, result, std::move(email), std::move(password)));
        return result;
    }
    // Lets the pending sign-in request succeed.
    void acceptLogin() {
        rig.api->loginCalls.front().answer.resume();
        // An answered call leaves the queue, so front() is the one still waiting and the size
        // counts pending sign-ins.
        rig.api->loginCalls.pop_front();
        rig.settle();
    }
    // Signs in and loads the catalogue.
    void signIn() {
        auto result = login("user@example.com", "pw");
        acceptLogin();
        load({line("hk-1")});
        ASSERT_EQ(*result, std::optional(true));
    }
    void load(std::vector<NodeEndpoint> lines) {
        // The order matters: the store asks for the profile once it has the bootstrap, and
        // answering a profile nobody asked for throws. The settle() between the two lets that
        // request arrive.
        rig.api->answerBootstrap(account());
        rig.settle();
        rig.api->answerProfile(std::move(lines));
        rig.settle();
    }
    void connect() {
        run(store->toggle());
        // A fatal check in a helper returns from the helper alone; the test that called it goes
        // on.
        ASSERT_EQ(store->tunnel()->phase(), TunnelPhase::connected);
    }
    // Counts the bootstrap requests that are waiting, not those ever made, because an answer takes
    // its call off the queue. After a failure, 0 means that no retry has been sent yet.
    std::size_t asked() const { return rig.api->bootstrapCalls.size(); }
    std::optional<std::string> noticeText() const {
        return store->notice() ? std::optional(store->notice()->message) : std::nullopt;
    }
    // Fails the pending bootstrap with a passing failure, three times 1 and 3 s apart.
    void failThreeTimes() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_EQ(asked(), 1u) << "attempt " << attempt;
            rig.api->failBootstrap(URLError(URLError::timedOut));
            rig.settle();
            // There is no wait after the third failure. The clock then stands 4 s after the first
            // request, at the moment the load gave up, and callers count the next 15 s from there.
            if (attempt < 2) rig.advance(attempt == 0 ? 1s : 3s);
        }
    }
};

// Each case prepares a launch, runs restore() up to its first request, answers that request and
// checks what is left on screen. An empty `answer` stands for a launch that must send no request
// at all.
TEST(StoreSession, RestoreAtStartUp) {
    struct Case {
        const char* what;
        Launch launch;
        std::function<void(SessionBench&)> answer;
        std::optional<std::string_view> notice;
        std::size_t lines;
        bool pending;
        bool shownBefore = false;  // lines on screen before restore
    };
    // One passing failure is enough to end a restore: the 1 s and 3 s retries of the sign-in form
    // do not apply here, so the checks below need no advance of the clock.
    const auto transient = [](SessionBench& b) { b.rig.api->failBootstrap(URLError(URLError::timedOut)); };
    // Cached lines survive a passing failure, but not refused credentials or an expired session.
    // With no session, restore() leaves the lines already on screen alone. Only the passing
    // failure with nothing cached leaves the catalogue pending.
    const std::vector<Case> cases{
        {"no client", {.session = true, .cached = true, .clientFails = true}, {}, std::nullopt, 0, false},
        {"no session", {}, {}, std::nullopt, 1, false, true},
        {"a fast refresh",
         {.session = true, .cached = true},
         [](SessionBench& b) {
             // Two lines against the one in the snapshot, so a count of 2 shows that the fresh
             // catalogue replaced the cached one.
             b.load({line("hk-1"), line("jp-1")});
         },
         std::nullopt,
         2,
         false},
        {"no network, cached lines", {.session = true, .cached = true}, transient, restoreFailedText, 1, false},
        {"no network, nothing cached", {.session = true}, transient, restoreFailedText, 0, true},
        {"refused credentials",
         {.session = true, .cached = true},
         [](SessionBench& b) { b.rig.api->failBootstrap(GuardError::invalidCredentials()); },
         restoreFailedText,
         0,
         false},
        {"session expired",
         {.session = true, .cached = true},
         [](SessionBench& b) { b.rig.api->failBootstrap(GuardError::sessionExpired()); },
         expiredText,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench b(c.launch);
        // Puts the line in place directly, since this case has no session with which to load one.
        if (c.shownBefore) GuardStoreInspector(*b.store).setEndpoints({line("hk-1")});
        b.run(b.store->restore());
        if (c.answer) {
            ASSERT_EQ(b.asked(), 1u);
            EXPECT_EQ(b.noticeText(), std::optional<std::string>(restoringText)) << "shown while it signs in";
            EXPECT_TRUE(b.store->restoringSession());
            c.answer(b);
            b.rig.settle();
        } else {
            EXPECT_EQ(b.asked(), 0u);
        }
        EXPECT_FALSE(b.store->restoringSession());
        // No case asks for the automatic connection, so a restore must leave the tunnel down even
        // when it loads lines.
        EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::disconnected);
        EXPECT_EQ(b.noticeText(), c.notice ? std::optional<std::string>(*c.notice) : std::nullopt);
        EXPECT_EQ(b.store->endpoints().size(), c.lines);
        EXPECT_EQ(b.store->accountCataloguePending(), c.pending);
        EXPECT_EQ(b.store->error(), c.launch.clientFails
                                        ? std::optional<std::string>("本机登录信息不可用，请清除后重新登录。")
                                        : std::nullopt);
        // Only an account with nothing to show keeps trying, every 15 s.
        b.rig.advance(15s);
        // The first request was taken off the queue by its answer, so a 1 here is a new request
        // from the 15-second recovery.
        EXPECT_EQ(b.asked(), c.pending ? 1u : 0u);
    }
}

// Each case lists the failures the bootstrap meets before it loads or gives up. Whatever the
// catalogue does, the sign-in itself has succeeded, so its result is true.
TEST(StoreSession, TheSignInTrimsTheAddressAndLoadsTheCatalogueRetryingAtOneAndThreeSeconds) {
    struct Case {
        const char* what;
        std::vector<std::exception_ptr> failures;  // of the bootstrap, before it loads (or not)
        bool loads;
        bool pending;
        std::optional<std::string> notice;
        std::optional<std::string> error;
    };
    const auto timedOut = std::make_exception_ptr(URLError(URLError::timedOut));
    const std::vector<Case> cases{
        {"first attempt", {}, true, false, std::nullopt, std::nullopt},
        {"second attempt", {timedOut}, true, false, std::nullopt, std::nullopt},
        {"third attempt", {timedOut, timedOut}, true, false, std::nullopt, std::nullopt},
        {"three passing failures",
         {timedOut, timedOut, timedOut},
         false,
         true,
         std::string(catalogueLaterText),
         std::nullopt},
        {"a final failure",
         {std::make_exception_ptr(GuardError::server("BOOTSTRAP"))},
         false,
         false,
         std::nullopt,
         GuardError::server("BOOTSTRAP").localizedDescription()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench b;
        // The address loses its outer spaces and newline but keeps its capitals; the password must
        // arrive with its spaces, as they may be part of it.
        auto result = b.login("  User@Example.com\n", " pass word ");
        ASSERT_EQ(b.rig.api->loginCalls.size(), 1u);
        EXPECT_EQ(b.rig.api->loginCalls.front().email, "User@Example.com");
        EXPECT_EQ(b.rig.api->loginCalls.front().password, " pass word ");
        // The first sign-in is still unanswered. The second must return false at once and send
        // nothing, which the unchanged count below confirms.
        EXPECT_EQ(*b.login("other@example.com", "pw"), std::optional(false)) << "refused while busy";
        EXPECT_EQ(b.rig.api->loginCalls.size(), 1u);
        b.acceptLogin();
        // The catalogue counts as pending from the accepted sign-in on, before any attempt has
        // failed.
        EXPECT_TRUE(b.store->accountCataloguePending());
        const std::vector<std::chrono::milliseconds> waits{1000ms, 3000ms};
        // With two timeouts, the first is checked at 999 ms and 1000 ms, the second at 2999 ms and
        // 3000 ms, and the third request is then left for load() to answer.
        for (std::size_t failure = 0; failure < c.failures.size(); ++failure) {
            ASSERT_EQ(b.asked(), 1u);
            b.rig.api->failBootstrap(c.failures[failure]);
            b.rig.settle();
            // Stops where no retry follows: after the third attempt, for which `waits` has no
            // entry, or after a failure that is not transient.
            if (failure == 2 || !ControlAPI::isTransient(c.failures[failure])) break;
            b.rig.advance(waits[failure] - 1ms);
            EXPECT_EQ(b.asked(), 0u) << "retried before its wait ended";
            b.rig.advance(1ms);
        }
        if (c.loads) b.load({line("hk-1")});
        EXPECT_EQ(*result, std::optional(true)) << "signed in, whatever the catalogue did";
        EXPECT_FALSE(b.store->busy());
        EXPECT_EQ(b.store->bootstrap().has_value(), c.loads);
        EXPECT_EQ(b.store->accountCataloguePending(), c.pending);
        // A passing failure is told as a notice and a final one as an error, so no case expects
        // both.
        EXPECT_EQ(b.noticeText(), c.notice);
        EXPECT_EQ(b.store->error(), c.error);
    }
}

TEST(StoreSession, ASessionChangedDuringARetryWaitEndsTheLoadSilently) {
    // One failure puts the session change inside the 1 s wait, two put it inside the 3 s wait.
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        SessionBench b;
        auto result = b.login("user@example.com", "pw");
        b.acceptLogin();
        for (int failure = 0; failure < failures; ++failure) {
            if (failure) b.rig.advance(1s);
            b.rig.api->failBootstrap(URLError(URLError::timedOut));
            b.rig.settle();
        }
        // Changes the session's epoch and nothing else, as if another session had begun while the
        // load slept.
        GuardStoreInspector(*b.store).renewSession();
        // Longer than either wait, so the sleeping load has woken and found that its session is
        // gone.
        b.rig.advance(10s);
        EXPECT_EQ(b.asked(), 0u);
        EXPECT_EQ(b.noticeText(), std::nullopt);
        EXPECT_EQ(b.store->error(), std::nullopt);
        EXPECT_EQ(*result, std::optional(true));
        // Time for four recovery cycles of 15 s, none of which may start.
        b.rig.advance(60s);
        EXPECT_EQ(b.asked(), 0u) << "no recovery for an old session";
    }
}

TEST(StoreSession, RecoveryTriesEveryFifteenSecondsAndWaitsWhileBusy) {
    SessionBench b;
    auto result = b.login("user@example.com", "pw");
    b.acceptLogin();
    b.failThreeTimes();
    EXPECT_EQ(*result, std::optional(true));
    ASSERT_TRUE(b.store->accountCataloguePending());
    // A cycle is 15 s of waiting followed by a load with its own retries, 4 s in all. The next 15
    // s run from the end of that load, so cycles begin 19 s apart.
    for (int cycle = 0; cycle < 2; ++cycle) {
        b.rig.advance(14999ms);
        EXPECT_EQ(b.asked(), 0u) << "cycle " << cycle;
        b.rig.advance(1ms);
        b.failThreeTimes();
        EXPECT_EQ(b.noticeText(), std::optional<std::string>(catalogueLaterText));
    }
    // Busy at the next cycle (a sign-in runs): the recovery waits another 15 s instead of loading.
    b.rig.advance(14s);
    // Begins 14 s into the wait and is left unanswered, so the store is busy when the cycle falls
    // due 1 s later.
    auto other = b.login("user@example.com", "pw");
    ASSERT_TRUE(b.store->busy());
    b.rig.advance(1s);
    EXPECT_EQ(b.asked(), 0u);
    // Ends the second sign-in and with it the busy state. The account of the first sign-in is
    // still waiting for its catalogue, so the recovery goes on.
    b.rig.api->loginCalls.front().answer.fail(GuardError::invalidCredentials());
    b.rig.api->loginCalls.pop_front();
    b.rig.settle();
    EXPECT_EQ(*other, std::optional(false));
    // The clock has not moved since the skipped cycle, so a full 15 s wait counts from there and
    // not from the end of the sign-in.
    b.rig.advance(14999ms);
    EXPECT_EQ(b.asked(), 0u);
    b.rig.advance(1ms);
    ASSERT_EQ(b.asked(), 1u);
    b.load({line("hk-1")});
    EXPECT_FALSE(b.store->accountCataloguePending());
    EXPECT_EQ(b.store->endpoints().size(), 1u);
    b.rig.advance(60s);
    EXPECT_EQ(b.asked(), 0u) << "recovery ends with the load";
}

// The times count from the failed restore. The waits between them are 5, 10, 20 and 30 s, and a
// retry that loads the catalogue ends the series.
TEST(StoreSession, StartUpRetriesComeAboutFiveFifteenThirtyFiveAndSixtyFiveSecondsLaterOncePerSession) {
    struct Case {
        const char* what;
        int loadsAt;  // the retry that loads (0 for none)
    };
    for (const Case c : {Case{"none loads", 0}, Case{"the second loads", 2}}) {
        SCOPED_TRACE(c.what);
        // The cached lines matter: with something to show, the account is not pending and the
        // 15-second recovery stays off, so the requests counted below come from the start-up
        // retries alone.
        SessionBench b({.session = true, .cached = true, .autoConnect = true});
        b.run(b.store->restore());
        b.rig.api->failBootstrap(URLError(URLError::timedOut));
        b.rig.settle();
        ASSERT_EQ(b.noticeText(), std::optional<std::string>(restoreFailedText));
        EXPECT_EQ(b.rig.core->count(Command::start), 0u) << "no sync yet, no start";

        int retry = 0;
        int previous = 0;
        for (const int at : {5, 15, 35, 65}) {
            ++retry;
            SCOPED_TRACE(at);
            // Advances by the difference from the previous retry: for 35 after 15 that is 19.999
            // s, and the last millisecond follows below.
            b.rig.advance(std::chrono::seconds(at - previous) - 1ms);
            previous = at;
            EXPECT_EQ(b.asked(), 0u);
            b.rig.advance(1ms);
            // A `loadsAt` of 0 means that none loads, so the condition must not treat it as a
            // retry already passed.
            if (c.loadsAt && retry > c.loadsAt) {
                EXPECT_EQ(b.asked(), 0u) << "a load ended the retries";
                continue;
            }
            ASSERT_EQ(b.asked(), 1u);
            if (retry == c.loadsAt) {
                b.load({line("hk-1")});
            } else {
                // A final failure ends the sync at once, so the next wait starts from here.
                b.rig.api->failBootstrap(GuardError::server("BOOTSTRAP"));
                b.rig.settle();
            }
        }
        EXPECT_EQ(b.rig.core->count(Command::start), c.loadsAt ? 1u : 0u) << "the owed connection, once";
        // Again in the same session: nothing more.
        b.run(b.store->restore());
        // A second restore may ask for the bootstrap again. Failing that request shows that the
        // start-up series does not begin anew.
        if (b.asked()) {
            b.rig.api->failBootstrap(URLError(URLError::timedOut));
            b.rig.settle();
        }
        // Well past the 65 s of a whole series, so a second one would have shown itself.
        b.rig.advance(120s);
        EXPECT_EQ(b.asked(), 0u);
    }
}

// An expired session clears the account's data but leaves a running tunnel up. The next sign-in
// then stops it before the new account's request goes out.
TEST(StoreSession, AnExpiryKeepsTheTunnelUpAndTheNextSignInStopsItFirst) {
    struct Case {
        const char* what;
        bool connected;
    };
    for (const Case c : {Case{"connected", true}, Case{"disconnected", false}}) {
        SCOPED_TRACE(c.what);
        SessionBench b;
        b.signIn();
        // This record and the file below are planted by hand, so that their removal can be seen.
        // The scripted client touches neither.
        b.rig.vault().write(toBytes("{}"), "temporary-lease-catalog");
        std::filesystem::create_directories(b.rig.storage);
        std::ofstream(b.rig.storage / "native-tunnel.json") << "{}";
        if (c.connected) b.connect();
        b.rig.advance(3600s);  // the periodic refresh meets the 401
        ASSERT_EQ(b.asked(), 1u);
        // The scripted client drops its session and two records, then calls the store's expiry
        // callback, and only then fails the request.
        b.rig.api->failBootstrap(GuardError::sessionExpired());
        b.rig.settle();

        // This record and the snapshot are removed by the scripted client itself; the lease
        // catalogue and native-tunnel.json can only have been removed by the store.
        EXPECT_FALSE(b.rig.vault().read("customer"));
        EXPECT_FALSE(b.rig.vault().read("account-snapshot"));
        EXPECT_FALSE(b.rig.vault().read("temporary-lease-catalog"));
        EXPECT_FALSE(std::filesystem::exists(b.rig.storage / "native-tunnel.json"));
        EXPECT_EQ(b.store->bootstrap(), std::nullopt);
        EXPECT_TRUE(b.store->endpoints().empty());
        EXPECT_EQ(b.store->lastSync(), std::nullopt);
        EXPECT_EQ(b.noticeText(), std::optional<std::string>(expiredText));
        EXPECT_EQ(b.store->error(), std::nullopt);
        EXPECT_EQ(b.rig.updateCancels, 1);
        EXPECT_EQ(b.rig.core->disconnects, 0) << "the tunnel stays";
        // A connected core is told of the change by one catalogue command; with no tunnel there is
        // nothing to tell. The check is fatal because the search below relies on finding that
        // command.
        ASSERT_EQ(b.rig.core->count(Command::catalogue), c.connected ? 1u : 0u);
        if (c.connected) {
            EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
            const auto update = std::find_if(b.rig.core->sent.rbegin(), b.rig.core->sent.rend(),
                                             [](const CoreRequest& r) { return r.command == Command::catalogue; });
            EXPECT_FALSE(update->plan) << "a catalogue without a plan";
        }
        // Long enough for many hourly refreshes.
        b.rig.advance(48h);
        EXPECT_EQ(b.asked(), 0u) << "no refresh without an account";

        b.login("user@example.com", "pw");
        ASSERT_EQ(b.rig.api->loginCalls.size(), 1u);
        // The sign-in is still unanswered here, so the stop cannot be a result of its success.
        EXPECT_EQ(b.rig.core->disconnects, c.connected ? 1 : 0) << "stopped before the sign-in was sent";
        EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::disconnected);
    }
}

// The tunnel is stopped first, then the service is told. A tunnel that will not stop ends the
// sign-out with the account intact; a service that does not confirm still leaves this Mac signed
// out, with an error to say so.
TEST(StoreSession, SignOut) {
    struct Case {
        const char* what;
        bool stopFails;
        bool serviceFails;
        std::optional<std::string> error;
        bool signedOut;
    };
    const std::vector<Case> cases{
        {"confirmed", false, false, std::nullopt, true},
        {"the service does not confirm", false, true, "本机已退出。服务器注销未确认，请在账户设备管理中检查其他会话。",
         true},
        {"the tunnel does not stop", true, false, "无法确认停止状态，请在系统设置中停止 VPN。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench b;
        b.signIn();
        b.connect();
        if (c.stopFails) b.rig.core->disconnectError = std::make_exception_ptr(MacError::system("CORE_MISSING"));
        b.run(b.store->logout());
        // Counts the attempt, so it is 1 even where the stop fails.
        EXPECT_EQ(b.rig.core->disconnects, 1);
        if (c.signedOut) {
            ASSERT_EQ(b.rig.api->logoutCalls.size(), 1u);
            if (c.serviceFails) {
                b.rig.api->logoutCalls.front().fail(URLError(URLError::timedOut));
            } else {
                b.rig.api->logoutCalls.front().resume();
            }
            b.rig.settle();
        } else {
            EXPECT_TRUE(b.rig.api->logoutCalls.empty()) << "the service is not told";
        }
        EXPECT_EQ(b.store->error(), c.error);
        EXPECT_EQ(b.store->bootstrap().has_value(), !c.signedOut);
        EXPECT_EQ(b.store->lastSync().has_value(), !c.signedOut);
        EXPECT_EQ(b.rig.vault().read("customer").has_value(), !c.signedOut);
        // Holds in the failed case too: cancelling the updates does not depend on the sign-out
        // going through.
        EXPECT_EQ(b.rig.updateCancels, 1);
    }
}

TEST(StoreSession, TheLocalResetIsTheOnlyWayOutOfAnUnreadableVault) {
    SessionBench b;
    b.store->resetLocalLogin();
    EXPECT_EQ(b.noticeText(), std::nullopt) << "a readable vault is not reset";

    SessionBench broken({.clientFails = true});
    ASSERT_TRUE(broken.store->localCredentialsUnavailable());
    ASSERT_FALSE(broken.store->api());
    // The rig's failure lies in making the client, not in the folder, so a record can still be
    // written for the reset to remove.
    broken.rig.vault().write(toBytes("old"), "temporary-orders");
    // The reset makes a new client, so the factory has to work again before it is called.
    broken.rig.apiFails = false;
    broken.store->resetLocalLogin();
    EXPECT_FALSE(broken.store->localCredentialsUnavailable());
    EXPECT_TRUE(broken.store->api());
    EXPECT_EQ(broken.store->error(), std::nullopt);
    EXPECT_EQ(broken.noticeText(), std::optional<std::string>("本机登录信息已清除，请重新登录。"));
    EXPECT_FALSE(broken.rig.vault().read("temporary-orders")) << "every record is gone";
}

// Every file the store and its parts wrote outside the vault, after a sign-in and a connection: none holds the
// password or the session cookie (the vault's own files are sealed, so they must not hold them either).
TEST(StoreSession, TheSecretsOfASignInStayOutOfEveryFile) {
    // Settings in memory would never reach the disk, and the search below could say nothing about
    // them.
    SessionBench b({.fileSettings = true});
    // The search compares raw bytes, so the password must be text that no file would hold by
    // chance. That is why signIn(), with its short "pw", is not used here.
    const std::string password = "pw-Секрет-密码-7731";
    auto result = b.login("user@example.com", password);
    b.acceptLogin();
    b.load({line("hk-1")});
    ASSERT_EQ(*result, std::optional(true));
    b.connect();
    b.run(b.store->stopRecovery());
    // Work on the attempt's evidence may still be on the worker thread; it has to end before the
    // files are searched.
    b.rig.drainWorkers();

    EXPECT_EQ(b.rig.filesHolding(password), std::vector<std::filesystem::path>());
    // The scripted sign-in wrote this cookie to the vault as "customer", and the search covers the
    // vault folder, so a match there would fail the test as well.
    EXPECT_EQ(b.rig.filesHolding(ScriptedAPI::cookie), std::vector<std::filesystem::path>());
    // An empty search result means little if nothing was written. This check and the last one show
    // that a connection log and the settings file were there to be searched.
    bool logged = false;
    for (const auto& entry : std::filesystem::directory_iterator(b.rig.storage))
        logged = logged || entry.path().filename().string().starts_with("connection-");
    EXPECT_TRUE(logged) << "the attempt's trace reached the connection log";
    EXPECT_TRUE(std::filesystem::exists(b.rig.scratch / "config" / "defaults.json"));
}

}  // namespace
}  // namespace tovek::storetest
