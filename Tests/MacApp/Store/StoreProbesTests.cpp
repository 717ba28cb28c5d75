// Latency probes with scripted path lookups and measurements that the test answers in any order: the text of a
// line's result, the bound of three probes, the whole list in batches of three, what a missing network, a
// cancellation or a sign-out leave behind, and the self-check's probe of the selected line while idle.

#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

const DirectNodeProbe::Path wired{7};

struct ProbeBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    GuardStoreInspector inspector;
    std::vector<NodeEndpoint> lines;

    // Gives the store count lines, line-0 at h0.example and so on, and then signs in. lines keeps
    // the same endpoints in the same order, so a test can name a line by its index. With useAPI
    // false the store has no control API.
    explicit ProbeBench(int count = 7, bool useAPI = true) : store(rig.make(useAPI)), inspector(*store) {
        for (int index = 0; index < count; ++index)
            lines.push_back(line("line-" + std::to_string(index), "h" + std::to_string(index) + ".example"));
        inspector.setEndpoints(lines);
        inspector.signIn("user@example.com");
    }
    // The destructor body runs before any member is destroyed, so the operations a test left
    // waiting are stopped while the store they use still exists.
    ~ProbeBench() { rig.stopRunning(); }
    ScriptedProbes& probes() { return rig.probes; }
    // Ids in the order the measurements began. Answered ones stay in the list, so its length is
    // the number started so far, not the number still running.
    std::vector<std::string> measured() const {
        std::vector<std::string> ids;
        for (const auto& measurement : rig.probes.measurements)
            ids.push_back(measurement.line.id);
        return ids;
    }
    // index counts all measurements since the bench was built. at() throws if the store never
    // started that one, and settle() lets the resumed store take in the result before the test
    // goes on.
    void answer(std::size_t index, double milliseconds) {
        probes().measurements.at(index).answer.resume(milliseconds);
        rig.settle();
    }
};

TEST(StoreProbes, ALinesTextFollowsItsLastMeasurement) {
    struct Case {
        const char* what;
        std::optional<double> milliseconds;  // none: the probe fails
        std::string text;
    };
    // 42.5 lies exactly between 42 and 43; rounding halves to the even neighbour would show 42, so
    // this value tells the two rules apart. 0.3 shows that a result rounded to zero still counts
    // as a measured value.
    const std::vector<Case> cases{
        {"a half rounds away from zero", 42.5, "43 ms"},
        {"below half a millisecond", 0.3, "0 ms"},
        {"no answer in time", std::nullopt, "超时 / 不可用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeBench b(1);
        const NodeEndpoint& n = b.lines[0];
        EXPECT_EQ(b.store->latencyText(n), "未测速");
        // An earlier result stays behind the running measurement until the new one ends.
        b.rig.run(b.store->measure(n, wired));
        b.answer(0, 12);
        b.rig.run(b.store->measure(n, wired));
        // The running state wins over the stored 12 in the text, while the map still holds it. The
        // 12 also gives the failing case a value to remove.
        EXPECT_EQ(b.store->latencyText(n), "测速中…");
        EXPECT_EQ(b.store->latencies().at(n.id), 12);
        if (c.milliseconds) {
            b.answer(1, *c.milliseconds);
        } else {
            b.probes().measurements.at(1).answer.fail(GuardError::server("直连测速超时或目标未响应"));
            b.rig.settle();
        }
        EXPECT_EQ(b.store->latencyText(n), c.text);
        EXPECT_TRUE(b.store->probing().empty());
        EXPECT_EQ(b.store->latencies().count(n.id), c.milliseconds ? 1u : 0u) << "a failure removes the old value";
        EXPECT_EQ(b.probes().measurements.at(1).path, wired);
    }
}

TEST(StoreProbes, AtMostThreeProbesRunAndALineIsNeverMeasuredTwiceAtOnce) {
    ProbeBench b(4);
    // No path is passed, so each started measurement waits in its own lookup. The places are taken
    // before a lookup is answered: line-0 to line-2 hold all three and line-3 is turned away.
    for (const auto& n : b.lines)
        b.rig.run(b.store->measure(n));
    b.rig.run(b.store->measure(b.lines[0]));
    EXPECT_EQ(b.probes().paths.size(), 3u) << "each single measurement looks the path up itself";
    EXPECT_EQ(b.store->probing(), (std::set<std::string>{"line-0", "line-1", "line-2"}));
    EXPECT_EQ(b.store->latencyText(b.lines[3]), "未测速") << "the fourth keeps its text";
    for (auto& path : b.probes().paths)
        path.resume(wired);
    b.rig.settle();
    EXPECT_EQ(b.measured(), (std::vector<std::string>{"line-0", "line-1", "line-2"}));
    b.answer(1, 20);
    b.rig.run(b.store->measure(b.lines[3], wired));
    EXPECT_EQ(b.measured().back(), "line-3") << "a place came free";
}

TEST(StoreProbes, AWholeListRunsInBatchesOfThreeOverOnePathLookup) {
    ProbeBench b(7);
    b.rig.run(b.store->measureAll(b.lines));
    EXPECT_TRUE(b.store->measuringAll());
    ASSERT_EQ(b.probes().paths.size(), 1u);
    b.probes().paths[0].resume(wired);
    b.rig.settle();

    const std::vector<std::vector<std::string>> batches{
        {"line-0", "line-1", "line-2"}, {"line-3", "line-4", "line-5"}, {"line-6"}};
    // The number of measurements that belong to earlier batches, which is also the index of the
    // first one in this batch. For the second batch it is 3: six measurements exist, the slice
    // from 3 on is line-3 to line-5, and indices 5, 4 and 3 are answered with 15, 14 and 13 ms.
    std::size_t started = 0;
    for (const auto& batch : batches) {
        const auto measured = b.measured();
        ASSERT_EQ(measured.size(), started + batch.size());
        EXPECT_EQ(std::vector<std::string>(measured.begin() + static_cast<std::ptrdiff_t>(started), measured.end()),
                  batch);
        // Answered last to first: the next batch waits for the whole of this one.
        for (std::size_t i = batch.size(); i-- > 0;) {
            EXPECT_EQ(b.measured().size(), started + batch.size());
            b.answer(started + i, 10.0 + started + i);
        }
        started += batch.size();
    }
    EXPECT_EQ(b.probes().paths.size(), 1u);
    EXPECT_EQ(b.store->latencies().size(), 7u);
    EXPECT_FALSE(b.store->measuringAll());
    ASSERT_TRUE(b.store->notice());
    EXPECT_EQ(b.store->notice()->message, GuardStore::measuredAllText);
}

TEST(StoreProbes, AListMeasurementStartsOnlyWhenNothingIsMeasured) {
    struct Case {
        const char* what;
        std::vector<NodeEndpoint> list;
        bool singleFirst;
        bool listFirst;
        std::size_t paths;
        bool notice;
    };
    // In the two refused cases the single lookup belongs to the run that was started first and is
    // left unanswered. The empty list also makes one lookup, and the test answers it before
    // looking for the notice.
    const std::vector<Case> cases{
        {"an empty list ends at once with its notice", {}, false, false, 1, true},
        {"a single probe runs", {line("a")}, true, false, 1, false},
        {"a list runs", {line("a")}, false, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeBench b(2);
        if (c.singleFirst) b.rig.run(b.store->measure(b.lines[0]));
        if (c.listFirst) b.rig.run(b.store->measureAll(b.lines));
        b.rig.run(b.store->measureAll(c.list));
        if (!c.singleFirst && !c.listFirst) {
            ASSERT_EQ(b.probes().paths.size(), 1u);
            b.probes().paths[0].resume(wired);
            b.rig.settle();
        }
        EXPECT_EQ(b.probes().paths.size(), c.paths);
        EXPECT_EQ(b.store->notice().has_value(), c.notice);
        EXPECT_EQ(b.store->measuringAll(), c.listFirst);
    }
}

TEST(StoreProbes, WithoutAPhysicalNetworkALineFailsButAListOnlySaysSo) {
    const std::string noNetwork = "没有可用的直连网络，未通过 VPN 测速。";
    {
        ProbeBench b(1);
        b.rig.run(b.store->measure(b.lines[0]));
        // The lookup fails before any measurement starts, yet the line ends with the same text as
        // one that did not answer in time.
        b.probes().paths.at(0).fail(GuardError::server(noNetwork));
        b.rig.settle();
        EXPECT_EQ(b.store->latencyText(b.lines[0]), "超时 / 不可用");
        EXPECT_FALSE(b.store->notice()) << "no notice for a single line";
    }
    // The path wait's sentences are the notice as they stand; a code reads inside the service's text.
    const std::vector<std::pair<std::string, std::string>> notices{
        {noNetwork, noNetwork},
        {"直连网络检测超时", "直连网络检测超时"},
        {"PATH_GONE", "服务暂不可用（PATH_GONE）。"},
    };
    for (const auto& [payload, shown] : notices) {
        SCOPED_TRACE(payload);
        ProbeBench b(4);
        b.rig.run(b.store->measureAll(b.lines));
        b.probes().paths.at(0).fail(GuardError::server(payload));
        b.rig.settle();
        ASSERT_TRUE(b.store->notice());
        EXPECT_EQ(b.store->notice()->message, shown);
        // Unlike the single line above, no line of the list is marked as failed; the notice alone
        // carries the reason.
        EXPECT_TRUE(b.store->failedProbes().empty());
        EXPECT_TRUE(b.measured().empty());
        EXPECT_FALSE(b.store->measuringAll());
    }
}

TEST(StoreProbes, ACancelledOrSignedOutListStopsBeforeItsNextBatchWithoutNotice) {
    struct Case {
        const char* what;
        bool signOut;
    };
    for (const auto& c : std::vector<Case>{{"cancelled", false}, {"signed out", true}}) {
        SCOPED_TRACE(c.what);
        ProbeBench b(5);
        b.rig.run(b.store->measureAll(b.lines));
        b.probes().paths.at(0).resume(wired);
        b.rig.settle();
        // One of the three running probes is answered and two are left open, so the list is in the
        // middle of its first batch when it is stopped. line-3 and line-4 would form the next one.
        b.answer(0, 30);
        if (c.signOut) {
            b.inspector.signOut();
            // These two answers complete the batch after the sign-out. Neither is stored, so only
            // the 30 ms of line-0 remains, and the batch being complete does not start another.
            b.answer(1, 31);
            b.answer(2, 32);
            EXPECT_EQ(b.store->latencies().size(), 1u) << "nothing of the ended session is written";
        } else {
            b.rig.running.back().cancel();
            b.rig.settle();
            EXPECT_TRUE(b.store->probing().empty());
            EXPECT_TRUE(b.store->failedProbes().empty()) << "a cancellation marks no line";
            EXPECT_FALSE(b.store->measuringAll());
        }
        EXPECT_EQ(b.measured().size(), 3u) << "no second batch";
        EXPECT_FALSE(b.store->notice());
    }
}

TEST(StoreProbes, TheSelectedLineIsProbedOnlyWhileIdleAndTheAnswerKeptOnlyIfItStillIs) {
    struct Case {
        const char* what;
        bool useAPI = true;
        std::function<void(ProbeBench&)> before;
        bool expectedID = true;
        std::function<void(ProbeBench&)> during;
        bool probed = true;
        SelectedLineEvidence result = SelectedLineEvidence::responded;
    };
    const std::vector<Case> cases{
        {"idle", true, nullptr, true, nullptr, true, SelectedLineEvidence::responded},
        {"the tunnel failed", true, [](ProbeBench& b) { b.store->tunnel()->setPhase(TunnelPhase::failed); }, true,
         nullptr, false, SelectedLineEvidence::unchecked},
        {"an attempt is being prepared", true, [](ProbeBench& b) { b.inspector.setConnectionPreparing(true); }, true,
         nullptr, false, SelectedLineEvidence::unchecked},
        {"no control API", false, nullptr, true, nullptr, false, SelectedLineEvidence::unchecked},
        {"another line's id", true, nullptr, false, nullptr, false, SelectedLineEvidence::unchecked},
        {"a connection starts during the probe", true, nullptr, true,
         [](ProbeBench& b) { b.inspector.setConnectionPreparing(true); }, true, SelectedLineEvidence::unchecked},
        {"the user selects another line during the probe", true, nullptr, true,
         [](ProbeBench& b) { b.store->setSelection("line-1"); }, true, SelectedLineEvidence::unchecked},
        {"the session ends during the probe", true, nullptr, true, [](ProbeBench& b) { b.inspector.signOut(); }, true,
         SelectedLineEvidence::unchecked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeBench b(2, c.useAPI);
        b.store->setSelection("line-0");
        if (c.before) c.before(b);
        const std::string expected = GuardStore::opaqueID(b.lines[c.expectedID ? 0 : 1]);
        // Starts empty, so a probe that never finishes fails the last comparison instead of
        // passing as unchecked.
        std::optional<SelectedLineEvidence> answer;
        // The closure needs a name that outlives the coroutine's waiting: a coroutine lambda reads
        // its captures from the closure object, which a temporary would have destroyed before the
        // probe is answered.
        auto probe = [&b, &answer, expected]() -> rt::Awaitable<void> {
            answer = co_await b.store->probeIdleSelection(expected);
        };
        b.rig.run(probe());
        ASSERT_EQ(b.probes().lineProbes.size(), c.probed ? 1u : 0u);
        if (c.probed) {
            EXPECT_EQ(b.probes().lineProbes[0].profile.peer.host, b.lines[0].host) << "the selected line's profile";
            if (c.during) c.during(b);
            // The probe itself reports responded in every case that reaches it, so an unchecked
            // result can come only from the store looking at its state again after the wait.
            b.probes().lineProbes[0].answer.resume(SelectedLineEvidence::responded);
            b.rig.settle();
        }
        EXPECT_EQ(answer, c.result);
    }
}

}  // namespace
}  // namespace tovek::storetest
