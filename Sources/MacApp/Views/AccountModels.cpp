/*
 * Backs the account tab and its pages by reading the shared store on demand and starting the
 * store's coroutines for user actions. `AccountModels` owns the tab's models and forwards each
 * store field change to them, which is how their properties get refreshed. Loads started by a page
 * coming into view are kept in a task handle so that leaving can cancel them, while other actions
 * run on without one. Detail and diagnostics models are made on request, and the latter need
 * `provide` to have been called first.
 */
#include "MacApp/Views/AccountModels.hpp"

#include "MacApp/Checklist/ChecklistAdapter.hpp"
#include "MacApp/Tabs/AboutPages.hpp"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlEngine>

namespace tovek {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Gives an empty string when there is no store or it has no bootstrap data yet.
QString signedInEmail(const std::shared_ptr<GuardStore>& s) {
    return s && s->bootstrap() ? text(s->bootstrap()->account.email) : QString();
}

// A notice's date is the first ten characters of its timestamp as the service sent it, unparsed.
QString dateOf(const GuardNotification& notice) { return text(notice.createdAt).left(10); }

}  // namespace

// ---- Account tab ----

QString AccountTabModel::email() const { return signedInEmail(store()); }

bool AccountTabModel::signOutEnabled() const {
    // The default handed to `read` is true, meaning busy, so whenever it is used the button stays
    // off.
    return !read(true, [](const GuardStore& s) { return s.busy(); });
}

void AccountTabModel::setConfirmLogout(bool shown) {
    // An unchanged value emits nothing, so a QML binding that writes back what it has just read
    // does not set off another round of updates.
    if (shown == confirmLogout_) return;
    confirmLogout_ = shown;
    Q_EMIT updated();
}

void AccountTabModel::askSignOut() {
    if (signOutEnabled()) setConfirmLogout(true);
}

void AccountTabModel::signOut() {
    // The confirmation closes before the request starts, so the dialog does not stay up while it
    // runs.
    setConfirmLogout(false);
    run([](std::shared_ptr<GuardStore> s) { return s->logout(); });
}

// ---- Account security ----

QString AccountSecurityModel::email() const { return signedInEmail(store()); }

bool AccountSecurityModel::revokeEnabled() const {
    return !read(true, [](const GuardStore& s) { return s.busy(); });
}

QString AccountSecurityModel::message() const {
    // No message and an empty message look the same to the page.
    return read(QString(), [](const GuardStore& s) { return text(s.accountMessage().value_or(std::string())); });
}

void AccountSecurityModel::setConfirmRevoke(bool shown) {
    if (shown == confirmRevoke_) return;
    confirmRevoke_ = shown;
    Q_EMIT updated();
}

void AccountSecurityModel::shown() {
    // Clears the message in the store itself, not just in this page's view of it.
    if (auto s = store()) s->setAccountMessage(std::nullopt);
}

void AccountSecurityModel::askRevoke() {
    if (revokeEnabled()) setConfirmRevoke(true);
}

void AccountSecurityModel::revoke() {
    setConfirmRevoke(false);
    run([](std::shared_ptr<GuardStore> s) { return s->revokeOthers(); });
}

// ---- Notification detail ----

NotificationDetailModel::NotificationDetailModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main,
                                                 GuardNotification item)
    : store_(std::move(store)), main_(main), item_(std::move(item)) {}

// Stops the view's load; one started by `reload` has no handle here and relies on the check inside
// `load`.
NotificationDetailModel::~NotificationDetailModel() { viewLoad_.cancel(); }

QString NotificationDetailModel::title() const { return text(item_.title); }
QString NotificationDetailModel::date() const { return dateOf(item_); }
QString NotificationDetailModel::content() const { return detail_ ? text(detail_->content) : QString(); }

// Static, with both arguments held by value in the coroutine frame: `store` stays alive across the
// request, while `self` does not keep the model alive and turns null if it is deleted.
rt::Awaitable<void> NotificationDetailModel::load(QPointer<NotificationDetailModel> self,
                                                  std::shared_ptr<GuardStore> store) {
    std::string id = self->item_.id;
    self->loading_ = true;
    Q_EMIT self->changed();
    std::optional<GuardNotification> detail = co_await store->notificationDetail(std::move(id));
    // The page may have closed and deleted the model while the request was out, so no member may
    // be touched before this check.
    if (!self) co_return;
    // Replaces any earlier body, so a reload that returns nothing also clears the text on screen.
    self->detail_ = std::move(detail);
    self->loading_ = false;
    Q_EMIT self->changed();
}

void NotificationDetailModel::shown() {
    auto store = store_.lock();
    if (!store) return;
    // Coming into view twice replaces the first load instead of leaving two running.
    viewLoad_.cancel();
    viewLoad_ = rt::spawn(main_, load(QPointer(this), std::move(store)));
}

void NotificationDetailModel::hidden() {
    viewLoad_.cancel();
    viewLoad_ = {};
}

void NotificationDetailModel::reload() {
    auto store = store_.lock();
    // `loading_` starts out true, so a reload is ignored until some load has finished. After that
    // it keeps a second request from overlapping the first.
    if (!store || loading_) return;
    rt::detach(main_, load(QPointer(this), std::move(store)));
}

// ---- Announcements ----

AnnouncementsModel::AnnouncementsModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : ScreenModel(store, main, parent), main_(main), weak_(std::move(store)) {}

AnnouncementsModel::~AnnouncementsModel() { viewLoad_.cancel(); }

QVariantList AnnouncementsModel::items() const {
    QVariantList list;
    auto s = store();
    if (!s) return list;
    for (const auto& notice : s->notifications()) {
        list.push_back(QVariantMap{{"id", text(notice.id)},
                                   {"title", text(notice.title)},
                                   {"date", dateOf(notice)},
                                   {"unread", !notice.readAt.has_value()}});
    }
    return list;
}

bool AnnouncementsModel::emptyShown() const {
    // Waits for loading to end, so the empty notice does not flash up while the first page is on
    // its way.
    return read(false, [](const GuardStore& s) { return s.notifications().empty() && !s.notificationsLoading(); });
}

bool AnnouncementsModel::loading() const {
    return read(false, [](const GuardStore& s) { return s.notificationsLoading(); });
}

std::int64_t AnnouncementsModel::page() const {
    return read(std::int64_t{1}, [](const GuardStore& s) { return s.notificationPage(); });
}

QString AnnouncementsModel::pageText() const { return QStringLiteral("第 %1 页").arg(page()); }

// Pages count from 1, so page 2 is the first that has one before it.
bool AnnouncementsModel::previousEnabled() const { return !loading() && page() >= 2; }

bool AnnouncementsModel::nextEnabled() const {
    return !loading() && read(false, [](const GuardStore& s) { return s.notificationsHasMore(); });
}

void AnnouncementsModel::shown() {
    auto s = store();
    if (!s) return;
    viewLoad_.cancel();
    // The page number is read now, not when the coroutine runs. The lambda itself is passed, not
    // the result of calling it, because a coroutine lambda's captures live in the closure and must
    // outlast the call.
    viewLoad_ = rt::spawn(main_, [s, page = page()]() -> rt::Awaitable<void> { co_await s->loadNotifications(page); });
}

void AnnouncementsModel::hidden() {
    viewLoad_.cancel();
    viewLoad_ = {};
}

void AnnouncementsModel::refresh() {
    run([page = page()](std::shared_ptr<GuardStore> s) { return s->loadNotifications(page); });
}

void AnnouncementsModel::previous() {
    // Checked again here, since an invokable can be called whatever state its button is in.
    if (!previousEnabled()) return;
    // From page 3 this asks for page 2. No number is kept in this model; `page` reads it from the
    // store each time.
    run([page = page() - 1](std::shared_ptr<GuardStore> s) { return s->loadNotifications(page); });
}

void AnnouncementsModel::next() {
    if (!nextEnabled()) return;
    run([page = page() + 1](std::shared_ptr<GuardStore> s) { return s->loadNotifications(page); });
}

QObject* AnnouncementsModel::makeDetail(int index) const {
    auto s = store();
    // With 20 notices, indexes 0 to 19 pass. The list may have changed since QML drew it, so the
    // index is tested against the store's current one.
    if (!s || index < 0 || index >= static_cast<int>(s->notifications().size())) return nullptr;
    // No parent: the page that shows it owns it, as QML takes ownership of an object returned without one.
    return new NotificationDetailModel(weak_, main_, s->notifications()[static_cast<std::size_t>(index)]);
}

// ---- AccountModels ----

AccountModels::AccountModels(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, QObject* parent)
    : QObject(parent),
      main_(main),
      store_(store),
      tab_(new AccountTabModel(store, main, this)),
      security_(new AccountSecurityModel(store, main, this)),
      passwordChange_(new PasswordChangeModel(store, main, this)),
      emailChange_(new EmailChangeModel(store, main, this)),
      announcements_(new AnnouncementsModel(store, main, this)) {
    // Without a store the models still exist and QML can bind to them, but there is nothing to
    // observe.
    if (!store) return;
    // On the GUI thread, which runs the main executor: the observer calls the models directly.
    storeToken_ = store->addObserver([this](StoreField field) {
        tab_->changed(field);
        security_->changed(field);
        passwordChange_->changed(field);
        emailChange_->changed(field);
        announcements_->changed(field);
    });
}

void AccountModels::provide(ChecklistSystem diagnostics, InstallationSettings installation) {
    diagnostics_ = std::move(diagnostics);
    // A repeated call replaces the earlier about model; on the first call the pointer is null and
    // the delete does nothing. The signal comes last, so QML reads the new pointer and not the
    // deleted one.
    delete about_;
    about_ = new AboutViewModel(std::move(installation), this);
    Q_EMIT provided();
}

QObject* AccountModels::makeDiagnostics() const {
    auto store = store_.lock();
    if (!store || !diagnostics_) return nullptr;
    // Each call builds a new checklist from the stored checks, so a page that is opened again
    // starts afresh.
    return new ChecklistAdapter(store, ConnectionChecklist::make(main_, *diagnostics_), main_);
}

AccountModels::~AccountModels() {
    // The observer captures `this` and uses the child models. It is removed here, before the
    // QObject base destructor deletes them; if the store has already gone, there is nothing to
    // remove.
    if (auto store = store_.lock()) store->removeObserver(storeToken_);
}

void AccountModels::registerForQml() {
    const char* uri = "Tovek.Views";
    const QString why = QStringLiteral("made by the application");
    // Uncreatable types can be named in QML but not instantiated there; `why` is the error text
    // shown on an attempt. Registration has to come before QML that imports the module is loaded.
    qmlRegisterUncreatableType<AccountModels>(uri, 1, 0, "AccountModels", why);
    qmlRegisterUncreatableType<AccountTabModel>(uri, 1, 0, "AccountTabModel", why);
    qmlRegisterUncreatableType<AccountSecurityModel>(uri, 1, 0, "AccountSecurityModel", why);
    qmlRegisterUncreatableType<EmailChangeModel>(uri, 1, 0, "EmailChangeModel", why);
    qmlRegisterUncreatableType<AnnouncementsModel>(uri, 1, 0, "AnnouncementsModel", why);
    qmlRegisterUncreatableType<NotificationDetailModel>(uri, 1, 0, "NotificationDetailModel", why);
    ChecklistAdapter::registerForQml();
}

}  // namespace tovek
