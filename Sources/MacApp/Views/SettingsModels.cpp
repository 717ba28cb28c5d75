/*
 * Turns the state of GuardStore and TunnelController into the values the settings pages bind to,
 * and hands clicks back to the store. The connection panel gathers an inputs record, lets
 * connectionSettingsLook decide, and announces the old values before it tries a change.
 * SettingsModels builds the page models, then forwards store fields and tunnel properties to them
 * through two observers that its destructor removes. The code row runs a one-second tick of its
 * own, started by shown() and stopped by hidden().
 */
#include "MacApp/Views/SettingsModels.hpp"

#include "MacApp/Views/SecurityFlowModels.hpp"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtQml/QQmlEngine>

namespace tovek {
namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

// ---- Connection preferences ----

ConnectionSettingsInputs ConnectionSettingsModel::inputs() const {
    // With the store gone the defaults stand: disconnected and not busy, which
    // connectionSettingsLook turns into enabled switches and an enabled menu. An enabled look is
    // therefore no proof of a store, and choosePolicy tests for one itself.
    ConnectionSettingsInputs in;
    auto s = store();
    if (!s) return in;
    in.tunEnabled = s->tunEnabled();
    in.systemProxyEnabled = s->systemProxyEnabled();
    in.tunChanging = s->tunChanging();
    in.connectionPreparing = s->connectionPreparing();
    in.busy = s->busy();
    // Without a tunnel, runtimeTun stays empty, meaning the core has said nothing, which is not
    // the same as false.
    if (const auto& tunnel = s->tunnel()) {
        in.phase = tunnel->phase();
        in.runtime = tunnel->runtime().phase;
        in.runtimeTun = tunnel->runtime().tunEnabled;
    }
    return in;
}

bool ConnectionSettingsModel::tunEnabled() const {
    return read(false, [](const GuardStore& s) { return s.tunEnabled(); });
}

bool ConnectionSettingsModel::systemProxyEnabled() const {
    return read(false, [](const GuardStore& s) { return s.systemProxyEnabled(); });
}

QString ConnectionSettingsModel::tunStatus() const { return QString::fromStdString(look().tunStatus); }

int ConnectionSettingsModel::policyIndex() const {
    const auto mode = read(ReconnectMode::sameGroup, [](const GuardStore& s) { return s.policy().reconnect; });
    // A mode missing from allReconnectModes would give size(), and policyLabel uses the result as
    // an array index unchecked, so the list has to hold each mode the store can return.
    return static_cast<int>(std::find(allReconnectModes.begin(), allReconnectModes.end(), mode) -
                            allReconnectModes.begin());
}

QString ConnectionSettingsModel::policyLabel() const {
    return text(reconnectModeTitle(allReconnectModes[static_cast<std::size_t>(policyIndex())]));
}

QStringList ConnectionSettingsModel::policyLabels() const {
    QStringList labels;
    for (ReconnectMode mode : allReconnectModes)
        labels << text(reconnectModeTitle(mode));
    return labels;
}

void ConnectionSettingsModel::setTun(bool on) {
    // The control may have flipped itself: the store's value is announced again before anything changes.
    Q_EMIT updated();
    // Decided from the store as it is now, not as it was drawn, so a click that arrives after a
    // change has begun is dropped.
    if (tunDisabled()) return;
    run([on](std::shared_ptr<GuardStore> s) { return s->setConnectionModes(on, s->systemProxyEnabled()); });
}

void ConnectionSettingsModel::setSystemProxy(bool on) {
    Q_EMIT updated();
    if (proxyDisabled()) return;
    run([on](std::shared_ptr<GuardStore> s) { return s->setConnectionModes(s->tunEnabled(), on); });
}

void ConnectionSettingsModel::choosePolicy(int index) {
    Q_EMIT updated();
    auto s = store();
    // The range is tested on the signed value: cast first, -1 would become a huge index.
    if (!s || !policyMenuEnabled() || index < 0 || index >= static_cast<int>(allReconnectModes.size())) return;
    const ReconnectMode mode = allReconnectModes[static_cast<std::size_t>(index)];
    // The policy is built anew rather than edited, so a further field of ConnectionPolicy would
    // return to its default with each choice.
    s->setPolicy(ConnectionPolicy{.reconnect = mode});
    s->showNotice(std::string(reconnectExplanation(mode)), 5);
}

// ---- Verification code row ----

SecurityCodeModel::SecurityCodeModel(rt::any_io_executor main, QObject* parent) : QObject(parent), main_(main) {}

SecurityCodeModel::~SecurityCodeModel() { ticker_.cancel(); }

void SecurityCodeModel::setCode(const QString& raw) {
    code_ = QString::fromStdString(filteredCode(raw.toStdString()));
    Q_EMIT changed();
}

// Unlike setCode, an unchanged value announces nothing, so repeated writes cost no redraw.
void SecurityCodeModel::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    Q_EMIT changed();
}

// Reads the wait of the last tick, not nextSend_. It starts at -1, so the label offers a code
// before the first tick.
QString SecurityCodeModel::sendLabel() const { return QString::fromStdString(resendLabel(wait_)); }

void SecurityCodeModel::shown() {
    // A second shown() without a hidden() between them must not leave two tickers running.
    ticker_.cancel();
    QPointer<SecurityCodeModel> self(this);
    ticker_ = rt::spawn(main_, [self]() -> rt::Awaitable<void> {
        // Tested again after each sleep, because the row may have been deleted while the coroutine
        // waited.
        while (self) {
            self->wait_ = resendWait(self->nextSend_, rt::now());
            Q_EMIT self->changed();
            // The loop goes on after the count-down ends, since a later setNextSend is noticed
            // only by the next pass.
            co_await rt::sleepFor(tick);
        }
    });
}

void SecurityCodeModel::hidden() {
    // nextSend_ is kept, so time goes on counting while hidden: left at 40 s and shown again 15 s
    // later, the row reads 25 s.
    ticker_.cancel();
    ticker_ = {};
}

void SecurityCodeModel::send() {
    if (sendEnabled()) Q_EMIT sendRequested();
}

// ---- SettingsModels ----

SettingsModels::SettingsModels(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, SettingsPlace place,
                               QObject* parent)
    : QObject(parent),
      store_(store),
      connection_(new ConnectionSettingsModel(store, main, this)),
      passwordChange_(new PasswordChangeModel(store, main, this)),
      systemSettings_(new SystemSettingsModel(store, main, place.defaults, this)),
      coreAuthorization_(new CoreAuthorizationModel(main, place.authorization, this)),
      subscriptionRefresh_(new SubscriptionRefreshModel(store, main, this)),
      chinaRules_(new ChinaRulesModel(store, main, place, this)) {
    // The models then live without observers, and the destructor finds nothing to unregister.
    if (!store) return;
    // On the GUI thread, which runs the main executor: the observers call the models directly.
    storeToken_ = store->addObserver([this](StoreField field) {
        // coreAuthorization_ is not told: it is built without the store.
        connection_->changed(field);
        passwordChange_->changed(field);
        systemSettings_->changed(field);
        subscriptionRefresh_->changed(field);
        chinaRules_->changed(field);
    });
    if (const auto& tunnel = store->tunnel()) {
        // Kept apart from the store, so the destructor can still reach the tunnel if the store has
        // gone first.
        tunnel_ = tunnel;
        tunnelToken_ = tunnel->addObserver([this](TunnelController::Property property) {
            // These two looks read the tunnel's phase, which can move without a store field
            // changing.
            connection_->tunnelChanged(property);
            chinaRules_->tunnelChanged(property);
        });
    }
}

SettingsModels::~SettingsModels() {
    // Both observers hold a bare `this`. They have to be removed here, before ~QObject deletes the
    // child models they call.
    if (auto store = store_.lock()) store->removeObserver(storeToken_);
    if (auto tunnel = tunnel_.lock()) tunnel->removeObserver(tunnelToken_);
}

void SettingsModels::registerForQml() {
    const char* uri = "Tovek.Views";
    const QString why = QStringLiteral("made by the application");
    // QML can name these types and read their properties, but an attempt to create one fails with
    // `why`. Register before loading QML that imports the module.
    qmlRegisterUncreatableType<SettingsModels>(uri, 1, 0, "SettingsModels", why);
    qmlRegisterUncreatableType<ConnectionSettingsModel>(uri, 1, 0, "ConnectionSettingsModel", why);
    qmlRegisterUncreatableType<SecurityCodeModel>(uri, 1, 0, "SecurityCodeModel", why);
    qmlRegisterUncreatableType<PasswordChangeModel>(uri, 1, 0, "PasswordChangeModel", why);
    qmlRegisterUncreatableType<SystemSettingsModel>(uri, 1, 0, "SystemSettingsModel", why);
    qmlRegisterUncreatableType<CoreAuthorizationModel>(uri, 1, 0, "CoreAuthorizationModel", why);
    qmlRegisterUncreatableType<SubscriptionRefreshModel>(uri, 1, 0, "SubscriptionRefreshModel", why);
    qmlRegisterUncreatableType<ChinaRulesModel>(uri, 1, 0, "ChinaRulesModel", why);
}

}  // namespace tovek
