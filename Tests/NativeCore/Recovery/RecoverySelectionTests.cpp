// The user's selection of a line and catalogue updates under the same-session rule.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "Recovery/RecoveryTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {
namespace {

using testsupport::codeOf;
using testsupport::thrownCode;

// An election is kept running during each request, because a refused selection must neither cancel
// it nor touch the plan. Apart from the first row, each case gives a replacement plan that breaks
// one condition.
TEST(RecoverySelection, ASelectionThatDoesNotFitIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::string id;
        std::function<void(TunnelPlan&)> replacement;  // none: no replacement
        std::string code;
    };
    const Case cases[] = {
        {"a line the plan lacks", "x", nullptr, "invalidProfile"},
        {"another MTU", "b", [](TunnelPlan& plan) { plan.candidates[1].profile.mtu = 1280; }, "invalidProfile"},
        {"another route", "b", [](TunnelPlan& plan) { plan.candidates[0].profile.route.splitChina = true; },
         "invalidProfile"},
        {"another policy", "b", [](TunnelPlan& plan) { plan.policy.reconnect = ReconnectMode::off; }, "invalidProfile"},
        {"a replacement selecting another line", "a", [](TunnelPlan&) {}, "invalidProfile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        // Line b takes 5 s to answer and the clock is not advanced, so the election is still in
        // flight when the selection is refused.
        rig.script["b"].seconds = 5;
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        auto election = rig.launch(runtime->electNow());
        std::optional<TunnelPlan> replacement;
        if (c.replacement) {
            replacement = rig.plan;
            // The replacement selects b in each case that has one. The rows asking for b therefore
            // fail only through their one change, and the row asking for a fails because the id
            // and the plan's selection disagree.
            replacement->selectedID = "b";
            c.replacement(*replacement);
        }
        EXPECT_EQ(thrownCode(rig.runtime, runtime->selectNode(c.id, replacement)), c.code);
        EXPECT_TRUE(runtime->electing());  // the running election was left alone
        EXPECT_EQ(runtime->plan().candidates.size(), 2u);
        // The rig's own MTU; 1280 here would mean that the refused replacement had been taken
        // over.
        EXPECT_EQ(runtime->plan().candidates[1].profile.mtu, 1400);
        EXPECT_EQ(runtime->status().activeID, "a");
        rig.block(runtime->stop(true));
        rig.settle();
        // The stop is what ends the election. The settle before this line lets the cancelled task
        // run to its end.
        EXPECT_TRUE(election.isFinished());
    }
}

// A runtime that has not been started is still in the starting phase, so it refuses like a stopped
// one. The missing line is not the reason, since b is in the plan, and no engine may be built for
// either request.
TEST(RecoverySelection, ASelectionIsBusyWhileStartingOrStopped) {
    LinesRig rig;
    auto runtime = rig.make();
    EXPECT_EQ(thrownCode(rig.runtime, runtime->selectNode("b", std::nullopt)), "busy");
    rig.block(runtime->stop(true));
    EXPECT_EQ(thrownCode(rig.runtime, runtime->selectNode("b", std::nullopt)), "busy");
    EXPECT_TRUE(rig.engines.empty());
}

// The election is probing b and c when the user chooses b. The selection cancels both probes, also
// the one of b, and switches on its own, without waiting out the 5 s.
TEST(RecoverySelection, ASelectionSupersedesARunningElectionAndSwitches) {
    LinesRig rig(3);
    rig.script["c"].seconds = 5;
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    rig.script["b"].seconds = 5;
    auto election = rig.launch(runtime->electNow());
    EXPECT_EQ(rig.inFlight, 2);
    // Line b now answers at once, so the selection can finish although the clock stands still.
    rig.script["b"].seconds = 0;
    EXPECT_EQ(thrownCode(rig.runtime, runtime->selectNode("b", std::nullopt)), "none");
    rig.settle();
    EXPECT_TRUE(election.isFinished());
    EXPECT_EQ(rig.cancelled, 2);
    const RuntimeStatus& status = runtime->status();
    EXPECT_EQ(status.activeID, "b");
    EXPECT_EQ(status.phase, RuntimePhase::connected);
    EXPECT_EQ(status.events.back().code, GuardEvent::switched);
    // The switch has to be stored too, not only shown in the status in memory.
    EXPECT_EQ(rig.persisted.back().events.back().code, GuardEvent::switched);
    EXPECT_EQ(runtime->plan().selectedID, "b");
    rig.block(runtime->stop(true));
}

// Nothing is captured (the selected line failed at start). A selection whose line then does not come into service
// must fail with what was recorded, not succeed without a switch.
TEST(RecoverySelection, ASelectionFailsUnlessTheChosenLineCarriesTheTrafficAtTheEnd) {
    struct Case {
        const char* name;
        std::exception_ptr engineError;  // the engine of b fails to start
        std::exception_ptr probeError;   // the verification of b fails
        std::string code;
        bool switched;
    };
    // The errors are built before the table because the expected code of one row is computed from
    // the same exception that its probe throws.
    auto timeout = std::make_exception_ptr(GuardError::server("HY2_CONNECT_TIMEOUT"));
    auto refused = std::make_exception_ptr(GuardError::invalidCredentials());
    const Case cases[] = {
        {"the engine does not start", timeout, nullptr, "HY2_CONNECT_TIMEOUT", false},
        {"the verification needs the user", nullptr, refused, coreFailureCode(refused), false},
        {"the line comes up", nullptr, nullptr, "none", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        // Validating the first line while its probe fails makes the start end in recovering with
        // nothing captured. Without this, line a would carry the traffic and a failed selection
        // would have something to fall back on.
        rig.plan.validateInitialCandidate = true;
        rig.script["a"].error = lineDown();
        rig.script["b"].error = c.probeError;
        rig.scriptEngine = [&](ScriptedEngine& engine) { engine.startError = c.engineError; };
        auto runtime = rig.make();
        rig.block(runtime->start(false, false));
        ASSERT_EQ(runtime->status().phase, RuntimePhase::recovering);
        EXPECT_EQ(thrownCode(rig.runtime, runtime->selectNode("b", std::nullopt)), c.code);
        const RuntimeStatus& status = runtime->status();
        // The switched event and the capture must agree: both present when b comes up, both absent
        // when it does not.
        EXPECT_EQ(hasEvent(status, GuardEvent::switched), c.switched);
        EXPECT_EQ(rig.onStrand(*runtime, [&] { return runtime->captured(); }), c.switched);
        if (c.switched) {
            EXPECT_EQ(status.activeID, "b");
        }
        rig.block(runtime->stop(true));
    }
}

// A temporary exit that cannot be activated leaves the plan as it was before the request, replacement included.
TEST(RecoverySelection, AFailedTemporaryExitPutsThePreviousPlanBack) {
    LinesRig rig(3);
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    // The replacement differs from the running plan in two places, the selection and the protocol
    // of c, so a rollback that restores only selectedID is noticed below.
    TunnelPlan replacement = rig.plan;
    replacement.selectedID = "c";
    replacement.candidates[2].profile.peer.protocol = "http-connect";
    rig.script["c"].error = lineDown();
    EXPECT_EQ(thrownCode(rig.runtime, runtime->selectNode("c", replacement)), "LINE_DOWN");
    EXPECT_EQ(runtime->plan().selectedID, "a");
    // Shows that the candidates were put back as well, not just the selection.
    EXPECT_EQ(runtime->plan().candidates[2].profile.peer.protocol, "vless");
    EXPECT_EQ(runtime->status().activeID, "a");
    rig.block(runtime->stop(true));
}

// An update replaces the candidates in the catalogue's order. If the selected line is not listed
// it is added at the end, so {c, d} gives the plan {c, d, a} while the catalogue stays {c, d}. One
// line that does not fit makes the whole update fail and leaves everything as it was.
TEST(RecoverySelection, ACatalogueUpdateKeepsTheSelectedLineAndIsAllOrNothing) {
    struct Case {
        const char* name;
        std::function<std::vector<TunnelCandidate>(const LinesRig&)> catalogue;
        std::string code;
        std::vector<std::string> planIDs;     // after the update
        std::vector<std::string> catalogue_;  // the catalogue's ids after it
        bool temporary = false;
    };
    // Each line is a copy of a with another id, so it fits the running session and only the ids
    // decide the result.
    auto of = [](std::vector<std::string> ids) {
        return [ids](const LinesRig& rig) {
            std::vector<TunnelCandidate> list;
            for (const auto& id : ids) {
                TunnelCandidate candidate = rig.plan.candidates[0];
                candidate.id = id;
                list.push_back(candidate);
            }
            return list;
        };
    };
    const Case cases[] = {
        {"a catalogue that lists the selected line", of({"b", "a"}), "none", {"b", "a"}, {"a", "b"}},
        {"a catalogue without the selected line", of({"c", "d"}), "none", {"c", "d", "a"}, {"c", "d"}},
        {"an empty catalogue", of({}), "none", {"a"}, {}},
        {"another MTU",
         [](const LinesRig& rig) {
             auto list = rig.plan.candidates;
             list[1].profile.mtu = 1500;
             return list;
         },
         "invalidProfile",
         {"a", "b"},
         {"a", "b"}},
        {"another order of the direct domains",
         [](const LinesRig& rig) {
             auto list = rig.plan.candidates;
             // The same two domains as in the plan, only reversed. Order counts in the comparison,
             // so this is already a different route.
             list[1].profile.route.directDomains = {"qq.com", "baidu.com"};
             return list;
         },
         "invalidProfile",
         {"a", "b"},
         {"a", "b"}},
        {"513 lines without the selected one",
         [](const LinesRig& rig) {
             std::vector<TunnelCandidate> list;
             // Each line fits on its own; it is the number that is refused. With the selected line
             // added, the plan would have 513 + 1 = 514 candidates.
             for (int i = 0; i < 513; ++i) {
                 TunnelCandidate candidate = rig.plan.candidates[1];
                 candidate.id = "n" + std::to_string(i);
                 list.push_back(candidate);
             }
             return list;
         },
         "invalidProfile",
         {"a", "b"},
         {"a", "b"}},
        {"a plan on a temporary exit", of({"c"}), "none", {"a", "b"}, {"a", "b"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRig rig;
        // Set on all candidates so that the plan agrees with itself, and before the catalogue is
        // built, since the cases copy their lines from this plan.
        for (auto& candidate : rig.plan.candidates)
            candidate.profile.route.directDomains = {"baidu.com", "qq.com"};
        // Marks b as a temporary exit. An update is then accepted without an error but changes
        // nothing: the plan keeps {a, b}, the revision stays 0 and no plan is stored.
        if (c.temporary) rig.plan.candidates[1].groupID = std::string(TunnelCandidate::temporaryGroup);
        auto runtime = rig.make();
        std::vector<TunnelCandidate> catalogue = c.catalogue(rig);
        std::exception_ptr error;
        // The exception is caught on the strand and carried out as a pointer. If nothing was
        // thrown the pointer stays null, which reads as "none".
        rig.onStrand(*runtime, [&] {
            try {
                runtime->updateCatalogue(catalogue);
            } catch (...) {
                error = std::current_exception();
            }
        });
        EXPECT_EQ(codeOf(error), c.code);
        std::vector<std::string> ids;
        for (const auto& candidate : runtime->plan().candidates)
            ids.push_back(candidate.id);
        EXPECT_EQ(ids, c.planIDs);
        EXPECT_EQ(std::vector<std::string>(runtime->catalogue().begin(), runtime->catalogue().end()), c.catalogue_);
        // The revision and the stored plan move together, once for an accepted change. A refused
        // update and one accepted on a temporary exit count as no change.
        bool changed = c.code == "none" && !c.temporary;
        EXPECT_EQ(runtime->catalogueRevision(), changed ? 1 : 0);
        EXPECT_EQ(rig.plansStored.size(), changed ? 1u : 0u);
        // The selected line kept outside the catalogue is no election's alternative.
        const TunnelCandidate* selected = runtime->plan().candidate("a");
        if (selected && !runtime->catalogue().count("a")) {
            EXPECT_FALSE(selected->automatic);
        }
    }
}

// An accepted catalogue lets a recovering runtime elect again at once; a connected one keeps its spacing.
TEST(RecoverySelection, ACatalogueUpdateWhileRecoveringClearsTheElectionSpacing) {
    LinesRig rig;
    // With its only alternative down, the election finds nothing and sets the time before which no
    // other may run. That spacing is what the updates below keep or clear.
    rig.script["b"].error = lineDown();
    auto runtime = rig.make();
    rig.block(runtime->start(false, false));
    rig.block(runtime->electNow());  // no alternative: the next election 30 s later
    double spaced = runtime->retryAfter();
    EXPECT_TRUE(std::isfinite(spaced));
    // Sends the same lines each time, so the phase is the only thing that differs between the two
    // updates.
    auto update = [&] { rig.onStrand(*runtime, [&] { runtime->updateCatalogue(rig.plan.candidates); }); };
    // The phase is published directly, without a real change of the line, to test the update in
    // each phase in turn.
    rig.onStrand(*runtime, [&] { runtime->publish(RuntimePhase::connected, GuardEvent::connected); });
    update();
    EXPECT_EQ(runtime->retryAfter(), spaced);
    rig.onStrand(*runtime, [&] { runtime->publish(RuntimePhase::recovering, GuardEvent::recovering); });
    update();
    // Minus infinity lies before any time on the clock, so the next election has nothing to wait
    // for.
    EXPECT_EQ(runtime->retryAfter(), -std::numeric_limits<double>::infinity());
    rig.block(runtime->stop(true));
}

}  // namespace
}  // namespace tovek::recoverytest
