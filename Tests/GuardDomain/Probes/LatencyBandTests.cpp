#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GuardDomain/Probes/LatencyBand.hpp"

namespace tovek {
namespace {

TEST(LatencyBand, GradesRoundedMilliseconds) {
    struct Case {
        double milliseconds;
        LatencyBand band;
    };
    const Case cases[] = {
        {0.1, LatencyBand::green},
        {500.0, LatencyBand::green},
        {500.4, LatencyBand::green},
        {500.5, LatencyBand::yellow},
        {1000.0, LatencyBand::yellow},
        {1000.49, LatencyBand::yellow},
        {1000.5, LatencyBand::red},
        {5000.0, LatencyBand::red},
        {std::numeric_limits<double>::infinity(), LatencyBand::red},
        {std::numeric_limits<double>::quiet_NaN(), LatencyBand::red},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyLatency(c.milliseconds), c.band) << c.milliseconds;
    }
}

}  // namespace
}  // namespace tovek
