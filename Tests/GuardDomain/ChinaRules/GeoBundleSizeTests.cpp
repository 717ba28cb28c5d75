#include <gtest/gtest.h>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"

namespace tovek {
namespace {

// The JSON reader bounds a tree by its heap per byte of text; a stored bundle of the shortest entries takes more
// per byte than a peer's document may, and must still read back whole up to the stored-size limit.
TEST(GeoBundleStore, ABundleOfTheShortestEntriesReadsBackAtTheSizeLimit) {
    GeoBundle bundle;
    for (int i = 0; i < 80'000; ++i) {
        bundle.prefixes.push_back({Bytes{1, 2, 3, 0}, 24});
    }
    // Each domain is {"type":0,"value":"c7"}, 24 bytes with its comma.
    std::size_t room = (GeoBundle::maxStoredBytes - bundle.encoded().size()) / 24 - 1'000;
    for (std::size_t i = 0; i < room; ++i) {
        bundle.domains.push_back({GeoBundle::keyword, "c" + std::to_string(i % 10)});
    }
    Bytes stored = bundle.encoded();
    ASSERT_LE(stored.size(), GeoBundle::maxStoredBytes);
    ASSERT_GT(stored.size(), GeoBundle::maxStoredBytes - 30'000);
    EXPECT_EQ(GeoBundle::decoded(stored), bundle);
}

}  // namespace
}  // namespace tovek
