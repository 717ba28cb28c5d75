/*
 * Presents a checklist and a store to QML. Observers on the store, its tunnel and the checklist
 * all lead to refresh, which rebuilds the row model and emits one shared signal, after which QML
 * reads the getters again and each computes its value afresh. Actions go the other way: they test
 * their guard, then start a coroutine on the main executor that holds the store rather than the
 * adapter. appeared and disappeared bracket the time on screen and own the two background tasks.
 */
#include "MacApp/Checklist/ChecklistAdapter.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>

#include "MacApp/Controller/TunnelController.hpp"

namespace tovek {

namespace {

// Indexed by the numeric value of CheckAppearance, so the order here must follow the enum. nameOf
// reads it forwards and appearanceNamed backwards.
constexpr std::array<const char*, 7> appearanceNames{"pending",   "working", "success", "failure",
                                                     "attention", "skipped", "stale"};

// The length is passed explicitly, so the view needs no terminating zero. The QString owns a copy,
// which lets callers pass temporaries.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }
QString nameOf(CheckAppearance appearance) { return appearanceNames[static_cast<std::size_t>(appearance)]; }
// An unknown name gives nullopt, and color and symbol then fall back to the attention look.
std::optional<CheckAppearance> appearanceNamed(const QString& name) {
    for (std::size_t i = 0; i < appearanceNames.size(); ++i)
        if (name == appearanceNames[i]) return static_cast<CheckAppearance>(i);
    return std::nullopt;
}

}  // namespace

// ---- Rows ----

int CheckRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat list: Qt asks with a valid parent for the children of a row, and rows have none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant CheckRowsModel::data(const QModelIndex& index, int role) const {
    // Bounds are tested before the cast to an unsigned index. A stale or foreign index yields an
    // empty QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const CheckRowView& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case titleRole:
            return text(row.title);
        case stateRole:
            return text(row.state);
        case labelRole:
            return text(row.label);
        case appearanceRole:
            return nameOf(row.appearance);
        case detailRole:
            return text(row.detail);
        case repairRole:
            return text(row.repair);
        default:
            return {};
    }
}

// QML delegates bind to these names, so renaming one breaks the binding without a compile error.
QHash<int, QByteArray> CheckRowsModel::roleNames() const {
    return {{titleRole, "title"},           {stateRole, "state"},   {labelRole, "label"},
            {appearanceRole, "appearance"}, {detailRole, "detail"}, {repairRole, "repair"}};
}

void CheckRowsModel::reset(std::vector<CheckRowView> rows) {
    // refresh runs on every notification, mostly with unchanged rows. Returning early spares views
    // a model reset, which would rebuild delegates and lose the scroll position.
    if (rows == rows_) return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// ---- The screen ----

ChecklistAdapter::ChecklistAdapter(std::shared_ptr<GuardStore> store, std::shared_ptr<ConnectionChecklist> checklist,
                                   rt::any_io_executor main, QObject* parent)
    : QObject(parent), store_(std::move(store)), checklist_(std::move(checklist)), main_(std::move(main)) {
    // The three callbacks capture a bare this, so each token is kept and given back in the
    // destructor.
    storeToken_ = store_->addObserver([this](StoreField) { refresh(); });
    tunnelToken_ = store_->tunnel()->addObserver([this](TunnelController::Property) { refresh(); });
    checklistToken_ = checklist_->addObserver([this](ConnectionChecklist::Property) { refresh(); });
    // Filled directly rather than through refresh, because nothing can be connected to changed
    // during construction.
    rows_.reset(rowsOf(*checklist_));
}

ChecklistAdapter::~ChecklistAdapter() {
    // The tasks are cancelled before the observers go. The tunnel token belongs to the controller
    // it came from, so the store must still hand out that same one here.
    poll_.cancel();
    draftRefresh_.cancel();
    store_->removeObserver(storeToken_);
    store_->tunnel()->removeObserver(tunnelToken_);
    checklist_->removeObserver(checklistToken_);
}

void ChecklistAdapter::registerForQml() {
    const QString why = QStringLiteral("made by the application");
    qmlRegisterUncreatableType<ChecklistAdapter>("Tovek.Checklist", 1, 0, "ChecklistAdapter", why);
    qmlRegisterUncreatableType<CheckRowsModel>("Tovek.Checklist", 1, 0, "CheckRowsModel", why);
}

void ChecklistAdapter::refresh() {
    // The rows are replaced before the signal, so a handler of changed sees list and properties
    // from the same state.
    rows_.reset(rowsOf(*checklist_));
    Q_EMIT changed();
}

QString ChecklistAdapter::heading() const { return text(headingOf(*checklist_).text); }
QString ChecklistAdapter::headingAppearance() const { return nameOf(headingOf(*checklist_).appearance); }
QString ChecklistAdapter::buttonTitle() const { return text(buttonTitleOf(*checklist_)); }
bool ChecklistAdapter::running() const { return checklist_->running(); }
QString ChecklistAdapter::preview() const { return text(view().preview); }
// A missing id becomes an empty string, which is how QML sees absence. The temporary lives until
// text has copied it.
QString ChecklistAdapter::receiptID() const { return text(view().receiptID.value_or("")); }
QString ChecklistAdapter::receiptState() const { return text(view().receiptState); }
QString ChecklistAdapter::ticketLine() const { return text(view().ticketLine.value_or("")); }
bool ChecklistAdapter::regenerateEnabled() const { return view().regenerateEnabled; }
bool ChecklistAdapter::sendShown() const { return view().sendShown; }
bool ChecklistAdapter::sendEnabled() const { return view().sendEnabled; }
QString ChecklistAdapter::sendTitle() const { return text(view().sendTitle); }
bool ChecklistAdapter::reconcileShown() const { return view().reconcileShown; }
bool ChecklistAdapter::reconcileEnabled() const { return view().reconcileEnabled; }
QString ChecklistAdapter::accountMessage() const { return text(store_->accountMessage().value_or("")); }

QVariantList ChecklistAdapter::history() const {
    QVariantList rows;
    // The loop extends the life of the temporary view, so its rows stay valid while they are
    // copied.
    for (const auto& row : view().history) {
        rows.push_back(QVariantMap{{"id", text(row.receipt.id)},
                                   {"state", text(row.state)},
                                   {"summary", text(row.receipt.uploadSummary().value_or(""))},
                                   {"reconcile", row.reconcile}});
    }
    return rows;
}

QString ChecklistAdapter::color(const QString& appearance, bool dark) const {
    const auto look = appearanceNamed(appearance).value_or(CheckAppearance::attention);
    // Padded to six hex digits, so 0x00ab3f becomes "#00AB3F" and keeps its leading zeros.
    return QStringLiteral("#%1").arg(colorOf(look, dark), 6, 16, QLatin1Char('0')).toUpper();
}

QString ChecklistAdapter::symbol(const QString& appearance) const {
    const auto look = appearanceNamed(appearance).value_or(CheckAppearance::attention);
    return text(symbolOf(look).value_or(""));
}

void ChecklistAdapter::run(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> operation) {
    // The closure owns the store and the operation and leaves out this, so the work can finish
    // after the adapter is gone.
    rt::detach(main_, [store = store_, operation = std::move(operation)]() -> rt::Awaitable<void> {
        co_await operation(store);
    });
}

void ChecklistAdapter::press() {
    // Cancelling only asks: running stays true until the run has finished its end steps, and a
    // second press in that time cancels again.
    if (checklist_->running()) {
        checklist_->cancel();
    } else {
        checklist_->start(store_);
    }
}

void ChecklistAdapter::regenerate() {
    // Tested again here, since the state QML last drew may be out of date.
    if (!view().regenerateEnabled) return;
    // The summary is taken at the moment of the press. The status refresh awaited below can notify
    // observers and change the checklist before the text is used.
    run([summary = checklist_->logSummary()](std::shared_ptr<GuardStore> store) -> rt::Awaitable<void> {
        co_await store->tunnel()->refreshStatus();
        co_await store->generateDiagnostics(summary);
    });
}

void ChecklistAdapter::copyReceipt() {
    const auto& receipt = store_->diagnosticReceipt();
    // Without a receipt the clipboard keeps its contents.
    if (!receipt) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text(copiedReceiptText(*receipt)));
}

void ChecklistAdapter::confirmSend() {
    if (!view().sendEnabled) return;
    // The lambda hands back the store's own coroutine. Its pointer argument ends with the call,
    // and the store captured by run keeps the object alive.
    run([](std::shared_ptr<GuardStore> store) { return store->sendDiagnostics(); });
}

void ChecklistAdapter::reconcile() {
    // A copy, so the operation works on the receipt that was shown even if the store replaces its
    // own meanwhile.
    const auto receipt = store_->diagnosticReceipt();
    if (!receipt || !view().reconcileEnabled) return;
    run([receipt = *receipt](std::shared_ptr<GuardStore> store) { return store->reconcileDiagnostic(receipt); });
}

void ChecklistAdapter::reconcileHistory(int index) {
    const auto rows = view().history;
    // The index refers to the history as it is now, copied above. A negative or too large index,
    // or a busy store, makes this a no-op.
    if (index < 0 || static_cast<std::size_t>(index) >= rows.size() || store_->busy()) return;
    run([receipt = rows[static_cast<std::size_t>(index)].receipt](std::shared_ptr<GuardStore> store) {
        return store->reconcileDiagnostic(receipt);
    });
}

void ChecklistAdapter::appeared() {
    // Earlier tasks are ended first, so calling this twice does not leave two polls running.
    draftRefresh_.cancel();
    poll_.cancel();
    store_->setAccountMessage(std::nullopt);
    draftRefresh_ = rt::spawnIsolated(main_, [store = store_]() -> rt::Awaitable<void> {
        const auto key = store->processAccountKey();
        const auto& draft = store->diagnosticDraft();
        // A draft is made only for a known account, and only if there is none yet or the existing
        // one belongs to another owner. No check has run for it, hence the empty summary.
        if (key && (!draft || draft->receipt.owner != *key)) co_await store->generateDiagnostics("");
    });
    // Holds the checklist weakly: the poll must not prolong its life and ends by itself once it is
    // gone.
    poll_ = rt::spawnIsolated(main_, [store = store_, weak = std::weak_ptr(checklist_)]() -> rt::Awaitable<void> {
        for (;;) {
            auto checklist = weak.lock();
            if (!checklist) co_return;
            checklist->observe(*store);
            // Released before the sleep, otherwise the poll would own the checklist for nearly all
            // of its time.
            checklist.reset();
            co_await rt::sleepFor(std::chrono::milliseconds(500), rt::ClockKind::continuous);
        }
    });
}

void ChecklistAdapter::disappeared() {
    // The poll stops before the checklist is left, so no further observation is made for a hidden
    // screen.
    poll_.cancel();
    draftRefresh_.cancel();
    checklist_->leave();
    store_->setAccountMessage(std::nullopt);
}

}  // namespace tovek
