/*
 * Feeds the page for temporary exits from two sources: live values read from the store through a
 * weak pointer, and a held catalogue replaced as a whole by hold(). Each request runs as a
 * coroutine that calls beginRequest, awaits the store and then calls endRequest, which keeps the
 * running counts and error texts. A listing's result is not used directly: the store saves it, and
 * endRequest reads it back through saved(). Actions that alter leases or orders are followed by a
 * listing, but only when they succeed.
 */
#include "MacApp/Adapter/TemporaryAdapter.hpp"

#include <algorithm>

#include <QtCore/QPointer>

#include "GuardDomain/Errors/OperationFailure.hpp"
#include "MacApp/Adapter/QtText.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"

namespace tovek {
namespace {

using Operation = std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)>;

// A missing value becomes an invalid QVariant, which QML sees as undefined, so it stays distinct
// from a real 0.
QVariant integer(const std::optional<CatalogInteger>& value) {
    return value ? QVariant::fromValue(static_cast<qint64>(value->value)) : QVariant();
}

// The store is held by value, so it outlives the wait. The adapter is held by a QPointer because
// it may be destroyed meanwhile, and it is tested again before it is touched.
rt::Awaitable<void> list(std::shared_ptr<GuardStore> store, QPointer<TemporaryAdapter> adapter) {
    if (!adapter) co_return;
    adapter->beginRequest(true);
    // The exception is carried out of the handler so that success and failure share the single
    // endRequest call that balances beginRequest.
    std::exception_ptr failure;
    try {
        // No lease id means a listing; removal() passes an id to the same call.
        co_await store->temporaryProxyRequest(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (adapter) adapter->endRequest(true, failure);
}

// Runs one action, then possibly a listing. The action is a by-value parameter, so the ids
// captured in it live in this coroutine's frame until the awaited call ends.
rt::Awaitable<void> perform(std::shared_ptr<GuardStore> store, QPointer<TemporaryAdapter> adapter, Operation action,
                            bool thenList) {
    if (!adapter) co_return;
    adapter->beginRequest(false);
    std::exception_ptr failure;
    try {
        co_await action(store);
    } catch (...) {
        failure = std::current_exception();
    }
    // Without an adapter there is nobody to report to, and the follow-up listing is dropped too.
    if (!adapter) co_return;
    adapter->endRequest(false, failure);
    // This starts after endRequest, so the action has already been counted out, and a failure of
    // the listing lands in refreshError, not in actionError. co_await is not allowed inside a
    // catch block, another reason to keep the failure in a variable.
    if (!failure && thenList) co_await list(std::move(store), std::move(adapter));
}

// A coroutine of its own, so the id is owned by its frame until it is moved into the request.
rt::Awaitable<void> removal(std::shared_ptr<GuardStore> store, std::string leaseID) {
    co_await store->temporaryProxyRequest(std::move(leaseID));
}

}  // namespace

// ---- Leases and orders ----

QVariant LeaseModel::field(const TemporaryCatalog::Item& lease, int role) const {
    switch (role) {
        case idRole:
            return qtText(lease.id);
        case Qt::DisplayRole:
        case regionRole:
            return qtText(lease.region);
        case exitIpRole:
            return qtText(lease.exitIp);
        case stateRole:
            return qtText(lease.state);
        case expiresAtRole:
            return qtText(lease.expiresAt);
        case expirationRole:
            return qtTime(lease.expiration());
        case purchasedAtRole:
            return qtTime(lease.purchasedAt);
        case usableRole:
            // All three are needed: a lease in state "available" that lacks its connection or its
            // exit address is still not usable.
            return lease.state == "available" && lease.connection.has_value() && lease.exitIp.has_value();
        case hostRole:
            // Without a connection the host is an empty string while the port is undefined.
            return lease.connection ? qtText(lease.connection->host) : QString();
        case portRole:
            return lease.connection ? QVariant::fromValue(static_cast<qint64>(lease.connection->port.value))
                                    : QVariant();
        default:
            return {};
    }
}

QHash<int, QByteArray> LeaseModel::roleNames() const {
    return {{idRole, "leaseID"},
            {exitIpRole, "exitIp"},
            {regionRole, "region"},
            {stateRole, "leaseState"},
            {expiresAtRole, "expiresAt"},
            {expirationRole, "expiration"},
            {purchasedAtRole, "purchasedAt"},
            {usableRole, "usable"},
            {hostRole, "host"},
            {portRole, "port"}};
}

// Gives an empty string when the model has no lease at that row.
QString LeaseModel::idAt(int row) const {
    const TemporaryCatalog::Item* lease = at(row);
    return lease ? qtText(lease->id) : QString();
}

QVariant OrderModel::field(const TemporaryCatalog::Operation& operation, int role) const {
    switch (role) {
        case idRole:
            return qtText(operation.id);
        case stateRole:
            return qtText(operation.state);
        case Qt::DisplayRole:
        case statusRole:
            return qtText(std::string(operation.status()));
        case createdAtRole:
            return qtText(operation.createdAt);
        case quantityRole:
            return QVariant::fromValue(static_cast<qint64>(operation.quantity.value));
        case itemRole:
            return QVariant::fromValue(static_cast<qint64>(operation.item.value));
        case leaseRole:
            return qtText(operation.leaseId);
        default:
            return {};
    }
}

QHash<int, QByteArray> OrderModel::roleNames() const {
    return {{idRole, "orderID"},        {stateRole, "orderState"}, {statusRole, "status"}, {createdAtRole, "createdAt"},
            {quantityRole, "quantity"}, {itemRole, "item"},        {leaseRole, "leaseID"}};
}

// ---- Temporary exits ----

TemporaryAdapter::TemporaryAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : StoreFamily(std::move(store), std::move(main), parent),
      leases_(new LeaseModel(this)),
      orders_(new OrderModel(this)) {}

// Maps a changed store field to the signals of the properties computed from it. A property that
// reads a further field needs its signal added here, or QML keeps the old value.
void TemporaryAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::temporaryLeaseID:
            Q_EMIT leaseChanged();
            Q_EMIT canOrderChanged();
            break;
        case StoreField::endpoints:
            Q_EMIT canOrderChanged();
            break;
        case StoreField::temporaryPurchaseMessage:
            Q_EMIT purchaseMessageChanged();
            break;
        case StoreField::temporaryPurchaseInProgress:
            Q_EMIT purchaseInProgressChanged();
            // pending() also reads the purchase flag. The signal goes out even if an open order
            // keeps the result true.
            Q_EMIT pendingChanged();
            break;
        case StoreField::bootstrap:
            // Signed out or in as another account: the page shows that account's cache, or nothing.
            hold(saved());
            break;
        default:
            break;
    }
}

// Sent for every tunnel property without looking at which one; leaseChanged also notifies
// `connected`.
void TemporaryAdapter::tunnelChanged(TunnelController::Property) {
    Q_EMIT leaseChanged();
    Q_EMIT canOrderChanged();
}

QString TemporaryAdapter::leaseID() const {
    auto s = store();
    return s ? qtText(s->temporaryLeaseID()) : QString();
}

QString TemporaryAdapter::exitLabel() const {
    auto s = store();
    // The label is read only while a lease is in use, so none is shown without one.
    return s && s->temporaryLeaseID() ? qtText(s->temporaryExitLabel()) : QString();
}

bool TemporaryAdapter::connected() const {
    return read(false, [](const GuardStore& s) { return s.temporaryIsConnected(); });
}

bool TemporaryAdapter::canOrder() const {
    return read(false, [](const GuardStore& s) { return s.guardFront().has_value(); });
}

QString TemporaryAdapter::purchaseMessage() const {
    auto s = store();
    return s ? qtText(s->temporaryPurchaseMessage()) : QString();
}

bool TemporaryAdapter::purchaseInProgress() const {
    return read(false, [](const GuardStore& s) { return s.temporaryPurchaseInProgress(); });
}

// True for a running purchase or for one open order. With no purchase running and held orders in
// "SUBMITTED" and some other state, the first of these is enough.
bool TemporaryAdapter::pending() const {
    if (purchaseInProgress()) return true;
    if (!catalogue_ || !catalogue_->operations) return false;
    return std::any_of(catalogue_->operations->begin(), catalogue_->operations->end(), [](const auto& operation) {
        return operation.state == "RESERVED" || operation.state == "SUBMITTED";
    });
}

QString TemporaryAdapter::balanceCny() const { return catalogue_ ? qtText(catalogue_->balanceCny) : QString(); }

QVariant TemporaryAdapter::unitPriceFen() const { return catalogue_ ? integer(catalogue_->unitPriceFen) : QVariant(); }

QVariant TemporaryAdapter::termHours() const { return catalogue_ ? integer(catalogue_->termHours) : QVariant(); }

bool TemporaryAdapter::supplyConfigured() const { return catalogue_ && catalogue_->supplyConfigured; }

QVariantList TemporaryAdapter::regions() const {
    QVariantList list;
    if (!catalogue_ || !catalogue_->purchaseRegions) return list;
    for (const auto& region : *catalogue_->purchaseRegions)
        list.append(
            QVariantMap{{QStringLiteral("code"), qtText(region.code)}, {QStringLiteral("name"), qtText(region.name)}});
    return list;
}

// A failed read gives none, so a caller that passes the result to hold() clears the page instead
// of throwing.
std::optional<TemporaryCatalog> TemporaryAdapter::saved() const {
    auto s = store();
    if (!s) return std::nullopt;
    try {
        return s->savedTemporaryCatalog();
    } catch (...) {
        return std::nullopt;
    }
}

void TemporaryAdapter::hold(std::optional<TemporaryCatalog> catalogue) {
    // Polling often brings an identical catalogue; returning here spares the views a model reset
    // and needless signals.
    if (catalogue == catalogue_) return;
    // Must be taken before the catalogue is replaced, since pending() reads it.
    const bool wasPending = pending();
    catalogue_ = std::move(catalogue);
    // Both models are filled before catalogueChanged goes out, so its handlers find rows and
    // properties of the same catalogue. The models are given copies; catalogue_ keeps its own
    // lists for pending().
    leases_->reset(catalogue_ ? catalogue_->leases : std::vector<TemporaryCatalog::Item>{});
    orders_->reset(catalogue_ && catalogue_->operations ? *catalogue_->operations
                                                        : std::vector<TemporaryCatalog::Operation>{});
    Q_EMIT catalogueChanged();
    if (pending() != wasPending) Q_EMIT pendingChanged();
}

// Requests may overlap, so they are counted. Only the step from 0 to 1 signals; a second one, 1 to
// 2, changes nothing visible.
void TemporaryAdapter::beginRequest(bool listing) {
    int& running = listing ? listings_ : actions_;
    if (++running > 1) return;
    if (listing) {
        Q_EMIT loadingChanged();
    } else {
        Q_EMIT actingChanged();
    }
}

// Must be called exactly once for each beginRequest with the same `listing`, or loading or acting
// stays wrong.
void TemporaryAdapter::endRequest(bool listing, const std::exception_ptr& failure) {
    QString& error = listing ? refreshError_ : actionError_;
    // A cancellation (a sign-out meanwhile, the window closing) says nothing about the request.
    if (!failure || !OperationFailure::isCancellation(failure)) {
        const QString text = failure ? qtText(userText(failure)) : QString();
        if (text != error) {
            error = text;
            if (listing) {
                Q_EMIT refreshErrorChanged();
            } else {
                Q_EMIT actionErrorChanged();
            }
        }
    }
    // The catalogue is updated before the count drops, so when loadingChanged reports the end the
    // new rows are already in place.
    if (listing && !failure) hold(saved());
    int& running = listing ? listings_ : actions_;
    // With two requests out, the first to end takes the count from 2 to 1 silently; the second
    // reaches 0 and signals.
    if (--running > 0) return;
    if (listing) {
        Q_EMIT loadingChanged();
    } else {
        Q_EMIT actingChanged();
    }
}

// The closure holds a QPointer instead of `this`, so an adapter destroyed before the action starts
// makes perform() return at once.
void TemporaryAdapter::act(Operation action, bool thenList) {
    QPointer<TemporaryAdapter> self(this);
    run([self, action = std::move(action), thenList](std::shared_ptr<GuardStore> s) {
        return perform(std::move(s), self, action, thenList);
    });
}

void TemporaryAdapter::loadSaved() { hold(saved()); }

void TemporaryAdapter::refresh() {
    QPointer<TemporaryAdapter> self(this);
    run([self](std::shared_ptr<GuardStore> s) { return list(std::move(s), self); });
}

void TemporaryAdapter::buy(int quantity, const QString& region) {
    // The text is converted to an owned std::string now, since the action outlives this call and
    // its reference argument.
    act([quantity,
         region = region.toStdString()](std::shared_ptr<GuardStore> s) { return s->temporaryBuy(quantity, region); },
        true);
}

void TemporaryAdapter::renew(const QString& leaseID) {
    act([id = leaseID.toStdString()](std::shared_ptr<GuardStore> s) { return s->renewTemporary(id); }, true);
}

void TemporaryAdapter::remove(const QString& leaseID) {
    act([id = leaseID.toStdString()](std::shared_ptr<GuardStore> s) { return removal(std::move(s), id); }, true);
}

void TemporaryAdapter::use(const QString& leaseID) {
    // No listing follows: use and leave switch the exit in use, which is read from the store and
    // not from the catalogue.
    act([id = leaseID.toStdString()](std::shared_ptr<GuardStore> s) { return s->startTemporary(id); }, false);
}

void TemporaryAdapter::leave() {
    act([](std::shared_ptr<GuardStore> s) { return s->stopTemporary(); }, false);
}

}  // namespace tovek
