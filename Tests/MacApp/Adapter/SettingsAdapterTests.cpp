// The settings family of the store's adapter headless: the rule bundle's receipt as properties, prepared from QML
// through the store (the scripted control API's rule preparation), told once it is stored.

#include <gtest/gtest.h>

#include "AdapterRig.hpp"

namespace tovek::adaptertest {
namespace {

TEST(SettingsAdapter, RulesPreparedFromTheViewShowTheirReceipt) {
    AdapterRig b;
    b.inspector.signIn("user@example.com");
    QObject* settings = b.family("settings");
    EXPECT_FALSE(settings->property("rulesReady").toBool());
    EXPECT_FALSE(settings->property("rulesPreparedAt").toDateTime().isValid());
    auto geo = AdapterRig::spy(settings, "rulesReady");
    b.invoke(settings, "prepareRules", Q_ARG(bool, true));
    ASSERT_EQ(b.rig.api->geoCalls.size(), 1u);
    EXPECT_TRUE(b.rig.api->geoCalls.front().refresh);
    b.rig.api->geoCalls.front().answer.resume(ControlAPI::PreparedGeo{storetest::receipt('d'), true});
    b.rig.settle();
    EXPECT_EQ(geo->count(), 1);
    EXPECT_TRUE(settings->property("rulesReady").toBool());
    EXPECT_EQ(settings->property("ruleDomains").toLongLong(), 120);
    EXPECT_EQ(settings->property("rulePrefixes").toLongLong(), 45);
    EXPECT_EQ(settings->property("rulesPreparedAt").toDateTime(),
              QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Date(1000).unixSeconds() * 1000), Qt::UTC));
}

}  // namespace
}  // namespace tovek::adaptertest
