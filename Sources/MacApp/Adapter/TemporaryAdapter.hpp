#pragma once

// Temporary exits as QML sees them (`store.temporary`): the exit in use, the store's purchase texts, and the
// account's catalogue of exits (regions, price, balance, leases, orders) that this family holds for the page, as
// the cache or the last listing gave it. Leases and orders are list models; the lease password never reaches
// QML. The actions (buy, renew, remove, use, leave) run on the main executor; their failure text is `actionError`,
// a listing's `refreshError`.
//
//     // QML: store.temporary.loadSaved(); store.temporary.refresh()
//     //      Repeater { model: store.temporary.leases; delegate: Text { text: region + " " + expiresAt } }
//     //      Timer { running: store.temporary.pending; interval: 4000; onTriggered: store.temporary.refresh() }

#include <optional>

#include <QtCore/QDateTime>
#include <QtCore/QVariantList>

#include "GuardDomain/Orders/TemporaryCatalog.hpp"
#include "MacApp/Adapter/StoreAdapter.hpp"

namespace tovek {

// The leased exits, newest purchase first (the store's order).
class LeaseModel final : public RecordList<TemporaryCatalog::Item> {
    Q_OBJECT
public:
    enum Role {
        idRole = Qt::UserRole + 1,
        exitIpRole,
        regionRole,
        stateRole,
        expiresAtRole,
        expirationRole,
        purchasedAtRole,
        usableRole,
        hostRole,
        portRole
    };
    explicit LeaseModel(QObject* parent) : RecordList(parent) {}
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QString idAt(int row) const;

protected:
    QVariant field(const TemporaryCatalog::Item& lease, int role) const override;
};

// The recent order records, one per exit of an order, in the service's order.
class OrderModel final : public RecordList<TemporaryCatalog::Operation> {
    Q_OBJECT
public:
    enum Role { idRole = Qt::UserRole + 1, stateRole, statusRole, createdAtRole, quantityRole, itemRole, leaseRole };
    explicit OrderModel(QObject* parent) : RecordList(parent) {}
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant field(const TemporaryCatalog::Operation& operation, int role) const override;
};

class TemporaryAdapter final : public StoreFamily {
    Q_OBJECT
    // The lease of the exit in use; empty for none.
    Q_PROPERTY(QString leaseID READ leaseID NOTIFY leaseChanged)
    Q_PROPERTY(QString exitLabel READ exitLabel NOTIFY leaseChanged)
    // The exit in use is the connected line.
    Q_PROPERTY(bool connected READ connected NOTIFY leaseChanged)
    // The connected guard runs a catalogue line an order can name (buy and renew need one).
    Q_PROPERTY(bool canOrder READ canOrder NOTIFY canOrderChanged)
    Q_PROPERTY(QString purchaseMessage READ purchaseMessage NOTIFY purchaseMessageChanged)
    Q_PROPERTY(bool purchaseInProgress READ purchaseInProgress NOTIFY purchaseInProgressChanged)
    // A purchase runs, or the held catalogue has an order "RESERVED" or "SUBMITTED": the page polls.
    Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)

    // The held catalogue: none before loadSaved() or refresh() found one, and after a sign-out.
    Q_PROPERTY(bool hasCatalogue READ hasCatalogue NOTIFY catalogueChanged)
    Q_PROPERTY(QString balanceCny READ balanceCny NOTIFY catalogueChanged)
    // Integers, undefined when the service did not say.
    Q_PROPERTY(QVariant unitPriceFen READ unitPriceFen NOTIFY catalogueChanged)
    Q_PROPERTY(QVariant termHours READ termHours NOTIFY catalogueChanged)
    Q_PROPERTY(bool supplyConfigured READ supplyConfigured NOTIFY catalogueChanged)
    // [{code, name}] of the regions on sale; empty when none are.
    Q_PROPERTY(QVariantList regions READ regions NOTIFY catalogueChanged)
    Q_PROPERTY(tovek::LeaseModel* leases READ leases CONSTANT)
    Q_PROPERTY(tovek::OrderModel* orders READ orders CONSTANT)

    // A listing is out.
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString refreshError READ refreshError NOTIFY refreshErrorChanged)
    // An action is out.
    Q_PROPERTY(bool acting READ acting NOTIFY actingChanged)
    Q_PROPERTY(QString actionError READ actionError NOTIFY actionErrorChanged)
public:
    TemporaryAdapter(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    void changed(StoreField field) override;
    void tunnelChanged(TunnelController::Property property) override;

    QString leaseID() const;
    QString exitLabel() const;
    bool connected() const;
    bool canOrder() const;
    QString purchaseMessage() const;
    bool purchaseInProgress() const;
    bool pending() const;
    bool hasCatalogue() const { return catalogue_.has_value(); }
    QString balanceCny() const;
    QVariant unitPriceFen() const;
    QVariant termHours() const;
    bool supplyConfigured() const;
    QVariantList regions() const;
    LeaseModel* leases() const { return leases_; }
    OrderModel* orders() const { return orders_; }
    bool loading() const { return listings_ > 0; }
    QString refreshError() const { return refreshError_; }
    bool acting() const { return actions_ > 0; }
    QString actionError() const { return actionError_; }

    // Shows the account's cached catalogue (none for another account's or a damaged record).
    Q_INVOKABLE void loadSaved();
    // Lists the exits at the service; the store saves the listing, which is then shown.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void buy(int quantity, const QString& region);
    Q_INVOKABLE void renew(const QString& leaseID);
    Q_INVOKABLE void remove(const QString& leaseID);
    // Switches the connected guard to the lease's exit, or back to its line.
    Q_INVOKABLE void use(const QString& leaseID);
    Q_INVOKABLE void leave();

    // The ends of the adapter's own requests (the coroutines that run them call these).
    void beginRequest(bool listing);
    void endRequest(bool listing, const std::exception_ptr& failure);

Q_SIGNALS:
    void leaseChanged();
    void canOrderChanged();
    void purchaseMessageChanged();
    void purchaseInProgressChanged();
    void pendingChanged();
    void catalogueChanged();
    void loadingChanged();
    void refreshErrorChanged();
    void actingChanged();
    void actionErrorChanged();

private:
    void hold(std::optional<TemporaryCatalog> catalogue);
    // The cache of the signed-in account, or none (a vault that fails reads as none here: the listing tells).
    std::optional<TemporaryCatalog> saved() const;
    void act(std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)> action, bool thenList);

    std::optional<TemporaryCatalog> catalogue_;
    LeaseModel* leases_;
    OrderModel* orders_;
    int listings_ = 0;
    int actions_ = 0;
    QString refreshError_;
    QString actionError_;
};

}  // namespace tovek
