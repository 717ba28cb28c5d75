// The store's use of a bought temporary exit: the switch to its HTTP CONNECT gateway with the exit check and the
// way back, the leave for the line the guard ran before, the lease's end watched on the continuous clock, and
// the end moved by a renewal.

#include <chrono>

#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

using namespace std::chrono_literals;

// Pause between rounds of the expiry task when neither the way back nor a full stop of the tunnel
// has succeeded.
constexpr auto expiryRetry = 15s;

// Matches hosts that cannot be a real exit: names under the reserved .invalid domain and two exact
// local addresses. stopTemporary() refuses such an entry as the line to return to.
bool isNoticeHost(const std::string& host) {
    return host.ends_with(".invalid") || host == "127.0.0.1" || host == "0.0.0.0";
}

// An end already past gives zero, so the wait finishes at once. The upper bound is 3,153,600,000
// seconds, about 3.15e18 nanoseconds, which still fits a signed 64-bit count.
rt::Duration secondsUntil(Date end, Date now) {
    const double seconds = std::max(end.secondsSince(now), 0.0);
    // A lease's end comes from the service's text: years away at most, yet clamp so no reading overflows a wait.
    const double bounded = std::min(seconds, 100.0 * 365 * 86400);
    return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(bounded));
}

// The exit's label on the connection screen: region and address, each left out when empty.
std::string exitLabel(const TemporaryCatalog::Item& lease) {
    std::string label = lease.region;
    const std::string address = lease.exitIp.value_or("");
    if (!label.empty() && !address.empty()) label += " · ";
    return label + address;
}

}  // namespace

// The lease must have a connection, since it is dereferenced unchecked; startTemporary() tests
// that first.
std::string GuardStore::temporaryPlanFor(const TemporaryCatalog::Item& lease, const std::string& candidate) const {
    const auto& connection = *lease.connection;
    // Tested on the service's number before it is narrowed to int below.
    if (connection.port.value < 1 || connection.port.value > 65535) throw GuardError::invalidProfile();
    std::optional<std::string> version;
    if (geo_) version = geo_->id;
    TunnelCandidate exit{
        .id = candidate,
        .groupID = std::string(TunnelCandidate::temporaryGroup),
        .automatic = false,
        .profile = GuardConfiguration::temporaryHTTP(configuration_.host, connection.host, connection.connectionHost,
                                                     static_cast<int>(connection.port.value), connection.username,
                                                     connection.password, lease.exitIp.value_or(""), mode_, version)};
    // The temporary exit is the only candidate, so this plan names no other line to fail over to.
    TunnelPlan plan{.version = 1, .selectedID = candidate, .candidates = {std::move(exit)}, .policy = policy_};
    plan.validate();
    return json::encode(plan);
}

// Starts from the regular configuration but selects the given node, which need not be the one that
// configuration selects by itself.
std::string GuardStore::restorePlanFor(const std::string& activeID) const {
    auto restore = json::decode<TunnelPlan>(configuration(true));
    restore.selectedID = activeID;
    restore.validateInitialCandidate.reset();
    restore.validate();
    return json::encode(restore);
}

// The same lease gives the same ID each time, so the node can be recognised by comparing it with
// the runtime's activeID.
std::string GuardStore::temporaryCandidateID(std::string_view leaseID) {
    return hexString(crypto::sha256(toBytes("temporary-" + std::string(leaseID))));
}

// Clears the temporary state for this one refusal and swallows the failure in every case; the
// caller still has to report it. The pointer must not be null.
void GuardStore::forgetRefusedTemporary(const std::exception_ptr& failure) {
    // The core's code, possibly under a prefix of its start ("CORE_START_FAILED_..."); the core's list is not the
    // application's to include, so the ending is matched as text.
    constexpr std::string_view frontRequired = "TEMPORARY_GATEWAY_FRONT_REQUIRED";
    try {
        std::rethrow_exception(failure);
    } catch (const MacError& error) {
        if (error.code().ends_with(frontRequired)) clearTemporary();
    } catch (...) {
    }
}

bool GuardStore::temporaryIsConnected() const {
    const RuntimeStatus& status = tunnel_->runtime();
    // The node ID is tested for a value first, because two empty optionals compare equal and would
    // pass for a match.
    return temporaryLeaseID_ && temporaryNodeID_ && temporaryNodeID_ == status.activeID &&
           tunnel_->phase() == TunnelPhase::connected && status.phase == RuntimePhase::connected;
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into this frame to pair its recycling operator new
// with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> GuardStore::startTemporary(std::string leaseID) {
    auto self = shared_from_this();
    // Both the application's phase and the core's own must say connected, as they are tracked
    // separately.
    if (tunnel_->phase() != TunnelPhase::connected || tunnel_->runtime().phase != RuntimePhase::connected) {
        throw GuardError::server("请先在首页开启守护。");
    }
    // When one temporary exit replaces another, the line from before the first one is kept, so
    // leaving returns to a regular line and not to the earlier exit.
    const std::optional<NodeEndpoint> front = temporaryLeaseID_ ? temporaryParent_ : guardFront();
    auto cached = savedTemporaryCatalog();
    // Points into cached, which must therefore stay in scope, unmodified, until the last use of
    // lease below.
    const TemporaryCatalog::Item* lease = nullptr;
    if (cached) {
        for (const auto& item : cached->leases) {
            if (item.id == leaseID) {
                lease = &item;
                break;
            }
        }
    }
    const auto end = lease ? lease->expiration() : std::nullopt;
    if (!lease || lease->state != "available" || !end || *end <= wallNow() || !lease->connection || !lease->exitIp) {
        throw GuardError::server("本机没有此 IP 的有效连接资料，请刷新「我的临时 IP」。");
    }
    const Uuid epoch = sessionEpoch_;

    const std::string candidate = temporaryCandidateID(leaseID);
    const std::string temporaryPlan = temporaryPlanFor(*lease, candidate);
    // Taken before the switch, while the runtime still names the old node. Without an active node
    // there is no restore plan and nothing to go back to.
    const std::optional<std::string> previous = tunnel_->runtime().activeID;
    std::optional<std::string> restorePlan;
    if (previous) restorePlan = restorePlanFor(*previous);

    // The failure is kept for later because co_await is not allowed inside a catch handler and the
    // way back below has to await.
    std::exception_ptr failure;
    try {
        co_await tunnel_->selectNode(candidate, temporaryPlan);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        const RuntimeStatus& status = tunnel_->runtime();
        // selectNode() returning is not enough: the session or the lease may have ended during the
        // wait, and the core must report this very candidate as active.
        if (sessionEpoch_ != epoch || !(*end > wallNow())) {
            failure = std::make_exception_ptr(rt::CancellationError{});
        } else if (status.phase != RuntimePhase::connected || status.activeID != candidate) {
            failure = std::make_exception_ptr(GuardError::server("未能通过临时 IP 验证出口，请稍后重试。"));
        }
    }
    if (!failure) {
        // Set only after the exit has been confirmed and without an await in between, so a failed
        // switch leaves the earlier temporary state as it was.
        temporaryExitLabel_ = exitLabel(*lease);
        temporaryParent_ = front;
        publish(temporaryLeaseID_, std::optional<std::string>(leaseID), StoreField::temporaryLeaseID);
        temporaryPlan_ = temporaryPlan;
        temporaryNodeID_ = candidate;
        temporaryEnd_ = *end;
        scheduleTemporaryExpiry(leaseID, *end);
        co_return;
    }
    // Goes back only if the core really moved to the candidate within the same session; if it
    // stayed on the old node there is nothing to undo.
    if (sessionEpoch_ == epoch && tunnel_->runtime().activeID == candidate && previous && restorePlan) {
        bool restored = true;
        try {
            co_await tunnel_->selectNode(*previous, *restorePlan);
        } catch (...) {
            restored = false;
        }
        if (!restored) showNotice("恢复原守护线路失败，请重新连接守护。", noticeSeconds);
    }
    // The caller gets the reason the switch failed, even when the way back failed as well.
    std::rethrow_exception(failure);
}

#pragma GCC diagnostic pop

void GuardStore::scheduleTemporaryExpiry(std::string leaseID, Date end) {
    temporaryExpiry_.cancel();
    std::weak_ptr<GuardStore> weak = weak_from_this();
    // The wall clock is read once to get a length, and the task sleeps for that length, so a later
    // change of the system time does not move the end.
    const rt::Duration wait = secondsUntil(end, wallNow());
    temporaryExpiry_ = rt::spawn(configuration_.main, [weak, leaseID, wait]() -> rt::Awaitable<void> {
        try {
            co_await rt::sleepFor(wait, rt::ClockKind::continuous);
        } catch (const rt::CancellationError&) {
            co_return;
        }
        for (;;) {
            auto store = weak.lock();
            // The user may have left this exit or taken another lease during the wait, in which
            // case this task has nothing to end.
            if (rt::isCancelled() || !store || store->temporaryLeaseID_ != std::optional<std::string>(leaseID)) {
                co_return;
            }
            // Each round first tries to return to the regular line, then stops the tunnel
            // altogether, and waits before the next round if both fail.
            bool left = true;
            try {
                co_await store->stopTemporary();
            } catch (...) {
                left = false;
            }
            if (left || rt::isCancelled()) co_return;
            bool stopped = true;
            try {
                co_await store->tunnel_->stopRecovery();
            } catch (...) {
                stopped = false;
            }
            if (stopped) {
                store->clearTemporary();
                store->showNotice("临时 IP 已到期，已停止连接。", noticeSeconds);
                co_return;
            }
            store->showNotice("临时 IP 已到期，正在停止连接。", noticeSeconds);
            // Released for the pause, so the sleeping task does not keep the store alive; the next
            // round locks the weak pointer again.
            store.reset();
            try {
                co_await rt::sleepFor(expiryRetry, rt::ClockKind::continuous);
            } catch (const rt::CancellationError&) {
                co_return;
            }
        }
    });
}

rt::Awaitable<void> GuardStore::extendTemporaryLease(std::string leaseID, std::string end) {
    if (temporaryLeaseID_ != std::optional<std::string>(leaseID) || !temporaryEnd_) co_return;
    auto parsed = TemporaryCatalog::timestamp(end);
    // Only a later end counts. With an end of 12:00, a text for 11:30 or 12:00 changes nothing,
    // while 13:00 replaces the timer.
    if (!parsed || !(*parsed > *temporaryEnd_)) co_return;
    temporaryEnd_ = *parsed;
    scheduleTemporaryExpiry(std::move(leaseID), *parsed);
}

rt::Awaitable<void> GuardStore::stopTemporary() {
    auto self = shared_from_this();
    if (!temporaryLeaseID_) co_return;
    // With no earlier line recorded there is nowhere to return to, so the tunnel is stopped.
    if (!temporaryParent_) {
        co_await tunnel_->stopRecovery();
        clearTemporary();
        co_return;
    }
    const Uuid epoch = sessionEpoch_;
    const NodeEndpoint parent = *temporaryParent_;
    // The core is already on the earlier line, so only the store's temporary state has to go.
    if (tunnel_->runtime().activeID == opaqueID(parent)) {
        clearTemporary();
        co_return;
    }
    auto stopIfUnsettled = [this]() -> rt::Awaitable<void> {
        const TunnelPhase phase = tunnel_->phase();
        if (phase != TunnelPhase::connected && phase != TunnelPhase::disconnected) co_await tunnel_->stopRecovery();
    };
    // Other phases have no running connection to move; they go straight to the settling step at
    // the end.
    if (tunnel_->phase() == TunnelPhase::connected || tunnel_->runtime().phase == RuntimePhase::recovering) {
        // The line is looked up again by ID, since the catalogue may have changed since the
        // switch. One that is gone is replaced by the current selection.
        std::optional<NodeEndpoint> target;
        for (const NodeEndpoint& endpoint : endpoints_) {
            if (endpoint.id == parent.id) {
                target = endpoint;
                break;
            }
        }
        if (!target) target = selected();
        // Thrown before anything is changed, so the temporary state remains and the expiry task
        // can go on to stop the tunnel.
        if (!target || isNoticeHost(target->host)) throw GuardError::invalidProfile();
        const std::optional<std::string> previous = selection_;
        setSelection(target->id);
        std::exception_ptr failure;
        try {
            std::string plan = configuration(false);
            co_await tunnel_->selectNode(opaqueID(*target), std::move(plan));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // After the session has ended the selection has been cleared, and the old account's
            // choice must not be put back.
            if (sessionEpoch_ == epoch) setSelection(previous);
            std::rethrow_exception(failure);
        }
        if (sessionEpoch_ != epoch) throw rt::CancellationError{};
    }
    // A phase that is neither connected nor disconnected is brought to a stop first. The temporary
    // state is cleared last, so if that stop throws, the lease is still on record and leaving can
    // be tried again.
    co_await stopIfUnsettled();
    clearTemporary();
}

}  // namespace tovek
