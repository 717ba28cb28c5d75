#include "MacApp/Adapter/ReportsAdapter.hpp"

#include <boost/describe/enum_to_string.hpp>

#include "MacApp/Adapter/QtText.hpp"

namespace tovek {
namespace {

QString stateName(DiagnosticReceipt::State state) {
    return QString::fromLatin1(boost::describe::enum_to_string(state, "unconfirmed"));
}

QString stateWords(DiagnosticReceipt::State state) { return qtText(std::string(GuardStore::receiptStateText(state))); }

}  // namespace

// ---- Receipts ----

QVariant ReceiptModel::field(const DiagnosticReceipt& receipt, int role) const {
    switch (role) {
        case Qt::DisplayRole:
        case idRole:
            return qtText(receipt.id);
        case stateRole:
            return stateName(receipt.state);
        case stateTextRole:
            return stateWords(receipt.state);
        case createdRole:
            return qtTime(receipt.created);
        case ticketNoRole:
            return qtText(receipt.ticketNo);
        case serverIDRole:
            return qtText(receipt.serverID);
        case uploadSummaryRole:
            return qtText(receipt.uploadSummary());
        case unconfirmedRole:
            return receipt.state == DiagnosticReceipt::State::unconfirmed;
        default:
            return {};
    }
}

QHash<int, QByteArray> ReceiptModel::roleNames() const {
    return {{idRole, "receiptID"},
            {stateRole, "receiptState"},
            {stateTextRole, "stateText"},
            {createdRole, "created"},
            {ticketNoRole, "ticketNo"},
            {serverIDRole, "serverID"},
            {uploadSummaryRole, "uploadSummary"},
            {unconfirmedRole, "unconfirmed"}};
}

QString ReceiptModel::idAt(int row) const {
    const DiagnosticReceipt* receipt = at(row);
    return receipt ? qtText(receipt->id) : QString();
}

const DiagnosticReceipt* ReceiptModel::find(const QString& id) const {
    for (int row = 0; row < count(); ++row) {
        if (qtText(at(row)->id) == id) return at(row);
    }
    return nullptr;
}

// ---- Reports ----

ReportsAdapter::ReportsAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : StoreFamily(std::move(store), std::move(main), parent), history_(new ReceiptModel(this)) {
    if (auto s = this->store()) history_->reset(s->diagnosticHistory());
}

void ReportsAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::diagnosticDraft:
            Q_EMIT draftChanged();
            Q_EMIT canSendChanged();
            break;
        case StoreField::diagnosticReceipt:
            Q_EMIT receiptChanged();
            Q_EMIT canSendChanged();
            break;
        case StoreField::diagnosticHistory:
            if (auto s = store()) history_->reset(s->diagnosticHistory());
            break;
        case StoreField::busy:
            Q_EMIT busyChanged();
            Q_EMIT canSendChanged();
            break;
        case StoreField::bootstrap:
            Q_EMIT canSendChanged();
            break;
        case StoreField::accountMessage:
            Q_EMIT accountMessageChanged();
            break;
        default:
            break;
    }
}

bool ReportsAdapter::hasDraft() const {
    return read(false, [](const GuardStore& s) { return s.diagnosticDraft().has_value(); });
}

QString ReportsAdapter::payload() const {
    auto s = store();
    return s && s->diagnosticDraft() ? qtText(s->diagnosticDraft()->payload) : QString();
}

QString ReportsAdapter::receiptID() const {
    auto s = store();
    return s && s->diagnosticReceipt() ? qtText(s->diagnosticReceipt()->id) : QString();
}

QString ReportsAdapter::receiptState() const {
    auto s = store();
    return s && s->diagnosticReceipt() ? stateName(s->diagnosticReceipt()->state) : QString();
}

QString ReportsAdapter::receiptStateText() const {
    auto s = store();
    return s && s->diagnosticReceipt() ? stateWords(s->diagnosticReceipt()->state) : QString();
}

QString ReportsAdapter::ticketNo() const {
    auto s = store();
    return s && s->diagnosticReceipt() ? qtText(s->diagnosticReceipt()->ticketNo) : QString();
}

bool ReportsAdapter::canSend() const {
    auto s = store();
    if (!s || !s->api() || s->busy() || !s->diagnosticDraft() || !s->diagnosticReceipt()) return false;
    return s->diagnosticReceipt()->state == DiagnosticReceipt::State::local &&
           s->processAccountKey() == std::optional<std::string>(s->diagnosticDraft()->receipt.owner);
}

bool ReportsAdapter::busy() const {
    return read(false, [](const GuardStore& s) { return s.busy(); });
}

QString ReportsAdapter::accountMessage() const {
    auto s = store();
    return s ? qtText(s->accountMessage()) : QString();
}

void ReportsAdapter::generate(const QString& checklist) {
    run([checklist = checklist.toStdString()](std::shared_ptr<GuardStore> s) {
        return s->generateDiagnostics(checklist);
    });
}

void ReportsAdapter::send() {
    run([](std::shared_ptr<GuardStore> s) { return s->sendDiagnostics(); });
}

void ReportsAdapter::reconcile(const QString& receiptID) {
    const DiagnosticReceipt* receipt = history_->find(receiptID);
    if (!receipt) return;
    run([receipt = *receipt](std::shared_ptr<GuardStore> s) { return s->reconcileDiagnostic(receipt); });
}

}  // namespace tovek
