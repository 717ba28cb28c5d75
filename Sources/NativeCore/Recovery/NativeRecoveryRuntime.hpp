#pragma once

// The recovery runtime of one core session: the host's RecoveryRuntime (CoreServices.hpp) over the real packet
// engine. It owns the running engine, the published status and, as they land, the health monitor, the outage
// decisions and the elections of another line.
//
//     auto runtime = std::make_shared<NativeRecoveryRuntime>(executor, std::move(options), RecoveryInjections{});
//     RuntimeStatus status = co_await runtime->snapshot();
//     co_await runtime->stop(true);                      // always ends in `stopped`
//
// Every field is touched only on the runtime's strand. Every awaiting operation remembers `epoch` (and the
// revisions it depends on) and ends without effect when one changed while it was suspended.
//
// Clocks: all outage, idle and election timing reads `clock` (monotonic seconds; by default the current task's
// monotonic clock, which stands still while the machine sleeps), so a stepped wall clock never delays or
// hastens a decision; only the status dates read the wall clock (the time source's wallNow()).

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Trace/TraceKinds.hpp"
#include "NativeCore/Recovery/CandidateMeasurement.hpp"
#include "NativeCore/Recovery/CaptureGate.hpp"
#include "NativeCore/Services/CoreServices.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The runtime's injection points that the core host leaves at their defaults; tests replace them.
struct RecoveryInjections {
    // Stores a plan the runtime changed; default: nothing.
    std::function<void(const TunnelPlan&)> persistPlan;
    // Monotonic seconds; default: the current task's monotonic clock.
    std::function<double()> clock;
    // Fresh candidates for an election; default: none.
    std::function<rt::Awaitable<std::vector<TunnelCandidate>>(TunnelPlan)> refresh;
    // One latency probe of a line, milliseconds. Given, it also measures election candidates (with no warm
    // session) and serves as the periodic probe (its time-out ignored).
    std::function<rt::Awaitable<double>(TunnelProfile)> probe;
    // The periodic health probe with its time-out in seconds, milliseconds.
    std::function<rt::Awaitable<double>(TunnelProfile, double)> periodicProbe;
};

class NativeRecoveryRuntime : public RecoveryRuntime, public std::enable_shared_from_this<NativeRecoveryRuntime> {
public:
    // Seconds allowed to the default probe and to a warm measurement.
    static constexpr double probeTimeout = ConnectionHealthPolicy::probeTimeout;

    using Probe = std::function<rt::Awaitable<double>(TunnelProfile)>;
    using PeriodicProbe = std::function<rt::Awaitable<double>(TunnelProfile, double)>;
    using Measure = std::function<rt::Awaitable<std::shared_ptr<CandidateMeasurement>>(TunnelProfile)>;

    // Throws the plan's validation error (and builds nothing) for a plan that does not validate. Nothing is
    // published or persisted here: the status is `previous` (or a fresh one) in phase starting, with
    // requiresManualResume false.
    NativeRecoveryRuntime(const rt::any_io_executor& executor, Options options, RecoveryInjections injections = {});
    ~NativeRecoveryRuntime() override = default;

    // The default probe: an "http-connect" line's exit check (asking the context's exit echo), else the line
    // measurement, each within 10 s.
    static rt::Awaitable<double> defaultProbe(TunnelProfile profile, HostContext context);
    static Probe defaultProbe(HostContext context);
    // The default periodic probe: the line measurement against `resolvers` within `timeout` seconds, bound to the
    // interfaces `selection` chooses.
    static rt::Awaitable<double> defaultPeriodicProbe(TunnelProfile profile, double timeout, PublicResolvers resolvers,
                                                      PhysicalSelectionPtr selection);
    // The measurement of an election candidate: through `probe` when one was injected or the line is not
    // Hysteria 2; else through a warm session opened on `executor`, which the measurement keeps, within 10 s
    // ("PROBE_TIMEOUT"; a failed measurement closes its session), which trusts what the engine's own session
    // would (the fixture certificate in `trust` for the fixture host) and measures against `resolvers`. A peer
    // port outside 1 to 65535 is GuardError.invalidProfile before any session.
    static Measure measurement(Probe injected, Probe probe, rt::any_io_executor executor,
                               std::shared_ptr<const LocalFixtureTrust> trust, PublicResolvers resolvers,
                               PhysicalSelectionPtr selection);
    // The engine factory without the host: no China rules (a "rules" line is GuardError.missingRules), no meter,
    // no witness, `activity` as the engine's proxied-read watchdog, the context's fixture trust, gateway options
    // and public resolvers.
    static std::function<std::shared_ptr<RecoveryEngine>(const TunnelProfile&, PacketOutput, std::function<void()>)>
    defaultFactory(rt::any_io_executor executor, std::shared_ptr<ProxyReadActivity> activity, HostContext context);

    // Whether an activation failure may be retried on another line: false for an authentication failure and
    // for GuardError unsupportedProtocol, invalidProfile, invalidCredentials, sessionExpired and missingRules.
    static bool isRetryableStartupError(const std::exception_ptr& error);
    // Whether the user must act before the line can work: "LOCAL_NETWORK_PERMISSION_REQUIRED" (whatever error
    // carries it) and the same five GuardError cases.
    static bool requiresLocalAction(const std::exception_ptr& error);

    // On its strand.
    bool captured() const override { return captured_; }
    std::optional<TunnelCandidate> activeCandidate() const override { return activeCandidate_; }
    std::shared_ptr<RecoveryEngine> engine() const override { return engine_; }
    bool sleepSuspended() const override { return sleepSuspended_; }
    bool monitoring() const override { return monitoring_; }
    // The active line's profile while captured.
    std::optional<TunnelProfile> connectedProfile() const override;
    std::shared_ptr<DiagnosticWitness> activeWitness() const override;
    // (Re)starts the health monitor: one health check per monitor period, the first one period from now, never
    // two at once; it holds the runtime weakly and ends only when cancelled (stop, or the next startMonitor).
    void startMonitor() override;
    // The published status as it stands, without the snapshot's generation, revision and route mode.
    const RuntimeStatus& status() const { return state_; }
    bool storageBlocked() const { return storageBlocked_; }
    const TunnelPlan& plan() const { return plan_; }
    Uuid epoch() const { return epoch_; }
    // The engine the captured traffic belongs to, for the utun reader and the engines' packet outputs; any
    // thread.
    const std::shared_ptr<CaptureGate>& captureGate() const { return gate_; }

    // The status with the engine's counters (dropped when the engine was replaced while they were read), the
    // current epoch as connectionGeneration, the path revision and the active line's route mode.
    rt::Awaitable<RuntimeStatus> snapshot() override;
    rt::Awaitable<std::shared_ptr<HysteriaSession>> sharedHysteriaSession(TunnelProfile matching) override;
    // Activates the plan's selected line (admitted before its probe unless something is captured already, the
    // plan wants it validated first, or it is a temporary exit) and verifies a line so admitted. Throws the
    // activation's error, "RUNTIME_PERSIST_FAILED" when the status could not be stored, a cancellation when a
    // newer activation or a stop overtook it, and the verification's errors. With `manualResume` it first clears
    // what blocks recovery and records `manualResume` for the next publication.
    rt::Awaitable<void> start(bool manualResume, bool monitoring) override;

    // Cancels every task of the runtime, drops the engine, releases the capture, publishes `stopped` and stops
    // the engine. Never fails, and ends in phase stopped even when the status cannot be stored.
    rt::Awaitable<void> stop(bool intentional) override;

    // The physical path is gone (or about to be rebuilt): the election is cancelled, the business-read handler
    // unbound, the path generation moves on and the outage and idle times restart. On the strand.
    void networkUnavailable() override;
    // A (new) path is usable: online again in a new path generation with the handler rebound, `pathChanged`
    // recorded, and a health check at once while nothing is captured.
    rt::Awaitable<void> pathChanged() override;
    // Unless stopped: remembers the sleep and goes offline as networkUnavailable. On the strand.
    void suspendForSleep() override;
    void clearSleepSuspended() override { sleepSuspended_ = false; }
    // Merges a new catalogue into the plan without switching (the selected line stays, not automatic, when the
    // catalogue lacks it). GuardError.invalidProfile for a candidate whose MTU or route differs from the running
    // plan's; the plan's validation and persistPlan errors. All or nothing. On the strand.
    void updateCatalogue(std::vector<TunnelCandidate> candidates) override;
    // The user's resume: GuardError.busy unless recovering, else a manual-resume start.
    rt::Awaitable<void> resume() override;
    // The user's line: switches to `id` (after installing `replacement`, which must keep the policy, the MTU and
    // the route). Succeeds only when that line carries the traffic at the end; otherwise GuardError.server with
    // the recorded failure. GuardError.busy unless connected or recovering.
    rt::Awaitable<void> selectNode(std::string id, std::optional<TunnelPlan> replacement) override;

protected:
    // What one activation is asked to do (its callers: start and resume, the health check's retry of the selected
    // line and reconnect of the active one, an election's switch, a user's selection).
    struct ActivationRequest {
        std::string id;
        // Admit the line without a probe: the engine starts in demand mode and the commit publishes `starting`.
        bool admitBeforeProbe = false;
        // The proxied-read counter the caller saw: the activation gives up when a read succeeds, the network goes
        // offline, or the path or catalogue moves; also the commit's expected counter.
        std::optional<std::uint64_t> preserveActivity;
        bool requireNoBusinessFailures = false;
        std::optional<ProxyReadActivity::FailureBatch> batch;
        // An election's measurement of this line: its latency stands for the probe, its warm session becomes the
        // engine's shared one.
        std::shared_ptr<CandidateMeasurement> verified;
        // Keep the running engine when the line is the active one, unchanged, and its transport was not lost.
        bool keepVerifiedEngine = false;
    };
    // Puts a line into service: probes it (or not), builds and starts its engine, installs the capture on a first
    // activation, commits the selection in the watchdog, makes the engine current and publishes, then resets the
    // replaced engine's TCP flows and stops it. Returns the epoch after the call: the new one after a commit, the
    // old one after the keep path or a recorded first-activation failure. GuardError.busy while another runs or
    // for an id the plan lacks; a cancellation when superseded; a failed switch's error; a recording's publish
    // error. On the strand.
    rt::Awaitable<Uuid> activate(ActivationRequest request);
    // Probes the line admitted by activation `activation` once and publishes the outcome. A failure that needs the
    // user (credentials, profile, rules, local network permission) tears the line down and waits for a manual
    // resume; any other leaves the line admitted for the health checks to judge. On the strand.
    rt::Awaitable<void> verifySelected(Uuid activation);

    using FailureBatch = ProxyReadActivity::FailureBatch;
    using Winner = std::optional<std::pair<std::string, std::shared_ptr<CandidateMeasurement>>>;

    // One health check: of the captured line (reads seen, idle gate, probe, outage decision), or, with nothing
    // captured, the timed retry of the selected line and the hand-over to an election. Never two at once; the
    // monitor awaits it on the strand. Virtual only so that tests can count the checks.
    virtual rt::Awaitable<void> checkHealth();
    // A detected failure: marks the failing line and publishes recovering with `event`. Ignored for a stale
    // token, or while nothing is captured outside starting.
    void outage(const std::optional<Uuid>& token, GuardEvent event);
    // An automatic election may start now.
    bool canRecover() const;
    // With the monitor on, recovery possible and nothing captured: one health check at once.
    void kickRecovery();

    // Starts an election (none while one runs or an activation does; without a batch only when recovery is
    // possible, a failed line is known and no business request waits) and awaits its end.
    rt::Awaitable<void> recover(std::optional<FailureBatch> batch);
    // The body of election `id`, based on the proxied-read counter `sequence`.
    rt::Awaitable<void> runElection(Uuid id, std::uint64_t sequence, std::optional<FailureBatch> batch);
    // Measures at most three candidates at a time, in order; the first acceptable measurement wins (a NaN,
    // infinite or negative latency is a failure) and the rest are cancelled and awaited.
    rt::Awaitable<Winner> measured(std::vector<TunnelCandidate> candidates);
    // Cancels the running election and removes its recovery-read handler.
    void cancelElection();

    // Rechecks the line a business-read batch blamed until the batch's recheckAfter: true when it is still
    // failed, false (after the call-off) when it answered or its failures were not its fault.
    rt::Awaitable<bool> originalStillFailed(Uuid id, FailureBatch batch, TunnelCandidate selected);
    // The line in use answered during election `id`: calls the election off and returns to connected.
    void originalResponded(const Uuid& id);

    // The engine's report that its shared transport ended: marks it lost while its generation is current.
    void transportEnded(const Uuid& token);
    // The business-read threshold handler for the generation `token` (none under the policy off): each batch
    // hops onto the strand in a task of its own, under the attempt trace current now.
    ProxyReadActivity::ThresholdHandler requestThresholdHandler(const Uuid& token);
    // A business-read batch: starts a recovery from it, or drops it when it is stale or recovery is not allowed.
    rt::Awaitable<void> businessThreshold(Uuid token, std::int64_t path, FailureBatch batch);

    // Publishes a phase change: records the event, stores the status through `persist`. A store that fails
    // blocks recovery (storageBlocked, requiresManualResume) and turns the phase into recovering, except for
    // stopped, which always stays; its error is rethrown.
    void publish(RuntimePhase phase, GuardEvent event);
    // Records an event in the status at the wall-clock date, without publishing it.
    void record(GuardEvent event);
    // The wall-clock date of the time source, for the status dates.
    static Date wallDate();
    double clockNow() const { return clock_(); }
    // A new engine generation, whose packet output the gate admits once that engine is committed.
    std::uint64_t nextGeneration() { return ++generations_; }
    // The engine of `candidate`, built for `generation`, carries the host's traffic: the state change of an
    // activation's commit, opening the gate for it.
    void admit(std::shared_ptr<RecoveryEngine> engine, TunnelCandidate candidate, std::uint64_t generation);
    // Drops the capture: the gate closes, and the engine is taken out and returned for the caller to stop.
    std::shared_ptr<RecoveryEngine> dropCapture();

    // Injected operations and defaults.
    Options host_;
    std::function<void(const TunnelPlan&)> persistPlan_;
    std::function<double()> clock_;
    std::function<rt::Awaitable<std::vector<TunnelCandidate>>(TunnelPlan)> refresh_;
    Probe probe_;
    Measure measureCandidate_;
    PeriodicProbe periodicProbe_;

    // Connection state.
    TunnelPlan plan_;
    std::optional<TunnelCandidate> activeCandidate_;
    std::optional<TunnelCandidate> startingCandidate_;
    std::optional<rt::Task<std::optional<std::vector<TunnelCandidate>>>> refreshTask_;
    bool storageBlocked_ = false;
    bool monitoring_ = false;
    bool healthChecking_ = false;
    std::int64_t businessRevision_ = 0;
    bool captured_ = false;
    bool physicalOnline_ = true;
    std::int64_t pathRevision_ = 0;
    std::set<std::string> catalogueIDs_;
    std::int64_t catalogueRevision_ = 0;
    std::optional<double> originalRetryAt_;  // seconds of clock_
    double originalRetryDelay_ = 1.0;
    bool transportLost_ = false;
    std::uint64_t lastActivity_ = 0;
    double idleSince_ = 0;  // seconds of clock_
    ConnectionHealthPolicy healthPolicy_;
    bool sleepSuspended_ = false;
    std::optional<std::string> recoveryGroup_;
    std::optional<std::string> failedEndpoint_;
    bool permitRecovery_ = true;
    RuntimeStatus state_;
    std::shared_ptr<RecoveryEngine> engine_;
    std::shared_ptr<CaptureGate> gate_ = std::make_shared<CaptureGate>();
    std::uint64_t generations_ = 0;
    Uuid epoch_;
    std::optional<rt::Task<>> timer_;
    std::optional<rt::Task<>> immediateTask_;
    struct Election {
        Uuid id;
        rt::Task<> task;
    };
    std::optional<Election> election_;
    std::optional<Uuid> activation_;
    std::optional<std::string> failedID_;
    // No election before this reading of clock_. Monotonic seconds rather than a date, so that a wall clock
    // stepped back (time sync after wake, the user) cannot hold failover off; minus infinity is "long ago".
    double retryAfter_ = -std::numeric_limits<double>::infinity();

    bool changing() const { return activation_.has_value(); }
    // Starts `work` in a task of its own from the executor's queue, never inline: for the watchdog's callbacks,
    // which run with its lock held (a task started inline would call back into it).
    template <class Work>
    static void detachLater(const rt::any_io_executor& executor, Work work) {
        boost::asio::post(executor,
                          [executor, work = std::move(work)]() mutable { rt::detach(executor, std::move(work)); });
    }
    std::uint64_t readSequence() const { return host_.activity ? host_.activity->sequence() : 0; }

private:
    struct Attempt;
    rt::Awaitable<Uuid> activationFailed(const Attempt& attempt, std::exception_ptr error, TraceStep step,
                                         std::int64_t stageStart, bool captureStage,
                                         std::shared_ptr<RecoveryEngine> built);
    void recordFirstFailure(const Attempt& attempt, const std::exception_ptr& error, bool captureStage);
    // The verification's answer to a failed probe; rethrows what must reach start's caller.
    rt::Awaitable<void> verificationFailed(Uuid activation, std::exception_ptr error, std::uint64_t sequence,
                                           std::int64_t since);
    void recordVerificationFailure(const std::exception_ptr& error, std::int64_t since);
    // The rest of a check whose probe failed with `error`; `sequence` is the counter read before the probe.
    struct Check;
    rt::Awaitable<void> healthFailed(const Check& check, std::exception_ptr error);
    rt::Awaitable<void> disconnect(const Check& check, std::exception_ptr error, ConnectionHealthPolicy::Failure kind);
    rt::Awaitable<void> checkUncaptured();
    // A candidate keeps what the running session depends on: the MTU and the route of the plan's first line.
    bool fitsSession(const TunnelCandidate& candidate) const;
};

}  // namespace tovek
