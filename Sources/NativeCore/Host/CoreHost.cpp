/*
 * Runs the application's commands on the host's actor and turns their outcomes into replies. A
 * request goes from handle, which picks the trace, to execute, which times dispatch and passes a
 * result to replyTail or an exception to failureTail. The commands share the runtime, proxy,
 * device, lease and last status as members, and another request may run on the strand whenever one
 * is suspended, so members are copied to locals before an await and checked again after it. Ending
 * a session goes through stop into teardown, whose order matters: traffic ends first, then the
 * host network is restored, then the lock is released.
 */
#include "NativeCore/Host/CoreHost.hpp"

#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/SelectedLineEvidence.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"

namespace tovek {

namespace {

using Command = CoreRequest::Command;

// The machine's tools, host network and proxy store, kept alive together: the network runs its tools through
// the runner it was built with.
struct Machine {
    // Declared before the network, which is built with a reference to it: members are constructed
    // in this order and destroyed in reverse, so the runner outlives its user.
    SystemCommands commands;
    LinuxHostNetwork network{commands};
    SystemProxyPreferences proxies;
};

// A clock given by the environment wins; otherwise the one belonging to the executor's context is
// used, so the host and the tasks on that executor read the same time.
std::shared_ptr<rt::TimeSource> timeSourceOf(const CoreHostEnvironment& environment,
                                             const rt::any_io_executor& executor) {
    if (environment.time) return environment.time;
    return rt::detail::servicesFor(boost::asio::query(executor, boost::asio::execution::context))->time;
}

// Turns a missing part into an exception while the host is being constructed, instead of a null
// reference inside the lease. The reference owns nothing: the shared pointer it came from, held in
// environment_, has to stay alive as long as it is used.
template <class T>
T& required(const std::shared_ptr<T>& part) {
    if (!part) throw MacError::invalid(code::CORE_HOST_ENVIRONMENT);
    return *part;
}

// Monotonic time since the source's origin, so wall clock changes don't distort durations. The
// cast truncates: 1,999,999 microseconds give 1,999. Values compare only with others from the same
// source.
std::int64_t milliseconds(const rt::TimeSource& time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.now(rt::ClockKind::monotonic).sinceOrigin)
        .count();
}

// The commands whose success leaves no step in the trace: the application polls them.
bool silent(Command command) noexcept {
    // Concerns success alone: execute records a failure of these commands like that of the others.
    return command == Command::status || command == Command::beginDiagnostic || command == Command::endDiagnostic;
}

// The host installs a start's fixture certificate in its context's trust, which the parts it builds share: one
// it can always install in.
CoreHostEnvironment withFixtureTrust(CoreHostEnvironment environment) {
    // A trust store that came with the factories is kept; a new one is made only when there is
    // none. This is why teardown can clear the trust without testing for it.
    if (!environment.factories.context.fixtureTrust)
        environment.factories.context.fixtureTrust = HostContext::newFixtureTrust();
    return environment;
}

// Adds two counters without the undefined behaviour of signed overflow, stopping at the range's
// end. Overflow needs two operands of the same sign, so the sign of b alone tells the direction:
// the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

CoreHostEnvironment CoreHostEnvironment::system(CoreFactories factories) {
    CoreHostEnvironment environment;
    environment.factories = std::move(factories);
    auto machine = std::make_shared<Machine>();
    // These three pointers point at members but share ownership of the whole Machine. Holding just
    // the network therefore still keeps alive the command runner it refers to, even after
    // environment.commands is replaced.
    environment.commands = std::shared_ptr<CommandRunning>(machine, &machine->commands);
    environment.network = std::shared_ptr<HostNetwork>(machine, &machine->network);
    environment.proxies = std::shared_ptr<ProxyPreferences>(machine, &machine->proxies);
    // A factory rather than a finished monitor, because the executor is known only when the host
    // is constructed.
    environment.monitor = [](rt::any_io_executor executor) { return PhysicalMonitor::create(std::move(executor)); };
    return environment;
}

// The host has to be owned by a shared_ptr: handle, stop and the reads call shared_from_this to
// keep it alive while their coroutines are suspended.
std::shared_ptr<CoreHost> CoreHost::channel(std::unique_ptr<CoreChannel> channel, LeaseJournal journal,
                                            std::uint32_t ownerUID, rt::any_io_executor executor,
                                            CoreHostEnvironment environment) {
    return std::make_shared<CoreHost>(Private{}, std::move(channel), std::move(journal), ownerUID, std::move(executor),
                                      std::move(environment));
}

// Initialisation follows the order of declaration in the class, not that of this list, and the
// order carries meaning: time_ reads the environment before it is moved from, while the lease and
// the monitor read environment_ after it is filled. The lease's writer captures its own copy of
// the journal, so it does not reach back into the host. A null network or proxy store makes
// construction throw CORE_HOST_ENVIRONMENT.
CoreHost::CoreHost(Private, std::unique_ptr<CoreChannel> channel, LeaseJournal journal, std::uint32_t ownerUID,
                   rt::any_io_executor executor, CoreHostEnvironment environment)
    : Actor(executor),
      time_(timeSourceOf(environment, executor)),
      channel_(std::move(channel)),
      journal_(std::move(journal)),
      environment_(withFixtureTrust(std::move(environment))),
      lease_(
          required(environment_.network), required(environment_.proxies),
          [journal = journal_](const std::optional<LeaseRecord>& record) { journal.write(record); },
          environment_.factories.context.publicResolvers),
      monitor_(environment_.monitor ? environment_.monitor(executor) : PhysicalMonitor::create(executor)),
      processUsage_(ProcessTrafficMeter::create(ownerUID, executor, time_)),
      ownerUID_(ownerUID),
      catalogueGeneration_(Uuid::random()),
      epoch_(Uuid::random()),
      status_(RuntimePhase::stopped, std::nullopt, std::nullopt, {}),
      diagnosticWitness_(DiagnosticWitness::create(executor, time_)) {
    // A system proxy takeover follows the session owner's desktop settings too.
    lease_.mirrorDesktopOf(ownerUID_);
}

CoreHost::~CoreHost() = default;

std::int64_t CoreHost::uptimeMilliseconds() const { return milliseconds(*time_); }

// The request moves into the closure and self holds the host, so both last until the reply is
// ready, whatever the caller does with its own copies.
rt::Awaitable<CoreReply> CoreHost::handle(CoreRequest request) {
    auto body = [self = shared_from_this(), request = std::move(request)]() -> rt::Awaitable<CoreReply> {
        // A trace is replaced only by a start that names a different attempt. A start repeated
        // with the same ID goes on in the existing trace, and commands without an ID are recorded
        // in whichever trace is current.
        if (request.command == Command::start && request.attemptID &&
            (!self->trace_ || self->trace_->id() != *request.attemptID)) {
            auto time = self->time_;
            // The trace's clock captures the time source and not the host, so a trace held
            // elsewhere does not keep the host alive.
            self->trace_ = std::make_shared<AttemptTrace>(*request.attemptID, TraceLayer::core, std::nullopt,
                                                          [time] { return milliseconds(*time); });
        }
        // The trace is fixed for this request here, since another start may replace the member
        // while execute is suspended.
        auto trace = self->trace_;
        auto bound = AttemptTrace::bind(trace, self->execute(request));
        CoreReply reply = co_await std::move(bound);
        // Checked against the member again after the await. A request without an attempt ID never
        // equals the trace's ID and gets no snapshot; one that names the current attempt gets it
        // only when its revision differs, so a poller that is up to date receives nothing twice.
        if (self->trace_ && request.attemptID == self->trace_->id()) {
            AttemptSnapshot snapshot = self->trace_->snapshot();
            if (request.traceRevision != snapshot.revision) reply.attempt = std::move(snapshot);
        }
        co_return reply;
    };
    co_return co_await onActor(std::move(body));
}

// Gives the step under which execute records the command at first. The clock is handed by
// reference to startCommand and selectCommand, so the step and start time that end up in the trace
// may be later ones.
TraceStep CoreHost::traceStep(Command command) noexcept {
    switch (command) {
        case Command::status:
            return TraceStep::status;
        case Command::disconnect:
            return TraceStep::disconnect;
        case Command::resume:
            return TraceStep::resume;
        case Command::catalogue:
            return TraceStep::catalogue;
        case Command::select:
            return TraceStep::select;
        case Command::suspend:
            return TraceStep::sleep;
        case Command::wake:
            return TraceStep::wake;
        case Command::tun:
            return TraceStep::tun;
        case Command::start:
        case Command::beginDiagnostic:
        case Command::endDiagnostic:
        case Command::stop:
        case Command::install:
        case Command::commitUpdate:
            return TraceStep::ipcRequest;
    }
    return TraceStep::ipcRequest;
}

// A new plan for a running connection keeps its rule version and routing mode: changing either needs a new start.
// The host's plan has a candidate (the callers check).
void CoreHost::requireRunningRules(const TunnelPlan& plan) const {
    // Needs a running plan with at least one candidate, as front() on an empty list is undefined.
    // Its first candidate is the reference for the new plan's candidates, so a single one that
    // differs rejects the new plan as a whole.
    const auto& reference = plan_->candidates.front().profile.route;
    for (const auto& candidate : plan.candidates) {
        const auto& route = candidate.profile.route;
        if (route.geoVersion != reference.geoVersion || route.mode != reference.mode) {
            throw MacError::invalid(code::RULE_CHANGE_RECONNECT);
        }
    }
}

rt::Awaitable<CoreReply> CoreHost::execute(CoreRequest request) {
    CommandClock clock{traceStep(request.command), uptimeMilliseconds()};
    std::optional<CommandResult> result;
    std::exception_ptr error;
    // The exception is kept and handled further down because a coroutine cannot await inside a
    // catch block, and both the undoing of a failed start and the failure reply are awaited.
    try {
        result = co_await dispatch(request, clock);
    } catch (...) {
        error = std::current_exception();
    }
    if (result) {
        // Recorded before the tail runs, so the command's duration leaves out the probe and the
        // snapshots that replyTail may wait for.
        if (!silent(request.command) && trace_) trace_->record(clock.step, result->outcome, clock.since);
        co_return co_await replyTail(request, std::move(*result));
    }
    // Recorded before the undoing below, so the failed step comes ahead of the cleanup step in the
    // trace and its duration excludes the teardown.
    if (trace_) trace_->failure(clock.step, error, clock.since);
    // A start that failed before its runtime existed leaves nothing running: undo what it set up.
    if (request.command == Command::start && !runtime_) co_await stop();
    co_return co_await failureTail(request, error);
}

// The request and the clock are references into execute's coroutine frame, which stays suspended,
// and so alive, until this returns.
rt::Awaitable<CoreHost::CommandResult> CoreHost::dispatch(const CoreRequest& request, CommandClock& clock) {
    switch (request.command) {
        case Command::start:
            co_return co_await startCommand(request, clock);
        // There is nothing to do here: replyTail gathers the fresh status for this command as it
        // does for the others.
        case Command::status:
            co_return CommandResult{};
        case Command::beginDiagnostic:
        case Command::endDiagnostic:
            co_return co_await diagnosticCommand(request);
        case Command::stop:
        case Command::disconnect:
            co_await stop();
            co_return CommandResult{};
        case Command::resume:
            co_return co_await resumeCommand();
        case Command::catalogue: {
            // The new generation and the cancel come before the checks, so even a catalogue
            // request that is then rejected supersedes a preparation in progress.
            catalogueGeneration_ = Uuid::random();
            if (cataloguePreparation_) cataloguePreparation_->cancel();
            // Has to precede requireRunningRules, which reads plan_ and its first candidate
            // without testing them.
            if (!runtime_ || !plan_ || plan_->candidates.empty()) throw MacError::invalid(code::CATALOGUE);
            if (request.plan) {
                request.plan->validate();
                requireRunningRules(*request.plan);
            }
            co_return co_await catalogueCommand(request);
        }
        case Command::select:
            catalogueGeneration_ = Uuid::random();
            if (cataloguePreparation_) cataloguePreparation_->cancel();
            co_return co_await selectCommand(request, clock);
        case Command::suspend:
            // Notes whether there is a connection to return to after the sleep. wantsIdleWait
            // reads it, and both a wake with a runtime and a teardown clear it.
            resumeAfterSleep_ = runtime_ != nullptr;
            if (physicalRecovery_) physicalRecovery_->cancel();
            co_return co_await suspendCommand();
        case Command::wake:
            co_return co_await wakeCommand();
        case Command::tun: {
            if (!request.tunEnabled || !runtime_) throw MacError::invalid(code::TUN_MODE_STATE);
            // The flag changes before the command runs, so tunCommand is given the old value,
            // which the member no longer holds.
            const bool previous = std::exchange(tunEnabled_, *request.tunEnabled);
            co_return co_await tunCommand(request, previous);
        }
        case Command::install:
        case Command::commitUpdate:
            break;
    }
    // Only an update session, which has no host, takes these.
    throw MacError::invalid(code::UPDATE_REQUIRES_OWN_AUTHORIZATION);
}

// ---- The two tails ----

ProcessUsageSnapshot CoreHost::publishUsage(const CoreRequest& request, bool final) {
    // replyTail passes final as true for a stop or disconnect that succeeded; failureTail passes
    // false, even when the failed command was one of those. The acknowledgement travels with the
    // request in both cases.
    return processPublisher_.publish(processUsage_->snapshot(), request.processUsageAck, final);
}

rt::Awaitable<CoreReply> CoreHost::replyTail(const CoreRequest& request, CommandResult result) {
    // Whether the selected line answers, only for the application's own line and session, and only when
    // nothing moved while the probe ran.
    std::optional<SelectedLineEvidence> evidence;
    // The request's session is tested for presence before the comparison, because two empty
    // optionals compare equal and a request without a session would otherwise match a host without
    // one.
    if (request.command == Command::status && request.diagnosticID && request.nodeID && request.accountSession &&
        request.accountSession == accountSession_ && runtime_) {
        // The local pointer keeps the runtime alive through the awaits below even when a teardown
        // takes it out of the member meanwhile.
        auto runtime = runtime_;
        const RuntimeStatus first = co_await runtime->snapshot();
        // The generation must be present as well, so that the later comparison cannot succeed by
        // matching two empty values.
        if (first.activeID == request.nodeID && first.connectionGeneration) {
            auto read = [runtime]() -> rt::Awaitable<std::optional<TunnelProfile>> {
                co_return runtime->connectedProfile();
            };
            const std::optional<TunnelProfile> profile = co_await runtime->onRuntime(read);
            if (profile) {
                auto probing =
                    environment_.evidenceProbe
                        ? environment_.evidenceProbe(*profile)
                        : SelectedLineEvidence::probe(*profile, environment_.factories.context.publicResolvers,
                                                      environment_.factories.context.physical);
                const SelectedLineEvidence verdict = co_await std::move(probing);
                // A verdict counts only for the connection it was taken on. If the node is the
                // same afterwards but the connection generation or the network revision differs,
                // the evidence is left out of the reply rather than reported as negative.
                const RuntimeStatus second = co_await runtime->snapshot();
                if (request.accountSession == accountSession_ &&
                    second.connectionGeneration == first.connectionGeneration &&
                    second.networkRevision == first.networkRevision && second.activeID &&
                    second.activeID == request.nodeID) {
                    evidence = verdict;
                }
            }
        }
    }

    // Read again instead of reusing the pointer from above, since the runtime may have ended while
    // the probe ran. The snapshot replaces status_ whole, so the additions to it below have to
    // come after this.
    auto runtime = runtime_;
    if (runtime) status_ = co_await runtime->snapshot();

    if (proxy_ && status_.traffic) {
        auto proxy = proxy_;
        // Runs where the proxy's state belongs. The current connection count is entered just
        // before the snapshot, so both describe the same moment.
        auto read = [proxy]() -> rt::Awaitable<TransitSnapshot> {
            TransitRecorder& counts = proxy->counts();
            counts.flows(static_cast<std::int64_t>(proxy->connectionCount()), 0, 0);
            co_return counts.snapshot();
        };
        const TransitSnapshot proxied = co_await proxy->onProxy(read);
        // Tested again because another request may have replaced status_ while this one waited for
        // the proxy.
        if (status_.traffic) {
            for (const auto& [name, value] : proxied.counts) {
                // Proxy counts are added to the runtime's under the same name: 5 from the runtime
                // and 3 from the proxy report 8, and a name the runtime did not have starts at 0.
                auto& count = status_.traffic->counts[name];
                count = saturatedSum(count, value);
            }
        }
    }

    if (device_ && status_.traffic) {
        // The device's figures are set outright, unlike the proxy's, which are added.
        const PacketWriteQueue::Statistics writes = device_->writeStatistics();
        TransitSnapshot& traffic = *status_.traffic;
        traffic.set(TransitMetric::utunWriteRetry, writes.retries);
        traffic.set(TransitMetric::utunWriteDrop, writes.dropped);
        traffic.set(TransitMetric::utunWriteExpired, writes.expired);
        traffic.set(TransitMetric::utunWriteError, writes.errors);
        traffic.set(TransitMetric::utunWriteQueued, writes.queued);
        traffic.set(TransitMetric::utunWriteQueuedBytes, writes.queuedBytes);
        traffic.set(TransitMetric::utunWritePeakBytes, writes.peakBytes);
    }

    if (runtime) {
        auto read = [runtime]() -> rt::Awaitable<bool> { co_return runtime->captured(); };
        const bool captured = co_await runtime->onRuntime(read);
        // Reports what is in effect, not what was asked for: with tunEnabled_ true and captured
        // false the reply says false, while the member keeps the wish. The proxy port follows the
        // same rule and also needs a known port.
        status_.tunEnabled = captured && tunEnabled_;
        if (systemProxyEnabled_ && captured && proxyPort_) {
            status_.systemProxyPort = *proxyPort_;
        } else {
            status_.systemProxyPort.reset();
        }
    } else {
        // status_ outlives the request, so without a runtime these two fields would still show the
        // values of the ended connection unless cleared here.
        status_.tunEnabled = false;
        status_.systemProxyPort.reset();
    }

    const bool final = request.command == Command::stop || request.command == Command::disconnect;
    CoreReply reply(status_, lastError_, publishUsage(request, final));
    reply.accountSession = accountSession_;
    reply.selectedLineEvidence = evidence;
    reply.diagnosticSockets = std::move(result.diagnosticSockets);
    if (device_) reply.utunName = device_->name();
    reply.coreProcessID = static_cast<std::int32_t>(::getpid());

    if (request.diagnosticID) {
        // A diagnostic request without a proxy is answered with port 0; a request without a
        // diagnostic ID gets no port set at all.
        std::int64_t port = 0;
        if (auto proxy = proxy_) {
            auto read = [proxy]() -> rt::Awaitable<std::uint16_t> { co_return proxy->diagnosticListenerPort(); };
            port = co_await proxy->onProxy(read);
        }
        reply.diagnosticListenerPort = port;
    }
    co_return reply;
}

// Answers from the host's own members without asking the runtime, so a runtime in trouble cannot
// hold up the error. The status is thus the last one stored; after a failed start that was undone,
// its phase is stopped.
rt::Awaitable<CoreReply> CoreHost::failureTail(const CoreRequest& request, std::exception_ptr error) {
    co_return CoreReply(status_, "CORE_OPERATION_FAILED_" + coreFailureCode(error), publishUsage(request, false));
}

// ---- Stop and teardown ----

rt::Awaitable<void> CoreHost::stop() {
    // The teardown runs to its end as a task of its own (it keeps the caller's trace binding), so that a caller
    // cancelled meanwhile never leaves the host network half restored.
    auto body = [self = shared_from_this()]() -> rt::Awaitable<void> { co_await self->teardown(); };
    // The task shares the host's strand, which is free while the caller is suspended in the wait.
    // The teardown can therefore use the members without a lock, but other requests may run
    // between its steps.
    auto task = rt::spawn(strand(), std::move(body));
    co_await task.wait();
}

// Steps look for their part before acting on it, so this also serves a start that failed halfway
// and a host with nothing running. Most parts are moved out of their member before being awaited,
// so a request that runs in between no longer finds them.
rt::Awaitable<void> CoreHost::teardown() {
    catalogueGeneration_ = Uuid::random();
    if (auto preparation = std::exchange(cataloguePreparation_, std::nullopt)) preparation->cancel();
    if (auto recovery = std::exchange(physicalRecovery_, std::nullopt)) recovery->cancel();
    // A recovery still rebinding routes ends first (its turn), before anything here touches the host network.
    rt::FifoGate::Turn recoveries = co_await physicalMoves_.enter();
    // The turn is wanted only for the wait: once it is granted, the recoveries queued earlier have
    // left the gate, and holding it longer would serve nothing.
    recoveries.release();

    auto relay = std::exchange(temporaryRelay_, nullptr);
    sessionRules_.reset();
    if (relay) co_await relay->stop();

    if (auto proxy = proxy_) {
        auto shut = [proxy]() -> rt::Awaitable<void> {
            // The listener stops before the connections are reset; in the other order a connection
            // accepted in between would survive the reset.
            proxy->stopListener();
            proxy->resetConnections();
            co_return;
        };
        co_await proxy->onProxy(shut);
    }
    proxy_.reset();
    proxyPort_.reset();

    resumeAfterSleep_ = false;
    accountSession_.reset();
    // Work that was handed the previous epoch, as wakeCommand hands it to
    // schedulePhysicalRecovery, can now be told apart from that of a later session.
    epoch_ = Uuid::random();

    // These are asked to end but not awaited yet; the reader is awaited further down, after the
    // device is closed. Clearing the monitor's action keeps a network change from setting off new
    // work during the teardown.
    if (startup_) startup_->cancel();
    if (reader_) reader_->cancel();
    if (monitor_) monitor_->setAction(std::nullopt);

    if (auto runtime = std::exchange(runtime_, nullptr)) {
        // The session ends: every socket that holds a tunnel address is closed while the tunnel still carries what
        // that sends (its reset, to the engine), before the stop's resets and the release of the routes. Once the
        // routes and the lease's guards are gone, such a socket would send from the tunnel's address by the
        // physical interface; the engine knows only the flows it admitted, not a connection still being opened
        // or a connected UDP socket.
        lease_.closeTunnelSockets();
        try {
            co_await runtime->stop(true);
        } catch (...) {
            // A runtime's stop ends its work whatever it reports.
        }
    }

    // The flush may block, so it runs off the strand. It is awaited here so that the usage
    // replyTail publishes as final, after the stop, includes what it brings in.
    auto flush = [meter = processUsage_](const rt::CancelFlag&) { meter->flush(); };
    co_await rt::runBlocking(std::move(flush));

    if (auto device = std::exchange(device_, nullptr)) device->close();
    // Awaited after the close and before the lease is restored, so the reader has finished by the
    // time the routes change.
    if (auto reader = std::exchange(reader_, std::nullopt)) co_await reader->wait();

    // A failure here does not end the teardown: the members below still have to be cleared. An
    // error noted earlier is kept, since it is nearer the cause than the failed restore.
    try {
        AttemptTrace::measure(TraceStep::cleanup, [this] { lease_.restore(std::nullopt, true); });
    } catch (...) {
        // The journal stays for the watchdog or the next core.
        if (!lastError_) lastError_ = "NETWORK_RESTORE_PENDING";
    }
    // A certificate installed for this session must not stay trusted in the next one.
    fixtureTrust().clear();

    plan_.reset();
    pinnedAddresses_.clear();
    preparedPeers_.clear();

    std::error_code missing;
    // The lock is given up only when the journal is known to be gone. exists() also returns false
    // when it cannot tell, and then sets the error code, so the code is tested after the call and
    // keeps the lock held in that case.
    if (networkLock_ >= 0 && !std::filesystem::exists(journal_.file(), missing) && !missing) {
        ::close(networkLock_);
        // Marks the descriptor as closed; a second teardown would otherwise close a number the
        // system may have given to another file.
        networkLock_ = -1;
    }
    // Set after the restore, so wantsIdleWait does not take the host for stopped while the network
    // is still being put back.
    status_.phase = RuntimePhase::stopped;
}

// ---- Reads ----

rt::Awaitable<bool> CoreHost::wantsIdleWait() {
    // True at once while a connection waits out a sleep. Otherwise the host must be stopped and
    // the journal known to be absent: a journal left by a failed restore, or a check that fails,
    // gives false.
    auto body = [self = shared_from_this()]() -> rt::Awaitable<bool> {
        if (self->resumeAfterSleep_) co_return true;
        std::error_code error;
        co_return self->status_.phase == RuntimePhase::stopped &&
            !std::filesystem::exists(self->journal_.file(), error) && !error;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<CoreHost::Inspection> CoreHost::inspect() {
    // Copies the fields in one go without an await, so no other request can change some of them
    // halfway and the result describes a single moment.
    auto body = [self = shared_from_this()]() -> rt::Awaitable<Inspection> {
        Inspection seen;
        seen.networkLock = self->networkLock_;
        seen.running = self->runtime_ != nullptr;
        seen.resumeAfterSleep = self->resumeAfterSleep_;
        seen.tunEnabled = self->tunEnabled_;
        seen.systemProxyEnabled = self->systemProxyEnabled_;
        seen.proxyPort = self->proxyPort_;
        seen.accountSession = self->accountSession_;
        seen.lastError = self->lastError_;
        if (self->device_) seen.utunName = self->device_->name();
        seen.pinnedAddresses = self->pinnedAddresses_;
        seen.preparedPeers = self->preparedPeers_;
        seen.status = self->status_;
        seen.epoch = self->epoch_;
        seen.catalogueGeneration = self->catalogueGeneration_;
        co_return seen;
    };
    co_return co_await onActor(std::move(body));
}

// ---- Commands without a connection of their own ----

rt::Awaitable<CoreHost::CommandResult> CoreHost::diagnosticCommand(const CoreRequest& request) {
    // Unlike resume, suspend and wake, which report skipped without a runtime, a diagnostic round
    // without one is an error.
    if (!request.diagnosticID || !runtime_) throw MacError::invalid(code::DIAGNOSTIC_SESSION);
    const Uuid round = *request.diagnosticID;
    auto runtime = runtime_;
    // The engine's witness belongs to the runtime and is fetched on its executor. It may be null,
    // in which case the round covers the host's sockets alone.
    auto read = [runtime]() -> rt::Awaitable<std::shared_ptr<DiagnosticWitness>> {
        co_return runtime->activeWitness();
    };
    const std::shared_ptr<DiagnosticWitness> engineWitness = co_await runtime->onRuntime(read);

    CommandResult result;
    if (request.command == Command::beginDiagnostic) {
        diagnosticWitness_->begin(round);
        if (engineWitness) engineWitness->begin(round);
        co_return result;
    }
    // The engine's round is asked only when the host's is still live; otherwise it ends by its own timer.
    auto sockets = diagnosticWitness_->finish(round);
    if (!sockets) co_return result;
    if (engineWitness) {
        if (auto engineSockets = engineWitness->finish(round)) {
            // The engine's sockets follow the host's own: 2 from the host and 3 from the engine
            // give a list of 5.
            sockets->insert(sockets->end(), engineSockets->begin(), engineSockets->end());
        }
    }
    result.diagnosticSockets = std::move(sockets);
    co_return result;
}

// Without a runtime there is nothing to resume; the command still succeeds, and its trace step
// reads skipped.
rt::Awaitable<CoreHost::CommandResult> CoreHost::resumeCommand() {
    auto runtime = runtime_;
    if (!runtime) co_return CommandResult{TraceOutcome::skipped, std::nullopt};
    co_await runtime->resume();
    co_return CommandResult{};
}

rt::Awaitable<CoreHost::CommandResult> CoreHost::suspendCommand() {
    auto runtime = runtime_;
    if (!runtime) co_return CommandResult{TraceOutcome::skipped, std::nullopt};
    auto sleep = [runtime]() -> rt::Awaitable<void> {
        runtime->suspendForSleep();
        co_return;
    };
    co_await runtime->onRuntime(sleep);
    co_return CommandResult{};
}

rt::Awaitable<CoreHost::CommandResult> CoreHost::wakeCommand() {
    auto runtime = runtime_;
    if (!runtime) co_return CommandResult{TraceOutcome::skipped, std::nullopt};
    resumeAfterSleep_ = false;
    auto wake = [runtime]() -> rt::Awaitable<void> {
        // Keeps a wake without a preceding sleep from disturbing a working connection. The mark is
        // cleared before pathChanged is awaited, so a second wake arriving in that time returns
        // here too.
        if (!runtime->sleepSuspended()) co_return;
        runtime->clearSleepSuspended();
        co_await runtime->pathChanged();
        if (runtime->monitoring()) runtime->startMonitor();
    };
    co_await runtime->onRuntime(wake);
    // Whether or not the runtime slept, the physical network may have moved while the machine did.
    schedulePhysicalRecovery(runtime, epoch_);
    co_return CommandResult{};
}

}  // namespace tovek
