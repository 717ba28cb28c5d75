// The page as QML reads it, headless: the cards' countdown follows the clock without a new catalogue, and no lease
// credential is among the values handed to QML.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>

#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/TemporaryPageModel.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;

// Saves a catalogue with one lease ending in two seconds, opens the page model over it and reads
// the values QML would get, before and after the manual clock reaches that end. The record must be
// in the vault under the signed-in account before appear(), because the page then shows it without
// calling the service. settle() and advance() let the model's work run, so the card is read afresh
// after each.
TEST(TemporaryPageModel, CardsCountDownOnTheClockAndCarryNoCredentials) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    StoreRig rig;
    auto store = rig.make();
    GuardStoreInspector(*store).signIn("user@example.com");
    const Date now = Date::fromTimePoint(rig.clock->wallNow());
    TemporaryCatalog catalog;
    catalog.balanceCny = "10.00";
    catalog.unitPriceFen = CatalogInteger(150);
    catalog.leases = {lease("L1", now.adding(2))};
    LocalTemporaryCatalog::save(catalog, "user@example.com", rig.vaultFolder);

    TemporaryPageModel model(store, rig.runtime.executor(), &rig.memory, {}, rig.clock);
    int updates = 0;
    QObject::connect(&model, &TemporaryPageModel::updated, [&] { ++updates; });
    model.appear();
    rig.settle();
    EXPECT_GT(updates, 0);
    EXPECT_EQ(rig.api->temporaryCalls.size(), 0u) << "the saved lease carries its credentials";
    ASSERT_EQ(model.leases().size(), 1);
    auto card = model.leases().at(0).toMap();
    EXPECT_EQ(card["countdown"].toString(), "剩余 00:00:02");
    EXPECT_EQ(card["pill"].toString(), "可用");
    EXPECT_EQ(card["primaryTooltip"].toString(), "请先在首页开启守护");
    // Serialising the whole list makes the search cover every key and nested value, including ones
    // added to the card later.
    const QString everything = QString::fromUtf8(QJsonDocument::fromVariant(model.leases()).toJson());
    EXPECT_FALSE(everything.contains("lease-password-secret"));
    EXPECT_FALSE(everything.contains("lease-user"));

    // The clock now stands exactly on the lease's end, which already counts as ended.
    rig.advance(2s);
    card = model.leases().at(0).toMap();
    EXPECT_EQ(card["pill"].toString(), "已到期");
    EXPECT_EQ(card["countdown"].toString(), "已到期");
    EXPECT_EQ(card["primary"].toString(), "");
    EXPECT_EQ(model.balanceText(), "余额 ¥10.00");
    model.disappear();
}

}  // namespace
}  // namespace tovek::storetest
