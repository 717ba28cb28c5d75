/*
 * Backs the system settings page, the refresh interval list and the China rules page with values
 * from GuardStore. Setters announce the old value first, then change the store. The China rules
 * page also checks the rules on disk: shown() starts the check as a task, the result is offered to
 * the store, and the flags checking_ and available_ feed chinaRulesLook, which decides what is
 * drawn. A visit number ties each check to the shown() that began it.
 */
#include "MacApp/Views/SettingsScreens.hpp"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QVariantMap>

#include "GuardDomain/Build/MacStorage.hpp"
#include "MacApp/Tabs/TabText.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// ---- System settings ----

SystemSettingsModel::SystemSettingsModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main,
                                         UserDefaults* defaults, QObject* parent)
    : ScreenModel(std::move(store), std::move(main), parent), defaults_(defaults) {}

bool SystemSettingsModel::showStatusBarIcon() const {
    return read(true, [](const GuardStore& s) { return s.showStatusBarIcon(); });
}

bool SystemSettingsModel::startAtLogin() const {
    return read(false, [](const GuardStore& s) { return s.startAtLogin(); });
}

bool SystemSettingsModel::autoConnect() const {
    return read(false, [](const GuardStore& s) { return s.autoConnect(); });
}

QString SystemSettingsModel::refreshDetail() const {
    return qText(
        title(read(SubscriptionRefreshInterval::hourly, [](const GuardStore& s) { return s.refreshInterval(); })));
}

void SystemSettingsModel::setStatusBarIcon(bool shown) {
    Q_EMIT updated();
    auto s = store();
    if (!s) return;
    // Saved before it is applied: if writing fails, the icon and the saved setting still agree.
    // When the store does not save preferences, or no defaults were given, only the store changes.
    if (s->savesPreferences() && defaults_) {
        try {
            defaults_->set(GuardStore::statusBarIconKey, shown);
        } catch (const std::exception&) {
            return;  // not saved: the icon stays as the setting says
        }
    }
    s->setShowStatusBarIcon(shown);
}

void SystemSettingsModel::setStartAtLogin(bool enabled) {
    Q_EMIT updated();
    if (auto s = store()) s->setStartAtLogin(enabled);
}

void SystemSettingsModel::setAutoConnect(bool enabled) {
    Q_EMIT updated();
    if (auto s = store()) s->setAutoConnect(enabled);
}

// ---- Line refresh interval ----

QVariantList SubscriptionRefreshModel::rows() const {
    const int selected = selectedIndex();
    QVariantList rows;
    int index = 0;
    for (SubscriptionRefreshInterval interval : allSubscriptionRefreshIntervals) {
        // The enumerator's own number is handed out as the minutes, so the enum's values matter
        // here. index++ runs once a row, after the comparison has taken the old value.
        rows.push_back(QVariantMap{{QStringLiteral("title"), qText(title(interval))},
                                   {QStringLiteral("minutes"), static_cast<int>(interval)},
                                   {QStringLiteral("selected"), index++ == selected}});
    }
    return rows;
}

int SubscriptionRefreshModel::selectedIndex() const {
    const auto current =
        read(SubscriptionRefreshInterval::hourly, [](const GuardStore& s) { return s.refreshInterval(); });
    for (std::size_t i = 0; i < allSubscriptionRefreshIntervals.size(); ++i) {
        if (allSubscriptionRefreshIntervals[i] == current) return static_cast<int>(i);
    }
    // An interval that is not in the list marks the first row, so exactly one row is selected.
    return 0;
}

void SubscriptionRefreshModel::choose(int index) {
    Q_EMIT updated();
    auto s = store();
    // The range is tested before the cast to size_t, which would turn a negative index into a huge
    // one.
    if (!s || index < 0 || index >= static_cast<int>(allSubscriptionRefreshIntervals.size())) return;
    s->setRefreshInterval(allSubscriptionRefreshIntervals[static_cast<std::size_t>(index)]);
}

// ---- China rules ----

ChinaRulesLook chinaRulesLook(const ChinaRulesInputs& in) {
    ChinaRulesLook look;
    // A running check outranks the result in the status line, while the symbol follows the result
    // alone.
    look.status = in.checking ? "正在检查本地规则" : in.available ? "本地规则可用" : "尚无完整的本地规则";
    look.symbol = in.available ? "checkmark.shield.fill" : "arrow.down.doc";
    look.progressShown = in.checking;
    look.receiptShown = in.available && in.hasReceipt;
    look.button = in.busy ? "正在下载规则…" : in.available ? "重新下载规则" : "下载国内分流规则";
    const bool canUpdate = !in.busy && (in.phase == TunnelPhase::disconnected || in.phase == TunnelPhase::failed);
    look.buttonEnabled = !in.checking && canUpdate;
    // The note covers a tunnel that is in the way; a busy store already shows in the button's
    // text. Connected, idle and with rules present, the page shows "重新下载规则" disabled, with the
    // note.
    look.noteShown = !canUpdate && !in.busy;
    return look;
}

std::string ruleCount(std::int64_t count) {
    // Digits are grouped as the system locale does it: 12345 becomes "12,345 条" under US English.
    return (QLocale::system().toString(static_cast<qlonglong>(count)) + QStringLiteral(" 条")).toStdString();
}

ChinaRulesModel::ChinaRulesModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, SettingsPlace place,
                                 QObject* parent)
    : ScreenModel(std::move(store), main, parent), main_(main), place_(std::move(place)) {
    // Filled in once here, so shown() can call the check without testing whether one was given.
    if (!place_.checkBundle)
        place_.checkBundle = [](const std::optional<Bytes>& stored, const std::filesystem::path& folder) {
            // The view points into `stored`, which has to stay alive until the call returns.
            return GeoStorage::reusableReceipt(stored ? std::optional<ByteView>(*stored) : std::nullopt, folder);
        };
}

ChinaRulesModel::~ChinaRulesModel() { check_.cancel(); }

ChinaRulesLook ChinaRulesModel::look() const {
    ChinaRulesInputs in{.checking = checking_, .available = available_};
    if (auto s = store()) {
        in.busy = s->busy();
        // Kept apart from available_: the store may hold a receipt before the check has confirmed
        // the files, and the receipt is shown only when both hold.
        in.hasReceipt = s->geo().has_value();
        if (const auto& tunnel = s->tunnel()) in.phase = tunnel->phase();
    }
    return chinaRulesLook(in);
}

QString ChinaRulesModel::status() const { return qText(look().status); }
QString ChinaRulesModel::symbol() const { return qText(look().symbol); }
QString ChinaRulesModel::button() const { return qText(look().button); }

QString ChinaRulesModel::domains() const {
    auto s = store();
    // Without a receipt the text is empty. The local shared pointer keeps the store alive through
    // the three geo() calls.
    return s && s->geo() ? qText(ruleCount(s->geo()->domains)) : QString();
}

QString ChinaRulesModel::prefixes() const {
    auto s = store();
    return s && s->geo() ? qText(ruleCount(s->geo()->prefixes)) : QString();
}

QString ChinaRulesModel::preparedAt() const {
    auto s = store();
    return s && s->geo() ? qText(localDateAndTime(s->geo()->preparedAt)) : QString();
}

int ChinaRulesModel::shown() {
    check_.cancel();
    // Handed back to the page, which passes it to hidden() so that leaving an old visit cannot
    // stop a newer check.
    const int visit = ++visit_;
    checking_ = true;
    available_ = false;
    Q_EMIT updated();
    auto s = store();
    if (!s) return visit;
    // On the main executor: what the check starts from.
    std::optional<Bytes> stored;
    if (place_.defaults) {
        if (auto value = place_.defaults->value(GuardStore::geoKey)) {
            // A saved value of another type counts as none saved.
            if (const Bytes* bytes = std::get_if<Bytes>(&*value)) stored = *bytes;
        }
    }
    // A storage folder given in `place_` wins over the platform's. With neither, nothing is
    // checked and the result is empty.
    const std::optional<std::filesystem::path> folder = place_.storage ? place_.storage : MacStorage::directory();
    // Taken before the check starts, so that adoptCheckedGeo can compare it with what the store
    // holds afterwards.
    const std::optional<GeoReceipt> heldAtStart = s->geo();
    QPointer<ChinaRulesModel> self(this);
    check_ = rt::spawn(main_, [self, visit, stored, folder, heldAtStart]() -> rt::Awaitable<void> {
        if (!self) co_return;
        // Holds copies only and never touches the model, which may be deleted while the check
        // runs.
        auto check = [run = self->place_.checkBundle, stored, folder](const rt::CancelFlag&) {
            return folder ? run(stored, *folder) : std::optional<GeoReceipt>();
        };
        const std::optional<GeoReceipt> found = co_await rt::runBlocking(check);
        // The pointer is tested first because visit_ is read through it. The result of a cancelled
        // or overtaken check is dropped without touching the flags, which by then belong to the
        // newer visit.
        if (!self || rt::isCancelled() || self->visit_ != visit) co_return;
        auto store = self->store();
        if (!store) co_return;
        // A preparation that ran meanwhile keeps its receipt: the page then follows the store's.
        const bool applied = store->adoptCheckedGeo(found, heldAtStart);
        // If the check found nothing but a download finished meanwhile, the result is not applied
        // and the store's receipt makes the rules available.
        self->available_ = applied ? found.has_value() : store->geo().has_value();
        self->checking_ = false;
        Q_EMIT self->updated();
    });
    return visit;
}

void ChinaRulesModel::hidden(int visit) {
    // Zero stops whichever check is current. If shown() returned 3 and then 4, a late hidden(3)
    // does nothing.
    if (visit != 0 && visit != visit_) return;
    check_.cancel();
    check_ = {};
}

void ChinaRulesModel::download() {
    Q_EMIT updated();
    // Judged again at the click, since the store or the tunnel may have moved since the button was
    // drawn.
    if (!buttonEnabled()) return;
    // The download may outlast the page, so the task holds the model weakly and the store by
    // shared pointer.
    QPointer<ChinaRulesModel> self(this);
    run([self](std::shared_ptr<GuardStore> s) { return downloaded(std::move(s), self); });
}

rt::Awaitable<void> ChinaRulesModel::downloaded(std::shared_ptr<GuardStore> store, QPointer<ChinaRulesModel> self) {
    // False: the store said why (or refused silently); the page's flags stay.
    const bool ready = co_await store->prepareGeo(true);
    // `self` is tested only after the wait, when the page may be gone. Success marks the rules
    // available without a new check.
    if (ready && self) {
        self->available_ = true;
        Q_EMIT self->updated();
    }
}

}  // namespace tovek
