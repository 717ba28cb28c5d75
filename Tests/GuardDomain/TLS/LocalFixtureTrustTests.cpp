// The one extra trust anchor: what install takes, for which host anchor() gives it, and that a refused install
// or a clear leaves nothing behind it should not.

#include <gtest/gtest.h>

#include <string>

#include "GuardDomain/TLS/FixtureCertificate.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "Support/ThrownCode.hpp"

namespace {

using tovek::Bytes;
using tovek::LocalFixtureTrust;
using tovek::testsupport::thrownCode;

class LocalFixtureTrustTest : public ::testing::Test {
protected:
    LocalFixtureTrust trust;
    const Bytes certificate = tovek::fixtures::fixtureCertificateDER();
};

TEST_F(LocalFixtureTrustTest, TheAnchorIsGivenOnlyForTheFixtureHostExactly) {
    ASSERT_GE(certificate.size(), LocalFixtureTrust::minimumBytes);
    EXPECT_EQ(trust.anchor(LocalFixtureTrust::hostname), std::nullopt);
    trust.install(certificate);
    EXPECT_EQ(trust.anchor(LocalFixtureTrust::hostname), certificate);
    for (const char* other : {"FIXTURE.tovek.invalid", "fixture.tovek.invalid.", "line.example", "192.168.0.239", ""}) {
        EXPECT_EQ(trust.anchor(other), std::nullopt) << other;
    }
    trust.clear();
    EXPECT_EQ(trust.anchor(LocalFixtureTrust::hostname), std::nullopt);
    trust.clear();  // harmless without an anchor
}

TEST_F(LocalFixtureTrustTest, OnlyOneWholeDERCertificateOfTheAllowedSizeIsInstalled) {
    const Bytes other = tovek::fixtures::fixtureCertificateDER("other");
    trust.install(other);
    Bytes trailing = certificate;
    trailing.push_back(0);
    const std::string pem = "-----BEGIN CERTIFICATE-----\n" + std::string(600, 'A') + "\n-----END CERTIFICATE-----\n";
    Bytes padded = certificate;
    padded.resize(LocalFixtureTrust::maximumBytes + 1, 0);
    const struct {
        const char* name;
        Bytes bytes;
    } refused[] = {
        {"127 bytes", Bytes(certificate.begin(), certificate.begin() + 127)},
        {"8,193 bytes", padded},
        {"a trailing byte", trailing},
        {"cut short", Bytes(certificate.begin(), certificate.end() - 1)},
        {"PEM text", Bytes(pem.begin(), pem.end())},
        {"no certificate", Bytes(400, 0x30)},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(thrownCode([&] { trust.install(row.bytes); }), "invalidProfile") << row.name;
        // The anchor installed before stays.
        EXPECT_EQ(trust.anchor(LocalFixtureTrust::hostname), other) << row.name;
    }
    trust.install(certificate);
    EXPECT_EQ(trust.anchor(LocalFixtureTrust::hostname), certificate);
}

}  // namespace
