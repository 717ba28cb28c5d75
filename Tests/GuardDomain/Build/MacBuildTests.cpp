#include <gtest/gtest.h>

#include "GuardDomain/Build/MacBuild.hpp"

TEST(MacBuild, UserAgentCarriesVersionAndBuildNumber) {
    EXPECT_EQ(tovek::MacBuild::version, "0.1.43");
    EXPECT_EQ(tovek::MacBuild::code, 46);
    EXPECT_EQ(tovek::MacBuild::userAgent(), "Tovek-Mac/0.1.43 Native/46");
    EXPECT_EQ(&tovek::MacBuild::userAgent(), &tovek::MacBuild::userAgent());
    EXPECT_EQ(tovek::MacBuild::bundleID, "com.tovekvpn.native.mac");
}

TEST(MacBuild, AbiNamesTheTargetsReleaseArchive) {
#if defined(__aarch64__)
    EXPECT_EQ(tovek::MacBuild::abi, "arm64");
#else
    EXPECT_EQ(tovek::MacBuild::abi, "x86_64");
#endif
}
