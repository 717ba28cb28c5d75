#pragma once

// The system settings page and the two pages it opens besides the connection preferences: the line refresh
// interval and the China rules. Each is a view model over the store (published as NOTIFY properties, re-read on
// every store field and tunnel property); QML draws it and calls its invokables. None keeps a copy of the store's
// values: a switch or row shows what the store holds and a click hands the change to the store.
//
//     SettingsModels settings(store, runtime.mainExecutor(), {.defaults = &start.defaults()});
//     // QML: settings.systemSettings.refreshDetail, settings.chinaRules.shown() on the page's activation

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>

#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Views/CoreAuthorizationSettings.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

// The check of the stored rule bundle: the data stored under "guard-geo" (absent when none) against the storage
// folder. Slow (it hashes the bundle and builds the matcher): it runs on a worker thread.
using GeoBundleCheck =
    std::function<std::optional<GeoReceipt>(const std::optional<Bytes>& stored, const std::filesystem::path& folder)>;

// Where the settings pages find what the store does not publish.
struct SettingsPlace {
    // The store's settings store: "guard-status-bar-icon" is written here by the system settings page and
    // "guard-geo" read by the China rules page. Without one neither happens (the page then finds no bundle).
    UserDefaults* defaults = nullptr;
    // The storage folder of the rule bundles; MacStorage::directory() when absent.
    std::optional<std::filesystem::path> storage;
    // GeoStorage::reusableReceipt when empty.
    GeoBundleCheck checkBundle;
    // PrivilegedService's when its members are empty.
    CoreAuthorizationService authorization;
};

// ---- System settings ("系统设置") ----

class SystemSettingsModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(bool showStatusBarIcon READ showStatusBarIcon NOTIFY updated)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY updated)
    Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY updated)
    // The title of the store's refresh interval, the third navigation row's detail.
    Q_PROPERTY(QString refreshDetail READ refreshDetail NOTIFY updated)
public:
    SystemSettingsModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, UserDefaults* defaults,
                        QObject* parent);

    bool showStatusBarIcon() const;
    bool startAtLogin() const;
    bool autoConnect() const;
    QString refreshDetail() const;

    // The switches: each announces the store's values again first, so a switch that flipped itself on the click
    // shows the store's value until the store moves.
    // "guard-status-bar-icon" written (when the store saves preferences), then the store's value; no notice.
    Q_INVOKABLE void setStatusBarIcon(bool shown);
    Q_INVOKABLE void setStartAtLogin(bool enabled);
    Q_INVOKABLE void setAutoConnect(bool enabled);

private:
    UserDefaults* defaults_;
};

// ---- Line refresh interval ("线路自动更新") ----

class SubscriptionRefreshModel final : public ScreenModel {
    Q_OBJECT
    // One row per interval in the order of allSubscriptionRefreshIntervals: {title, minutes, selected}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY updated)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY updated)
public:
    using ScreenModel::ScreenModel;

    QVariantList rows() const;
    int selectedIndex() const;
    // A row pressed: the store's interval set to it, also when it is the current one (the store writes, restarts
    // its wait and shows the notice every time).
    Q_INVOKABLE void choose(int index);
};

// ---- China rules ("国内分流规则") ----

struct ChinaRulesInputs {
    bool checking = true;
    bool available = false;
    bool busy = false;
    TunnelPhase phase = TunnelPhase::disconnected;
    bool hasReceipt = false;
};

struct ChinaRulesLook {
    std::string status;  // "正在检查本地规则", "本地规则可用", "尚无完整的本地规则"
    std::string symbol;  // "checkmark.shield.fill" or "arrow.down.doc"
    bool progressShown = false;
    bool receiptShown = false;
    std::string button;
    bool buttonEnabled = false;
    bool noteShown = false;  // "请先停止守护，再更新本地规则。"
};

// The page's look, the first matching condition of each text winning; updates only while the store is not busy
// and the tunnel is disconnected or failed.
ChinaRulesLook chinaRulesLook(const ChinaRulesInputs& in);

// "12,345 条" in the user's locale (its digit grouping).
std::string ruleCount(std::int64_t count);

class ChinaRulesModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(bool checking READ checking NOTIFY updated)
    Q_PROPERTY(bool available READ available NOTIFY updated)
    Q_PROPERTY(QString status READ status NOTIFY updated)
    Q_PROPERTY(QString symbol READ symbol NOTIFY updated)
    Q_PROPERTY(bool progressShown READ progressShown NOTIFY updated)
    Q_PROPERTY(bool receiptShown READ receiptShown NOTIFY updated)
    Q_PROPERTY(QString domains READ domains NOTIFY updated)
    Q_PROPERTY(QString prefixes READ prefixes NOTIFY updated)
    Q_PROPERTY(QString preparedAt READ preparedAt NOTIFY updated)
    Q_PROPERTY(QString button READ button NOTIFY updated)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY updated)
    Q_PROPERTY(bool noteShown READ noteShown NOTIFY updated)
public:
    ChinaRulesModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, SettingsPlace place, QObject* parent);
    ~ChinaRulesModel() override;

    bool checking() const { return checking_; }
    bool available() const { return available_; }
    QString status() const;
    QString symbol() const;
    bool progressShown() const { return look().progressShown; }
    bool receiptShown() const { return look().receiptShown; }
    QString domains() const;
    QString prefixes() const;
    QString preparedAt() const;
    QString button() const;
    bool buttonEnabled() const { return look().buttonEnabled; }
    bool noteShown() const { return look().noteShown; }

    // The page came into view: it starts again in the checking state and checks the stored bundle on a worker;
    // the result is taken (through GuardStore::adoptCheckedGeo) unless the page went out of view meanwhile.
    // Returns the visit's number, for hidden().
    Q_INVOKABLE int shown();
    // The page went out of view: the check is cancelled and its result, when it comes, is dropped.
    // `visit`: the number shown() gave that page; a page that goes after the next one came (a StackView destroys
    // the old page late) hides nothing. 0: whatever is shown.
    Q_INVOKABLE void hidden(int visit = 0);
    // The button: the store's preparation with a fresh download; runs to its end even when the page is left.
    Q_INVOKABLE void download();

private:
    static rt::Awaitable<void> downloaded(std::shared_ptr<GuardStore> store, QPointer<ChinaRulesModel> self);
    ChinaRulesLook look() const;
    rt::any_io_executor main_;
    SettingsPlace place_;
    bool checking_ = true;
    bool available_ = false;
    int visit_ = 0;
    rt::Task<void> check_;
};

}  // namespace tovek
