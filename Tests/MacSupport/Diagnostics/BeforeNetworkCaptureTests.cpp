// The before-capture sample: the quick evidence at once, refined at most once by the full sample on the worker
// pool, applied on the object's own executor only, and kept as it was once frozen. The sample is a function of
// the test that waits on a gate the test opens, so every order of "sample done" and "freeze" is taken on
// purpose, not by timing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "MacSupport/Diagnostics/BeforeNetworkCapture.hpp"
#include "ProxySettingsFixture.hpp"

using namespace tovek;
using namespace std::chrono_literals;
using Use = NetworkCoexistence::PathUse;

namespace {

const Uuid attempt = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");

NetworkCoexistence quick() {
    NetworkCoexistence evidence;
    evidence.proxy = {Use::direct, Use::direct};
    evidence.routes.assign(4, Use::unknown);
    return evidence;
}

NetworkCoexistence full() {
    NetworkCoexistence evidence = quick();
    evidence.routes = {Use::ordinary, Use::noRoute, Use::ordinary, Use::ordinary};
    return evidence;
}

// A gate the sample waits on, and a count of samples that have returned or thrown.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int finished = 0;

    void pass() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return open; });
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    void finish() {
        std::lock_guard guard(lock);
        ++finished;
        changed.notify_all();
    }
    void awaitFinished(int count) {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return finished >= count; }));
    }
};

// One io thread: the object's "main" executor, on which the test also reads it.
struct Main {
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1}};

    template <class F>
    auto onMain(F read) {
        auto body = [read]() -> rt::Awaitable<decltype(read())> { co_return read(); };
        return rt::blockOn(runtime, body);
    }
    NetworkCoexistence evidenceOf(const std::shared_ptr<BeforeNetworkCapture>& capture) {
        return onMain([capture] { return capture->evidence(); });
    }
    // Until the evidence is `wanted`, or two seconds.
    bool becomes(const std::shared_ptr<BeforeNetworkCapture>& capture, const NetworkCoexistence& wanted) {
        for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
            if (evidenceOf(capture) == wanted) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Gives a sample that has just returned the time to reach the main executor, and lets it run there. (A
    // wrong order can only show late, never a right one early.)
    void settle() {
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 20; ++i)
            onMain([] { return 0; });
    }
};

// A capture whose full sample waits for the gate to open.
std::shared_ptr<BeforeNetworkCapture> gated(Main& main, Gate& gate) {
    return BeforeNetworkCapture::make(main.runtime.executor(), attempt, quick(), [&gate] {
        gate.pass();
        gate.finish();
        return full();
    });
}

}  // namespace

TEST(BeforeNetworkCapture, TheSampleReplacesTheQuickEvidenceOnceAndFreezingKeepsIt) {
    Main main;
    Gate gate;
    auto capture = gated(main, gate);
    EXPECT_EQ(capture->attempt(), attempt);
    EXPECT_TRUE(capture->refining());
    EXPECT_EQ(main.evidenceOf(capture), quick());
    gate.release();
    EXPECT_TRUE(main.becomes(capture, full()));
    // The handle stays until freeze, which then changes nothing.
    EXPECT_TRUE(main.onMain([capture] { return capture->refining(); }));
    main.onMain([capture] { return capture->freeze(), 0; });
    main.onMain([capture] { return capture->freeze(), 0; });
    EXPECT_FALSE(capture->refining());
    EXPECT_EQ(main.evidenceOf(capture), full());
}

TEST(BeforeNetworkCapture, FrozenBeforeTheSampleEndsKeepsTheQuickEvidenceForGood) {
    Main main;
    Gate gate;
    auto capture = gated(main, gate);
    main.onMain([capture] { return capture->freeze(), 0; });
    gate.release();
    gate.awaitFinished(1);
    main.settle();
    EXPECT_EQ(main.evidenceOf(capture), quick());
    EXPECT_FALSE(capture->refining());
}

TEST(BeforeNetworkCapture, AFailingSampleOrAReleasedObjectLeavesNothingBehind) {
    Main main;
    Gate gate;
    auto failing = BeforeNetworkCapture::make(main.runtime.executor(), attempt, quick(), [&]() -> NetworkCoexistence {
        gate.finish();
        throw std::runtime_error("netlink refused");
    });
    gate.awaitFinished(1);
    main.settle();
    EXPECT_EQ(main.evidenceOf(failing), quick());

    // Released while its sample still runs: the sample ends, its result goes nowhere.
    std::weak_ptr<BeforeNetworkCapture> gone;
    {
        auto released = gated(main, gate);
        gone = released;
    }
    EXPECT_TRUE(gone.expired());
    gate.release();
    gate.awaitFinished(2);
    main.settle();
}

TEST(BeforeNetworkCapture, TheQuickEvidenceOfAnAttemptIsTakenFromTheSettingsAtOnce) {
    Main main;
    std::atomic<int> copies{0};
    auto settings = std::make_shared<fixtures::ScriptedProxySettings>(
        fixtures::ScriptedProxySettings::all({ProxyEntry::Type::https, "192.0.2.80", 3128}));
    auto capture = BeforeNetworkCapture::make(
        main.runtime.executor(), attempt, CaptureOwnership::idle(),
        [&] {
            ++copies;
            return std::shared_ptr<const ProxySettings>(settings);
        },
        PublicResolvers());
    // A proxy chosen while nobody holds the capture is outside the session. (The routes may already be the
    // system's own: the refinement samples this machine.)
    EXPECT_GE(copies.load(), 1);
    const auto evidence = main.evidenceOf(capture);
    EXPECT_EQ(evidence.proxy, (std::vector<NetworkCoexistence::PathUse>{Use::external, Use::external}));
    EXPECT_EQ(evidence.routes.size(), 4u);
    EXPECT_EQ(evidence.line, SelectedLineEvidence::unchecked);
    main.onMain([capture] { return capture->freeze(), 0; });
}
