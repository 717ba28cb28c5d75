// Attempt traces and the connection log over real files in a scratch storage folder: the trace goes only into
// its own account's log and only once a step is recorded, the runtime events go to the running tunnel's account,
// the cache of logs, and the line and the evidence diagnostics name.

#include <gtest/gtest.h>

#include <fstream>

#include "MacApp/Store/StoreRig.hpp"
#include "Platform/Crypto/Digest.hpp"

using namespace tovek;
using namespace tovek::storetest;
using namespace std::chrono_literals;

namespace {

// Members are built in declaration order: the store comes from the rig and the inspector refers to
// the store, so keep them in this order. Every test makes its own bench and so starts with nobody
// signed in.
struct TraceBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};

    // Returns the key the store derives for the new sign-in. It does not name the running tunnel's
    // account; a test that needs one calls setActiveProcessAccount itself.
    std::string signIn(const std::string& email) {
        inspector.signIn(email);
        return *store->processAccountKey();
    }
    // With recorded false the trace has an id but no step, the state in which saveTrace must write
    // nothing.
    std::shared_ptr<AttemptTrace> trace(bool recorded = true) {
        auto made = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, AttemptMode::tunOnly);
        if (recorded) made->record(TraceStep::prepareRules, TraceOutcome::ok);
        return made;
    }
    std::filesystem::path logFile(const std::string& key) const {
        return rig.storage / ConnectionHistory::fileName(key);
    }
    // Settles the rig before looking at the disk, so work already queued is not missed. A log that
    // was never created gives nullopt, which differs from a log that exists but holds no attempt.
    std::optional<ConnectionRecord> record(const std::string& key) {
        rig.settle();
        if (!std::filesystem::exists(logFile(key))) return std::nullopt;
        return json::decode<ConnectionRecord>(toString(readFile(logFile(key))));
    }
    static Bytes readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return toBytes(text);
    }
    // Stamps the events one second apart, in order and all in the past: three codes get now-3,
    // now-2 and now-1. The times come from the rig's clock, so a repeated delivery has to reuse
    // the same status object.
    RuntimeStatus status(std::vector<GuardEvent> codes) {
        std::vector<DiagnosticEvent> events;
        Date now = Date::fromTimePoint(rig.clock->wallNow());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            events.push_back(DiagnosticEvent{now.adding(-static_cast<double>(codes.size() - i)), codes[i]});
        }
        return RuntimeStatus(RuntimePhase::connected, std::nullopt, std::nullopt, std::move(events));
    }
};

}  // namespace

TEST(StoreTrace, TheTraceGoesOnlyIntoTheLogOfItsOwnAccountOnceAStepIsRecorded) {
    struct Case {
        const char* what;
        bool signedIn;
        bool sameAccount;
        bool recorded;
        bool written;
    };
    const std::vector<Case> cases{
        {"no bootstrap", false, true, true, false},
        {"another account signed in since", true, false, true, false},
        {"no step recorded", true, true, false, false},
        {"its own account", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceBench b;
        // Computed from the address instead of asked from the store, because the first case has no
        // sign-in and the second would give the other account's key.
        std::string owner = hexString(crypto::sha256(toBytes("a@b.c")));
        if (c.signedIn) b.signIn(c.sameAccount ? "a@b.c" : "other@b.c");
        auto trace = b.trace(c.recorded);
        b.inspector.beginAttempt(trace, owner);
        b.store->saveTrace();
        auto record = b.record(owner);
        // A missing log and a log without an attempt both count as not written.
        EXPECT_EQ(record && record->attempt, c.written);
        if (c.written) {
            EXPECT_EQ(record->attempt->id, trace->id());
        }
    }
}

TEST(StoreTrace, EventsGoToTheRunningTunnelsAccountAndRepeatedDeliveriesDoNotGrowTheLog) {
    TraceBench b;
    std::string a = b.signIn("a@b.c");
    auto trace = b.trace();
    b.inspector.beginAttempt(trace, a);

    // No saveTrace call here: receiving a status is itself enough to save the trace.
    b.store->receiveConnectionStatus(b.status({GuardEvent::starting, GuardEvent::connected}));
    auto record = b.record(a);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->attempt) << "the trace is still saved";
    EXPECT_TRUE(record->events.empty()) << "no attempt named the running tunnel's account";

    b.inspector.setActiveProcessAccount(a);
    // Kept in a variable so that the five later deliveries carry identical times and codes.
    auto status = b.status({GuardEvent::starting, GuardEvent::connected, GuardEvent::healthFailed});
    b.store->receiveConnectionStatus(status);
    record = b.record(a);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->events.size(), 3u);
    // The size on disk would also show repeats that were appended, which a count of decoded events
    // alone could miss.
    auto size = std::filesystem::file_size(b.logFile(a));
    for (int poll = 0; poll < 5; ++poll)
        b.store->receiveConnectionStatus(status);
    b.rig.settle();
    EXPECT_EQ(std::filesystem::file_size(b.logFile(a)), size);
    EXPECT_EQ(b.record(a)->events.size(), 3u);

    // Signed in as B while A's tunnel runs: events still go to A, B's trace to B.
    std::string bKey = b.signIn("b@c.d");
    b.inspector.beginAttempt(b.trace(), bKey);
    b.store->receiveConnectionStatus(b.status({GuardEvent::sessionLost}));
    // The three events from before plus sessionLost. The active process account is still A,
    // although B is signed in.
    EXPECT_EQ(b.record(a)->events.size(), 4u);
    auto other = b.record(bKey);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->events.empty());
    EXPECT_TRUE(other->attempt);
}

TEST(StoreTrace, AtMostTwoLogsStayOpenAndTheRunningTunnelsIsNeverDropped) {
    TraceBench b;
    // Set before the other logs are opened, so that opening the third must drop "second" although
    // "first" is older.
    b.inspector.setActiveProcessAccount("first");
    auto first = b.inspector.connectionLog("first");
    b.inspector.connectionLog("second");
    b.inspector.connectionLog("third");
    EXPECT_EQ(b.inspector.logs().size(), 2u);
    EXPECT_EQ(b.inspector.logs().count("first"), 1u);
    EXPECT_EQ(b.inspector.logs().count("third"), 1u);
    EXPECT_EQ(b.inspector.connectionLog("first"), first);
}

TEST(StoreTrace, DiagnosticsNameTheTemporaryExitWhileItsLeaseLastsElseTheSelectedLine) {
    TraceBench b;
    b.inspector.setEndpoints({line("hk-1"), line("jp-1")});
    // Nothing has been selected yet, so the first endpoint is the one named.
    EXPECT_EQ(b.store->diagnosticNode(), GuardStore::opaqueID(line("hk-1")));
    b.inspector.useTemporary(Date::fromTimePoint(b.rig.clock->wallNow()).adding(30), "temporary-candidate");
    EXPECT_EQ(b.store->diagnosticNode(), "temporary-candidate");
    // The lease runs 30 seconds from the clock's time, so 31 seconds put it one second past its
    // end.
    b.rig.clock->stepWall(31s);
    EXPECT_EQ(b.store->diagnosticNode(), GuardStore::opaqueID(line("hk-1")));
    b.store->setSelection("jp-1");
    EXPECT_EQ(b.store->diagnosticNode(), GuardStore::opaqueID(line("jp-1")));
    // A selection missing from the endpoints gives no line at all; it does not fall back to the
    // first one.
    b.store->setSelection("gone");
    EXPECT_EQ(b.store->diagnosticNode(), std::nullopt) << "the selection is not the line a start would use";
}

TEST(StoreTrace, TheBeforeCaptureEvidenceHoldsOnlyForItsAttemptAccountAndLine) {
    TraceBench b;
    b.inspector.setEndpoints({line("hk-1"), line("jp-1")});
    // Neither the capture nor beginAttempt is passed a line, so the selection is in place before
    // both.
    b.store->setSelection("hk-1");
    std::string a = b.signIn("a@b.c");
    auto trace = b.trace();
    auto collect = []() -> NetworkCoexistence { throw std::runtime_error("no tools"); };
    // Tied to the attempt through the trace's id; the empty NetworkCoexistence is the quick
    // evidence that remains when collect throws.
    auto before = BeforeNetworkCapture::make(b.rig.runtime.executor(), trace->id(), NetworkCoexistence{}, collect);
    b.inspector.beginAttempt(trace, a, before);
    b.rig.drainWorkers();  // the refinement fails on the worker and keeps the quick evidence
    EXPECT_NE(b.store->beforeCaptureEvidence(), nullptr);

    b.store->setSelection("jp-1");
    EXPECT_EQ(b.store->beforeCaptureEvidence(), nullptr) << "the user switched lines";
    // Back to the attempt's line, so the account is the only thing that differs in the next check.
    b.store->setSelection("hk-1");
    b.signIn("b@c.d");
    EXPECT_EQ(b.store->beforeCaptureEvidence(), nullptr) << "another account";
    b.signIn("a@b.c");
    // Account and line match again, but the new trace has its own id while the evidence still
    // carries the first one's.
    b.inspector.beginAttempt(b.trace(), a, before);
    EXPECT_EQ(b.store->beforeCaptureEvidence(), nullptr) << "evidence of an earlier attempt";
}
