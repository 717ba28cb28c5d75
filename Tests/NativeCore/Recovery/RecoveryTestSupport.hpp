#pragma once

// The recovery runtime on a manual clock with a scripted engine and recording host operations.
//
//     RecoveryRig rig;                                  // a plan of one VLESS line "a", persist and routes recorded
//     auto runtime = rig.make();
//     auto engine = rig.admit(*runtime, "a");           // as an activation's commit would
//     rig.block(runtime->stop(true));
//     EXPECT_EQ(rig.log(), (Log{"routes false", "engine stop"}));
//
// `RuntimeUnderTest` opens the protected state and state changes the tests stand in for, and counts the health
// checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {

using Log = std::vector<std::string>;

// One list of the host's and the engines' calls, in the order they happened.
class CallRecord {
public:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    Log calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    mutable std::mutex lock_;
    Log calls_;
};

// An engine whose counters and shared session are scripted. `hold` makes trafficSnapshot and
// businessHysteriaSession wait until it is resumed, after signalling `entered`.
class ScriptedEngine final : public RecoveryEngine {
public:
    ScriptedEngine(std::string name, std::shared_ptr<CallRecord> record, std::shared_ptr<DiagnosticWitness> witness)
        : name(std::move(name)), record_(std::move(record)), witness_(std::move(witness)) {}

    rt::Awaitable<void> input(Bytes) override { co_return; }
    rt::Awaitable<std::optional<TransitSnapshot>> trafficSnapshot() override {
        co_await pause();
        co_return traffic;
    }
    rt::Awaitable<std::shared_ptr<HysteriaSession>> businessHysteriaSession() override {
        co_await pause();
        if (sessionError) std::rethrow_exception(sessionError);
        co_return session;
    }
    rt::Awaitable<void> start() override {
        record_->add(name + " start");
        if (emitOnStart && output) output(*emitOnStart);
        co_await pause(startHold);
        if (startError) std::rethrow_exception(startError);
    }
    rt::Awaitable<void> startForBusiness() override {
        record_->add(name + " startForBusiness");
        co_await pause(startHold);
        if (startError) std::rethrow_exception(startError);
    }
    rt::Awaitable<void> adoptVerified(std::shared_ptr<HysteriaSession> warm) override {
        record_->add(name + " adoptVerified");
        session = std::move(warm);
        co_return;
    }
    rt::Awaitable<std::vector<Bytes>> resetPackets() override {
        record_->add(name + " resetPackets");
        // A replaced engine still tries to write after its resets; the gate must drop it.
        co_return resets;
    }
    rt::Awaitable<void> stop() override {
        record_->add(name + " stop");
        co_return;
    }
    std::shared_ptr<DiagnosticWitness> witness() const override { return witness_; }

    const std::string name;
    std::optional<TransitSnapshot> traffic;
    std::shared_ptr<HysteriaSession> session;
    std::exception_ptr sessionError;
    std::optional<rt::OneShot<>> hold;
    rt::OneShot<> entered;
    std::exception_ptr startError;
    std::optional<rt::OneShot<>> startHold;
    std::vector<Bytes> resets;
    std::optional<Bytes> emitOnStart;  // written before the engine is committed: the gate must drop it
    // What the factory gave it.
    PacketOutput output;
    std::function<void()> failure;

private:
    rt::Awaitable<void> pause() { co_await pause(hold); }
    rt::Awaitable<void> pause(const std::optional<rt::OneShot<>>& until) {
        entered.resume();
        if (until) co_await until->wait();
    }

    std::shared_ptr<CallRecord> record_;
    std::shared_ptr<DiagnosticWitness> witness_;
};

// The code of how `work` ends (see Support/ThrownCode.hpp), awaited inside a test's coroutine.
template <class T>
rt::Awaitable<std::string> endCode(rt::Awaitable<T> work) {
    std::exception_ptr error;
    try {
        co_await std::move(work);
    } catch (...) {
        error = std::current_exception();
    }
    co_return testsupport::codeOf(error);
}

class RuntimeUnderTest final : public NativeRecoveryRuntime {
public:
    using NativeRecoveryRuntime::NativeRecoveryRuntime;
    using NativeRecoveryRuntime::publish;

    // An engine admitted in a new generation, as an activation's commit leaves it.
    void install(std::shared_ptr<RecoveryEngine> engine, TunnelCandidate candidate) {
        epoch_ = Uuid::random();
        admit(std::move(engine), std::move(candidate), nextGeneration());
    }
    rt::Awaitable<Uuid> activateNow(ActivationRequest request) {
        auto body = [this, request = std::move(request)]() mutable { return activate(std::move(request)); };
        co_return co_await onRuntime(std::move(body));
    }
    using NativeRecoveryRuntime::ActivationRequest;
    std::optional<double> retryAt() const { return originalRetryAt_; }
    std::optional<std::string> failed() const { return failedID_; }
    bool lost() const { return transportLost_; }
    const Measure& measureCandidate() const { return measureCandidate_; }
    const PeriodicProbe& periodicProbe() const { return periodicProbe_; }
    const Options& hostOptions() const { return host_; }
    const std::set<std::string>& catalogue() const { return catalogueIDs_; }
    std::int64_t catalogueRevision() const { return catalogueRevision_; }
    double retryAfter() const { return retryAfter_; }
    bool electing() const { return election_.has_value(); }
    std::optional<double> outageSince() const { return healthPolicy_.unavailableSince; }
    bool online() const { return physicalOnline_; }
    // On the strand: the line in use is declared failed and an election starts, as the health check would.
    rt::Awaitable<void> electNow() {
        auto body = [this]() -> rt::Awaitable<void> {
            outage(epoch_, GuardEvent::healthFailed);
            co_await recover(std::nullopt);
        };
        co_await onRuntime(std::move(body));
    }

    // Counts the health checks (the monitor's, kickRecovery's, pathChanged's) and runs them.
    rt::Awaitable<void> checkHealth() override {
        ++healthChecks;
        co_await NativeRecoveryRuntime::checkHealth();
    }
    int healthChecks = 0;
};

inline TunnelCandidate line(std::string id, std::string protocol = "vless", std::string mode = "global") {
    TunnelCandidate candidate;
    candidate.id = std::move(id);
    candidate.groupID = "g";
    candidate.profile.mtu = 1400;
    candidate.profile.peer.protocol = std::move(protocol);
    candidate.profile.peer.host = "10.20.0.1";
    candidate.profile.peer.port = 443;
    candidate.profile.peer.credential = "5783a3e7-e373-51cd-8642-c83782b807c5";
    candidate.profile.peer.options["sni"] = "line.example";
    candidate.profile.route.mode = std::move(mode);
    return candidate;
}

struct RecoveryRig {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 0, .timeSource = clock}};
    std::shared_ptr<CallRecord> record = std::make_shared<CallRecord>();
    TunnelPlan plan;
    std::vector<RuntimeStatus> persisted;
    std::vector<TunnelPlan> plansStored;
    std::vector<Bytes> emitted;
    bool captureFails = false;
    // Every engine the factory built, in order; `scriptEngine` sets each up before it is handed over.
    std::vector<std::shared_ptr<ScriptedEngine>> engines;
    std::function<void(ScriptedEngine&)> scriptEngine;
    std::shared_ptr<ProxyReadActivity> activity;
    bool persistFails = false;
    bool releaseFails = false;
    RecoveryInjections injections;

    RecoveryRig() {
        plan.selectedID = "a";
        plan.candidates = {line("a"), line("b", "hysteria2")};
        plan.candidates[1].profile.peer.host = "10.20.0.2";
        activity = ProxyReadActivity::create(runtime);
        injections.persistPlan = [this](const TunnelPlan& stored) { plansStored.push_back(stored); };
    }

    RecoveryRuntime::Options options() {
        RecoveryRuntime::Options options;
        options.plan = plan;
        options.emit = [this](ByteView packet) { emitted.emplace_back(packet.begin(), packet.end()); };
        options.activity = activity;
        options.persist = [this](const RuntimeStatus& status) {
            if (persistFails) throw std::runtime_error("disk full");
            persisted.push_back(status);
        };
        options.routes = [this](bool capture) -> rt::Awaitable<void> {
            record->add(capture ? "routes true" : "routes false");
            if (!capture && releaseFails) throw std::runtime_error("release failed");
            if (capture && captureFails) throw GuardError::server("CAPTURE_FAILED");
            co_return;
        };
        options.retireProxyFlows = [this]() -> rt::Awaitable<void> {
            record->add("retire");
            co_return;
        };
        options.factory = [this](const TunnelProfile& profile, PacketOutput output, std::function<void()> failure) {
            record->add("factory " + profile.peer.host);
            auto engine = engineNamed("engine" + std::to_string(engines.size()));
            engine->output = std::move(output);
            engine->failure = std::move(failure);
            if (scriptEngine) scriptEngine(*engine);
            engines.push_back(engine);
            return engine;
        };
        return options;
    }
    std::shared_ptr<RuntimeUnderTest> make() {
        return std::make_shared<RuntimeUnderTest>(runtime.executor(), options(), injections);
    }
    template <class Work>
    auto block(Work&& work) {
        return rt::blockOn(runtime, std::forward<Work>(work));
    }
    std::shared_ptr<ScriptedEngine> engineNamed(const std::string& name) {
        return std::make_shared<ScriptedEngine>(name, record, DiagnosticWitness::create(runtime.executor(), clock));
    }
    // Runs the synchronous `work` on the runtime's strand and returns its result.
    template <class Work>
    auto onStrand(RuntimeUnderTest& target, Work work) {
        using Result = decltype(work());
        auto body = [&work]() -> rt::Awaitable<Result> { co_return work(); };
        return block(target.onRuntime(std::move(body)));
    }
    std::shared_ptr<ScriptedEngine> admit(RuntimeUnderTest& target, const std::string& id,
                                          const std::string& name = "engine") {
        auto engine = engineNamed(name);
        TunnelCandidate candidate = *plan.candidate(id);
        onStrand(target, [&] { target.install(engine, candidate); });
        return engine;
    }
    Log log() const { return record->calls(); }
    // Inside a test's coroutine: until engine `i` was built and entered its start (or a held call).
    rt::Awaitable<void> engineEntered(std::size_t i) {
        while (engines.size() <= i)
            co_await rt::sleepFor(std::chrono::milliseconds(0));
        co_await engines[i]->entered.wait();
    }
};

// Lines "a", "b", ... at 10.20.0.1, 10.20.0.2, ..., all in group "g" and automatic, whose probes (the activation's,
// the election's measurement and the periodic health probe) follow a script per line, on the manual clock: the
// default clock of the runtime is the manual one.
//
//     LinesRig rig(3);
//     rig.script["b"] = {.error = lineDown()};          // every probe of b fails at once
//     rig.script["c"] = {.latency = 40, .seconds = 2};  // c answers after two seconds
//     auto runtime = rig.make();
//     rig.block(runtime->start(false, true));
//     rig.tick(10);                                      // ten monitor periods
struct LinesRig : RecoveryRig {
    struct Script {
        double latency = 20;
        std::exception_ptr error;
        double seconds = 0;  // how long the probe takes
        // The periodic health probe's own answer, when it differs.
        std::optional<double> periodicLatency;
        std::exception_ptr periodicError;
        bool periodicDiffers = false;
    };
    struct Probe {
        std::string line;
        double at;  // monotonic seconds when it began
        bool periodic;
    };
    std::map<std::string, Script> script;
    std::vector<Probe> probeLog;
    int inFlight = 0;
    int maxInFlight = 0;
    int cancelled = 0;
    std::function<void(const std::string& line)> duringProbe;

    explicit LinesRig(std::size_t count = 2) {
        plan.candidates.clear();
        for (std::size_t i = 0; i < count; ++i) {
            TunnelCandidate candidate = line(std::string(1, static_cast<char>('a' + i)));
            candidate.profile.peer.host = "10.20.0." + std::to_string(i + 1);
            plan.candidates.push_back(candidate);
        }
        injections.probe = [this](TunnelProfile profile) { return answer(profile, false); };
        injections.periodicProbe = [this](TunnelProfile profile, double) { return answer(profile, true); };
    }
    static std::string lineOf(const TunnelProfile& profile) {
        return std::string(1, static_cast<char>('a' + std::stoi(profile.peer.host.substr(8)) - 1));
    }
    rt::Awaitable<double> answer(TunnelProfile profile, bool periodic) {
        std::string name = lineOf(profile);
        if (duringProbe) duringProbe(name);
        Script step = script[name];
        probeLog.push_back({name, seconds(), periodic});
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        struct Leave {
            int& count;
            ~Leave() { --count; }
        } leave{inFlight};
        if (step.seconds > 0) {
            try {
                co_await rt::sleepFor(
                    std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(step.seconds)));
            } catch (const rt::CancellationError&) {
                ++cancelled;
                throw;
            }
        }
        if (periodic && step.periodicDiffers) {
            if (step.periodicError) std::rethrow_exception(step.periodicError);
            co_return step.periodicLatency.value_or(step.latency);
        }
        if (step.error) std::rethrow_exception(step.error);
        co_return step.latency;
    }
    // The periodic probe of `name` fails with `error` (the activation's probe and the measurement keep theirs).
    void periodicFails(const std::string& name, std::exception_ptr error) {
        script[name].periodicDiffers = true;
        script[name].periodicError = std::move(error);
    }
    double seconds() const {
        return std::chrono::duration<double>(clock->now(rt::ClockKind::monotonic).sinceOrigin).count();
    }
    void settle() { runtime.ioContext().poll(); }
    // `n` periods of one second, each followed by everything it made ready.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            clock->advance(std::chrono::seconds(1));
            settle();
        }
    }
    // Starts `work` on the test's runtime and runs what it makes ready.
    template <class Work>
    rt::Task<> launch(Work work) {
        auto task = rt::spawn(runtime.executor(), std::move(work));
        settle();
        return task;
    }
    // The start times of the probes of `name` (periodic ones or the others).
    std::vector<double> probesOf(const std::string& name, bool periodic) const {
        std::vector<double> times;
        for (const Probe& probe : probeLog)
            if (probe.line == name && probe.periodic == periodic) times.push_back(probe.at);
        return times;
    }
    std::size_t count(const std::string& call) const {
        Log calls = log();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

inline std::exception_ptr lineDown() { return std::make_exception_ptr(GuardError::server("LINE_DOWN")); }

inline bool hasEvent(const RuntimeStatus& status, GuardEvent code) {
    return std::any_of(status.events.begin(), status.events.end(),
                       [code](const DiagnosticEvent& event) { return event.code == code; });
}

inline RuntimeUnderTest::ActivationRequest lineNamed(std::string id) {
    RuntimeUnderTest::ActivationRequest request;
    request.id = std::move(id);
    return request;
}

// A rig whose probe answers `latency`, or fails with `probeError` when set, on a clock the test sets.
struct ActivationRig : RecoveryRig {
    double now = 0;
    double latency = 35;
    std::exception_ptr probeError;
    int probes = 0;
    // Runs inside the probe, on the runtime's strand (a scripted recovery meanwhile, a proxied read).
    std::function<void()> duringProbe;
    ActivationRig() {
        injections.clock = [this] { return now; };
        injections.probe = [this](TunnelProfile) -> rt::Awaitable<double> {
            ++probes;
            if (duringProbe) duringProbe();
            if (probeError) std::rethrow_exception(probeError);
            co_return latency;
        };
    }
    Uuid activate(RuntimeUnderTest& runtime, RuntimeUnderTest::ActivationRequest request) {
        return block(runtime.activateNow(std::move(request)));
    }
};

}  // namespace tovek::recoverytest
