#pragma once

// The settings pages' view models: the connection preferences panel and the verification code row of the
// security flows, computed in C++ (through SettingsRules) and published as NOTIFY properties; QML only draws them.
//
//     SettingsModels settings(store, runtime.mainExecutor());
//     // QML: settings.connection.tunStatus; Switch { checked: settings.connection.tunEnabled
//     //                                               onToggled: settings.connection.setTun(!checked) }
//
// No control owns a value: a switch or menu shows the store's value and a click only calls an invokable, which
// hands the change to the store; a change the store does not apply re-announces the old value, so a Switch that
// flipped itself on the click is put back by its binding.

#include <optional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "MacApp/Views/ScreenModels.hpp"
#include "MacApp/Views/SettingsRules.hpp"
#include "MacApp/Views/SettingsScreens.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

// The "连接偏好" panel: the two capture switches and the failover policy.
class ConnectionSettingsModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(bool tunEnabled READ tunEnabled NOTIFY updated)
    Q_PROPERTY(bool systemProxyEnabled READ systemProxyEnabled NOTIFY updated)
    Q_PROPERTY(QString tunStatus READ tunStatus NOTIFY updated)
    Q_PROPERTY(bool tunDisabled READ tunDisabled NOTIFY updated)
    Q_PROPERTY(bool proxyDisabled READ proxyDisabled NOTIFY updated)
    Q_PROPERTY(bool policyMenuEnabled READ policyMenuEnabled NOTIFY updated)
    // The index of the store's reconnect mode in `policyLabels` (the order of allReconnectModes).
    Q_PROPERTY(int policyIndex READ policyIndex NOTIFY updated)
    Q_PROPERTY(QString policyLabel READ policyLabel NOTIFY updated)
    Q_PROPERTY(QStringList policyLabels READ policyLabels CONSTANT)
public:
    using ScreenModel::ScreenModel;

    bool tunEnabled() const;
    bool systemProxyEnabled() const;
    QString tunStatus() const;
    bool tunDisabled() const { return look().tunDisabled; }
    bool proxyDisabled() const { return look().proxyDisabled; }
    bool policyMenuEnabled() const { return look().policyMenuEnabled; }
    int policyIndex() const;
    QString policyLabel() const;
    QStringList policyLabels() const;

    // A click on a switch: the store's change with the other switch's value as the store holds it when the task
    // runs. Announces the store's values again at once, so the clicked control shows them until the store moves.
    Q_INVOKABLE void setTun(bool on);
    Q_INVOKABLE void setSystemProxy(bool on);
    // The menu's choice: stored at once and its explanation shown for 5 s. Ignored while the menu is disabled.
    Q_INVOKABLE void choosePolicy(int index);

    ConnectionSettingsInputs inputs() const;

private:
    ConnectionSettingsLook look() const { return connectionSettingsLook(inputs()); }
};

// The verification code row: the filtered code and the send button's resend count-down. The flow page owns
// `nextSend` (it moves it 60 s ahead after a code was sent) and `busy`; the row ticks once a second on the main
// executor's clock while it is shown. Clearing the code (`clear`) keeps the count-down.
class SecurityCodeModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
public:
    static constexpr std::chrono::seconds tick{1};
    SecurityCodeModel(rt::any_io_executor main, QObject* parent = nullptr);
    ~SecurityCodeModel() override;

    QString code() const { return code_; }
    // Keeps the ASCII digits, at most six; always announces, so a field that showed the raw text shows the result.
    void setCode(const QString& text);
    bool busy() const { return busy_; }
    void setBusy(bool busy);
    std::optional<rt::Instant> nextSend() const { return nextSend_; }
    // Read on the next tick.
    void setNextSend(std::optional<rt::Instant> at) { nextSend_ = at; }
    QString sendLabel() const;
    bool sendEnabled() const { return resendEnabled(wait_, busy_); }

    // The row came into view / went out of it: the tick starts (reading at once) / stops.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    Q_INVOKABLE void clear() { setCode({}); }
    // The button: asks the flow for a code when it is enabled.
    Q_INVOKABLE void send();

Q_SIGNALS:
    void changed();
    void sendRequested();

private:
    rt::any_io_executor main_;
    QString code_;
    bool busy_ = false;
    std::optional<rt::Instant> nextSend_;
    long long wait_ = -1;
    rt::Task<void> ticker_;
};

class PasswordChangeModel;

// The settings pages' models on one store, told of the store's fields and the tunnel's properties.
class SettingsModels final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tovek::ConnectionSettingsModel* connection READ connection CONSTANT)
    Q_PROPERTY(tovek::PasswordChangeModel* passwordChange READ passwordChange CONSTANT)
    // The system settings page, its authorisation card and the pages it opens.
    Q_PROPERTY(tovek::SystemSettingsModel* systemSettings READ systemSettings CONSTANT)
    Q_PROPERTY(tovek::CoreAuthorizationModel* coreAuthorization READ coreAuthorization CONSTANT)
    Q_PROPERTY(tovek::SubscriptionRefreshModel* subscriptionRefresh READ subscriptionRefresh CONSTANT)
    Q_PROPERTY(tovek::ChinaRulesModel* chinaRules READ chinaRules CONSTANT)
public:
    SettingsModels(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, SettingsPlace place = {},
                   QObject* parent = nullptr);
    ~SettingsModels() override;

    // Registers the models for QML in Tovek.Views 1.0 (SecurityCodeModel made by the flow pages' models).
    static void registerForQml();

    ConnectionSettingsModel* connection() const { return connection_; }
    PasswordChangeModel* passwordChange() const { return passwordChange_; }
    SystemSettingsModel* systemSettings() const { return systemSettings_; }
    CoreAuthorizationModel* coreAuthorization() const { return coreAuthorization_; }
    SubscriptionRefreshModel* subscriptionRefresh() const { return subscriptionRefresh_; }
    ChinaRulesModel* chinaRules() const { return chinaRules_; }

private:
    std::weak_ptr<GuardStore> store_;
    std::weak_ptr<TunnelController> tunnel_;
    std::uint64_t storeToken_ = 0;
    std::uint64_t tunnelToken_ = 0;
    ConnectionSettingsModel* connection_;
    PasswordChangeModel* passwordChange_;
    SystemSettingsModel* systemSettings_;
    CoreAuthorizationModel* coreAuthorization_;
    SubscriptionRefreshModel* subscriptionRefresh_;
    ChinaRulesModel* chinaRules_;
};

}  // namespace tovek
