#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "GuardDomain/Usage/ProcessTrafficCharge.hpp"

using tovek::Decimal;
using tovek::ProcessTrafficCharge;

namespace {

// Exact floor and ceiling of count × 2.2 for small counts.
std::int64_t floorShare(std::int64_t count) { return count * 22 / 10; }
std::int64_t ceilShare(std::int64_t count) { return (count * 22 + 9) / 10; }

}  // namespace

TEST(ProcessTrafficCharge, SplitsTheBilledTotalWithinEachDirectionsShare) {
    for (std::int64_t up = 0; up < 30; ++up) {
        for (std::int64_t down = 0; down < 30; ++down) {
            auto billed = ProcessTrafficCharge::directions(up, down);
            const Decimal total = floorShare(up + down);
            EXPECT_EQ(billed.upload + billed.download, total) << up << "/" << down;
            EXPECT_GE(billed.upload, Decimal(floorShare(up))) << up << "/" << down;
            EXPECT_LE(billed.upload, Decimal(ceilShare(up))) << up << "/" << down;
            EXPECT_GE(billed.download, Decimal(floorShare(down))) << up << "/" << down;
            EXPECT_LE(billed.download, Decimal(ceilShare(down))) << up << "/" << down;
        }
    }
}

TEST(ProcessTrafficCharge, GivesTheLostByteToTheLargerRemainder) {
    struct Case {
        std::int64_t up, down;
        const char* billedUp;
        const char* billedDown;
    };
    const Case cases[] = {
        {5, 1, "11", "2"},                       // upload has no remainder; nothing is taken from it
        {1, 5, "2", "11"},  {3, 1, "6", "2"},    // 6.6 + 2.2 = 8.8 → 8: no byte lost
        {4, 1, "9", "2"},                        // 8.8 + 2.2 = 11: the download's .2 loses to the upload's .8
        {1, 4, "2", "9"},   {2, 2, "4", "4"},    // 4.4 + 4.4 = 8.8: no byte lost
        {3, 3, "6", "7"},                        // 6.6 + 6.6 = 13.2: tie, the download takes it
        {0, 0, "0", "0"},   {-7, 5, "0", "11"},  // negative counts count as 0
        {5, -7, "11", "0"},
    };
    for (const auto& c : cases) {
        auto billed = ProcessTrafficCharge::directions(c.up, c.down);
        EXPECT_EQ(billed.upload.text(), c.billedUp) << c.up << "/" << c.down;
        EXPECT_EQ(billed.download.text(), c.billedDown) << c.up << "/" << c.down;
    }
}

TEST(ProcessTrafficCharge, StaysExactBeyondSixtyFourBits) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    auto billed = ProcessTrafficCharge::directions(max, max);
    // (2^63 - 1) × 2.2 = 20291418481080506775.4 for each direction; the total
    // 40582836962161013550.8 floors to the sum of the floors.
    EXPECT_EQ(billed.upload.text(), "20291418481080506775");
    EXPECT_EQ(billed.download.text(), "20291418481080506775");
    auto lopsided = ProcessTrafficCharge::directions(max, 4);
    // 20291418481080506775.4 + 8.8 = 20291418481080506784.2: the upload's .4
    // loses to the download's .8.
    EXPECT_EQ(lopsided.upload.text(), "20291418481080506775");
    EXPECT_EQ(lopsided.download.text(), "9");
}
