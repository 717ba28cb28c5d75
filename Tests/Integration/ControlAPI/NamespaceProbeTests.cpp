// A gateway name that resolves nowhere, probed from a namespace with only loopback, fails as `dns`.

#include <gtest/gtest.h>

#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"

namespace tovek {
namespace {

TEST(NamespaceProbe, AnUnmappedNameFailsAsDNS) {
    TOVEK_REQUIRE_NETNS();
    netns::NetnsRun run;
    auto& alone = run.addNamespace("probe");
    auto result = alone.run({TOVEK_GATEWAY_PROBE_CLIENT_PATH, "0123456789abcdef0123.com"});
    ASSERT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(result.out, "dns\n");
}

}  // namespace
}  // namespace tovek
