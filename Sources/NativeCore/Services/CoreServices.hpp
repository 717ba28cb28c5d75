#pragma once

// What the core host needs of the three parts of a connection it does not build itself: the packet engine of
// a line, the loopback HTTP proxy of system proxy mode (and the relay of a temporary exit built on it), and the
// line-recovery runtime that activates lines and owns the engine. The host takes their factories at
// construction (CoreFactories), so its commands run the same against the real parts and against scripted ones.
//
// The runtime and the proxy are actors: their members marked "on its strand" are synchronous and may be called
// only from a body run through onRuntime / onProxy, which is where the host reads several of them at once:
//
//     auto read = [runtime] { return runtime->captured() ? runtime->engine() : nullptr; };
//     std::shared_ptr<RecoveryEngine> engine = co_await runtime->onRuntime(read);
//
// Their asynchronous members hop onto the strand themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Transit/TransitSnapshot.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class CaptureGate;
class DiagnosticWitness;
class HysteriaSession;
class ProcessTrafficMeter;
class ProxyReadActivity;
class TransitRecorder;

// Writes one IP packet towards the Mac (the utun). Called from the engine's strand; never blocks for long.
using PacketOutput = std::function<void(ByteView packet)>;

// The packet engine of one line, as the recovery runtime runs it.
class RecoveryEngine {
public:
    virtual ~RecoveryEngine() = default;
    // One IP packet read from the utun, without its frame header.
    virtual rt::Awaitable<void> input(Bytes packet) = 0;
    // The packets of one read batch, admitted in order in one visit of the engine.
    virtual rt::Awaitable<void> input(std::vector<Bytes> packets) {
        for (auto& packet : packets)
            co_await input(std::move(packet));
    }
    // The batch form of a reader that reads into lent buffers: admits the packets as input() does (an empty
    // buffer is a buffer the reader did not fill, no packet) and returns the vector holding buffers to read the
    // next batch into (the engine's own, their capacity reserved), so a steady read allocates nothing. An engine
    // without buffers of its own returns none.
    virtual rt::Awaitable<std::vector<Bytes>> inputBatch(std::vector<Bytes> packets) {
        std::erase_if(packets, [](const Bytes& packet) { return packet.empty(); });
        co_await input(std::move(packets));
        co_return std::vector<Bytes>{};
    }
    // Arms the engine's housekeeping (and, on a Hysteria 2 line, opens the shared session first; its error
    // comes back and nothing is armed). Packets are admitted from construction on, started or not.
    virtual rt::Awaitable<void> start() { co_return; }
    // Before a line switch: marks the engine stopped and returns a reset for each of its TCP connections, for
    // the caller to write to the utun before stop(). Nothing is emitted and no flow is stopped here.
    virtual rt::Awaitable<std::vector<Bytes>> resetPackets() { co_return std::vector<Bytes>{}; }
    // The physical network path changed: what the engine keeps open for itself over the old path (not the flows,
    // which are the applications') goes, to be opened again over the new one.
    virtual rt::Awaitable<void> physicalPathChanged() { co_return; }
    // start() for an activation that admits traffic before probing: the shared session opens at the first borrow.
    virtual rt::Awaitable<void> startForBusiness() { co_await start(); }
    // The line's shared Hysteria 2 session, re-confirmed or newly opened; a cancellation error on any other line
    // and once stopped.
    virtual rt::Awaitable<std::shared_ptr<HysteriaSession>> businessHysteriaSession() {
        throw rt::CancellationError{};
        co_return nullptr;
    }
    // The shared session as it is, without opening or re-confirming one; none once stopped.
    virtual rt::Awaitable<std::shared_ptr<HysteriaSession>> proxyHysteriaSession() { co_return nullptr; }
    // A session the caller verified becomes the shared one (before start, on a fresh engine).
    virtual rt::Awaitable<void> adoptVerified(std::shared_ptr<HysteriaSession> session) {
        (void)session;
        co_return;
    }
    // The engine's counters; none for an engine without them.
    virtual rt::Awaitable<std::optional<TransitSnapshot>> trafficSnapshot() { co_return std::nullopt; }
    // Stops the engine with all its flows and sessions. Never fails; a second call does nothing.
    virtual rt::Awaitable<void> stop() = 0;
    // The engine's own witness of a diagnostic round.
    virtual std::shared_ptr<DiagnosticWitness> witness() const = 0;
};

// What an engine for a line is built from.
struct EngineRequest {
    TunnelProfile profile;
    std::optional<ChinaRules> rules;
    PacketOutput emit;
    // The device behind `emit` cuts a TCP packet longer than the MTU into segments of the MTU (its TSO is on),
    // so the flows may hand it up to 64 KiB of download in one packet.
    bool largeSegments = false;
    std::function<void()> failure;
    std::shared_ptr<ProcessTrafficMeter> processUsage;
    std::shared_ptr<ProxyReadActivity> proxyActivity;
    std::shared_ptr<DiagnosticWitness> witness;
};
// Builds an engine; throws for a profile this client cannot run, and GuardError.missingRules for a line whose
// route mode is "rules" without China rules.
using EngineFactory = std::function<std::shared_ptr<RecoveryEngine>(EngineRequest request)>;

// The running connection: activates the selected line, watches its health and switches lines.
class RecoveryRuntime : public rt::Actor {
    // Actor: an implementation's state is touched only on its strand.
public:
    // The host's answers to the runtime's needs. The clock (system uptime), the catalogue refresh (no
    // candidates), the plan persistence (nothing) and the probes (none) keep the runtime's defaults.
    struct Options {
        TunnelPlan plan;
        std::optional<RuntimeStatus> previous;
        PacketOutput emit;
        std::function<void(const RuntimeStatus&)> persist;
        // true: capture the host network for the activated line; false: release it after the engine was
        // dropped. Its error returns to the runtime.
        std::function<rt::Awaitable<void>(bool capture)> routes;
        std::function<rt::Awaitable<void>()> retireProxyFlows;
        bool permitRecovery = true;
        double retryInterval = 30.0;  // seconds
        rt::Duration monitorInterval = std::chrono::seconds(1);
        std::shared_ptr<ProxyReadActivity> activity;
        // Builds the engine of an activated line from its profile, its packet output and its failure report.
        std::function<std::shared_ptr<RecoveryEngine>(const TunnelProfile&, PacketOutput, std::function<void()>)>
            factory;
        // The host's configured values: the exit echo of a temporary exit's check.
        HostContext context;
    };

    explicit RecoveryRuntime(const rt::any_io_executor& executor) : Actor(executor) {}
    virtual ~RecoveryRuntime() = default;

    // Runs `work` (a callable, possibly returning an awaitable) on the runtime's strand.
    template <class Work>
    auto onRuntime(Work&& work) {
        return onActor(std::forward<Work>(work));
    }

    // On its strand.
    virtual bool captured() const = 0;
    virtual std::optional<TunnelCandidate> activeCandidate() const = 0;
    virtual std::shared_ptr<RecoveryEngine> engine() const = 0;
    virtual bool sleepSuspended() const = 0;
    virtual bool monitoring() const = 0;
    virtual void startMonitor() = 0;
    virtual std::optional<TunnelProfile> connectedProfile() const = 0;
    virtual std::shared_ptr<DiagnosticWitness> activeWitness() const = 0;
    virtual void networkUnavailable() = 0;
    virtual void suspendForSleep() = 0;
    // The host's wake: clears sleepSuspended before it reports the path change.
    virtual void clearSleepSuspended() = 0;
    // Throws GuardError.invalidProfile for candidates that do not fit the running plan.
    virtual void updateCatalogue(std::vector<TunnelCandidate> candidates) = 0;

    // Any thread: the gate of the captured traffic, which the utun reader reads once per batch; none for a
    // runtime without one (the reader then asks captured() and engine() on the strand).
    virtual const std::shared_ptr<CaptureGate>& captureGate() const {
        static const std::shared_ptr<CaptureGate> none;
        return none;
    }

    // Hop onto the strand themselves.
    virtual rt::Awaitable<void> start(bool manualResume, bool monitoring) = 0;
    virtual rt::Awaitable<RuntimeStatus> snapshot() = 0;
    // Lends the engine's Hysteria 2 session to the local proxy; "HTTP_PROXY_PEER_CHANGED" or
    // "HY2_PROXY_REQUIRES_READY_CORE_SESSION" when it cannot.
    virtual rt::Awaitable<std::shared_ptr<HysteriaSession>> sharedHysteriaSession(TunnelProfile matching) = 0;
    virtual rt::Awaitable<void> pathChanged() = 0;
    // GuardError.busy unless the phase is `recovering`.
    virtual rt::Awaitable<void> resume() = 0;
    virtual rt::Awaitable<void> selectNode(std::string id, std::optional<TunnelPlan> replacement) = 0;
    virtual rt::Awaitable<void> stop(bool intentional) = 0;
};

// Builds a runtime on (a strand of) the given executor; may throw.
using RuntimeFactory =
    std::function<std::shared_ptr<RecoveryRuntime>(rt::any_io_executor executor, RecoveryRuntime::Options options)>;

// The loopback HTTP proxy of system proxy mode.
class LocalHTTPProxy : public rt::Actor {
    // Actor: an implementation's state is touched only on its strand.
public:
    struct Options {
        // Set only for a temporary exit's relay: every request goes to this gateway through the line.
        std::optional<TunnelProfile::Peer> fixedGateway;
        std::shared_ptr<DiagnosticWitness> witness;
        std::optional<ChinaRules> rules;
        std::shared_ptr<ProcessTrafficMeter> meter;
        std::shared_ptr<ProxyReadActivity> activity;
        // The engine's Hysteria 2 session for the profile; MacError.disconnected without a connection.
        std::function<rt::Awaitable<std::shared_ptr<HysteriaSession>>(TunnelProfile)> hysteriaSession;
        // The profile of the connected line; MacError.disconnected without one.
        std::function<rt::Awaitable<TunnelProfile>()> profile;
        // The session's user: only its sockets and root's are served (none: root's alone).
        std::optional<std::uint32_t> ownerUID;
    };

    explicit LocalHTTPProxy(const rt::any_io_executor& executor) : Actor(executor) {}
    virtual ~LocalHTTPProxy() = default;

    template <class Work>
    auto onProxy(Work&& work) {
        return onActor(std::forward<Work>(work));
    }

    // Starts the loopback listener; returns its port. "LOCAL_PROXY_LISTEN" or "LOCAL_PROXY_PORT".
    virtual rt::Awaitable<std::uint16_t> start() = 0;
    // Ends the connections that go through the line and keeps the direct ones.
    virtual rt::Awaitable<void> retireProxyFlows() = 0;

    // On its strand.
    virtual TransitRecorder& counts() = 0;
    virtual std::size_t connectionCount() const = 0;
    // The listener's port while it exists and is ready, else 0.
    virtual std::uint16_t diagnosticListenerPort() const = 0;
    // A new exit-family record and path epoch; pending direct lookups cancelled, the direct DNS cache cleared.
    virtual void physicalPathChanged() = 0;
    // physicalPathChanged, then every connection (direct and proxied) cancelled; the listener keeps running.
    virtual void resetConnections() = 0;
    // Cancels the listener and drops it.
    virtual void stopListener() = 0;
};

using ProxyFactory =
    std::function<std::shared_ptr<LocalHTTPProxy>(rt::any_io_executor executor, LocalHTTPProxy::Options options)>;

// The relay of a temporary exit: a loopback proxy whose fixed upstream is the exit's gateway, reached through
// the front line.
class TemporaryGatewayRelay {
public:
    virtual ~TemporaryGatewayRelay() = default;
    virtual const TunnelProfile& front() const = 0;
    virtual std::uint16_t port() const = 0;
    // On the relay proxy's strand: listener cancelled and dropped, connections reset; then the transport
    // engine (a Hysteria 2 front's own) stopped. Never fails.
    virtual rt::Awaitable<void> stop() = 0;
};

// TemporaryGatewayRelay.open: a front that is not "http-connect", a gateway that is, at a numeric address or
// the configured gateway host, else GuardError.invalidProfile.
using RelayFactory = std::function<rt::Awaitable<std::shared_ptr<TemporaryGatewayRelay>>(
    TunnelProfile front, TunnelProfile::Peer gateway, std::optional<ChinaRules> rules)>;

// The parts of a connection the host builds through. The shipped core passes the real ones; tests pass
// scripted ones.
struct CoreFactories {
    RuntimeFactory runtime;
    EngineFactory engine;
    // The executor of the data path (one thread of its own), where the engines run: the utun reader waits for
    // the device there, so a batch reaches an engine without a hop to another thread. The host's when empty.
    rt::any_io_executor dataPath;
    ProxyFactory proxy;
    RelayFactory relay;
    // The installation's configured values, which the host hands to every runtime it builds; as shipped when
    // left default.
    HostContext context;
};

}  // namespace tovek
