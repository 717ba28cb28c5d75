// Release manifests: the JSON form, the canonical text against the service's own writer, and verification's
// steps with their codes. Manifests are signed by the fake service's key (OpenSSL).

#include <gtest/gtest.h>

#include <functional>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "ServiceSigning.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using controlservice::ReleaseManifest;
using controlservice::ServiceKey;
using testsupport::thrownCode;

constexpr const char* abi = "x86_64";
constexpr const char* gateway = "0123456789abcdef0123.com";
const Date now = *encoding::parseInternetDate("2026-12-27T08:00:00.000Z");

ReleaseManifest manifest() {
    ReleaseManifest m;
    m.abis = {"arm64", abi};
    m.version = "0.1.50";
    m.versionCode = 53;
    m.fileName = "TovekMac-0.1.50-native-x86_64.zip";
    m.sha256 = std::string(64, 'e');
    m.expectedBytes = 4096;
    m.url = std::string("https://") + gateway + "/api/client/v1/macos/releases/download?v=53&abi=x86_64";
    m.downloadOrigin = std::string("https://") + gateway;
    m.publishedAt = "2026-12-26T00:00:00Z";
    m.issuedAt = "2026-12-27T08:00:00.000Z";
    m.expiresAt = "2026-12-27T08:05:00.000Z";
    m.keyId = std::string(EntranceTrust::keyID);
    return m;
}

MacUpdateRelease decoded(const ReleaseManifest& m) { return json::decode<MacUpdateRelease>(controlservice::json(m)); }

TEST(MacUpdateRelease, JsonFormAndCanonicalTextAreTheServices) {
    ReleaseManifest m = manifest();
    m.signature = "sig";
    MacUpdateRelease release = decoded(m);
    EXPECT_EQ(release.versionCode, 53);
    EXPECT_EQ(release.bundleID, MacBuild::bundleID);
    EXPECT_EQ(json::encode(release), controlservice::json(m)) << "keys in their order, snake case";
    EXPECT_EQ(toString(release.canonical()), controlservice::canonicalText(m));

    m.url = std::string("https://") + gateway + ":443/api/client/v1/macos/releases/%64ownload?v=53&abi=x86_64";
    release = decoded(m);
    std::string text = toString(release.canonical());
    EXPECT_NE(text.find(std::string(R"("downloadUrl":")") + m.url + "\""), std::string::npos) << "as received";
    EXPECT_NE(text.find(std::string(R"("downloadOrigin":"https://)") + gateway + "\""), std::string::npos)
        << "443 is no port of the origin";
    EXPECT_EQ(urlOrigin("https://a.example:8443/x"), "https://a.example:8443");
    EXPECT_EQ(urlOrigin("/relative"), std::nullopt);
    release.url = "no url";
    EXPECT_EQ(thrownCode([&] { release.canonical(); }), "invalidProfile");
    EXPECT_THROW(json::decode<MacUpdateRelease>(R"({"platform":"macos"})"), json::DecodeError);
}

TEST(MacUpdateRelease, VerificationRunsItsStepsInOrder) {
    ServiceKey key;
    struct Row {
        const char* what;
        std::function<void(ReleaseManifest&)> change;
        std::string expected;
        bool resign = true;
    };
    auto none = [](ReleaseManifest&) {};
    const std::vector<Row> rows = {
        {"a valid manifest", none, "none"},
        {"another platform", [](ReleaseManifest& m) { m.platform = "windows"; }, "UPDATE_IDENTITY"},
        {"another bundle", [](ReleaseManifest& m) { m.bundleId = "com.other"; }, "UPDATE_IDENTITY"},
        {"another key id", [](ReleaseManifest& m) { m.keyId = "k"; }, "UPDATE_IDENTITY"},
        {"named channels only",
         [](ReleaseManifest& m) {
             m.channels = {"beta", "stable"};
         },
         "UPDATE_IDENTITY"},
        {"a second version channel",
         [](ReleaseManifest& m) {
             m.versionChannel = {"native", "qt"};
         },
         "UPDATE_IDENTITY"},
        {"another ABI only", [](ReleaseManifest& m) { m.abis = {"arm64"}; }, "UPDATE_IDENTITY"},
        {"a version of two numbers", [](ReleaseManifest& m) { m.version = "0.1"; }, "UPDATE_IDENTITY"},
        {"version code 0", [](ReleaseManifest& m) { m.versionCode = 0; }, "UPDATE_IDENTITY"},
        {"1,023 bytes", [](ReleaseManifest& m) { m.expectedBytes = 1023; }, "UPDATE_IDENTITY"},
        {"1,024 bytes", [](ReleaseManifest& m) { m.expectedBytes = 1024; }, "none"},
        {"1,073,741,824 bytes", [](ReleaseManifest& m) { m.expectedBytes = 1'073'741'824; }, "none"},
        {"1,073,741,825 bytes", [](ReleaseManifest& m) { m.expectedBytes = 1'073'741'825; }, "UPDATE_IDENTITY"},
        {"an upper-case digest", [](ReleaseManifest& m) { m.sha256 = std::string(64, 'E'); }, "UPDATE_IDENTITY"},
        {"another file name", [](ReleaseManifest& m) { m.fileName = "TovekMac-0.1.50-native-arm64.zip"; },
         "UPDATE_IDENTITY"},
        {"plain http", [](ReleaseManifest& m) { m.url.replace(0, 5, "http"); }, "UPDATE_IDENTITY"},
        {"port 443 written out", [](ReleaseManifest& m) { m.url.insert(std::string("https://").size() + 24, ":443"); },
         "none"},
        {"port 8443", [](ReleaseManifest& m) { m.url.insert(std::string("https://").size() + 24, ":8443"); },
         "UPDATE_IDENTITY"},
        {"a user name", [](ReleaseManifest& m) { m.url.insert(std::string("https://").size(), "me@"); },
         "UPDATE_IDENTITY"},
        {"a fragment", [](ReleaseManifest& m) { m.url += "#x"; }, "UPDATE_IDENTITY"},
        {"a host of another form",
         [](ReleaseManifest& m) {
             m.url = "https://example.com/api/client/v1/macos/releases/download?v=53&abi=x86_64";
         },
         "UPDATE_IDENTITY"},
        {"another path", [](ReleaseManifest& m) { m.url.replace(m.url.find("download"), 8, "latest"); },
         "UPDATE_IDENTITY"},
        {"the path percent-encoded", [](ReleaseManifest& m) { m.url.replace(m.url.find("download"), 1, "%64"); },
         "none"},
        {"the query items swapped",
         [](ReleaseManifest& m) { m.url.replace(m.url.find('?'), std::string::npos, "?abi=x86_64&v=53"); },
         "UPDATE_IDENTITY"},
        {"an extra query item", [](ReleaseManifest& m) { m.url += "&x=1"; }, "UPDATE_IDENTITY"},
        {"no query", [](ReleaseManifest& m) { m.url.erase(m.url.find('?')); }, "UPDATE_IDENTITY"},
        {"an issue time without fractional seconds", [](ReleaseManifest& m) { m.issuedAt = "2026-12-27T08:00:00Z"; },
         "UPDATE_EXPIRED"},
        {"issued exactly 60 s after now",
         [](ReleaseManifest& m) {
             m.issuedAt = "2026-12-27T08:01:00.000Z";
             m.expiresAt = "2026-12-27T08:06:00.000Z";
         },
         "none"},
        {"issued 61 s after now",
         [](ReleaseManifest& m) {
             m.issuedAt = "2026-12-27T08:01:01.000Z";
             m.expiresAt = "2026-12-27T08:06:00.000Z";
         },
         "UPDATE_EXPIRED"},
        {"expiring now",
         [](ReleaseManifest& m) {
             m.issuedAt = "2026-12-27T07:56:00.000Z";
             m.expiresAt = "2026-12-27T08:00:00.000Z";
         },
         "UPDATE_EXPIRED"},
        {"a window of 601 s around now",
         [](ReleaseManifest& m) {
             m.issuedAt = "2026-12-27T07:55:00.000Z";
             m.expiresAt = "2026-12-27T08:05:01.000Z";
         },
         "UPDATE_EXPIRED"},
        {"a signature that is no base64url", [](ReleaseManifest& m) { m.signature = "*"; }, "UPDATE_SIGNATURE", false},
        {"signed over the JSON form", [&](ReleaseManifest& m) { m.signature = key.sign(controlservice::json(m)); },
         "UPDATE_SIGNATURE", false},
        {"a changed force flag", [](ReleaseManifest& m) { m.force = true; }, "UPDATE_SIGNATURE", false},
    };
    for (const Row& row : rows) {
        ReleaseManifest m = manifest();
        m.signature = key.sign(controlservice::canonicalText(m));
        row.change(m);
        if (row.resign) {
            m.downloadOrigin = urlOrigin(m.url).value_or("");
            m.signature = key.sign(controlservice::canonicalText(m));
        }
        MacUpdateRelease release = decoded(m);
        EXPECT_EQ(thrownCode([&] { release.verify(now, abi, key.publicKey()); }), row.expected) << row.what;
    }
    ReleaseManifest m = manifest();
    m.signature = key.sign(controlservice::canonicalText(m));
    MacUpdateRelease release = decoded(m);
    EXPECT_EQ(thrownCode([&] { release.verify(now, abi); }), "UPDATE_SIGNATURE") << "the built-in key is not ours";
    EXPECT_EQ(thrownCode([&] { release.verify(now, abi, Bytes(31, 7)); }).substr(0, 6), "other:") << "a bad key";
}

TEST(MacUpdateRelease, NewerByBuildCodeAndThePromptRule) {
    MacUpdateRelease release;
    release.versionCode = MacBuild::code;
    EXPECT_FALSE(release.isNewer());
    release.versionCode = MacBuild::code + 1;
    EXPECT_TRUE(release.isNewer());
    EXPECT_TRUE(UpdatePromptPolicy::mayPrompt(false, now, now));
    EXPECT_FALSE(UpdatePromptPolicy::mayPrompt(false, now.adding(1), now));
    EXPECT_TRUE(UpdatePromptPolicy::mayPrompt(true, now.adding(1000), now));
}

}  // namespace
}  // namespace tovek
