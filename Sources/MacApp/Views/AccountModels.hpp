#pragma once

// The account tab and the pages it opens that are not flows: the tab itself (identity, sign-out and its
// confirmation), the account security page (revoking the other sessions), the announcements with their paging
// and the notification detail. One AccountModels object is made with the screens' models on the one store:
//
//     AccountModels account(store, runtime.mainExecutor());
//     // QML: account.tab.email, account.security.revokeEnabled, account.announcements.items
//
// Service texts (titles, bodies, addresses, messages) are handed to QML as they came; the pages draw them as
// plain text, so no markup renders and no image a text names is fetched.

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include "GuardDomain/ControlAPI/AccountRecords.hpp"
#include "MacApp/Checklist/ConnectionChecklist.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "MacApp/Views/SecurityFlowModels.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

// "我的": the signed-in e-mail and the sign-out with its confirmation.
class AccountTabModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(QString email READ email NOTIFY updated)
    Q_PROPERTY(bool signOutEnabled READ signOutEnabled NOTIFY updated)
    Q_PROPERTY(bool confirmLogout READ confirmLogout WRITE setConfirmLogout NOTIFY updated)
public:
    using ScreenModel::ScreenModel;
    QString email() const;
    bool signOutEnabled() const;
    bool confirmLogout() const { return confirmLogout_; }
    void setConfirmLogout(bool shown);
    // "退出当前账户": shows the confirmation unless the store is busy.
    Q_INVOKABLE void askSignOut();
    // "退出账户": closes the confirmation and starts the store's sign-out, not waited for.
    Q_INVOKABLE void signOut();

private:
    bool confirmLogout_ = false;
};

// "账户安全": the header's address, "退出其他设备" with its confirmation, and the store's account message.
class AccountSecurityModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(QString email READ email NOTIFY updated)
    Q_PROPERTY(bool revokeEnabled READ revokeEnabled NOTIFY updated)
    Q_PROPERTY(QString message READ message NOTIFY updated)
    Q_PROPERTY(bool confirmRevoke READ confirmRevoke WRITE setConfirmRevoke NOTIFY updated)
public:
    using ScreenModel::ScreenModel;
    QString email() const;
    bool revokeEnabled() const;
    QString message() const;
    bool confirmRevoke() const { return confirmRevoke_; }
    void setConfirmRevoke(bool shown);
    // The page came into view: a message an earlier action left is not shown on arrival.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void askRevoke();
    // "确认退出其他设备": closes the confirmation and starts the store's revoke, not waited for.
    Q_INVOKABLE void revoke();

private:
    bool confirmRevoke_ = false;
};

// One notice's detail page: the list entry's title and date at once, the body from its own request. The load
// started by coming into view is cancelled when the page goes; "重新加载" runs to its end.
class NotificationDetailModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString date READ date CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasDetail READ hasDetail NOTIFY changed)
    Q_PROPERTY(QString content READ content NOTIFY changed)
public:
    NotificationDetailModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, GuardNotification item);
    ~NotificationDetailModel() override;
    QString title() const;
    QString date() const;
    bool loading() const { return loading_; }
    bool hasDetail() const { return detail_.has_value(); }
    QString content() const;
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    Q_INVOKABLE void reload();

Q_SIGNALS:
    void changed();

private:
    static rt::Awaitable<void> load(QPointer<NotificationDetailModel> self, std::shared_ptr<GuardStore> store);
    std::weak_ptr<GuardStore> store_;
    rt::any_io_executor main_;
    GuardNotification item_;
    std::optional<GuardNotification> detail_;
    bool loading_ = true;
    rt::Task<void> viewLoad_;
};

// "公告与通知": the store's page of notices, its number and paging. Coming into view loads the page the store
// holds (cancelled when the page goes); paging and refreshing run to their end.
class AnnouncementsModel final : public ScreenModel {
    Q_OBJECT
    // Each entry: {id, title, date, unread}.
    Q_PROPERTY(QVariantList items READ items NOTIFY updated)
    Q_PROPERTY(bool emptyShown READ emptyShown NOTIFY updated)
    Q_PROPERTY(bool loading READ loading NOTIFY updated)
    Q_PROPERTY(QString pageText READ pageText NOTIFY updated)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY updated)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY updated)
public:
    AnnouncementsModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    ~AnnouncementsModel() override;
    QVariantList items() const;
    bool emptyShown() const;
    bool loading() const;
    QString pageText() const;
    bool previousEnabled() const;
    bool nextEnabled() const;
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    // The refresh gesture (Ctrl+R, F5): the page the store holds, again.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void previous();
    Q_INVOKABLE void next();
    // The detail page's model for the entry at `index` of the page on screen (owned by the page that shows it);
    // null for an index off the page.
    Q_INVOKABLE QObject* makeDetail(int index) const;

private:
    std::int64_t page() const;
    rt::any_io_executor main_;
    std::weak_ptr<GuardStore> weak_;
    rt::Task<void> viewLoad_;
};

// The account tab's models on one store, told of the store's fields.
class AccountModels final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tovek::AccountTabModel* tab READ tab CONSTANT)
    Q_PROPERTY(tovek::AccountSecurityModel* security READ security CONSTANT)
    Q_PROPERTY(tovek::PasswordChangeModel* passwordChange READ passwordChange CONSTANT)
    Q_PROPERTY(tovek::EmailChangeModel* emailChange READ emailChange CONSTANT)
    Q_PROPERTY(tovek::AnnouncementsModel* announcements READ announcements CONSTANT)
    // The privacy and about pages' model (AboutViewModel) over the installation given to `provide`.
    Q_PROPERTY(QObject* about READ about NOTIFY provided)
    Q_PROPERTY(bool diagnosticsAvailable READ diagnosticsAvailable NOTIFY provided)
public:
    AccountModels(const std::shared_ptr<GuardStore>& store, rt::any_io_executor main, QObject* parent = nullptr);
    ~AccountModels() override;
    static void registerForQml();

    AccountTabModel* tab() const { return tab_; }
    AccountSecurityModel* security() const { return security_; }
    PasswordChangeModel* passwordChange() const { return passwordChange_; }
    EmailChangeModel* emailChange() const { return emailChange_; }
    AnnouncementsModel* announcements() const { return announcements_; }
    QObject* about() const { return about_; }
    bool diagnosticsAvailable() const { return diagnostics_.has_value(); }

    // What the diagnostics and about pages stand on, which the program has and the screens do not: the machine's
    // checks (with the io executor) and the installation settings read at start.
    void provide(ChecklistSystem diagnostics, InstallationSettings installation);
    // The diagnostics page's adapter over a checklist of its own, made when the page is first shown (owned by
    // the page); null before `provide`.
    Q_INVOKABLE QObject* makeDiagnostics() const;

Q_SIGNALS:
    void provided();

private:
    rt::any_io_executor main_;
    std::optional<ChecklistSystem> diagnostics_;
    QObject* about_ = nullptr;
    std::weak_ptr<GuardStore> store_;
    std::uint64_t storeToken_ = 0;
    AccountTabModel* tab_;
    AccountSecurityModel* security_;
    PasswordChangeModel* passwordChange_;
    EmailChangeModel* emailChange_;
    AnnouncementsModel* announcements_;
};

}  // namespace tovek
