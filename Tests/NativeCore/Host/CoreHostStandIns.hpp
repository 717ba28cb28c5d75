#pragma once

// Scripted stand-ins for the parts the core host builds through (CoreServices.hpp): a recovery runtime, a packet
// engine, a local HTTP proxy and a temporary relay, each keeping its contract, logging the calls it got and
// failing a call named in its table. StandIns makes them through CoreFactories and keeps every one it made;
// HostHarness puts a host on them with a fake host network, a scripted path monitor (which has reported en0), a
// scratch journal root, a manual clock and the application's end of a real channel. A start opens a real utun:
// tests that start run in a network namespace of their own (Tests/Integration/CoreHost).
//
//     HostHarness h;
//     h.parts->scriptRuntime = [](ScriptedRuntime& runtime) { runtime.captureOnStart = false; };
//     CoreReply reply = h.send(CoreRequest(CoreRequest::Command::status));
//     auto runtime = h.parts->runtime(0);  // the first runtime a start made
//     EXPECT_EQ(runtime->count("stop"), 1u);
//
// The runtime and the proxy behave like the real ones where the host can tell: a start activates the plan's
// selected line (building its engine through the runtime's factory option), calls `routes(true)` and publishes
// `connected`; `stop` stops the engine and calls `routes(false)` when it had captured; `resume` is busy unless
// the phase is `recovering`; `suspendForSleep` does nothing in phase `stopped`. Their state is public: set it
// before the host uses the part, read it once the host's work has settled (or inside onRuntime / onProxy).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/HostNetwork/FakeHostNetwork.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/Network/Journal.hpp"
#include "MacSupport/Network/ProxyLease.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "NativeCore/Host/CoreHost.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"
#include "NativeCore/Recovery/CaptureGate.hpp"
#include "NativeCore/Services/CoreServices.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek::standins {

// The calls a stand-in got, in order, and the failures scripted for them. A call is logged as its name,
// optionally followed by a space and its argument ("selectNode b"); a failure is scripted by the name alone.
class CallLog {
public:
    void fail(const std::string& name, std::exception_ptr error) {
        std::lock_guard guard(logLock_);
        failing_[name] = std::move(error);
    }
    template <class E>
    void fail(const std::string& name, E error) {
        fail(name, std::make_exception_ptr(std::move(error)));
    }
    void succeed(const std::string& name) {
        std::lock_guard guard(logLock_);
        failing_.erase(name);
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(logLock_);
        return calls_;
    }
    // Calls of this name (with any argument).
    std::size_t count(std::string_view name) const {
        std::lock_guard guard(logLock_);
        return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [name](const std::string& call) {
            return call == name || (call.size() > name.size() && call.starts_with(name) && call[name.size()] == ' ');
        }));
    }

protected:
    ~CallLog() = default;
    // Logs the call, then throws its scripted failure, if any.
    void note(const std::string& call) {
        std::exception_ptr error;
        {
            std::lock_guard guard(logLock_);
            calls_.push_back(call);
            auto found = failing_.find(call.substr(0, call.find(' ')));
            if (found != failing_.end()) error = found->second;
        }
        if (error) std::rethrow_exception(error);
    }
    // Logs a call that never fails.
    void log(const std::string& call) {
        std::lock_guard guard(logLock_);
        calls_.push_back(call);
    }

private:
    mutable std::mutex logLock_;
    std::vector<std::string> calls_;
    std::map<std::string, std::exception_ptr> failing_;
};

// A packet engine that keeps the packets it is given. Fails "input".
class ScriptedEngine final : public RecoveryEngine, public CallLog {
public:
    ScriptedEngine(EngineRequest request, std::shared_ptr<DiagnosticWitness> own)
        : request(std::move(request)), own_(std::move(own)) {}

    rt::Awaitable<void> input(Bytes packet) override {
        note("input");
        std::lock_guard guard(lock_);
        inputs_.push_back(std::move(packet));
        co_return;
    }
    rt::Awaitable<void> stop() override {
        log("stop");
        co_return;
    }
    std::shared_ptr<DiagnosticWitness> witness() const override { return own_; }

    std::vector<Bytes> inputs() const {
        std::lock_guard guard(lock_);
        return inputs_;
    }
    // The engine gives up on its line, as on a broken transport.
    void reportFailure() const {
        if (request.failure) request.failure();
    }

    const EngineRequest request;

private:
    const std::shared_ptr<DiagnosticWitness> own_;
    mutable std::mutex lock_;
    std::vector<Bytes> inputs_;
};

// A recovery runtime on a strand of the host's executor. Fails "start", "resume", "selectNode", "updateCatalogue",
// "pathChanged" and "sharedHysteriaSession" when scripted; `routes` fails it when the host's capture fails.
class ScriptedRuntime final : public RecoveryRuntime, public CallLog {
public:
    ScriptedRuntime(const rt::any_io_executor& executor, Options options)
        : RecoveryRuntime(executor), options(std::move(options)) {}

    // Script: what a start does once its line is active.
    bool captureOnStart = true;  // call routes(true) and set `captured`
    RuntimePhase phaseAfterStart = RuntimePhase::connected;
    // Awaited by an activation before it captures (a slow line); a cancellation of the start ends it.
    std::function<rt::Awaitable<void>()> beforeCapture;

    // State, on the runtime's strand.
    Options options;
    RuntimeStatus status{RuntimePhase::stopped, std::nullopt, std::nullopt, {}};
    bool isCaptured = false;
    bool isSleepSuspended = false;
    bool isMonitoring = false;
    std::optional<TunnelCandidate> active;
    std::shared_ptr<RecoveryEngine> currentEngine;
    std::int64_t pathRevision = 0;
    int monitorStarts = 0;
    // The capture gate the utun reader reads, when scripted (set before the start); none by default, and the
    // reader asks captured() and engine() instead.
    std::shared_ptr<CaptureGate> gate;

    const std::shared_ptr<CaptureGate>& captureGate() const override { return gate; }

    bool captured() const override { return isCaptured; }
    std::optional<TunnelCandidate> activeCandidate() const override { return active; }
    std::shared_ptr<RecoveryEngine> engine() const override { return currentEngine; }
    bool sleepSuspended() const override { return isSleepSuspended; }
    bool monitoring() const override { return isMonitoring; }
    void startMonitor() override {
        log("startMonitor");
        ++monitorStarts;
    }
    std::optional<TunnelProfile> connectedProfile() const override {
        if (isCaptured && active) return active->profile;
        return std::nullopt;
    }
    std::shared_ptr<DiagnosticWitness> activeWitness() const override {
        return currentEngine ? currentEngine->witness() : nullptr;
    }
    void networkUnavailable() override {
        log("networkUnavailable");
        status.networkRevision = ++pathRevision;
    }
    void suspendForSleep() override {
        log("suspendForSleep");
        if (status.phase == RuntimePhase::stopped) return;
        isSleepSuspended = true;
        networkUnavailable();
    }
    void clearSleepSuspended() override {
        log("clearSleepSuspended");
        isSleepSuspended = false;
    }
    void updateCatalogue(std::vector<TunnelCandidate> candidates) override {
        note("updateCatalogue " + std::to_string(candidates.size()));
        options.plan.candidates = std::move(candidates);
    }

    rt::Awaitable<void> start(bool manualResume, bool monitoring) override {
        auto body = [this, manualResume, monitoring]() -> rt::Awaitable<void> {
            note(manualResume ? "start manualResume" : "start");
            isMonitoring = monitoring;
            if (manualResume) status.requiresManualResume = false;
            status.phase = RuntimePhase::starting;
            co_await activate(options.plan.selectedID);
            if (monitoring) startMonitor();
        };
        co_await onRuntime(std::move(body));
    }
    rt::Awaitable<RuntimeStatus> snapshot() override {
        auto body = [this]() -> rt::Awaitable<RuntimeStatus> {
            log("snapshot");
            co_return status;
        };
        co_return co_await onRuntime(std::move(body));
    }
    rt::Awaitable<std::shared_ptr<HysteriaSession>> sharedHysteriaSession(TunnelProfile) override {
        note("sharedHysteriaSession");
        throw MacError::invalid("HY2_PROXY_REQUIRES_READY_CORE_SESSION");
        co_return nullptr;
    }
    rt::Awaitable<void> pathChanged() override {
        auto body = [this]() -> rt::Awaitable<void> {
            note("pathChanged");
            status.networkRevision = ++pathRevision;
            co_return;
        };
        co_await onRuntime(std::move(body));
    }
    rt::Awaitable<void> resume() override {
        auto body = [this]() -> rt::Awaitable<void> {
            note("resume");
            if (status.phase != RuntimePhase::recovering) throw GuardError::busy();
            co_await start(true, true);
        };
        co_await onRuntime(std::move(body));
    }
    rt::Awaitable<void> selectNode(std::string id, std::optional<TunnelPlan> replacement) override {
        auto body = [this, id = std::move(id), replacement = std::move(replacement)]() -> rt::Awaitable<void> {
            note("selectNode " + id);
            if (status.phase != RuntimePhase::connected && status.phase != RuntimePhase::recovering) {
                throw GuardError::busy();
            }
            if (replacement) options.plan = *replacement;
            if (options.retireProxyFlows) co_await options.retireProxyFlows();
            co_await activate(id);
        };
        co_await onRuntime(std::move(body));
    }
    rt::Awaitable<void> stop(bool intentional) override {
        auto body = [this, intentional]() -> rt::Awaitable<void> {
            log(intentional ? "stop intentional" : "stop");
            status.phase = RuntimePhase::stopped;
            co_await dropEngine();
        };
        co_await onRuntime(std::move(body));
    }

    // The runtime drops its engine (a failed verification of the line): released through routes(false).
    rt::Awaitable<void> dropEngine() {
        auto body = [this]() -> rt::Awaitable<void> {
            if (auto engine = std::exchange(currentEngine, nullptr)) co_await engine->stop();
            if (!std::exchange(isCaptured, false) || !options.routes) co_return;
            try {
                co_await options.routes(false);
            } catch (...) {
                log("routes release failed");
            }
        };
        co_await onRuntime(std::move(body));
    }

    // The runtime's own phase change (a health failure moving it to `recovering`, say).
    rt::Awaitable<void> setPhase(RuntimePhase phase) {
        auto body = [this, phase]() -> rt::Awaitable<void> {
            status.phase = phase;
            co_return;
        };
        co_await onRuntime(std::move(body));
    }

private:
    // Activates a candidate of the plan: its engine through the factory, then the capture.
    rt::Awaitable<void> activate(const std::string& id) {
        const auto& candidates = options.plan.candidates;
        auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.id == id; });
        if (found == candidates.end()) throw GuardError::invalidProfile();
        active = *found;
        if (options.factory) {
            auto failure = [this] { log("engineFailure"); };
            currentEngine = options.factory(found->profile, options.emit, failure);
        }
        if (beforeCapture) co_await beforeCapture();
        if (captureOnStart && options.routes) {
            co_await options.routes(true);
            isCaptured = true;
        }
        status.phase = phaseAfterStart;
        status.activeID = id;
        status.connectionGeneration = Uuid::random();
        if (!status.traffic) status.traffic = TransitSnapshot{RoutingMode::global, active->profile.peer.protocol, {}};
    }
};

// A local HTTP proxy that listens nowhere: `start` answers `port`. Fails "start" and "retireProxyFlows".
class ScriptedProxy final : public LocalHTTPProxy, public CallLog {
public:
    ScriptedProxy(const rt::any_io_executor& executor, Options options, std::uint16_t port)
        : LocalHTTPProxy(executor), options(std::move(options)), port(port) {}

    // State, on the proxy's strand.
    const Options options;
    std::uint16_t port;
    std::size_t connections = 0;
    bool listening = false;
    TransitRecorder recorder{RoutingMode::global, "vless"};

    rt::Awaitable<std::uint16_t> start() override {
        auto body = [this]() -> rt::Awaitable<std::uint16_t> {
            note("start");
            listening = true;
            co_return port;
        };
        co_return co_await onProxy(std::move(body));
    }
    rt::Awaitable<void> retireProxyFlows() override {
        auto body = [this]() -> rt::Awaitable<void> {
            note("retireProxyFlows");
            co_return;
        };
        co_await onProxy(std::move(body));
    }
    TransitRecorder& counts() override { return recorder; }
    std::size_t connectionCount() const override { return connections; }
    std::uint16_t diagnosticListenerPort() const override { return listening ? port : 0; }
    void physicalPathChanged() override { log("physicalPathChanged"); }
    void resetConnections() override {
        log("resetConnections");
        connections = 0;
    }
    void stopListener() override {
        log("stopListener");
        listening = false;
    }
};

// The relay of a temporary exit, at a port of its own.
class ScriptedRelay final : public TemporaryGatewayRelay, public CallLog {
public:
    ScriptedRelay(TunnelProfile front, TunnelProfile::Peer gateway, std::optional<ChinaRules> rules, std::uint16_t port)
        : gateway(std::move(gateway)), rules(std::move(rules)), front_(std::move(front)), port_(port) {}

    const TunnelProfile::Peer gateway;
    const std::optional<ChinaRules> rules;

    const TunnelProfile& front() const override { return front_; }
    std::uint16_t port() const override { return port_; }
    rt::Awaitable<void> stop() override {
        log("stop");
        co_return;
    }

private:
    const TunnelProfile front_;
    const std::uint16_t port_;
};

// Makes the stand-ins through CoreFactories and keeps each one it made, in order. Its own log has one call per
// part made ("runtime", "engine", "proxy", "relay"); a failure scripted under that name fails the factory.
class StandIns final : public CallLog, public std::enable_shared_from_this<StandIns> {
public:
    StandIns(rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time)
        : executor_(std::move(executor)), time_(std::move(time)) {}

    // Scripts each new part before the host sees it.
    std::function<void(ScriptedRuntime&)> scriptRuntime;
    std::function<void(ScriptedProxy&)> scriptProxy;
    std::uint16_t proxyPort = 18080;  // the port every new proxy answers
    std::uint16_t relayPort = 18090;
    // The host's fixture trust, in the context of every set of factories made here.
    const std::shared_ptr<LocalFixtureTrust> fixtureTrust = std::make_shared<LocalFixtureTrust>();

    CoreFactories factories() {
        std::weak_ptr<StandIns> weak = weak_from_this();
        CoreFactories made;
        made.context.fixtureTrust = fixtureTrust;
        made.runtime = [weak](rt::any_io_executor executor, RecoveryRuntime::Options options) {
            auto self = weak.lock();
            self->note("runtime");
            auto runtime = std::make_shared<ScriptedRuntime>(executor, std::move(options));
            if (self->scriptRuntime) self->scriptRuntime(*runtime);
            self->keep(self->runtimes_, runtime);
            return std::shared_ptr<RecoveryRuntime>(runtime);
        };
        made.engine = [weak](EngineRequest request) {
            auto self = weak.lock();
            self->note("engine");
            auto engine = std::make_shared<ScriptedEngine>(std::move(request),
                                                           DiagnosticWitness::create(self->executor_, self->time_));
            self->keep(self->engines_, engine);
            return std::shared_ptr<RecoveryEngine>(engine);
        };
        made.proxy = [weak](rt::any_io_executor executor, LocalHTTPProxy::Options options) {
            auto self = weak.lock();
            self->note("proxy");
            auto proxy = std::make_shared<ScriptedProxy>(executor, std::move(options), self->proxyPort);
            if (self->scriptProxy) self->scriptProxy(*proxy);
            self->keep(self->proxies_, proxy);
            return std::shared_ptr<LocalHTTPProxy>(proxy);
        };
        made.relay = [weak](TunnelProfile front, TunnelProfile::Peer gateway, std::optional<ChinaRules> rules) {
            auto self = weak.lock();
            self->note("relay");
            auto relay = std::make_shared<ScriptedRelay>(std::move(front), std::move(gateway), std::move(rules),
                                                         self->relayPort);
            self->keep(self->relays_, relay);
            return opened(relay);
        };
        return made;
    }

    // The i-th part of its kind made so far, or null.
    std::shared_ptr<ScriptedRuntime> runtime(std::size_t i) const { return at(runtimes_, i); }
    std::shared_ptr<ScriptedEngine> engine(std::size_t i) const { return at(engines_, i); }
    std::shared_ptr<ScriptedProxy> proxy(std::size_t i) const { return at(proxies_, i); }
    std::shared_ptr<ScriptedRelay> relay(std::size_t i) const { return at(relays_, i); }
    std::size_t runtimeCount() const { return sizeOf(runtimes_); }
    std::size_t engineCount() const { return sizeOf(engines_); }
    std::size_t proxyCount() const { return sizeOf(proxies_); }
    std::size_t relayCount() const { return sizeOf(relays_); }

private:
    static rt::Awaitable<std::shared_ptr<TemporaryGatewayRelay>> opened(std::shared_ptr<TemporaryGatewayRelay> relay) {
        co_return relay;
    }
    template <class T>
    void keep(std::vector<std::shared_ptr<T>>& made, const std::shared_ptr<T>& part) {
        std::lock_guard guard(lock_);
        made.push_back(part);
    }
    template <class T>
    std::shared_ptr<T> at(const std::vector<std::shared_ptr<T>>& made, std::size_t i) const {
        std::lock_guard guard(lock_);
        return i < made.size() ? made[i] : nullptr;
    }
    template <class T>
    std::size_t sizeOf(const std::vector<std::shared_ptr<T>>& made) const {
        std::lock_guard guard(lock_);
        return made.size();
    }

    const rt::any_io_executor executor_;
    const std::shared_ptr<rt::TimeSource> time_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<ScriptedRuntime>> runtimes_;
    std::vector<std::shared_ptr<ScriptedEngine>> engines_;
    std::vector<std::shared_ptr<ScriptedProxy>> proxies_;
    std::vector<std::shared_ptr<ScriptedRelay>> relays_;
};

// A path monitor whose reports the test sends.
class ScriptedPathMonitor final : public PathMonitor {
public:
    void start(UpdateHandler handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    void cancel() override {
        std::lock_guard guard(lock_);
        handler_ = nullptr;
        cancelled = true;
    }
    // Delivers a report on the calling thread; false when nobody listens.
    bool report(const NetworkPath& path) {
        UpdateHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        if (!handler) return false;
        handler(path);
        return true;
    }
    std::atomic<bool> cancelled{false};

private:
    std::mutex lock_;
    UpdateHandler handler_;
};

// System proxy settings held in memory.
struct MemoryProxyPreferences final : ProxyPreferences {
    std::map<std::string, Bytes> settings;
    // The service of the path's interface, as the proxy store names it.
    ProxyPreferencesRecord snapshot(const PhysicalPath& path) override {
        const std::string serviceID = SystemProxyPreferences::serviceID(path.interface());
        return {serviceID, read(serviceID)};
    }
    std::optional<Bytes> read(const std::string& serviceID) override {
        auto found = settings.find(serviceID);
        if (found == settings.end()) return std::nullopt;
        return found->second;
    }
    void write(const std::string& serviceID, const std::optional<Bytes>& configuration) override {
        if (configuration) {
            settings[serviceID] = *configuration;
        } else {
            settings.erase(serviceID);
        }
    }
};

// A host of one session on the stand-ins: a runtime of two io threads on a manual clock, a fake host network
// (physical interface en0, service "Wi-Fi"), a scratch journal root (the lease journal takes root), and the
// application's end of the session's channel. The destructor stops the host.
class HostHarness {
public:
    static constexpr std::uint32_t owner = 501;

    explicit HostHarness(std::function<void(CoreHostEnvironment&)> adjust = {})
        : clock(std::make_shared<rt::ManualClock>()),
          runtime(rt::RuntimeOptions{.ioThreads = 2, .timeSource = clock}),
          network(std::make_shared<fixtures::FakeHostNetwork>()),
          proxies(std::make_shared<MemoryProxyPreferences>()),
          paths(std::make_shared<ScriptedPathMonitor>()),
          parts(std::make_shared<StandIns>(runtime.executor(), clock)),
          root_("tv-core-host"),
          journalRoot(root_.path() / "network") {
        network->defaultIPv4 = "en0";
        network->services["en0"] = "Wi-Fi";
        network->gatewaysIPv4["en0"] = "192.168.1.1";
        network->subnets["en0"] = "192.168.1.0/24";
        network->dnsServers["Wi-Fi"] = {"192.168.1.1"};

        CoreHostEnvironment environment;
        environment.factories = parts->factories();
        environment.network = network;
        environment.proxies = proxies;
        environment.monitor = [paths = paths](rt::any_io_executor) {
            return PhysicalMonitor::create(paths, [] { return std::optional<std::string>("fingerprint"); });
        };
        environment.evidenceProbe = [this](TunnelProfile profile) -> rt::Awaitable<SelectedLineEvidence> {
            probes.push_back(profile);
            if (duringProbe) co_await duringProbe();
            co_return evidence;
        };
        environment.time = clock;
        if (adjust) adjust(environment);

        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        application = ends[0];
        if (::geteuid() != 0) ADD_FAILURE() << "the host's lease journal takes root";
        host = CoreHost::channel(std::make_unique<CoreChannel>(ends[1]),
                                 LeaseJournal(Uuid::random().string(), journalRoot), owner, runtime.executor(),
                                 std::move(environment));
        reportPath({"en0"});
    }
    ~HostHarness() {
        if (host) rt::blockOn(runtime, host->stop());
        if (application >= 0) ::close(application);
    }
    HostHarness(const HostHarness&) = delete;
    HostHarness& operator=(const HostHarness&) = delete;

    CoreReply send(CoreRequest request) { return rt::blockOn(runtime, host->handle(std::move(request))); }
    // The path monitor's report: these interfaces available (the first the default), and the fake network's
    // default routes through the first.
    void reportPath(const std::vector<std::string>& names) {
        NetworkPath path;
        path.status = NetworkPath::Status::satisfied;
        unsigned index = 1;
        for (const auto& name : names) {
            path.availableInterfaces.push_back({name, ++index, NetworkInterface::Type::wiredEthernet});
        }
        if (!path.availableInterfaces.empty()) path.usedInterfaces.push_back(path.availableInterfaces.front());
        paths->report(path);
    }
    // A peer the fake network routes through en0's gateway, scoped or not.
    void routePeer(const std::string& address) {
        network->lookups[address] = {"en0", "192.168.1.1", false};
        network->scopedLookups[address] = {"en0", "192.168.1.1", false};
    }
    // A VLESS line at a numeric address (routed by the fake network), and a plan of such lines.
    TunnelCandidate line(const std::string& id, const std::string& address) {
        routePeer(address);
        TunnelCandidate candidate;
        candidate.id = id;
        candidate.groupID = "hk";
        candidate.profile.mtu = 1400;
        candidate.profile.peer.protocol = "vless";
        candidate.profile.peer.host = address;
        candidate.profile.peer.port = 443;
        candidate.profile.peer.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
        candidate.profile.route.mode = "global";
        return candidate;
    }
    static TunnelPlan planOf(std::vector<TunnelCandidate> candidates, std::string selected) {
        TunnelPlan plan;
        plan.selectedID = std::move(selected);
        plan.candidates = std::move(candidates);
        plan.policy.reconnect = ReconnectMode::lowestLatency;
        return plan;
    }
    // Polls `condition` in real time (the host's own tasks run on its io threads) for up to 10 s.
    static bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 1000; ++i) {
            if (condition()) return true;
            ::usleep(10'000);
        }
        return condition();
    }
    CoreHost::Inspection inspect() { return rt::blockOn(runtime, host->inspect()); }
    void stop() { rt::blockOn(runtime, host->stop()); }
    // Runs `work` on the runtime's strand and returns its result once it is done.
    template <class Work>
    auto onRuntime(const std::shared_ptr<ScriptedRuntime>& part, Work work) {
        return rt::blockOn(runtime, part->onRuntime(std::move(work)));
    }

    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    std::shared_ptr<fixtures::FakeHostNetwork> network;
    std::shared_ptr<MemoryProxyPreferences> proxies;
    std::shared_ptr<ScriptedPathMonitor> paths;
    std::shared_ptr<StandIns> parts;
    // The diagnostic line probe: what it answers, the profiles it was given, and what it awaits first.
    SelectedLineEvidence evidence = SelectedLineEvidence::responded;
    std::vector<TunnelProfile> probes;
    std::function<rt::Awaitable<void>()> duringProbe;

private:
    testsupport::TemporaryDirectory root_;

public:
    const std::filesystem::path journalRoot;
    int application = -1;
    std::shared_ptr<CoreHost> host;
};

}  // namespace tovek::standins
