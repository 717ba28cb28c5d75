// The tunnel plan from the catalogue and the settings, the temporary exit's plan kept or dropped, and the rule
// preparation against a scripted control API: refusals, progress notices, the session check and failures.

#include <gtest/gtest.h>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using namespace tovek::storetest;
using namespace std::chrono_literals;

namespace {

// A missing plan is recorded as a failure and an empty plan returned, so the caller's remaining
// checks run without reading an empty optional.
TunnelPlan decodedPlan(const std::optional<std::string>& json) {
    if (!json) {
        ADD_FAILURE() << "no plan";
        return {};
    }
    return json::decode<TunnelPlan>(*json);
}

std::vector<std::string> idsOf(const std::vector<TunnelCandidate>& candidates) {
    std::vector<std::string> ids;
    for (const auto& candidate : candidates)
        ids.push_back(candidate.id);
    return ids;
}

// A placeholder stands for no notice, so a comparison fails with readable text instead of
// dereferencing an empty optional.
std::string noticeText(const GuardStore& store) { return store.notice() ? store.notice()->message : "<none>"; }

// A line that is in the catalogue but gets no profile, because of this parameter. Tests use it to
// show that candidates and catalogue entries are not the same set.
NodeEndpoint insecureLine(std::string id) {
    auto node = line(std::move(id));
    node.parameters["allowInsecure"] = "1";
    return node;
}

// Not signed in: plans are built here from the catalogue and settings alone. The store is made
// from the rig and the inspector from the store, so the member order matters.
struct PlanBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};
};

}  // namespace

TEST(StorePlan, OpaqueIDsAreTheDigestOfTheLineID) {
    // The expected value is written out because other tests compute theirs with opaqueID itself
    // and would not notice a change in how ids are derived.
    EXPECT_EQ(GuardStore::opaqueID(line("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Of the four lines, the notice and the insecure one drop out and hk-1 and jp-1 remain in that
// order. In rules mode there are no candidates at all until a rule version is known, and a
// catalogue without candidates gives no plan.
TEST(StorePlan, CandidatesKeepCatalogueOrderAndLeaveOutLinesThatCannotBeProfiled) {
    PlanBench b;
    b.inspector.setEndpoints({line("note", "renew.invalid"), line("hk-1"), insecureLine("bad"), line("jp-1")});
    b.store->setMode(RoutingMode::rules);
    EXPECT_TRUE(b.store->tunnelCandidates().empty()) << "rules without a rule version profile nothing";
    EXPECT_EQ(b.store->catalogueConfiguration(), std::nullopt);

    b.inspector.setGeo(receipt('c'));
    auto rules = b.store->tunnelCandidates();
    EXPECT_EQ(idsOf(rules), (std::vector{GuardStore::opaqueID(line("hk-1")), GuardStore::opaqueID(line("jp-1"))}));
    for (const auto& candidate : rules) {
        EXPECT_EQ(candidate.profile.route.geoVersion, std::string(64, 'c'));
        EXPECT_TRUE(candidate.profile.route.splitChina);
        EXPECT_EQ(candidate.profile.route.mode, "rules");
    }

    // The rule receipt is still set, yet global routes must carry neither its version nor the
    // split.
    b.store->setMode(RoutingMode::global);
    for (const auto& candidate : b.store->tunnelCandidates()) {
        EXPECT_EQ(candidate.profile.route.geoVersion, std::nullopt);
        EXPECT_FALSE(candidate.profile.route.splitChina);
        EXPECT_EQ(candidate.profile.route.mode, "global");
    }

    b.inspector.setEndpoints({line("note", "renew.invalid"), line("zero", "0.0.0.0")});
    EXPECT_EQ(b.store->catalogueConfiguration(), std::nullopt) << "a catalogue of notice lines has no plan";
}

// The selection decides the starting line only if that line became a candidate; otherwise the plan
// falls back to the first one.
TEST(StorePlan, TheCataloguePlanStartsAtTheSelectedLineOrTheFirstCandidate) {
    struct Case {
        const char* what;
        std::optional<std::string> selection;
        std::string starts;
    };
    const std::vector<Case> cases{
        {"selected line", "jp-1", "jp-1"},
        {"nothing selected", std::nullopt, "hk-1"},
        {"selection gone from the catalogue", "gone", "hk-1"},
        {"selected line cannot be profiled", "bad", "hk-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlanBench b;
        b.store->setMode(RoutingMode::global);
        b.store->setPolicy(ConnectionPolicy{ReconnectMode::lowestLatency});
        // The insecure line comes first on purpose: the fallback must be hk-1, the first
        // candidate, and not the first catalogue entry.
        b.inspector.setEndpoints({insecureLine("bad"), line("hk-1"), line("jp-1")});
        b.store->setSelection(c.selection);
        auto plan = decodedPlan(b.store->catalogueConfiguration());
        EXPECT_EQ(plan.version, 1);
        EXPECT_EQ(plan.selectedID, GuardStore::opaqueID(line(c.starts)));
        EXPECT_EQ(plan.candidates.size(), 2u);
        EXPECT_EQ(plan.policy.reconnect, ReconnectMode::lowestLatency);
        // The catalogue's plan leaves this unset even with nothing selected; only the start plan
        // asks for a probe.
        EXPECT_EQ(plan.validateInitialCandidate, std::nullopt);
    }
}

// A probe is asked for when reconnecting is on and the starting line is not the one selected. With
// sameGroup, no selection gives true, while a selected jp-1 leaves the field empty.
TEST(StorePlan, TheStartPlanAsksForAProbeOfALineTheUserDidNotChoose) {
    struct Case {
        const char* what;
        ReconnectMode reconnect;
        std::optional<std::string> selection;
        std::optional<bool> validate;
    };
    const std::vector<Case> cases{
        {"off never probes first", ReconnectMode::off, std::nullopt, std::nullopt},
        {"nothing selected", ReconnectMode::sameGroup, std::nullopt, true},
        {"the chosen line", ReconnectMode::sameGroup, "jp-1", std::nullopt},
        {"a fallback for a line gone", ReconnectMode::lowestLatency, "gone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlanBench b;
        b.store->setMode(RoutingMode::global);
        b.store->setPolicy(ConnectionPolicy{c.reconnect});
        b.inspector.setEndpoints({line("hk-1"), line("jp-1")});
        b.store->setSelection(c.selection);
        auto plan = json::decode<TunnelPlan>(b.inspector.configuration(false));
        EXPECT_EQ(plan.validateInitialCandidate, c.validate);
        // With the selection "gone", selected() falls back to a line that exists, and the plan
        // must start at that same line.
        EXPECT_EQ(plan.selectedID, GuardStore::opaqueID(*b.store->selected()));
    }
    // A start must have a line to connect to, so a catalogue of notices throws here, where
    // catalogueConfiguration just returns nothing.
    PlanBench b;
    b.inspector.setEndpoints({line("note", "renew.invalid")});
    EXPECT_EQ(testsupport::thrownCode([&] { b.inspector.configuration(false); }), "invalidProfile")
        << "no selected line";
    b.store->setMode(RoutingMode::global);
    // Both lines can be profiled, so the repeated id is the only cause of the error. It makes the
    // catalogue plan throw as well.
    b.inspector.setEndpoints({line("hk-1"), line("hk-1")});
    EXPECT_EQ(testsupport::thrownCode([&] { b.inspector.configuration(false); }), "invalidProfile")
        << "two lines of one id give one opaque id twice";
    EXPECT_EQ(testsupport::thrownCode([&] { (void)b.store->catalogueConfiguration(); }), "invalidProfile");
}

TEST(StorePlan, ATemporaryExitsPlanIsKeptByteForByteUntilItsLeaseEnds) {
    PlanBench b;
    b.store->setMode(RoutingMode::global);
    b.inspector.setEndpoints({line("hk-1")});
    // The odd space before the comma would be lost if the plan were decoded and encoded again, so
    // equality shows that the text itself is handed on.
    const std::string temporary = R"({"version":1,"selectedID":"t" ,"candidates":[]})";
    b.inspector.temporaryPlan() = temporary;
    b.inspector.temporaryEnd() = Date::fromTimePoint(b.rig.clock->wallNow()).adding(60);

    EXPECT_EQ(b.store->catalogueConfiguration(), temporary);
    EXPECT_EQ(b.inspector.configuration(true), temporary);
    EXPECT_NE(b.inspector.configuration(false), temporary) << "a start that drops the exit builds the catalogue's";

    // The step lands exactly on the lease's end, 60 seconds on, and the exit already counts as
    // over. From then even a start that would keep the exit gets the catalogue's plan.
    b.rig.clock->stepWall(60s);  // the lease's end is a wall-clock time
    EXPECT_EQ(decodedPlan(b.store->catalogueConfiguration()).selectedID, GuardStore::opaqueID(line("hk-1")));
    EXPECT_EQ(json::decode<TunnelPlan>(b.inspector.configuration(true)).selectedID, GuardStore::opaqueID(line("hk-1")));
}

// ---- Rule preparation ----

namespace {

// Runs one rule preparation as a task, so that a test can report progress and answer the request
// while it is under way.
struct GeoBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    rt::Task<bool> running;

    // A preparation the test left waiting ends as a cancelled call would, so its frame does not outlive the bench.
    ~GeoBench() {
        for (auto& call : rig.api->geoCalls)
            call.answer.fail(rt::CancellationError());
        // Settled inside the destructor body, while the members still exist, so the cancelled
        // preparation unwinds before the store and rig go.
        rig.settle();
    }

    // The trace is bound around the whole preparation, which is how its steps get recorded
    // although prepareGeo takes no trace. Settling brings the task as far as its request, if it
    // makes one. A second start replaces the task that result() reads.
    void start(bool refresh = false, std::shared_ptr<AttemptTrace> trace = nullptr) {
        running = rt::spawn(rig.runtime.executor(), AttemptTrace::bind(std::move(trace), store->prepareGeo(refresh)));
        rig.settle();
    }
    // The request must be answered before this is called; blockOn waits for the value, and without
    // an answer nothing would provide it.
    bool result() {
        rig.settle();
        EXPECT_TRUE(running.isFinished());
        return rt::blockOn(rig.runtime, running.value());
    }
    ScriptedAPI::GeoCall& call() { return rig.api->geoCalls.back(); }
    // A progress report from the transfer's thread, as the client makes it.
    void progress(int percent) {
        // The thread is joined first, so the callback has returned before settle runs whatever it
        // handed over to the store.
        std::thread([&, percent] { call().progress(percent); }).join();
        rig.settle();
    }
};

}  // namespace

TEST(StoreRules, ProgressCountsUpThenTheCheckingTextThenTheCounts) {
    GeoBench b;
    auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
    b.start(true, trace);
    ASSERT_EQ(b.rig.api->geoCalls.size(), 1u);
    EXPECT_TRUE(b.call().refresh);
    EXPECT_TRUE(b.store->busy());

    b.progress(12);
    EXPECT_EQ(noticeText(*b.store), "正在下载分流规则 12%");
    b.progress(99);
    EXPECT_EQ(noticeText(*b.store), "正在下载分流规则 99%");
    // One second short of the limit, the last report is still shown.
    b.rig.advance(119s);
    EXPECT_EQ(noticeText(*b.store), "正在下载分流规则 99%") << "progress lasts 120 seconds";
    // At 100 the text changes from a percentage to the checking message, because the request
    // itself has not been answered yet.
    b.progress(100);
    EXPECT_EQ(noticeText(*b.store), "规则下载完成，正在校验…");

    // The second value is true for a fresh download, which brings the completion notice; the next
    // test passes false and gets none. The 120 domains and 45 networks in that notice come from
    // the receipt.
    b.call().answer.resume(ControlAPI::PreparedGeo{receipt('d'), true});
    EXPECT_TRUE(b.result());
    EXPECT_EQ(b.store->geo(), receipt('d'));
    EXPECT_EQ(noticeText(*b.store), "规则下载完成：120 条域名 · 45 条网段");
    EXPECT_FALSE(b.store->busy());
    auto snapshot = trace->snapshot();
    ASSERT_TRUE(snapshot.first);
    EXPECT_EQ(snapshot.first->step, TraceStep::prepareRules);
    EXPECT_EQ(snapshot.first->outcome, TraceOutcome::ok);

    // The callback can still be called after the answer, but must not replace the completion
    // notice.
    b.progress(50);
    EXPECT_EQ(noticeText(*b.store), "规则下载完成：120 条域名 · 45 条网段") << "late progress shows nothing";
}

TEST(StoreRules, AStoredBundleIsReadyWithoutACompletionNotice) {
    GeoBench b;
    b.start(false);
    EXPECT_FALSE(b.call().refresh);
    b.call().answer.resume(ControlAPI::PreparedGeo{receipt('e'), false});
    EXPECT_TRUE(b.result());
    EXPECT_EQ(b.store->geo(), receipt('e'));
    EXPECT_EQ(b.store->notice(), std::nullopt);
}

// A preparation is refused while the tunnel is connected or connecting, while another one runs, or
// when the store has no client. The caller gets false, with no error text and no new request.
TEST(StoreRules, RefusalsAreSilentAndAskNothing) {
    struct Case {
        const char* what;
        std::function<void(GeoBench&)> arrange;
    };
    const std::vector<Case> cases{
        {"connected", [](GeoBench& b) { b.store->tunnel()->setPhase(TunnelPhase::connected); }},
        {"connecting", [](GeoBench& b) { b.store->tunnel()->setPhase(TunnelPhase::connecting); }},
        {"busy with another preparation", [](GeoBench& b) { b.start(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GeoBench b;
        c.arrange(b);
        // Counted after the arrangement, since the third case has already sent a request of its
        // own.
        const std::size_t asked = b.rig.api->geoCalls.size();
        // A refusal returns without waiting for the API, so it can be run to its end here although
        // no request is ever answered.
        EXPECT_FALSE(rt::blockOn(b.rig.runtime, b.store->prepareGeo(false)));
        EXPECT_EQ(b.rig.api->geoCalls.size(), asked);
        EXPECT_EQ(b.store->error(), std::nullopt);
    }
    StoreRig rig;
    auto noClient = rig.make(false);
    EXPECT_FALSE(rt::blockOn(rig.runtime, noClient->prepareGeo(false)));
    GeoBench failed;
    failed.store->tunnel()->setPhase(TunnelPhase::failed);
    failed.start();
    EXPECT_EQ(failed.rig.api->geoCalls.size(), 1u) << "a failed tunnel may prepare";
}

TEST(StoreRules, AFailureKeepsTheOldRulesRemovesTheProgressAndSaysWhy) {
    struct Case {
        const char* what;
        // An exception pointer lets one table hold errors of unrelated types and pass each to the
        // call unchanged.
        std::exception_ptr error;
        // The fixed statement that earlier rules are kept, then a line break and the cause. It is
        // empty for a cancellation, which shows nothing but still must not be traced as ok.
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {"a server code", std::make_exception_ptr(GuardError::server("GEO_DIGEST")),
         "分流规则未就绪，尚未开启连接。已有完整规则不会被覆盖。\n服务暂不可用（GEO_DIGEST）。"},
        {"a time-out", std::make_exception_ptr(URLError(URLError::timedOut)),
         "分流规则未就绪，尚未开启连接。已有完整规则不会被覆盖。\n网络请求超时，请稍后重试。（URL_-1001）"},
        {"a full disk", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
         "分流规则未就绪，尚未开启连接。已有完整规则不会被覆盖。\n本机存储空间不足，请清理后重试。（FILE_POSIX_28）"},
        {"a cancellation", std::make_exception_ptr(rt::CancellationError()), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GeoBench b;
        // The old rules must be in the stored defaults before a store is made, so the bench's
        // first store is replaced by one that loads them.
        b.rig.memory.set("guard-geo", receipt('a').encoded());
        b.store = b.rig.make();
        auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
        b.start(true, trace);
        // Puts a progress notice on screen, so that its removal after the failure can be seen.
        b.progress(40);
        b.call().answer.fail(c.error);
        EXPECT_FALSE(b.result());
        EXPECT_EQ(b.store->geo(), receipt('a'));
        EXPECT_EQ(b.store->notice(), std::nullopt);
        EXPECT_EQ(b.store->error(), c.text);
        EXPECT_FALSE(b.store->busy());
        auto snapshot = trace->snapshot();
        ASSERT_TRUE(snapshot.first);
        EXPECT_EQ(snapshot.first->step, TraceStep::prepareRules);
        EXPECT_NE(snapshot.first->outcome, TraceOutcome::ok);
    }
}

// The preparation notices that its session was replaced: progress shows no notice, the rules are
// not adopted and the result is false. The busy flag must still come down, or later actions would
// be refused.
TEST(StoreRules, ASessionChangedDuringThePreparationPublishesNothing) {
    GeoBench b;
    b.start();
    GuardStoreInspector(*b.store).renewSession();
    b.progress(30);
    EXPECT_EQ(b.store->notice(), std::nullopt) << "progress of another session";
    // A successful fresh download, which within its own session would have set the rules and shown
    // the completion notice.
    b.call().answer.resume(ControlAPI::PreparedGeo{receipt('f'), true});
    EXPECT_FALSE(b.result());
    EXPECT_EQ(b.store->geo(), std::nullopt);
    EXPECT_EQ(b.store->notice(), std::nullopt);
    EXPECT_FALSE(b.store->busy());
}
