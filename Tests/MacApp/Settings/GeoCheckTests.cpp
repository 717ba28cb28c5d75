// The China rules page's check result against the store: it replaces `geo` only when nothing prepared rules
// while the slow check ran.

#include <gtest/gtest.h>

#include "MacApp/Store/StoreRig.hpp"

namespace tovek::storetest {
namespace {

TEST(GeoCheck, AResultReplacesTheReceiptOnlyWhenNoPreparationRanMeanwhile) {
    struct Case {
        const char* what;
        bool preparationFinishes;  // a preparation ends with receipt 'd' while the check runs
        bool preparationRuns;      // one is still current when the check's result arrives
        std::optional<GeoReceipt> found;
        bool applied;
    };
    const std::vector<Case> cases{
        {"nothing else happened, a bundle found", false, false, receipt('b'), true},
        {"nothing else happened, none usable", false, false, std::nullopt, true},
        {"a preparation finished, the stale receipt", true, false, receipt('a'), false},
        {"a preparation finished, none found", true, false, std::nullopt, false},
        {"a preparation is current", false, true, receipt('b'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        auto store = rig.make();
        GuardStoreInspector(*store).signIn("user@example.com");
        const auto heldAtStart = store->geo();  // the check begins
        rt::Task<bool> preparing;
        if (c.preparationFinishes || c.preparationRuns) {
            preparing = rt::spawn(rig.runtime.executor(), store->prepareGeo(true));
            rig.settle();
            ASSERT_EQ(rig.api->geoCalls.size(), 1u);
        }
        if (c.preparationFinishes) {
            rig.api->geoCalls.back().answer.resume(ControlAPI::PreparedGeo{receipt('d'), true});
            rig.settle();
            ASSERT_EQ(store->geo(), std::optional(receipt('d')));
        }
        EXPECT_EQ(store->adoptCheckedGeo(c.found, heldAtStart), c.applied);
        if (c.applied) {
            EXPECT_EQ(store->geo(), c.found);
        } else if (c.preparationFinishes) {
            EXPECT_EQ(store->geo(), std::optional(receipt('d'))) << "the new receipt stays";
        } else {
            EXPECT_EQ(store->geo(), heldAtStart);
        }
        if (c.preparationRuns) rig.api->geoCalls.back().answer.fail(rt::CancellationError());
        rig.stopRunning();
    }
}

}  // namespace
}  // namespace tovek::storetest
