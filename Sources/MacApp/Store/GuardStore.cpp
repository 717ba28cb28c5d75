/*
 * Holds the application's observable state, such as preferences, endpoints, the current notice and
 * the error, and keeps preferences in the settings. make() builds it in order: the constructor
 * reads the settings, then the tunnel controller is created and its callbacks bound, then the
 * cached account is loaded. A setter such as setMode publishes the new value to observers and then
 * runs a `...Stored` step that saves it. write() and removeSetting() do nothing while
 * `savesPreferences_` is off, which is the case without `useAPI`.
 */
#include "MacApp/Store/GuardStore.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Plan/FileDefaults.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacSupport/Login/LoginItem.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

constexpr std::string_view vaultUnavailableText = "本机登录信息不可用，请清除后重新登录。";
constexpr std::string_view loginItemText = "开机启动设置未能保存，请确认应用仍在原安装位置后重试。";

// A missing key and a value of another type both give none, so the caller's value_or decides the
// default. An integer 1 is not read as true.
std::optional<bool> storedBool(const std::optional<DefaultsValue>& value) {
    if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
    return std::nullopt;
}

std::optional<std::int64_t> storedInteger(const std::optional<DefaultsValue>& value) {
    if (!value) return std::nullopt;
    if (std::holds_alternative<std::int64_t>(*value)) return std::get<std::int64_t>(*value);
    // A number written as a real by another writer still names its minutes when it is whole.
    if (std::holds_alternative<double>(*value)) {
        double number = std::get<double>(*value);
        // 60.0 gives 60, while 60.5, infinity and 1e15 give none. The bound keeps the cast well
        // inside 64 bits and in the range where a double holds whole numbers exactly.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<std::string> storedString(const std::optional<DefaultsValue>& value) {
    if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
    return std::nullopt;
}

// The bundle around the running executable: <bundle>/Contents/MacOS/TovekMac.
std::filesystem::path runningBundle() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // Three steps up drop the file name, MacOS and Contents: /opt/tovek/Contents/MacOS/TovekMac
    // gives /opt/tovek.
    return executable.parent_path().parent_path().parent_path();
}

}  // namespace

// ---- Creation ----

std::shared_ptr<GuardStore> GuardStore::make(GuardStoreConfiguration configuration) {
    // The callbacks below need a weak pointer to the finished store, which does not exist while
    // its constructor runs, so this half of the set-up happens here.
    auto store = std::make_shared<GuardStore>(Passkey{}, std::move(configuration));
    auto& parts = store->configuration_.tunnel;
    store->tunnel_ = TunnelController::create(
        store->configuration_.main, parts ? std::move(*parts) : applicationControllerDependencies(store->ioExecutor()));
    // The optional still holds a moved-from value after the move; resetting it keeps that from
    // being used again.
    parts.reset();
    std::weak_ptr<GuardStore> weak = store;
    // Weak, because the store owns the controller and the controller holds these callbacks: a
    // strong capture would form a cycle that keeps both alive.
    store->tunnel_->onProcessUsage = [weak](const ProcessUsageSnapshot& snapshot) {
        if (auto self = weak.lock()) self->receiveProcessUsage(snapshot);
    };
    store->tunnel_->onStatus = [weak](const RuntimeStatus& status) {
        if (auto self = weak.lock()) self->receiveConnectionStatus(status);
    };
    store->connectAccount();
    return store;
}

GuardStore::GuardStore(Passkey, GuardStoreConfiguration configuration) : configuration_(std::move(configuration)) {
    // Filled in first, since wallNow() dereferences the time source without a check.
    if (!configuration_.time) configuration_.time = rt::SystemTimeSource::shared();
    readSettings();
    // write() checks this flag, so it must be set before policyStored() below saves the policy.
    savesPreferences_ = configuration_.useAPI;
    policy_ = ConnectionPolicy::saved(defaults(), configuration_.useAPI);
    policyStored();
    auto directory = configuration_.api.vaultDirectory;
    // Both closures copy the directory instead of capturing the store, so they do not depend on
    // its lifetime.
    temporaryOrders_ = std::make_unique<TemporaryOrderJournal>(
        [directory] { return SecureStore::read("temporary-orders", directory); },
        [directory](const std::optional<Bytes>& bytes) { SecureStore::write(bytes, "temporary-orders", directory); });
}

GuardStore::~GuardStore() {
    refreshTask_.cancel();
    noticeTask_.cancel();
    startupRetry_.cancel();
    accountRecovery_.cancel();
}

// Assigns the fields directly, without publishing or running the `...Stored` steps, so loading
// neither writes settings back nor shows notices.
void GuardStore::readSettings() {
    UserDefaults& settings = defaults();
    showStatusBarIcon_ = storedBool(settings.value(statusBarIconKey)).value_or(true);
    startAtLogin_ = storedBool(settings.value(startAtLoginKey)).value_or(false);
    autoConnect_ = storedBool(settings.value(autoConnectKey)).value_or(false);
    // Kept apart from `autoConnect_`: switching the preference on later does not set it, so that
    // counts from the next start, while switching it off clears it at once.
    startupConnection_.pending = storedBool(settings.value(autoConnectKey)).value_or(false);
    tunEnabled_ = storedBool(settings.value(tunEnabledKey)).value_or(false);
    systemProxyEnabled_ = storedBool(settings.value(systemProxyEnabledKey)).value_or(true);
    auto minutes = storedInteger(settings.value(refreshIntervalKey));
    refreshInterval_ = SubscriptionRefreshInterval::hourly;
    // Checked before narrowing to int, since 4294967356 would otherwise wrap to 60. A number that
    // names no known interval leaves the hourly default.
    if (minutes && *minutes >= INT32_MIN && *minutes <= INT32_MAX) {
        refreshInterval_ = subscriptionRefreshInterval(static_cast<int>(*minutes)).value_or(refreshInterval_);
    }
    selection_ = storedString(settings.value(selectionKey));
    // Only the exact string "global" selects global mode; a missing, mistyped or unknown value
    // gives rules.
    mode_ = storedString(settings.value(modeKey)) == std::optional<std::string>("global") ? RoutingMode::global
                                                                                          : RoutingMode::rules;
    geo_.reset();
    auto geoValue = settings.value(geoKey);
    if (geoValue && std::holds_alternative<Bytes>(*geoValue)) {
        // A receipt that does not decode is treated like a missing one and does not stop the
        // start.
        try {
            geo_ = GeoReceipt::decoded(std::get<Bytes>(*geoValue));
        } catch (...) {
            geo_.reset();
        }
    }
    favorites_.clear();
    auto favoriteValue = settings.value(favoritesKey);
    if (favoriteValue && std::holds_alternative<std::vector<std::string>>(*favoriteValue)) {
        const auto& ids = std::get<std::vector<std::string>>(*favoriteValue);
        favorites_.insert(ids.begin(), ids.end());
    }
}

void GuardStore::connectAccount() {
    if (!configuration_.useAPI) return;
    // Stays true after this method only if the vault has a customer record; with none there is no
    // session to restore.
    restoringSession_ = true;
    bool failed = false;
    try {
        api_ = makeAccountAPI();
    } catch (...) {
        failed = true;
    }
    if (!failed) {
        try {
            // A read that throws, for this record or the snapshot, reaches the outer catch and
            // marks the credentials unavailable. A record that is merely absent is not a failure.
            auto customer = SecureStore::read(ControlAPI::customerRecord, configuration_.api.vaultDirectory);
            restoringSession_ = customer.has_value();
            if (customer) {
                auto snapshot = SecureStore::read(AccountSnapshot::vaultRecord, configuration_.api.vaultDirectory);
                if (snapshot) {
                    try {
                        // Decoded whole before either field is assigned, so a bad snapshot leaves
                        // both `bootstrap_` and `endpoints_` untouched.
                        auto account = json::decode<AccountSnapshot>(toString(*snapshot));
                        bootstrap_ = std::move(account.bootstrap);
                        endpoints_ = std::move(account.endpoints);
                    } catch (const json::DecodeError&) {
                        // A cached copy that does not decode is only a cache: restore loads the account again.
                    }
                }
            }
        } catch (...) {
            failed = true;
        }
    }
    if (failed) {
        restoringSession_ = false;
        localCredentialsUnavailable_ = true;
        // Set directly rather than published: make() has not returned the store yet.
        error_ = std::string(vaultUnavailableText);
    }
}

// ---- Settings ----

UserDefaults& GuardStore::defaults() const {
    return configuration_.api.defaults ? *configuration_.api.defaults : FileDefaults::standard();
}

// The settings have no failure path of their own: a value the file could not take stays in memory only until the
// next write succeeds, and the setting itself is still applied.
void GuardStore::write(std::string_view key, DefaultsValue value) {
    if (!savesPreferences_) return;
    try {
        defaults().set(key, std::move(value));
    } catch (const std::exception&) {
    }
}

void GuardStore::removeSetting(std::string_view key) {
    if (!savesPreferences_) return;
    try {
        defaults().remove(key);
    } catch (const std::exception&) {
    }
}

// ---- Observation ----

void GuardStore::stored(StoreField field) { observers_.notify(field); }

// ---- The selected line ----

std::optional<NodeEndpoint> GuardStore::selected() const {
    // A saved id that matches nothing, or only a notice entry, falls through to the first real
    // line. With a notice, A and B in the list, "B" gives B and "C" gives A. `selection_` itself
    // is not changed, so the saved choice applies again once its line returns.
    if (selection_) {
        for (const auto& endpoint : endpoints_) {
            if (endpoint.id == *selection_ && !endpoint.isNotice()) return endpoint;
        }
    }
    for (const auto& endpoint : endpoints_) {
        if (!endpoint.isNotice()) return endpoint;
    }
    return std::nullopt;
}

// ---- Notices ----

void GuardStore::showNotice(std::string message, double seconds) {
    noticeTask_.cancel();
    TransientNotice shown{Uuid::random(), std::move(message)};
    // Copied before `shown` is moved into the field, for the timer to compare later.
    Uuid id = shown.id;
    publish(notice_, std::optional<TransientNotice>(std::move(shown)), StoreField::notice);
    std::weak_ptr<GuardStore> weak = weak_from_this();
    // A negative time counts as zero, so the notice is cleared as soon as the timer runs.
    auto wait = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    auto timer = [weak, id, wait]() -> rt::Awaitable<void> {
        try {
            co_await rt::sleepFor(wait, rt::ClockKind::continuous);
        } catch (const rt::CancellationError&) {
            co_return;
        }
        auto store = weak.lock();
        // Cancelling can come too late for a timer whose sleep has already ended. If the timer of
        // notice A resumes after B was shown, the ids differ and B stays.
        if (!store || !store->notice_ || store->notice_->id != id) co_return;
        store->publish(store->notice_, std::optional<TransientNotice>(), StoreField::notice);
    };
    noticeTask_ = rt::spawn(configuration_.main, std::move(timer));
}

void GuardStore::dismissNotice() {
    noticeTask_.cancel();
    publish(notice_, std::optional<TransientNotice>(), StoreField::notice);
}

// ---- Preference operations ----

void GuardStore::setStartAtLogin(bool enabled) {
    if (savesPreferences_) {
        // The login item is saved before anything else changes. If that throws, the error is
        // published and both the setting and `startAtLogin_` keep their old value, so the switch
        // does not claim something that was not saved.
        try {
            auto bundle = configuration_.bundle ? *configuration_.bundle : runningBundle();
            if (configuration_.saveLoginItem) {
                configuration_.saveLoginItem(enabled, bundle);
            } else {
                LoginItem::save(enabled, bundle);
            }
        } catch (const std::exception&) {
            publish(error_, std::optional<std::string>(loginItemText), StoreField::error);
            return;
        }
        write(startAtLoginKey, enabled);
    }
    publish(startAtLogin_, enabled, StoreField::startAtLogin);
    showNotice("启动偏好已保存，下次登录时生效。", noticeSeconds);
}

void GuardStore::setAutoConnect(bool enabled) {
    write(autoConnectKey, enabled);
    publish(autoConnect_, enabled, StoreField::autoConnect);
    if (!enabled) startupConnection_.pending = false;
    showNotice("启动偏好已保存，下次启动时生效。", noticeSeconds);
}

void GuardStore::selectMode(RoutingMode mode) {
    setMode(mode);
    std::string text = mode == RoutingMode::global ? "全局守护：" : "智能分流：";
    text += tunEnabled_ ? "已接管的应用流量" : "使用系统代理的应用流量";
    text += mode == RoutingMode::global ? "统一通过代理线路。" : "中，国内流量直连，其余通过代理。";
    showNotice(std::move(text), noticeSeconds);
}

void GuardStore::favorite(const NodeEndpoint& endpoint) {
    // erase returns how many ids it removed, so 0 means the line was no favorite and is added now:
    // one call toggles it.
    if (!favorites_.erase(endpoint.id)) favorites_.insert(endpoint.id);
    stored(StoreField::favorites);
    write(favoritesKey, std::vector<std::string>(favorites_.begin(), favorites_.end()));
}

// ---- Assignments and their observers ----

void GuardStore::setRefreshInterval(SubscriptionRefreshInterval interval) {
    // Publishing comes first because the stored step reads the field and takes no argument.
    // setMode, setSelection and setPolicy depend on the same order.
    publish(refreshInterval_, interval, StoreField::refreshInterval);
    refreshIntervalStored();
}

void GuardStore::setMode(RoutingMode mode) {
    publish(mode_, mode, StoreField::mode);
    modeStored();
}

void GuardStore::setSelection(std::optional<std::string> selection) {
    publish(selection_, std::move(selection), StoreField::selection);
    selectionStored();
}

void GuardStore::setPolicy(ConnectionPolicy policy) {
    publish(policy_, policy, StoreField::policy);
    policyStored();
}

void GuardStore::setShowStatusBarIcon(bool shown) { publish(showStatusBarIcon_, shown, StoreField::showStatusBarIcon); }

void GuardStore::setError(std::optional<std::string> error) { publish(error_, std::move(error), StoreField::error); }

void GuardStore::refreshIntervalStored() {
    // Written as a 64-bit integer, the type storedInteger accepts directly when the settings are
    // read again.
    write(refreshIntervalKey, static_cast<std::int64_t>(rawValue(refreshInterval_)));
    scheduleRefresh();
    showNotice("自动更新频率已设为 " + std::string(title(refreshInterval_)), noticeSeconds);
}

void GuardStore::modeStored() { write(modeKey, std::string(routingModeName(mode_))); }

void GuardStore::selectionStored() {
    // No selection is saved as a missing key, which readSettings turns back into an empty
    // optional.
    if (selection_) {
        write(selectionKey, *selection_);
    } else {
        removeSetting(selectionKey);
    }
}

void GuardStore::policyStored() {
    std::string encoded;
    try {
        // If encoding fails, the method returns before write(), so the policy saved earlier stays
        // in the settings.
        encoded = policy_.json();
    } catch (const std::exception&) {
        return;
    }
    write(ConnectionPolicy::defaultsKey, toBytes(encoded));
}

std::optional<std::filesystem::path> GuardStore::storageDirectory() const {
    return configuration_.api.storageDirectory ? configuration_.api.storageDirectory : MacStorage::directory();
}

rt::any_io_executor GuardStore::ioExecutor() const {
    // Without an executor of its own, the work meant for it runs on the main one.
    return configuration_.io ? configuration_.io : configuration_.main;
}

// Reads the configured time source rather than the system clock, so an injected clock also decides
// the dates made here.
Date GuardStore::wallNow() const { return Date::fromTimePoint(configuration_.time->wallNow()); }

}  // namespace tovek
