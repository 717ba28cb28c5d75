// Signed health documents: the contract host form, the canonical text against the service's own writer, and the
// sixteen checks of verification in their order. Documents are signed by the fake service's key (OpenSSL).

#include <gtest/gtest.h>

#include <functional>

#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "ServiceSigning.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using controlservice::HealthDocument;
using controlservice::ServiceKey;
using testsupport::thrownCode;

constexpr const char* host = "0123456789abcdef0123.com";
constexpr const char* sister = "fedcba9876543210fedc.xyz";
const std::string challenge(64, 'a');
const Date now = *encoding::parseInternetDate("2026-12-27T08:00:00.000Z");

HealthDocument document() {
    HealthDocument d;
    d.host = host;
    d.generation = 12;
    d.domains = {sister, std::string(sister) + "@cn"};
    d.eternalGeneration = 3;
    d.eternalDomains = {"@" + std::string(sister)};
    d.issuedAt = "2026-12-27T08:00:00.000Z";
    d.expiresAt = "2026-12-27T08:05:00.000Z";
    d.keyId = std::string(EntranceTrust::keyID);
    d.nonce = challenge;
    return d;
}

EntranceHealth decoded(const HealthDocument& d) { return json::decode<EntranceHealth>(controlservice::json(d)); }

TEST(EntranceTrust, ContractHostFormIsExact) {
    for (const char* good : {"0123456789abcdef0123.com", "aaaaaaaaaaaaaaaaaaaa.xyz", "00000000000000000000.shop",
                             "11111111111111111111.online", "22222222222222222222.live", "33333333333333333333.casa",
                             "44444444444444444444.best", "55555555555555555555.cam", "66666666666666666666.click"}) {
        EXPECT_TRUE(EntranceTrust::isContractHost(good)) << good;
    }
    for (const char* bad : {"A123456789abcdef0123.com", "0123456789abcdef012.com", "0123456789abcdef01234.com",
                            "0123456789abcdef0123.org", "0123456789abcdef0123.com.", "0123456789abcdef0123.COM",
                            "0123456789abcdef0123com", "g123456789abcdef0123.com", "", ".com"}) {
        EXPECT_FALSE(EntranceTrust::isContractHost(bad)) << bad;
    }
}

TEST(EntranceTrust, BuiltInSettingsHaveTheirForms) {
    EXPECT_EQ(EntranceTrust::publicKey.size(), 43u);
    EXPECT_EQ(EntranceTrust::keyID.size(), 39u);
    ASSERT_EQ(EntranceTrust::seeds().size(), 2u);
    for (const auto& seed : EntranceTrust::seeds())
        EXPECT_TRUE(EntranceTrust::isContractHost(seed)) << seed;
    EntranceTrust trust(std::nullopt, std::string(EntranceTrust::keyID));
    EXPECT_EQ(trust.key().size(), 32u);
    EXPECT_EQ(trust.key(), *EntranceTrust::decode64(EntranceTrust::publicKey));
    EXPECT_EQ(thrownCode([] { EntranceTrust(Bytes(31, 1), "k"); }).substr(0, 6), "other:");
}

TEST(EntranceHealth, CanonicalTextIsTheServicesText) {
    HealthDocument d = document();
    d.domains = {};
    d.eternalDomains = {};
    d.status = "o/k \"quoted\" \\ \x01\t\n 中";
    EntranceHealth health = decoded(d);
    EXPECT_EQ(toString(health.canonical(std::nullopt)), controlservice::canonicalText(d, std::nullopt));
    EXPECT_EQ(toString(health.canonical(challenge)), controlservice::canonicalText(d, challenge));
    std::string text = toString(health.canonical(std::nullopt));
    EXPECT_NE(text.find(R"("domains":[],"eternalGeneration":3,"eternalDomains":[])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status":"o/k \"quoted\" \\ \u0001\t\n 中")"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(R"({"contract":"tvring-domain-health-v3","host":")")) << text;
    EXPECT_EQ(text.find("nonce"), std::string::npos);
    EXPECT_TRUE(toString(health.canonical(challenge)).ends_with(R"(,"nonce":")" + challenge + "\"}"));
}

TEST(EntranceHealth, DecodingNeedsEveryMemberButTheNonce) {
    HealthDocument d = document();
    d.nonce.reset();
    EntranceHealth health = decoded(d);
    EXPECT_FALSE(health.nonce);
    EXPECT_EQ(json::encode(health), controlservice::json(d));
    EXPECT_THROW(json::decode<EntranceHealth>(R"({"host":"x"})"), json::DecodeError);
    EXPECT_THROW(json::decode<EntranceHealth>(R"({"host":"x","status":"ok","generation":"1","domains":[],)"
                                              R"("eternalGeneration":1,"eternalDomains":[],"issuedAt":"",)"
                                              R"("expiresAt":"","keyId":"","signature":""})"),
                 json::DecodeError);
    EXPECT_EQ(EntranceHealth::hostPart("a@b"), "a");
    EXPECT_EQ(EntranceHealth::hostPart("@@b@c"), "b");
    EXPECT_EQ(EntranceHealth::hostPart("@"), "");
    EXPECT_EQ(EntranceHealth::hostPart(""), "");
}

// Each row changes a valid document (re-signed unless told otherwise) and names the error verification ends in.
TEST(EntranceTrust, VerificationRunsItsChecksInOrder) {
    ServiceKey key;
    EntranceTrust trust(key.publicKey(), std::string(EntranceTrust::keyID));
    struct Row {
        const char* what;
        std::function<void(HealthDocument&)> change;
        std::string expected;
        std::string askedHost = host;
        std::optional<std::string> asked = challenge;
        bool resign = true;
        std::int64_t generationFloor = 12;
        std::int64_t eternalFloor = 3;
    };
    auto none = [](HealthDocument&) {};
    const std::string invalidResponse = "other: entrance failure: invalidResponse";
    const std::vector<Row> rows = {
        {"a valid answer to the challenge", none, "none"},
        {"a valid unchallenged document", [](HealthDocument& d) { d.nonce.reset(); }, "none", host, std::nullopt},
        {"an unchallenged document keeps an unsigned nonce", [](HealthDocument& d) { d.nonce = "x"; }, "none", host,
         std::nullopt},
        {"an asked host with an upper-case letter", none, "untrustedOrigin", "A123456789abcdef0123.com"},
        {"a document for another host, badly signed", [](HealthDocument& d) { d.host = sister; }, "untrustedOrigin",
         host, challenge, false},
        {"status other than ok", [](HealthDocument& d) { d.status = "OK"; }, invalidResponse},
        {"a negative generation", [](HealthDocument& d) { d.generation = -1; }, invalidResponse, host, challenge, true,
         -5},
        {"16 domains", [](HealthDocument& d) { d.domains.assign(16, sister); }, "none"},
        {"17 domains", [](HealthDocument& d) { d.domains.assign(17, sister); }, invalidResponse},
        {"17 eternal domains", [](HealthDocument& d) { d.eternalDomains.assign(17, sister); }, invalidResponse},
        {"an empty domain entry", [](HealthDocument& d) { d.domains.push_back(""); }, invalidResponse},
        {"an eternal domain of another form", [](HealthDocument& d) { d.eternalDomains = {"example.com"}; },
         invalidResponse},
        {"a challenge in upper case, echoed", [](HealthDocument& d) { d.nonce = std::string(64, 'A'); },
         "invalidHealth", host, std::string(64, 'A')},
        {"a challenge of 63 characters, echoed", [](HealthDocument& d) { d.nonce = std::string(63, 'a'); },
         "invalidHealth", host, std::string(63, 'a')},
        {"no echo", [](HealthDocument& d) { d.nonce.reset(); }, "invalidHealth"},
        {"another echo", [](HealthDocument& d) { d.nonce = std::string(64, 'b'); }, "invalidHealth"},
        {"another key id", [](HealthDocument& d) { d.keyId = "other"; }, "invalidHealth"},
        {"a signature that is no base64url", [](HealthDocument& d) { d.signature = "!!"; }, "invalidHealth", host,
         challenge, false},
        {"signed over v3, verified with a challenge",
         [&](HealthDocument& d) { d.signature = key.sign(controlservice::canonicalText(d, std::nullopt)); },
         "invalidHealth", host, challenge, false},
        {"signed over v4, verified without",
         [&](HealthDocument& d) { d.signature = key.sign(controlservice::canonicalText(d, challenge)); },
         "invalidHealth", host, std::nullopt, false},
        {"a bad signature on an expired document", [](HealthDocument& d) { d.expiresAt = "2026-12-27T07:59:00.000Z"; },
         "invalidHealth", host, challenge, false},
        {"an issue time without fractional seconds", [](HealthDocument& d) { d.issuedAt = "2026-12-27T08:00:00Z"; },
         invalidResponse},
        {"a window of exactly 600 s", [](HealthDocument& d) { d.expiresAt = "2026-12-27T08:10:00.000Z"; }, "none"},
        {"a window of 600.001 s", [](HealthDocument& d) { d.expiresAt = "2026-12-27T08:10:00.001Z"; }, invalidResponse},
        {"an expiry before the issue", [](HealthDocument& d) { d.expiresAt = "2026-12-27T07:59:59.000Z"; },
         invalidResponse},
        {"issued exactly 60 s after now",
         [](HealthDocument& d) {
             d.issuedAt = "2026-12-27T08:01:00.000Z";
             d.expiresAt = "2026-12-27T08:06:00.000Z";
         },
         "none"},
        {"issued 61 s after now, and not expired",
         [](HealthDocument& d) {
             d.issuedAt = "2026-12-27T08:01:01.000Z";
             d.expiresAt = "2026-12-27T08:06:00.000Z";
         },
         "healthNotYetValid"},
        {"expiring exactly now",
         [](HealthDocument& d) {
             d.issuedAt = "2026-12-27T07:58:00.000Z";
             d.expiresAt = "2026-12-27T08:00:00.000Z";
         },
         "expiredHealth"},
        {"a generation equal to the floor", none, "none"},
        {"a generation below the floor", none, "rollback", host, challenge, true, 13},
        {"an eternal generation below its floor", none, "rollback", host, challenge, true, 12, 4},
    };
    for (const Row& row : rows) {
        HealthDocument d = document();
        d.signature = key.sign(controlservice::canonicalText(d, row.asked));
        row.change(d);
        if (row.resign) d.signature = key.sign(controlservice::canonicalText(d, row.asked));
        EntranceHealth health = decoded(d);
        EXPECT_EQ(thrownCode([&] {
                      trust.verify(health, row.askedHost, now, row.generationFloor, row.eternalFloor, row.asked);
                  }),
                  row.expected)
            << row.what;
    }
}

}  // namespace
}  // namespace tovek
