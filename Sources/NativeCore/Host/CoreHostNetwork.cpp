// The core host's work on a running connection that follows the physical network and the catalogue: the catalogue
// command and its preparation, the select command with its temporary-exit branch, the release of the host network
// when the runtime drops its line, and the recovery after a physical network change.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/LeaseRecord.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Host/CoreHost.hpp"
#include "NativeCore/Host/PeerRoom.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"

namespace tovek {

namespace {

// A failed recovery attempt is tried again after this long on the continuous clock.
constexpr auto recoveryRetry = std::chrono::seconds(1);

// What the host reads of the runtime in one visit to its strand.
struct RuntimeLine {
    bool captured = false;
    std::optional<TunnelCandidate> active;
};

rt::Awaitable<RuntimeLine> lineOf(std::shared_ptr<RecoveryRuntime> runtime) {
    auto read = [runtime]() -> rt::Awaitable<RuntimeLine> {
        co_return RuntimeLine{.captured = runtime->captured(), .active = runtime->activeCandidate()};
    };
    co_return co_await runtime->onRuntime(std::move(read));
}

std::vector<std::string> distinctHosts(const std::vector<TunnelCandidate>& candidates) {
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        if (seen.insert(candidate.profile.peer.host).second) hosts.push_back(candidate.profile.peer.host);
    }
    return hosts;
}

void dropCandidatesOf(std::vector<TunnelCandidate>& candidates, const std::set<std::string>& hosts) {
    std::erase_if(candidates,
                  [&](const TunnelCandidate& candidate) { return hosts.contains(candidate.profile.peer.host); });
}

}  // namespace

// ---- peers ----

std::vector<std::string> CoreHost::resolverPeers(bool splitDNS, bool byFamily) const {
    std::vector<std::string> resolvers;
    if (!splitDNS) return resolvers;
    const AddressFamilies families = byFamily ? physical().defaultFamilies() : AddressFamilies{true, true};
    if (families.ipv4) resolvers.insert(resolvers.end(), domesticIPv4_.begin(), domesticIPv4_.end());
    if (families.ipv6) resolvers.insert(resolvers.end(), domesticIPv6_.begin(), domesticIPv6_.end());
    return resolvers;
}

bool CoreHost::runsSplitDNS() const {
    return plan_ && !plan_->candidates.empty() && splitsDNS(plan_->candidates.front().profile);
}

// ---- catalogue ----

rt::Awaitable<CoreHost::CommandResult> CoreHost::catalogueCommand(const CoreRequest& request) {
    const auto runtime = runtime_;
    if (!request.plan) {
        // No catalogue any more: the runtime keeps its selected line alone.
        auto clear = [runtime]() -> rt::Awaitable<void> {
            runtime->updateCatalogue({});
            co_return;
        };
        co_await runtime->onRuntime(std::move(clear));
        co_return CommandResult{};
    }
    co_await prepareCatalogue(*request.plan, runtime, epoch_, catalogueGeneration_);
    co_return CommandResult{};
}

rt::Awaitable<void> CoreHost::prepareCatalogue(TunnelPlan plan, std::shared_ptr<RecoveryRuntime> runtime, Uuid token,
                                               Uuid generation) {
    const auto current = [this, token, generation] {
        if (token != epoch_ || generation != catalogueGeneration_) throw rt::CancellationError{};
    };
    CoreChannel* channel = channel_.get();
    AbandonedCheck abandoned = [channel] { return !channel->isConnected(); };
    PinnedCatalogue pinned = co_await PinnedPeers::resolveCatalogue(
        std::move(plan), pinnedAddresses_, abandoned, PinnedPeers::lookupOf(environment_.factories.context));
    current();

    const RuntimeLine line = co_await lineOf(runtime);
    current();
    // The lines in use keep their routes whatever the catalogue holds: the relay's front while a temporary exit
    // runs (its gateway is reached through that line), else the active line.
    std::vector<std::string> inUse;
    if (temporaryRelay_) {
        inUse.push_back(temporaryRelay_->front().peer.host);
    } else if (line.active) {
        inUse.push_back(line.active->profile.peer.host);
    }
    PeerRoom room(inUse, resolverPeers(runsSplitDNS(), false));
    std::vector<TunnelCandidate> candidates = std::move(pinned.candidates);
    std::erase_if(candidates,
                  [&room](const TunnelCandidate& candidate) { return !room.admit(candidate.profile.peer.host); });

    if (tunEnabled_ && line.captured) {
        const PhysicalPath path = PhysicalPath::discover(*environment_.network);
        std::set<std::string> failed;
        for (const auto& host : distinctHosts(candidates)) {
            if (rt::isCancelled()) {
                failed.insert(host);
                continue;
            }
            try {
                lease_.addPeers({host}, path);
            } catch (...) {
                failed.insert(host);
            }
        }
        dropCandidatesOf(candidates, failed);
    }
    current();

    auto hand = [runtime, candidates]() -> rt::Awaitable<void> {
        runtime->updateCatalogue(candidates);
        co_return;
    };
    co_await runtime->onRuntime(std::move(hand));
    current();

    pinnedAddresses_ = std::move(pinned.known);
    std::vector<std::string> prepared = inUse;
    std::set<std::string> seen(prepared.begin(), prepared.end());
    for (const auto& host : distinctHosts(candidates)) {
        if (seen.insert(host).second) prepared.push_back(host);
    }
    preparedPeers_ = std::move(prepared);
}

// ---- select ----

// What a select carries across its awaits, held apart from the command's frame.
struct CoreHost::SelectState {
    Uuid token;
    Uuid generation;
    std::shared_ptr<RecoveryRuntime> runtime;
    std::shared_ptr<TemporaryGatewayRelay> previousRelay;
    std::shared_ptr<TemporaryGatewayRelay> newRelay;
    std::optional<TunnelProfile> front;
    bool temporary = false;
    PinnedPlan resolved;
    std::size_t pinnedCount = 0;
    TunnelPlan install;
    std::vector<std::string> peers;  // the line in use first

    void check(const CoreHost& host) const {
        if (token != host.epoch_ || generation != host.catalogueGeneration_) throw rt::CancellationError{};
    }
};

// The checks of a select before it looks at the runtime: a plan and a line to switch to, a plan that is valid and
// keeps the running connection's rules and routing mode, a connection to switch.
void CoreHost::checkSelect(const CoreRequest& request) const {
    if (!request.plan || !request.nodeID || !plan_) throw MacError::invalid(code::SELECT);
    request.plan->validate();
    if (plan_->candidates.empty()) throw MacError::invalid(code::RULE_CHANGE_RECONNECT);
    requireRunningRules(*request.plan);
    if (!runtime_) throw MacError::invalid(code::SELECT);
}

rt::Awaitable<CoreHost::CommandResult> CoreHost::selectCommand(const CoreRequest& request, CommandClock&) {
    checkSelect(request);
    const TunnelPlan& requested = *request.plan;
    const std::string& nodeID = *request.nodeID;
    auto state = std::make_shared<SelectState>();
    state->token = epoch_;
    state->generation = catalogueGeneration_;
    state->runtime = runtime_;
    state->previousRelay = temporaryRelay_;

    const auto runtime = runtime_;
    auto readConnected = [runtime]() -> rt::Awaitable<std::optional<TunnelProfile>> {
        co_return runtime->connectedProfile();
    };
    state->front = co_await runtime->onRuntime(std::move(readConnected));
    if (state->previousRelay) state->front = state->previousRelay->front();

    // A temporary exit speaks HTTP CONNECT with its credentials in clear: it is only ever reached through a line.
    const TunnelCandidate* target = requested.candidate(nodeID);
    state->temporary = target && target->profile.peer.isHTTPConnect();
    if (state->temporary && (!state->front || state->front->peer.isHTTPConnect())) {
        throw MacError::invalid(code::TEMPORARY_GATEWAY_FRONT_REQUIRED);
    }
    if (state->temporary) {
        state->resolved.plan = requested;
    } else {
        CoreChannel* channel = channel_.get();
        AbandonedCheck abandoned = [channel] { return !channel->isConnected(); };
        state->resolved = co_await PinnedPeers::resolve(requested, pinnedAddresses_, abandoned,
                                                        PinnedPeers::lookupOf(environment_.factories.context));
    }
    state->check(*this);
    const TunnelCandidate* selected = state->resolved.plan.candidate(nodeID);
    if (!selected) throw MacError::invalid(code::SELECT);
    state->pinnedCount = state->resolved.plan.candidates.size();

    if (state->temporary) {
        if (!environment_.factories.relay) throw MacError::system(code::RELAY_UNAVAILABLE);
        state->newRelay = co_await environment_.factories.relay(*state->front, selected->profile.peer, sessionRules_);
    }

    std::exception_ptr error;
    try {
        state->check(*this);  // the relay's opening awaited
        co_await switchLine(requested, nodeID, *state);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (state->newRelay) co_await state->newRelay->stop();
        std::rethrow_exception(error);
    }

    temporaryRelay_ = state->newRelay;
    if (state->previousRelay) co_await state->previousRelay->stop();
    if (state->pinnedCount < requested.candidates.size() && state->token == epoch_ &&
        state->generation == catalogueGeneration_) {
        prepareInBackground(requested, state->runtime, state->token, state->generation);
    }
    co_return CommandResult{};
}

// The plan the runtime is to take and the peers kept off the tunnel for it: the resolved plan, or for a temporary
// exit the one-candidate plan of the exit reached through the relay, whose only peer is the front line's.
void CoreHost::planSwitch(const TunnelPlan& requested, const std::string& nodeID, SelectState& state) const {
    const TunnelCandidate selected = *state.resolved.plan.candidate(nodeID);
    if (state.newRelay) {
        TunnelPlan gateway;
        gateway.version = 1;
        gateway.selectedID = nodeID;
        gateway.candidates = {TunnelCandidate{.id = selected.id,
                                              .groupID = selected.groupID,
                                              .automatic = selected.automatic,
                                              .profile = selected.profile.throughLocalGateway(state.newRelay->port())}};
        gateway.policy = requested.policy;
        gateway.validate();
        state.install = std::move(gateway);
        // The gateway gets no route of its own: it is reached through the front line.
        state.peers = {state.front->peer.host};
        return;
    }
    state.install = state.resolved.plan;
    PeerRoom room({selected.profile.peer.host}, resolverPeers(runsSplitDNS(), false));
    std::erase_if(state.install.candidates,
                  [&room](const TunnelCandidate& candidate) { return !room.admit(candidate.profile.peer.host); });
    state.peers = room.peers();
}

// Bypass routes for the select's peers on the current physical path. Peers new to the lease take the room it has
// left, in order; a candidate whose peer finds none leaves the plan (the line in use never does: without room it
// fails the command).
void CoreHost::routeSwitch(SelectState& state) {
    const PhysicalPath path = PhysicalPath::discover(*environment_.network);
    std::set<std::string> held;
    if (const auto record = lease_.record(); record && record->peerRoutes) {
        for (const auto& route : *record->peerRoutes)
            held.insert(route.address);
    }
    std::size_t left = lease_.peerRoomLeft();
    std::set<std::string> roomless;
    for (const auto& peer : state.peers) {
        if (held.contains(peer)) continue;
        if (left > 0) {
            --left;
        } else if (peer != state.peers.front()) {
            roomless.insert(peer);
        }
    }
    std::erase_if(state.peers, [&](const std::string& peer) { return roomless.contains(peer); });
    dropCandidatesOf(state.install.candidates, roomless);
    lease_.addPeers(state.peers, path);
}

// From the resolved plan (and, for a temporary exit, the opened relay) to the runtime on the chosen line.
rt::Awaitable<void> CoreHost::switchLine(const TunnelPlan& requested, const std::string& nodeID, SelectState& state) {
    planSwitch(requested, nodeID, state);
    if (tunEnabled_) {
        const RuntimeLine line = co_await lineOf(state.runtime);
        if (line.captured) routeSwitch(state);
    }
    state.check(*this);

    for (const auto& [host, address] : state.resolved.known)
        pinnedAddresses_[host] = address;
    PeerRoom prepared(state.peers, resolverPeers(runsSplitDNS(), false));
    for (const auto& peer : preparedPeers_)
        prepared.admit(peer);
    preparedPeers_ = prepared.peers();

    const auto runtime = state.runtime;
    co_await runtime->selectNode(nodeID, state.install);
    if (state.token != epoch_) throw rt::CancellationError{};
}

// ---- release ----

rt::Awaitable<void> CoreHost::releaseAndSelect(Uuid token) {
    auto body = [this, token]() -> rt::Awaitable<void> {
        lease_.restore(std::nullopt, true);
        if (proxy_) {
            const auto proxy = proxy_;
            auto reset = [proxy]() -> rt::Awaitable<void> {
                proxy->resetConnections();
                co_return;
            };
            co_await proxy->onProxy(std::move(reset));
        }
        // Only the physical selection belongs to the connection that asked.
        if (token != epoch_) co_return;
        monitor_->select(PhysicalPath::discover(*environment_.network), physical());
    };
    co_await onActor(std::move(body));
}

// ---- physical recovery ----

void CoreHost::schedulePhysicalRecovery(std::shared_ptr<RecoveryRuntime> runtime, Uuid token) {
    if (resumeAfterSleep_ || token != epoch_) return;
    if (physicalRecovery_) physicalRecovery_->cancel();
    const std::weak_ptr<CoreHost> weak = weak_from_this();
    std::function<rt::Awaitable<void>(CoreHost&)> body = [runtime, token](CoreHost& host) {
        return host.recoverPhysicalPath(runtime, token);
    };
    physicalRecovery_ =
        rt::spawn(strand().get_inner_executor(), AttemptTrace::bind(trace_, onHost(weak, std::move(body))));
}

rt::Awaitable<void> CoreHost::recoverPhysicalPath(std::shared_ptr<RecoveryRuntime> runtime, Uuid token) {
    const auto current = [this, token] { return token == epoch_ && !rt::isCancelled(); };
    if (!current()) co_return;
    const rt::FifoGate::Turn turn = co_await physicalMoves_.enter();
    if (!current()) co_return;
    auto unavailable = [runtime]() -> rt::Awaitable<void> {
        runtime->networkUnavailable();
        co_return;
    };
    co_await runtime->onRuntime(std::move(unavailable));

    for (;;) {
        if (!current()) co_return;
        const std::int64_t since = uptimeMilliseconds();
        std::exception_ptr error;
        try {
            const PhysicalPath path = PhysicalPath::discover(*environment_.network);
            monitor_->select(path, physical());
            if (tunEnabled_) {
                const RuntimeLine line = co_await lineOf(runtime);
                if (line.captured && line.active) {
                    if (!current()) co_return;
                    const std::vector<std::string> peers = rebindPeers(line.active->profile);
                    NetworkLease* lease = &lease_;
                    auto rebind = [lease, path, peers](const rt::CancelFlag&) {
                        lease->rebindPhysicalRoutes(path, peers);
                    };
                    co_await rt::runBlocking(std::move(rebind));
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (!current()) co_return;
            if (trace_) trace_->failure(TraceStep::physicalRecovery, error, since);
            try {
                co_await rt::sleepFor(recoveryRetry, rt::ClockKind::continuous);
            } catch (...) {
                co_return;
            }
            continue;
        }

        if (!current()) co_return;
        if (proxy_) {
            const auto proxy = proxy_;
            auto changed = [proxy]() -> rt::Awaitable<void> {
                proxy->physicalPathChanged();
                co_return;
            };
            co_await proxy->onProxy(std::move(changed));
        }
        if (!current()) co_return;
        co_await runtime->pathChanged();
        if (trace_) trace_->record(TraceStep::physicalRecovery, TraceOutcome::ok, since);
        co_return;
    }
}

// The peers a rebind keeps off the tunnel: the line in use (a temporary exit's front, whose gateway is reached
// through it), the resolvers of the families the new path carries (split DNS only), then the prepared ones, as
// many as the lease takes.
std::vector<std::string> CoreHost::rebindPeers(const TunnelProfile& active) const {
    const std::string& inUse = temporaryRelay_ ? temporaryRelay_->front().peer.host : active.peer.host;
    PeerRoom room({inUse}, {});
    for (const auto& resolver : resolverPeers(splitsDNS(active), true))
        room.admit(resolver);
    for (const auto& peer : preparedPeers_)
        room.admit(peer);
    return room.peers();
}

}  // namespace tovek
