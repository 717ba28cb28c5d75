/*
 * Holds the state of the temporary IP page and runs its work: loading the catalogue, quoting and
 * confirming a purchase, and using, renewing or removing leases. The catalogue from the last
 * successful load is the source of nearly every derived text, and each change of state ends in
 * tell(), which makes the owner read again. Three flags keep the work apart: loading_ admits one
 * refresh at a time, working_ one page action, and removals_ one removal per lease. While a
 * purchase or an order is pending and the page is in view, a poll refreshes the catalogue. State
 * is changed by coroutines started on the main executor, so whatever was checked before a co_await
 * may have changed after it.
 */
#include "MacApp/Views/TemporaryProxyScreen.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <QtCore/QLocale>
#include <QtCore/QString>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/Decimal.hpp"
#include "GuardDomain/Orders/TemporaryPurchase.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

namespace {

// Shown until the service has sent a price and a term. The fallback price is for display only: a
// purchase or a renewal needs the service's own.
constexpr std::int64_t fallbackFen = 150;
constexpr std::int64_t fallbackTerm = 6;
const std::string unquotable = "暂时无法确认报价，请刷新后重试。";
const std::string contextChanged = "账户或守护线路已变化，请重新确认购买。";
const std::string removalUnconfirmed = "删除未确认，请刷新查看。";

// The reply's envelope, with the catalogue under "data". The member name has to match that key,
// because the description below gives it to the decoder.
struct TemporaryPageReply {
    TemporaryCatalog data;
};
BOOST_DESCRIBE_STRUCT(TemporaryPageReply, (), (data))

// The English name of a region code read as a territory, empty for a code that names none.
QString englishTerritory(const std::string& code) {
    QLocale::Territory territory = QLocale::codeToTerritory(QString::fromStdString(code));
    // Without this test an unknown code would get Qt's text for AnyTerritory, and the region
    // search would match on it.
    if (territory == QLocale::AnyTerritory) return {};
    return QLocale::territoryToString(territory);
}

}  // namespace

// Built in two steps because the observer needs a weak pointer, which exists only once a shared
// pointer owns the page. Being weak, it does not let the store keep the page alive.
std::shared_ptr<TemporaryProxyScreen> TemporaryProxyScreen::make(rt::any_io_executor main,
                                                                 std::shared_ptr<GuardStore> store,
                                                                 UserDefaults* settings,
                                                                 std::vector<TemporaryCatalog::Region> bundled) {
    std::shared_ptr<TemporaryProxyScreen> page(
        new TemporaryProxyScreen(std::move(main), std::move(store), settings, std::move(bundled)));
    std::weak_ptr<TemporaryProxyScreen> weak = page;
    page->observer_ = page->store_->addObserver([weak](StoreField field) {
        // Of the store's fields, this is the one that pending() reads, so it alone can start or
        // end the need for a poll.
        if (field != StoreField::temporaryPurchaseInProgress) return;
        if (auto self = weak.lock()) self->restartPoll();
    });
    return page;
}

TemporaryProxyScreen::TemporaryProxyScreen(rt::any_io_executor main, std::shared_ptr<GuardStore> store,
                                           UserDefaults* settings, std::vector<TemporaryCatalog::Region> bundled)
    : main_(std::move(main)), store_(std::move(store)), settings_(settings), bundled_(std::move(bundled)) {}

// A running poll or opening load holds the page by shared pointer, so this is not reached while
// one runs. Call disappear() to let go of a page that is still polling.
TemporaryProxyScreen::~TemporaryProxyScreen() {
    store_->removeObserver(observer_);
    appearing_.cancel();
    polling_.cancel();
}

std::vector<TemporaryCatalog::Region> TemporaryProxyScreen::bundledRegions(const std::filesystem::path& resources) {
    std::ifstream file(resources / "temporary-proxy-regions.json", std::ios::binary);
    // A missing or undecodable file gives an empty list. The page then offers no regions until the
    // catalogue arrives.
    if (!file) return {};
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        return json::decode<std::vector<TemporaryCatalog::Region>>(text);
    } catch (...) {
        return {};
    }
}

void TemporaryProxyScreen::tell() {
    if (changed) changed();
}

// ---- State ----

void TemporaryProxyScreen::setQuantity(std::int64_t quantity) {
    // 0 becomes 1 and 12 becomes 10. The price total and the quote both rely on this range.
    quantity_ = std::clamp<std::int64_t>(quantity, 1, 10);
    tell();
}

// An absent setting, or one stored as something other than a string, counts as no preference.
std::string TemporaryProxyScreen::preferredRegionCode() const {
    if (settings_) {
        if (auto value = settings_->value(regionSetting)) {
            if (const auto* text = std::get_if<std::string>(&*value)) return *text;
        }
    }
    return std::string(anyRegion);
}

void TemporaryProxyScreen::chooseRegion(const std::string& code) {
    // The code is stored without checking that it is offered; regionCode() settles that on each
    // read. Without a settings store the choice is not kept.
    if (settings_) settings_->set(regionSetting, code);
    showingRegions_ = false;
    tell();
}

void TemporaryProxyScreen::openRegions() {
    regionSearch_.clear();
    showingRegions_ = true;
    tell();
}

void TemporaryProxyScreen::closeRegions() {
    showingRegions_ = false;
    tell();
}

void TemporaryProxyScreen::setRegionSearch(std::string text) {
    regionSearch_ = std::move(text);
    tell();
}

void TemporaryProxyScreen::setShowingOrders(bool shown) {
    showingOrders_ = shown;
    tell();
}

// ---- Derived ----

std::vector<TemporaryCatalog::Region> TemporaryProxyScreen::offeredRegions() const {
    // Once a catalogue is loaded it replaces the bundled regions entirely, even when it lists
    // none.
    if (catalog_) return catalog_->purchaseRegions.value_or(std::vector<TemporaryCatalog::Region>{});
    return bundled_;
}

// The region a purchase would use: the preferred one if offered, else the first offered, else the
// "any" code. The stored preference is left alone, so it applies again as soon as its region
// returns. With JP preferred and only US and SG offered, in that order, the result is US.
std::string TemporaryProxyScreen::regionCode() const {
    auto offered = offeredRegions();
    std::string preferred = preferredRegionCode();
    for (const auto& region : offered)
        if (region.code == preferred) return region.code;
    return offered.empty() ? std::string(anyRegion) : offered.front().code;
}

std::string TemporaryProxyScreen::regionName() const {
    std::string code = regionCode();
    for (const auto& region : offeredRegions())
        if (region.code == code) return region.name;
    return "请选择";
}

// Matches a part of the name, the code or the English territory name, ignoring case, so "japan"
// finds a region with the code JP whatever its displayed name. A blank search returns the whole
// offer.
std::vector<TemporaryCatalog::Region> TemporaryProxyScreen::matchingRegions() const {
    QString query = QString::fromStdString(regionSearch_).trimmed();
    auto offered = offeredRegions();
    if (query.isEmpty()) return offered;
    std::vector<TemporaryCatalog::Region> matches;
    for (const auto& region : offered) {
        if (QString::fromStdString(region.name).contains(query, Qt::CaseInsensitive) ||
            QString::fromStdString(region.code).contains(query, Qt::CaseInsensitive) ||
            englishTerritory(region.code).contains(query, Qt::CaseInsensitive))
            matches.push_back(region);
    }
    return matches;
}

std::int64_t TemporaryProxyScreen::unitPriceFen() const {
    return catalog_ && catalog_->unitPriceFen ? catalog_->unitPriceFen->value : fallbackFen;
}

std::string TemporaryProxyScreen::unitPriceText() const { return TemporaryProxyPrice::yuan(unitPriceFen()); }

std::optional<std::string> TemporaryProxyScreen::total() const {
    // Quantity times unit price, 3 times 150 fen being 450. It is absent when the product does not
    // fit, and callers must not show or quote a price then.
    auto fen = TemporaryProxyPrice(unitPriceFen()).total(quantity_);
    if (!fen) return std::nullopt;
    return TemporaryProxyPrice::yuan(*fen);
}

std::int64_t TemporaryProxyScreen::termHours() const {
    return catalog_ && catalog_->termHours ? catalog_->termHours->value : fallbackTerm;
}

std::string TemporaryProxyScreen::balanceText() const {
    if (!catalog_) return {};
    auto balance = Decimal::parse(catalog_->balanceCny);
    if (!balance) return {};
    // Two fraction digits from the exact rounding: Decimal's text drops trailing zeros.
    std::string text = balance->rounded(2, Decimal::Rounding::halfAwayFromZero).text();
    auto point = text.find('.');
    if (point == std::string::npos) {
        text += ".00";
    } else {
        // "12.5" has one digit after the point and gets one zero. The rounding above leaves at
        // most two digits, which keeps this unsigned subtraction from wrapping.
        text.append(2 - (text.size() - point - 1), '0');
    }
    return "余额 ¥" + text;
}

// Absent when the lease in use is not in the loaded catalogue or has no address yet; routeValue()
// then shows a general label.
std::optional<std::string> TemporaryProxyScreen::activeIP() const {
    const auto& leaseID = store_->temporaryLeaseID();
    if (!catalog_ || !leaseID) return std::nullopt;
    const auto* lease = leaseByID(*leaseID);
    return lease ? lease->exitIp : std::nullopt;
}

// Decides whether the poll runs. It is true during the store's own purchase and while a loaded
// order is reserved or submitted, so anything that changes either must lead to restartPoll().
bool TemporaryProxyScreen::pending() const {
    if (store_->temporaryPurchaseInProgress()) return true;
    if (!catalog_ || !catalog_->operations) return false;
    return std::any_of(catalog_->operations->begin(), catalog_->operations->end(), [](const auto& operation) {
        return operation.state == "RESERVED" || operation.state == "SUBMITTED";
    });
}

// The first match wins: a connected temporary exit, one being restored, the guard line, a
// recovery, and only then the bare tunnel phase. The lease test must come after the connected
// test, or a working exit would read as still being restored.
std::string TemporaryProxyScreen::routeValue() const {
    const auto& tunnel = *store_->tunnel();
    if (store_->temporaryIsConnected()) return activeIP().value_or("临时 IP");
    if (store_->temporaryLeaseID()) return "正在恢复临时出口";
    if (auto front = store_->guardFront()) return front->name;
    if (tunnel.isRecovering()) return "守护正在恢复";
    switch (tunnel.phase()) {
        case TunnelPhase::preparing:
            return "准备线路";
        case TunnelPhase::connecting:
            return "正在连接";
        case TunnelPhase::disconnecting:
            return "正在断开";
        default:
            return "守护未连接";
    }
}

std::string TemporaryProxyScreen::routeBadge() const {
    const auto& tunnel = *store_->tunnel();
    if (store_->temporaryIsConnected()) return "临时 IP 使用中";
    // Recovery is tested before the guard line here, unlike in routeValue(). When both hold, the
    // value names the line while the badge reports the recovery.
    if (store_->temporaryLeaseID() || tunnel.isRecovering()) return "恢复中";
    if (store_->guardFront()) return "守护已开启";
    if (isBusy(tunnel.phase())) return "连接处理中";
    return "未连接";
}

// Names the first obstacle to a purchase, or nothing. It only informs: preparePurchase() makes its
// own checks against a fresh catalogue.
std::string TemporaryProxyScreen::purchaseNote() const {
    bool front = store_->guardFront().has_value();
    if (!front && store_->temporaryLeaseID()) return "要再购买，请先返回守护节点。";
    if (!front) return "购买需要先连接守护节点。";
    if (catalog_ && !catalog_->supplyConfigured) return "当前供应未开放，可点购买重新查询。";
    // A price below 1 fen is no price (covers() refuses it): no "needs ¥0.00" note for it.
    if (catalog_ && catalog_->unitPriceFen && catalog_->unitPriceFen->value >= 1 &&
        !TemporaryProxyPrice(catalog_->unitPriceFen->value).covers(quantity_, catalog_->balanceCny)) {
        if (auto sum = total()) return "余额不足，本次需要 ¥" + *sum + "。";
    }
    return {};
}

bool TemporaryProxyScreen::showsActionMessage() const {
    // A message that belongs to a lease is shown on that lease's card through leaseCards(), so it
    // is kept out of the page's own area.
    if (feedbackLease_ || actionMessage_.empty()) return false;
    return !(store_->temporaryPurchaseInProgress() && actionMessage_ == "正在处理…");
}

std::vector<TemporaryProxyScreen::LeaseCard> TemporaryProxyScreen::leaseCards() const {
    std::vector<LeaseCard> cards;
    if (!catalog_) return cards;
    const auto& inUse = store_->temporaryLeaseID();
    bool front = store_->guardFront().has_value();
    bool connected = store_->temporaryIsConnected();
    // A renewal is charged at the price the service sets: without a real price there is nothing to show.
    bool priced = catalog_->unitPriceFen && catalog_->unitPriceFen->value >= 1;
    for (const auto& lease : catalog_->leases) {
        TemporaryLeaseCardInputs inputs;
        inputs.termHours = termHours();
        inputs.selected = inUse && *inUse == lease.id;
        inputs.connected = connected;
        inputs.hasSelection = inUse.has_value();
        bool removed = removalRuns(lease.id);
        // Switching from one temporary exit to another needs no guard line, hence the alternative.
        // Renewal does require the guard line. A lease being removed allows neither.
        inputs.canUse = (front || connected) && !removed;
        inputs.canRenew = front && priced && !removed;
        inputs.canRemove = !removed;
        inputs.working = working_;
        inputs.price = unitPriceText();
        inputs.feedback = feedbackLease_ && *feedbackLease_ == lease.id ? actionMessage_ : std::string();
        cards.push_back({lease, std::move(inputs)});
    }
    return cards;
}

std::vector<TemporaryProxyScreen::OrderRow> TemporaryProxyScreen::orderRows() const {
    std::vector<OrderRow> rows;
    if (!catalog_ || !catalog_->operations) return rows;
    for (const auto& operation : *catalog_->operations) {
        OrderRow row{
            operation.id, std::string(operation.status()), TemporaryCatalog::timestamp(operation.createdAt), {}};
        std::int64_t position = 0;
        // "item" + 1 of a 64-bit "item" may not fit: such a record shows no position.
        if (operation.quantity.value >= 2 && !__builtin_add_overflow(operation.item.value, 1, &position))
            row.position = "第 " + std::to_string(position) + " / " + std::to_string(operation.quantity.value) + " 个";
        rows.push_back(std::move(row));
    }
    return rows;
}

// Below 720 there is no side panel. At 720 it is 280.8 wide, and from about 821 it stays at 320.
std::optional<double> TemporaryProxyScreen::purchasePanelWidth(double width) {
    if (width < 720) return std::nullopt;
    return std::min(0.39 * width, 320.0);
}

// The pointer leads into catalog_ and is valid only until the catalogue is replaced. Copy the
// lease to keep it longer, as the renewal and removal questions do.
const TemporaryCatalog::Item* TemporaryProxyScreen::leaseByID(const std::string& id) const {
    if (!catalog_) return nullptr;
    for (const auto& lease : catalog_->leases)
        if (lease.id == id) return &lease;
    return nullptr;
}

// ---- Refresh ----

rt::Awaitable<void> TemporaryProxyScreen::refresh() {
    auto self = shared_from_this();
    // A call during a running refresh returns at once without waiting for it. A caller that needs
    // the result has to queue in refreshWaiters_, as preparePurchase() does.
    if (loading_) co_return;
    loading_ = true;
    tell();
    try {
        co_await runRefresh();
    } catch (...) {
        loading_ = false;
        // The flag is already down, so a resumed waiter sees the refresh as over. The list is
        // emptied before anyone resumes, and both exits do this, or a waiting purchase would hang
        // with working_ set.
        for (auto& waiter : std::exchange(refreshWaiters_, {}))
            waiter.resume();
        tell();
        throw;
    }
    loading_ = false;
    for (auto& waiter : std::exchange(refreshWaiters_, {}))
        waiter.resume();
    tell();
}

// Failures to load become errorText_ instead of exceptions, and the previous catalogue stays.
// Callers must therefore test errorText_, since a present catalogue alone does not prove that the
// load worked.
rt::Awaitable<void> TemporaryProxyScreen::runRefresh() {
    std::optional<TemporaryCatalog> taken;
    try {
        Bytes body = co_await store_->temporaryProxyRequest(std::nullopt);
        // The store's saved catalogue is preferred after the request; the reply's body is decoded
        // only when there is none.
        taken = store_->savedTemporaryCatalog();
        if (!taken) taken = json::decode<TemporaryPageReply>(toString(body)).data;
    } catch (...) {
        // A cancelled load, such as on leaving the page, is no failure to report.
        if (!rt::isCancelled()) errorText_ = "暂时无法读取临时代理，请稍后重试。";
        co_return;
    }
    // Taken before the catalogue is replaced, because pending() reads it. The comparison at the
    // end then shows whether polling has to start or stop.
    bool wasPending = pending();
    catalog_ = std::move(taken);
    if (const auto& inUse = store_->temporaryLeaseID()) {
        const auto* lease = leaseByID(*inUse);
        // The lease in use may have a new end after a renewal, so the store is given it. If that
        // fails, the new catalogue still stands and only a message is set.
        if (lease && lease->state == "available") {
            try {
                co_await store_->extendTemporaryLease(lease->id, lease->expiresAt);
            } catch (...) {
                actionMessage_ = "续期记录已更新，请刷新以同步当前线路。";
            }
        }
    }
    errorText_.reset();
    if (wasPending != pending()) restartPoll();
}

// ---- Purchase ----

rt::Awaitable<void> TemporaryProxyScreen::preparePurchase() {
    auto self = shared_from_this();
    // A running refresh does not end the preparation here: it is waited for below.
    if (working_ || store_->temporaryPurchaseInProgress()) co_return;
    // Set before the first suspension, so a second click during the waits below returns at once.
    // Every path out has to clear it again, which stopWith and the catch block do.
    working_ = true;
    feedbackLease_.reset();
    actionMessage_.clear();
    tell();
    auto stopWith = [this](std::string text) {
        actionMessage_ = std::move(text);
        working_ = false;
        tell();
    };
    try {
        if (store_->temporaryLeaseID()) co_return stopWith("请先停止使用临时 IP，连接守护节点后再购买。");
        if (!store_->guardFront()) co_return stopWith("请先在首页开启守护，再确认购买。");
        // Region and checkout context are noted before the waits and compared afterwards, so a
        // change of account, line or region in between ends the purchase instead of altering it
        // silently.
        std::string code = regionCode();
        auto context = store_->temporaryCheckoutContext();
        // A refresh that runs now (a poll's) may bring an older catalogue than the service holds: wait for it to
        // end, then fetch afresh, so the quote is made from what the service says after the click.
        while (loading_) {
            rt::OneShot<> ended;
            refreshWaiters_.push_back(ended);
            co_await ended.wait();
        }
        co_await refresh();
        // A failed refresh leaves the old catalogue in place, so the error is tested too;
        // otherwise the quote could rest on outdated prices.
        if (!catalog_ || errorText_) co_return stopWith("购买服务暂时无法连接，点击购买可重试。");
        if (!catalog_->supplyConfigured) co_return stopWith("供应暂未开放，请稍后重试。");
        if (!catalog_->unitPriceFen || catalog_->unitPriceFen->value < 1) co_return stopWith(unquotable);
        auto regions = offeredRegions();
        // regionCode() falls back to another region when the chosen one is gone, which the first
        // test catches. The second catches an empty offer, where both codes are the "any" code.
        if (regionCode() != code ||
            std::none_of(regions.begin(), regions.end(), [&](const auto& region) { return region.code == code; }))
            co_return stopWith("所选地区暂不可用，请重新选择。");
        auto sum = total();
        std::int64_t fen = catalog_->unitPriceFen->value;
        // A total beyond 64 bits is no quote.
        if (!sum) co_return stopWith(unquotable);
        if (!TemporaryProxyPrice(fen).covers(quantity_, catalog_->balanceCny))
            co_return stopWith("余额不足，本次需要 ¥" + *sum + "。");
        // Checked again because the line may have dropped while the refresh ran.
        if (!store_->guardFront()) co_return stopWith("请重新连接守护后购买。");
        if (store_->temporaryCheckoutContext() != context) co_return stopWith(contextChanged);
        // The quote freezes quantity, region, unit price and context. Confirmation buys from this
        // copy, so later changes to the page's fields do not affect it.
        purchaseQuote_ = PurchaseQuote{Uuid::random(), context, regionCode(), regionName(), quantity_, *sum, fen};
        working_ = false;
        tell();
    } catch (...) {
        working_ = false;
        tell();
        throw;
    }
}

void TemporaryProxyScreen::cancelQuote() {
    purchaseQuote_.reset();
    tell();
}

// False also when the catalogue no longer states a price.
bool TemporaryProxyScreen::quoteHolds(const PurchaseQuote& quote) const {
    return catalog_ && catalog_->unitPriceFen && catalog_->unitPriceFen->value == quote.unitFen;
}

void TemporaryProxyScreen::confirmPurchase() {
    if (!purchaseQuote_) return;
    PurchaseQuote quote = *purchaseQuote_;
    // Taken out before anything else, so a quote can be confirmed only once, whatever the outcome.
    purchaseQuote_.reset();
    if (store_->temporaryCheckoutContext() != quote.context) {
        actionMessage_ = contextChanged;
        tell();
        return;
    }
    // The service sets the charge; all the page can do is refuse to buy at another price than the one confirmed.
    if (!quoteHolds(quote)) {
        actionMessage_ = unquotable;
        tell();
        return;
    }
    std::weak_ptr<TemporaryProxyScreen> weak = weak_from_this();
    // The operation starts later than this check, so context and price are tested again right
    // before buying. It holds the page weakly and gives up if the page is gone.
    perform(std::nullopt, true, [weak, quote]() -> rt::Awaitable<void> {
        auto self = weak.lock();
        if (!self) throw rt::CancellationError{};
        if (self->store_->temporaryCheckoutContext() != quote.context) throw rt::CancellationError{};
        if (!self->quoteHolds(quote)) throw GuardError::server(unquotable);
        co_await self->store_->temporaryBuy(quote.quantity, quote.code);
    });
}

// ---- Lease actions ----

void TemporaryProxyScreen::perform(std::optional<std::string> lease, bool refreshAfter,
                                   std::function<rt::Awaitable<void>()> operation) {
    // One action at a time: a call during another is dropped, not queued. The lease, when given,
    // decides which card shows the progress and error text.
    if (working_) return;
    feedbackLease_ = std::move(lease);
    working_ = true;
    actionMessage_ = "正在处理…";
    tell();
    // The detached coroutine owns the page, so an action started here finishes even if the page is
    // closed meanwhile.
    auto self = shared_from_this();
    rt::detach(main_, [self, refreshAfter, operation = std::move(operation)]() -> rt::Awaitable<void> {
        try {
            co_await operation();
            self->actionMessage_.clear();
        } catch (...) {
            self->actionMessage_ = userText(std::current_exception());
        }
        self->tell();
        // working_ stays set through the refresh, so the cards remain disabled until the new
        // catalogue is in.
        if (refreshAfter) co_await self->refresh();
        self->working_ = false;
        self->tell();
    });
}

void TemporaryProxyScreen::use(const std::string& leaseID) {
    // A lease whose removal runs is not taken into use: the tunnel would land on an exit being deleted.
    if (removalRuns(leaseID)) return;
    auto store = store_;
    perform(leaseID, false, [store, leaseID]() { return store->startTemporary(leaseID); });
}

void TemporaryProxyScreen::stop(const std::string& leaseID) {
    auto store = store_;
    // The identifier only places the feedback on the right card; the store stops whichever exit is
    // in use.
    perform(leaseID, false, [store]() { return store->stopTemporary(); });
}

void TemporaryProxyScreen::askRenewal(const std::string& leaseID) {
    // A copy, so the open question keeps its lease when a poll replaces the catalogue. An unknown
    // identifier opens nothing.
    if (const auto* lease = leaseByID(leaseID)) renewing_ = *lease;
    tell();
}

void TemporaryProxyScreen::closeRenewal() {
    renewing_.reset();
    tell();
}

void TemporaryProxyScreen::confirmRenewal() {
    if (!renewing_) return;
    std::string leaseID = renewing_->id;
    renewing_.reset();
    auto store = store_;
    perform(std::nullopt, true, [store, leaseID]() -> rt::Awaitable<void> {
        co_await store->renewTemporary(leaseID);
        // Reached only when the renewal did not throw; an error goes to the page's message through
        // perform().
        store->showNotice("续期申请已受理", 5);
    });
}

void TemporaryProxyScreen::askRemoval(const std::string& leaseID) {
    if (removalRuns(leaseID)) return;
    if (const auto* lease = leaseByID(leaseID)) removing_ = *lease;
    tell();
}

void TemporaryProxyScreen::closeRemoval() {
    removing_.reset();
    tell();
}

void TemporaryProxyScreen::confirmRemoval() {
    if (!removing_) return;
    TemporaryCatalog::Item lease = *removing_;
    removing_.reset();
    tell();
    rt::detach(main_, remove(std::move(lease)));
}

// Removals bypass perform(), so several leases can be removed at once and other actions stay
// possible. The set of running removals is what keeps the lease from being used, renewed or
// removed again meanwhile.
rt::Awaitable<void> TemporaryProxyScreen::remove(TemporaryCatalog::Item lease) {
    auto self = shared_from_this();
    if (!removals_.insert(lease.id).second) co_return;
    tell();
    bool removed = false;
    try {
        // The exit is given up before its lease is deleted. If stopping fails, the delete request
        // is not sent.
        if (store_->temporaryLeaseID() == lease.id) co_await store_->stopTemporary();
        co_await store_->temporaryProxyRequest(lease.id);
        removed = true;
    } catch (...) {
        errorText_ = removalUnconfirmed;
    }
    removals_.erase(lease.id);
    tell();
    // Only after success: a successful refresh clears errorText_ and would wipe out the message
    // set above.
    if (removed) co_await refresh();
}

// ---- Page tasks ----

void TemporaryProxyScreen::appear() {
    // Must precede restartPoll(), which does nothing for a page out of view.
    shown_ = true;
    appearing_.cancel();
    auto self = shared_from_this();
    appearing_ = rt::spawn(main_, [self]() { return self->onAppear(); });
    restartPoll();
}

// Cancels only the opening load and the poll. Purchases, lease actions and removals are detached
// and run on.
void TemporaryProxyScreen::disappear() {
    shown_ = false;
    appearing_.cancel();
    polling_.cancel();
}

// Saved leases are shown at once and spare a request, unless an available one lacks its connection
// data. No saved leases, or a failure to read them, leads to a normal refresh.
rt::Awaitable<void> TemporaryProxyScreen::onAppear() {
    auto self = shared_from_this();
    std::optional<TemporaryCatalog> saved;
    try {
        saved = store_->savedTemporaryCatalog();
    } catch (...) {
    }
    if (saved && !saved->leases.empty()) {
        bool wasPending = pending();
        catalog_ = std::move(saved);
        tell();
        if (wasPending != pending()) restartPoll();
        bool lacking = std::any_of(catalog_->leases.begin(), catalog_->leases.end(),
                                   [](const auto& lease) { return lease.state == "available" && !lease.connection; });
        if (lacking) co_await refresh();
        co_return;
    }
    co_await refresh();
}

void TemporaryProxyScreen::restartPoll() {
    bool now = pending();
    // A running poll is kept while the pending state is unchanged, so repeated calls do not reset
    // its wait. A change replaces it; when nothing is pending any more, the new poll ends at once.
    if (!shown_ || (polling_ && !polling_.isFinished() && now == polledPending_)) return;
    polledPending_ = now;
    polling_.cancel();
    auto self = shared_from_this();
    polling_ = rt::spawn(main_, [self]() { return self->poll(); });
}

rt::Awaitable<void> TemporaryProxyScreen::poll() {
    auto self = shared_from_this();
    // Waits before it loads, because the page's opening does its own loading. A failed refresh
    // keeps the old orders, so the loop tries again four seconds later. The monotonic clock keeps
    // the wait independent of changes to the system time.
    while (pending()) {
        co_await rt::sleepFor(std::chrono::seconds(4), rt::ClockKind::monotonic);
        co_await refresh();
    }
}

}  // namespace tovek
