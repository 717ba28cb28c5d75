#pragma once

// The account as QML sees it, in two families of the store's adapter: `store.session` (signed in or not, the
// e-mail, the busy flags of sign-in and restore, the error alert, sign-in, sign-out, the vault reset and the
// manual sync) and `store.account` (account security, signing out the other devices, the notification page and
// the usage pages). Lists are list models, replaced as a whole when the store publishes a new list.
//
//     // QML: store.session.login(email.text, password.text); onLoginFinished: (ok) => …
//     //      ListView { model: store.account.notifications; delegate: Text { text: title } }

#include <vector>

#include <QtCore/QDateTime>
#include <QtCore/QVariantMap>

#include "MacApp/Adapter/StoreAdapter.hpp"

namespace tovek {

class SessionAdapter final : public StoreFamily {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
    // The signed-in account's e-mail; empty while signed out.
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    // The subscription's status as the service writes it ("ACTIVE" when usable); empty when unknown.
    Q_PROPERTY(QString subscriptionStatus READ subscriptionStatus NOTIFY accountChanged)
    // The balance in yuan as the service writes it; empty when unknown.
    Q_PROPERTY(QString balance READ balance NOTIFY accountChanged)
    Q_PROPERTY(bool restoringSession READ restoringSession NOTIFY restoringSessionChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The window's alert text; empty for none.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // The vault could not be read: the login screen offers resetLocalLogin().
    Q_PROPERTY(
        bool localCredentialsUnavailable READ localCredentialsUnavailable NOTIFY localCredentialsUnavailableChanged)
    // Signed in, the catalogue not loaded yet: the login screen offers resumeAccountCatalogue().
    Q_PROPERTY(bool accountCataloguePending READ accountCataloguePending NOTIFY accountCataloguePendingChanged)
    // The status line of account and report actions; empty for none.
    Q_PROPERTY(QString accountMessage READ accountMessage NOTIFY accountMessageChanged)
    // The last successful catalogue sync (wall clock); invalid before the first.
    Q_PROPERTY(QDateTime lastSync READ lastSync NOTIFY lastSyncChanged)
public:
    using StoreFamily::StoreFamily;
    void changed(StoreField field) override;

    bool signedIn() const;
    QString email() const;
    QString subscriptionStatus() const;
    QString balance() const;
    bool restoringSession() const;
    bool busy() const;
    QString error() const;
    bool localCredentialsUnavailable() const;
    bool accountCataloguePending() const;
    QString accountMessage() const;
    QDateTime lastSync() const;

    // The sign-in form; loginFinished tells whether it signed in (false at once while busy).
    Q_INVOKABLE void login(const QString& email, const QString& password);
    Q_INVOKABLE void logout();
    Q_INVOKABLE void resetLocalLogin();
    Q_INVOKABLE void resumeAccountCatalogue();
    // The manual refresh of the account and its lines.
    Q_INVOKABLE void sync();
    // The application became active.
    Q_INVOKABLE void syncIfDue();
    Q_INVOKABLE void dismissError();
    Q_INVOKABLE void dismissAccountMessage();

Q_SIGNALS:
    void accountChanged();
    void restoringSessionChanged();
    void busyChanged();
    void errorChanged();
    void localCredentialsUnavailableChanged();
    void accountCataloguePendingChanged();
    void accountMessageChanged();
    void lastSyncChanged();
    void loginFinished(bool signedIn);
};

// The notification page on screen, in the service's order.
class NotificationModel final : public RecordList<GuardNotification> {
    Q_OBJECT
public:
    enum Role { idRole = Qt::UserRole + 1, titleRole, contentRole, createdAtRole, readAtRole, unreadRole };
    explicit NotificationModel(QObject* parent) : RecordList(parent) {}
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QString idAt(int row) const;

protected:
    QVariant field(const GuardNotification& notification, int role) const override;
};

// One list of the usage record (rewards, packages, dedicated or the recent rewards); sizes as the service
// writes them (decimal byte counts).
class UsageItemModel final : public RecordList<ClientUsageItem> {
    Q_OBJECT
public:
    enum Role {
        idRole = Qt::UserRole + 1,
        nameRole,
        categoryRole,
        totalBytesRole,
        usedBytesRole,
        remainingBytesRole,
        expiresAtRole,
        createdAtRole,
        standardRole
    };
    explicit UsageItemModel(QObject* parent) : RecordList(parent) {}
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant field(const ClientUsageItem& item, int role) const override;
};

class AccountAdapter final : public StoreFamily {
    Q_OBJECT
    Q_PROPERTY(tovek::NotificationModel* notifications READ notifications CONSTANT)
    Q_PROPERTY(int notificationPage READ notificationPage NOTIFY notificationPageChanged)
    Q_PROPERTY(bool notificationsHasMore READ notificationsHasMore NOTIFY notificationsHasMoreChanged)
    Q_PROPERTY(bool notificationsLoading READ notificationsLoading NOTIFY notificationsLoadingChanged)
    Q_PROPERTY(bool submittingSecurityAction READ submittingSecurityAction NOTIFY submittingSecurityActionChanged)
    // A usage record is loaded (the lists below hold it; kept when a later load fails).
    Q_PROPERTY(bool usageLoaded READ usageLoaded NOTIFY usageChanged)
    Q_PROPERTY(tovek::UsageItemModel* rewards READ rewards CONSTANT)
    Q_PROPERTY(tovek::UsageItemModel* packages READ packages CONSTANT)
    Q_PROPERTY(tovek::UsageItemModel* dedicated READ dedicated CONSTANT)
    Q_PROPERTY(tovek::UsageItemModel* recentRewards READ recentRewards CONSTANT)
    Q_PROPERTY(bool usageLoading READ usageLoading NOTIFY usageLoadingChanged)
    // The usage tab's own failure line; empty for none.
    Q_PROPERTY(QString usageError READ usageError NOTIFY usageErrorChanged)
    // The per-process usage records' failure line; empty for none.
    Q_PROPERTY(QString processUsageError READ processUsageError NOTIFY processUsageErrorChanged)
public:
    AccountAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    void changed(StoreField field) override;

    NotificationModel* notifications() const { return notifications_; }
    int notificationPage() const;
    bool notificationsHasMore() const;
    bool notificationsLoading() const;
    bool submittingSecurityAction() const;
    bool usageLoaded() const;
    UsageItemModel* rewards() const { return rewards_; }
    UsageItemModel* packages() const { return packages_; }
    UsageItemModel* dedicated() const { return dedicated_; }
    UsageItemModel* recentRewards() const { return recentRewards_; }
    bool usageLoading() const;
    QString usageError() const;
    QString processUsageError() const;

    Q_INVOKABLE void loadNotifications(int page);
    // Fetches one notification (marked read when it was unread); notificationOpened carries it as
    // {id, title, content, createdAt, readAt}, nothing on failure.
    Q_INVOKABLE void openNotification(const QString& id);
    Q_INVOKABLE void markRead(const QString& id);
    // securityChecked tells whether the e-mail is confirmed for a change and for how many more minutes; known is
    // false when the check failed.
    Q_INVOKABLE void checkSecurity();
    // An account-security action with its fields (texts); securityFinished tells whether it succeeded.
    Q_INVOKABLE void security(const QString& action, const QVariantMap& fields);
    Q_INVOKABLE void revokeOthers();
    Q_INVOKABLE void loadUsage();

Q_SIGNALS:
    void notificationPageChanged();
    void notificationsHasMoreChanged();
    void notificationsLoadingChanged();
    void submittingSecurityActionChanged();
    void usageChanged();
    void usageLoadingChanged();
    void usageErrorChanged();
    void processUsageErrorChanged();
    void notificationOpened(const QVariantMap& notification);
    void securityChecked(bool known, bool confirmed, int minutesLeft);
    void securityFinished(const QString& action, bool succeeded);

private:
    void showUsage();
    NotificationModel* notifications_;
    UsageItemModel* rewards_;
    UsageItemModel* packages_;
    UsageItemModel* dedicated_;
    UsageItemModel* recentRewards_;
};

}  // namespace tovek
