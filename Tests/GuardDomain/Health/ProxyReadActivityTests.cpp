#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "Platform/Runtime/Runtime.hpp"

using tovek::GuardError;
using tovek::ProxyBusinessRequest;
using tovek::ProxyReadActivity;
using Batch = ProxyReadActivity::FailureBatch;
namespace rt = tovek::rt;
using namespace std::chrono_literals;

namespace {

// Collects the batches the threshold handler receives (it runs under the watchdog's lock, so it only records).
struct Batches {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Batch> seen;

    ProxyReadActivity::ThresholdHandler handler() {
        return [this](const Batch& batch) {
            std::lock_guard lock(mutex);
            seen.push_back(batch);
            changed.notify_all();
        };
    }
    // Waits (in real time, bounded) for the count to reach n.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

class ProxyReadActivityTest : public ::testing::Test {
protected:
    void SetUp() override { watchdog->trackRequests(batches.handler()); }
    void TearDown() override {
        // No timer may outlive the runtime.
        watchdog->trackRequests(nullptr);
        EXPECT_TRUE(waitForSleepers(0));
    }

    // Waits until exactly n deadline timers are pending (timers start and stop asynchronously).
    bool waitForSleepers(std::size_t n) {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (clock->sleeperCount() == n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Lets the time pass with the armed timer, if any, and waits for the batch it must raise.
    Batch expectBatchAfter(rt::Duration d) {
        std::size_t before = batches.count();
        EXPECT_TRUE(waitForSleepers(1));
        clock->advance(d);
        EXPECT_TRUE(batches.waitFor(before + 1));
        std::lock_guard lock(batches.mutex);
        return batches.seen.back();
    }

    // With no timer pending nothing can fire, whatever time passes.
    void expectNoBatchAfter(rt::Duration d) {
        std::size_t before = batches.count();
        EXPECT_TRUE(waitForSleepers(0)) << "a deadline is still armed";
        clock->advance(d);
        EXPECT_EQ(batches.count(), before);
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1, .blockingThreads = 1, .timeSource = clock}};
    std::shared_ptr<ProxyReadActivity> watchdog = ProxyReadActivity::create(runtime);
    Batches batches;
};

rt::Instant at(rt::Duration d) { return rt::Instant{rt::ClockKind::monotonic, d}; }

}  // namespace

TEST_F(ProxyReadActivityTest, RequestsExistOnlyWhileTracking) {
    EXPECT_NE(watchdog->request(), nullptr);
    watchdog->trackRequests(nullptr);
    EXPECT_EQ(watchdog->request(), nullptr);
    // Reads still count and the recovery read still fires with tracking off.
    int recovered = 0;
    watchdog->watchRecoveryRead([&recovered] { ++recovered; });
    auto read = watchdog->observer();
    read(100);
    read(0);
    read(-1);
    EXPECT_EQ(watchdog->sequence(), 1u);
    EXPECT_EQ(recovered, 1);
    read(5);
    EXPECT_EQ(recovered, 1);  // once, then removed
    watchdog->trackRequests(batches.handler());
    EXPECT_NE(watchdog->request(), nullptr);
}

TEST_F(ProxyReadActivityTest, SilenceAfterTheFirstDemandRaisesOneBatch) {
    auto read = watchdog->observer();
    read(10);
    read(10);
    auto first = watchdog->request();
    first->demand();
    ASSERT_TRUE(waitForSleepers(1));
    clock->advance(5s);
    auto second = watchdog->request();
    second->sent(300);  // joins without moving the deadline
    ASSERT_TRUE(waitForSleepers(1));
    Batch batch = expectBatchAfter(5s);
    EXPECT_EQ(batch.sequence, 2u);
    EXPECT_EQ(batch.recheckAfter, at(30s));  // deadline 10 s after the first demand, plus the grace
    EXPECT_EQ(clock->now(rt::ClockKind::monotonic), at(10s));
    EXPECT_TRUE(watchdog->current(batch));
    EXPECT_TRUE(watchdog->hasBusinessDemand());

    // A pending series raises nothing more.
    second->demand();
    auto third = watchdog->request();
    third->demand();
    expectNoBatchAfter(60s);
    EXPECT_TRUE(watchdog->current(batch));

    // A read makes the batch stale (and clears the series); finishing still works on it.
    read(1);
    EXPECT_FALSE(watchdog->current(batch));
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    watchdog->finish(batch);
    EXPECT_FALSE(watchdog->hasBusinessDemand());
}

TEST_F(ProxyReadActivityTest, FinishEndsThePendingSeriesEvenAfterAReadAndAllowsTheNext) {
    auto request = watchdog->request();
    request->demand();
    Batch batch = expectBatchAfter(10s);
    EXPECT_EQ(batch.sequence, 0u);
    EXPECT_EQ(batch.generation, 1u);
    watchdog->finish(batch);
    EXPECT_FALSE(watchdog->current(batch));
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    // The request, still waiting with no read since, does not join again; after an answer it does.
    request->demand();
    expectNoBatchAfter(20s);
    request->received(10);
    request->demand();
    Batch next = expectBatchAfter(10s);
    EXPECT_EQ(next.series, batch.series + 1);
    EXPECT_EQ(next.recheckAfter, at(60s));  // armed at 30 s
}

TEST_F(ProxyReadActivityTest, ReadsBeforeTheDeadlineClearTheSeries) {
    auto read = watchdog->observer();
    auto request = watchdog->request();
    request->demand();
    ASSERT_TRUE(waitForSleepers(1));
    clock->advance(9s);
    read(512);
    expectNoBatchAfter(5s);
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    // The request is still waiting, but reads happened since it joined: it joins the new series.
    request->demand();
    EXPECT_TRUE(watchdog->hasBusinessDemand());
    Batch batch = expectBatchAfter(10s);
    EXPECT_EQ(batch.sequence, 1u);
    EXPECT_EQ(batch.recheckAfter, at(44s));  // joined at 14 s
}

TEST_F(ProxyReadActivityTest, OnlyFailuresThatSpeakAgainstTheLineCount) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        bool dialing;
        bool waiting;
        bool counts;
    };
    auto server = [](const char* code) { return std::make_exception_ptr(GuardError::server(code)); };
    const Case cases[] = {
        {"time-out while connecting", server("STREAM_CONNECT_TIMEOUT"), true, false, true},
        {"time-out, not connecting, not waiting", server("STREAM_CONNECT_TIMEOUT"), false, false, false},
        {"reset while waiting", server("CONNECT_POSIX_54"), false, true, true},
        {"authentication, not connecting, not waiting", server("REALITY_SERVER_AUTH"), false, false, true},
        {"unknown error while connecting", std::make_exception_ptr(std::runtime_error("x")), true, false, true},
        {"network down (Darwin 50)", server("CONNECT_POSIX_50"), true, true, false},
        {"network unreachable (Darwin 51)", server("CONNECT_POSIX_51"), true, true, false},
        {"protocol error (Darwin 100)", server("CONNECT_POSIX_100"), true, true, false},
        {"local network permission", server("LOCAL_NETWORK_PERMISSION_REQUIRED"), true, true, false},
        {"proxy peer changed", server("HTTP_PROXY_PEER_CHANGED"), true, true, false},
        {"core session not ready", server("HY2_PROXY_REQUIRES_READY_CORE_SESSION"), true, true, false},
        {"cancellation", std::make_exception_ptr(rt::CancellationError()), true, true, false},
        {"unsupported protocol", std::make_exception_ptr(GuardError::unsupportedProtocol("HTTP proxy UDP")), true, true,
         false},
        {"invalid profile", std::make_exception_ptr(GuardError::invalidProfile()), true, true, false},
        {"invalid credentials", std::make_exception_ptr(GuardError::invalidCredentials()), true, true, false},
        {"session expired", std::make_exception_ptr(GuardError::sessionExpired()), true, true, false},
        {"busy", std::make_exception_ptr(GuardError::busy()), true, true, false},
        {"missing rules", std::make_exception_ptr(GuardError::missingRules()), true, true, false},
        {"rollback is about the line data, but not one of the ignored", std::make_exception_ptr(GuardError::rollback()),
         true, false, true},
    };
    for (const auto& c : cases) {
        watchdog->trackRequests(batches.handler());  // a fresh series for each case
        auto request = watchdog->request();
        if (c.waiting) request->demand();
        request->failed(c.error, c.dialing);
        // Leaving clears a series held only by the request's demand; a counted failure keeps it, deadline armed.
        request->cancel();
        EXPECT_EQ(watchdog->hasBusinessDemand(), c.counts) << c.what;
        EXPECT_TRUE(waitForSleepers(c.counts ? 1 : 0)) << c.what;
    }
}

TEST_F(ProxyReadActivityTest, ACountedFailureRaisesTheBatchWithoutAnyWaitingRequest) {
    auto request = watchdog->request();
    request->failed(std::make_exception_ptr(GuardError::server("PROBE_TIMEOUT")), true);
    request->cancel();  // leaving after a failure does not clear the series
    request->failed(std::make_exception_ptr(GuardError::server("PROBE_TIMEOUT")), true);  // finished: ignored
    Batch batch = expectBatchAfter(10s);
    EXPECT_TRUE(watchdog->current(batch));
}

TEST_F(ProxyReadActivityTest, TheLastWaitingRequestLeavingClearsTheSeriesAndFiresTheRecoveryRead) {
    int recovered = 0;
    watchdog->watchRecoveryRead([&recovered] { ++recovered; });
    auto a = watchdog->request();
    auto b = watchdog->request();
    a->demand();
    b->demand();
    a->cancel();
    EXPECT_TRUE(watchdog->hasBusinessDemand());
    EXPECT_EQ(recovered, 0);
    b.reset();  // releasing the last reference leaves as cancel() does
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    EXPECT_EQ(recovered, 1);
    expectNoBatchAfter(30s);
    a.reset();  // already left: nothing more happens
    EXPECT_EQ(recovered, 1);

    // Not while a failure of the series stands.
    auto c = watchdog->request();
    auto d = watchdog->request();
    c->failed(std::make_exception_ptr(GuardError::server("STREAM_READ")), true);
    d->demand();
    d->cancel();
    EXPECT_TRUE(watchdog->hasBusinessDemand());
}

TEST_F(ProxyReadActivityTest, RecoveryReadIsReplacedUncalledAndFiresOnConfirmation) {
    int first = 0, second = 0;
    watchdog->watchRecoveryRead([&first] { ++first; });
    watchdog->watchRecoveryRead([&second] { ++second; });
    auto request = watchdog->request();
    request->demand();
    watchdog->confirmedPath();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    expectNoBatchAfter(30s);
    watchdog->watchRecoveryRead([&first] { ++first; });
    watchdog->watchRecoveryRead(nullptr);
    watchdog->observer()(1);
    EXPECT_EQ(first, 0);
}

TEST_F(ProxyReadActivityTest, CommitSelectionRefusesUnlessTheStateIsAsExpected) {
    auto read = watchdog->observer();
    read(1);
    read(1);
    auto request = watchdog->request();
    request->demand();
    Batch batch = expectBatchAfter(10s);
    int persisted = 0;
    auto persist = [&persisted] { ++persisted; };
    Batches other;

    EXPECT_FALSE(watchdog->commitSelection(1, false, batch, persist, other.handler()));  // one read behind
    EXPECT_FALSE(watchdog->commitSelection(std::nullopt, true, std::nullopt, persist, other.handler()));
    Batch wrongSeries = batch;
    wrongSeries.series += 1;
    EXPECT_FALSE(watchdog->commitSelection(std::nullopt, false, wrongSeries, persist, other.handler()));
    EXPECT_THROW(watchdog->commitSelection(
                     2, false, batch, [] { throw std::runtime_error("disk full"); }, other.handler()),
                 std::runtime_error);
    EXPECT_EQ(persisted, 0);
    // Nothing changed: the batch is still pending, the old observer still counts, the request still belongs.
    EXPECT_TRUE(watchdog->current(batch));
    EXPECT_TRUE(watchdog->hasBusinessDemand());

    // The batch's sequence is not compared: a read since does not stop the commit.
    Batch stale = batch;
    stale.sequence = 99;
    EXPECT_TRUE(watchdog->commitSelection(std::nullopt, false, stale, persist, other.handler()));
    EXPECT_EQ(persisted, 1);
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    read(1);
    EXPECT_EQ(watchdog->sequence(), 2u);  // an observer of the old generation no longer counts
    request->demand();                    // nor does a request of the old generation join
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    watchdog->observer()(1);
    EXPECT_EQ(watchdog->sequence(), 3u);
    // The new handler receives the next batch.
    watchdog->request()->failed(std::make_exception_ptr(GuardError::server("STREAM_READ")), true);
    EXPECT_TRUE(waitForSleepers(1));
    clock->advance(10s);
    EXPECT_TRUE(other.waitFor(1));
    EXPECT_EQ(batches.count(), 1u);
}

TEST_F(ProxyReadActivityTest, RebindKeepsObserversResetRestartsTheCounter) {
    auto read = watchdog->observer();
    read(1);
    auto old = watchdog->request();
    old->demand();
    watchdog->rebindRequests(batches.handler());
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    EXPECT_TRUE(waitForSleepers(0));
    read(1);
    EXPECT_EQ(watchdog->sequence(), 2u);  // observers survive a rebind
    old->received(1);
    old->demand();  // the request of the old generation is inert
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    watchdog->rebindRequests(nullptr);
    EXPECT_EQ(watchdog->request(), nullptr);
    watchdog->rebindRequests(batches.handler());

    int recovered = 0;
    watchdog->watchRecoveryRead([&recovered] { ++recovered; });
    auto request = watchdog->request();
    request->demand();
    watchdog->reset();
    EXPECT_EQ(watchdog->sequence(), 0u);
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    read(1);
    EXPECT_EQ(watchdog->sequence(), 0u);      // a new observer generation
    EXPECT_NE(watchdog->request(), nullptr);  // the handler stays
    watchdog->observer()(1);
    EXPECT_EQ(recovered, 0);  // dropped by the reset
    EXPECT_EQ(watchdog->sequence(), 1u);
    expectNoBatchAfter(30s);
}

TEST_F(ProxyReadActivityTest, ShortDetectionAndGrace) {
    auto fast = ProxyReadActivity::create(runtime, 2s, 3s);
    Batches seen;
    fast->trackRequests(seen.handler());
    auto request = fast->request();
    request->sent(1);
    ASSERT_TRUE(waitForSleepers(1));
    clock->advance(2s);
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.seen[0].recheckAfter, at(5s));
    fast->trackRequests(nullptr);
}

TEST_F(ProxyReadActivityTest, AWatchdogGoneMakesItsRequestsAndObserversInert) {
    auto request = watchdog->request();
    auto read = watchdog->observer();
    request->demand();
    EXPECT_TRUE(waitForSleepers(1));
    watchdog.reset();
    EXPECT_TRUE(waitForSleepers(0));  // its timer is cancelled with it
    read(1);
    request->demand();
    request->failed(std::make_exception_ptr(GuardError::server("STREAM_READ")), true);
    request->cancel();
    clock->advance(30s);
    EXPECT_EQ(batches.count(), 0u);
    watchdog = ProxyReadActivity::create(runtime);  // for TearDown
}

TEST_F(ProxyReadActivityTest, FailuresReportedFromACancelledTaskAreIgnored) {
    auto request = watchdog->request();
    rt::OneShot<> never;
    auto task = rt::spawn(runtime.executor(), [request, never]() -> rt::Awaitable<void> {
        try {
            co_await never.wait();
        } catch (const rt::CancellationError&) {
            // The connection failed because its task was cancelled: that says nothing about the line.
            request->failed(std::make_exception_ptr(GuardError::server("STREAM_READ")), true);
        }
    });
    task.cancel();
    rt::blockOn(runtime, task.wait());
    EXPECT_FALSE(watchdog->hasBusinessDemand());
    request->failed(std::make_exception_ptr(GuardError::server("STREAM_READ")), true);  // outside: it counts
    EXPECT_TRUE(watchdog->hasBusinessDemand());
}
