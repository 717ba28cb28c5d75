// The temporary IP page's model over the real store: a scripted control API whose request log is what the service
// would have seen, the real tunnel controller over a scripted core client, the vault in a scratch folder, the
// manual clock. Each case reads the page's state after the store's calls are answered in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/TemporaryProxyScreen.hpp"
#include "Platform/Encoding/InternetDate.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using controllertest::Command;
using Region = TemporaryCatalog::Region;

// Drives a TemporaryProxyScreen against a store whose API calls stay open until the case answers
// them. PageBench builds the two: it signs in, optionally connects a line, then makes the page. A
// case starts an operation with run(), which lets the rig settle, and releases the oldest open
// call with answer() or fail(); time moves through the rig's clock. Calls are released oldest
// first, so a case has to answer them in the order they were sent, and the call counts it checks
// cover the bench's whole life.
const std::string owner = "user@example.com";
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Balance "10.00", 150 fen, a term of 6 hours, supply open, regions KR and JP.
TemporaryCatalog offer() {
    TemporaryCatalog catalog;
    catalog.balanceCny = "10.00";
    catalog.unitPriceFen = CatalogInteger(150);
    catalog.termHours = CatalogInteger(6);
    catalog.supplyConfigured = true;
    catalog.purchaseRegions = std::vector<Region>{{"KR", "韩国"}, {"JP", "日本"}};
    catalog.operations = std::vector<TemporaryCatalog::Operation>{};
    return catalog;
}

Bytes reply(const TemporaryCatalog& catalog) {
    boost::json::object envelope{{"success", true}};
    envelope["data"] = json::toValue(catalog);
    return toBytes(json::serialize(envelope));
}

TemporaryCatalog::Operation order(std::string id, std::string state, std::int64_t quantity = 1, std::int64_t item = 0) {
    return {std::move(id), std::move(state), "2026-03-01T08:30:00.000Z", quantity, item, std::nullopt};
}

// A signed-in store connected through "hk-1", and the page over it.
struct PageBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    std::shared_ptr<TemporaryProxyScreen> page;
    std::string hk = GuardStore::opaqueID(line("hk-1"));

    // The bundle's list as the application ships it in part: a first preparation quotes a region it offers.
    explicit PageBench(bool connected = true, std::vector<Region> bundled = {{"KR", "韩国"}, {"JP", "日本"}}) {
        store = rig.make();
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({line("hk-1"), line("jp-1")});
        inspector.signIn(owner);
        store->setMode(RoutingMode::global);
        store->setSelection("hk-1");
        // The core's answers are set up before toggle(), because run() settles the connection at
        // once. Without this block the store is signed in and has a line selected but no tunnel,
        // the state the "no guard line" case needs.
        if (connected) {
            rig.core->fallbacks[Command::status] = onLine(hk);
            rig.core->script(Command::start, onLine(hk));
            run(store->toggle());
        }
        page = TemporaryProxyScreen::make(rig.runtime.executor(), store, &rig.memory, std::move(bundled));
    }
    // The order matters: the page's tasks are ended first, then open calls are failed as cancelled
    // so that coroutines waiting on them can finish, and the last settle lets them unwind while
    // store and rig still exist.
    ~PageBench() {
        page->disappear();
        for (auto& call : rig.api->temporaryCalls)
            if (!call.answer.isCompleted()) call.answer.fail(rt::CancellationError());
        rig.settle();
    }
    // The rig keeps a handle too, so a caller may drop the returned one. An operation that waits
    // for the service comes back unfinished; the case then answers and looks at isFinished().
    rt::Task<void> run(rt::Awaitable<void> op) {
        rig.running.push_back(rt::spawn(rig.runtime.executor(), std::move(op)));
        rig.settle();
        return rig.running.back();
    }
    Date now() const { return Date::fromTimePoint(rig.clock->wallNow()); }
    std::size_t calls(std::string_view method) const {
        return static_cast<std::size_t>(std::count_if(rig.api->temporaryCalls.begin(), rig.api->temporaryCalls.end(),
                                                      [&](const auto& call) { return call.method == method; }));
    }
    // Calls are logged in the order sent, so the first unanswered one is the oldest. The pointer
    // leads into the rig's log; read what is needed from it before more calls are sent.
    ScriptedAPI::TemporaryCall* waiting() {
        for (auto& call : rig.api->temporaryCalls)
            if (!call.answer.isCompleted()) return &call;
        return nullptr;
    }
    // Answers the oldest call still waiting.
    void answer(Bytes body) {
        // A failed ASSERT leaves this helper, not the test that called it: the null pointer is not
        // followed, and the case goes on to its own checks.
        auto* call = waiting();
        ASSERT_TRUE(call) << "no call waits";
        call->answer.resume(std::move(body));
        rig.settle();
    }
    void fail(std::exception_ptr error) {
        auto* call = waiting();
        ASSERT_TRUE(call) << "no call waits";
        call->answer.fail(std::move(error));
        rig.settle();
    }
    // Holds `catalog` on the page through a refresh the service answers.
    void hold(const TemporaryCatalog& catalog) {
        // refresh() sends a GET and waits, and answer() releases the oldest call, so no other call
        // may be open here or it would receive the catalogue instead.
        run(page->refresh());
        answer(reply(catalog));
        ASSERT_TRUE(page->catalog());
    }
    void cache(const TemporaryCatalog& catalog) { LocalTemporaryCatalog::save(catalog, owner, rig.vaultFolder); }
    TemporaryCatalog::Item usableLease(std::string id) { return lease(std::move(id), now().adding(3600)); }
    const TemporaryProxyScreen::LeaseCard* card(const std::string& id) {
        // The returned pointer leads into this static list, which the next call replaces, so it
        // holds until then. Null means there is no card for that lease, which the removal test
        // relies on.
        static std::vector<TemporaryProxyScreen::LeaseCard> cards;
        cards = page->leaseCards();
        auto found = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.lease.id == id; });
        return found == cards.end() ? nullptr : &*found;
    }
};

// ---- Derived values ----

TEST(TemporaryPage, RegionsComeFromTheCatalogueOrTheBundleAndSearchByNameCodeAndEnglishName) {
    {
        PageBench b(true, std::vector<Region>{});
        EXPECT_EQ(b.page->regionCode(), "ANY");
        EXPECT_EQ(b.page->regionName(), "请选择");
        EXPECT_TRUE(b.page->matchingRegions().empty());
    }
    PageBench b(true, {{"KR", "韩国"}, {"JP", "日本"}, {"ANY", "任意地区"}});
    b.rig.memory.set(TemporaryProxyScreen::regionSetting, std::string("US"));
    EXPECT_EQ(b.page->regionCode(), "KR") << "a code no region has falls back to the first";
    EXPECT_EQ(b.page->preferredRegionCode(), "US") << "the fallback keeps the setting";
    struct Case {
        const char* query;
        std::vector<std::string> codes;
    };
    // The query is trimmed and compared without case. The bundle holds no English names, so korea
    // can match KR just by a name the page finds for the code.
    const Case cases[] = {{"", {"KR", "JP", "ANY"}}, {"  kr \n", {"KR"}}, {"korea", {"KR"}}, {"JAPAN", {"JP"}},
                          {"日本", {"JP"}},          {"任意", {"ANY"}},   {"zz", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        b.page->setRegionSearch(c.query);
        std::vector<std::string> codes;
        for (const auto& region : b.page->matchingRegions())
            codes.push_back(region.code);
        EXPECT_EQ(codes, c.codes);
    }
    b.page->openRegions();
    EXPECT_TRUE(b.page->showingRegions());
    EXPECT_EQ(b.page->regionSearch(), "");
    b.page->chooseRegion("JP");
    EXPECT_FALSE(b.page->showingRegions());
    EXPECT_EQ(std::get<std::string>(*b.rig.memory.value("temporary-proxy-selected-region")), "JP");
    EXPECT_EQ(b.page->regionName(), "日本");

    // Once a catalogue is held the bundle is not consulted, even when the catalogue offers nothing.
    auto catalog = offer();
    // JP is stored and the bundle has it, so a fallback to the bundle would give JP here; ANY
    // shows that the held catalogue decides alone.
    catalog.purchaseRegions.reset();
    b.hold(catalog);
    EXPECT_EQ(b.page->regionCode(), "ANY");
    EXPECT_TRUE(b.page->offeredRegions().empty());
}

TEST(TemporaryPage, PricesAreWholeFenAndTheBalanceIsReadExactly) {
    PageBench b;
    // No catalogue is held yet, so the price is the 150-fen fallback. Quantity is clamped to 1
    // through 10 as it is set: 99 becomes 10 and -3 becomes 1.
    EXPECT_EQ(b.page->unitPriceText(), "1.50");
    b.page->setQuantity(10);
    EXPECT_EQ(b.page->total(), "15.00");
    b.page->setQuantity(99);
    EXPECT_EQ(b.page->quantity(), 10);
    b.page->setQuantity(-3);
    EXPECT_EQ(b.page->quantity(), 1);

    struct Case {
        std::optional<std::int64_t> fen;
        std::string balance;
        std::int64_t quantity;
        const char* unit;
        std::optional<std::string> total;
        const char* balanceText;
        const char* note;
    };
    // 7 × 150 is 1050 fen against 1000, so the note appears; 6 × 150 is 900 and it does not.
    // Without a price from the service the fallback total 15.00 shows but no shortage is claimed.
    // INT64_MAX × 2 overflows, so there is no total and no note. A balance of nan or 1e3 is not
    // read as an amount: its text is empty and it does not cover a price of 1.50. Half a fen
    // rounds away from zero, 10.005 to 10.01 and -0.005 to -0.01.
    const Case cases[] = {
        {150, "10.00", 7, "1.50", "10.50", "余额 ¥10.00", "余额不足，本次需要 ¥10.50。"},
        {150, "10.00", 6, "1.50", "9.00", "余额 ¥10.00", ""},
        {std::nullopt, "10", 10, "1.50", "15.00", "余额 ¥10.00", ""},
        {0, "0", 1, "0.00", "0.00", "余额 ¥0.00", ""},  // no "needs ¥0.00" for a price of 0
        {-5, "10.005", 1, "-0.05", "-0.05", "余额 ¥10.01", ""},
        {int64Max, "1", 1, "92233720368547758.07", "92233720368547758.07", "余额 ¥1.00",
         "余额不足，本次需要 ¥92233720368547758.07。"},
        {int64Max, "1", 2, "92233720368547758.07", std::nullopt, "余额 ¥1.00", ""},
        {int64Min, "1", 1, "-92233720368547758.08", "-92233720368547758.08", "余额 ¥1.00", ""},
        {150, "nan", 1, "1.50", "1.50", "", "余额不足，本次需要 ¥1.50。"},
        {150, "1e3", 1, "1.50", "1.50", "", "余额不足，本次需要 ¥1.50。"},
        {150, "-0.005", 1, "1.50", "1.50", "余额 ¥-0.01", "余额不足，本次需要 ¥1.50。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.balance + " " + std::to_string(c.fen.value_or(-1)));
        auto catalog = offer();
        catalog.unitPriceFen = c.fen ? std::optional<CatalogInteger>(*c.fen) : std::nullopt;
        catalog.balanceCny = c.balance;
        b.hold(catalog);
        b.page->setQuantity(c.quantity);
        EXPECT_EQ(b.page->unitPriceText(), c.unit);
        EXPECT_EQ(b.page->total(), c.total);
        EXPECT_EQ(b.page->balanceText(), c.balanceText);
        EXPECT_EQ(b.page->purchaseNote(), c.note);
    }
}

TEST(TemporaryPage, OrderRowsShowTheirPositionOnlyWhenItFits) {
    PageBench b;
    auto catalog = offer();
    // The position is item + 1 over quantity, as items count from 0, and it is left out for a
    // single item. In row d the addition would overflow, so there is no position; in row e
    // INT64_MIN + 1 fits and is printed.
    catalog.operations = std::vector<TemporaryCatalog::Operation>{
        order("a", "DELIVERED", 3, 0), order("b", "REVIEW", 3, 2), order("c", "SUBMITTED", 1, 0),
        order("d", "DELIVERED", 2, int64Max), order("e", "REFUNDED", int64Max, int64Min)};
    (*catalog.operations)[2].createdAt = "";
    b.hold(catalog);
    auto rows = b.page->orderRows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].position, "第 1 / 3 个");
    EXPECT_EQ(rows[1].position, "第 3 / 3 个");
    EXPECT_EQ(rows[1].status, "已退款 · 交付待核查");
    EXPECT_EQ(rows[2].position, "");
    EXPECT_EQ(rows[2].created, std::nullopt);
    EXPECT_EQ(rows[0].created, Date::fromUnixSeconds(1772353800));
    EXPECT_EQ(rows[3].position, "") << "item + 1 overflows: no position";
    EXPECT_EQ(rows[4].position, "第 -9223372036854775807 / 9223372036854775807 个");
}

TEST(TemporaryPage, TheListAndThePanelStandSideBySideFrom720Points) {
    struct Case {
        double width;
        std::optional<double> panel;
    };
    // The panel takes 39% of the width up to 320: 720 × 0.39 is 280.8, 820 gives 319.8, and 821
    // would give 320.19, so the cap applies. Below 720 there is no panel width at all.
    const Case cases[] = {{719, std::nullopt}, {720, 280.8}, {820, 319.8}, {821, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        auto panel = TemporaryProxyScreen::purchasePanelWidth(c.width);
        ASSERT_EQ(panel.has_value(), c.panel.has_value());
        if (panel) {
            EXPECT_NEAR(*panel, *c.panel, 1e-9);
        }
    }
}

TEST(TemporaryPage, RenewalIsOfferedOnlyAtAPriceTheServiceGave) {
    PageBench b;
    auto catalog = offer();
    catalog.leases = {b.usableLease("L1")};
    // Without a price from the service the page still has its fallback to show, but a renewal
    // costs money, so the fallback must not enable it. Use does not depend on the price and stays
    // available.
    catalog.unitPriceFen.reset();
    b.hold(catalog);
    ASSERT_TRUE(b.card("L1"));
    EXPECT_FALSE(b.card("L1")->inputs.canRenew) << "no renewal at the 150-fen fallback";
    EXPECT_TRUE(b.card("L1")->inputs.canUse);
    EXPECT_EQ(b.card("L1")->inputs.termHours, 6);
    catalog.unitPriceFen = CatalogInteger(0);
    b.hold(catalog);
    EXPECT_FALSE(b.card("L1")->inputs.canRenew);
    catalog.unitPriceFen = CatalogInteger(1500);
    b.hold(catalog);
    EXPECT_TRUE(b.card("L1")->inputs.canRenew);
    EXPECT_EQ(b.card("L1")->inputs.price, "15.00");
}

// ---- Purchase preparation ----

TEST(TemporaryPage, PreparationStopsAtTheFirstCheckThatFails) {
    struct Case {
        const char* what;
        std::function<void(PageBench&)> before;
        std::function<void(TemporaryCatalog&)> change;  // none: the fetch fails
        std::int64_t quantity;
        std::string message;
        std::size_t gets;
        std::optional<std::string> quoted;
    };
    auto keep = [](TemporaryCatalog&) {};
    // The rows follow the order of the checks: exit in use and guard line before any request, then
    // the fetch, supply, price, region and balance. Closed supply together with a missing price
    // reports supply, which fixes the order of those two. For 2 at INT64_MAX fen the product
    // overflows and counts as no quote rather than as a short balance.
    const std::vector<Case> cases{
        {"an exit in use", [](PageBench& b) { GuardStoreInspector(*b.store).setTemporaryLeaseID("L1"); }, keep, 1,
         "请先停止使用临时 IP，连接守护节点后再购买。", 0, std::nullopt},
        {"no guard line", nullptr, keep, 1, "请先在首页开启守护，再确认购买。", 0, std::nullopt},
        {"the fetch fails", nullptr, nullptr, 1, "购买服务暂时无法连接，点击购买可重试。", 1, std::nullopt},
        {"supply closed and no price", nullptr,
         [](TemporaryCatalog& c) {
             c.supplyConfigured = false;
             c.unitPriceFen.reset();
         },
         1, "供应暂未开放，请稍后重试。", 1, std::nullopt},
        {"no price", nullptr, [](TemporaryCatalog& c) { c.unitPriceFen.reset(); }, 1,
         "暂时无法确认报价，请刷新后重试。", 1, std::nullopt},
        {"a price of 0", nullptr, [](TemporaryCatalog& c) { c.unitPriceFen = CatalogInteger(0); }, 1,
         "暂时无法确认报价，请刷新后重试。", 1, std::nullopt},
        {"the chosen region gone",
         [](PageBench& b) { b.rig.memory.set(TemporaryProxyScreen::regionSetting, std::string("JP")); },
         [](TemporaryCatalog& c) {
             // For display the page falls back to the first region when the stored one is missing.
             // A purchase must not: JP was chosen, so quoting KR would sell an exit in another
             // country.
             c.purchaseRegions = std::vector<Region>{{"KR", "韩国"}};
         },
         1, "所选地区暂不可用，请重新选择。", 1, std::nullopt},
        {"no region at all", nullptr, [](TemporaryCatalog& c) { c.purchaseRegions.reset(); }, 1,
         "所选地区暂不可用，请重新选择。", 1, std::nullopt},
        {"7 at 150 fen from 10.00", nullptr, keep, 7, "余额不足，本次需要 ¥10.50。", 1, std::nullopt},
        {"a balance that does not read", nullptr, [](TemporaryCatalog& c) { c.balanceCny = "nan"; }, 1,
         "余额不足，本次需要 ¥1.50。", 1, std::nullopt},
        {"a total beyond 64 bits", nullptr, [](TemporaryCatalog& c) { c.unitPriceFen = CatalogInteger(int64Max); }, 2,
         "暂时无法确认报价，请刷新后重试。", 1, std::nullopt},
        {"6 at 150 fen from 10.00", nullptr, keep, 6, "", 1, "9.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's text decides whether the bench is connected, so rewording it would change the
        // setup. string_view compares the characters; two const char pointers would compare
        // addresses.
        PageBench b(std::string_view(c.what) != "no guard line");
        if (c.before) c.before(b);
        b.rig.settle();
        b.page->setQuantity(c.quantity);
        auto preparing = b.run(b.page->preparePurchase());
        EXPECT_TRUE(b.page->working() || preparing.isFinished());
        if (b.waiting()) {
            if (c.change) {
                auto catalog = offer();
                c.change(catalog);
                b.answer(reply(catalog));
            } else {
                b.fail(std::make_exception_ptr(GuardError::server("NETWORK")));
                EXPECT_EQ(b.page->errorText(), "暂时无法读取临时代理，请稍后重试。");
            }
        }
        EXPECT_TRUE(preparing.isFinished());
        EXPECT_FALSE(b.page->working());
        EXPECT_EQ(b.page->actionMessage(), c.message);
        // Zero GETs show that the first two checks refuse without asking the service. No row may
        // send a POST, because preparing a purchase must not buy.
        EXPECT_EQ(b.calls("GET"), c.gets);
        EXPECT_EQ(b.calls("POST"), 0u);
        if (c.quoted) {
            ASSERT_TRUE(b.page->purchaseQuote());
            EXPECT_EQ(b.page->purchaseQuote()->total, *c.quoted);
            EXPECT_EQ(b.page->purchaseQuote()->code, "KR");
            EXPECT_EQ(b.page->purchaseQuote()->region, "韩国");
            EXPECT_EQ(b.page->purchaseQuote()->quantity, c.quantity);
        } else {
            EXPECT_FALSE(b.page->purchaseQuote());
        }
    }
}

// A refresh already under way may carry a price from before a change, so quoting from it could
// show an outdated amount. The preparation lets it finish and sends a GET of its own: 2 × 200 fen
// gives 4.00, where the older answer would have given 3.00.
TEST(TemporaryPage, APreparationWaitsForARunningRefreshAndQuotesFromAFreshOne) {
    PageBench b;
    b.page->setQuantity(2);
    b.run(b.page->refresh());  // a poll's refresh, still out
    auto preparing = b.run(b.page->preparePurchase());
    EXPECT_EQ(b.calls("GET"), 1u) << "the running refresh is waited for, not joined";
    auto older = offer();
    b.answer(reply(older));
    EXPECT_FALSE(preparing.isFinished());
    ASSERT_EQ(b.calls("GET"), 2u) << "then the preparation fetches afresh";
    auto raised = offer();
    raised.unitPriceFen = CatalogInteger(200);
    b.answer(reply(raised));
    ASSERT_TRUE(preparing.isFinished());
    ASSERT_TRUE(b.page->purchaseQuote());
    EXPECT_EQ(b.page->purchaseQuote()->total, "4.00");
    EXPECT_EQ(b.page->purchaseQuote()->unitFen, 200);
}

// A quote is tied to the price and the session under which it was made. confirmPurchase() holds
// both against the present state before it sends anything, and a mismatch ends in a message and no
// POST, so the user has to prepare again at terms they have seen.
TEST(TemporaryPage, AConfirmationBuysNothingWhenThePriceOrTheContextMoved) {
    {
        // The sheet stays open while a poll brings another price.
        PageBench b;
        b.run(b.page->preparePurchase());
        b.answer(reply(offer()));
        ASSERT_TRUE(b.page->purchaseQuote());
        auto raised = offer();
        raised.unitPriceFen = CatalogInteger(180);
        b.hold(raised);
        b.page->confirmPurchase();
        b.rig.settle();
        EXPECT_FALSE(b.page->purchaseQuote());
        EXPECT_EQ(b.page->actionMessage(), "暂时无法确认报价，请刷新后重试。");
        EXPECT_EQ(b.calls("POST"), 0u);
        EXPECT_FALSE(b.page->working());
    }
    {
        PageBench b;
        b.run(b.page->preparePurchase());
        b.answer(reply(offer()));
        ASSERT_TRUE(b.page->purchaseQuote());
        GuardStoreInspector(*b.store).renewSession();
        b.page->confirmPurchase();
        b.rig.settle();
        EXPECT_EQ(b.page->actionMessage(), "账户或守护线路已变化，请重新确认购买。");
        EXPECT_EQ(b.calls("POST"), 0u);
    }
}

// The working flag covers two calls: the POST and the refresh that follows it, even when the POST
// failed. Clearing it after the POST would let another purchase start while the page still shows
// the old catalogue.
TEST(TemporaryPage, AConfirmedQuoteBuysThroughTheStoreAndShowsItsFailureAfterARefresh) {
    PageBench b;
    b.page->setQuantity(2);
    b.run(b.page->preparePurchase());
    b.answer(reply(offer()));
    ASSERT_TRUE(b.page->purchaseQuote());
    b.page->confirmPurchase();
    b.rig.settle();
    EXPECT_TRUE(b.page->working());
    EXPECT_EQ(b.page->actionMessage(), "正在处理…");
    EXPECT_FALSE(b.page->showsActionMessage()) << "the store's progress row speaks during a purchase";
    ASSERT_EQ(b.calls("POST"), 1u);
    const auto& post = *b.waiting();
    EXPECT_EQ(post.field("action"), "buy");
    EXPECT_EQ(post.field("quantity"), "2");
    EXPECT_EQ(post.field("region"), "KR");
    EXPECT_EQ(post.field("front"), "secret");
    EXPECT_FALSE(post.field("key").empty());
    b.fail(std::make_exception_ptr(GuardError::server("SUPPLY_EMPTY")));
    EXPECT_TRUE(b.page->working()) << "the refresh after the action runs";
    ASSERT_EQ(b.calls("GET"), 2u);
    b.answer(reply(offer()));
    EXPECT_FALSE(b.page->working());
    EXPECT_FALSE(b.page->actionMessage().empty());
    EXPECT_NE(b.page->actionMessage(), "正在处理…");
    EXPECT_TRUE(b.page->showsActionMessage());
}

// ---- Page tasks ----

TEST(TemporaryPage, OnAppearTheSavedCatalogueShowsAndIsFetchedOnlyWhenNotEnough) {
    struct Case {
        const char* what;
        std::function<void(PageBench&)> save;
        bool shownAtOnce;
        std::size_t gets;
    };
    // A saved catalogue is enough when its usable lease has its credentials. Without them the
    // lease still shows while a GET is sent for the rest. With no leases, no record or one that
    // does not decode, nothing shows until the answer arrives.
    const std::vector<Case> cases{
        {"usable leases with credentials",
         [](PageBench& b) {
             auto c = offer();
             c.leases = {b.usableLease("L1")};
             b.cache(c);
         },
         true, 0},
        {"a usable lease without credentials",
         [](PageBench& b) {
             auto c = offer();
             c.leases = {b.usableLease("L1")};
             c.leases[0].connection.reset();
             b.cache(c);
         },
         true, 1},
        {"no leases", [](PageBench& b) { b.cache(offer()); }, false, 1},
        {"nothing saved", [](PageBench&) {}, false, 1},
        {"a record that does not decode",
         [](PageBench& b) {
             // The record is valid JSON and names the right owner but has no catalogue in it, so
             // decoding fails; the page treats that like nothing saved and fetches.
             SecureStore::write(toBytes(R"({"owner":"user@example.com"})"), LocalTemporaryCatalog::vaultRecord,
                                b.rig.vaultFolder);
         },
         false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageBench b;
        c.save(b);
        b.page->appear();
        b.rig.settle();
        EXPECT_EQ(b.page->catalog().has_value(), c.shownAtOnce);
        EXPECT_EQ(b.calls("GET"), c.gets);
        EXPECT_EQ(b.page->loading(), c.gets > 0);
        if (c.gets) {
            auto fresh = offer();
            fresh.leases = {b.usableLease("fresh")};
            b.answer(reply(fresh));
            ASSERT_TRUE(b.page->catalog());
            EXPECT_EQ(b.page->catalog()->leases.at(0).id, "fresh");
            EXPECT_FALSE(b.page->errorText());
            auto saved = b.store->savedTemporaryCatalog();
            ASSERT_TRUE(saved) << "the listing rewrote the record";
            EXPECT_EQ(saved->leases.at(0).id, "fresh");
        }
        // Sixty seconds would hold 15 poll intervals of 4 seconds, so a poll started without a
        // pending order would show in the count.
        b.rig.advance(60s);
        EXPECT_EQ(b.calls("GET"), c.gets) << "nothing pending: no poll";
    }
}

TEST(TemporaryPage, ThePagePollsEvery4SecondsWhileAnOrderIsPendingAndStopsWhenItCloses) {
    PageBench b;
    auto c = offer();
    c.leases = {b.usableLease("L1")};
    // o1 is pending and o2 is closed: one open order is enough to keep the poll going. The saved
    // lease is usable, so appearing sends nothing itself and the GETs counted below come from the
    // poll, the first after a full interval.
    c.operations = std::vector<TemporaryCatalog::Operation>{order("o1", "SUBMITTED"), order("o2", "DELIVERED")};
    b.cache(c);
    b.page->appear();
    b.rig.settle();
    EXPECT_TRUE(b.page->pending());
    EXPECT_EQ(b.calls("GET"), 0u);
    b.rig.advance(3999ms);
    EXPECT_EQ(b.calls("GET"), 0u);
    b.rig.advance(1ms);
    ASSERT_EQ(b.calls("GET"), 1u);
    auto reserved = c;
    (*reserved.operations)[0].state = "RESERVED";
    b.answer(reply(reserved));
    b.rig.advance(4s);
    ASSERT_EQ(b.calls("GET"), 2u);
    auto settled = c;
    (*settled.operations)[0].state = "reserved";  // not the service's RESERVED: settled as far as the page knows
    b.answer(reply(settled));
    EXPECT_FALSE(b.page->pending());
    b.rig.advance(20s);
    EXPECT_EQ(b.calls("GET"), 2u) << "no order pending: the poll ended";

    // The store's purchase flag alone keeps it polling; closing the page ends the poll and its fetch.
    GuardStoreInspector(*b.store).setPurchaseInProgress(true);
    // The poll ended with the last pending order, so the page is closed and opened again to start
    // one. The count of 3 after 4 seconds also shows that reappearing fetched nothing by itself.
    b.page->disappear();
    b.page->appear();
    b.rig.settle();
    b.rig.advance(4s);
    ASSERT_EQ(b.calls("GET"), 3u);
    b.page->disappear();
    b.rig.settle();
    // Cancellation has to end the call and the loading flag without becoming errorText, or a
    // reopened page would show a failure that did not happen.
    EXPECT_FALSE(b.waiting()) << "the poll's fetch is cancelled with the page";
    EXPECT_FALSE(b.page->loading());
    EXPECT_FALSE(b.page->errorText()) << "a cancelled fetch shows no failure";
    b.rig.advance(20s);
    EXPECT_EQ(b.calls("GET"), 3u);
    GuardStoreInspector(*b.store).setPurchaseInProgress(false);
}

// ---- Lease actions ----

TEST(TemporaryPage, WhileARemovalRunsItsLeaseCannotBeUsedRenewedOrRemovedAgain) {
    PageBench b;
    auto c = offer();
    c.leases = {b.usableLease("L1"), b.usableLease("L2")};
    b.hold(c);
    b.page->askRemoval("L1");
    ASSERT_TRUE(b.page->removing());
    b.page->confirmRemoval();
    b.rig.settle();
    EXPECT_FALSE(b.page->removing());
    ASSERT_EQ(b.calls("DELETE"), 1u);
    EXPECT_EQ(b.waiting()->body, (StoreAPI::Pairs{{"id", "L1"}}));

    b.rig.advance(1s);
    EXPECT_FALSE(b.card("L1")->inputs.canUse);
    EXPECT_FALSE(b.card("L1")->inputs.canRenew);
    EXPECT_FALSE(b.card("L1")->inputs.canRemove);
    EXPECT_TRUE(b.card("L2")->inputs.canUse);
    EXPECT_TRUE(b.card("L2")->inputs.canRenew);
    // The refusal happens in the page itself: it does not become working, and the core sees no
    // select, even two seconds later. Asking for removal again opens no second question, so the
    // count of DELETEs stays at 1.
    b.page->use("L1");
    EXPECT_FALSE(b.page->working()) << "a use of a lease being deleted is refused";
    b.page->askRemoval("L1");
    EXPECT_FALSE(b.page->removing());
    b.rig.advance(2s);
    EXPECT_EQ(b.rig.core->count(Command::select), 0u);
    EXPECT_EQ(b.calls("DELETE"), 1u);

    b.answer(toBytes(R"({"success":true})"));
    ASSERT_EQ(b.calls("GET"), 2u);
    auto after = offer();
    after.leases = {b.usableLease("L2")};
    b.answer(reply(after));
    EXPECT_FALSE(b.card("L1"));
    EXPECT_TRUE(b.card("L2"));
    EXPECT_FALSE(b.page->errorText());

    // A failed deletion keeps the card, usable again, and says so.
    b.page->askRemoval("L2");
    b.page->confirmRemoval();
    b.rig.settle();
    // A failed DELETE sends no refresh, so the GETs stay at 2. The block on L2 has to be lifted
    // all the same, or its card would stay without actions although the lease may still exist.
    b.fail(std::make_exception_ptr(GuardError::server("NETWORK")));
    EXPECT_EQ(b.page->errorText(), "删除未确认，请刷新查看。");
    ASSERT_TRUE(b.card("L2"));
    EXPECT_TRUE(b.card("L2")->inputs.canUse);
    EXPECT_EQ(b.calls("GET"), 2u);
}

// working is one flag for the whole page, and feedbackLease says where the current outcome
// belongs: a lease's id puts it on that card, none puts it in the panel. An action that arrives
// while the flag is up is dropped, not queued, so its lease must not take over the feedback.
TEST(TemporaryPage, PerformRunsOneActionAtATimeAndShowsItsOutcomeOnTheLeasesCard) {
    PageBench b;
    auto c = offer();
    c.leases = {b.usableLease("L1"), b.usableLease("L2")};
    b.hold(c);
    // Not in the store's cache under this account's name: the store refuses the use.
    LocalTemporaryCatalog::save(offer(), owner, b.rig.vaultFolder);
    b.page->use("L1");
    EXPECT_EQ(b.page->feedbackLease(), "L1");
    b.page->use("L2");
    EXPECT_EQ(b.page->feedbackLease(), "L1") << "a second action while one runs is dropped";
    b.rig.settle();
    EXPECT_FALSE(b.page->working());
    EXPECT_NE(b.card("L1")->inputs.feedback, "");
    EXPECT_EQ(b.card("L2")->inputs.feedback, "");

    // A renewal shows in the panel, tells its notice, then refreshes.
    b.page->askRenewal("L2");
    ASSERT_TRUE(b.page->renewing());
    b.page->confirmRenewal();
    b.rig.settle();
    EXPECT_FALSE(b.page->renewing());
    // The renewal clears the feedback lease, so its progress text goes to the panel; unlike a
    // purchase's, it is shown there.
    EXPECT_FALSE(b.page->feedbackLease());
    EXPECT_EQ(b.page->actionMessage(), "正在处理…");
    EXPECT_TRUE(b.page->showsActionMessage());
    ASSERT_EQ(b.calls("POST"), 1u);
    EXPECT_EQ(b.waiting()->field("action"), "renew");
    EXPECT_EQ(b.waiting()->field("leaseId"), "L2");
    b.answer(toBytes(R"({"success":true})"));
    ASSERT_TRUE(b.store->notice());
    EXPECT_EQ(b.store->notice()->message, "续期申请已受理");
    // The progress text is cleared once the POST is accepted, because the notice carries the
    // outcome, yet working stays up until the refresh is answered.
    EXPECT_EQ(b.page->actionMessage(), "");
    EXPECT_TRUE(b.page->working());
    b.answer(reply(c));
    EXPECT_FALSE(b.page->working());
    // The page holds one feedback lease at a time, so the old failure on L1 is gone once another
    // action has run.
    EXPECT_EQ(b.card("L1")->inputs.feedback, "");
}

}  // namespace
}  // namespace tovek::storetest
