#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;

namespace {

const Uuid attemptID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// A trace whose clock the test moves.
struct ClockedTrace {
    explicit ClockedTrace(TraceLayer layer = TraceLayer::app, std::optional<AttemptMode> mode = AttemptMode::tunOnly,
                          std::int64_t start = 1000)
        : now(std::make_shared<std::atomic<std::int64_t>>(start)),
          trace(std::make_shared<AttemptTrace>(attemptID, layer, mode, [clock = now] { return clock->load(); })) {}

    void advance(std::int64_t ms) { *now += ms; }

    std::shared_ptr<std::atomic<std::int64_t>> now;
    std::shared_ptr<AttemptTrace> trace;
};

std::vector<TraceStep> steps(const std::vector<AttemptEvent>& events) {
    std::vector<TraceStep> out;
    for (const auto& e : events)
        out.push_back(e.step);
    return out;
}

std::vector<std::int64_t> sequences(const std::vector<AttemptEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events)
        out.push_back(e.sequence);
    return out;
}

}  // namespace

TEST(AttemptTrace, RecordsStepsWithSequenceTimeAndDuration) {
    ClockedTrace t;
    EXPECT_FALSE(t.trace->snapshot().first.has_value());
    t.advance(40);
    t.trace->record(TraceStep::startAccepted, TraceOutcome::ok, 1000);
    t.advance(5);
    t.trace->record(TraceStep::prepareRules, TraceOutcome::skipped);  // no start: duration 0
    t.trace->record(TraceStep::connect, TraceOutcome::retry, 2000,    // a start after now: duration 0
                    TraceCause{TraceDomain::generic, std::nullopt, "IPC_BUSY"});

    const AttemptSnapshot s = t.trace->snapshot();
    EXPECT_EQ(s.id, attemptID);
    EXPECT_EQ(s.mode, AttemptMode::tunOnly);
    EXPECT_EQ(s.beganMs, 1000);
    EXPECT_EQ(s.revision, 3);
    ASSERT_TRUE(s.first.has_value());
    EXPECT_EQ(*s.first, (AttemptEvent{TraceLayer::app, TraceStep::startAccepted, TraceOutcome::ok, 1, 1040, 40, {}}));
    ASSERT_EQ(s.recent.size(), 2u);
    EXPECT_EQ(s.recent[0],
              (AttemptEvent{TraceLayer::app, TraceStep::prepareRules, TraceOutcome::skipped, 2, 1045, 0, {}}));
    EXPECT_EQ(s.recent[1].durationMs, 0);
    EXPECT_EQ(s.recent[1].cause->label, "IPC_BUSY");
    EXPECT_TRUE(s.followup.empty());
}

TEST(AttemptTrace, FailureClassifiesTheError) {
    ClockedTrace t(TraceLayer::core, std::nullopt);
    t.advance(250);
    t.trace->failure(TraceStep::peerDNS, std::make_exception_ptr(GuardError::server("PEER_DNS_TIMEOUT")), 1000);
    t.trace->failure(TraceStep::engine, GuardError::missingRules(), 900);
    const auto s = t.trace->snapshot();
    ASSERT_TRUE(s.first);
    EXPECT_EQ(s.first->layer, TraceLayer::core);
    EXPECT_EQ(s.first->outcome, TraceOutcome::timeout);
    EXPECT_EQ(s.first->durationMs, 250);
    EXPECT_EQ(s.first->cause, (TraceCause{TraceDomain::generic, std::nullopt, "PEER_DNS_TIMEOUT"}));
    ASSERT_EQ(s.recent.size(), 1u);
    EXPECT_EQ(s.recent[0].outcome, TraceOutcome::failed);
    EXPECT_EQ(s.recent[0].durationMs, 350);
    EXPECT_EQ(s.recent[0].cause->label, "MISSING_RULES");
}

// The first event stays, recent slides over the newest 24, and followup keeps the first failure after the
// first event with the four events after it, whatever happens later.
TEST(AttemptTrace, BoundsKeepTheFirstEventAndTheFirstFailure) {
    ClockedTrace t;
    t.trace->record(TraceStep::startAccepted, TraceOutcome::ok);
    for (int i = 0; i < 3; ++i)
        t.trace->record(TraceStep::probe, TraceOutcome::ok);
    t.trace->record(TraceStep::health, TraceOutcome::failed);  // sequence 5
    for (int i = 0; i < 40; ++i) {
        t.advance(1);
        t.trace->record(i % 2 ? TraceStep::retry : TraceStep::select,
                        i % 3 ? TraceOutcome::retry : TraceOutcome::failed);
    }
    const auto s = t.trace->snapshot();
    EXPECT_EQ(s.revision, 45);
    EXPECT_EQ(s.first->sequence, 1);
    ASSERT_EQ(s.recent.size(), AttemptSnapshot::recentLimit);
    EXPECT_EQ(s.recent.front().sequence, 45 - 23);
    EXPECT_EQ(s.recent.back().sequence, 45);
    EXPECT_EQ(sequences(s.followup), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(s.followup.front().step, TraceStep::health);

    // A failing first event is kept as first; followup waits for the next failure.
    ClockedTrace u;
    u.trace->record(TraceStep::launchHelper, TraceOutcome::failed);
    u.trace->record(TraceStep::launchHelper, TraceOutcome::ok);
    EXPECT_TRUE(u.trace->snapshot().followup.empty());
    u.trace->record(TraceStep::ipcRequest, TraceOutcome::cancelled);
    u.trace->record(TraceStep::cleanup, TraceOutcome::ok);
    EXPECT_EQ(steps(u.trace->snapshot().followup), (std::vector{TraceStep::ipcRequest, TraceStep::cleanup}));
}

TEST(AttemptTrace, RecordingFromManyThreadsGivesDistinctSequences) {
    ClockedTrace t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 500; ++n)
                t.trace->record(TraceStep::utunRead, TraceOutcome::ok);
        });
    }
    for (auto& thread : threads)
        thread.join();
    const auto s = t.trace->snapshot();
    EXPECT_EQ(s.revision, 4000);
    EXPECT_EQ(s.first->sequence, 1);
    ASSERT_EQ(s.recent.size(), AttemptSnapshot::recentLimit);
    for (std::size_t i = 0; i < s.recent.size(); ++i)
        EXPECT_EQ(s.recent[i].sequence, 4000 - 23 + std::int64_t(i));
}

// The application merges the core's part of the same attempt: by time, without duplicates, within bounds.
TEST(AttemptTrace, MergeInterleavesTheCoreEventsOnce) {
    ClockedTrace app(TraceLayer::app, AttemptMode::tunAndProxy, 1000);
    ClockedTrace core(TraceLayer::core, std::nullopt, 1000);
    app.advance(10);
    app.trace->record(TraceStep::startAccepted, TraceOutcome::ok);  // 1010
    core.advance(20);
    core.trace->record(TraceStep::networkLock, TraceOutcome::ok);  // 1020
    app.advance(20);
    app.trace->record(TraceStep::ipcWrite, TraceOutcome::ok);  // 1030
    core.advance(20);
    core.trace->record(TraceStep::utunOpen, TraceOutcome::failed);  // 1040

    EXPECT_TRUE(app.trace->merge(core.trace->snapshot()));
    auto s = app.trace->snapshot();
    EXPECT_EQ(s.revision, 4);
    EXPECT_EQ(s.first->step, TraceStep::startAccepted);
    EXPECT_EQ(steps(s.recent), (std::vector{TraceStep::networkLock, TraceStep::ipcWrite, TraceStep::utunOpen}));
    EXPECT_EQ(steps(s.followup), (std::vector{TraceStep::utunOpen}));

    // The same snapshot again changes nothing; a later one adds only its new events.
    EXPECT_FALSE(app.trace->merge(core.trace->snapshot()));
    EXPECT_EQ(app.trace->snapshot().revision, 4);
    core.advance(5);
    core.trace->record(TraceStep::cleanup, TraceOutcome::ok);  // 1045
    EXPECT_TRUE(app.trace->merge(core.trace->snapshot()));
    s = app.trace->snapshot();
    EXPECT_EQ(s.revision, 5);
    EXPECT_EQ(steps(s.recent).back(), TraceStep::cleanup);
    EXPECT_EQ(steps(s.followup), (std::vector{TraceStep::utunOpen, TraceStep::cleanup}));

    // The application's own numbering goes on after the merged events.
    app.advance(100);
    app.trace->record(TraceStep::connect, TraceOutcome::ok);
    EXPECT_EQ(app.trace->snapshot().recent.back().sequence, 6);

    // Another attempt's snapshot is left alone.
    AttemptTrace other(Uuid::random(), TraceLayer::core, std::nullopt, [] { return std::int64_t{0}; });
    other.record(TraceStep::engine, TraceOutcome::ok);
    EXPECT_FALSE(app.trace->merge(other.snapshot()));
    EXPECT_EQ(app.trace->snapshot().revision, 6);
}

TEST(AttemptTrace, MergeKeepsTheBoundsAndRefusesNegativeDurations) {
    ClockedTrace app;
    app.trace->record(TraceStep::startAccepted, TraceOutcome::ok);
    AttemptSnapshot core{attemptID, {}, {}, {}, std::nullopt, 0, 0};
    for (int i = 1; i <= 60; ++i) {
        core.recent.push_back({TraceLayer::core, TraceStep::utunRead, TraceOutcome::ok, i, 1000 + i, -5, {}});
    }
    EXPECT_TRUE(app.trace->merge(core));
    const auto s = app.trace->snapshot();
    EXPECT_EQ(s.revision, 61);
    ASSERT_EQ(s.recent.size(), AttemptSnapshot::recentLimit);
    EXPECT_EQ(s.recent.back().sequence, 60);
    for (const auto& event : s.recent)
        EXPECT_EQ(event.durationMs, 0);
}

TEST(AttemptTrace, CurrentIsBoundForAScopeAndMeasureRecordsOnIt) {
    rt::Runtime runtime;
    ClockedTrace t;
    EXPECT_EQ(AttemptTrace::current(), nullptr);
    // Without a bound trace measure only runs the body.
    EXPECT_EQ(AttemptTrace::measure(TraceStep::configuration, [] { return 7; }), 7);

    auto attempt = [&]() -> rt::Awaitable<int> {
        EXPECT_EQ(AttemptTrace::current(), t.trace);
        int value = AttemptTrace::measure(TraceStep::configuration, [&] {
            t.advance(12);
            return 5;
        });
        try {
            AttemptTrace::measure(TraceStep::dnsApply, [&] {
                t.advance(3);
                throw GuardError::server("DNS_SNAPSHOT");
            });
        } catch (const GuardError& error) {
            EXPECT_EQ(error.serverCode(), "DNS_SNAPSHOT");  // passed on unchanged
        }
        value += co_await AttemptTrace::measure(TraceStep::engine, [&]() -> rt::Awaitable<int> {
            t.advance(30);
            co_return 10;
        }());
        co_return value;
    };
    EXPECT_EQ(rt::blockOn(runtime, AttemptTrace::bind(t.trace, attempt())), 15);
    EXPECT_EQ(AttemptTrace::current(), nullptr);

    const auto s = t.trace->snapshot();
    ASSERT_TRUE(s.first);
    EXPECT_EQ(s.first->step, TraceStep::configuration);
    EXPECT_EQ(s.first->durationMs, 12);
    ASSERT_EQ(s.recent.size(), 2u);
    EXPECT_EQ(s.recent[0].step, TraceStep::dnsApply);
    EXPECT_EQ(s.recent[0].outcome, TraceOutcome::failed);
    EXPECT_EQ(s.recent[0].durationMs, 3);
    EXPECT_EQ(s.recent[0].cause->label, "DNS_SNAPSHOT");
    EXPECT_EQ(s.recent[1].step, TraceStep::engine);
    EXPECT_EQ(s.recent[1].durationMs, 30);
}

TEST(AttemptTrace, AsyncMeasureRecordsCancellation) {
    rt::Runtime runtime;
    ClockedTrace t;
    auto cancelled = []() -> rt::Awaitable<void> {
        throw rt::CancellationError();
        co_return;
    };
    auto attempt = [&]() -> rt::Awaitable<void> { co_await AttemptTrace::measure(TraceStep::watchdog, cancelled()); };
    EXPECT_THROW(rt::blockOn(runtime, AttemptTrace::bind(t.trace, attempt())), rt::CancellationError);
    const auto s = t.trace->snapshot();
    ASSERT_TRUE(s.first);
    EXPECT_EQ(s.first->outcome, TraceOutcome::cancelled);
    EXPECT_EQ(s.first->cause, (TraceCause{TraceDomain::generic, std::nullopt, "CANCELLED"}));
}

TEST(AttemptSnapshot, ReportListsModeAndEventsWithTheirOffsets) {
    ClockedTrace t(TraceLayer::app, AttemptMode::proxyOnly, 5000);
    t.advance(15);
    t.trace->record(TraceStep::startAccepted, TraceOutcome::ok, 5000);
    t.advance(100);
    t.trace->record(TraceStep::captureProxy, TraceOutcome::failed, 5015, TraceCause{TraceDomain::posix, 13, {}});
    t.advance(1);
    t.trace->record(TraceStep::cleanup, TraceOutcome::ok);
    EXPECT_EQ(t.trace->snapshot().report(),
              "attempt E621E1F8-C36C-495A-93FC-0C247A3E6E5F mode=proxyOnly\n"
              "+15ms app startAccepted ok 15ms\n"
              "+115ms app captureProxy failed 100ms posix 13\n"
              "+116ms app cleanup ok 0ms\n"
              "followup +115ms app captureProxy failed 100ms posix 13\n"
              "followup +116ms app cleanup ok 0ms");

    AttemptSnapshot empty{attemptID, {}, {}, {}, std::nullopt, 0, 0};
    EXPECT_EQ(empty.report(), "attempt E621E1F8-C36C-495A-93FC-0C247A3E6E5F mode=none");
    // An event from before the trace began (the core's clock read first) shows a negative offset.
    empty.first = AttemptEvent{TraceLayer::core, TraceStep::networkLock, TraceOutcome::ok, 1, -3, 0, {}};
    EXPECT_EQ(empty.report(), "attempt E621E1F8-C36C-495A-93FC-0C247A3E6E5F mode=none\n-3ms core networkLock ok 0ms");
}

TEST(AttemptSnapshot, JsonRoundTripWithExactKeys) {
    AttemptSnapshot snapshot{attemptID,
                             AttemptEvent{TraceLayer::core, TraceStep::networkLock, TraceOutcome::ok, 1, 77, 3, {}},
                             {AttemptEvent{TraceLayer::core, TraceStep::utunOpen, TraceOutcome::failed, 2, 90, 0,
                                           TraceCause{TraceDomain::posix, 1, {}}}},
                             {},
                             std::nullopt,
                             70,
                             2};
    const std::string text = json::encode(snapshot);
    EXPECT_EQ(text,
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("first":{"layer":"core","step":"networkLock","outcome":"ok","sequence":1,"atMs":77,"durationMs":3},)"
              R"("recent":[{"layer":"core","step":"utunOpen","outcome":"failed","sequence":2,"atMs":90,"durationMs":0,)"
              R"("cause":{"domain":"posix","number":1}}],"followup":[],"beganMs":70,"revision":2})");
    EXPECT_EQ(json::decode<AttemptSnapshot>(text), snapshot);

    // Lower-case ids decode; a negative duration decodes (the history refuses it later).
    auto decoded = json::decode<AttemptSnapshot>(
        R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","recent":[],"followup":[],"mode":"tunAndProxy",)"
        R"("beganMs":0,"revision":0,"first":{"layer":"app","step":"connect","outcome":"ok","sequence":1,)"
        R"("atMs":1,"durationMs":-4}})");
    EXPECT_EQ(decoded.id, attemptID);
    EXPECT_EQ(decoded.mode, AttemptMode::tunAndProxy);
    EXPECT_EQ(decoded.first->durationMs, -4);
    // A step that is no case name fails the record.
    EXPECT_THROW(json::decode<AttemptEvent>(R"({"layer":"app","step":"start","outcome":"ok","sequence":1,)"
                                            R"("atMs":1,"durationMs":0})"),
                 json::DecodeError);
}
