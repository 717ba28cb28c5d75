#pragma once

// The diagnostics screen and its check card as QML sees them: one checklist made with the adapter (a fresh one
// per shown screen), its rows as a list model, the heading, the button and the screen's receipt block and
// controls as NOTIFY properties read from the view models, and the screen's actions as invokables. Everything
// runs on the main executor, which is the Qt GUI thread.
//
//     ChecklistAdapter screen(store, checklist, runtime.mainExecutor());
//     // QML: DiagnosticsScreen { screen: adapter }   screen.press(); screen.appeared(); screen.confirmSend()
//
// appeared() starts the draft refresh and the 0.5 s staleness poll on the continuous clock; disappeared() ends
// the poll and leaves the checklist. Dropping the adapter drops only its hold: a run keeps its checklist until its
// end steps are done.

#include <memory>

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include "MacApp/Checklist/CheckAppearance.hpp"
#include "MacApp/Checklist/ConnectionChecklist.hpp"
#include "MacApp/Store/GuardStore.hpp"

namespace tovek {

class CheckRowsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { titleRole = Qt::UserRole + 1, stateRole, labelRole, appearanceRole, detailRole, repairRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void reset(std::vector<CheckRowView> rows);

private:
    std::vector<CheckRowView> rows_;
};

class ChecklistAdapter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel* rows READ rows CONSTANT)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(QString headingAppearance READ headingAppearance NOTIFY changed)
    Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString preview READ preview NOTIFY changed)
    Q_PROPERTY(QString receiptID READ receiptID NOTIFY changed)
    Q_PROPERTY(QString receiptState READ receiptState NOTIFY changed)
    Q_PROPERTY(QString ticketLine READ ticketLine NOTIFY changed)
    Q_PROPERTY(bool regenerateEnabled READ regenerateEnabled NOTIFY changed)
    Q_PROPERTY(bool sendShown READ sendShown NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(QString sendTitle READ sendTitle NOTIFY changed)
    Q_PROPERTY(bool reconcileShown READ reconcileShown NOTIFY changed)
    Q_PROPERTY(bool reconcileEnabled READ reconcileEnabled NOTIFY changed)
    Q_PROPERTY(QString accountMessage READ accountMessage NOTIFY changed)
    // Each entry: {id, state, reconcile}.
    Q_PROPERTY(QVariantList history READ history NOTIFY changed)
public:
    ChecklistAdapter(std::shared_ptr<GuardStore> store, std::shared_ptr<ConnectionChecklist> checklist,
                     rt::any_io_executor main, QObject* parent = nullptr);
    ~ChecklistAdapter() override;

    static void registerForQml();

    QAbstractListModel* rows() { return &rows_; }
    QString heading() const;
    QString headingAppearance() const;
    QString buttonTitle() const;
    bool running() const;
    bool busy() const { return store_->busy(); }
    QString preview() const;
    QString receiptID() const;
    QString receiptState() const;
    QString ticketLine() const;
    bool regenerateEnabled() const;
    bool sendShown() const;
    bool sendEnabled() const;
    QString sendTitle() const;
    bool reconcileShown() const;
    bool reconcileEnabled() const;
    QString accountMessage() const;
    QVariantList history() const;

    // "#RRGGBB" of a look ("pending" …) in the light or dark scheme; its mark's symbol name ("" for working).
    Q_INVOKABLE QString color(const QString& appearance, bool dark) const;
    Q_INVOKABLE QString symbol(const QString& appearance) const;

    // The card's button: start, or cancel a running check.
    Q_INVOKABLE void press();
    Q_INVOKABLE void regenerate();
    // The receipt's id, a line feed and its state word on the clipboard.
    Q_INVOKABLE void copyReceipt();
    // "确认发送" of the confirmation dialog.
    Q_INVOKABLE void confirmSend();
    Q_INVOKABLE void reconcile();
    Q_INVOKABLE void reconcileHistory(int index);
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();

Q_SIGNALS:
    void changed();

private:
    void refresh();
    DiagnosticsScreenView view() const { return screenOf(*store_, *checklist_); }
    void run(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> operation);

    std::shared_ptr<GuardStore> store_;
    std::shared_ptr<ConnectionChecklist> checklist_;
    rt::any_io_executor main_;
    CheckRowsModel rows_;
    std::uint64_t storeToken_ = 0;
    std::uint64_t tunnelToken_ = 0;
    std::uint64_t checklistToken_ = 0;
    rt::Task<void> draftRefresh_;
    rt::Task<void> poll_;
};

}  // namespace tovek
