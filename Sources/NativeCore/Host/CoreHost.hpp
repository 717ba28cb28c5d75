#pragma once

// The request host of one application session in the core: an actor holding everything of the connection the
// session runs (utun, host network lease, recovery runtime, local proxy, traffic meter, rules, last status).
// The serve loop hands it one request at a time through handle(); the tasks and callbacks a start creates
// change it between requests, each carrying the `epoch` of the start that made it and acting only while that
// is still the host's epoch.
//
//     auto host = CoreHost::channel(std::move(channel), LeaseJournal(id), uid, runtime.executor(), environment);
//     CoreReply reply = co_await host->handle(request);
//     co_await host->stop();   // always before the host is dropped
//
// Every field is touched only on the host's strand. A host must be stopped before it is released: the
// destructor only releases the fields.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Network/Journal.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/UTunDevice.hpp"
#include "NativeCore/Metering/ProcessTrafficPublisher.hpp"
#include "NativeCore/Services/CoreServices.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class CommandRunning;
class DiagnosticWitness;
class HostNetwork;
class PhysicalMonitor;
class PhysicalPath;
class ProcessTrafficMeter;
class ProxyPreferences;
class ProxyReadActivity;
struct PinnedPlan;

// What a host is built on besides its session: the parts of a connection it builds through, and the machine it
// changes. system() is the running machine's; tests give a namespace's or scripted parts.
struct CoreHostEnvironment {
    CoreFactories factories;
    std::shared_ptr<CommandRunning> commands;
    std::shared_ptr<HostNetwork> network;
    std::shared_ptr<ProxyPreferences> proxies;
    // The physical path monitor of the host; the machine's netlink monitor when empty.
    std::function<std::shared_ptr<PhysicalMonitor>(rt::any_io_executor)> monitor;
    // The one-shot line probe of a diagnostic status; SelectedLineEvidence::probe when empty.
    std::function<rt::Awaitable<SelectedLineEvidence>(TunnelProfile)> evidenceProbe;
    // The time source of the traffic meter and the command clock; the runtime's when empty.
    std::shared_ptr<rt::TimeSource> time;
    // Refuses a start's local fixture certificate as a release build does (one refuses it whatever this says).
    bool refuseLocalFixtures = false;

    static CoreHostEnvironment system(CoreFactories factories);
};

class CoreHost : public rt::Actor, public std::enable_shared_from_this<CoreHost> {
    // Actor: its state is touched only on its strand.
public:
    // The host of a session: its channel, its journal and the application user's id.
    static std::shared_ptr<CoreHost> channel(std::unique_ptr<CoreChannel> channel, LeaseJournal journal,
                                             std::uint32_t ownerUID, rt::any_io_executor executor,
                                             CoreHostEnvironment environment);
    ~CoreHost();

    // ---- Session face (CoreHost.cpp) ----
    // One request: binds the session's attempt trace around execute() and attaches its snapshot when the
    // application's copy is older. Never throws.
    rt::Awaitable<CoreReply> handle(CoreRequest request);
    // Ends everything the host runs and gives the host network back. Never throws.
    rt::Awaitable<void> stop();
    // What the serve loop reads between requests, on the host's strand.
    rt::Awaitable<bool> wantsIdleWait();
    CoreChannel& sessionChannel() noexcept { return *channel_; }
    const LeaseJournal& journal() const noexcept { return journal_; }

    // ---- Connection callbacks (CoreHostStart.cpp) ----
    rt::Awaitable<void> started(Uuid token);
    rt::Awaitable<void> failed(Uuid token, std::string code);
    // Captures the host network for the connection under the current capture modes (on the host's strand).
    void capture(const Uuid& token);
    rt::Awaitable<TunnelProfile> proxyProfile();
    rt::Awaitable<void> readerFailed(Uuid token, std::exception_ptr error);

    // ---- Physical network, catalogue and select (CoreHostNetwork.cpp) ----
    // On the host's strand.
    void schedulePhysicalRecovery(std::shared_ptr<RecoveryRuntime> runtime, Uuid token);
    rt::Awaitable<void> prepareCatalogue(TunnelPlan plan, std::shared_ptr<RecoveryRuntime> runtime, Uuid token,
                                         Uuid generation);
    rt::Awaitable<void> releaseAndSelect(Uuid token);

    // ---- Reads for tests and the serve loop (any strand after the host's work settled) ----
    struct Inspection {
        int networkLock = -1;
        bool running = false;
        bool resumeAfterSleep = false;
        bool tunEnabled = true;
        bool systemProxyEnabled = false;
        std::optional<std::uint16_t> proxyPort;
        std::optional<Uuid> accountSession;
        std::optional<std::string> lastError;
        std::optional<std::string> utunName;
        std::map<std::string, std::string> pinnedAddresses;
        std::vector<std::string> preparedPeers;
        RuntimeStatus status;
        Uuid epoch;
        Uuid catalogueGeneration;
    };
    rt::Awaitable<Inspection> inspect();

    CoreHost(const CoreHost&) = delete;
    CoreHost& operator=(const CoreHost&) = delete;

private:
    struct Private {};

public:
    CoreHost(Private, std::unique_ptr<CoreChannel> channel, LeaseJournal journal, std::uint32_t ownerUID,
             rt::any_io_executor executor, CoreHostEnvironment environment);

private:
    // A command as execute() runs it: its trace step and start time, which a command may move on.
    struct CommandClock {
        TraceStep step = TraceStep::ipcRequest;
        std::int64_t since = 0;  // monotonic uptime in milliseconds
    };
    // What a successful command hands the reply tail besides the host's state.
    struct CommandResult {
        TraceOutcome outcome = TraceOutcome::ok;
        std::optional<std::vector<DiagnosticSocket>> diagnosticSockets;
    };

    // CoreHost.cpp: dispatch, the two tails, the commands without a connection of their own.
    static TraceStep traceStep(CoreRequest::Command command) noexcept;
    rt::Awaitable<CommandResult> dispatch(const CoreRequest& request, CommandClock& clock);
    rt::Awaitable<void> teardown();
    ProcessUsageSnapshot publishUsage(const CoreRequest& request, bool final);
    // The environment's time source, else the executor's runtime's: the meters' and the command clock's.
    const std::shared_ptr<rt::TimeSource> time_;
    rt::Awaitable<CoreReply> execute(CoreRequest request);
    void requireRunningRules(const TunnelPlan& plan) const;
    rt::Awaitable<CoreReply> replyTail(const CoreRequest& request, CommandResult result);
    rt::Awaitable<CoreReply> failureTail(const CoreRequest& request, std::exception_ptr error);
    rt::Awaitable<CommandResult> diagnosticCommand(const CoreRequest& request);
    rt::Awaitable<CommandResult> resumeCommand();
    rt::Awaitable<CommandResult> suspendCommand();
    rt::Awaitable<CommandResult> wakeCommand();
    std::int64_t uptimeMilliseconds() const;

    // CoreHostStart.cpp: start, its wiring and tasks, the tun switch.
    void checkStart(const CoreRequest& request);
    std::shared_ptr<ProxyReadActivity> configureConnection(const CoreRequest& request, PinnedPlan pinned);
    void takeNetworkLock();
    rt::Awaitable<void> selectPhysicalPath();
    TunnelPlan admitPeers(TunnelPlan pinned, bool splitDNS);
    std::vector<std::string> capturePeers(bool splitDNS) const;
    std::shared_ptr<LocalHTTPProxy> buildProxy(std::shared_ptr<ProxyReadActivity> activity);
    std::shared_ptr<RecoveryRuntime> buildRuntime(const TunnelPlan& plan, const Uuid& token,
                                                  std::shared_ptr<ProxyReadActivity> activity);
    void wireConnection(const TunnelPlan& requested, std::size_t pinnedCount, const Uuid& token);
    // The background catalogue preparation of the lines a start's or a select's pinning left out.
    void prepareInBackground(const TunnelPlan& requested, const std::shared_ptr<RecoveryRuntime>& runtime, Uuid token,
                             Uuid generation);
    // Runs `body` on the host's strand while the host exists; without the host, nothing.
    static rt::Awaitable<void> onHost(std::weak_ptr<CoreHost> host, std::function<rt::Awaitable<void>(CoreHost&)> body);
    static rt::Awaitable<void> runStartup(std::weak_ptr<CoreHost> host, std::shared_ptr<RecoveryRuntime> runtime,
                                          Uuid token, rt::any_io_executor executor);
    static rt::Awaitable<void> readUTun(std::weak_ptr<CoreHost> host, std::shared_ptr<UTunDevice> device,
                                        std::shared_ptr<RecoveryRuntime> runtime, Uuid token,
                                        rt::any_io_executor executor, std::size_t largest);
    // The split DNS's domestic resolvers, read from the installation settings by each start.
    std::vector<std::string> domesticIPv4_;
    std::vector<std::string> domesticIPv6_;
    rt::Awaitable<CommandResult> startCommand(const CoreRequest& request, CommandClock& clock);
    rt::Awaitable<CommandResult> tunCommand(const CoreRequest& request, bool previous);

    // CoreHostNetwork.cpp: catalogue, select, temporary exits, physical recovery.
    struct SelectState;
    void checkSelect(const CoreRequest& request) const;
    rt::Awaitable<void> switchLine(const TunnelPlan& requested, const std::string& nodeID, SelectState& state);
    void planSwitch(const TunnelPlan& requested, const std::string& nodeID, SelectState& state) const;
    void routeSwitch(SelectState& state);
    // The split DNS's domestic resolvers a capture adds: of the families the physical path carries (byFamily), or
    // all of them when room is kept for them; none without split DNS.
    std::vector<std::string> resolverPeers(bool splitDNS, bool byFamily) const;
    bool runsSplitDNS() const;
    std::vector<std::string> rebindPeers(const TunnelProfile& active) const;
    rt::Awaitable<CommandResult> catalogueCommand(const CoreRequest& request);
    rt::Awaitable<CommandResult> selectCommand(const CoreRequest& request, CommandClock& clock);
    rt::Awaitable<void> recoverPhysicalPath(std::shared_ptr<RecoveryRuntime> runtime, Uuid token);

    // The context's fixture trust, which the host alone installs and clears.
    LocalFixtureTrust& fixtureTrust() const { return *environment_.factories.context.fixtureTrust; }
    // The context's physical interface selection, which the host alone makes.
    PhysicalSelection& physical() const { return *environment_.factories.context.physical; }

    // Fields, touched only on the host's strand unless a comment says otherwise.
    const std::unique_ptr<CoreChannel> channel_;
    const LeaseJournal journal_;
    const CoreHostEnvironment environment_;
    NetworkLease lease_;
    std::shared_ptr<PhysicalMonitor> monitor_;
    std::shared_ptr<ProcessTrafficMeter> processUsage_;
    ProcessTrafficPublisher processPublisher_;
    const std::uint32_t ownerUID_;
    int networkLock_ = -1;
    std::shared_ptr<UTunDevice> device_;
    std::shared_ptr<RecoveryRuntime> runtime_;
    std::optional<rt::Task<void>> cataloguePreparation_;
    Uuid catalogueGeneration_;
    std::optional<rt::Task<void>> startup_;
    std::optional<rt::Task<void>> reader_;
    std::optional<rt::Task<void>> physicalRecovery_;
    // Held by a physical recovery for the whole of its run. A recovery cancelled while it rebinds routes goes on
    // until the worker pool returns, where its cancellation does not reach: the recovery replacing it, and
    // teardown, enter after it, so no two of them touch the host network at once and none does after stop.
    rt::FifoGate physicalMoves_;
    Uuid epoch_;
    RuntimeStatus status_;
    std::optional<std::string> lastError_;
    std::optional<TunnelPlan> plan_;
    std::optional<Uuid> accountSession_;
    std::map<std::string, std::string> pinnedAddresses_;
    std::vector<std::string> preparedPeers_;
    bool resumeAfterSleep_ = false;
    bool tunEnabled_ = true;
    bool systemProxyEnabled_ = false;
    std::shared_ptr<TemporaryGatewayRelay> temporaryRelay_;
    std::optional<ChinaRules> sessionRules_;
    std::shared_ptr<LocalHTTPProxy> proxy_;
    std::shared_ptr<DiagnosticWitness> diagnosticWitness_;
    std::optional<std::uint16_t> proxyPort_;
    std::shared_ptr<AttemptTrace> trace_;
};

}  // namespace tovek
