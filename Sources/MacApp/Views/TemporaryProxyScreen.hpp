#pragma once

// The temporary IP page's model: its state (the held catalogue, the region choice, the quantity, the quote, the
// running action and its message, the dialogs' leases), what it derives (region, prices, notes, the route panel,
// each lease card's inputs, the order rows, `pending`) and its operations (refresh, the purchase preparation and
// confirmation, the lease actions through perform, the removal, the two page tasks). Plain C++ on the store's
// main executor; the Qt adapter lays it out and is told through `changed` after every change.
//
//     auto page = TemporaryProxyScreen::make(store, &settings, TemporaryProxyScreen::bundledRegions(folder));
//     page->appear();                         // the saved catalogue or a fetch, then the poll while pending
//     rt::spawn(main, page->preparePurchase());   // a quote in page->purchaseQuote(), or a text in actionMessage()
//     page->confirmPurchase();
//     page->disappear();                      // both page tasks end, with the fetch they await
//
// Every member runs on the main executor. Money is whole fen; the balance is compared and rounded in decimal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GuardDomain/Orders/TemporaryCatalog.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Views/TemporaryLeaseCard.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

class TemporaryProxyScreen final : public std::enable_shared_from_this<TemporaryProxyScreen> {
public:
    static constexpr std::string_view regionSetting = "temporary-proxy-selected-region";
    static constexpr std::string_view anyRegion = "ANY";

    // A quote awaiting the user's confirmation.
    struct PurchaseQuote {
        Uuid id;
        GuardStore::TemporaryCheckoutContext context;
        std::string code;
        std::string region;
        std::int64_t quantity = 1;
        std::string total;         // yuan, two decimals, no sign
        std::int64_t unitFen = 0;  // the price quoted, compared with the held catalogue's before buying
        friend bool operator==(const PurchaseQuote&, const PurchaseQuote&) = default;
    };

    struct LeaseCard {
        TemporaryCatalog::Item lease;  // credentials included: the adapter never shows them
        TemporaryLeaseCardInputs inputs;
    };

    struct OrderRow {
        std::string id;
        std::string status;
        std::optional<Date> created;
        std::string position;  // "第 item+1 / quantity 个" for an order of 2 or more exits; empty otherwise
    };

    static std::shared_ptr<TemporaryProxyScreen> make(rt::any_io_executor main, std::shared_ptr<GuardStore> store,
                                                      UserDefaults* settings,
                                                      std::vector<TemporaryCatalog::Region> bundled);
    // The bundle's "temporary-proxy-regions.json" ([{code, name}]); empty when missing or malformed.
    static std::vector<TemporaryCatalog::Region> bundledRegions(const std::filesystem::path& resources);
    ~TemporaryProxyScreen();

    // Told after every change of the page's own state.
    std::function<void()> changed;

    // ---- State ----
    const std::optional<TemporaryCatalog>& catalog() const noexcept { return catalog_; }
    const std::optional<std::string>& errorText() const noexcept { return errorText_; }
    bool loading() const noexcept { return loading_; }
    bool working() const noexcept { return working_; }
    const std::string& actionMessage() const noexcept { return actionMessage_; }
    const std::optional<std::string>& feedbackLease() const noexcept { return feedbackLease_; }
    const std::optional<PurchaseQuote>& purchaseQuote() const noexcept { return purchaseQuote_; }
    std::int64_t quantity() const noexcept { return quantity_; }
    void setQuantity(std::int64_t quantity);  // kept within 1 to 10
    std::string preferredRegionCode() const;
    // A row of the region picker: stores the code and closes the picker.
    void chooseRegion(const std::string& code);
    bool showingRegions() const noexcept { return showingRegions_; }
    void openRegions();
    void closeRegions();
    const std::string& regionSearch() const noexcept { return regionSearch_; }
    void setRegionSearch(std::string text);
    bool showingOrders() const noexcept { return showingOrders_; }
    void setShowingOrders(bool shown);
    const std::optional<TemporaryCatalog::Item>& renewing() const noexcept { return renewing_; }
    const std::optional<TemporaryCatalog::Item>& removing() const noexcept { return removing_; }
    // Whether the removal of this lease runs now.
    bool removalRuns(const std::string& leaseID) const { return removals_.count(leaseID) > 0; }

    // ---- Derived ----
    std::vector<TemporaryCatalog::Region> offeredRegions() const;
    std::string regionCode() const;
    std::string regionName() const;
    std::vector<TemporaryCatalog::Region> matchingRegions() const;
    std::int64_t unitPriceFen() const;  // the catalogue's, 150 without one
    std::string unitPriceText() const;
    // The price of `quantity` exits; none when fen × quantity leaves 64 bits (no quote then).
    std::optional<std::string> total() const;
    std::int64_t termHours() const;
    // "余额 ¥" + the balance rounded half away from zero to two places; empty when it does not read.
    std::string balanceText() const;
    std::optional<std::string> activeIP() const;
    bool pending() const;
    std::string routeValue() const;
    std::string routeBadge() const;
    // The note under the buy button, empty for none.
    std::string purchaseNote() const;
    // Whether the progress row shows the action message.
    bool showsActionMessage() const;
    std::vector<LeaseCard> leaseCards() const;
    std::vector<OrderRow> orderRows() const;
    // The page's layout at width W: side by side from 720, the panel min(0.39 W, 320) wide; none when stacked.
    static std::optional<double> purchasePanelWidth(double width);

    // ---- Operations ----
    rt::Awaitable<void> refresh();
    rt::Awaitable<void> preparePurchase();
    void cancelQuote();
    void confirmPurchase();
    // Runs one action at a time; its progress and outcome show on `lease`'s card (the panel for none).
    void perform(std::optional<std::string> lease, bool refreshAfter, std::function<rt::Awaitable<void>()> operation);
    void use(const std::string& leaseID);
    void stop(const std::string& leaseID);
    void askRenewal(const std::string& leaseID);
    void closeRenewal();
    void confirmRenewal();
    void askRemoval(const std::string& leaseID);
    void closeRemoval();
    // Starts the removal of the lease the alert was opened for.
    void confirmRemoval();
    rt::Awaitable<void> remove(TemporaryCatalog::Item lease);

    // The page shown and gone: the start-up task and the poll.
    void appear();
    void disappear();
    rt::Awaitable<void> onAppear();

private:
    TemporaryProxyScreen(rt::any_io_executor main, std::shared_ptr<GuardStore> store, UserDefaults* settings,
                         std::vector<TemporaryCatalog::Region> bundled);
    void tell();
    rt::Awaitable<void> runRefresh();
    rt::Awaitable<void> poll();
    void restartPoll();
    // The held catalogue's price still equals the quote's.
    bool quoteHolds(const PurchaseQuote& quote) const;
    const TemporaryCatalog::Item* leaseByID(const std::string& id) const;

    rt::any_io_executor main_;
    std::shared_ptr<GuardStore> store_;
    UserDefaults* settings_;
    std::vector<TemporaryCatalog::Region> bundled_;
    std::optional<TemporaryCatalog> catalog_;
    std::optional<std::string> errorText_;
    bool loading_ = false;
    std::vector<rt::OneShot<>> refreshWaiters_;  // preparations waiting for the running refresh to end
    bool working_ = false;
    std::string actionMessage_;
    std::optional<std::string> feedbackLease_;
    std::optional<PurchaseQuote> purchaseQuote_;
    std::int64_t quantity_ = 1;
    bool showingRegions_ = false;
    std::string regionSearch_;
    bool showingOrders_ = false;
    std::optional<TemporaryCatalog::Item> renewing_;
    std::optional<TemporaryCatalog::Item> removing_;
    std::set<std::string> removals_;
    rt::Task<void> appearing_;
    rt::Task<void> polling_;
    bool polledPending_ = false;
    bool shown_ = false;
    std::uint64_t observer_ = 0;
};

}  // namespace tovek
