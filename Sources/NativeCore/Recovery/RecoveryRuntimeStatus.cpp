// The recovery runtime's published status, what it lends the rest of the core, and its stop.

#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"

namespace tovek {

Date NativeRecoveryRuntime::wallDate() { return Date::fromTimePoint(rt::currentTimeSource().wallNow()); }

void NativeRecoveryRuntime::record(GuardEvent event) { state_.record(event, wallDate()); }

void NativeRecoveryRuntime::publish(RuntimePhase phase, GuardEvent event) {
    if (phase == RuntimePhase::connected && state_.phase != RuntimePhase::connected) {
        if (auto trace = AttemptTrace::current()) trace->record(TraceStep::connected, TraceOutcome::ok);
    }
    state_.phase = phase;
    record(event);
    try {
        if (host_.persist) host_.persist(RuntimeStatus(state_));
    } catch (...) {
        storageBlocked_ = true;
        state_.requiresManualResume = true;
        // A stop that cannot be stored is still a stop: reporting it as recovering would leave the user with a
        // runtime that claims to recover and never will.
        if (phase != RuntimePhase::stopped) state_.phase = RuntimePhase::recovering;
        throw;
    }
}

void NativeRecoveryRuntime::admit(std::shared_ptr<RecoveryEngine> engine, TunnelCandidate candidate,
                                  std::uint64_t generation) {
    engine_ = std::move(engine);
    activeCandidate_ = std::move(candidate);
    captured_ = true;
    gate_->open(generation, engine_);
}

std::shared_ptr<RecoveryEngine> NativeRecoveryRuntime::dropCapture() {
    gate_->close();
    captured_ = false;
    return std::exchange(engine_, nullptr);
}

std::optional<TunnelProfile> NativeRecoveryRuntime::connectedProfile() const {
    if (!captured_ || !activeCandidate_) return std::nullopt;
    return activeCandidate_->profile;
}

std::shared_ptr<DiagnosticWitness> NativeRecoveryRuntime::activeWitness() const {
    return engine_ ? engine_->witness() : nullptr;
}

rt::Awaitable<RuntimeStatus> NativeRecoveryRuntime::snapshot() {
    auto body = [this]() -> rt::Awaitable<RuntimeStatus> {
        Uuid started = epoch_;
        if (auto engine = engine_) {
            std::optional<TransitSnapshot> traffic = co_await engine->trafficSnapshot();
            if (epoch_ == started && traffic) state_.traffic = std::move(traffic);
        }
        RuntimeStatus copy = state_;
        copy.connectionGeneration = epoch_;
        copy.networkRevision = pathRevision_;
        if (activeCandidate_) {
            copy.routeMode = activeCandidate_->profile.route.mode;
        } else {
            copy.routeMode.reset();
        }
        co_return copy;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<std::shared_ptr<HysteriaSession>> NativeRecoveryRuntime::sharedHysteriaSession(TunnelProfile matching) {
    auto body = [this, matching = std::move(matching)]() -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
        const auto* active = activeCandidate_ ? &activeCandidate_->profile.peer : nullptr;
        const auto& wanted = matching.peer;
        bool same = active && active->isHysteria2() && active->protocol == wanted.protocol &&
                    active->host == wanted.host && active->port == wanted.port &&
                    active->credential == wanted.credential && active->options == wanted.options;
        if (!captured_ || !same || !engine_) throw GuardError::server(code::HTTP_PROXY_PEER_CHANGED);
        Uuid started = epoch_;
        auto engine = engine_;
        std::shared_ptr<HysteriaSession> session = co_await engine->businessHysteriaSession();
        if (epoch_ != started || !captured_) throw GuardError::server(code::HY2_PROXY_REQUIRES_READY_CORE_SESSION);
        co_return session;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> NativeRecoveryRuntime::stop(bool intentional) {
    (void)intentional;  // every stop runs the same steps and records `stopped`
    auto body = [this]() -> rt::Awaitable<void> {
        sleepSuspended_ = false;
        cancelElection();
        if (host_.activity) host_.activity->trackRequests(nullptr);
        activation_.reset();
        epoch_ = Uuid::random();
        auto cancel = [](auto& task) {
            if (task) task->cancel();
            task.reset();
        };
        cancel(immediateTask_);
        cancel(refreshTask_);
        cancel(timer_);
        // Every TCP connection still open is reset towards its local socket while the tunnel still carries it:
        // a socket left open retransmits its close once the routes are gone, from the tunnel's address, out of
        // the physical interface.
        if (auto engine = engine_) {
            const std::vector<Bytes> resets = co_await engine->resetPackets();
            if (const auto open = gate_->current(); open && open->engine == engine) {
                const PacketOutput output = gate_->outputFor(open->generation, host_.emit);
                for (const Bytes& packet : resets)
                    output(packet);
            }
        }
        std::shared_ptr<RecoveryEngine> engine = dropCapture();
        try {
            if (host_.routes) co_await host_.routes(false);
        } catch (...) {
            // The capture is the host's to restore once the session ends; the stop goes on regardless.
        }
        try {
            publish(RuntimePhase::stopped, GuardEvent::stopped);
        } catch (...) {
            // storageBlocked is set; the phase stays stopped.
        }
        if (engine) co_await engine->stop();
    };
    co_await onActor(std::move(body));
}

}  // namespace tovek
