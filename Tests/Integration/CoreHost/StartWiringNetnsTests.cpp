// The start's wiring with the scripted runtime, engine and proxy and a fake host network, run in a namespace of
// its own so that the real utun the start opens is the namespace's: what the runtime is built with, the startup
// task's capture and its outcome, the reader's hand-over, the peer limit, system proxy mode with the proxy's
// callbacks, the tun switch and the fixture anchor.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>

#include "CoreHost/StartTraffic.hpp"
#include "GuardDomain/TLS/FixtureCertificate.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "Harness/GTest.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "NativeCore/Host/CoreHostStandIns.hpp"
#include "NativeCore/Host/StartPlans.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Support/ThrownCode.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::starttest;
using tovek::Bytes;
using tovek::CoreReply;
using tovek::CoreRequest;
using tovek::LocalFixtureTrust;
using tovek::MacError;
using tovek::RuntimePhase;
using tovek::TraceOutcome;
using tovek::TraceStep;
using tovek::TunnelPlan;
using tovek::standins::HostHarness;
using tovek::standins::ScriptedRuntime;
using Command = CoreRequest::Command;

namespace {

class StartWiring : public NetnsTest {
protected:
    void buildNamespaces() override {
        ns = &run->addNamespace("start");
        ns->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
    }

    // The host, its runtime's threads in the namespace; the physical path en0 reported to its monitor.
    HostHarness& host(std::function<void(tovek::CoreHostEnvironment&)> adjust = {}) {
        {
            NetnsEntry inside(*ns);
            h.emplace(std::move(adjust));
        }
        tovek::NetworkPath path;
        path.status = tovek::NetworkPath::Status::satisfied;
        path.availableInterfaces = {{"en0", 2, tovek::NetworkInterface::Type::wifi}};
        path.usedInterfaces = path.availableInterfaces;
        h->paths->report(path);
        return *h;
    }

    // System proxy mode on the machine's own proxy store (a scratch one) for an interface en0 of the namespace,
    // so that the readiness check resolves the written settings for real.
    HostHarness& proxyHost() {
        ns->ip({"link", "add", "en0", "type", "veth", "peer", "name", "en0peer"});
        store = std::make_shared<tovek::SystemProxyPreferences>(scratch.path() / "proxy");
        return host([store = store](tovek::CoreHostEnvironment& environment) { environment.proxies = store; });
    }

    bool proxied() { return store->read(tovek::SystemProxyPreferences::serviceID("en0")).has_value(); }

    // Starts one line and brings its utun up at 10.77.0.1/24: the line's scripted engine.
    std::shared_ptr<tovek::standins::ScriptedEngine> startWithUTunUp() {
        const CoreReply reply = start(startOf(planOf({line("a", "203.0.113.9")})));
        EXPECT_EQ(reply.error, std::nullopt);
        if (!connected() || !reply.utunName) return nullptr;
        ns->setUp(*reply.utunName);
        ns->addAddress(*reply.utunName, "10.77.0.1/24");
        return h->parts->engine(0);
    }

    // Each line's peer leaves by en0.
    void routable(const TunnelPlan& plan) {
        for (const auto& candidate : plan.candidates) {
            h->network->lookups[candidate.profile.peer.host] = {"en0", "192.168.1.1"};
        }
        for (const char* resolver : {"223.5.5.5", "119.29.29.29"})
            h->network->lookups[resolver] = {"en0", "192.168.1.1"};
    }

    CoreReply start(CoreRequest request) {
        routable(*request.plan);
        if (!request.attemptID) request.attemptID = attempt;
        return h->send(std::move(request));
    }

    CoreReply status() {
        CoreRequest request(Command::status);
        request.attemptID = attempt;
        return h->send(request);
    }

    bool connected() {
        return eventually([&] { return status().status.phase == RuntimePhase::connected; }, 5s);
    }

    CoreReply tun(bool enabled) {
        CoreRequest request(Command::tun);
        request.tunEnabled = enabled;
        return h->send(request);
    }

    // The host's stop has run to its end.
    bool stopped() {
        const auto seen = h->inspect();
        return !seen.running && seen.status.phase == RuntimePhase::stopped;
    }

    bool utunExists() { return ns->run({"ip", "-o", "link", "show"}).out.find("utun") != std::string::npos; }

    Namespace* ns = nullptr;
    std::optional<HostHarness> h;
    tovek::Uuid attempt = tovek::Uuid::random();
    tovek::testsupport::TemporaryDirectory scratch{"tv-start-proxy"};
    std::shared_ptr<tovek::SystemProxyPreferences> store;
};

// What `work` fails with: a MacError's code ("IPC_DISCONNECTED" for disconnected), else as tests spell it.
template <class T>
std::string failure(HostHarness& h, tovek::rt::Awaitable<T> work) {
    try {
        tovek::rt::blockOn(h.runtime, std::move(work));
    } catch (const MacError& error) {
        return error.traceCode();
    } catch (...) {
        return tovek::testsupport::codeOf(std::current_exception());
    }
    return "none";
}

std::optional<TraceOutcome> outcomeOf(const tovek::AttemptSnapshot& snapshot, TraceStep step) {
    std::optional<TraceOutcome> outcome;
    if (snapshot.first && snapshot.first->step == step) outcome = snapshot.first->outcome;
    for (const auto& event : snapshot.recent) {
        if (event.step == step) outcome = event.outcome;
    }
    return outcome;
}

TEST_F(StartWiring, TheRuntimeIsBuiltAndStartedAndTheStopGivesEverythingBack) {
    auto& h = host();
    CoreRequest request = startOf(planOf({line("a", "203.0.113.9"), line("b", "203.0.113.8")}));
    request.accountSession = tovek::Uuid::random();
    const CoreReply reply = start(request);
    ASSERT_EQ(reply.error, std::nullopt);
    ASSERT_TRUE(reply.utunName && reply.utunName->starts_with("utun")) << reply.utunName.value_or("none");
    EXPECT_EQ(reply.accountSession, request.accountSession);
    ASSERT_TRUE(reply.attempt.has_value());
    for (const auto step : {TraceStep::networkLock, TraceStep::staleLease, TraceStep::physicalPath, TraceStep::peerDNS,
                            TraceStep::utunOpen, TraceStep::engine}) {
        EXPECT_EQ(outcomeOf(*reply.attempt, step), TraceOutcome::ok) << static_cast<int>(step);
    }
    EXPECT_EQ(outcomeOf(*reply.attempt, TraceStep::proxyListener), TraceOutcome::skipped);

    ASSERT_TRUE(connected());
    auto runtime = h.parts->runtime(0);
    ASSERT_NE(runtime, nullptr);
    const auto& options = runtime->options;
    EXPECT_EQ(options.plan.selectedID, "a");
    EXPECT_EQ(options.plan.candidates.size(), 2u);
    EXPECT_EQ(options.previous, std::nullopt);
    EXPECT_TRUE(options.permitRecovery);
    EXPECT_EQ(options.retryInterval, 30.0);
    EXPECT_EQ(options.monitorInterval, std::chrono::seconds(1));
    EXPECT_NE(options.activity, nullptr);
    EXPECT_EQ(runtime->count("start"), 1u);
    EXPECT_TRUE(runtime->isMonitoring);
    // The line's engine, from the runtime's factory: its profile, the start's watchdog, a witness of its own.
    ASSERT_EQ(h.parts->engineCount(), 1u);
    const auto engine = h.parts->engine(0);
    EXPECT_EQ(engine->request.profile, options.plan.candidates.front().profile);
    EXPECT_EQ(engine->request.proxyActivity, options.activity);
    EXPECT_NE(engine->request.witness, nullptr);
    EXPECT_EQ(engine->request.rules, std::nullopt);
    // TUN only: retiring the proxy's flows is nothing.
    EXPECT_EQ(failure(h, options.retireProxyFlows()), "none");

    const auto seen = h.inspect();
    EXPECT_TRUE(seen.running);
    EXPECT_EQ(seen.preparedPeers, (std::vector<std::string>{"203.0.113.9", "203.0.113.8"}));
    EXPECT_EQ(seen.pinnedAddresses.at("203.0.113.9"), "203.0.113.9");
    EXPECT_GE(seen.networkLock, 0);
    // The capture through the lease: split routes into the utun, both peers routed around it, our DNS.
    EXPECT_EQ(h.network->splitRoutes.size(), 4u);  // both families' halves
    for (const auto& [prefix, device] : h.network->splitRoutes)
        EXPECT_EQ(device, *reply.utunName) << prefix;
    EXPECT_EQ(h.network->installed.size(), 2u);
    EXPECT_NE(h.network->dnsServers["Wi-Fi"], (std::vector<std::string>{"192.168.1.1"}));
    EXPECT_TRUE(std::filesystem::exists(h.host->journal().file()));

    EXPECT_EQ(h.send(CoreRequest(Command::stop)).error, std::nullopt);
    EXPECT_EQ(runtime->count("stop intentional"), 1u);
    EXPECT_TRUE(h.network->splitRoutes.empty());
    EXPECT_TRUE(h.network->installed.empty());
    EXPECT_EQ(h.network->dnsServers["Wi-Fi"], (std::vector<std::string>{"192.168.1.1"}));
    EXPECT_FALSE(std::filesystem::exists(h.host->journal().file()));
    EXPECT_EQ(h.inspect().networkLock, -1);
    EXPECT_TRUE(eventually([&] { return !utunExists(); }, 3s));
}

TEST_F(StartWiring, TheReaderDropsPacketsUntilCapturedThenHandsThemOverInOrder) {
    auto& h = host();
    h.parts->scriptRuntime = [](ScriptedRuntime& runtime) { runtime.captureOnStart = false; };
    auto engine = startWithUTunUp();
    ASSERT_NE(engine, nullptr);
    auto runtime = h.parts->runtime(0);

    EXPECT_EQ(sendNumbered(*ns, "10.77.0.9", 0, 5), 5);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(numbersOf(engine->inputs()).empty()) << "packets before the capture were queued";

    h.onRuntime(runtime, [runtime]() -> tovek::rt::Awaitable<void> {
        runtime->isCaptured = true;
        co_return;
    });
    EXPECT_EQ(sendNumbered(*ns, "10.77.0.9", 10, 100), 100);
    ASSERT_TRUE(eventually([&] { return numbersOf(engine->inputs()).size() >= 100; }, 5s));
    const auto sequence = numbersOf(engine->inputs());
    ASSERT_EQ(sequence.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(sequence[i], 10 + i);
}

// The runtime's capture gate decides, read once per batch: closed, every batch is dropped (whatever captured()
// says); open for an engine, the batches reach that engine in order; closed again, they are dropped again.
TEST_F(StartWiring, TheReaderFollowsTheCaptureGateDroppingBatchesWhileItIsClosed) {
    auto& h = host();
    const auto gate = std::make_shared<tovek::CaptureGate>();
    h.parts->scriptRuntime = [gate](ScriptedRuntime& runtime) { runtime.gate = gate; };
    auto engine = startWithUTunUp();
    ASSERT_NE(engine, nullptr);

    EXPECT_EQ(sendNumbered(*ns, "10.77.0.9", 0, 5), 5);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(numbersOf(engine->inputs()).empty()) << "packets passed a closed gate";

    gate->open(1, engine);
    EXPECT_EQ(sendNumbered(*ns, "10.77.0.9", 10, 100), 100);
    ASSERT_TRUE(eventually([&] { return numbersOf(engine->inputs()).size() >= 100; }, 5s));
    const auto sequence = numbersOf(engine->inputs());
    ASSERT_EQ(sequence.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(sequence[i], 10 + i);

    gate->close();
    EXPECT_EQ(sendNumbered(*ns, "10.77.0.9", 200, 5), 5);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(numbersOf(engine->inputs()).size(), 100u) << "packets passed the gate after it closed";
}

TEST_F(StartWiring, AFailedStartupStopsTheConnectionWithItsCode) {
    auto& h = host();
    h.parts->scriptRuntime = [](ScriptedRuntime& runtime) { runtime.fail("start", MacError::invalid("LINE_DOWN")); };
    // The startup runs beside the reply, which may already carry its failure.
    const auto first = start(startOf(planOf({line("a", "203.0.113.9")}))).error;
    EXPECT_TRUE(!first || *first == "CORE_START_FAILED_STARTUP_LINE_DOWN") << *first;
    ASSERT_TRUE(eventually([&] { return stopped(); }, 5s));
    // The stop's end: the lock given back (no journal was written) and the utun gone.
    ASSERT_TRUE(eventually([&] { return h.inspect().networkLock == -1 && !utunExists(); }, 5s));
    const CoreReply reply = status();
    EXPECT_EQ(reply.error, "CORE_START_FAILED_STARTUP_LINE_DOWN");
    EXPECT_EQ(reply.status.phase, RuntimePhase::stopped);

    // The next start clears the failure.
    h.parts->scriptRuntime = {};
    ASSERT_EQ(start(startOf(planOf({line("a", "203.0.113.9")}))).error, std::nullopt);
    EXPECT_EQ(h.inspect().lastError, std::nullopt);
}

TEST_F(StartWiring, WithoutARuntimeTheStartFailsAndClosesItsUTun) {
    auto& h = host([](tovek::CoreHostEnvironment& environment) { environment.factories.runtime = {}; });
    const CoreReply reply = start(startOf(planOf({line("a", "203.0.113.9")})));
    EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_RUNTIME_UNAVAILABLE");
    ASSERT_TRUE(reply.attempt.has_value());
    EXPECT_EQ(outcomeOf(*reply.attempt, TraceStep::engine), TraceOutcome::failed);
    const auto seen = h.inspect();
    EXPECT_FALSE(seen.running);
    EXPECT_EQ(seen.networkLock, -1);
    EXPECT_EQ(seen.utunName, std::nullopt);
    EXPECT_TRUE(eventually([&] { return !utunExists(); }, 3s));
}

TEST_F(StartWiring, AtMostTheLeasesPeersTheSelectedLineFirstRoomKeptForTheResolvers) {
    auto& h = host();
    TunnelPlan plan = manyLines(300, "rules");
    plan.selectedID = "n299";
    ASSERT_EQ(start(startOf(plan)).error, std::nullopt);
    ASSERT_TRUE(connected());
    const auto seen = h.inspect();
    // 256 less the four domestic resolvers (both families) that a capture may add.
    ASSERT_EQ(seen.preparedPeers.size(), 252u);
    EXPECT_EQ(seen.preparedPeers.front(), "10.20.1.100");
    EXPECT_EQ(seen.preparedPeers[1], "10.20.0.1");
    const auto runtime = h.parts->runtime(0);
    ASSERT_EQ(runtime->options.plan.candidates.size(), 252u);
    EXPECT_EQ(runtime->options.plan.candidates.back().id, "n299");
    EXPECT_EQ(runtime->options.plan.candidates[250].id, "n250");
    // The capture passed the lines' peers and the IPv4 resolvers of an IPv4 network.
    EXPECT_EQ(h.network->installed.size(), 254u);
    std::set<std::string> routed;
    for (const auto& route : h.network->installed)
        routed.insert(route.address);
    EXPECT_TRUE(routed.contains("223.5.5.5") && routed.contains("119.29.29.29") && routed.contains("10.20.1.100"));
}

TEST_F(StartWiring, SystemProxyModeBuildsAndStartsTheProxyAndItsCallbacksFollowTheConnection) {
    auto& h = proxyHost();
    h.parts->scriptRuntime = [](ScriptedRuntime& runtime) { runtime.captureOnStart = false; };
    CoreRequest request = startOf(planOf({line("a", "203.0.113.9"), line("b", "203.0.113.8")}));
    request.tunEnabled = false;
    request.systemProxyEnabled = true;
    const CoreReply reply = start(request);
    ASSERT_EQ(reply.error, std::nullopt);
    ASSERT_TRUE(reply.attempt.has_value());
    EXPECT_EQ(outcomeOf(*reply.attempt, TraceStep::proxyListener), TraceOutcome::ok);
    ASSERT_EQ(h.parts->proxyCount(), 1u);
    const auto proxy = h.parts->proxy(0);
    EXPECT_EQ(proxy->count("start"), 1u);
    EXPECT_EQ(proxy->options.fixedGateway, std::nullopt);
    EXPECT_EQ(proxy->options.ownerUID, h.owner);
    EXPECT_NE(proxy->options.witness, nullptr);
    EXPECT_NE(proxy->options.meter, nullptr);
    const auto runtime = h.parts->runtime(0);
    EXPECT_EQ(proxy->options.activity, runtime->options.activity);
    EXPECT_EQ(h.inspect().proxyPort, 18080);

    // Before the line is captured the proxy has no profile; the shared session is the runtime's answer.
    EXPECT_EQ(failure(h, proxy->options.profile()), "IPC_DISCONNECTED");
    EXPECT_EQ(failure(h, proxy->options.hysteriaSession(runtime->options.plan.candidates[0].profile)),
              "HY2_PROXY_REQUIRES_READY_CORE_SESSION");

    // The runtime captures: no TUN routes, the proxy settings; the profile is the captured line's.
    auto capture = [runtime]() -> tovek::rt::Awaitable<void> {
        co_await runtime->options.routes(true);
        runtime->isCaptured = true;
        runtime->active = runtime->options.plan.candidates[0];
    };
    h.onRuntime(runtime, capture);
    EXPECT_TRUE(h.network->splitRoutes.empty());
    EXPECT_TRUE(proxied());
    EXPECT_EQ(tovek::TunnelProfile(tovek::rt::blockOn(h.runtime, proxy->options.profile())),
              runtime->options.plan.candidates[0].profile);
    EXPECT_EQ(failure(h, runtime->options.retireProxyFlows()), "none");
    EXPECT_EQ(proxy->count("retireProxyFlows"), 1u);
    const CoreReply captured = status();
    EXPECT_EQ(captured.status.systemProxyPort, 18080);
    EXPECT_EQ(captured.status.tunEnabled, false);

    h.stop();
    EXPECT_FALSE(proxied());
    EXPECT_EQ(failure(h, proxy->options.profile()), "IPC_DISCONNECTED");
    EXPECT_EQ(failure(h, proxy->options.hysteriaSession(runtime->options.plan.candidates[0].profile)),
              "IPC_DISCONNECTED");
    // A capture for the stopped connection touches nothing.
    EXPECT_EQ(failure(h, runtime->options.routes(true)), "cancelled");
    EXPECT_FALSE(proxied());
}

TEST_F(StartWiring, TunOffAndOnWhileConnectedAndOnlyTheSettingWhileRecovering) {
    auto& h = proxyHost();
    CoreRequest request = startOf(planOf({line("a", "203.0.113.9")}));
    request.systemProxyEnabled = true;
    ASSERT_EQ(start(request).error, std::nullopt);
    ASSERT_TRUE(connected());
    const std::size_t halves = h.network->splitRoutes.size();
    ASSERT_GT(halves, 0u);
    ASSERT_TRUE(proxied());

    CoreReply off = tun(false);
    EXPECT_EQ(off.error, std::nullopt);
    EXPECT_EQ(off.status.tunEnabled, false);
    EXPECT_TRUE(h.network->splitRoutes.empty());
    EXPECT_EQ(h.network->dnsServers["Wi-Fi"], (std::vector<std::string>{"192.168.1.1"}));
    EXPECT_TRUE(proxied());  // system proxy mode stays captured

    // Switching on fails at a split route: the previous setting, the proxy captured as before.
    h.network->failing["addSplitRoute 0.0.0.0/1"] = 2;
    CoreReply failed = tun(true);
    EXPECT_TRUE(failed.error && failed.error->starts_with("CORE_OPERATION_FAILED_")) << failed.error.value_or("none");
    EXPECT_FALSE(h.inspect().tunEnabled);
    EXPECT_TRUE(h.network->splitRoutes.empty());
    EXPECT_TRUE(proxied());

    h.network->failing.clear();
    CoreReply on = tun(true);
    EXPECT_EQ(on.error, std::nullopt);
    EXPECT_EQ(on.status.tunEnabled, true);
    EXPECT_EQ(h.network->splitRoutes.size(), halves);
    // The same value again still restores and captures anew.
    const auto writes = std::count(h.network->calls.begin(), h.network->calls.end(), "writeDNS");
    EXPECT_EQ(tun(true).error, std::nullopt);
    EXPECT_EQ(std::count(h.network->calls.begin(), h.network->calls.end(), "writeDNS"), writes + 2);

    // Recovering: the setting alone changes; the network waits for the next capture.
    const auto runtime = h.parts->runtime(0);
    tovek::rt::blockOn(h.runtime, runtime->setPhase(RuntimePhase::recovering));
    EXPECT_EQ(tun(false).error, std::nullopt);
    EXPECT_FALSE(h.inspect().tunEnabled);
    EXPECT_EQ(h.network->splitRoutes.size(), halves);
}

TEST_F(StartWiring, AFixtureStartInstallsItsCertificateForTheFixtureHost) {
    auto& h = host();
    const Bytes certificate = tovek::fixtures::fixtureCertificateDER();
    CoreRequest request = startOf(planOf({fixtureLine()}));
    request.localFixtureCertificate = certificate;
    ASSERT_EQ(start(request).error, std::nullopt);
    EXPECT_EQ(h.parts->fixtureTrust->anchor(LocalFixtureTrust::hostname), certificate);
    EXPECT_EQ(h.parts->fixtureTrust->anchor("192.168.0.239"), std::nullopt);
    h.stop();
    EXPECT_EQ(h.parts->fixtureTrust->anchor(LocalFixtureTrust::hostname), std::nullopt);
}

TEST_F(StartWiring, AnInterfaceTheMonitorListsOnlyLaterStillStarts) {
    auto& h = host();
    h.reportPath({"en1"});
    CoreRequest request = startOf(planOf({line("a", "203.0.113.9")}));
    routable(*request.plan);
    auto pending = tovek::rt::spawn(h.runtime.executor(), h.host->handle(request));
    // 0.3 s of failed selections, then the monitor reports en0.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(h.clock->waitForSleepers(1));
        h.clock->advance(50ms);
    }
    h.reportPath({"en0"});
    for (int i = 0; i < 100 && !pending.isFinished(); ++i) {
        h.clock->waitForSleepers(1, 100ms);
        h.clock->advance(50ms);
    }
    EXPECT_EQ(tovek::rt::blockOn(h.runtime, pending.value()).error, std::nullopt);
    EXPECT_TRUE(h.inspect().running);
}

TEST_F(StartWiring, AStartWhileRunningIsRefusedAndTheConnectionGoesOn) {
    auto& h = host();
    ASSERT_EQ(start(startOf(planOf({line("a", "203.0.113.9")}))).error, std::nullopt);
    ASSERT_TRUE(connected());
    const auto before = h.inspect();
    EXPECT_EQ(start(startOf(planOf({line("b", "203.0.113.8")}))).error, "CORE_OPERATION_FAILED_START_STATE");
    const auto after = h.inspect();
    EXPECT_TRUE(after.running);
    EXPECT_EQ(after.epoch, before.epoch);
    EXPECT_EQ(h.parts->runtimeCount(), 1u);
    EXPECT_EQ(h.network->splitRoutes.size(), 4u);
}

}  // namespace
