// Pinning plans and catalogues against the host-to-address map, with a scripted lookup in place of
// the DNS client so that order, concurrency, deadlines and cancellation can be observed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

// Answers from a table after a delay on the task's clock; hosts missing from the table fail as a
// resolver's "no such name" would. Records what was asked and how many lookups had ended before.
class ScriptedLookup final : public PeerHostLookup {
public:
    std::map<std::string, std::string> answers;
    rt::Duration delay{0};

    struct Call {
        std::string host;
        int endedBefore;
    };

    rt::Awaitable<std::string> address(std::string host) override {
        {
            std::lock_guard guard(lock_);
            calls_.push_back({host, ended_});
            peak_ = std::max(peak_, ++running_);
        }
        std::exception_ptr failure;
        try {
            if (delay > rt::Duration::zero()) {
                co_await rt::sleepFor(delay);
            }
        } catch (const rt::CancellationError&) {
            ++cancelled;
            failure = std::current_exception();
        }
        {
            std::lock_guard guard(lock_);
            --running_;
            ++ended_;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        auto found = answers.find(host);
        if (found == answers.end()) {
            throw GuardError::server("PEER_DNS", PlatformCause{PlatformCause::Domain::dns, 3});
        }
        co_return found->second;
    }

    std::vector<Call> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    int peak() const {
        std::lock_guard guard(lock_);
        return peak_;
    }
    std::atomic<int> cancelled{0};

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
    int running_ = 0;
    int peak_ = 0;
    int ended_ = 0;
};

TunnelCandidate line(std::string id, std::string host, std::map<std::string, std::string> options = {}) {
    TunnelCandidate c;
    c.id = std::move(id);
    c.groupID = "hk";
    c.profile.peer.protocol = "vless";
    c.profile.peer.host = std::move(host);
    c.profile.peer.port = 443;
    c.profile.peer.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    c.profile.peer.options = std::move(options);
    c.profile.route.mode = "global";
    return c;
}

TunnelPlan planOf(std::vector<TunnelCandidate> candidates, std::string selected) {
    TunnelPlan p;
    p.selectedID = std::move(selected);
    p.candidates = std::move(candidates);
    p.policy.reconnect = ReconnectMode::lowestLatency;
    p.validateInitialCandidate = true;
    return p;
}

std::vector<std::string> idsOf(const std::vector<TunnelCandidate>& candidates) {
    std::vector<std::string> ids;
    for (const auto& c : candidates)
        ids.push_back(c.id);
    return ids;
}

class PinnedPeersTest : public ::testing::Test {
protected:
    void SetUp() override { lookup = std::make_shared<ScriptedLookup>(); }

    template <class T>
    T run(rt::Awaitable<T> op) {
        return rt::blockOn(runtime, std::move(op));
    }

    std::shared_ptr<ScriptedLookup> lookup;
    rt::Runtime runtime;
};

TEST_F(PinnedPeersTest, NumericTellsAddressLiteralsFromNames) {
    const std::pair<const char*, bool> cases[] = {
        {"192.0.2.1", true},   {"2001:db8::1", true}, {"::ffff:192.0.2.1", true}, {"::", true},
        {"a.example", false},  {"192.0.2", false},    {"[2001:db8::1]", false},   {"fe80::1%eth0", false},
        {"0x7f.0.0.1", false}, {"", false},           {"192.0.2.1.", false},
    };
    for (auto [host, expected] : cases) {
        EXPECT_EQ(PinnedPeers::numeric(host), expected) << host;
    }
}

TEST_F(PinnedPeersTest, NumericHostIsItsOwnAnswerWithoutALookup) {
    EXPECT_EQ(run(PinnedPeers::resolve(std::string("203.0.113.9"), lookup)), "203.0.113.9");
    EXPECT_EQ(run(PinnedPeers::resolve(std::string("2001:DB8::9"), lookup)), "2001:DB8::9");
    EXPECT_TRUE(lookup->calls().empty());
}

TEST_F(PinnedPeersTest, InvalidHostNamesFailBeforeAnyLookup) {
    for (const char* host : {"a_b.example", "a..example", ".example", "exa mple.com", "bad-.example", "中国.example",
                             "a.example:443", ""}) {
        try {
            run(PinnedPeers::resolve(std::string(host), lookup));
            ADD_FAILURE() << host << " was accepted";
        } catch (const GuardError& error) {
            EXPECT_TRUE(error.is(GuardError::Kind::invalidProfile)) << host;
        }
    }
    EXPECT_TRUE(lookup->calls().empty());
}

TEST_F(PinnedPeersTest, HostIsLookedUpAsWritten) {
    lookup->answers = {{"Line.Example.", "198.51.100.7"}};
    EXPECT_EQ(run(PinnedPeers::resolve(std::string("Line.Example."), lookup)), "198.51.100.7");
    ASSERT_EQ(lookup->calls().size(), 1u);
    EXPECT_EQ(lookup->calls()[0].host, "Line.Example.");
}

TEST_F(PinnedPeersTest, LookupFailureIsRecordedOnTheAttemptTrace) {
    auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::core, std::nullopt);
    try {
        run(AttemptTrace::bind(trace, PinnedPeers::resolve(std::string("gone.example"), lookup)));
        ADD_FAILURE() << "resolved";
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), "PEER_DNS");
    }
    auto snapshot = trace->snapshot();
    ASSERT_TRUE(snapshot.first);
    EXPECT_EQ(snapshot.first->step, TraceStep::peerDNS);
    EXPECT_EQ(snapshot.first->outcome, TraceOutcome::failed);
    EXPECT_GE(snapshot.first->durationMs, 0);
    EXPECT_EQ(snapshot.first->cause, (TraceCause{TraceDomain::dns, 3, std::nullopt}));
}

TEST(PinnedPeersClock, LookupWithoutAnswerEndsAfterFiveSecondsAndIsCancelled) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1, .blockingThreads = 1, .timeSource = clock}};
    auto lookup = std::make_shared<ScriptedLookup>();
    lookup->delay = 1h;
    auto task = rt::spawn(runtime.executor(), PinnedPeers::resolve(std::string("silent.example"), lookup));
    ASSERT_TRUE(clock->waitForSleepers(2));  // the lookup and the limit
    clock->advance(4900ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.isFinished());
    clock->advance(100ms);
    try {
        rt::blockOn(runtime, task.value());
        ADD_FAILURE() << "resolved";
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), "PEER_DNS_TIMEOUT");
    }
    EXPECT_EQ(lookup->cancelled.load(), 1);
}

TEST_F(PinnedPeersTest, CancellingTheCallerEndsTheLookup) {
    lookup->delay = 1h;
    auto task = rt::spawn(runtime.executor(), PinnedPeers::resolve(std::string("slow.example"), lookup));
    while (lookup->calls().empty())
        std::this_thread::sleep_for(1ms);
    task.cancel();
    EXPECT_THROW(run(task.value()), rt::CancellationError);
    EXPECT_EQ(lookup->cancelled.load(), 1);
}

TEST_F(PinnedPeersTest, SessionPlanWithNumericSelectionNeedsNoLookup) {
    auto plan =
        planOf({line("a", "192.0.2.10"), line("b", "b.example"), line("c", "2001:db8::c", {{"sni", "c.cdn"}})}, "a");
    auto pinned = run(PinnedPeers::resolve(plan, {}, nullptr, lookup));
    EXPECT_TRUE(lookup->calls().empty());
    EXPECT_EQ(idsOf(pinned.plan.candidates), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(pinned.known, (KnownAddresses{{"192.0.2.10", "192.0.2.10"}}));
    EXPECT_EQ(pinned.plan.candidates[0].profile.peer.options.at("sni"), "192.0.2.10");
    EXPECT_EQ(pinned.plan.candidates[1].profile.peer.options.at("sni"), "c.cdn");
    EXPECT_EQ(pinned.plan.policy, plan.policy);
    EXPECT_EQ(pinned.plan.validateInitialCandidate, std::optional<bool>(true));
}

TEST_F(PinnedPeersTest, SessionPlanPinsTheSelectedHostAfreshAndEverythingItCan) {
    lookup->answers = {{"hk.example", "198.51.100.1"}};
    auto hk1 = line("hk1", "hk.example");
    hk1.profile.peer.localGatewayPort = 18080;
    auto plan = planOf({line("jp", "jp.example"), hk1, line("hk2", "hk.example", {{"sni", "front.example"}}),
                        line("us", "US.example")},
                       "hk1");
    KnownAddresses known{{"hk.example", "203.0.113.99"}, {"us.example", "203.0.113.5"}};
    auto pinned = run(PinnedPeers::resolve(
        plan, known, [] { return false; }, lookup));

    ASSERT_EQ(lookup->calls().size(), 1u);  // the stale entry for hk.example was not used
    EXPECT_EQ(pinned.known.at("hk.example"), "198.51.100.1");
    EXPECT_EQ(pinned.known.at("us.example"), "203.0.113.5");
    // jp is neither known nor numeric; "US.example" is not "us.example": keys are taken as written.
    EXPECT_EQ(idsOf(pinned.plan.candidates), (std::vector<std::string>{"hk1", "hk2"}));
    const auto& first = pinned.plan.candidates[0];
    EXPECT_EQ(first.profile.peer.host, "198.51.100.1");
    EXPECT_EQ(first.profile.peer.options.at("sni"), "hk.example");
    EXPECT_FALSE(first.profile.peer.localGatewayPort);
    EXPECT_EQ(first.groupID, hk1.groupID);
    EXPECT_EQ(first.profile.peer.credential, hk1.profile.peer.credential);
    EXPECT_EQ(first.profile.route, hk1.profile.route);
    EXPECT_EQ(pinned.plan.candidates[1].profile.peer.options.at("sni"), "front.example");
}

TEST_F(PinnedPeersTest, SessionPlanFailures) {
    auto plan = planOf({line("a", "a.example")}, "a");
    // The selected line's resolution error passes through unchanged.
    try {
        run(PinnedPeers::resolve(plan, {}, nullptr, lookup));
        ADD_FAILURE();
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), "PEER_DNS");
    }
    // A selection that names no candidate.
    try {
        run(PinnedPeers::resolve(planOf({line("a", "192.0.2.1")}, "zz"), {}, nullptr, lookup));
        ADD_FAILURE();
    } catch (const GuardError& error) {
        EXPECT_TRUE(error.is(GuardError::Kind::invalidProfile));
    }
    // Abandoned before, or while, resolving.
    lookup->answers = {{"a.example", "192.0.2.1"}};
    EXPECT_THROW(run(PinnedPeers::resolve(
                     plan, {}, [] { return true; }, lookup)),
                 rt::CancellationError);
    EXPECT_TRUE(lookup->calls().size() == 1u);
    std::atomic<int> asked{0};
    EXPECT_THROW(run(PinnedPeers::resolve(
                     plan, {}, [&] { return ++asked > 1; }, lookup)),
                 rt::CancellationError);
    EXPECT_EQ(lookup->calls().size(), 2u);
}

TEST_F(PinnedPeersTest, CatalogueResolvesMissingHostsInSortedBatchesOfSix) {
    lookup->delay = 50ms;
    std::vector<TunnelCandidate> candidates;
    KnownAddresses known{{"known.example", "192.0.2.200"}};
    for (int i = 12; i >= 0; --i) {  // 13 hosts, listed in descending order, each used twice
        std::string host = "h" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".example";
        lookup->answers[host] = "198.51.100." + std::to_string(i + 1);
        candidates.push_back(line("x" + std::to_string(i), host));
        candidates.push_back(line("y" + std::to_string(i), host));
    }
    candidates.push_back(line("k", "known.example"));
    auto result = run(PinnedPeers::resolveCatalogue(planOf(candidates, "k"), known, nullptr, lookup));

    auto calls = lookup->calls();
    ASSERT_EQ(calls.size(), 13u);
    std::vector<std::string> asked;
    for (const auto& call : calls)
        asked.push_back(call.host);
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_LE(lookup->peak(), 6);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].endedBefore, static_cast<int>(i / 6) * 6) << calls[i].host;
    }
    EXPECT_EQ(result.candidates.size(), candidates.size());
    EXPECT_EQ(result.known.size(), 14u);
}

TEST_F(PinnedPeersTest, CatalogueWithEveryHostKnownOnlyPins) {
    auto plan = planOf({line("a", "a.example"), line("b", "b.example"), line("n", "192.0.2.77")}, "a");
    KnownAddresses known{{"a.example", "192.0.2.1"}, {"b.example", "2001:db8::b"}};
    auto result = run(PinnedPeers::resolveCatalogue(plan, known, nullptr, lookup));
    EXPECT_TRUE(lookup->calls().empty());  // a numeric host answers itself
    ASSERT_EQ(result.candidates.size(), 3u);
    EXPECT_EQ(result.candidates[1].profile.peer.host, "2001:db8::b");
    EXPECT_EQ(result.candidates[2].profile.peer.host, "192.0.2.77");
    known.emplace("192.0.2.77", "192.0.2.77");
    EXPECT_EQ(result.known, known);
}

TEST_F(PinnedPeersTest, CatalogueLeavesFailedHostsOutWithoutError) {
    lookup->answers = {{"ok.example", "192.0.2.3"}};
    auto plan = planOf({line("bad", "bad.example"), line("ok", "ok.example"), line("odd", "odd_name.example")}, "ok");
    KnownAddresses known{{"stale.example", "192.0.2.4"}};
    auto result = run(PinnedPeers::resolveCatalogue(plan, known, nullptr, lookup));
    EXPECT_EQ(idsOf(result.candidates), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(result.known, (KnownAddresses{{"ok.example", "192.0.2.3"}, {"stale.example", "192.0.2.4"}}));
    EXPECT_THROW(run(PinnedPeers::resolveCatalogue(
                     plan, known, [] { return true; }, lookup)),
                 rt::CancellationError);
}

TEST(PinnedPeersClock, CatalogueStartsNoBatchOnceEighteenSecondsHavePassed) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1, .blockingThreads = 1, .timeSource = clock}};
    auto lookup = std::make_shared<ScriptedLookup>();
    lookup->delay = 4s;  // batches end at 4, 8, 12, 16 and 20 s
    std::vector<TunnelCandidate> candidates;
    for (int i = 0; i < 32; ++i) {  // six batches: 6, 6, 6, 6, 6, 2
        std::string host = "h" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".example";
        lookup->answers[host] = "198.51.100." + std::to_string(i + 1);
        candidates.push_back(line("c" + std::to_string(i), host));
    }
    auto task =
        rt::spawn(runtime.executor(), PinnedPeers::resolveCatalogue(planOf(candidates, "c0"), {}, nullptr, lookup));
    for (int batch = 0; batch < 5; ++batch) {
        ASSERT_TRUE(clock->waitForSleepers(12)) << batch;  // six lookups and their six limits
        clock->advance(4s);
    }
    auto result = rt::blockOn(runtime, task.value());
    EXPECT_EQ(lookup->calls().size(), 30u);
    EXPECT_EQ(result.candidates.size(), 30u);
    EXPECT_FALSE(result.known.contains("h30.example"));
    EXPECT_FALSE(result.known.contains("h31.example"));
}

TEST_F(PinnedPeersTest, ApplyingPinsEveryCandidateOrFails) {
    auto plan = planOf({line("a", "a.example"), line("b", "192.0.2.2")}, "a");
    auto pinned = PinnedPeers::applying(plan, {{"a.example", "192.0.2.1"}});
    EXPECT_EQ(pinned.candidates[0].profile.peer.host, "192.0.2.1");
    EXPECT_EQ(pinned.candidates[1].profile.peer.host, "192.0.2.2");
    EXPECT_FALSE(pinned.validateInitialCandidate);

    const KnownAddresses refused[] = {{}, {{"a.example", "a.cdn.example"}}, {{"A.example", "192.0.2.1"}}};
    for (const auto& known : refused) {
        try {
            PinnedPeers::applying(plan, known);
            ADD_FAILURE();
        } catch (const GuardError& error) {
            EXPECT_EQ(error.serverCode(), "NEW_PEER_RECONNECT_REQUIRED");
        }
    }
    // A pinned plan still has to be a valid plan.
    auto noSelection = plan;
    noSelection.selectedID = "missing";
    EXPECT_THROW(PinnedPeers::applying(noSelection, {{"a.example", "192.0.2.1"}}), GuardError);
}

}  // namespace
}  // namespace tovek
