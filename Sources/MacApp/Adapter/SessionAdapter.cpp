#include "MacApp/Adapter/SessionAdapter.hpp"

#include <QtCore/QPointer>

#include "MacApp/Adapter/QtText.hpp"

namespace tovek {
namespace {

// The operations whose result a view waits for, as coroutines of their own: the adapter may be gone when they
// end (QPointer), the store is held by the task.
rt::Awaitable<void> signIn(std::shared_ptr<GuardStore> store, std::string email, std::string password,
                           QPointer<SessionAdapter> adapter) {
    const bool signedIn = co_await store->login(std::move(email), std::move(password));
    if (adapter) Q_EMIT adapter->loginFinished(signedIn);
}

// The screens do not use the sync's result.
rt::Awaitable<void> manualSync(std::shared_ptr<GuardStore> store) { co_await store->sync(false); }

rt::Awaitable<void> open(std::shared_ptr<GuardStore> store, std::string id, QPointer<AccountAdapter> adapter) {
    auto notification = co_await store->notificationDetail(std::move(id));
    if (!adapter || !notification) co_return;
    Q_EMIT adapter->notificationOpened({{QStringLiteral("id"), qtText(notification->id)},
                                        {QStringLiteral("title"), qtText(notification->title)},
                                        {QStringLiteral("content"), qtText(notification->content)},
                                        {QStringLiteral("createdAt"), qtText(notification->createdAt)},
                                        {QStringLiteral("readAt"), qtText(notification->readAt)}});
}

rt::Awaitable<void> checkConfirmation(std::shared_ptr<GuardStore> store, QPointer<AccountAdapter> adapter) {
    auto state = co_await store->securityConfirmation();
    if (!adapter) co_return;
    Q_EMIT adapter->securityChecked(state.has_value(), state && state->confirmed,
                                    state ? static_cast<int>(state->minutesLeft) : 0);
}

rt::Awaitable<void> act(std::shared_ptr<GuardStore> store, std::string action,
                        std::map<std::string, std::string> fields, QPointer<AccountAdapter> adapter) {
    const QString name = qtText(action);
    const bool succeeded = co_await store->security(std::move(action), std::move(fields));
    if (adapter) Q_EMIT adapter->securityFinished(name, succeeded);
}

}  // namespace

// ---- Session ----

void SessionAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::bootstrap:
            Q_EMIT accountChanged();
            break;
        case StoreField::restoringSession:
            Q_EMIT restoringSessionChanged();
            break;
        case StoreField::busy:
            Q_EMIT busyChanged();
            break;
        case StoreField::error:
            Q_EMIT errorChanged();
            break;
        case StoreField::localCredentialsUnavailable:
            Q_EMIT localCredentialsUnavailableChanged();
            break;
        case StoreField::accountCataloguePending:
            Q_EMIT accountCataloguePendingChanged();
            break;
        case StoreField::accountMessage:
            Q_EMIT accountMessageChanged();
            break;
        case StoreField::lastSync:
            Q_EMIT lastSyncChanged();
            break;
        default:
            break;
    }
}

bool SessionAdapter::signedIn() const {
    return read(false, [](const GuardStore& s) { return s.bootstrap().has_value(); });
}

QString SessionAdapter::email() const {
    auto s = store();
    return s && s->bootstrap() ? qtText(s->bootstrap()->account.email) : QString();
}

QString SessionAdapter::subscriptionStatus() const {
    auto s = store();
    return s && s->bootstrap() ? qtText(s->bootstrap()->subscription.status) : QString();
}

QString SessionAdapter::balance() const {
    auto s = store();
    return s && s->bootstrap() ? qtText(s->bootstrap()->account.serviceBalanceCny) : QString();
}

bool SessionAdapter::restoringSession() const {
    return read(false, [](const GuardStore& s) { return s.restoringSession(); });
}

bool SessionAdapter::busy() const {
    return read(false, [](const GuardStore& s) { return s.busy(); });
}

QString SessionAdapter::error() const {
    auto s = store();
    return s ? qtText(s->error()) : QString();
}

bool SessionAdapter::localCredentialsUnavailable() const {
    return read(false, [](const GuardStore& s) { return s.localCredentialsUnavailable(); });
}

bool SessionAdapter::accountCataloguePending() const {
    return read(false, [](const GuardStore& s) { return s.accountCataloguePending(); });
}

QString SessionAdapter::accountMessage() const {
    auto s = store();
    return s ? qtText(s->accountMessage()) : QString();
}

QDateTime SessionAdapter::lastSync() const {
    auto s = store();
    return s ? qtTime(s->lastSync()) : QDateTime();
}

void SessionAdapter::login(const QString& email, const QString& password) {
    QPointer<SessionAdapter> self(this);
    run([email = email.toStdString(), password = password.toStdString(), self](std::shared_ptr<GuardStore> s) {
        return signIn(std::move(s), email, password, self);
    });
}

void SessionAdapter::logout() {
    run([](std::shared_ptr<GuardStore> s) { return s->logout(); });
}

void SessionAdapter::resetLocalLogin() {
    if (auto s = store()) s->resetLocalLogin();
}

void SessionAdapter::resumeAccountCatalogue() {
    run([](std::shared_ptr<GuardStore> s) { return s->resumeAccountCatalogue(); });
}

void SessionAdapter::sync() {
    run([](std::shared_ptr<GuardStore> s) { return manualSync(std::move(s)); });
}

void SessionAdapter::syncIfDue() {
    run([](std::shared_ptr<GuardStore> s) { return s->syncIfDue(); });
}

void SessionAdapter::dismissError() {
    if (auto s = store()) s->setError(std::nullopt);
}

void SessionAdapter::dismissAccountMessage() {
    if (auto s = store()) s->setAccountMessage(std::nullopt);
}

// ---- Notifications ----

QVariant NotificationModel::field(const GuardNotification& notification, int role) const {
    switch (role) {
        case idRole:
            return qtText(notification.id);
        case Qt::DisplayRole:
        case titleRole:
            return qtText(notification.title);
        case contentRole:
            return qtText(notification.content);
        case createdAtRole:
            return qtText(notification.createdAt);
        case readAtRole:
            return qtText(notification.readAt);
        case unreadRole:
            return !notification.readAt.has_value();
        default:
            return {};
    }
}

QHash<int, QByteArray> NotificationModel::roleNames() const {
    return {{idRole, "notificationID"},   {titleRole, "title"},   {contentRole, "content"},
            {createdAtRole, "createdAt"}, {readAtRole, "readAt"}, {unreadRole, "unread"}};
}

QString NotificationModel::idAt(int row) const {
    const GuardNotification* notification = at(row);
    return notification ? qtText(notification->id) : QString();
}

// ---- Usage ----

QVariant UsageItemModel::field(const ClientUsageItem& item, int role) const {
    switch (role) {
        case idRole:
            return qtText(item.id);
        case Qt::DisplayRole:
        case nameRole:
            return qtText(item.name);
        case categoryRole:
            return qtText(item.category);
        case totalBytesRole:
            return qtText(item.totalBytes);
        case usedBytesRole:
            return qtText(item.usedBytes);
        case remainingBytesRole:
            return qtText(item.remainingBytes);
        case expiresAtRole:
            return qtText(item.expiresAt);
        case createdAtRole:
            return qtText(item.createdAt);
        case standardRole:
            return item.standard;
        default:
            return {};
    }
}

QHash<int, QByteArray> UsageItemModel::roleNames() const {
    return {{idRole, "itemID"},           {nameRole, "name"},
            {categoryRole, "category"},   {totalBytesRole, "totalBytes"},
            {usedBytesRole, "usedBytes"}, {remainingBytesRole, "remainingBytes"},
            {expiresAtRole, "expiresAt"}, {createdAtRole, "createdAt"},
            {standardRole, "standard"}};
}

// ---- Account ----

AccountAdapter::AccountAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : StoreFamily(std::move(store), std::move(main), parent),
      notifications_(new NotificationModel(this)),
      rewards_(new UsageItemModel(this)),
      packages_(new UsageItemModel(this)),
      dedicated_(new UsageItemModel(this)),
      recentRewards_(new UsageItemModel(this)) {
    if (auto s = this->store()) notifications_->reset(s->notifications());
    showUsage();
}

void AccountAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::notifications:
            if (auto s = store()) notifications_->reset(s->notifications());
            break;
        case StoreField::notificationPage:
            Q_EMIT notificationPageChanged();
            break;
        case StoreField::notificationsHasMore:
            Q_EMIT notificationsHasMoreChanged();
            break;
        case StoreField::notificationsLoading:
            Q_EMIT notificationsLoadingChanged();
            break;
        case StoreField::submittingSecurityAction:
            Q_EMIT submittingSecurityActionChanged();
            break;
        case StoreField::usage:
            showUsage();
            Q_EMIT usageChanged();
            break;
        case StoreField::usageLoading:
            Q_EMIT usageLoadingChanged();
            break;
        case StoreField::usageError:
            Q_EMIT usageErrorChanged();
            break;
        case StoreField::processUsageError:
            Q_EMIT processUsageErrorChanged();
            break;
        default:
            break;
    }
}

void AccountAdapter::showUsage() {
    auto s = store();
    const ClientUsagePage empty;
    const ClientUsagePage& usage = s && s->usage() ? *s->usage() : empty;
    rewards_->reset(usage.rewards);
    packages_->reset(usage.packages);
    dedicated_->reset(usage.dedicated);
    recentRewards_->reset(usage.recentRewards());
}

int AccountAdapter::notificationPage() const {
    return read(1, [](const GuardStore& s) { return static_cast<int>(s.notificationPage()); });
}

bool AccountAdapter::notificationsHasMore() const {
    return read(false, [](const GuardStore& s) { return s.notificationsHasMore(); });
}

bool AccountAdapter::notificationsLoading() const {
    return read(false, [](const GuardStore& s) { return s.notificationsLoading(); });
}

bool AccountAdapter::submittingSecurityAction() const {
    return read(false, [](const GuardStore& s) { return s.submittingSecurityAction(); });
}

bool AccountAdapter::usageLoaded() const {
    return read(false, [](const GuardStore& s) { return s.usage().has_value(); });
}

bool AccountAdapter::usageLoading() const {
    return read(false, [](const GuardStore& s) { return s.usageLoading(); });
}

QString AccountAdapter::usageError() const {
    auto s = store();
    return s ? qtText(s->usageError()) : QString();
}

QString AccountAdapter::processUsageError() const {
    auto s = store();
    return s ? qtText(s->processUsageError()) : QString();
}

void AccountAdapter::loadNotifications(int page) {
    run([page](std::shared_ptr<GuardStore> s) { return s->loadNotifications(page); });
}

void AccountAdapter::openNotification(const QString& id) {
    QPointer<AccountAdapter> self(this);
    run([id = id.toStdString(), self](std::shared_ptr<GuardStore> s) { return open(std::move(s), id, self); });
}

void AccountAdapter::markRead(const QString& id) {
    run([id = id.toStdString()](std::shared_ptr<GuardStore> s) { return s->markRead(id); });
}

void AccountAdapter::checkSecurity() {
    QPointer<AccountAdapter> self(this);
    run([self](std::shared_ptr<GuardStore> s) { return checkConfirmation(std::move(s), self); });
}

void AccountAdapter::security(const QString& action, const QVariantMap& fields) {
    std::map<std::string, std::string> texts;
    for (auto field = fields.begin(); field != fields.end(); ++field)
        texts[field.key().toStdString()] = field.value().toString().toStdString();
    QPointer<AccountAdapter> self(this);
    run([action = action.toStdString(), texts = std::move(texts), self](std::shared_ptr<GuardStore> s) {
        return act(std::move(s), action, texts, self);
    });
}

void AccountAdapter::revokeOthers() {
    run([](std::shared_ptr<GuardStore> s) { return s->revokeOthers(); });
}

void AccountAdapter::loadUsage() {
    run([](std::shared_ptr<GuardStore> s) { return s->loadUsage(); });
}

}  // namespace tovek
