// The announcements list and detail, the account-security actions, signing out the other devices and the usage
// tab: one control-API request each, published only while the session they began in lasts.

#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

namespace {

// Sends account requests to the control API and turns the replies into published store fields.
// Most methods take a shared copy of api_, note sessionEpoch_, suspend on the request and compare
// the epoch again before they touch the store, so a reply that outlives its session is dropped. A
// boolean field such as busy_ or notificationsLoading_ turns away a second call while the first is
// suspended. Opening an unread announcement also runs markRead, which updates the loaded list in
// place.
constexpr std::string_view notificationsPath = "/api/user/notifications";
constexpr std::string_view securityPath = "/api/user/account-security";
constexpr std::string_view usageFailedText = "用量明细暂未更新，请稍后重试。";

// A notification id goes into the request path: only letters, digits, "-" and "_".
bool plainID(std::string_view id) {
    // An empty id would pass the loop below untested, so it is refused here.
    if (id.empty()) return false;
    for (unsigned char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // "a-1_B" passes, while "a/b" stops at the slash. Bytes of non-ASCII text lie above 127
        // and match none of the ranges.
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

rt::Awaitable<void> GuardStore::revokeOthers() {
    if (!api_ || busy_) co_return;
    // The local copy keeps the API object alive through the suspension even if api_ is replaced
    // meanwhile.
    const std::shared_ptr<StoreAPI> api = api_;
    publish(busy_, true, StoreField::busy);
    try {
        // std::in_place makes a body that is present but holds no pairs, which is not the same as
        // passing no body.
        std::optional<ControlAPI::Pairs> body(std::in_place);
        std::string path("/api/user/sessions/revoke-others");
        auto revoked = co_await api->value<RevokedSessions>(std::move(path), "POST", std::move(body));
        setAccountMessage("已撤销其他会话：" + std::to_string(revoked.revoked) + " 个。");
    } catch (const std::exception&) {
        // No epoch is held here: an ended session is reported too (the expiry's own text).
        showFailure(std::current_exception());
    }
    publish(busy_, false, StoreField::busy);
}

rt::Awaitable<void> GuardStore::loadNotifications(std::int64_t page) {
    if (page < 1 || page > lastNotificationPage) co_return;
    if (notificationsLoading_ || !api_) co_return;
    const std::shared_ptr<StoreAPI> api = api_;
    // Raised before the first suspension, so a second call finds it set and returns.
    publish(notificationsLoading_, true, StoreField::notificationsLoading);
    const Uuid epoch = sessionEpoch_;
    try {
        std::string path(notificationsPath);
        ControlAPI::Pairs query{{"page", std::to_string(page)}};
        Bytes reply = co_await api->request(std::move(path), "GET", std::nullopt, std::move(query), true);
        auto envelope = json::decode<APIEnvelope<NotificationList>>(toString(reply));
        // The reply must name the page that was asked for and say whether more follow. A reply for
        // page 2 to a request for page 3 throws, and the list already loaded stays as it was.
        if (!envelope.data || envelope.data->page != std::optional<std::int64_t>(page) || !envelope.data->hasMore) {
            throw GuardError::server(code::NOTIFICATION_PAGE);
        }
        if (!rt::isCancelled() && sessionEpoch_ == epoch) {
            // The new page replaces the loaded list instead of being appended to it. The code does
            // not suspend between the three fields, so they describe the same page.
            publish(notifications_, std::move(envelope.data->items), StoreField::notifications);
            publish(notificationPage_, page, StoreField::notificationPage);
            publish(notificationsHasMore_, *envelope.data->hasMore, StoreField::notificationsHasMore);
        }
    } catch (const std::exception&) {
        if (sessionEpoch_ == epoch) showFailure(std::current_exception());
    }
    publish(notificationsLoading_, false, StoreField::notificationsLoading);
}

rt::Awaitable<std::optional<GuardNotification>> GuardStore::notificationDetail(std::string id) {
    if (!api_) co_return std::nullopt;
    const std::shared_ptr<StoreAPI> api = api_;
    const Uuid epoch = sessionEpoch_;
    try {
        // Thrown inside the try, so a bad id is reported like a failed request, and no request is
        // sent.
        if (!plainID(id)) throw GuardError::invalidProfile();
        std::string path = GuardNotification::path(id);
        auto notification = co_await api->value<GuardNotification>(std::move(path), "GET");
        if (rt::isCancelled() || sessionEpoch_ != epoch) co_return std::nullopt;
        // markRead handles its own request failures, so the detail is returned even when marking
        // fails. The copy returned here keeps its empty readAt; the loaded list gets the new time.
        if (!notification.readAt) co_await markRead(id);
        co_return notification;
    } catch (const std::exception&) {
        if (sessionEpoch_ == epoch) showFailure(std::current_exception());
    }
    co_return std::nullopt;
}

rt::Awaitable<void> GuardStore::markRead(std::string id) {
    if (!api_) co_return;
    const std::shared_ptr<StoreAPI> api = api_;
    const Uuid epoch = sessionEpoch_;
    try {
        std::optional<ControlAPI::Pairs> body(ControlAPI::Pairs{{"id", id}});
        std::string path(notificationsPath);
        auto reply = co_await api->value<NotificationReadReply>(std::move(path), "PATCH", std::move(body));
        if (rt::isCancelled() || sessionEpoch_ != epoch) co_return;
        // The item may be absent, as when another page is loaded; then the list stays as it is
        // although the server has been told. The first match ends the search.
        for (auto& notification : notifications_) {
            if (notification.id != id) continue;
            notification.readAt = reply.readAt;
            stored(StoreField::notifications);
            break;
        }
    } catch (const std::exception&) {
        if (sessionEpoch_ == epoch) showFailure(std::current_exception());
    }
}

rt::Awaitable<std::optional<SecurityState>> GuardStore::securityConfirmation() {
    if (!api_) co_return std::nullopt;
    const std::shared_ptr<StoreAPI> api = api_;
    const Uuid epoch = sessionEpoch_;
    try {
        std::string path(securityPath);
        auto state = co_await api->value<SecurityState>(std::move(path), "GET");
        // The state goes to the caller and is not kept in the store. An empty result can mean no
        // API object, a failed request or a session that ended.
        if (sessionEpoch_ == epoch) co_return state;
    } catch (const std::exception&) {
        if (sessionEpoch_ == epoch) showFailure(std::current_exception());
    }
    co_return std::nullopt;
}

rt::Awaitable<bool> GuardStore::security(std::string action, std::map<std::string, std::string> fields) {
    if (!api_ || busy_) co_return false;
    const std::shared_ptr<StoreAPI> api = api_;
    publish(busy_, true, StoreField::busy);
    publish(submittingSecurityAction_, true, StoreField::submittingSecurityAction);
    const Uuid epoch = sessionEpoch_;
    bool done = false;
    try {
        // Overwrites any "action" entry the caller put in fields, so the parameter decides.
        fields["action"] = action;
        std::optional<ControlAPI::Pairs> body(ControlAPI::Pairs(fields.begin(), fields.end()));
        std::string path(securityPath);
        co_await api->value<EmptyReply>(std::move(path), "POST", std::move(body));
        if (sessionEpoch_ == epoch) {
            setAccountMessage(
                std::string(action.starts_with("SEND_") ? "验证码已发送，请检查邮箱。" : "账户信息已更新。"));
            // Stays false when the session changed during the request, so false does not prove
            // that the server refused the action.
            done = true;
        }
    } catch (const std::exception&) {
        if (sessionEpoch_ == epoch) showFailure(std::current_exception());
    }
    publish(submittingSecurityAction_, false, StoreField::submittingSecurityAction);
    publish(busy_, false, StoreField::busy);
    co_return done;
}

rt::Awaitable<void> GuardStore::loadUsage() {
    if (!api_ || usageLoading_) co_return;
    const std::shared_ptr<StoreAPI> api = api_;
    const Uuid epoch = sessionEpoch_;
    // A fresh identifier marks this load. It counts as current while both this value and the
    // session epoch are unchanged, which the loading flag alone could not tell.
    usageEpoch_ = Uuid::random();
    const Uuid load = usageEpoch_;
    auto current = [this, epoch, load] { return sessionEpoch_ == epoch && usageEpoch_ == load; };
    publish(usageLoading_, true, StoreField::usageLoading);
    publish(usageError_, std::optional<std::string>(), StoreField::usageError);
    try {
        // The API object is captured by value, so every page of one load is asked from the same
        // object.
        ClientUsageLoader::Fetch fetch = [api](std::int64_t page) { return api->usage(page); };
        auto merged = co_await ClientUsageLoader::load(std::move(fetch));
        if (current()) publish(usage_, std::optional<ClientUsagePage>(std::move(merged)), StoreField::usage);
    } catch (const std::exception&) {
        // A cancelled or superseded load leaves no error text. A failed load keeps the earlier
        // usage_ beside the error.
        if (!OperationFailure::isCancellation(std::current_exception()) && current()) {
            publish(usageError_, std::optional<std::string>(usageFailedText), StoreField::usageError);
        }
    }
    // A load superseded by a newer one (or by the end of the session) leaves the flag to whoever renewed it.
    if (usageEpoch_ == load) publish(usageLoading_, false, StoreField::usageLoading);
}

}  // namespace tovek
