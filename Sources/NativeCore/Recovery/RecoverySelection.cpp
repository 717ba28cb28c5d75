// The user's choice of line and new catalogues, under the rule that nothing the running session depends on (the
// MTU, the routing rules) may change beneath it.

#include <algorithm>
#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"

namespace tovek {

bool NativeRecoveryRuntime::fitsSession(const TunnelCandidate& candidate) const {
    if (plan_.candidates.empty()) return false;
    const TunnelProfile& running = plan_.candidates.front().profile;
    return candidate.profile.mtu == running.mtu &&
           candidate.profile.route.canonicalJSON() == running.route.canonicalJSON();
}

void NativeRecoveryRuntime::updateCatalogue(std::vector<TunnelCandidate> candidates) {
    bool temporary = std::any_of(plan_.candidates.begin(), plan_.candidates.end(),
                                 [](const TunnelCandidate& c) { return c.groupID == TunnelCandidate::temporaryGroup; });
    // A plan running on a temporary exit is not the catalogue's.
    if (temporary || plan_.candidates.empty()) return;
    for (const TunnelCandidate& candidate : candidates)
        if (!fitsSession(candidate)) throw GuardError::invalidProfile();
    std::set<std::string> ids;
    for (const TunnelCandidate& candidate : candidates)
        ids.insert(candidate.id);
    TunnelPlan next;
    next.version = 1;
    next.selectedID = plan_.selectedID;
    next.candidates = std::move(candidates);
    next.policy = plan_.policy;
    if (!ids.count(plan_.selectedID)) {
        // The line in use stays reachable by name, but no election picks it.
        if (const TunnelCandidate* selected = plan_.candidate(plan_.selectedID)) {
            TunnelCandidate kept = *selected;
            kept.automatic = false;
            next.candidates.push_back(std::move(kept));
        }
    }
    next.validate();
    persistPlan_(next);
    catalogueIDs_ = std::move(ids);
    plan_ = std::move(next);
    ++catalogueRevision_;
    if (state_.phase == RuntimePhase::recovering) retryAfter_ = -std::numeric_limits<double>::infinity();
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into this frame to pair its recycling operator new
// with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> NativeRecoveryRuntime::selectNode(std::string id, std::optional<TunnelPlan> replacement) {
    auto body = [this, id = std::move(id), replacement = std::move(replacement)]() -> rt::Awaitable<void> {
        if (state_.phase != RuntimePhase::connected && state_.phase != RuntimePhase::recovering) {
            throw GuardError::busy();
        }
        TunnelPlan remembered = plan_;
        Uuid epoch = epoch_;
        std::int64_t catalogue = catalogueRevision_;
        if (replacement) {
            replacement->validate();
            bool fits = replacement->selectedID == id && replacement->policy == plan_.policy &&
                        !plan_.candidates.empty() &&
                        std::all_of(replacement->candidates.begin(), replacement->candidates.end(),
                                    [this](const TunnelCandidate& c) { return fitsSession(c); });
            if (!fits) throw GuardError::invalidProfile();
            plan_ = *replacement;
        }
        const TunnelCandidate* chosen = plan_.candidate(id);
        if (!chosen) throw GuardError::invalidProfile();
        const bool temporaryExit = chosen->profile.peer.isHTTPConnect();
        cancelElection();
        if (host_.activity) host_.activity->rebindRequests(requestThresholdHandler(epoch_));
        // An activation still in flight for another line ends at its next check.
        activation_.reset();
        failedID_.reset();

        ActivationRequest request;
        request.id = id;
        request.admitBeforeProbe = !temporaryExit;
        Uuid activated;
        std::exception_ptr failure;
        try {
            activated = co_await activate(std::move(request));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (temporaryExit && epoch_ == epoch && catalogueRevision_ == catalogue && plan_.selectedID == id &&
                !activation_) {
                plan_ = std::move(remembered);
            }
            std::rethrow_exception(failure);
        }
        if (!temporaryExit) co_await verifySelected(activated);
        // A first activation records its failure and returns; a verification may tear the line down. Either way
        // the chosen line does not carry the traffic, and the selection did not happen.
        bool inService = captured_ && activeCandidate_ && activeCandidate_->id == id && state_.activeID == id;
        if (!inService) throw GuardError::server(state_.lastFailure.value_or("OPERATION_FAILED"));
        record(GuardEvent::switched);
        if (host_.persist) host_.persist(RuntimeStatus(state_));
    };
    co_await onActor(std::move(body));
}

#pragma GCC diagnostic pop

}  // namespace tovek
