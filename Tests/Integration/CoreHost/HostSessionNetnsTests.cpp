// The core host with a running connection on the scripted runtime, engine and proxy and the fake host network,
// in a network namespace of its own, where the start opens a real utun: the reply tail's fields, counters,
// capture state and selected-line evidence; the diagnostic round over both witnesses; suspend, wake and resume;
// stop's order, a restore left pending, and two stops.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "NativeCore/Host/CoreHostStandIns.hpp"
#include "Support/ThrownCode.hpp"

using tovek::CoreReply;
using tovek::CoreRequest;
using tovek::DiagnosticResolver;
using tovek::DiagnosticSocket;
using tovek::RuntimePhase;
using tovek::SelectedLineEvidence;
using tovek::TraceOutcome;
using tovek::TraceStep;
using tovek::TransitMetric;
using tovek::Uuid;
using tovek::standins::HostHarness;
using tovek::standins::ScriptedEngine;
using tovek::standins::ScriptedProxy;
using tovek::standins::ScriptedRuntime;
using Command = CoreRequest::Command;
using namespace std::chrono_literals;

namespace {

// A host in a namespace of its own (its io threads start there), with the lines "a" (selected) and "b".
struct Running {
    tovek::netns::NetnsRun run;
    tovek::netns::Namespace& ns = run.addNamespace("host");
    tovek::netns::NetnsEntry inside{ns};
    HostHarness h;
    Uuid account = Uuid::random();
    Uuid attempt = Uuid::random();

    // Starts the connection and waits until the runtime captured (or, not capturing, published its phase).
    CoreReply start(bool systemProxy = false) {
        CoreRequest request(Command::start,
                            HostHarness::planOf({h.line("a", "192.0.2.10"), h.line("b", "192.0.2.11")}, "a"));
        request.systemProxyEnabled = systemProxy;
        request.accountSession = account;
        request.attemptID = attempt;
        CoreReply reply = h.send(request);
        EXPECT_EQ(reply.error, std::nullopt);
        EXPECT_TRUE(HostHarness::waitFor([&] {
            auto r = runtime();
            return r && h.onRuntime(r, [r]() -> tovek::rt::Awaitable<bool> {
                co_return r->status.phase != RuntimePhase::starting;
            });
        }));
        return reply;
    }
    std::shared_ptr<ScriptedRuntime> runtime() const { return h.parts->runtime(0); }
    std::shared_ptr<ScriptedEngine> engine() const { return h.parts->engine(0); }
    std::shared_ptr<ScriptedProxy> proxy() const { return h.parts->proxy(0); }

    // Changes the runtime's state on its strand.
    void onRuntime(const std::function<void(ScriptedRuntime&)>& change) {
        auto r = runtime();
        h.onRuntime(r, [r, change]() -> tovek::rt::Awaitable<void> {
            change(*r);
            co_return;
        });
    }
    void onProxy(const std::function<void(ScriptedProxy&)>& change) {
        auto p = proxy();
        auto body = [p, change]() -> tovek::rt::Awaitable<void> {
            change(*p);
            co_return;
        };
        tovek::rt::blockOn(h.runtime, p->onProxy(std::move(body)));
    }

    CoreReply send(CoreRequest request) {
        request.attemptID = attempt;
        return h.send(std::move(request));
    }
    CoreReply status() { return send(CoreRequest(Command::status)); }
    const tovek::AttemptEvent& lastEvent(const CoreReply& reply) {
        EXPECT_TRUE(reply.attempt.has_value());
        return reply.attempt->recent.back();
    }
};

#define TOVEK_REQUIRE_HOST_NAMESPACE()                                                \
    do {                                                                              \
        TOVEK_REQUIRE_NETNS();                                                        \
        if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("the lease journal takes root"); \
    } while (false)

DiagnosticSocket socketAt(std::int64_t port, bool proxy) {
    return DiagnosticSocket(DiagnosticResolver::cloudflare, "198.18.0.1", port, proxy);
}

}  // namespace

TEST(CoreHostSession, TheReplyOfARunningConnection) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.start();

    // The runtime's counters, with a stale utun counter the device's statistics replace.
    t.onRuntime([](ScriptedRuntime& r) { r.status.traffic->counts = {{"bytesIn", 5}, {"utunWriteDrop", 99}}; });
    const CoreReply reply = t.status();
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.status.phase, RuntimePhase::connected);
    EXPECT_EQ(reply.status.activeID, "a");
    EXPECT_EQ(reply.status.tunEnabled, true);
    EXPECT_EQ(reply.status.systemProxyPort, std::nullopt);
    ASSERT_TRUE(reply.status.traffic.has_value());
    EXPECT_EQ(reply.status.traffic->count(TransitMetric::bytesIn), 5);
    EXPECT_EQ(reply.status.traffic->count(TransitMetric::utunWriteDrop), 0);
    EXPECT_EQ(reply.status.traffic->counts.count("utunWritePeakBytes"), 1u);
    EXPECT_EQ(reply.accountSession, t.account);
    EXPECT_EQ(reply.coreProcessID, static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(reply.utunName.has_value());
    EXPECT_TRUE(reply.utunName->starts_with("utun"));
    EXPECT_EQ(reply.utunName, t.h.inspect().utunName);
    EXPECT_TRUE(reply.processUsage.has_value());
    EXPECT_EQ(reply.diagnosticListenerPort, std::nullopt);
    EXPECT_EQ(reply.selectedLineEvidence, std::nullopt);

    // The refresh stays in the host: its status is the reply's.
    EXPECT_EQ(t.h.inspect().status, reply.status);
    // A failure reply carries that stored status, not a refreshed one, and nothing of the session.
    t.onRuntime([](ScriptedRuntime& r) { r.status.activeID = "moved"; });
    const CoreReply refused = t.send(CoreRequest(Command::tun));
    EXPECT_EQ(refused.error, "CORE_OPERATION_FAILED_TUN_MODE_STATE");
    EXPECT_EQ(refused.status, reply.status);
    EXPECT_FALSE(refused.accountSession || refused.utunName || refused.coreProcessID);
}

TEST(CoreHostSession, ProxyCountersAddAndItsPortShowsOnlyOnceCaptured) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    for (const bool captures : {true, false}) {
        SCOPED_TRACE(captures ? "captured" : "not captured");
        Running t;
        t.h.parts->scriptRuntime = [captures](ScriptedRuntime& r) { r.captureOnStart = captures; };
        t.start(true);
        t.onRuntime([](ScriptedRuntime& r) { r.status.traffic->counts = {{"bytesIn", 5}}; });
        t.onProxy([](ScriptedProxy& p) {
            p.connections = 3;
            p.recorder.add(TransitMetric::bytesIn, 7);
        });
        const CoreReply reply = t.status();
        ASSERT_TRUE(reply.status.traffic.has_value());
        EXPECT_EQ(reply.status.traffic->count(TransitMetric::bytesIn), 12);
        EXPECT_EQ(reply.status.traffic->count(TransitMetric::activeTCP), 3);
        EXPECT_EQ(reply.status.tunEnabled, captures);
        EXPECT_EQ(reply.status.systemProxyPort,
                  captures ? std::optional<std::int64_t>(t.h.parts->proxyPort) : std::nullopt);
        // Each reply adds the proxy's counts to the runtime's fresh snapshot, never to the last reply's.
        EXPECT_EQ(t.status().status.traffic->count(TransitMetric::bytesIn), 12);

        CoreRequest diagnostic(Command::status);
        diagnostic.diagnosticID = Uuid::random();
        EXPECT_EQ(t.send(diagnostic).diagnosticListenerPort, t.h.parts->proxyPort);
    }
}

TEST(CoreHostSession, SelectedLineEvidenceOnlyForTheSessionsOwnUnmovedLine) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    struct Case {
        const char* name;
        std::string node = "a";
        bool sameAccount = true;
        std::function<void(ScriptedRuntime&)> duringProbe;  // what moves while the probe runs
        bool probes = true;
        bool evidence = true;
    };
    const std::vector<Case> cases = {
        {"the selected line", "a", true, {}, true, true},
        {"another line", "b", true, {}, false, false},
        {"another account session", "a", false, {}, false, false},
        {"a network change meanwhile", "a", true, [](ScriptedRuntime& r) { r.status.networkRevision = 7; }, true,
         false},
        {"a new connection generation meanwhile", "a", true,
         [](ScriptedRuntime& r) { r.status.connectionGeneration = Uuid::random(); }, true, false},
        {"a line switch meanwhile", "a", true, [](ScriptedRuntime& r) { r.status.activeID = "b"; }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running t;
        t.start();
        if (c.duringProbe) {
            t.h.duringProbe = [&t, change = c.duringProbe]() -> tovek::rt::Awaitable<void> {
                auto r = t.runtime();
                auto body = [r, change]() -> tovek::rt::Awaitable<void> {
                    change(*r);
                    co_return;
                };
                co_await r->onRuntime(std::move(body));
            };
        }
        CoreRequest request(Command::status);
        request.diagnosticID = Uuid::random();
        request.nodeID = c.node;
        request.accountSession = c.sameAccount ? t.account : Uuid::random();
        const CoreReply reply = t.send(request);
        EXPECT_EQ(t.h.probes.size(), c.probes ? 1u : 0u);
        if (c.probes) {
            EXPECT_EQ(t.h.probes.front().peer.host, "192.0.2.10");
        }
        EXPECT_EQ(reply.selectedLineEvidence,
                  c.evidence ? std::optional<SelectedLineEvidence>(SelectedLineEvidence::responded) : std::nullopt);
        EXPECT_EQ(reply.diagnosticListenerPort, 0);
    }
}

TEST(CoreHostSession, ADiagnosticRoundOverTheProxysAndTheEnginesWitness) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.start(true);
    auto hostWitness = t.proxy()->options.witness;
    auto engineWitness = t.engine()->witness();
    ASSERT_TRUE(hostWitness && engineWitness);
    ASSERT_NE(hostWitness, engineWitness);
    const auto see = [](const std::shared_ptr<tovek::DiagnosticWitness>& witness, const DiagnosticSocket& socket) {
        if (auto recorder = witness->observe(socket)) (*recorder)();
    };

    const Uuid round = Uuid::random();
    CoreRequest begin(Command::beginDiagnostic);
    begin.diagnosticID = round;
    const CoreReply begun = t.send(begin);
    EXPECT_EQ(begun.error, std::nullopt);
    EXPECT_EQ(begun.diagnosticSockets, std::nullopt);
    EXPECT_EQ(begun.diagnosticListenerPort, t.h.parts->proxyPort);
    see(engineWitness, socketAt(40001, false));
    see(hostWitness, socketAt(40002, true));

    CoreRequest end(Command::endDiagnostic);
    end.diagnosticID = Uuid::random();
    EXPECT_EQ(t.send(end).diagnosticSockets, std::nullopt) << "another id leaves the round open";
    end.diagnosticID = round;
    EXPECT_EQ(t.send(end).diagnosticSockets,
              (std::vector<DiagnosticSocket>{socketAt(40002, true), socketAt(40001, false)}))
        << "the proxy's first";
    EXPECT_EQ(t.send(end).diagnosticSockets, std::nullopt) << "a second end";

    // A round past its 40 seconds returns nothing.
    t.send(begin);
    see(hostWitness, socketAt(40003, true));
    t.h.clock->advance(41s);
    EXPECT_EQ(t.send(end).diagnosticSockets, std::nullopt);
}

TEST(CoreHostSession, ARoundWithoutAnEngineIsTheHostsAlone) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.h.parts->scriptRuntime = [](ScriptedRuntime& r) { r.options.factory = nullptr; };
    t.start(true);
    ASSERT_EQ(t.h.parts->engineCount(), 0u);
    const Uuid round = Uuid::random();
    CoreRequest begin(Command::beginDiagnostic);
    begin.diagnosticID = round;
    EXPECT_EQ(t.send(begin).error, std::nullopt);
    if (auto recorder = t.proxy()->options.witness->observe(socketAt(40010, true))) (*recorder)();
    CoreRequest end(Command::endDiagnostic);
    end.diagnosticID = round;
    EXPECT_EQ(t.send(end).diagnosticSockets, std::vector<DiagnosticSocket>{socketAt(40010, true)});
}

TEST(CoreHostSession, SuspendWakeAndResume) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.start();
    auto runtime = t.runtime();

    CoreReply reply = t.send(CoreRequest(Command::suspend));
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(t.lastEvent(reply).step, TraceStep::sleep);
    EXPECT_EQ(t.lastEvent(reply).outcome, TraceOutcome::ok);
    t.send(CoreRequest(Command::suspend));
    EXPECT_TRUE(t.h.inspect().resumeAfterSleep);
    EXPECT_TRUE(tovek::rt::blockOn(t.h.runtime, t.h.host->wantsIdleWait())) << "asleep, the session idles";
    EXPECT_EQ(runtime->count("suspendForSleep"), 2u);
    EXPECT_EQ(runtime->count("networkUnavailable"), 2u) << "two suspends, two network losses";

    const std::size_t monitors = runtime->count("startMonitor");
    reply = t.send(CoreRequest(Command::wake));
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(t.lastEvent(reply).step, TraceStep::wake);
    EXPECT_FALSE(t.h.inspect().resumeAfterSleep);
    EXPECT_EQ(runtime->count("clearSleepSuspended"), 1u);
    EXPECT_GE(runtime->count("pathChanged"), 1u);
    EXPECT_EQ(runtime->count("startMonitor"), monitors + 1);
    EXPECT_FALSE(tovek::rt::blockOn(t.h.runtime, t.h.host->wantsIdleWait()));

    // A wake without a sleep leaves the runtime's sleep handling alone.
    t.send(CoreRequest(Command::wake));
    EXPECT_EQ(runtime->count("clearSleepSuspended"), 1u);

    // A runtime without its health monitor wakes without one.
    t.onRuntime([](ScriptedRuntime& r) { r.isMonitoring = false; });
    t.send(CoreRequest(Command::suspend));
    t.send(CoreRequest(Command::wake));
    EXPECT_EQ(runtime->count("clearSleepSuspended"), 2u);
    EXPECT_EQ(runtime->count("startMonitor"), monitors + 1);

    // A stopped runtime is not put to sleep, though the host is.
    t.onRuntime([](ScriptedRuntime& r) { r.status.phase = RuntimePhase::stopped; });
    t.send(CoreRequest(Command::suspend));
    EXPECT_TRUE(t.h.inspect().resumeAfterSleep);
    EXPECT_FALSE(
        t.h.onRuntime(runtime, [runtime]() -> tovek::rt::Awaitable<bool> { co_return runtime->isSleepSuspended; }));
    t.send(CoreRequest(Command::wake));
    EXPECT_EQ(runtime->count("clearSleepSuspended"), 2u);

    // resume: busy while connected, the manual restart while recovering.
    t.onRuntime([](ScriptedRuntime& r) { r.status.phase = RuntimePhase::connected; });
    reply = t.send(CoreRequest(Command::resume));
    EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_OSCODE_9");
    EXPECT_EQ(t.lastEvent(reply).step, TraceStep::resume);
    EXPECT_EQ(t.lastEvent(reply).outcome, TraceOutcome::failed);
    // Recovering; the restart leaves the capture it holds alone.
    t.onRuntime([](ScriptedRuntime& r) {
        r.status.phase = RuntimePhase::recovering;
        r.captureOnStart = false;
    });
    reply = t.send(CoreRequest(Command::resume));
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(t.lastEvent(reply).step, TraceStep::resume);
    EXPECT_EQ(runtime->count("start"), 2u) << "the first start and the manual one";
}

TEST(CoreHostSession, StopTearsDownInOrderAndGivesTheNetworkBack) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.start(true);
    ASSERT_FALSE(t.h.network->splitRoutes.empty());
    ASSERT_TRUE(std::filesystem::exists(t.h.host->journal().file()));
    EXPECT_GE(t.h.inspect().networkLock, 0);
    auto runtime = t.runtime();
    auto engine = t.engine();
    auto proxy = t.proxy();

    // What had stopped when the lease began to give the network back, and when it closed the tunnel's sockets
    // (first, while the runtime still carries what that sends).
    std::optional<std::vector<std::size_t>> atRestore;
    std::vector<std::size_t> runtimeStopsAtClose;
    t.h.network->before = [&](const std::string& call) {
        if (call.starts_with("closeTunnelSockets")) {
            runtimeStopsAtClose.push_back(runtime->count("stop"));
        } else if (!atRestore) {
            atRestore = std::vector<std::size_t>{proxy->count("stopListener"), proxy->count("resetConnections"),
                                                 runtime->count("stop"), engine->count("stop")};
        }
    };
    const CoreReply reply = t.send(CoreRequest(Command::disconnect));
    t.h.network->before = nullptr;
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.status.phase, RuntimePhase::stopped);
    EXPECT_EQ(reply.status.tunEnabled, false);
    EXPECT_EQ(reply.status.systemProxyPort, std::nullopt);
    EXPECT_EQ(reply.utunName, std::nullopt);
    EXPECT_EQ(reply.accountSession, std::nullopt);
    EXPECT_EQ(t.lastEvent(reply).step, TraceStep::disconnect);
    EXPECT_EQ(atRestore, (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_EQ(runtimeStopsAtClose, (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(runtime->calls().back(), "stop intentional");

    EXPECT_TRUE(t.h.network->splitRoutes.empty());
    EXPECT_TRUE(t.h.network->installed.empty());
    EXPECT_EQ(t.h.network->dnsServers["Wi-Fi"], std::vector<std::string>{"192.168.1.1"});
    EXPECT_TRUE(t.h.proxies->settings.empty());
    EXPECT_FALSE(std::filesystem::exists(t.h.host->journal().file()));
    const auto after = t.h.inspect();
    EXPECT_EQ(after.networkLock, -1);
    EXPECT_FALSE(after.running);
    EXPECT_EQ(after.proxyPort, std::nullopt);
    EXPECT_EQ(after.accountSession, std::nullopt);
    EXPECT_EQ(after.utunName, std::nullopt);
    EXPECT_TRUE(after.preparedPeers.empty() && after.pinnedAddresses.empty());
    EXPECT_TRUE(after.tunEnabled && after.systemProxyEnabled) << "the capture modes outlive the stop";
    EXPECT_TRUE(tovek::rt::blockOn(t.h.runtime, t.h.host->wantsIdleWait()));

    // A second stop finds nothing to stop; the session takes a new start.
    const std::size_t calls = t.h.network->calls.size();
    EXPECT_EQ(t.send(CoreRequest(Command::disconnect)).error, std::nullopt);
    EXPECT_EQ(runtime->count("stop"), 1u);
    EXPECT_EQ(proxy->count("stopListener"), 1u);
    EXPECT_EQ(t.h.network->calls.size(), calls) << "nothing left to restore";
    t.start();
    EXPECT_EQ(t.h.parts->runtimeCount(), 2u);
    EXPECT_EQ(t.status().status.phase, RuntimePhase::connected);
}

TEST(CoreHostSession, ARestoreLeftPendingKeepsTheLockAndTheJournal) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.start();
    const auto journal = t.h.host->journal().file();
    t.h.network->before = [](const std::string& operation) {
        if (operation.starts_with("deleteSplitRoute")) throw tovek::MacError::system("ROUTE_TOOL_GONE");
    };
    for (int stop = 0; stop < 2; ++stop) {
        SCOPED_TRACE(stop == 0 ? "first stop" : "second stop");
        const CoreReply reply = t.send(CoreRequest(Command::disconnect));
        EXPECT_EQ(reply.error, "NETWORK_RESTORE_PENDING");
        EXPECT_EQ(reply.status.phase, RuntimePhase::stopped);
        EXPECT_TRUE(std::filesystem::exists(journal));
        EXPECT_GE(t.h.inspect().networkLock, 0) << "the lock stays while the journal does";
        EXPECT_FALSE(tovek::rt::blockOn(t.h.runtime, t.h.host->wantsIdleWait())) << "the session keeps its timed waits";
    }
    const auto cleanup = [&] {
        const auto snapshot = t.status().attempt;
        for (const auto& event : snapshot->recent) {
            if (event.step == TraceStep::cleanup) return event.outcome;
        }
        return TraceOutcome::skipped;
    };
    EXPECT_EQ(cleanup(), TraceOutcome::failed);

    t.h.network->before = nullptr;
    const CoreReply restored = t.send(CoreRequest(Command::disconnect));
    EXPECT_EQ(restored.error, "NETWORK_RESTORE_PENDING") << "the held failure stays until the next start";
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(t.h.inspect().networkLock, -1);
    EXPECT_TRUE(t.h.network->splitRoutes.empty());
}

TEST(CoreHostSession, TheCataloguesEntryChecks) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.start();
    struct Case {
        const char* name;
        std::function<void(tovek::TunnelPlan&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another rule version", [](tovek::TunnelPlan& p) { p.candidates[1].profile.route.geoVersion = "ab12"; },
         "RULE_CHANGE_RECONNECT"},
        {"another routing mode", [](tovek::TunnelPlan& p) { p.candidates[0].profile.route.mode = "rules"; },
         "RULE_CHANGE_RECONNECT"},
        {"an invalid plan", [](tovek::TunnelPlan& p) { p.selectedID = "missing"; }, "INVALID_PROFILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = HostHarness::planOf({t.h.line("a", "192.0.2.10"), t.h.line("c", "192.0.2.12")}, "a");
        c.change(plan);
        CoreRequest request(Command::catalogue, plan);
        const auto before = t.h.inspect();
        const CoreReply reply = t.send(request);
        EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_" + c.error);
        EXPECT_EQ(t.lastEvent(reply).step, TraceStep::catalogue);
        const auto after = t.h.inspect();
        EXPECT_NE(after.catalogueGeneration, before.catalogueGeneration) << "renewed before the checks";
        EXPECT_EQ(after.epoch, before.epoch);
        EXPECT_TRUE(after.running);
    }
}

TEST(CoreHostSession, AStopDuringTheStartupLeavesNothingBehind) {
    TOVEK_REQUIRE_HOST_NAMESPACE();
    Running t;
    t.h.parts->scriptRuntime = [](ScriptedRuntime& r) {
        r.beforeCapture = []() -> tovek::rt::Awaitable<void> { co_await tovek::rt::sleepFor(1h); };
    };
    CoreRequest start(Command::start, HostHarness::planOf({t.h.line("a", "192.0.2.10")}, "a"));
    ASSERT_EQ(t.send(start).error, std::nullopt);
    ASSERT_TRUE(HostHarness::waitFor([&] { return t.runtime() && t.runtime()->count("start") == 1; }));
    ASSERT_TRUE(t.h.clock->waitForSleepers(1));

    const CoreReply reply = t.send(CoreRequest(Command::disconnect));
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.status.phase, RuntimePhase::stopped);
    EXPECT_EQ(t.runtime()->count("stop"), 1u);
    EXPECT_FALSE(t.runtime()->isCaptured);
    EXPECT_TRUE(t.h.network->splitRoutes.empty());
    EXPECT_FALSE(std::filesystem::exists(t.h.host->journal().file()));
    EXPECT_EQ(t.h.inspect().networkLock, -1);
    // The cancelled startup reports nothing into the stopped host.
    t.h.clock->advance(1h);
    EXPECT_EQ(t.status().status.phase, RuntimePhase::stopped);
    EXPECT_EQ(t.status().error, std::nullopt);
}
