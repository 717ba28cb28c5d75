// The generated gateway labels against the b3sum tool (BLAKE3 as published, 64 bytes of output).

#include <gtest/gtest.h>

#include "GuardDomain/ControlAPI/ContractHash.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {
namespace {

// Checks ContractHash::label() against an independent BLAKE3 implementation, for generated seeds
// and two added by hand.
TEST(ContractNames, LabelsAreThoseOfB3sum) {
    if (netns::runCommand({"sh", "-c", "command -v b3sum"}).exitCode != 0) TOVEK_INTEGRATION_SKIP("b3sum is missing");
    auto seeds = ContractHash::seeds(*encoding::parseInternetDate("2027-01-31T20:00:00.000Z"), 77);
    // The empty seed and one of 64 characters cover input lengths that the generated seeds may not
    // have.
    seeds.push_back("");
    seeds.push_back(std::string(64, 'z'));
    for (const auto& seed : seeds) {
        std::string hex = netns::runChecked({"b3sum", "--length", "64", "--no-names"}, {.input = seed});
        ASSERT_GE(hex.size(), 128u) << hex;
        // 64 bytes are 128 hex digits, so the label is the first ten and the last ten, 118 to 127.
        EXPECT_EQ(ContractHash::label(seed), hex.substr(0, 10) + hex.substr(118, 10)) << seed;
    }
}

}  // namespace
}  // namespace tovek
