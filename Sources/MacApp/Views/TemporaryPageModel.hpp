#pragma once

// The temporary IP page as QML sees it: the page model's state and derived texts as properties, the lease cards
// and order rows as lists of plain maps (no lease credential reaches QML), re-read once a second for the
// countdowns and whenever the page, the store or the tunnel changes.
//
//     TemporaryPageModel page(store, main, &settings, TemporaryProxyScreen::bundledRegions(resources));
//     // QML: page.appear(); Repeater { model: page.leases; delegate: Text { text: modelData.countdown } }

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include "MacApp/Views/TemporaryProxyScreen.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

class TemporaryPageModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString routeValue READ routeValue NOTIFY updated)
    Q_PROPERTY(QString routeBadge READ routeBadge NOTIFY updated)
    Q_PROPERTY(QString balanceText READ balanceText NOTIFY updated)
    Q_PROPERTY(QString unitPriceText READ unitPriceText NOTIFY updated)
    Q_PROPERTY(QString total READ total NOTIFY updated)
    Q_PROPERTY(int termHours READ termHours NOTIFY updated)
    Q_PROPERTY(QString regionName READ regionName NOTIFY updated)
    Q_PROPERTY(QString regionCode READ regionCode NOTIFY updated)
    Q_PROPERTY(QVariantList matchingRegions READ matchingRegions NOTIFY updated)
    Q_PROPERTY(QString regionSearch READ regionSearch WRITE setRegionSearch NOTIFY updated)
    Q_PROPERTY(int quantity READ quantity WRITE setQuantity NOTIFY updated)
    Q_PROPERTY(QString purchaseNote READ purchaseNote NOTIFY updated)
    Q_PROPERTY(QString actionMessage READ actionMessage NOTIFY updated)
    Q_PROPERTY(bool showsActionMessage READ showsActionMessage NOTIFY updated)
    Q_PROPERTY(QString errorText READ errorText NOTIFY updated)
    Q_PROPERTY(bool working READ working NOTIFY updated)
    Q_PROPERTY(bool loading READ loading NOTIFY updated)
    Q_PROPERTY(bool hasCatalogue READ hasCatalogue NOTIFY updated)
    Q_PROPERTY(QVariantList leases READ leases NOTIFY updated)
    Q_PROPERTY(QVariantList orders READ orders NOTIFY updated)
    // {total, region, quantity} of the quote awaiting confirmation; empty for none.
    Q_PROPERTY(QVariantMap quote READ quote NOTIFY updated)
    // The renewal confirmation and the removal alert are open.
    Q_PROPERTY(bool renewing READ renewing NOTIFY updated)
    Q_PROPERTY(bool removing READ removing NOTIFY updated)
    Q_PROPERTY(bool showingRegions READ showingRegions NOTIFY updated)
public:
    TemporaryPageModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main, UserDefaults* settings,
                       std::vector<TemporaryCatalog::Region> bundled, std::shared_ptr<rt::TimeSource> time = nullptr,
                       QObject* parent = nullptr);
    ~TemporaryPageModel() override;

    const std::shared_ptr<TemporaryProxyScreen>& page() const noexcept { return page_; }

    QString routeValue() const;
    QString routeBadge() const;
    QString balanceText() const;
    QString unitPriceText() const;
    QString total() const;
    int termHours() const;
    QString regionName() const;
    QString regionCode() const;
    QVariantList matchingRegions() const;
    QString regionSearch() const;
    void setRegionSearch(const QString& text);
    int quantity() const;
    void setQuantity(int quantity);
    QString purchaseNote() const;
    QString actionMessage() const;
    bool showsActionMessage() const;
    QString errorText() const;
    bool working() const;
    bool loading() const;
    bool hasCatalogue() const;
    QVariantList leases() const;
    QVariantList orders() const;
    QVariantMap quote() const;
    bool renewing() const { return page_->renewing().has_value(); }
    bool removing() const { return page_->removing().has_value(); }
    bool showingRegions() const { return page_->showingRegions(); }

    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void buy();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancelQuote();
    Q_INVOKABLE void chooseRegion(const QString& code);
    Q_INVOKABLE void openRegions() { page_->openRegions(); }
    Q_INVOKABLE void closeRegions() { page_->closeRegions(); }
    Q_INVOKABLE void use(const QString& leaseID);
    Q_INVOKABLE void stop(const QString& leaseID);
    Q_INVOKABLE void askRenewal(const QString& leaseID);
    Q_INVOKABLE void confirmRenewal();
    Q_INVOKABLE void closeRenewal() { page_->closeRenewal(); }
    Q_INVOKABLE void askRemoval(const QString& leaseID);
    Q_INVOKABLE void confirmRemoval();
    Q_INVOKABLE void closeRemoval() { page_->closeRemoval(); }

Q_SIGNALS:
    void updated();

private:
    std::shared_ptr<GuardStore> store_;
    rt::any_io_executor main_;
    std::shared_ptr<TemporaryProxyScreen> page_;
    std::uint64_t storeObserver_ = 0;
    std::uint64_t tunnelObserver_ = 0;
    std::shared_ptr<rt::TimeSource> time_;  // the cards' clock; the system's when none
    QTimer tick_;
};

}  // namespace tovek
