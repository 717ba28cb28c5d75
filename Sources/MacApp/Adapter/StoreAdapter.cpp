/*
 * Relays the store's state to QML and QML's requests back to the store. A field change enters
 * through the observer that StoreAdapter's constructor registers, passes through the families in
 * turn, and a family that mirrors the field emits its signal; QML then calls the getter, which
 * reads the store afresh. The endpoint list is the exception, copied into a model. In the other
 * direction, plain setters call the store directly, while awaitable operations go through
 * StoreFamily::run. The store is held weakly, so getters need a fallback for when it is gone, and
 * the destructor must unregister the observers because they capture the adapter.
 */
#include "MacApp/Adapter/StoreAdapter.hpp"

#include <QtQml/QQmlEngine>

#include "GuardDomain/Status/DesktopStatus.hpp"
#include "MacApp/Adapter/ProbesAdapter.hpp"
#include "MacApp/Adapter/QtText.hpp"
#include "MacApp/Adapter/ReportsAdapter.hpp"
#include "MacApp/Adapter/SessionAdapter.hpp"
#include "MacApp/Adapter/TemporaryAdapter.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

// ---- StoreFamily ----

StoreFamily::StoreFamily(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : QObject(parent), store_(std::move(store)), main_(std::move(main)) {}

void StoreFamily::run(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> operation) {
    // With the store already gone, no task starts and the caller is not told.
    auto store = store_.lock();
    if (!store) return;
    rt::detach(main_, [store = std::move(store), operation = std::move(operation)]() -> rt::Awaitable<void> {
        // The operation gets a copy of the pointer. A lambda such as toggle()'s returns the
        // store's coroutine and drops that copy at once, so the pointer captured by this task is
        // what has to hold the store until the operation ends.
        co_await operation(store);
    });
}

// ---- Settings ----

void SettingsAdapter::changed(StoreField field) {
    // Fields of other families arrive here too and end in the default branch. A newly mirrored
    // property needs its own case, or QML bindings to it keep their old value.
    switch (field) {
        case StoreField::showStatusBarIcon:
            Q_EMIT showStatusBarIconChanged();
            break;
        case StoreField::startAtLogin:
            Q_EMIT startAtLoginChanged();
            break;
        case StoreField::autoConnect:
            Q_EMIT autoConnectChanged();
            break;
        case StoreField::tunEnabled:
            Q_EMIT tunEnabledChanged();
            break;
        case StoreField::systemProxyEnabled:
            Q_EMIT systemProxyEnabledChanged();
            break;
        case StoreField::refreshInterval:
            Q_EMIT refreshIntervalChanged();
            break;
        case StoreField::mode:
            Q_EMIT modeChanged();
            break;
        case StoreField::policy:
            Q_EMIT policyChanged();
            break;
        case StoreField::favorites:
            Q_EMIT favoritesChanged();
            break;
        // One signal serves rulesReady, ruleDomains, rulePrefixes and rulesPreparedAt, as the four
        // getters read the same geo value.
        case StoreField::geo:
            Q_EMIT geoChanged();
            break;
        default:
            break;
    }
}

bool SettingsAdapter::showStatusBarIcon() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.showStatusBarIcon()); });
}

void SettingsAdapter::setShowStatusBarIcon(bool shown) {
    // Only the assignment: the settings screen's toggle writes "guard-status-bar-icon" itself first.
    if (auto s = store()) s->setShowStatusBarIcon(shown);
}

bool SettingsAdapter::startAtLogin() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.startAtLogin()); });
}

void SettingsAdapter::setStartAtLogin(bool enabled) {
    if (auto s = store()) s->setStartAtLogin(enabled);
}

bool SettingsAdapter::autoConnect() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.autoConnect()); });
}

void SettingsAdapter::setAutoConnect(bool enabled) {
    if (auto s = store()) s->setAutoConnect(enabled);
}

bool SettingsAdapter::tunEnabled() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.tunEnabled()); });
}

bool SettingsAdapter::systemProxyEnabled() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.systemProxyEnabled()); });
}

int SettingsAdapter::refreshInterval() const {
    auto s = store();
    // Without a store this reports the hourly interval, the same value setRefreshInterval falls
    // back to.
    return rawValue(s ? s->refreshInterval() : SubscriptionRefreshInterval::hourly);
}

void SettingsAdapter::setRefreshInterval(int minutes) {
    if (auto s = store()) {
        // 360 is a known interval and is stored as such; 45 gives no interval, so hourly is stored
        // and the property then reads 60.
        s->setRefreshInterval(subscriptionRefreshInterval(minutes).value_or(SubscriptionRefreshInterval::hourly));
    }
}

QString SettingsAdapter::mode() const {
    auto s = store();
    return QString::fromLatin1(routingModeName(s ? s->mode() : RoutingMode::rules));
}

void SettingsAdapter::setMode(const QString& mode) {
    // The comparison is exact and case-sensitive: "global" selects global, while "Global" or an
    // empty text selects rules.
    if (auto s = store()) s->setMode(mode == QLatin1String("global") ? RoutingMode::global : RoutingMode::rules);
}

void SettingsAdapter::selectMode(const QString& mode) {
    if (auto s = store()) s->selectMode(mode == QLatin1String("global") ? RoutingMode::global : RoutingMode::rules);
}

QString SettingsAdapter::policy() const {
    auto s = store();
    // Without a store the name comes from a default-constructed policy, so QML still gets a valid
    // mode name.
    const ReconnectMode mode = s ? s->policy().reconnect : ConnectionPolicy{}.reconnect;
    return qtText(std::string(reconnectModeName(mode)));
}

void SettingsAdapter::setPolicy(const QString& reconnect) {
    auto s = store();
    if (!s) return;
    // Looks the name up among the known modes, the reverse of policy(). A text that matches none
    // leaves the loop without touching the stored policy.
    for (ReconnectMode mode : allReconnectModes) {
        if (reconnect.toStdString() == reconnectModeName(mode)) {
            // This builds a new policy rather than editing the stored one: a member not named here
            // would take its default, not its current value.
            s->setPolicy(ConnectionPolicy{.reconnect = mode});
            return;
        }
    }
}

QStringList SettingsAdapter::favorites() const {
    QStringList list;
    if (auto s = store()) {
        for (const auto& id : s->favorites())
            list.append(qtText(id));
    }
    return list;
}

bool SettingsAdapter::rulesReady() const {
    // Tests for a bundle, not for its contents: a bundle with zero domains still counts as ready.
    return read(false, [](const GuardStore& s) { return s.geo().has_value(); });
}

qint64 SettingsAdapter::ruleDomains() const {
    // Zero stands for a missing store, a missing bundle and an empty one alike; rulesReady tells
    // the last from the others. The qint64 fallback also fixes the type that read() returns.
    return read(qint64(0), [](const GuardStore& s) { return s.geo() ? qint64(s.geo()->domains) : qint64(0); });
}

qint64 SettingsAdapter::rulePrefixes() const {
    return read(qint64(0), [](const GuardStore& s) { return s.geo() ? qint64(s.geo()->prefixes) : qint64(0); });
}

QDateTime SettingsAdapter::rulesPreparedAt() const {
    auto s = store();
    // The condition groups as (s && s->geo()), so a missing store and a missing bundle both give
    // the invalid date.
    return s && s->geo() ? qtTime(s->geo()->preparedAt) : QDateTime();
}

namespace {
// The settings screen does not use the preparation's result.
rt::Awaitable<void> prepare(std::shared_ptr<GuardStore> store, bool refresh) { co_await store->prepareGeo(refresh); }
}  // namespace

void SettingsAdapter::prepareRules(bool refresh) {
    // run() accepts only operations that yield nothing, so prepare() awaits prepareGeo and drops
    // its result. It takes the store by value, which keeps the pointer in the coroutine's own
    // frame while it is suspended.
    run([refresh](std::shared_ptr<GuardStore> s) { return prepare(std::move(s), refresh); });
}

void SettingsAdapter::setConnectionModes(bool tun, bool proxy) {
    run([tun, proxy](std::shared_ptr<GuardStore> s) { return s->setConnectionModes(tun, proxy); });
}

// ---- Notice ----

void NoticeAdapter::changed(StoreField field) {
    // The three notice properties share this signal, so presence, id and text are read again
    // together.
    if (field == StoreField::notice) Q_EMIT noticeChanged();
}

bool NoticeAdapter::present() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.notice()); });
}

QString NoticeAdapter::noticeID() const {
    auto s = store();
    return s && s->notice() ? qtText(s->notice()->id.string()) : QString();
}

QString NoticeAdapter::message() const {
    auto s = store();
    return s && s->notice() ? qtText(s->notice()->message) : QString();
}

// ---- Catalogue ----

QVariant EndpointModel::field(const NodeEndpoint& line, int role) const {
    switch (role) {
        // The display role doubles as the name, so views that ask only for Qt's standard role show
        // the line's name.
        case Qt::DisplayRole:
        case nameRole:
            return qtText(line.name);
        case idRole:
            return qtText(line.id);
        case hostRole:
            return qtText(line.host);
        case portRole:
            return line.port;
        case transportRole:
            // A two-way choice: a transport other than vless is reported as "hysteria2", so a
            // third transport needs its own branch here.
            return QString::fromLatin1(line.transport == NodeTransport::vless ? "vless" : "hysteria2");
        case groupRole:
            return qtText(line.groupTitle());
        case noticeRole:
            return line.isNotice();
        default:
            return {};
    }
}

QHash<int, QByteArray> EndpointModel::roleNames() const {
    // These are the names delegates use: idRole is read as lineID and noticeRole as isNotice.
    // Renaming one breaks the delegates that read it without a compile error.
    return {{idRole, "lineID"},           {nameRole, "name"},   {hostRole, "host"},      {portRole, "port"},
            {transportRole, "transport"}, {groupRole, "group"}, {noticeRole, "isNotice"}};
}

QString EndpointModel::idAt(int row) const {
    // A row without a record gives a null pointer, which becomes the empty id.
    const NodeEndpoint* line = at(row);
    return line ? qtText(line->id) : QString();
}

CatalogueAdapter::CatalogueAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : StoreFamily(std::move(store), std::move(main), parent), endpoints_(new EndpointModel(this)) {
    // The first fill has to happen here, as the observer registered later by StoreAdapter reports
    // only later changes. The call needs this->, since the parameter of the same name hides the
    // method and has already been moved from.
    if (auto s = this->store()) endpoints_->reset(s->endpoints());
}

void CatalogueAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::endpoints:
            // The model is replaced before the signal goes out, so a handler that reads selectedID
            // and looks for its row finds the new lines.
            if (auto s = store()) endpoints_->reset(s->endpoints());
            Q_EMIT selectionChanged();  // the line a start uses may be another now
            break;
        case StoreField::selection:
            Q_EMIT selectionChanged();
            break;
        case StoreField::bootstrap:
            Q_EMIT signedInChanged();
            break;
        default:
            break;
    }
}

QString CatalogueAdapter::selection() const {
    auto s = store();
    return s ? qtText(s->selection()) : QString();
}

void CatalogueAdapter::setSelection(const QString& id) {
    auto s = store();
    if (!s) return;
    // QML has no optional text, so the empty string means no choice and is stored as nullopt, the
    // reverse of what selection() returns.
    s->setSelection(id.isEmpty() ? std::nullopt : std::optional(id.toStdString()));
}

QString CatalogueAdapter::selectedID() const {
    auto s = store();
    if (!s) return {};
    // Asks the store which line it would use instead of returning the stored choice, so this id
    // can differ from selection(). That is why a new endpoint list also emits selectionChanged.
    auto selected = s->selected();
    return selected ? qtText(selected->id) : QString();
}

bool CatalogueAdapter::signedIn() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.bootstrap()); });
}

std::optional<NodeEndpoint> CatalogueAdapter::line(const QString& id) const {
    auto s = store();
    if (!s) return std::nullopt;
    // Converted once, before the scan, because the store keeps ids as std::string.
    const std::string wanted = id.toStdString();
    for (const auto& endpoint : s->endpoints()) {
        // Returns a copy of the first match, which stays valid after the store replaces its list.
        if (endpoint.id == wanted) return endpoint;
    }
    return std::nullopt;
}

void CatalogueAdapter::favorite(const QString& id) {
    auto s = store();
    // An id that is no longer in the catalogue does nothing. The store is tested as well, because
    // line() takes its own pointer and gives nothing back but the line.
    if (auto endpoint = line(id); s && endpoint) s->favorite(*endpoint);
}

void CatalogueAdapter::chooseAndConnect(const QString& id) {
    // The line is looked up now, not inside the task, and the task carries its own copy. A
    // catalogue replaced before the task runs therefore does not change which line is connected.
    auto endpoint = line(id);
    if (!endpoint) return;
    run([endpoint = std::move(*endpoint)](std::shared_ptr<GuardStore> s) { return s->chooseAndConnect(endpoint); });
}

// ---- Connection ----

void ConnectionAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::busy:
            Q_EMIT busyChanged();
            break;
        case StoreField::error:
            Q_EMIT errorChanged();
            break;
        case StoreField::connectionPreparing:
            Q_EMIT preparingChanged();
            break;
        case StoreField::tunChanging:
            Q_EMIT tunChangingChanged();
            break;
        case StoreField::restoringGuard:
            Q_EMIT restoringGuardChanged();
            break;
        case StoreField::restoringSession:
            Q_EMIT restoringSessionChanged();
            break;
        // activeName has no signal of its own and shares statusChanged, so these three fields make
        // QML read the status word again as well.
        case StoreField::endpoints:
        case StoreField::selection:
        case StoreField::temporaryLeaseID:
            Q_EMIT statusChanged();
            break;  // the name of the line in use
        default:
            break;
    }
}

void ConnectionAdapter::tunnelChanged(TunnelController::Property property) {
    // status() is computed from the controller's phase and runtime, which are not store fields, so
    // their changes arrive here and not through changed(). A failure change alone does not alter
    // the word.
    if (property != TunnelController::Property::failure) Q_EMIT statusChanged();
}

QString ConnectionAdapter::status() const {
    auto s = store();
    // A missing store and a store without a tunnel controller both read as disconnected.
    if (!s || !s->tunnel()) return qtText(std::string(title(DesktopStatus::disconnected)));
    const auto& tunnel = *s->tunnel();
    return qtText(std::string(title(resolveDesktopStatus(tunnel.phase(), tunnel.runtime().phase))));
}

QString ConnectionAdapter::activeName() const {
    auto s = store();
    return s ? qtText(s->activeName()) : QString();
}

bool ConnectionAdapter::busy() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.busy()); });
}

QString ConnectionAdapter::error() const {
    auto s = store();
    return s ? qtText(s->error()) : QString();
}

bool ConnectionAdapter::preparing() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.connectionPreparing()); });
}

bool ConnectionAdapter::tunChanging() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.tunChanging()); });
}

bool ConnectionAdapter::restoringGuard() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.restoringGuard()); });
}

bool ConnectionAdapter::restoringSession() const {
    return read(false, [](const GuardStore& s) { return static_cast<bool>(s.restoringSession()); });
}

void ConnectionAdapter::toggle() {
    // The lambda hands back the store's coroutine unawaited; run() awaits it inside its task.
    run([](std::shared_ptr<GuardStore> s) { return s->toggle(); });
}

void ConnectionAdapter::stop() {
    run([](std::shared_ptr<GuardStore> s) { return s->stopRecovery(); });
}

void ConnectionAdapter::resumeGuard() {
    run([](std::shared_ptr<GuardStore> s) { return s->resumeGuard(); });
}

void ConnectionAdapter::dismissError() {
    // No signal is emitted here: the store reports the changed field to its observers, and
    // changed() then emits errorChanged.
    if (auto s = store()) s->setError(std::nullopt);
}

// ---- StoreAdapter ----

StoreAdapter::StoreAdapter(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, QObject* parent)
    : QObject(parent),
      store_(store),
      settings_(new SettingsAdapter(store, main, this)),
      notice_(new NoticeAdapter(store, main, this)),
      catalogue_(new CatalogueAdapter(store, main, this)),
      connection_(new ConnectionAdapter(store, main, this)),
      session_(new SessionAdapter(store, main, this)),
      account_(new AccountAdapter(store, main, this)),
      temporary_(new TemporaryAdapter(store, main, this)),
      reports_(new ReportsAdapter(store, main, this)),
      probes_(new ProbesAdapter(store, main, this)),
      families_{settings_, notice_, catalogue_, connection_, session_, account_, temporary_, reports_, probes_} {
    // With a null store the families still exist and answer with their fallbacks, but nothing is
    // observed and updates_ stays null. families_ is declared after the pointers it lists, so they
    // are already set when it is filled.
    if (!store) return;
    if (store->updates()) {
        // A manual check from the settings row; the dialog's dismissal after a commit asks for the quit.
        std::weak_ptr<GuardStore> weak = store;
        updates_ = new UpdateViewModel(
            store->updates(), store, [this] { Q_EMIT quitRequested(); },
            [weak, main] {
                // Both lambdas hold the store weakly, so the view model does not prolong its life.
                // The pointer is locked once the task runs and is then held for the length of the
                // check.
                rt::detach(main, [weak]() -> rt::Awaitable<void> {
                    if (auto s = weak.lock()) co_await s->checkUpdates(true);
                });
            },
            desktopFileReveal(), this);
    }
    // The adapter lives on the GUI thread, which runs the main executor: the observers call it directly.
    storeToken_ = store->addObserver([this](StoreField field) {
        // Families are told in the order of families_, settings first and probes last. A family
        // left out of that list never hears of a change.
        for (StoreFamily* family : families_)
            family->changed(field);
    });
    // The controller has its own observer list and token. Only a controller that the store already
    // has at this point is observed.
    if (const auto& tunnel = store->tunnel()) {
        // Kept apart from store_, so the destructor can still unregister from a controller that
        // outlives the store.
        tunnel_ = tunnel;
        tunnelToken_ = tunnel->addObserver([this](TunnelController::Property property) {
            for (StoreFamily* family : families_)
                family->tunnelChanged(property);
        });
    }
}

StoreAdapter::~StoreAdapter() {
    // Both observers capture this, so they must be gone before the adapter is. The families are
    // child objects, which QObject's destructor deletes only after this body, so no change can
    // reach a deleted family. If nothing was registered, the lock fails and the token is not used.
    if (auto store = store_.lock()) store->removeObserver(storeToken_);
    if (auto tunnel = tunnel_.lock()) tunnel->removeObserver(tunnelToken_);
}

void StoreAdapter::registerForQml() {
    const char* uri = "Tovek.Store";
    // The text QML reports when a document tries to create one of these types itself.
    const QString why = QStringLiteral("made by the application");
    qmlRegisterUncreatableType<StoreAdapter>(uri, 1, 0, "StoreAdapter", why);
    qmlRegisterUncreatableType<SettingsAdapter>(uri, 1, 0, "SettingsAdapter", why);
    qmlRegisterUncreatableType<NoticeAdapter>(uri, 1, 0, "NoticeAdapter", why);
    qmlRegisterUncreatableType<CatalogueAdapter>(uri, 1, 0, "CatalogueAdapter", why);
    qmlRegisterUncreatableType<ConnectionAdapter>(uri, 1, 0, "ConnectionAdapter", why);
    // The models are registered along with the families, since QML reaches them as typed
    // properties. A new family or model needs its own line in this list.
    qmlRegisterUncreatableType<EndpointModel>(uri, 1, 0, "EndpointModel", why);
    qmlRegisterUncreatableType<SessionAdapter>(uri, 1, 0, "SessionAdapter", why);
    qmlRegisterUncreatableType<AccountAdapter>(uri, 1, 0, "AccountAdapter", why);
    qmlRegisterUncreatableType<NotificationModel>(uri, 1, 0, "NotificationModel", why);
    qmlRegisterUncreatableType<UsageItemModel>(uri, 1, 0, "UsageItemModel", why);
    qmlRegisterUncreatableType<TemporaryAdapter>(uri, 1, 0, "TemporaryAdapter", why);
    qmlRegisterUncreatableType<LeaseModel>(uri, 1, 0, "LeaseModel", why);
    qmlRegisterUncreatableType<OrderModel>(uri, 1, 0, "OrderModel", why);
    qmlRegisterUncreatableType<UpdateViewModel>(uri, 1, 0, "UpdateViewModel", why);
    qmlRegisterUncreatableType<ReportsAdapter>(uri, 1, 0, "ReportsAdapter", why);
    qmlRegisterUncreatableType<ReceiptModel>(uri, 1, 0, "ReceiptModel", why);
    qmlRegisterUncreatableType<ProbesAdapter>(uri, 1, 0, "ProbesAdapter", why);
}

void StoreAdapter::showNotice(const QString& message, double seconds) {
    // A direct call rather than a task, so the store has the notice before this returns. Once the
    // store is gone the message is dropped.
    if (auto store = store_.lock()) store->showNotice(message.toStdString(), seconds);
}

}  // namespace tovek
