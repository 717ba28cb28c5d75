/*
 * Adapts the page object to QML: getters convert its values to Qt types on every read, and
 * invokables pass clicks on to it. Nothing is cached here, so a single signal, updated, is enough
 * to make QML read everything again. It is emitted when the page, the store or the tunnel reports
 * a change, and by a one second timer while the page is in view. Lease cards are the one thing
 * computed here, from the page's lease inputs and the clock.
 */
#include "MacApp/Views/TemporaryPageModel.hpp"

#include "Platform/Runtime/Time.hpp"

namespace tovek {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// These words are what QML compares against, so they must stay in step with it. A card without an
// action gives an empty string.
const char* actionName(TemporaryCardAction action) {
    switch (action) {
        case TemporaryCardAction::use:
            return "use";
        case TemporaryCardAction::switchTo:
            return "switch";
        case TemporaryCardAction::stop:
            return "stop";
        default:
            return "";
    }
}

}  // namespace

// The page is built from main_ and store_, not from the parameters, which have been moved from by
// then. This relies on both members being declared before page_. The store must not be null, since
// its observers are registered here.
TemporaryPageModel::TemporaryPageModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                                       UserDefaults* settings, std::vector<TemporaryCatalog::Region> bundled,
                                       std::shared_ptr<rt::TimeSource> time, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      main_(std::move(main)),
      page_(TemporaryProxyScreen::make(main_, store_, settings, std::move(bundled))),
      time_(std::move(time)) {
    // The three callbacks capture this without owning it, so the destructor has to detach each of
    // them.
    page_->changed = [this] { Q_EMIT updated(); };
    storeObserver_ = store_->addObserver([this](StoreField) { Q_EMIT updated(); });
    tunnelObserver_ = store_->tunnel()->addObserver([this](TunnelController::Property) { Q_EMIT updated(); });
    // The countdowns: every card is recomputed from the clock once a second.
    tick_.setInterval(1000);
    // Signal to signal: a tick emits updated directly, and QML's next read of leases takes the new
    // time.
    connect(&tick_, &QTimer::timeout, this, &TemporaryPageModel::updated);
}

// The page is shared, and an action still running holds it beyond this object's life. Its callback
// is therefore cleared first, or a later change would call into a destroyed model. disappear()
// then cancels the page's poll and its opening load.
TemporaryPageModel::~TemporaryPageModel() {
    page_->changed = nullptr;
    page_->disappear();
    store_->removeObserver(storeObserver_);
    store_->tunnel()->removeObserver(tunnelObserver_);
}

QString TemporaryPageModel::routeValue() const { return text(page_->routeValue()); }
QString TemporaryPageModel::routeBadge() const { return text(page_->routeBadge()); }
QString TemporaryPageModel::balanceText() const { return text(page_->balanceText()); }
QString TemporaryPageModel::unitPriceText() const { return text(page_->unitPriceText()); }
// The page has no total when the sum does not fit 64 bits; a dash stands in for it.
QString TemporaryPageModel::total() const { return text(page_->total().value_or("—")); }
int TemporaryPageModel::termHours() const {
    auto hours = page_->termHours();
    // The term is a 64-bit number from the service. One outside the int range, such as 3000000000,
    // becomes 0 instead of a wrapped value.
    return hours > INT32_MAX || hours < INT32_MIN ? 0 : static_cast<int>(hours);
}
QString TemporaryPageModel::regionName() const { return text(page_->regionName()); }
QString TemporaryPageModel::regionCode() const { return text(page_->regionCode()); }
QVariantList TemporaryPageModel::matchingRegions() const {
    QVariantList rows;
    for (const auto& region : page_->matchingRegions())
        rows.push_back(QVariantMap{{"code", text(region.code)}, {"name", text(region.name)}});
    return rows;
}
QString TemporaryPageModel::regionSearch() const { return text(page_->regionSearch()); }
void TemporaryPageModel::setRegionSearch(const QString& search) { page_->setRegionSearch(search.toStdString()); }
// The narrowing loses nothing for a quantity that was set through the page, which clamps it to 1
// to 10.
int TemporaryPageModel::quantity() const { return static_cast<int>(page_->quantity()); }
void TemporaryPageModel::setQuantity(int quantity) { page_->setQuantity(quantity); }
QString TemporaryPageModel::purchaseNote() const { return text(page_->purchaseNote()); }
QString TemporaryPageModel::actionMessage() const { return text(page_->actionMessage()); }
bool TemporaryPageModel::showsActionMessage() const { return page_->showsActionMessage(); }
QString TemporaryPageModel::errorText() const { return text(page_->errorText().value_or("")); }
bool TemporaryPageModel::working() const { return page_->working(); }
bool TemporaryPageModel::loading() const { return page_->loading(); }
bool TemporaryPageModel::hasCatalogue() const { return page_->catalog().has_value(); }

QVariantList TemporaryPageModel::leases() const {
    QVariantList rows;
    // Read once for the whole list, so all cards count down from the same instant and change their
    // second together.
    const Date now = Date::fromTimePoint(time_ ? time_->wallNow() : std::chrono::system_clock::now());
    for (const auto& card : page_->leaseCards()) {
        auto look = temporaryLeaseCard(card.lease, card.inputs, now);
        rows.push_back(QVariantMap{{"id", text(card.lease.id)},
                                   {"region", text(look.region)},
                                   {"pill", text(look.pill)},
                                   {"active", look.active},
                                   {"ended", look.ended},
                                   {"exitAddress", text(look.exitAddress)},
                                   {"countdownShown", look.countdownShown},
                                   {"countdown", text(look.countdown)},
                                   {"ring", look.ringFraction},
                                   {"primary", QString(actionName(look.primary))},
                                   {"primaryLabel", text(look.primaryLabel)},
                                   {"primaryEnabled", look.primaryEnabled},
                                   {"primaryTooltip", text(look.primaryTooltip)},
                                   {"actionsEnabled", look.actionsEnabled},
                                   {"renewItem", look.renewItem},
                                   {"renewLabel", text(look.renewLabel)},
                                   {"removeItem", look.removeItem},
                                   {"feedback", text(look.feedback)}});
    }
    return rows;
}

QVariantList TemporaryPageModel::orders() const {
    QVariantList rows;
    for (const auto& row : page_->orderRows())
        rows.push_back(
            QVariantMap{{"id", text(row.id)}, {"status", text(row.status)}, {"position", text(row.position)}});
    return rows;
}

QVariantMap TemporaryPageModel::quote() const {
    const auto& quote = page_->purchaseQuote();
    // An empty map tells QML that no quote awaits confirmation.
    if (!quote) return {};
    return {{"total", text(quote->total)},
            {"region", text(quote->region)},
            {"quantity", static_cast<qlonglong>(quote->quantity)}};
}

// The timer runs only between appear() and disappear(), so a hidden page does not make QML rebuild
// its lists every second.
void TemporaryPageModel::appear() {
    tick_.start();
    page_->appear();
}
void TemporaryPageModel::disappear() {
    tick_.stop();
    page_->disappear();
}
// Refreshing and buying are coroutines on the page: they are started on the main executor and the
// click returns at once. Progress and outcome reach QML through the page's change callback, not
// through a return value.
void TemporaryPageModel::refresh() { rt::detach(main_, page_->refresh()); }
void TemporaryPageModel::buy() { rt::detach(main_, page_->preparePurchase()); }
void TemporaryPageModel::confirm() { page_->confirmPurchase(); }
void TemporaryPageModel::cancelQuote() { page_->cancelQuote(); }
void TemporaryPageModel::chooseRegion(const QString& code) { page_->chooseRegion(code.toStdString()); }
// Using and stopping a lease act at once, while renewal and removal first open a question that the
// matching confirm call answers. The page ignores a use, stop or renewal that arrives while
// another of its actions runs.
void TemporaryPageModel::use(const QString& leaseID) { page_->use(leaseID.toStdString()); }
void TemporaryPageModel::stop(const QString& leaseID) { page_->stop(leaseID.toStdString()); }
void TemporaryPageModel::askRenewal(const QString& leaseID) { page_->askRenewal(leaseID.toStdString()); }
void TemporaryPageModel::confirmRenewal() { page_->confirmRenewal(); }
void TemporaryPageModel::askRemoval(const QString& leaseID) { page_->askRemoval(leaseID.toStdString()); }
void TemporaryPageModel::confirmRemoval() { page_->confirmRemoval(); }

}  // namespace tovek
