// Latency probes of the routes tab (direct round trips, three at a time, a whole list in batches of three) and
// the self-check's probe of the selected line through its own protocol while no tunnel runs.

#include <algorithm>
#include <cmath>
#include <utility>

#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

namespace {

// The path wait fails with sentences of its own ("没有可用的直连网络，未通过 VPN 测速。"), shown as they stand:
// only a code reads inside the service's "服务暂不可用（…）。".
std::string pathFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const GuardError& error) {
        if (error.is(GuardError::Kind::server) && !error.payload().empty() && !isWireCode(error.payload())) {
            return error.payload();
        }
    } catch (...) {
    }
    return userText(failure);
}

}  // namespace

std::string GuardStore::latencyText(const NodeEndpoint& endpoint) const {
    if (probing_.count(endpoint.id)) return "测速中…";
    if (auto found = latencies_.find(endpoint.id); found != latencies_.end()) {
        return std::to_string(std::llround(found->second)) + " ms";
    }
    if (failedProbes_.count(endpoint.id)) return "超时 / 不可用";
    return "未测速";
}

rt::Awaitable<void> GuardStore::measure(NodeEndpoint endpoint, std::optional<DirectNodeProbe::Path> path) {
    const std::string id = endpoint.id;
    if (probing_.count(id) || probing_.size() >= probeLimit) co_return;
    const Uuid epoch = sessionEpoch_;
    probing_.insert(id);
    stored(StoreField::probing);
    if (failedProbes_.erase(id)) stored(StoreField::failedProbes);

    try {
        DirectNodeProbe::Path chosen;
        if (path) {
            chosen = *path;
        } else if (configuration_.probePath) {
            chosen = co_await configuration_.probePath();
        } else {
            chosen = co_await DirectNodeProbe::path();
        }
        double milliseconds = 0;
        if (configuration_.measureLine) {
            milliseconds = co_await configuration_.measureLine(std::move(endpoint), chosen);
        } else {
            milliseconds = co_await DirectNodeProbe::measure(std::move(endpoint), chosen);
        }
        if (sessionEpoch_ != epoch) co_return;
        latencies_[id] = milliseconds;
        stored(StoreField::latencies);
        probing_.erase(id);
        stored(StoreField::probing);
    } catch (const std::exception&) {
        if (sessionEpoch_ != epoch) co_return;
        if (!OperationFailure::isCancellation(std::current_exception())) {
            if (latencies_.erase(id)) stored(StoreField::latencies);
            failedProbes_.insert(id);
            stored(StoreField::failedProbes);
        }
        probing_.erase(id);
        stored(StoreField::probing);
    }
}

rt::Awaitable<void> GuardStore::measureAll(std::vector<NodeEndpoint> endpoints) {
    if (measuringAll_ || !probing_.empty()) co_return;
    publish(measuringAll_, true, StoreField::measuringAll);
    const Uuid epoch = sessionEpoch_;
    auto finish = [this, epoch] {
        if (sessionEpoch_ == epoch) publish(measuringAll_, false, StoreField::measuringAll);
    };

    DirectNodeProbe::Path path;
    try {
        if (configuration_.probePath) {
            path = co_await configuration_.probePath();
        } else {
            path = co_await DirectNodeProbe::path();
        }
    } catch (const std::exception&) {
        auto failure = std::current_exception();
        if (!OperationFailure::isCancellation(failure)) showNotice(pathFailureText(failure), noticeSeconds);
        finish();
        co_return;
    }

    for (std::size_t first = 0; first < endpoints.size(); first += probeLimit) {
        if (sessionEpoch_ != epoch || rt::isCancelled()) {
            finish();
            co_return;
        }
        std::vector<rt::Awaitable<void>> batch;
        for (std::size_t index = first; index < std::min(first + probeLimit, endpoints.size()); ++index) {
            batch.push_back(measure(endpoints[index], path));
        }
        try {
            co_await rt::all(std::move(batch));
        } catch (const std::exception&) {
            // measure() throws nothing of its own: this is the cancellation of the whole list.
            finish();
            co_return;
        }
    }
    if (sessionEpoch_ != epoch) co_return;
    if (rt::isCancelled()) {
        finish();
        co_return;
    }
    showNotice(std::string(measuredAllText), noticeSeconds);
    publish(measuringAll_, false, StoreField::measuringAll);
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into these frames, which hold whole receipts and
// profiles, to pair its recycling operator new with the frame's sized delete and call them mismatched; they are
// not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<SelectedLineEvidence> GuardStore::probeIdleSelection(std::string expected) {
    auto idle = [this] {
        return tunnel_->phase() == TunnelPhase::disconnected && !connectionPreparing_ && !restoringSession_;
    };
    if (!idle() || !api_) co_return SelectedLineEvidence::unchecked;
    if (diagnosticNode() != std::optional<std::string>(expected)) co_return SelectedLineEvidence::unchecked;
    auto line = selected();
    if (!line || opaqueID(*line) != expected) co_return SelectedLineEvidence::unchecked;

    TunnelProfile profile;
    try {
        Bytes made = GuardConfiguration::make(*line, RoutingMode::global, false, {}, {}, {}, {}, std::nullopt);
        profile = json::decode<TunnelProfile>(toString(made));
    } catch (const std::exception&) {
        co_return SelectedLineEvidence::unchecked;
    }

    const Uuid epoch = sessionEpoch_;
    SelectedLineEvidence evidence;
    if (configuration_.probeSelectedLine) {
        evidence = co_await configuration_.probeSelectedLine(std::move(profile));
    } else {
        evidence = co_await SelectedLineEvidence::probe(std::move(profile), configuration_.host.publicResolvers,
                                                        configuration_.host.physical);
    }
    // A connection started, the session ended or the selection moved meanwhile: the answer is of another state.
    if (rt::isCancelled() || sessionEpoch_ != epoch || tunnel_->phase() != TunnelPhase::disconnected ||
        connectionPreparing_ || diagnosticNode() != std::optional<std::string>(expected)) {
        co_return SelectedLineEvidence::unchecked;
    }
    co_return evidence;
}

#pragma GCC diagnostic pop

}  // namespace tovek
