// The catalogue sync over the scripted control API and the real tunnel controller: retries of passing failures
// with a new gateway discovery, the final failures, syncIfDue() against the wall-clock age of the last load, the
// periodic refresh, and a new catalogue reaching a running tunnel.

#include <gtest/gtest.h>

#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Errors/URLError.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using controllertest::Command;

// A signed-in store (the client holds a session) with nothing loaded; its calls are answered by the test.
struct SyncBench {
    // Declared before the store, so the bench drops its reference to the store first and the rig
    // it was built from goes last.
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    int updateChecks = 0;

    SyncBench() {
        rig.api->session = true;
        // Set before make(), which builds the store from the rig. Only automatic checks are
        // counted. The closure holds this, so a bench must stay where it was constructed.
        rig.checkUpdates = [this](bool manual) -> rt::Awaitable<void> {
            if (!manual) ++updateChecks;
            co_return;
        };
        store = rig.make();
    }
    // Starts a sync; its result appears in the returned value once it ends.
    std::shared_ptr<std::optional<bool>> sync(bool automatic) {
        // The value lives on the heap because the sync outlasts this call. It stays empty while
        // the sync is waiting, so a test can tell "still running" from "ended with false".
        auto result = std::make_shared<std::optional<bool>>();
        // The coroutine takes its inputs as parameters and captures nothing. Parameters are copied
        // into the coroutine frame, whereas captures would die with the closure at the end of this
        // statement, long before the sync resumes.
        rig.run([](std::shared_ptr<GuardStore> s, std::shared_ptr<std::optional<bool>> out,
                   bool automatic) -> rt::Awaitable<void> { *out = co_await s->sync(automatic); }(store, result,
                                                                                                  automatic));
        return result;
    }
    void run(rt::Awaitable<void> op) { rig.run(std::move(op)); }
    // Answers the pending bootstrap and then its catalogue request.
    void load(std::vector<NodeEndpoint> lines, std::string revision = "r1") {
        // The order matters: the store asks for the catalogue only once it has the bootstrap, so
        // the first settle() must run before answerProfile() has a request to answer.
        rig.api->answerBootstrap(account(revision));
        rig.settle();
        rig.api->answerProfile(std::move(lines));
        rig.settle();
    }
    // Gives a test its starting point: a completed manual sync, from which the age of the
    // catalogue and the refresh period are then counted.
    void loaded(std::vector<NodeEndpoint> lines) {
        auto result = sync(false);
        load(std::move(lines));
        ASSERT_EQ(*result, std::optional(true));
    }
    // Counts the requests waiting at this moment. The tests rely on an answered or failed
    // bootstrap leaving the list, so 0 means that nothing is being asked now, not that nothing
    // ever was.
    std::size_t asked() const { return rig.api->bootstrapCalls.size(); }
    std::optional<std::string> noticeText() const {
        return store->notice() ? std::optional(store->notice()->message) : std::nullopt;
    }
};

TEST(StoreSync, RefusedSyncsAskNothingAndArmNoRefresh) {
    struct Case {
        const char* what;
        std::function<void(SyncBench&)> prepare;
        // Requests waiting right after the refused call. In the busy case the 1 belongs to the
        // first sync; the refused one adds none.
        std::size_t asked;
    };
    const std::vector<Case> cases{
        {"busy", [](SyncBench& b) { b.sync(false); }, 1},
        {"restoring the session",
         [](SyncBench& b) {
             // The token has to be in the vault before the second store is made, because that
             // store starts with restoring the session and must still be doing so when the sync is
             // tried.
             b.rig.vault().write(toBytes("token"), "customer");
             b.store = b.rig.make();
         },
         0},
        {"no client",
         [](SyncBench& b) {
             b.rig.apiFails = true;
             b.store = b.rig.make();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncBench b;
        c.prepare(b);
        // The result is read without advancing the clock or answering anything, so a refusal must
        // end at once. A sync that was waiting would leave an empty value here and fail.
        EXPECT_EQ(*b.sync(false), std::optional(false));
        EXPECT_EQ(b.asked(), c.asked);
        // The first sync's request is dropped and the list emptied, so that a request counted
        // after the jump can only come from a timer. 25 hours is longer than both the hourly and
        // the daily period.
        b.rig.api->abandon();
        b.rig.api->bootstrapCalls.clear();
        b.rig.advance(25h);
        EXPECT_EQ(b.asked(), 0u) << "no periodic refresh was armed";
    }
}

TEST(StoreSync, PassingFailuresAreRetriedAfterANewDiscoveryOneAndThreeSecondsApart) {
    struct Case {
        const char* what;
        // Failed attempts in a row. Three use up the sync, while with fewer the next attempt is
        // answered with a catalogue.
        int failures;
        bool automatic;
        std::optional<std::string> notice;
    };
    const std::vector<Case> cases{
        {"the second attempt loads", 1, false, std::nullopt},
        {"three failures, manual", 3, false, "线路暂未更新，继续使用已保存的线路。"},
        {"three failures, automatic", 3, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncBench b;
        auto result = b.sync(c.automatic);
        // Waits after the first and the second failure, which puts the attempts at 0 s, 1 s and 4
        // s. The third failure has no entry, so the loop has to leave before it would index
        // waits[2].
        const std::vector<std::chrono::milliseconds> waits{1000ms, 3000ms};
        for (int failure = 0; failure < c.failures; ++failure) {
            ASSERT_EQ(b.asked(), 1u);
            b.rig.api->failBootstrap(URLError(URLError::timedOut));
            b.rig.settle();
            if (failure == 2) break;
            EXPECT_EQ(b.rig.api->revalidations, failure + 1) << "the gateway is discovered again";
            // Stopping 1 ms short and then adding it pins the wait exactly: a retry that is early
            // fails the first check, one that is late fails the ASSERT at the top of the next
            // round.
            b.rig.advance(waits[failure] - 1ms);
            EXPECT_EQ(b.asked(), 0u) << "retried before its wait ended";
            b.rig.advance(1ms);
        }
        const bool applied = c.failures < 3;
        if (applied) b.load({line("hk-1")});
        EXPECT_EQ(*result, std::optional(applied));
        // A new discovery belongs to a retry, not to a failure: one failure gives 1, three
        // failures give 2, because nothing follows the third.
        EXPECT_EQ(b.rig.api->revalidations, std::min(c.failures, 2));
        EXPECT_FALSE(b.store->busy());
        EXPECT_EQ(b.store->error(), std::nullopt);
        EXPECT_EQ(b.noticeText(), c.notice);
        EXPECT_EQ(b.store->bootstrap().has_value(), applied);
    }
}

TEST(StoreSync, FinalFailuresKeepWhatWasShownAndOnlyOthersSayWhy) {
    struct Case {
        const char* what;
        bool inCatalogue;  // the bootstrap arrived, its catalogue request failed
        std::function<void(SyncBench&)> fail;
        std::optional<std::string> error;
        // Defaults to false, so the rows in which the account survives can leave it out.
        bool expires = false;
    };
    const std::vector<Case> cases{
        {"a code of the service", false,
         [](SyncBench& b) { b.rig.api->failBootstrap(GuardError::server("BOOTSTRAP")); },
         GuardError::server("BOOTSTRAP").localizedDescription()},
        {"the catalogue request", true,
         [](SyncBench& b) { b.rig.api->failProfile(GuardError::profileOriginMismatch()); },
         GuardError::profileOriginMismatch().localizedDescription()},
        {"a cancellation", false, [](SyncBench& b) { b.rig.api->failBootstrap(rt::CancellationError()); },
         std::nullopt},
        {"the session expired", false, [](SyncBench& b) { b.rig.api->failBootstrap(GuardError::sessionExpired()); },
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncBench b;
        b.loaded({line("hk-1")});
        const auto before = b.store->bootstrap();
        const auto since = b.store->lastSync();
        // Moves the wall clock away from the load's time. A failed sync that wrongly stamped
        // lastSync() would otherwise write the same value and pass unnoticed.
        b.rig.clock->stepWall(2h);
        auto result = b.sync(false);
        if (c.inCatalogue) {
            // The new account data has arrived by the time the catalogue fails. The comparison
            // with the earlier bootstrap below then shows that half a sync is not published.
            b.rig.api->answerBootstrap(account("r2"));
            b.rig.settle();
        }
        c.fail(b);
        b.rig.settle();
        EXPECT_EQ(*result, std::optional(false));
        EXPECT_EQ(b.store->error(), c.error);
        EXPECT_EQ(b.rig.api->revalidations, 0) << "a final failure is not retried";
        EXPECT_FALSE(b.store->busy());
        if (!c.expires) {
            EXPECT_EQ(b.store->bootstrap(), before) << "the old bootstrap stays";
            EXPECT_EQ(b.store->lastSync(), since);
        } else {
            EXPECT_EQ(b.store->bootstrap(), std::nullopt) << "the expiry cleared the account";
            EXPECT_EQ(b.noticeText(), std::optional<std::string>("登录已失效，请重新登录。"));
        }
    }
}

TEST(StoreSync, SyncIfDueFollowsTheWallClockAgeAndAGivenUpSyncHoldsItBackAMinute) {
    SyncBench b;
    b.loaded({line("hk-1")});
    ASSERT_EQ(b.store->lastSync(), std::optional(Date::fromTimePoint(b.rig.clock->wallNow())));

    // Steps the wall clock alone, so the refresh timer, which runs on uptime, stays quiet and a
    // request can only come from syncIfDue().
    b.rig.clock->stepWall(59min);
    b.run(b.store->syncIfDue());
    EXPECT_EQ(b.asked(), 0u) << "59 minutes after the load, hourly";
    b.rig.clock->stepWall(1min);
    b.run(b.store->syncIfDue());
    ASSERT_EQ(b.asked(), 1u) << "60 minutes after the load";
    // Uses up the three attempts at 0 s, 1 s and 4 s. The hold of 60 s starts at the last failure,
    // after which there is no further wait to advance through.
    for (int failure = 0; failure < 3; ++failure) {
        b.rig.api->failBootstrap(URLError(URLError::notConnectedToInternet));
        b.rig.settle();
        if (failure < 2) b.rig.advance(failure == 0 ? 1s : 3s);
    }
    EXPECT_FALSE(b.store->busy());
    EXPECT_EQ(b.noticeText(), std::nullopt) << "an automatic sync gives up silently";

    b.rig.advance(59s);
    b.run(b.store->syncIfDue());
    EXPECT_EQ(b.asked(), 0u) << "held back for 60 s of uptime";
    // Makes the catalogue more than a day old, so it is overdue by age and the hold alone can be
    // what refuses this call.
    b.rig.clock->stepWall(24h);
    b.run(b.store->syncIfDue());
    EXPECT_EQ(b.asked(), 0u) << "the hold is on uptime, not the wall clock";
    b.rig.advance(1s);
    b.run(b.store->syncIfDue());
    EXPECT_EQ(b.asked(), 1u);
}

// Two clocks could trigger a refresh; this test moves uptime for the timer and steps the wall
// clock only at the end.
TEST(StoreSync, ThePeriodicRefreshFiresOnePeriodAfterTheLastSyncAndFollowsThePeriod) {
    SyncBench b;
    b.loaded({line("hk-1")});
    EXPECT_EQ(b.updateChecks, 1) << "a load starts a background update check";
    b.rig.advance(3599s);
    EXPECT_EQ(b.asked(), 0u);
    b.rig.advance(1s);
    ASSERT_EQ(b.asked(), 1u) << "hourly";
    b.load({line("hk-1")}, "r2");
    EXPECT_FALSE(b.store->busy());

    // Half an hour into the period the interval becomes daily. Counted from the last sync, the
    // refresh would come 84600 s after the change and break the 86399 s check; counted from the
    // change it comes at 86400 s.
    b.rig.advance(1800s);
    b.store->setRefreshInterval(SubscriptionRefreshInterval::daily);
    b.rig.advance(86399s);
    EXPECT_EQ(b.asked(), 0u) << "re-armed from the change";
    b.rig.advance(1s);
    ASSERT_EQ(b.asked(), 1u);
    b.load({line("hk-1")}, "r3");

    b.run(b.store->logout());
    ASSERT_EQ(b.rig.api->logoutCalls.size(), 1u);
    // The logout waits for the service's reply, so the account is gone only after this resume and
    // the settle() that follows.
    b.rig.api->logoutCalls.front().resume();
    b.rig.settle();
    ASSERT_EQ(b.store->bootstrap(), std::nullopt);
    // Uptime and wall clock both pass the daily period, so neither the timer nor syncIfDue() can
    // use a catalogue that is too young as its reason for staying quiet.
    b.rig.advance(48h);
    b.rig.clock->stepWall(48h);
    b.run(b.store->syncIfDue());
    EXPECT_EQ(b.asked(), 0u) << "no account, no refresh";
}

TEST(StoreSync, ANewCatalogueIsStoredAndReachesOnlyARunningTunnel) {
    struct Case {
        const char* what;
        // Empty leaves the tunnel unstarted. Otherwise the phase the core reports when the new
        // catalogue arrives.
        std::optional<RuntimePhase> running;
        std::size_t updates;
    };
    const std::vector<Case> cases{
        {"connected", RuntimePhase::connected, 1},
        {"recovering", RuntimePhase::recovering, 1},
        {"disconnected", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncBench b;
        b.store->setMode(RoutingMode::global);
        b.loaded({line("hk-1"), line("jp-1", "jp.example")});
        b.store->setSelection("jp-1");
        if (c.running) {
            b.run(b.store->toggle());
            ASSERT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
            if (*c.running == RuntimePhase::recovering) {
                // The scripted reply waits for the next status poll, hence one pollInterval below.
                // The tunnel has to be connected first, since recovery is reached from a running
                // connection here.
                b.rig.core->script(Command::status, controllertest::reply(RuntimePhase::recovering));
                b.rig.advance(TunnelController::pollInterval);
                ASSERT_TRUE(b.store->tunnel()->isRecovering());
            }
        }
        // The selected line is gone from the new catalogue: the selection stays, the plan starts at its first line.
        const std::vector<NodeEndpoint> next{line("sg-1", "sg.example"), line("hk-1")};
        auto result = b.sync(false);
        b.load(next, "r2");
        EXPECT_EQ(*result, std::optional(true));
        EXPECT_EQ(b.store->endpoints(), next);
        EXPECT_EQ(b.store->selection(), std::optional<std::string>("jp-1"));
        ASSERT_EQ(b.rig.core->count(Command::catalogue), c.updates);
        if (c.updates) {
            // Searches from the newest request backwards for the last catalogue command. The count
            // asserted above guarantees that there is one to dereference.
            const auto update = std::find_if(b.rig.core->sent.rbegin(), b.rig.core->sent.rend(),
                                             [](const CoreRequest& r) { return r.command == Command::catalogue; });
            ASSERT_TRUE(update->plan);
            // The plan names the first new line, sg-1, although the store's selection still says
            // jp-1, which the new catalogue lacks.
            EXPECT_EQ(update->plan->selectedID, GuardStore::opaqueID(next[0]));
            EXPECT_EQ(update->plan->candidates.size(), 2u);
        }
        const auto stored = b.rig.vault().read("account-snapshot");
        ASSERT_TRUE(stored);
        const auto snapshot = json::decode<AccountSnapshot>(toString(*stored));
        EXPECT_EQ(snapshot.endpoints, next);
        EXPECT_EQ(snapshot.bootstrap, account("r2"));
    }
}

TEST(StoreSync, ASessionThatEndsDuringTheSyncPublishesNothing) {
    SyncBench b;
    auto result = b.sync(false);
    b.rig.api->answerBootstrap(account("r1"));
    b.rig.settle();
    // The session changes between the two replies. The catalogue that follows is valid, so the
    // false result comes from the session check and not from a failed request.
    GuardStoreInspector(*b.store).renewSession();
    b.rig.api->answerProfile({line("hk-1")});
    b.rig.settle();
    EXPECT_EQ(*result, std::optional(false));
    EXPECT_EQ(b.store->bootstrap(), std::nullopt);
    EXPECT_TRUE(b.store->endpoints().empty());
    EXPECT_EQ(b.store->error(), std::nullopt);
    // The vault is checked as well as the fields: a stored snapshot would bring the old session's
    // catalogue into a later one.
    EXPECT_FALSE(b.rig.vault().read("account-snapshot"));
}

}  // namespace
}  // namespace tovek::storetest
