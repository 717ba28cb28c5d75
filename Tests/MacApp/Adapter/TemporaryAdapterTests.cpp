// The temporary-exit family of the store's adapter headless, on a store connected through "hk-1" (the real
// tunnel controller over the scripted core client): each invokable reaches the service (the scripted request log)
// or the core, the listing the store saves is what the family holds, `pending` follows the orders, and a failed
// action's text reaches the view while the lease password never does.

#include <gtest/gtest.h>

#include "AdapterRig.hpp"
#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "MacApp/Adapter/TemporaryAdapter.hpp"

namespace tovek::adaptertest {
namespace {

using controllertest::Command;
using storetest::lease;
using storetest::onLine;

// Drives the temporary-exit family as QML does, by invokables and properties, and checks three
// ends: the requests the service records, the commands the core receives and the values the view
// reads. A test starts on a TemporaryRig that is already signed in and connected, invokes an
// action, answers the newest request and reads properties after the rig has settled. Spies count
// change signals from their creation on, so their counts are running totals. The account below is
// used both to sign in and to save a catalogue on disk; the two must agree for the saved lease to
// be found.
const std::string owner = "user@example.com";
// The row test searches the lease model for this text. If the fixture's password changed and this
// did not, that search would pass without proving anything.
constexpr std::string_view password = "lease-password-secret";  // the lease fixture's

// The listing's reply: a catalogue of `leases` with order records in these states.
Bytes listing(const std::vector<TemporaryCatalog::Item>& leases, const std::vector<std::string>& states) {
    TemporaryCatalog catalog;
    catalog.balanceCny = "10.00";
    catalog.unitPriceFen = 990;
    catalog.termHours = 24;
    catalog.supplyConfigured = true;
    catalog.purchaseRegions = std::vector<TemporaryCatalog::Region>{{"HK", "香港"}};
    catalog.leases = leases;
    std::vector<TemporaryCatalog::Operation> operations;
    // Ids come from the position, so {"SUBMITTED", "DELIVERED"} gives o0 and o1. A later listing
    // with the same number of states therefore reads as the same orders moving on, not as new
    // ones.
    for (std::size_t i = 0; i < states.size(); ++i)
        operations.push_back({"o" + std::to_string(i), states[i], "2026-01-01T00:00:00.000Z", 1, 0, std::nullopt});
    catalog.operations = operations;
    boost::json::object envelope{{"success", true}};
    envelope["data"] = json::toValue(catalog);
    return toBytes(json::serialize(envelope));
}

// The base is built first, so `family` and the clock are ready for the member initialisers.
// `until` lies 3600 s after the rig clock's wall time, not the machine's, which keeps leases made
// with it current for as long as a test leaves that clock alone.
struct TemporaryRig : AdapterRig {
    QObject* temporary = family("temporary");
    Date until = Date::fromTimePoint(rig.clock->wallNow()).adding(3600);

    // Mode and selection are set before `toggle`, which connects with them, and the core's answers
    // are in place before it runs. The answers carry the opaque ID derived from the line, since
    // that and not "hk-1" is how the core names it.
    TemporaryRig() {
        inspector.setEndpoints({storetest::line("hk-1")});
        inspector.signIn(owner);
        store->setMode(RoutingMode::global);
        store->setSelection("hk-1");
        const std::string hk = GuardStore::opaqueID(storetest::line("hk-1"));
        rig.core->fallbacks[Command::status] = onLine(hk);
        rig.core->script(Command::start, onLine(hk));
        rig.run(store->toggle());
    }
    // Some tests end with a request open, as the purchase does. Failing it with a cancellation
    // lets whatever awaits it finish during `settle`, while the base rig still exists. Completed
    // answers are passed over because each may be resolved only once.
    ~TemporaryRig() {
        for (auto& call : rig.api->temporaryCalls)
            if (!call.answer.isCompleted()) call.answer.fail(rt::CancellationError());
        rig.settle();
    }
    // Needs at least one recorded request, since `back()` on an empty list is undefined; the tests
    // invoke an action first.
    storetest::ScriptedAPI::TemporaryCall& last() { return rig.api->temporaryCalls.back(); }
    // Settling may make the store send a follow-up request, and `last()` then means that one.
    // After a renewal is answered, for instance, the next `answer` goes to the listing.
    void answer(Bytes body) {
        last().answer.resume(std::move(body));
        rig.settle();
    }
    LeaseModel* leases() const { return temporary->property("leases").value<LeaseModel*>(); }
    OrderModel* orders() const { return temporary->property("orders").value<OrderModel*>(); }
};

TEST(TemporaryAdapter, EachActionReachesTheServiceAndAListingFollowsWhatChangesTheCatalogue) {
    struct Case {
        const char* what;
        std::function<void(TemporaryRig&)> call;
        std::string method;
        std::vector<std::pair<std::string, std::string>> fields;
        // False ends the case after the first request has been checked.
        bool listingFollows;
    };
    // The view passes the quantity as the int 2 and the service must get the text "2". A purchase
    // also carries a `front` field that the view does not supply.
    const std::vector<Case> cases{
        {"refresh", [](TemporaryRig& b) { b.invoke(b.temporary, "refresh"); }, "GET", {}, false},
        {"buy",
         [](TemporaryRig& b) { b.invoke(b.temporary, "buy", Q_ARG(int, 2), Q_ARG(QString, QStringLiteral("HK"))); },
         "POST",
         {{"action", "buy"}, {"quantity", "2"}, {"region", "HK"}, {"front", "secret"}},
         false},  // the purchase polls by itself: checked below
        {"renew",
         [](TemporaryRig& b) { b.invoke(b.temporary, "renew", Q_ARG(QString, QStringLiteral("L1"))); },
         "POST",
         {{"action", "renew"}, {"leaseId", "L1"}},
         true},
        {"remove",
         [](TemporaryRig& b) { b.invoke(b.temporary, "remove", Q_ARG(QString, QStringLiteral("L1"))); },
         "DELETE",
         {{"id", "L1"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case starts the request log at zero, so the counts 1 and 2 below
        // belong to this action alone.
        TemporaryRig b;
        c.call(b);
        ASSERT_EQ(b.rig.api->temporaryCalls.size(), 1u);
        EXPECT_EQ(b.last().method, c.method);
        for (const auto& [key, value] : c.fields)
            EXPECT_EQ(b.last().field(key), value) << key;
        if (!c.listingFollows) continue;
        EXPECT_TRUE(b.temporary->property("acting").toBool());
        b.answer(toBytes("{\"success\":true,\"data\":{}}"));
        EXPECT_FALSE(b.temporary->property("acting").toBool());
        ASSERT_EQ(b.rig.api->temporaryCalls.size(), 2u);
        EXPECT_EQ(b.last().method, "GET");
        EXPECT_TRUE(b.temporary->property("loading").toBool());
        // The action named L1 and the listing holds L2, so reading L2 shows that the model was
        // filled from the reply.
        b.answer(listing({lease("L2", b.until)}, {}));
        EXPECT_FALSE(b.temporary->property("loading").toBool());
        EXPECT_EQ(b.leases()->idAt(0), QStringLiteral("L2"));
    }
}

TEST(TemporaryAdapter, TheHeldCatalogueIsTheSavedListingAndPendingFollowsItsOrders) {
    TemporaryRig b;
    auto catalogue = AdapterRig::spy(b.temporary, "hasCatalogue");
    auto pending = AdapterRig::spy(b.temporary, "pending");
    EXPECT_FALSE(b.temporary->property("hasCatalogue").toBool());
    b.invoke(b.temporary, "refresh");
    // One submitted order out of two is enough to make the family pending.
    b.answer(listing({lease("L1", b.until)}, {"SUBMITTED", "DELIVERED"}));
    EXPECT_EQ(catalogue->count(), 1);
    EXPECT_TRUE(b.temporary->property("hasCatalogue").toBool());
    EXPECT_EQ(b.temporary->property("balanceCny").toString(), QStringLiteral("10.00"));
    EXPECT_EQ(b.temporary->property("unitPriceFen").toLongLong(), 990);
    EXPECT_EQ(b.temporary->property("termHours").toLongLong(), 24);
    const auto regions = b.temporary->property("regions").toList();
    ASSERT_EQ(regions.size(), 1);
    EXPECT_EQ(regions[0].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("香港"));
    EXPECT_EQ(pending->count(), 1);
    EXPECT_TRUE(b.temporary->property("pending").toBool()) << "an order is still submitted";

    // The rows: the lease as the store saved it (its purchase time filled in), the orders with their labels.
    LeaseModel* leases = b.leases();
    ASSERT_EQ(leases->rowCount(), 1);
    // Roles are looked up by name because their numbers are the model's own business.
    const auto roles = leases->roleNames();
    const QModelIndex row = leases->index(0);
    EXPECT_TRUE(leases->data(row, roles.key("usable")).toBool());
    EXPECT_TRUE(leases->data(row, roles.key("expiration")).toDateTime().isValid());
    EXPECT_TRUE(leases->data(row, roles.key("purchasedAt")).toDateTime().isValid());
    // Walking all declared roles covers a role added later without a change here.
    for (int role : roles.keys())
        EXPECT_FALSE(leases->data(row, role).toString().contains(QString::fromLatin1(password.data())))
            << roles.value(role).toStdString();
    OrderModel* orders = b.orders();
    ASSERT_EQ(orders->rowCount(), 2);
    // Row 1 is the delivered order. The expected label comes from `status()` itself, so rewording
    // it does not break the test.
    EXPECT_EQ(orders->data(orders->index(1), orders->roleNames().key("status")).toString(),
              QString::fromStdString(std::string(TemporaryCatalog::Operation{.state = "DELIVERED"}.status())));

    // The order settles: pending ends, told once; a listing that changes nothing tells nothing.
    b.invoke(b.temporary, "refresh");
    b.answer(listing({lease("L1", b.until)}, {"DELIVERED", "DELIVERED"}));
    EXPECT_FALSE(b.temporary->property("pending").toBool());
    EXPECT_EQ(pending->count(), 2);
    b.invoke(b.temporary, "refresh");
    b.answer(listing({lease("L1", b.until)}, {"DELIVERED", "DELIVERED"}));
    // Two, although `hasCatalogue` was true throughout: the second listing changed an order and
    // was told, the identical third was not.
    EXPECT_EQ(catalogue->count(), 2);
    EXPECT_EQ(pending->count(), 2);

    // A failed listing keeps what is shown and says why; the next success clears the line.
    b.invoke(b.temporary, "refresh");
    // A failure has no body, so it bypasses `answer` and must settle by itself.
    b.last().answer.fail(GuardError::server("HTTP_500"));
    b.rig.settle();
    EXPECT_FALSE(b.temporary->property("refreshError").toString().isEmpty());
    EXPECT_EQ(leases->rowCount(), 1);
    b.invoke(b.temporary, "refresh");
    b.answer(listing({lease("L1", b.until)}, {}));
    EXPECT_EQ(b.temporary->property("refreshError").toString(), QString());
}

TEST(TemporaryAdapter, UsingALeaseShowsTheExitInUseAndARefusalShowsItsText) {
    TemporaryRig b;
    // Nothing saved for the lease: the store refuses, the view reads why.
    auto actionError = AdapterRig::spy(b.temporary, "actionError");
    b.invoke(b.temporary, "use", Q_ARG(QString, QStringLiteral("L1")));
    EXPECT_EQ(actionError->count(), 1);
    EXPECT_TRUE(
        b.temporary->property("actionError").toString().contains(QStringLiteral("本机没有此 IP 的有效连接资料")))
        << b.temporary->property("actionError").toString().toStdString();
    // The refusal came before the core was asked to switch.
    EXPECT_EQ(b.rig.core->count(Command::select), 0u);

    TemporaryCatalog saved;
    saved.balanceCny = "1";
    saved.leases = {lease("L1", b.until)};
    // No listing is answered in this test, so the row shown after `loadSaved` can only come from
    // this save.
    LocalTemporaryCatalog::save(saved, owner, b.rig.vaultFolder);
    b.invoke(b.temporary, "loadSaved");
    EXPECT_EQ(b.leases()->rowCount(), 1);

    const std::string exit = GuardStore::temporaryCandidateID("L1");
    b.rig.core->script(Command::select, onLine(exit));
    // The status answer must move together with the selection; otherwise a later status would
    // still report the old line.
    b.rig.core->fallbacks[Command::status] = onLine(exit);
    // What a binding reads each time it is told: the last telling must already read the lease.
    QStringList told;
    QObject::connect(qobject_cast<TemporaryAdapter*>(b.temporary), &TemporaryAdapter::leaseChanged,
                     [&] { told.append(b.temporary->property("leaseID").toString()); });
    b.invoke(b.temporary, "use", Q_ARG(QString, QStringLiteral("L1")));
    EXPECT_EQ(b.rig.core->count(Command::select), 1u);
    ASSERT_FALSE(told.isEmpty());
    EXPECT_EQ(told.back(), QStringLiteral("L1"));
    EXPECT_EQ(b.temporary->property("leaseID").toString(), QStringLiteral("L1"));
    EXPECT_FALSE(b.temporary->property("exitLabel").toString().isEmpty());
    EXPECT_TRUE(b.temporary->property("connected").toBool());
    EXPECT_EQ(b.temporary->property("actionError").toString(), QString()) << "a success clears the line";

    // Leaving is a selection too: the core is scripted to go back to the catalogue line chosen in
    // the rig's constructor.
    const std::string hk = GuardStore::opaqueID(storetest::line("hk-1"));
    b.rig.core->script(Command::select, onLine(hk));
    b.rig.core->fallbacks[Command::status] = onLine(hk);
    b.invoke(b.temporary, "leave");
    EXPECT_EQ(b.temporary->property("leaseID").toString(), QString());
    EXPECT_FALSE(b.temporary->property("connected").toBool());
    EXPECT_TRUE(b.temporary->property("canOrder").toBool()) << "back on the catalogue line";
}

TEST(TemporaryAdapter, APurchaseStartedFromTheViewShowsTheStoresTextsAndIsPending) {
    TemporaryRig b;
    EXPECT_TRUE(b.temporary->property("canOrder").toBool());
    auto message = AdapterRig::spy(b.temporary, "purchaseMessage");
    // The request stays unanswered, so the checks below see the purchase in flight.
    b.invoke(b.temporary, "buy", Q_ARG(int, 1), Q_ARG(QString, QStringLiteral("HK")));
    EXPECT_TRUE(b.temporary->property("purchaseInProgress").toBool());
    EXPECT_TRUE(b.temporary->property("pending").toBool());
    // At least one, because the number of progress texts is not part of the rule; the last one
    // must equal the store's.
    EXPECT_GE(message->count(), 1);
    EXPECT_EQ(b.temporary->property("purchaseMessage").toString(),
              QString::fromStdString(b.store->temporaryPurchaseMessage()));
}

}  // namespace
}  // namespace tovek::adaptertest
