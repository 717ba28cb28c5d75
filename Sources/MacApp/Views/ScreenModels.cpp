/*
 * Turns the store's and tunnel's state into values that QML can bind to, and sends user actions
 * back to the store. Getters hold no derived copy: each gathers a fresh inputs() snapshot and
 * passes it to a rule function, so one updated() signal is enough to refresh a whole screen.
 * ScreenModels owns the screen models as QObject children, forwards store and tunnel notifications
 * to the login and connection models, and must unregister those observers before it goes.
 * Asynchronous actions go through run(), while the selected tab and window size are kept in
 * UserDefaults. The component models at the end work from their own properties alone.
 */
#include "MacApp/Views/ScreenModels.hpp"

#include "MacApp/Tabs/AboutPages.hpp"
#include "MacApp/Views/AccountModels.hpp"
#include "MacApp/Views/TemporaryPageModel.hpp"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtQml/QQmlEngine>
#include <boost/describe/enum_to_string.hpp>

#include "Platform/Runtime/Task.hpp"

namespace tovek {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Reverses ConnectionScreenModel::buttonState(): "active" gives active, and a name that matches no
// entry gives idle. A new enumerator must be added to this array too, or its name will also read
// as idle.
GuardButtonState buttonStateNamed(const QString& name) {
    static constexpr GuardButtonState all[] = {GuardButtonState::idle,       GuardButtonState::preparing,
                                               GuardButtonState::connecting, GuardButtonState::stopping,
                                               GuardButtonState::active,     GuardButtonState::recovering};
    for (GuardButtonState state : all) {
        if (name == QLatin1String(boost::describe::enum_to_string(state, ""))) return state;
    }
    return GuardButtonState::idle;
}

}  // namespace

// ---- Login ----

LoginInputs LoginScreenModel::inputs() const {
    LoginInputs in{.email = email_.toStdString(), .password = password_.toStdString()};
    // Without a store the texts are still passed on and the flags keep their defaults.
    if (auto s = store()) {
        in.busy = s->busy();
        in.localCredentialsUnavailable = s->localCredentialsUnavailable();
        in.accountCataloguePending = s->accountCataloguePending();
    }
    return in;
}

void LoginScreenModel::setEmail(const QString& email) {
    // An unchanged text sends no signal, which keeps a two-way binding with the input field from
    // echoing.
    if (email == email_) return;
    email_ = email;
    Q_EMIT updated();
}

void LoginScreenModel::setPassword(const QString& password) {
    if (password == password_) return;
    password_ = password;
    Q_EMIT updated();
}

QString LoginScreenModel::buttonLabel() const { return text(loginLook(inputs()).buttonLabel); }

void LoginScreenModel::setConfirmingReset(bool shown) {
    if (shown == confirmingReset_) return;
    confirmingReset_ = shown;
    Q_EMIT updated();
}

// Writes the fields directly instead of through the setters, so bindings see one signal with all
// three already reset.
void LoginScreenModel::begin() {
    email_.clear();
    password_.clear();
    confirmingReset_ = false;
    Q_EMIT updated();
}

bool LoginScreenModel::submit() {
    // The rule decides from the same inputs as canSubmit and buttonLabel, so the action agrees
    // with what the button shows. Only the signIn case leaves the switch and starts a login.
    switch (loginSubmit(inputs())) {
        case LoginSubmit::nothing:
            return false;
        case LoginSubmit::resumeCatalogue:
            run([](std::shared_ptr<GuardStore> s) { return s->resumeAccountCatalogue(); });
            return false;
        case LoginSubmit::signIn:
            break;
    }
    // The texts as typed: the store trims the e-mail. The password is emptied only after a sign-in that ran to
    // its end, and only while this screen still exists.
    QPointer<LoginScreenModel> self(this);
    run([self, email = email_.toStdString(),
         password = password_.toStdString()](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        const bool done = co_await s->login(email, password);
        // A login that gives false leaves the password in place for another try. Going through the
        // setter also announces the emptied field.
        if (done && self) self->setPassword(QString());
    });
    return true;
}

void LoginScreenModel::confirmReset() {
    password_.clear();
    confirmingReset_ = false;
    Q_EMIT updated();
    // The fields are cleared and announced before the store is called, and this happens even when
    // the store is gone.
    if (auto s = store()) s->resetLocalLogin();
}

// ---- Home ----

HomeModel::HomeModel(UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {
    // A missing value, or one of another type, leaves the tab at its initial 0.
    const auto stored = defaults_.value(tabKey);
    if (stored && std::holds_alternative<std::int64_t>(*stored)) {
        const std::int64_t value = std::get<std::int64_t>(*stored);
        // An index outside 0…3 shows an empty home until a tab is pressed.
        tab_ = value >= 0 && value <= 3 ? static_cast<int>(value) : -1;
    }
}

void HomeModel::setTab(int tab) {
    if (tab == tab_) return;
    tab_ = tab;
    // Widened because the constructor accepts only the std::int64_t alternative; a plain int might
    // be stored as something it ignores.
    defaults_.set(tabKey, static_cast<std::int64_t>(tab));
    Q_EMIT tabChanged();
}

// ---- Connection ----

ConnectionInputs ConnectionScreenModel::inputs() const {
    ConnectionInputs in;
    auto s = store();
    // Default inputs let every getter answer without a store. A store without a tunnel likewise
    // leaves phase, runtime and requiresManualResume at their defaults.
    if (!s) return in;
    if (const auto& tunnel = s->tunnel()) {
        in.phase = tunnel->phase();
        in.runtime = tunnel->runtime().phase;
        in.requiresManualResume = tunnel->runtime().needsManualResume();
    }
    in.connectionPreparing = s->connectionPreparing();
    in.busy = s->busy();
    in.hasSelected = s->selected().has_value();
    in.activeName = s->activeName();
    in.temporaryIsConnected = s->temporaryIsConnected();
    in.hasTemporaryLease = s->temporaryLeaseID().has_value();
    in.temporaryExitLabel = s->temporaryExitLabel();
    return in;
}

QString ConnectionScreenModel::statusWord() const { return text(look().statusWord); }

QString ConnectionScreenModel::actionArea() const {
    switch (look().area) {
        case ActionArea::connectButton:
            return QStringLiteral("button");
        case ActionArea::issueActions:
            return QStringLiteral("issueActions");
        case ActionArea::stopRecovery:
            return QStringLiteral("stopRecovery");
    }
    return QStringLiteral("button");
}

QString ConnectionScreenModel::buttonState() const {
    // The enumerator's own name is the contract with QML and with buttonStateNamed(), so renaming
    // an enumerator changes the published string.
    return QLatin1String(boost::describe::enum_to_string(look().button, "idle"));
}

QString ConnectionScreenModel::buttonTitle() const {
    const auto title = look().buttonTitle;
    // No title becomes an empty string here, and ConnectButtonLook::look() turns an empty string
    // back into no title.
    return title ? text(*title) : QString();
}

QString ConnectionScreenModel::mode() const {
    auto s = store();
    return QString::fromLatin1(routingModeName(s ? s->mode() : RoutingMode::rules));
}

QString ConnectionScreenModel::lineName() const { return text(look().lineName); }
QString ConnectionScreenModel::temporarySymbol() const { return text(look().temporarySymbol); }
QString ConnectionScreenModel::temporarySubtitle() const { return text(look().temporarySubtitle); }

QString ConnectionScreenModel::adviceText() const {
    auto s = store();
    // Since one branch is a temporary, the conditional yields a copy whose life the reference
    // extends; it does not point into the tunnel's runtime.
    const auto& failure = s && s->tunnel() ? s->tunnel()->runtime().lastFailure : std::optional<std::string>{};
    return text(issueAdvice(failure).text);
}

QString ConnectionScreenModel::adviceIdentifier() const {
    auto s = store();
    const auto& failure = s && s->tunnel() ? s->tunnel()->runtime().lastFailure : std::optional<std::string>{};
    return text(issueAdvice(failure).identifier);
}

bool ConnectionScreenModel::retryEnabled() const {
    auto s = store();
    // The qualification is needed because the member function of the same name hides the free rule
    // function.
    return s && tovek::retryEnabled(s->restoringGuard(), s->busy());
}

void ConnectionScreenModel::toggle() {
    run([](std::shared_ptr<GuardStore> s) { return s->toggle(); });
}

void ConnectionScreenModel::selectMode(const QString& mode) {
    // Any name other than "global" selects rules. The call is made directly, not through run().
    if (auto s = store()) s->selectMode(mode == QLatin1String("global") ? RoutingMode::global : RoutingMode::rules);
}

void ConnectionScreenModel::refresh() {
    // Awaiting inside a coroutine of its own drops whatever sync() yields, which gives run() the
    // Awaitable<void> it takes.
    run([](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> { co_await s->sync(false); });
}

void ConnectionScreenModel::resume() {
    run([](std::shared_ptr<GuardStore> s) { return s->resumeGuard(); });
}

void ConnectionScreenModel::stop() {
    run([](std::shared_ptr<GuardStore> s) { return s->stopRecovery(); });
}

// ---- ScreenModels ----

ScreenModels::ScreenModels(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, UserDefaults& defaults,
                           std::shared_ptr<rt::TimeSource> time, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      main_(main),
      store_(store),
      login_(new LoginScreenModel(store, main, this)),
      home_(new HomeModel(defaults, this)),
      connection_(new ConnectionScreenModel(store, main, this)) {
    // Without a store the login, home and connection models exist and show defaults, while the
    // routes, usage, temporary and account pointers stay null. QML has to allow for that.
    if (!store) return;
    routes_ = new RoutesViewModel(store, main, this);
    usage_ = new UsageViewModel(store, main, std::move(time), this);
    temporary_ = new TemporaryPageModel(
        store, main, &defaults, TemporaryProxyScreen::bundledRegions(LicenceContent::bundleNotices().parent_path()),
        nullptr, this);
    account_ = new AccountModels(store, main, this);
    // On the GUI thread, which runs the main executor: the observers call the models directly.
    storeToken_ = store->addObserver([this](StoreField field) {
        login_->changed(field);
        connection_->changed(field);
    });
    if (const auto& tunnel = store->tunnel()) {
        // Remembered weakly, so the destructor unregisters from the very controller that issued
        // the token without keeping it alive.
        tunnel_ = tunnel;
        tunnelToken_ = tunnel->addObserver([this](TunnelController::Property property) {
            login_->tunnelChanged(property);
            connection_->tunnelChanged(property);
        });
    }
}

// The observers capture a raw this, so they have to be removed while the child models still exist;
// QObject deletes the children only after this body. If the store or tunnel is gone, or was never
// given, lock() fails and its token is not used.
ScreenModels::~ScreenModels() {
    if (auto store = store_.lock()) store->removeObserver(storeToken_);
    if (auto tunnel = tunnel_.lock()) tunnel->removeObserver(tunnelToken_);
}

void ScreenModels::start() {
    run([](std::shared_ptr<GuardStore> s) { return s->restore(); });
}

// The operation is moved into the task because run() does not wait for it, and the captured
// shared_ptr keeps the store alive until it has finished. With the store gone the request is
// dropped silently.
void ScreenModels::run(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> operation) {
    if (auto store = store_.lock()) {
        rt::detach(main_,
                   [store, operation = std::move(operation)]() -> rt::Awaitable<void> { co_await operation(store); });
    }
}

QSize ScreenModels::windowSize() const {
    const auto stored = [this](std::string_view key) -> std::optional<std::int64_t> {
        const auto value = defaults_.value(key);
        if (!value || !std::holds_alternative<std::int64_t>(*value)) return std::nullopt;
        return std::get<std::int64_t>(*value);
    };
    const auto width = stored(windowWidthKey);
    const auto height = stored(windowHeightKey);
    // Width and height count only as a pair; if one is missing or of another type, both fall back
    // to the default.
    if (!width || !height) return defaultWindowSize;
    // A size from another screen is kept within what a window may be, no smaller than the minimum.
    constexpr std::int64_t largest = 16384;
    // Clamping comes before the narrowing cast, so a huge stored value cannot wrap. A stored 200 ×
    // 99999 gives 420 × 16384.
    return {static_cast<int>(std::clamp<std::int64_t>(*width, minimumWindowSize.width(), largest)),
            static_cast<int>(std::clamp<std::int64_t>(*height, minimumWindowSize.height(), largest))};
}

void ScreenModels::setWindowSize(QSize size) {
    // Compared with the size as read back, so setting 1020 × 780 while nothing is stored writes
    // nothing. Values are stored unclamped and limited on reading: 300 × 500 is saved as such and
    // read as 420 × 640.
    if (size == windowSize()) return;
    defaults_.set(windowWidthKey, static_cast<std::int64_t>(size.width()));
    defaults_.set(windowHeightKey, static_cast<std::int64_t>(size.height()));
    Q_EMIT windowSizeChanged();
}

void ScreenModels::registerForQml() {
    const char* uri = "Tovek.Views";
    const QString why = QStringLiteral("made by the application");
    // Uncreatable types can still be used through the properties that return them; QML reports the
    // reason text if a document tries to instantiate one.
    qmlRegisterUncreatableType<ScreenModels>(uri, 1, 0, "ScreenModels", why);
    qmlRegisterUncreatableType<LoginScreenModel>(uri, 1, 0, "LoginScreenModel", why);
    qmlRegisterUncreatableType<HomeModel>(uri, 1, 0, "HomeModel", why);
    qmlRegisterUncreatableType<ConnectionScreenModel>(uri, 1, 0, "ConnectionScreenModel", why);
    qmlRegisterUncreatableType<RoutesViewModel>(uri, 1, 0, "RoutesViewModel", why);
    qmlRegisterUncreatableType<UsageViewModel>(uri, 1, 0, "UsageViewModel", why);
    AccountModels::registerForQml();
    qmlRegisterType<ConnectButtonLook>(uri, 1, 0, "ConnectButtonLook");
    qmlRegisterType<HeadlineSplit>(uri, 1, 0, "HeadlineSplit");
    qmlRegisterType<TrackFill>(uri, 1, 0, "TrackFill");
}

// ---- Component models ----

ButtonLook ConnectButtonLook::look() const {
    // An unknown state name stays visible in state() but is drawn as idle.
    return buttonLook(buttonStateNamed(state_), title_.isEmpty() ? std::nullopt : std::optional(title_.toStdString()),
                      reduceMotion_);
}

void ConnectButtonLook::setState(const QString& state) {
    if (state == state_) return;
    state_ = state;
    Q_EMIT changed();
}

void ConnectButtonLook::setTitle(const QString& title) {
    if (title == title_) return;
    title_ = title;
    Q_EMIT changed();
}

void ConnectButtonLook::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    Q_EMIT changed();
}

QString ConnectButtonLook::shownTitle() const { return text(look().title); }
QString ConnectButtonLook::symbol() const { return text(look().symbol); }
QString ConnectButtonLook::accessibilityValue() const { return text(look().accessibilityValue); }

QString ConnectButtonLook::indicator() const {
    switch (look().indicator) {
        case ButtonIndicator::none:
            return QStringLiteral("none");
        case ButtonIndicator::progress:
            return QStringLiteral("progress");
        case ButtonIndicator::activeDot:
            return QStringLiteral("activeDot");
    }
    return QStringLiteral("none");
}

// Qualified, since the unqualified name would find this member and not the rule function.
double ConnectButtonLook::ringAngle(double seconds) const { return tovek::ringAngle(seconds, reduceMotion_); }

void HeadlineSplit::setValue(const QString& value) {
    if (value == value_) return;
    value_ = value;
    // Split once here, before the signal, so figure, unit and hasUnit all come from the same value
    // when bindings read them.
    parts_ = splitHeadline(value);
    Q_EMIT changed();
}

void TrackFill::setValue(double value) {
    // Signals on every assignment, equal or not. The raw value is kept and judged on reading:
    // where trackFraction() gives nothing, fraction() is 0 and indeterminate() is true.
    value_ = value;
    Q_EMIT changed();
}

}  // namespace tovek
