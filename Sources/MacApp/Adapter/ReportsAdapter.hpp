#pragma once

// Diagnostic reports as QML sees them (`store.reports`): the draft in hand with its receipt, the account's
// earlier receipts as a list model (newest first), and the build, send and reconcile operations. A receipt's
// state is given by its name ("local", "sending", "received", "unconfirmed") and in the store's Chinese words.
//
//     // QML: store.reports.generate(checklist); Text { text: store.reports.payload; textFormat: Text.PlainText }
//     //      Button { enabled: store.reports.canSend; onClicked: store.reports.send() }

#include <QtCore/QDateTime>

#include "MacApp/Adapter/StoreAdapter.hpp"

namespace tovek {

class ReceiptModel final : public RecordList<DiagnosticReceipt> {
    Q_OBJECT
public:
    enum Role {
        idRole = Qt::UserRole + 1,
        stateRole,
        stateTextRole,
        createdRole,
        ticketNoRole,
        serverIDRole,
        uploadSummaryRole,
        unconfirmedRole
    };
    explicit ReceiptModel(QObject* parent) : RecordList(parent) {}
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QString idAt(int row) const;
    // The receipt of `id`, or none.
    const DiagnosticReceipt* find(const QString& id) const;

protected:
    QVariant field(const DiagnosticReceipt& receipt, int role) const override;
};

class ReportsAdapter final : public StoreFamily {
    Q_OBJECT
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    // The report as it would be sent, for the preview.
    Q_PROPERTY(QString payload READ payload NOTIFY draftChanged)
    // The report in hand's receipt: its id ("TVD-…"), state name and words, ticket number; empty without one.
    Q_PROPERTY(QString receiptID READ receiptID NOTIFY receiptChanged)
    Q_PROPERTY(QString receiptState READ receiptState NOTIFY receiptChanged)
    Q_PROPERTY(QString receiptStateText READ receiptStateText NOTIFY receiptChanged)
    Q_PROPERTY(QString ticketNo READ ticketNo NOTIFY receiptChanged)
    // A `local` receipt of the signed-in account while nothing else runs: send() would send it.
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(tovek::ReceiptModel* history READ history CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString accountMessage READ accountMessage NOTIFY accountMessageChanged)
public:
    ReportsAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    void changed(StoreField field) override;

    bool hasDraft() const;
    QString payload() const;
    QString receiptID() const;
    QString receiptState() const;
    QString receiptStateText() const;
    QString ticketNo() const;
    bool canSend() const;
    ReceiptModel* history() const { return history_; }
    bool busy() const;
    QString accountMessage() const;

    // Builds a new draft with the checklist's summary (may be empty).
    Q_INVOKABLE void generate(const QString& checklist);
    Q_INVOKABLE void send();
    // Checks an `unconfirmed` receipt of the history against the service's tickets; never sends it again.
    Q_INVOKABLE void reconcile(const QString& receiptID);

Q_SIGNALS:
    void draftChanged();
    void receiptChanged();
    void canSendChanged();
    void busyChanged();
    void accountMessageChanged();

private:
    ReceiptModel* history_;
};

}  // namespace tovek
