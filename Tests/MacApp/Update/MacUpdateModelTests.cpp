#include <gtest/gtest.h>

#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Update/MacUpdateModel.hpp"

namespace tovek {
namespace {

// A fresh model shows nothing, offers nothing, is idle and cancellable, and reads nothing until asked.
TEST(MacUpdateModel, StartsIdleAndCancellable) {
    auto defaults = std::make_shared<MemoryDefaults>();
    MacUpdateModel model(defaults, toBytes("a test key"));
    EXPECT_FALSE(model.showDialog());
    EXPECT_FALSE(model.release());
    EXPECT_FALSE(model.progress());
    EXPECT_EQ(model.status(), "");
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(model.canCancel());
    EXPECT_FALSE(model.verified());
    EXPECT_FALSE(model.restartPending());
    EXPECT_EQ(model.verificationKey(), toBytes("a test key"));
    EXPECT_FALSE(MacUpdateModel(defaults).verificationKey()) << "the application passes none: the built-in key";
    std::vector<MacUpdateModel::Property> seen;
    model.addObserver([&](MacUpdateModel::Property p) { seen.push_back(p); });
    model.setShowDialog(true);
    EXPECT_TRUE(model.showDialog());
    EXPECT_EQ(seen, std::vector{MacUpdateModel::Property::showDialog});
}

// The snooze date: a stored date counts; a missing value or one of another kind is the distant past, so automatic
// checks are not held back.
TEST(MacUpdateModel, SnoozeDateOrTheDistantPast) {
    struct Row {
        const char* name;
        std::optional<DefaultsValue> stored;
        Date expected;
    };
    const Date later = Date::fromUnixSeconds(1'800'000'000);
    const std::vector<Row> table = {
        {"missing", std::nullopt, Date::distantPast()},
        {"a date", DefaultsValue(later), later},
        {"a number", DefaultsValue(1'800'000'000.0), Date::distantPast()},
        {"a text", DefaultsValue(std::string("2030-01-01T00:00:00Z")), Date::distantPast()},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        auto defaults = std::make_shared<MemoryDefaults>();
        if (row.stored) defaults->set(MacUpdateModel::snoozeKey, *row.stored);
        EXPECT_EQ(MacUpdateModel(defaults).snoozedUntil(), row.expected);
    }
    EXPECT_LT(Date::distantPast(), Date::fromUnixSeconds(0));
}

}  // namespace
}  // namespace tovek
