#pragma once

// The store as QML sees it: one QObject per family of published fields (settings, notice, catalogue, connection
// here; session, account, temporary, reports and probes in headers of their own), each mirroring its fields as NOTIFY
// properties and offering the store's operations as invokables. The store's observers (told after a field is stored, on
// the main executor, which is the Qt GUI thread) reach each family, which emits the signals of the fields it mirrors;
// the properties read the store directly. Invokables start the operation as a task on the main executor and return at
// once.
//
//     StoreAdapter adapter(store, runtime.mainExecutor());
//     engine.setInitialProperties({{"store", QVariant::fromValue(&adapter)}});
//     // QML: store.settings.mode = "global"; store.connection.toggle(); store.catalogue.endpoints (a list model)
//
// A QML write of refreshInterval, mode, selection or policy always calls the store's setter, also with the value
// it already has: those observers run after every assignment (a refreshInterval write shows its notice again).
//
// A new family is a StoreFamily subclass whose changed() emits its signals, one CONSTANT property here and one
// line in the constructor. Lists are RecordList models, replaced as a whole when the store publishes a new list.

#include <memory>
#include <vector>

#include <QtCore/QAbstractListModel>
#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "MacApp/Adapter/RecordModel.hpp"
#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Update/UpdateViewModel.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The families declared in headers of their own (each includes this one).
class SessionAdapter;
class AccountAdapter;
class TemporaryAdapter;
class ReportsAdapter;
class ProbesAdapter;

// One family's mirror. Its changed() is called for every published field of the store and every property of the
// store's tunnel controller; it emits the signals of what it mirrors.
class StoreFamily : public QObject {
    Q_OBJECT
public:
    StoreFamily(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    virtual void changed(StoreField field) = 0;
    virtual void tunnelChanged(TunnelController::Property) {}

protected:
    // The store while it lives; the adapter never keeps it alive.
    std::shared_ptr<GuardStore> store() const { return store_.lock(); }
    // A reading of the store, or `fallback` once it is gone.
    template <class T, class Get>
    T read(T fallback, Get get) const {
        auto s = store();
        return s ? get(*s) : fallback;
    }
    // Runs an operation of the store as a task on the main executor.
    void run(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> operation);

private:
    std::weak_ptr<GuardStore> store_;
    rt::any_io_executor main_;
};

class SettingsAdapter final : public StoreFamily {
    Q_OBJECT
    Q_PROPERTY(bool showStatusBarIcon READ showStatusBarIcon WRITE setShowStatusBarIcon NOTIFY showStatusBarIconChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY startAtLoginChanged)
    Q_PROPERTY(bool autoConnect READ autoConnect WRITE setAutoConnect NOTIFY autoConnectChanged)
    Q_PROPERTY(bool tunEnabled READ tunEnabled NOTIFY tunEnabledChanged)
    Q_PROPERTY(bool systemProxyEnabled READ systemProxyEnabled NOTIFY systemProxyEnabledChanged)
    // Minutes: 60, 360 or 1440; any other number is taken as 60.
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY refreshIntervalChanged)
    // "rules" or "global"; anything else is taken as "rules".
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    // The reconnect mode's name: "off", "lowestLatency" or "sameGroup"; anything else is ignored.
    Q_PROPERTY(QString policy READ policy WRITE setPolicy NOTIFY policyChanged)
    Q_PROPERTY(QStringList favorites READ favorites NOTIFY favoritesChanged)
    // The prepared rule bundle: whether there is one, its counts and when it was prepared (invalid for none).
    Q_PROPERTY(bool rulesReady READ rulesReady NOTIFY geoChanged)
    Q_PROPERTY(qint64 ruleDomains READ ruleDomains NOTIFY geoChanged)
    Q_PROPERTY(qint64 rulePrefixes READ rulePrefixes NOTIFY geoChanged)
    Q_PROPERTY(QDateTime rulesPreparedAt READ rulesPreparedAt NOTIFY geoChanged)
public:
    using StoreFamily::StoreFamily;
    void changed(StoreField field) override;

    bool showStatusBarIcon() const;
    void setShowStatusBarIcon(bool shown);
    bool startAtLogin() const;
    void setStartAtLogin(bool enabled);
    bool autoConnect() const;
    void setAutoConnect(bool enabled);
    bool tunEnabled() const;
    bool systemProxyEnabled() const;
    int refreshInterval() const;
    void setRefreshInterval(int minutes);
    QString mode() const;
    void setMode(const QString& mode);
    QString policy() const;
    void setPolicy(const QString& reconnect);
    QStringList favorites() const;
    bool rulesReady() const;
    qint64 ruleDomains() const;
    qint64 rulePrefixes() const;
    QDateTime rulesPreparedAt() const;

    // Gets the rule bundle ready (a refresh downloads it again), with its progress notices.
    Q_INVOKABLE void prepareRules(bool refresh);
    // The mode with its explaining notice.
    Q_INVOKABLE void selectMode(const QString& mode);
    // Both capture switches; a running tunnel restarts with them.
    Q_INVOKABLE void setConnectionModes(bool tun, bool proxy);

Q_SIGNALS:
    void showStatusBarIconChanged();
    void startAtLoginChanged();
    void autoConnectChanged();
    void tunEnabledChanged();
    void systemProxyEnabledChanged();
    void refreshIntervalChanged();
    void modeChanged();
    void policyChanged();
    void favoritesChanged();
    void geoChanged();
};

class NoticeAdapter final : public StoreFamily {
    Q_OBJECT
    Q_PROPERTY(bool present READ present NOTIFY noticeChanged)
    // A new id for every notice, also for the text already shown.
    Q_PROPERTY(QString noticeID READ noticeID NOTIFY noticeChanged)
    Q_PROPERTY(QString message READ message NOTIFY noticeChanged)
public:
    using StoreFamily::StoreFamily;
    void changed(StoreField field) override;

    bool present() const;
    QString noticeID() const;
    QString message() const;

Q_SIGNALS:
    void noticeChanged();
};

// The catalogue's lines in catalogue order.
class EndpointModel final : public RecordList<NodeEndpoint> {
    Q_OBJECT
public:
    enum Role { idRole = Qt::UserRole + 1, nameRole, hostRole, portRole, transportRole, groupRole, noticeRole };
    explicit EndpointModel(QObject* parent) : RecordList(parent) {}
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QString idAt(int row) const;

protected:
    QVariant field(const NodeEndpoint& line, int role) const override;
};

class CatalogueAdapter final : public StoreFamily {
    Q_OBJECT
    Q_PROPERTY(tovek::EndpointModel* endpoints READ endpoints CONSTANT)
    // The chosen line's id; empty for none.
    Q_PROPERTY(QString selection READ selection WRITE setSelection NOTIFY selectionChanged)
    // The id of the line a start would use; empty for none.
    Q_PROPERTY(QString selectedID READ selectedID NOTIFY selectionChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
public:
    CatalogueAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    void changed(StoreField field) override;

    EndpointModel* endpoints() const { return endpoints_; }
    QString selection() const;
    void setSelection(const QString& id);
    QString selectedID() const;
    bool signedIn() const;

    Q_INVOKABLE void favorite(const QString& id);
    Q_INVOKABLE void chooseAndConnect(const QString& id);

Q_SIGNALS:
    void selectionChanged();
    void signedInChanged();

private:
    std::optional<NodeEndpoint> line(const QString& id) const;
    EndpointModel* endpoints_;
};

class ConnectionAdapter final : public StoreFamily {
    Q_OBJECT
    // The desktop status word ("未连接", "已连接", …) of the controller's phase and the core's runtime.
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString activeName READ activeName NOTIFY statusChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool preparing READ preparing NOTIFY preparingChanged)
    Q_PROPERTY(bool tunChanging READ tunChanging NOTIFY tunChangingChanged)
    Q_PROPERTY(bool restoringGuard READ restoringGuard NOTIFY restoringGuardChanged)
    Q_PROPERTY(bool restoringSession READ restoringSession NOTIFY restoringSessionChanged)
public:
    using StoreFamily::StoreFamily;
    void changed(StoreField field) override;
    void tunnelChanged(TunnelController::Property property) override;

    QString status() const;
    QString activeName() const;
    bool busy() const;
    QString error() const;
    bool preparing() const;
    bool tunChanging() const;
    bool restoringGuard() const;
    bool restoringSession() const;

    Q_INVOKABLE void toggle();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void resumeGuard();
    // The alert's dismissal.
    Q_INVOKABLE void dismissError();

Q_SIGNALS:
    void statusChanged();
    void busyChanged();
    void errorChanged();
    void preparingChanged();
    void tunChangingChanged();
    void restoringGuardChanged();
    void restoringSessionChanged();
};

class StoreAdapter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tovek::SettingsAdapter* settings READ settings CONSTANT)
    Q_PROPERTY(tovek::NoticeAdapter* notice READ notice CONSTANT)
    Q_PROPERTY(tovek::CatalogueAdapter* catalogue READ catalogue CONSTANT)
    Q_PROPERTY(tovek::ConnectionAdapter* connection READ connection CONSTANT)
    // The families in headers of their own.
    Q_MOC_INCLUDE("MacApp/Adapter/SessionAdapter.hpp")
    Q_PROPERTY(tovek::SessionAdapter* session READ session CONSTANT)
    Q_PROPERTY(tovek::AccountAdapter* account READ account CONSTANT)
    Q_MOC_INCLUDE("MacApp/Adapter/TemporaryAdapter.hpp")
    Q_PROPERTY(tovek::TemporaryAdapter* temporary READ temporary CONSTANT)
    // The update dialog's and the settings row's view model over the store's update model; null without a store.
    Q_PROPERTY(tovek::UpdateViewModel* updates READ updates CONSTANT)
    Q_MOC_INCLUDE("MacApp/Adapter/ReportsAdapter.hpp")
    Q_PROPERTY(tovek::ReportsAdapter* reports READ reports CONSTANT)
    Q_MOC_INCLUDE("MacApp/Adapter/ProbesAdapter.hpp")
    Q_PROPERTY(tovek::ProbesAdapter* probes READ probes CONSTANT)
public:
    // On the main executor's thread (the GUI thread). The store is held weakly.
    StoreAdapter(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, QObject* parent = nullptr);
    ~StoreAdapter() override;

    // Registers the adapter's types for QML (uncreatable, Tovek.Store 1.0). Once per process.
    static void registerForQml();

    SettingsAdapter* settings() const { return settings_; }
    NoticeAdapter* notice() const { return notice_; }
    CatalogueAdapter* catalogue() const { return catalogue_; }
    ConnectionAdapter* connection() const { return connection_; }
    SessionAdapter* session() const { return session_; }
    AccountAdapter* account() const { return account_; }
    TemporaryAdapter* temporary() const { return temporary_; }
    UpdateViewModel* updates() const { return updates_; }
    ReportsAdapter* reports() const { return reports_; }
    ProbesAdapter* probes() const { return probes_; }

    // Shows a notice (the store's showNotice), for views that confirm an action.
    Q_INVOKABLE void showNotice(const QString& message, double seconds);

Q_SIGNALS:
    // The update dialog's dismissal after a committed update asks the application to quit; the shell routes it to
    // its orderly quit.
    void quitRequested();

private:
    std::weak_ptr<GuardStore> store_;
    std::weak_ptr<TunnelController> tunnel_;
    std::uint64_t storeToken_ = 0;
    std::uint64_t tunnelToken_ = 0;
    SettingsAdapter* settings_;
    NoticeAdapter* notice_;
    CatalogueAdapter* catalogue_;
    ConnectionAdapter* connection_;
    SessionAdapter* session_;
    AccountAdapter* account_;
    TemporaryAdapter* temporary_;
    ReportsAdapter* reports_;
    ProbesAdapter* probes_;
    std::vector<StoreFamily*> families_;
    UpdateViewModel* updates_ = nullptr;
};

}  // namespace tovek
