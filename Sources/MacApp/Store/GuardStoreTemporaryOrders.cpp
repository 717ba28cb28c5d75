// The store's side of buying temporary exits: the fronting line, the order journal, buy with its progress poll,
// renew, list and remove, and the account's local copy of the lease catalogue.

#include <algorithm>
#include <chrono>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "GuardDomain/Orders/TemporaryPurchase.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

using namespace std::chrono_literals;

constexpr auto purchasePoll = 2s;
constexpr auto purchaseDeadline = 600s;

// The listing's reply: the envelope whose "data" is the catalogue.
struct TemporaryReply {
    TemporaryCatalog data;
};
BOOST_DESCRIBE_STRUCT(TemporaryReply, (), (data))

// The states the service reports for the operations of one order, in reply order. Read as plain JSON, not as the
// catalogue: a level that is missing or of another kind is no operations, a state that is no string adds nothing.
std::vector<std::string> purchaseStates(const Bytes& body, const std::string& token) {
    boost::json::value reply = json::parse(toString(body));
    std::vector<std::string> states;
    const auto* top = reply.if_object();
    const auto* data = top ? top->if_contains("data") : nullptr;
    const auto* dataObject = data ? data->if_object() : nullptr;
    const auto* operations = dataObject ? dataObject->if_contains("operations") : nullptr;
    const auto* list = operations ? operations->if_array() : nullptr;
    if (!list) return states;
    for (const auto& entry : *list) {
        const auto* operation = entry.if_object();
        if (!operation) continue;
        const auto* key = operation->if_contains("requestKey");
        if (!key || !key->is_string() || key->get_string() != token) continue;
        const auto* state = operation->if_contains("state");
        if (state && state->is_string()) states.emplace_back(state->get_string());
    }
    return states;
}

// The bodies and the query, made outside the coroutines (GCC 12 miscompiles braced lists in an awaited call).
StoreAPI::Pairs orderBody(const char* action, const TemporaryOrderJournal::Token& token, const NodeEndpoint& front) {
    return {{"action", action}, {"key", token.value}, {"front", front.credential}};
}
StoreAPI::Pairs removalBody(const std::string& leaseID) { return {{"id", leaseID}}; }
StoreAPI::Pairs listingQuery() { return {{"localConnections", "1"}}; }

}  // namespace

std::optional<NodeEndpoint> GuardStore::guardFront() const {
    const RuntimeStatus& status = tunnel_->runtime();
    if (tunnel_->phase() != TunnelPhase::connected || status.phase != RuntimePhase::connected || !status.activeID) {
        return std::nullopt;
    }
    for (const NodeEndpoint& endpoint : endpoints_) {
        if (opaqueID(endpoint) == *status.activeID) return endpoint;
    }
    return std::nullopt;
}

GuardStore::TemporaryCheckoutContext GuardStore::temporaryCheckoutContext() const {
    auto front = guardFront();
    return {sessionEpoch_, front ? std::optional<std::string>(front->id) : std::nullopt};
}

std::optional<std::string> GuardStore::temporaryOwner() const {
    if (!bootstrap_) return std::nullopt;
    return asciiLowercased(bootstrap_->account.email);
}

TemporaryOrderJournal::Token GuardStore::temporaryOrderKey(const std::string& intent) {
    if (!bootstrap_) throw GuardError::busy();
    auto token = temporaryOrders_->reserve(bootstrap_->account.email, intent);
    if (!unacknowledgedOrders_.contains(token.value)) return token;
    // The service took this token already: sending it again would make it count the new order as the old one.
    // Free it first (a vault that still fails throws, and nothing is sent), then take a fresh one.
    temporaryOrders_->acknowledge(token);
    unacknowledgedOrders_.erase(token.value);
    return temporaryOrders_->reserve(bootstrap_->account.email, intent);
}

void GuardStore::acknowledgeOrder(const TemporaryOrderJournal::Token& token) {
    try {
        temporaryOrders_->acknowledge(token);
    } catch (...) {
        unacknowledgedOrders_.insert(token.value);
        throw;
    }
}

rt::Awaitable<void> GuardStore::temporaryBuy(std::int64_t quantity, std::string region) {
    auto self = shared_from_this();
    auto front = guardFront();
    if (!front || !api_) throw GuardError::busy();
    const Uuid session = sessionEpoch_;
    if (temporaryPurchaseInProgress_) throw GuardError::busy();
    publish(temporaryPurchaseInProgress_, true, StoreField::temporaryPurchaseInProgress);
    publish(temporaryPurchaseMessage_, std::string("正在提交订单…"), StoreField::temporaryPurchaseMessage);

    std::exception_ptr failure;
    try {
        const auto token = temporaryOrderKey("buy." + region + "." + std::to_string(quantity));
        StoreAPI::Pairs order = orderBody("buy", token, *front);
        order.emplace_back("quantity", std::to_string(quantity));
        order.emplace_back("region", region);
        co_await api_->temporaryProxies("POST", std::move(order), {});
        // Freed before anything else is looked at: the journal is the account's, and a token left in it would be
        // sent with the next identical order, which the service would then take for this one.
        acknowledgeOrder(token);
        if (sessionEpoch_ != session) throw rt::CancellationError{};
        publish(temporaryPurchaseMessage_, std::string("订单已受理，余额已预留，正在等待分配 IP。无需再次购买。"),
                StoreField::temporaryPurchaseMessage);

        const rt::Instant deadline = rt::now(rt::ClockKind::continuous) + purchaseDeadline;
        for (;;) {
            if (rt::now(rt::ClockKind::continuous) >= deadline) {
                publish(temporaryPurchaseMessage_,
                        std::string("订单仍在处理，可在最近订单明细查看；交付后可点「使用此 IP」。"),
                        StoreField::temporaryPurchaseMessage);
                break;
            }
            co_await rt::sleepFor(purchasePoll, rt::ClockKind::continuous);
            if (sessionEpoch_ != session) throw rt::CancellationError{};
            Bytes body;
            bool listed = false;
            try {
                body = co_await temporaryProxyRequest(std::nullopt);
                listed = true;
            } catch (...) {
                if (sessionEpoch_ != session || rt::isCancelled()) throw rt::CancellationError{};
            }
            if (!listed) {
                publish(temporaryPurchaseMessage_, std::string("订单已受理，暂时无法查询进度，正在重试。"),
                        StoreField::temporaryPurchaseMessage);
                continue;
            }
            if (sessionEpoch_ != session) throw rt::CancellationError{};
            TemporaryPurchaseProgress progress(purchaseStates(body, token.value), quantity);
            publish(temporaryPurchaseMessage_, progress.message, StoreField::temporaryPurchaseMessage);
            if (progress.finished) break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (sessionEpoch_ == session) {
        if (failure) {
            publish(temporaryPurchaseMessage_,
                    OperationFailure::isCancellation(failure) ? std::string("可在最近订单明细查看交付结果。")
                                                              : userText(failure),
                    StoreField::temporaryPurchaseMessage);
        }
        publish(temporaryPurchaseInProgress_, false, StoreField::temporaryPurchaseInProgress);
    }
    if (failure) std::rethrow_exception(failure);
}

rt::Awaitable<void> GuardStore::renewTemporary(std::string leaseID) {
    auto self = shared_from_this();
    auto front = guardFront();
    if (!api_ || !front) throw GuardError::busy();
    const auto token = temporaryOrderKey("renew." + leaseID);
    StoreAPI::Pairs order = orderBody("renew", token, *front);
    order.emplace_back("leaseId", leaseID);
    co_await api_->temporaryProxies("POST", std::move(order), {});
    acknowledgeOrder(token);
}

rt::Awaitable<Bytes> GuardStore::temporaryProxyRequest(std::optional<std::string> deleting) {
    auto self = shared_from_this();
    if (!api_) throw rt::CancellationError{};
    const Uuid session = sessionEpoch_;
    auto api = api_;
    // Two awaits, not one conditional expression of them: GCC 12 destroys the result of that twice.
    Bytes body;
    if (deleting) {
        body = co_await api->temporaryProxies("DELETE", removalBody(*deleting), {});
    } else {
        body = co_await api->temporaryProxies("GET", std::nullopt, listingQuery());
    }
    if (sessionEpoch_ != session) throw rt::CancellationError{};
    auto owner = temporaryOwner();
    if (!owner) co_return body;
    const auto& vault = configuration_.api.vaultDirectory;
    if (deleting) {
        auto cached = savedTemporaryCatalog();
        if (!cached) co_return body;
        std::erase_if(cached->leases, [&](const TemporaryCatalog::Item& lease) { return lease.id == *deleting; });
        LocalTemporaryCatalog::save(*cached, *owner, vault);
        co_return body;
    }
    auto reply = json::decode<TemporaryReply>(toString(body));
    auto cached = savedTemporaryCatalog();
    reply.data.orderByPurchase(cached ? cached->leases : std::vector<TemporaryCatalog::Item>{});
    reply.data.clearExpired(wallNow());
    LocalTemporaryCatalog::save(reply.data, *owner, vault);
    co_return body;
}

std::optional<TemporaryCatalog> GuardStore::savedTemporaryCatalog() const {
    auto owner = temporaryOwner();
    if (!owner) return std::nullopt;
    try {
        return LocalTemporaryCatalog::read(*owner, wallNow(), configuration_.api.vaultDirectory);
    } catch (const AppCredentialError& error) {
        // A record that does not open is only a cache (purchase times are all it alone holds); reading it as none
        // lets the next listing replace it instead of failing every refresh and removal for good.
        if (error.code() != AppCredentialError::Code::damaged) throw;
    } catch (const json::DecodeError&) {
    }
    return std::nullopt;
}

}  // namespace tovek
