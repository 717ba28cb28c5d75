#pragma once

// The screens' view models: what the login, home and connection screens show, computed in C++ from the store and
// its tunnel controller (through ScreenRules) and published as NOTIFY properties; QML only lays them out and
// calls the invokables. One ScreenModels object is made beside the store's adapter and handed to the window:
//
//     ScreenModels screens(store, runtime.mainExecutor(), FileDefaults::standard());
//     engine.setInitialProperties({{"store", ...}, {"screens", QVariant::fromValue(&screens)}});
//     // QML: screens.login.canSubmit, screens.home.tab = 1, screens.connection.statusWord
//
// Each screen model has one `updated` signal for all its derived properties: the store tells of a field, the tunnel of
// a property, and the model re-reads; a binding that did not change is not redrawn. The component models
// (ConnectButtonLook, HeadlineSplit, TrackFill) are QML-creatable value objects without a store.

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QString>

#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Tabs/RoutesModel.hpp"
#include "MacApp/Tabs/UsageModel.hpp"
#include "MacApp/Views/ScreenRules.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// A screen's model is a family of the store's adapter: it reads the store while it lives and runs its operations
// on the main executor; every store field and tunnel property it is told of re-announces all it derives.
class ScreenModel : public StoreFamily {
    Q_OBJECT
public:
    using StoreFamily::StoreFamily;
    void changed(StoreField) override { Q_EMIT updated(); }
    void tunnelChanged(TunnelController::Property) override { Q_EMIT updated(); }

Q_SIGNALS:
    void updated();
};

// The login screen. The typed texts and the reset confirmation are the screen's state: begin() (the screen's
// start) empties them, so a login screen that comes back after a sign-out starts with empty fields.
class LoginScreenModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY updated)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY updated)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY updated)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY updated)
    Q_PROPERTY(bool fieldsEnabled READ fieldsEnabled NOTIFY updated)
    Q_PROPERTY(bool resetShown READ resetShown NOTIFY updated)
    Q_PROPERTY(bool confirmingReset READ confirmingReset WRITE setConfirmingReset NOTIFY updated)
public:
    using ScreenModel::ScreenModel;

    QString email() const { return email_; }
    void setEmail(const QString& email);
    QString password() const { return password_; }
    void setPassword(const QString& password);
    bool canSubmit() const { return loginLook(inputs()).canSubmit; }
    QString buttonLabel() const;
    bool fieldsEnabled() const { return loginLook(inputs()).fieldsEnabled; }
    bool resetShown() const { return loginLook(inputs()).resetBlockShown; }
    bool confirmingReset() const { return confirmingReset_; }
    void setConfirmingReset(bool shown);

    Q_INVOKABLE void begin();
    // The main button and Return in either field. True when a sign-in started (the screen then drops the focus);
    // a catalogue retry keeps fields and focus. A sign-in that ends true empties the password.
    Q_INVOKABLE bool submit();
    // "清除并重新登录": empties the password (not the e-mail) and clears the local sign-in data.
    Q_INVOKABLE void confirmReset();

private:
    LoginInputs inputs() const;
    QString email_;
    QString password_;
    bool confirmingReset_ = false;
};

// The home screen's selected tab, kept in the settings store under "guard-selected-tab". A stored value outside
// 0…3 selects none of the four screens until a tab is pressed.
class HomeModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
    // guardTabVisible of the usage and account screens.
    Q_PROPERTY(bool usageVisible READ usageVisible NOTIFY tabChanged)
    Q_PROPERTY(bool accountVisible READ accountVisible NOTIFY tabChanged)
public:
    static constexpr std::string_view tabKey = "guard-selected-tab";
    HomeModel(UserDefaults& defaults, QObject* parent);

    int tab() const { return tab_; }
    void setTab(int tab);
    bool usageVisible() const { return tab_ == 2; }
    bool accountVisible() const { return tab_ == 3; }

Q_SIGNALS:
    void tabChanged();

private:
    UserDefaults& defaults_;
    int tab_ = 0;
};

// The connection screen and its recovery controls.
class ConnectionScreenModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(QString statusWord READ statusWord NOTIFY updated)
    // "button", "issueActions" or "stopRecovery".
    Q_PROPERTY(QString actionArea READ actionArea NOTIFY updated)
    // The GuardButtonState's name: "idle", "preparing", "connecting", "stopping", "active", "recovering".
    Q_PROPERTY(QString buttonState READ buttonState NOTIFY updated)
    // The caller title ("取消连接"); empty for none.
    Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY updated)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY updated)
    Q_PROPERTY(bool modeSwitchEnabled READ modeSwitchEnabled NOTIFY updated)
    // "rules" or "global".
    Q_PROPERTY(QString mode READ mode NOTIFY updated)
    Q_PROPERTY(QString lineName READ lineName NOTIFY updated)
    Q_PROPERTY(bool temporaryConnected READ temporaryConnected NOTIFY updated)
    Q_PROPERTY(QString temporarySymbol READ temporarySymbol NOTIFY updated)
    Q_PROPERTY(QString temporarySubtitle READ temporarySubtitle NOTIFY updated)
    Q_PROPERTY(QString adviceText READ adviceText NOTIFY updated)
    Q_PROPERTY(QString adviceIdentifier READ adviceIdentifier NOTIFY updated)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY updated)
public:
    using ScreenModel::ScreenModel;

    QString statusWord() const;
    QString actionArea() const;
    QString buttonState() const;
    QString buttonTitle() const;
    bool buttonEnabled() const { return look().buttonEnabled; }
    bool modeSwitchEnabled() const { return look().modeSwitchEnabled; }
    QString mode() const;
    QString lineName() const;
    bool temporaryConnected() const { return look().temporaryConnected; }
    QString temporarySymbol() const;
    QString temporarySubtitle() const;
    QString adviceText() const;
    QString adviceIdentifier() const;
    bool retryEnabled() const;

    Q_INVOKABLE void toggle();
    Q_INVOKABLE void selectMode(const QString& mode);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void resume();
    Q_INVOKABLE void stop();

    ConnectionInputs inputs() const;

private:
    ConnectionLook look() const { return connectionLook(inputs()); }
};

class ScreenModels final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tovek::LoginScreenModel* login READ login CONSTANT)
    Q_PROPERTY(tovek::HomeModel* home READ home CONSTANT)
    Q_PROPERTY(tovek::ConnectionScreenModel* connection READ connection CONSTANT)
    // The routes and usage tabs' pages, made once with the home screen so their folds, filters and loads outlive a
    // tab switch; null without a store.
    Q_PROPERTY(tovek::RoutesViewModel* routes READ routes CONSTANT)
    Q_PROPERTY(tovek::UsageViewModel* usage READ usage CONSTANT)
    // The temporary IP page the connection screen's card opens; none without a store.
    Q_PROPERTY(QObject* temporary READ temporary CONSTANT)
    // The account tab and the pages it opens (AccountModels); none without a store.
    Q_PROPERTY(QObject* account READ account CONSTANT)
    // The window's size in points: 1020 × 780 until the window was resized, then its last size (at least
    // 420 × 640), kept in the settings store.
    Q_PROPERTY(QSize windowSize READ windowSize WRITE setWindowSize NOTIFY windowSizeChanged)
public:
    static constexpr std::string_view windowWidthKey = "guard-window-width";
    static constexpr std::string_view windowHeightKey = "guard-window-height";
    static constexpr QSize defaultWindowSize{1020, 780};
    static constexpr QSize minimumWindowSize{420, 640};

    // On the main executor's thread (the GUI thread). The store is held weakly; `defaults` outlives the models.
    // `time` gives the usage pages their wall clock (the system's when null).
    ScreenModels(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, UserDefaults& defaults,
                 std::shared_ptr<rt::TimeSource> time = nullptr, QObject* parent = nullptr);
    ~ScreenModels() override;

    // Registers the models for QML as Tovek.Views 1.0 (the screen models uncreatable, the component models
    // creatable). Once per process.
    static void registerForQml();

    // The scene's start-up task, once the delegate holds the store: restores the stored session (the restore
    // itself queues the catalogue retry and the start-up connection).
    void start();

    LoginScreenModel* login() const { return login_; }
    HomeModel* home() const { return home_; }
    ConnectionScreenModel* connection() const { return connection_; }
    RoutesViewModel* routes() const { return routes_; }
    UsageViewModel* usage() const { return usage_; }
    QObject* temporary() const { return temporary_; }
    QObject* account() const { return account_; }
    QSize windowSize() const;
    void setWindowSize(QSize size);

Q_SIGNALS:
    void windowSizeChanged();

private:
    void run(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> operation);
    QObject* temporary_ = nullptr;
    QObject* account_ = nullptr;
    UserDefaults& defaults_;
    rt::any_io_executor main_;
    std::weak_ptr<GuardStore> store_;
    std::weak_ptr<TunnelController> tunnel_;
    std::uint64_t storeToken_ = 0;
    std::uint64_t tunnelToken_ = 0;
    LoginScreenModel* login_;
    HomeModel* home_;
    ConnectionScreenModel* connection_;
    RoutesViewModel* routes_ = nullptr;
    UsageViewModel* usage_ = nullptr;
};

// ---- Component models: no store ----

// The connect button's look for a state, an optional caller title and the reduce-motion setting.
class ConnectButtonLook : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ state WRITE setState NOTIFY changed)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY changed)
    Q_PROPERTY(QString shownTitle READ shownTitle NOTIFY changed)
    // "none", "progress" or "activeDot".
    Q_PROPERTY(QString indicator READ indicator NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(bool largeSymbol READ largeSymbol NOTIFY changed)
    Q_PROPERTY(QString accessibilityValue READ accessibilityValue NOTIFY changed)
    Q_PROPERTY(bool ring READ ring NOTIFY changed)
    Q_PROPERTY(bool glow READ glow NOTIFY changed)
    Q_PROPERTY(bool timelineRunning READ timelineRunning NOTIFY changed)
    Q_PROPERTY(int framesPerSecond READ framesPerSecond CONSTANT)
public:
    explicit ConnectButtonLook(QObject* parent = nullptr) : QObject(parent) {}

    QString state() const { return state_; }
    void setState(const QString& state);
    QString title() const { return title_; }
    void setTitle(const QString& title);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    QString shownTitle() const;
    QString indicator() const;
    QString symbol() const;
    bool largeSymbol() const { return look().largeSymbol; }
    QString accessibilityValue() const;
    bool ring() const { return look().ring; }
    bool glow() const { return look().glow; }
    bool timelineRunning() const { return look().timelineRunning; }
    int framesPerSecond() const { return buttonFramesPerSecond; }
    // The ring's start angle in degrees (clockwise) at `seconds`.
    Q_INVOKABLE double ringAngle(double seconds) const;

Q_SIGNALS:
    void changed();

private:
    ButtonLook look() const;
    QString state_ = QStringLiteral("idle");
    QString title_;
    bool reduceMotion_ = false;
};

// The traffic headline's figure and unit.
class HeadlineSplit : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString value READ value WRITE setValue NOTIFY changed)
    Q_PROPERTY(QString figure READ figure NOTIFY changed)
    Q_PROPERTY(QString unit READ unit NOTIFY changed)
    Q_PROPERTY(bool hasUnit READ hasUnit NOTIFY changed)
public:
    explicit HeadlineSplit(QObject* parent = nullptr) : QObject(parent) {}
    QString value() const { return value_; }
    void setValue(const QString& value);
    QString figure() const { return parts_.figure; }
    QString unit() const { return parts_.unit.value_or(QString()); }
    bool hasUnit() const { return parts_.unit.has_value(); }

Q_SIGNALS:
    void changed();

private:
    QString value_;
    HeadlineParts parts_;
};

// The allowance track's fill for a raw fraction.
class TrackFill : public QObject {
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(bool indeterminate READ indeterminate NOTIFY changed)
public:
    explicit TrackFill(QObject* parent = nullptr) : QObject(parent) {}
    double value() const { return value_; }
    void setValue(double value);
    double fraction() const { return trackFraction(value_).value_or(0); }
    bool indeterminate() const { return !trackFraction(value_).has_value(); }

Q_SIGNALS:
    void changed();

private:
    double value_ = 0;
};

}  // namespace tovek
