// The start command's refusals before it looks at the network: each one fails the start with its code, records
// it on the command's step, and leaves an idle host with the lock given back, no runtime built and no fixture
// anchor installed. (Starts that get as far as the utun run in a network namespace: Tests/Integration/CoreHost.)

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "CoreHostStandIns.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/TLS/FixtureCertificate.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "StartPlans.hpp"

using tovek::AttemptSnapshot;
using tovek::CoreReply;
using tovek::CoreRequest;
using tovek::GuardError;
using tovek::LeaseJournal;
using tovek::LocalFixtureTrust;
using tovek::TraceOutcome;
using tovek::TraceStep;
using tovek::TunnelPlan;
using tovek::Uuid;
using tovek::standins::HostHarness;
using namespace tovek::starttest;

namespace {

// Lists the steps that failed, with the attempt's separately kept first event ahead of the recent
// ones. The tests compare the whole vector, so an extra failure or another order breaks them.
// Nothing is deduplicated: an event held both as first and in recent would be listed twice.
std::vector<TraceStep> failedSteps(const AttemptSnapshot& snapshot) {
    std::vector<TraceStep> steps;
    if (snapshot.first && snapshot.first->outcome == TraceOutcome::failed) steps.push_back(snapshot.first->step);
    for (const auto& event : snapshot.recent) {
        if (event.outcome == TraceOutcome::failed) steps.push_back(event.step);
    }
    return steps;
}

// Unlike failedSteps, this ignores the outcome: a step counts whether it failed or not. A false
// result therefore shows that the snapshot holds no trace of the step.
bool recorded(const AttemptSnapshot& snapshot, TraceStep step) {
    if (snapshot.first && snapshot.first->step == step) return true;
    for (const auto& event : snapshot.recent) {
        if (event.step == step) return true;
    }
    return false;
}

}  // namespace

// Every case starts from the same two-line plan, which its change then breaks in one way. The
// checks cover both the reply (code and failed steps) and the host left behind.
TEST(StartCommand, RefusalsBeforeThePhysicalPathLeaveAnIdleHost) {
    const tovek::Bytes certificate = tovek::fixtures::fixtureCertificateDER();
    // Taken from the same mapping that names core failures, so the cases expecting it do not
    // repeat the code's text.
    const std::string invalidProfile = tovek::coreFailureCode(std::make_exception_ptr(GuardError::invalidProfile()));
    struct Case {
        const char* name;
        // Runs on the finished default request, so it may replace the plan, edit it in place or
        // leave it alone.
        std::function<void(CoreRequest&)> change;
        std::string code;
        std::vector<TraceStep> failed;  // the failed steps, in order
        bool releaseBuild = false;
        // The test itself takes the journal lock before sending, playing the other core.
        bool holdLock = false;
    };
    const std::vector<Case> cases = {
        {"no plan", [](CoreRequest& r) { r.plan.reset(); }, "START_STATE", {TraceStep::ipcRequest}},
        {"a fixture certificate in a release build",
         [&](CoreRequest& r) {
             r.plan = planOf({fixtureLine()});
             r.localFixtureCertificate = certificate;
         },
         "LOCAL_FIXTURE_ONLY",
         {TraceStep::ipcRequest},
         true},
        {"a fixture certificate for a line elsewhere",
         [&](CoreRequest& r) {
             // The first line is a proper fixture line and is the selected one. The second, at
             // another address, is enough to have the certificate refused.
             r.plan = planOf({fixtureLine(), line("b", "203.0.113.9")});
             r.localFixtureCertificate = certificate;
         },
         "LOCAL_FIXTURE_ONLY",
         {TraceStep::ipcRequest}},
        {"a fixture line without its server name",
         [&](CoreRequest& r) {
             auto bare = fixtureLine("bare");
             // Removes the "sni" option that fixtureLine sets and keeps the address, so the
             // address alone does not make a fixture line.
             bare.profile.peer.options.clear();
             r.plan = planOf({fixtureLine(), bare});
             r.localFixtureCertificate = certificate;
         },
         "LOCAL_FIXTURE_ONLY",
         {TraceStep::ipcRequest}},
        {"a fixture certificate that is no certificate",
         [](CoreRequest& r) {
             r.plan = planOf({fixtureLine()});
             // The plan here is a valid fixture plan, so the refusal comes from these 300 equal
             // bytes and has a different code from the cases above.
             r.localFixtureCertificate = tovek::Bytes(300, 0x30);
         },
         invalidProfile,
         {TraceStep::ipcRequest}},
        {"a temporary exit selected",
         [](CoreRequest& r) {
             // Placed first because planOf selects the front candidate: the exit has to be the
             // selected line for this case.
             auto exit = line("exit", "203.0.113.7");
             exit.profile.peer.protocol = "http-connect";
             exit.groupID = "temporary-proxy";
             r.plan = planOf({exit, line("b", "203.0.113.9")});
         },
         "TEMPORARY_GATEWAY_FRONT_REQUIRED",
         {TraceStep::ipcRequest}},
        {"MTU 1279",
         [](CoreRequest& r) { r.plan = planOf({line("a", "203.0.113.9", "global", 1279)}); },
         "MTU",
         {TraceStep::ipcRequest}},
        {"MTU 9001",
         [](CoreRequest& r) {
             // The selected line sits on the accepted bound of 9000 and only the unselected one
             // exceeds it, which shows that the MTU check covers more than the selection.
             r.plan = planOf({line("a", "203.0.113.9", "global", 9000), line("b", "203.0.113.8", "global", 9001)});
         },
         "MTU",
         {TraceStep::ipcRequest}},
        {"a second routing mode",
         [](CoreRequest& r) {
             r.plan = planOf({line("a", "203.0.113.9"), line("b", "203.0.113.8", "rules")});
         },
         "MIXED_RULES",
         {TraceStep::ipcRequest}},
        {"a second rule version",
         [](CoreRequest& r) {
             // Both lines keep the default "global" mode, so the rule version is the only route
             // setting in which they differ.
             auto other = line("b", "203.0.113.8");
             other.profile.route.geoVersion = std::string(64, 'a');
             r.plan = planOf({line("a", "203.0.113.9"), other});
         },
         "MIXED_RULES",
         {TraceStep::ipcRequest}},
        {"a selection naming no line",
         [](CoreRequest& r) { r.plan->selectedID = "missing"; },
         invalidProfile,
         {TraceStep::ipcRequest}},
        {"another core holds the lock",
         [](CoreRequest&) {},
         "ANOTHER_CORE_ACTIVE",
         {TraceStep::networkLock, TraceStep::ipcRequest},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so no lock, anchor or runtime carries over from the one
        // before.
        HostHarness h(
            [&](tovek::CoreHostEnvironment& environment) { environment.refuseLocalFixtures = c.releaseBuild; });
        int other = -1;
        // Must come before the request is sent: the start then fails at networkLock first and at
        // ipcRequest after it, the order the case lists.
        if (c.holdLock) other = LeaseJournal::exclusiveLock(h.journalRoot);
        CoreRequest request = startOf(planOf({line("a", "203.0.113.9"), line("b", "203.0.113.8")}));
        request.attemptID = Uuid::random();
        c.change(request);

        const CoreReply reply = h.send(request);
        EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_" + c.code);
        ASSERT_TRUE(reply.attempt.has_value());
        EXPECT_EQ(failedSteps(*reply.attempt), c.failed);
        // Not recorded with any outcome, so the refusal came before the start turned to the
        // network.
        EXPECT_FALSE(recorded(*reply.attempt, TraceStep::physicalPath));
        // The release form refuses before the lock is even taken.
        EXPECT_EQ(recorded(*reply.attempt, TraceStep::networkLock), c.code != "START_STATE" && !c.releaseBuild);
        const auto after = h.inspect();
        EXPECT_FALSE(after.running);
        // Holds for the lock case as well: the descriptor in `other` belongs to the test, not to
        // the host.
        EXPECT_EQ(after.networkLock, -1);
        EXPECT_EQ(after.lastError, std::nullopt);
        EXPECT_EQ(after.status.phase, tovek::RuntimePhase::stopped);
        EXPECT_EQ(h.parts->runtimeCount(), 0u);
        EXPECT_EQ(h.parts->fixtureTrust->anchor(LocalFixtureTrust::hostname), std::nullopt);
        // Closed only after the checks, so the lock stays held while the host is inspected.
        if (other >= 0) ::close(other);
    }
}

TEST(StartCommand, AStartClearsTheAnchorAnEarlierStartLeft) {
    // A start clears what an earlier start left before it checks anything else of the plan.
    HostHarness h;
    // Installed directly on the host's trust, in place of an earlier start. The request below
    // carries no certificate and is refused for its MTU, so the anchor has to go even when the
    // start fails.
    h.parts->fixtureTrust->install(tovek::fixtures::fixtureCertificateDER());
    const CoreReply reply = h.send(startOf(planOf({line("a", "203.0.113.9", "global", 1279)})));
    EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_MTU");
    EXPECT_EQ(h.parts->fixtureTrust->anchor(LocalFixtureTrust::hostname), std::nullopt);
}

namespace {

// A rule bundle of exactly `size` bytes that decodes: the padding sits in a source hash.
tovek::Bytes bundleOfSize(std::size_t size) {
    const std::string head = R"({"domains":[],"prefixes":[],"sourceHashes":{"pad":")";
    const std::string tail = R"("},"version":1})";
    // The head takes 51 bytes and the tail 15, so a size of 100 gets 34 bytes of padding. The size
    // must be at least 66, because the unsigned subtraction would wrap below that.
    std::string text = head + std::string(size - head.size() - tail.size(), 'a') + tail;
    return tovek::Bytes(text.begin(), text.end());
}

}  // namespace

TEST(StartCommand, TheRuleBundleAndTheCaptureModesAreCheckedOnceTheLinesArePinned) {
    // A start that reaches its capture modes (both off) passed every check of its plan and rules.
    const tovek::Bytes largest = bundleOfSize(tovek::GeoBundle::maxStoredBytes);
    // Its case names this bundle's own digest, so only the size can cause the refusal.
    const tovek::Bytes larger = bundleOfSize(tovek::GeoBundle::maxStoredBytes + 1);
    const auto withRules = [](const std::string& digest) {
        auto a = line("a", "203.0.113.9", "rules");
        a.profile.route.geoVersion = digest;
        return planOf({a});
    };
    struct Case {
        const char* name;
        TunnelPlan plan;
        std::optional<tovek::Bytes> rules;
        std::string code;
    };
    // The code tells how far a start got: RULE_DIGEST means the rules were refused,
    // CONNECTION_MODE_DISABLED that they passed and the start stopped at its modes.
    const std::vector<Case> cases = {
        {"no bundle for a rule version", withRules(tovek::GeoBundle::digest(largest)), std::nullopt, "RULE_DIGEST"},
        {"another bundle", withRules(std::string(64, '0')), largest, "RULE_DIGEST"},
        {"one byte over the limit", withRules(tovek::GeoBundle::digest(larger)), larger, "RULE_DIGEST"},
        // Accepted: the start goes on to its capture modes, both off here.
        {"exactly the limit", withRules(tovek::GeoBundle::digest(largest)), largest, "CONNECTION_MODE_DISABLED"},
        {"a bundle without a rule version is ignored", planOf({line("a", "203.0.113.9")}), tovek::Bytes{1, 2, 3},
         "CONNECTION_MODE_DISABLED"},
        {"the MTU bounds themselves",
         planOf({line("a", "203.0.113.9", "global", 1280), line("b", "203.0.113.9", "global", 9000)}), std::nullopt,
         "CONNECTION_MODE_DISABLED"},
        {"routes that differ only in their direct domains",
         [] {
             auto b = line("b", "203.0.113.9");
             // Unlike a differing mode or rule version, this difference is not refused as
             // MIXED_RULES.
             b.profile.route.directDomains = {"example.cn"};
             return planOf({line("a", "203.0.113.9"), b});
         }(),
         std::nullopt, "CONNECTION_MODE_DISABLED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        // One route is enough, since every line in these plans uses this address.
        h.routePeer("203.0.113.9");
        CoreRequest request = startOf(c.plan);
        request.rules = c.rules;
        request.tunEnabled = false;
        request.systemProxyEnabled = false;
        request.attemptID = Uuid::random();
        const CoreReply reply = h.send(request);
        EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_" + c.code);
        ASSERT_TRUE(reply.attempt.has_value());
        // The failure belongs to configuration, not to ipcRequest as in the earlier refusals,
        // because the lines have already been pinned.
        EXPECT_EQ(failedSteps(*reply.attempt), std::vector<TraceStep>{TraceStep::configuration});
        EXPECT_TRUE(recorded(*reply.attempt, TraceStep::peerDNS));
        const auto after = h.inspect();
        EXPECT_FALSE(after.running);
        EXPECT_EQ(after.networkLock, -1);
        // Pinning did take place, so empty lists here mean that the failed start undid it.
        EXPECT_TRUE(after.preparedPeers.empty());
        EXPECT_TRUE(after.pinnedAddresses.empty());
    }
}

TEST(StartCommand, APhysicalInterfaceTheMonitorNeverListsFailsAfterTheRetries) {
    HostHarness h;
    h.reportPath({"en1"});  // the default route leaves by en0, which the monitor does not list
    CoreRequest request = startOf(planOf({line("a", "203.0.113.9")}));
    request.attemptID = Uuid::random();
    // Spawned instead of sent with h.send, because the start sleeps on the manual clock and this
    // thread has to move that clock while it runs.
    auto pending = tovek::rt::spawn(h.runtime.executor(), h.host->handle(request));
    int advances = 0;
    // The cap ends the loop after 20 seconds of manual time (400 steps of 50 ms) if the start does
    // not finish.
    while (!pending.isFinished() && advances < 400) {
        // Lets the start fall asleep first, since an advance made before it sleeps would not count
        // towards that pause. The result is ignored because the start may finish without sleeping
        // again.
        h.clock->waitForSleepers(1, std::chrono::milliseconds(100));
        h.clock->advance(std::chrono::milliseconds(50));
        // Counts rounds, not pauses: a round in which nobody slept counts too, so the check below
        // is a lower bound.
        ++advances;
    }
    const CoreReply reply = tovek::rt::blockOn(h.runtime, pending.value());
    EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_PHYSICAL_INTERFACE_UNAVAILABLE");
    // Forty pauses of 50 ms, about two seconds, before the last try.
    EXPECT_GE(advances, 40);
    ASSERT_TRUE(reply.attempt.has_value());
    EXPECT_EQ(failedSteps(*reply.attempt), std::vector<TraceStep>{TraceStep::physicalPath});
    // The start stops at the physical path, so no peer is looked up.
    EXPECT_FALSE(recorded(*reply.attempt, TraceStep::peerDNS));
    // This start got past the lock step, so the lock has to be given back after the retries run
    // out.
    EXPECT_EQ(h.inspect().networkLock, -1);
}
