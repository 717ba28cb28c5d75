// The tunnel plan and the rule preparation of the store.

#include <chrono>

#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// Turns the endpoint list and the routing mode into encoded tunnel plans, and keeps the rule
// receipt `geo_` that rules mode reads its version from. A candidate's id is the digest of the
// endpoint id, so the selected line is matched by that digest and not by its raw id. prepareGeo()
// and adoptCheckedGeo() set `geo_`, and tunnelCandidates() reads it the next time a plan is built.
// A temporary plan in force takes the place of a built one, in configuration() only on request.
std::string GuardStore::opaqueID(const NodeEndpoint& endpoint) {
    return hexString(crypto::sha256(toBytes(endpoint.id)));
}

std::vector<TunnelCandidate> GuardStore::tunnelCandidates() const {
    std::vector<TunnelCandidate> candidates;
    const bool rules = mode_ == RoutingMode::rules;
    std::optional<std::string> version;
    // Without a receipt the version stays empty, and in the other modes it stays empty even when a
    // receipt is held.
    if (rules && geo_) version = geo_->id;
    for (const auto& endpoint : endpoints_) {
        if (endpoint.isNotice()) continue;
        try {
            Bytes profile = GuardConfiguration::make(endpoint, mode_, rules, {}, {}, {}, {}, version);
            candidates.push_back(TunnelCandidate{.id = opaqueID(endpoint),
                                                 .groupID = endpoint.groupID,
                                                 .automatic = endpoint.automatic,
                                                 .profile = json::decode<TunnelProfile>(toString(profile))});
        } catch (const std::exception&) {
            // A line the profile builder refuses (rules without a rule version, a line that skips certificate
            // checks) is left out; the plan runs the others.
        }
    }
    // The list keeps the order of `endpoints_` and can be empty, which catalogueConfiguration()
    // tests before it takes front().
    return candidates;
}

// The end must lie strictly after the wall clock: at the exact end time the plan is already out of
// use. Nothing is cleared here; clearTemporary() does that.
bool GuardStore::temporaryInUse() const { return temporaryPlan_ && temporaryEnd_ && *temporaryEnd_ > wallNow(); }

// Falls back to the first candidate when no line is selected or the selected one was left out:
// with candidates A and B and a selected line C that the builder refused, the plan names A.
std::optional<std::string> GuardStore::catalogueConfiguration() const {
    if (temporaryInUse()) return temporaryPlan_;
    auto candidates = tunnelCandidates();
    if (candidates.empty()) return std::nullopt;
    std::string chosen = candidates.front().id;
    if (auto line = selected()) {
        const std::string wanted = opaqueID(*line);
        for (const auto& candidate : candidates) {
            if (candidate.id == wanted) {
                chosen = wanted;
                break;
            }
        }
    }
    // `chosen` is a string of its own, not a reference into the list, so it stays valid when the
    // candidates are moved.
    TunnelPlan plan{.version = 1, .selectedID = chosen, .candidates = std::move(candidates), .policy = policy_};
    plan.validate();
    return json::encode(plan);
}

// Unlike catalogueConfiguration(), this throws when no line is selected. With `keepTemporary`
// false it builds a fresh plan even while a temporary one is in force.
std::string GuardStore::configuration(bool keepTemporary) const {
    if (keepTemporary && temporaryInUse()) return *temporaryPlan_;
    auto line = selected();
    if (!line) throw GuardError::invalidProfile();
    TunnelPlan plan{.version = 1, .selectedID = opaqueID(*line), .candidates = tunnelCandidates(), .policy = policy_};
    // A line the user did not choose is probed before it is admitted: it may be the first of a catalogue only.
    if (policy_.reconnect != ReconnectMode::off && selection_ != std::optional<std::string>(line->id)) {
        plan.validateInitialCandidate = true;
    }
    plan.validate();
    return json::encode(plan);
}

// Cancels the pending expiry before the state it belongs to is dropped. Only the lease id goes
// through publish(); the other fields are reset directly.
void GuardStore::clearTemporary() {
    temporaryExpiry_.cancel();
    temporaryExpiry_ = {};
    publish(temporaryLeaseID_, std::optional<std::string>(), StoreField::temporaryLeaseID);
    temporaryParent_.reset();
    temporaryPlan_.reset();
    temporaryEnd_.reset();
    temporaryNodeID_.reset();
    temporaryExitLabel_.reset();
}

void GuardStore::showGeoProgress(Uuid epoch, Uuid intent, int percent) {
    // A report runs as a task of its own and can arrive after the session changed or the
    // preparation ended. prepareGeo() resets the intent when it finishes, so a late report is
    // dropped instead of covering the final notice.
    if (sessionEpoch_ != epoch || geoProgressIntent_ != std::optional<Uuid>(intent)) return;
    if (percent < 100) {
        showNotice("正在下载分流规则 " + std::to_string(percent) + "%", longNoticeSeconds);
    } else {
        showNotice("规则下载完成，正在校验…", longNoticeSeconds);
    }
}

rt::Awaitable<bool> GuardStore::prepareGeo(bool refresh) {
    auto phase = tunnel_->phase();
    if (!api_ || busy_ || (phase != TunnelPhase::disconnected && phase != TunnelPhase::failed)) co_return false;
    // The store is held for the whole preparation: the client's call may outlive the last screen's reference.
    auto self = shared_from_this();
    publish(busy_, true, StoreField::busy);
    auto trace = AttemptTrace::current();
    const std::int64_t started = trace ? trace->uptimeMs() : 0;
    const Uuid epoch = sessionEpoch_;
    const Uuid intent = Uuid::random();
    geoProgressIntent_ = intent;

    // The callback holds the store weakly, so a transfer that keeps the callback does not prolong
    // the store's life; `self` does that only while this coroutine runs.
    std::weak_ptr<GuardStore> weak = self;
    rt::any_io_executor main = configuration_.main;
    GeoProgress progress = [weak, main, epoch, intent](int percent) {
        // From the transfer's thread: only a task on the main executor touches the store.
        auto show = [weak, epoch, intent, percent]() -> rt::Awaitable<void> {
            if (auto store = weak.lock()) store->showGeoProgress(epoch, intent, percent);
            co_return;
        };
        rt::detach(main, std::move(show));
    };

    bool ready = false;
    std::exception_ptr failure;
    try {
        auto prepared = co_await api_->prepareGeo(refresh, std::move(progress));
        // A receipt that arrives after the session changed is dropped, and the result stays false.
        if (sessionEpoch_ == epoch) {
            if (trace) trace->record(TraceStep::prepareRules, TraceOutcome::ok, started);
            publish(geo_, std::optional<GeoReceipt>(prepared.receipt), StoreField::geo);
            if (prepared.downloaded) {
                showNotice("规则下载完成：" + std::to_string(prepared.receipt.domains) + " 条域名 · " +
                               std::to_string(prepared.receipt.prefixes) + " 条网段",
                           noticeSeconds);
            }
            ready = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (trace) trace->failure(TraceStep::prepareRules, failure, started);
        dismissNotice();
        if (!OperationFailure::isCancellation(failure)) {
            setError("分流规则未就绪，尚未开启连接。已有完整规则不会被覆盖。\n" + userText(failure));
        }
    }
    // Success, failure and a changed session all pass through here. An intent or a busy flag left
    // set would make later calls of this method or of adoptCheckedGeo() refuse.
    geoProgressIntent_.reset();
    publish(busy_, false, StoreField::busy);
    co_return ready;
}

// Accepts the result of a check only if `geo_` is still what it was when the check began. If it
// began with receipt A and prepareGeo() has since stored B, the found value is dropped and B
// stays. An empty `found` is adopted too and clears the receipt.
bool GuardStore::adoptCheckedGeo(const std::optional<GeoReceipt>& found, const std::optional<GeoReceipt>& heldAtStart) {
    if (geo_ != heldAtStart || geoProgressIntent_ || connectionPreparing_) return false;
    publish(geo_, found, StoreField::geo);
    return true;
}

}  // namespace tovek
