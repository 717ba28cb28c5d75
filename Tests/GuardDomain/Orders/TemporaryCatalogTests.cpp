#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "GuardDomain/Orders/TemporaryCatalog.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"

using tovek::AppCredentialError;
using tovek::Date;
using tovek::LocalTemporaryCatalog;
using tovek::TemporaryCatalog;
namespace json = tovek::json;

namespace {

Date at(const char* text) { return *tovek::encoding::parseInternetDate(text); }

// A catalogue reply around `leases` and `operations`, both JSON array texts.
std::string catalogText(const std::string& leases, const std::string& extra = "") {
    return R"({"balanceCny":"12.50","supplyConfigured":true,"leases":)" + leases + extra + "}";
}

const std::string goodLease = R"({"id":"L1","region":"HK","state":"available","expiresAt":"2027-01-01T00:00:00.000Z",)"
                              R"("connection":{"host":"gw.example","port":8080,"username":"u","password":"p"}})";

TemporaryCatalog::Item lease(std::string id, std::string end, std::string state = "available") {
    TemporaryCatalog::Item item;
    item.id = std::move(id);
    item.region = "HK";
    item.state = std::move(state);
    item.expiresAt = std::move(end);
    item.exitIp = "203.0.113.9";
    item.connection =
        TemporaryCatalog::Connection{.host = "gw.example", .port = 8080, .username = "u", .password = "p"};
    return item;
}

std::vector<std::string> ids(const TemporaryCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& item : catalog.leases)
        out.push_back(item.id);
    return out;
}

}  // namespace

// Integer fields take only JSON integers that fit 64 signed bits; the JSON layer alone would take 2.0 and 1e2.
TEST(TemporaryCatalog, IntegersAreOnlySigned64BitJsonIntegers) {
    struct Case {
        const char* termHours;
        bool decodes;
    };
    const Case cases[] = {
        {"24", true},
        {"-3", true},
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"24.0", false},
        {"24.5", false},
        {"2.4e1", false},
        {"1e2", false},
        {"9223372036854775808", false},
        {"-9223372036854775809", false},
        {"18446744073709551615", false},
        {"\"24\"", false},
        {"true", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.termHours);
        const std::string text = catalogText("[]", std::string(R"(,"termHours":)") + c.termHours);
        if (c.decodes) {
            auto catalog = json::decode<TemporaryCatalog>(text);
            EXPECT_EQ(json::fromValue<std::int64_t>(json::parse(c.termHours)), catalog.termHours->value);
        } else {
            EXPECT_THROW(json::decode<TemporaryCatalog>(text), json::DecodeError);
        }
    }
    // The same rule holds in nested records: a port, an order's quantity and item.
    const char* nested[] = {
        R"([{"id":"L","region":"HK","state":"available","expiresAt":"x",)"
        R"("connection":{"host":"h","port":8080.0,"username":"u","password":"p"}}])",
    };
    for (const char* leases : nested)
        EXPECT_THROW(json::decode<TemporaryCatalog>(catalogText(leases)), json::DecodeError);
    for (const char* operation : {R"({"id":"o","state":"DELIVERED","createdAt":"t","quantity":1.0,"item":0})",
                                  R"({"id":"o","state":"DELIVERED","createdAt":"t","quantity":1,"item":1e0})"}) {
        SCOPED_TRACE(operation);
        EXPECT_THROW(
            json::decode<TemporaryCatalog>(catalogText("[]", std::string(R"(,"operations":[)") + operation + "]")),
            json::DecodeError);
    }
}

TEST(TemporaryCatalog, MalformedRepliesFailTheWholeCatalogue) {
    const std::string malformed[] = {
        R"({"supplyConfigured":true,"leases":[]})",                    // no balance
        R"({"balanceCny":"1","leases":[]})",                           // no supply flag
        R"({"balanceCny":"1","supplyConfigured":true})",               // no leases
        R"({"balanceCny":null,"supplyConfigured":true,"leases":[]})",  // null in a required field
        R"({"balanceCny":12.5,"supplyConfigured":true,"leases":[]})",  // balance as a number
        R"({"balanceCny":"1","supplyConfigured":"yes","leases":[]})",
        catalogText(R"([{"id":"L","region":"HK","state":"available"}])"),  // lease without its end
        catalogText(R"([{"id":"L","region":"HK","state":"available","expiresAt":"x","purchasedAt":"2026"}])"),
        catalogText(R"([{"id":"L","region":"HK","state":"available","expiresAt":"x",)"
                    R"("connection":{"host":"h","port":1,"username":"u"}}])"),  // no password
        catalogText("[]", R"(,"purchaseRegions":[{"code":"HK"}])"),
        catalogText("[]", R"(,"operations":[{"id":"o","state":"DELIVERED","quantity":1,"item":0}])"),
        "[]",
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::decode<TemporaryCatalog>(text), json::DecodeError);
    }
}

TEST(TemporaryCatalog, OptionalFieldsRoundTripWithoutKeys) {
    auto catalog = json::decode<TemporaryCatalog>(
        catalogText(R"([{"id":"L","region":"HK","state":"offline","expiresAt":"x","exitIp":null,"unknown":1}])"));
    EXPECT_FALSE(catalog.operations || catalog.purchaseRegions || catalog.unitPriceFen || catalog.termHours);
    EXPECT_FALSE(catalog.leases.at(0).exitIp);
    const std::string encoded = json::encode(catalog);
    for (const char* key : {"operations", "purchaseRegions", "unitPriceFen", "termHours", "exitIp", "connection",
                            "purchasedAt", "null"}) {
        EXPECT_EQ(encoded.find(key), std::string::npos) << key << " in " << encoded;
    }
    EXPECT_EQ(json::decode<TemporaryCatalog>(encoded), catalog);

    auto full = json::decode<TemporaryCatalog>(catalogText(
        "[" + goodLease + "]",
        R"(,"termHours":6,"unitPriceFen":900,"purchaseRegions":[{"code":"HK","name":"香港"}],)"
        R"("operations":[{"id":"o","state":"DELIVERED","createdAt":"t","quantity":2,"item":1,"leaseId":"L1"}])"));
    full.leases[0].purchasedAt = Date(788918400.25);
    EXPECT_EQ(json::decode<TemporaryCatalog>(json::encode(full)), full);
    EXPECT_NE(json::encode(full).find(R"("purchasedAt":788918400.25)"), std::string::npos);
}

TEST(TemporaryCatalog, OneTimestampReadingForEveryTextTime) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: does not parse
    };
    const Case cases[] = {
        {"2026-03-01T08:30:00.000Z", "2026-03-01T08:30:00.000Z"},
        {"2026-03-01T08:30:00.5Z", "2026-03-01T08:30:00.500Z"},
        {"2026-03-01T16:30:00.000+0800", "2026-03-01T08:30:00.000Z"},
        {"2026-03-01T16:30:00.000+08:00", "2026-03-01T08:30:00.000Z"},
        {"2026-03-01T08:30:00Z", nullptr},  // the service always writes fractional seconds
        {"2026-03-01 08:30:00.000Z", nullptr},
        {"2026-02-30T08:30:00.000Z", nullptr},
        {"2026-03-01T08:30:00.000", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = TemporaryCatalog::timestamp(c.text);
        ASSERT_EQ(parsed.has_value(), c.utc != nullptr);
        if (c.utc) {
            EXPECT_EQ(*parsed, at(c.utc));
        }
        // The lease's end and an order's creation read the same way.
        EXPECT_EQ(TemporaryCatalog::Item{.expiresAt = c.text}.expiration(), parsed);
    }
}

TEST(TemporaryCatalog, IssueTimeFromTheLeaseID) {
    // "c" + 8 base-36 digits of Unix milliseconds + 16 characters: 25 bytes.
    const std::string tail(16, 'x');
    struct Case {
        std::string id;
        std::optional<double> unixSeconds;
    };
    const Case cases[] = {
        {"c00000001" + tail, 0.001},
        {"c0000000a" + tail, 0.010},
        {"c0000000A" + tail, 0.010},
        {"czzzzzzzz" + tail, 2821109907.455},
        {"c-0000001" + tail, -0.001},
        {"c+0000001" + tail, 0.001},
        {"C00000001" + tail, std::nullopt},
        {"c00000001" + tail + "y", std::nullopt},
        {"c00000001" + tail.substr(1), std::nullopt},
        {"c0000_001" + tail, std::nullopt},
        {"c+-000001" + tail, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto issued = TemporaryCatalog::Item{.id = c.id}.issuedAt();
        ASSERT_EQ(issued.has_value(), c.unixSeconds.has_value());
        if (c.unixSeconds) {
            EXPECT_NEAR(issued->unixSeconds(), *c.unixSeconds, 1e-6);
        }
    }
}

TEST(TemporaryCatalog, ClearExpiredMarksEndedLeasesAndDropsCredentials) {
    const Date now = at("2026-06-01T00:00:00.000Z");
    TemporaryCatalog catalog;
    catalog.leases = {lease("live", "2026-06-01T00:00:00.001Z"), lease("ending", "2026-06-01T00:00:00.000Z"),
                      lease("garbled", "soon"), lease("offline", "2027-01-01T00:00:00.000Z", "offline"),
                      lease("odd", "2027-01-01T00:00:00.000Z", "Available")};
    catalog.clearExpired(now);
    const std::pair<const char*, bool> expected[] = {
        {"available", true}, {"expired", false}, {"expired", false}, {"offline", false}, {"Available", false}};
    ASSERT_EQ(ids(catalog), (std::vector<std::string>{"live", "ending", "garbled", "offline", "odd"}));
    for (std::size_t i = 0; i < catalog.leases.size(); ++i) {
        EXPECT_EQ(catalog.leases[i].state, expected[i].first) << i;
        EXPECT_EQ(catalog.leases[i].connection.has_value(), expected[i].second) << i;
    }
}

TEST(TemporaryCatalog, OrderByPurchaseTakesTheEarliestKnownTime) {
    const std::string issued = "c" + std::string("lbkz2ipc") + std::string(16, 'q');  // 2023-02-...
    TemporaryCatalog catalog;
    catalog.termHours = 24;
    catalog.operations = std::vector<TemporaryCatalog::Operation>{
        {.id = "1", .state = "DELIVERED", .createdAt = "2026-05-02T00:00:00.000Z", .leaseId = "delivered"},
        {.id = "2", .state = "DELIVERED", .createdAt = "2026-05-01T00:00:00.000Z", .leaseId = "delivered"},
        {.id = "3", .state = "delivered", .createdAt = "2026-01-01T00:00:00.000Z", .leaseId = "term"},
        {.id = "4", .state = "DELIVERED", .createdAt = "garbled", .leaseId = "term"},
        {.id = "5", .state = "DELIVERED", .createdAt = "2026-01-01T00:00:00.000Z"},
    };
    catalog.leases = {lease("term", "2026-05-10T00:00:00.000Z"),
                      lease("delivered", "2026-05-10T00:00:00.000Z"),
                      lease("previous", "2026-05-10T00:00:00.000Z"),
                      lease(issued, "2026-05-10T00:00:00.000Z"),
                      lease("nothing", "never"),
                      lease("b-tie", "2026-05-10T00:00:00.000Z"),
                      lease("a-tie", "2026-05-10T00:00:00.000Z")};
    catalog.leases[2].purchasedAt = at("2026-04-20T00:00:00.000Z");
    catalog.leases[5].purchasedAt = at("2026-05-03T00:00:00.000Z");
    catalog.leases[6].purchasedAt = at("2026-05-03T00:00:00.000Z");
    std::vector<TemporaryCatalog::Item> previous = {lease("previous", "x"), lease("previous", "x")};
    previous[0].purchasedAt = at("2026-04-15T00:00:00.000Z");
    previous[1].purchasedAt = at("2026-04-10T00:00:00.000Z");

    catalog.orderByPurchase(previous);

    EXPECT_EQ(ids(catalog),
              (std::vector<std::string>{"term", "a-tie", "b-tie", "delivered", "previous", issued, "nothing"}));
    EXPECT_EQ(catalog.leases[0].purchasedAt, at("2026-05-09T00:00:00.000Z"));  // end minus 24 hours
    EXPECT_EQ(catalog.leases[3].purchasedAt, at("2026-05-01T00:00:00.000Z"));
    EXPECT_EQ(catalog.leases[4].purchasedAt, at("2026-04-10T00:00:00.000Z"));
    EXPECT_EQ(catalog.leases[5].purchasedAt, TemporaryCatalog::Item{.id = issued}.issuedAt());
    EXPECT_FALSE(catalog.leases[6].purchasedAt);
}

TEST(TemporaryCatalog, TheTermFallbackIsCheckedArithmetic) {
    struct Case {
        std::optional<std::int64_t> termHours;
        std::optional<double> secondsBeforeEnd;  // none: no purchase time
    };
    const Case cases[] = {
        {std::nullopt, 21600},
        {24, 86400},
        {-1, -3600},
        {INT64_MAX / 3600, static_cast<double>(INT64_MAX / 3600 * 3600)},
        {INT64_MAX / 3600 + 1, std::nullopt},  // hours × 3600 overflows 64 bits
        {INT64_MIN, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.termHours ? std::to_string(*c.termHours) : "none");
        TemporaryCatalog catalog;
        if (c.termHours) catalog.termHours = *c.termHours;
        catalog.leases = {lease("a", "2026-05-10T00:00:00.000Z")};
        catalog.orderByPurchase({});
        const auto& purchased = catalog.leases[0].purchasedAt;
        ASSERT_EQ(purchased.has_value(), c.secondsBeforeEnd.has_value());
        if (purchased) {
            EXPECT_DOUBLE_EQ(at("2026-05-10T00:00:00.000Z").secondsSince(*purchased), *c.secondsBeforeEnd);
            EXPECT_NO_THROW(json::encode(catalog));
        }
    }
}

TEST(TemporaryCatalog, OrderStateLabels) {
    const std::pair<const char*, const char*> labels[] = {
        {"SUBMITTED", "交付中"},           {"RESERVED", "已受理"},  {"DELIVERED", "已交付"}, {"REFUNDED", "已退款"},
        {"REVIEW", "已退款 · 交付待核查"}, {"CANCELLED", "待确认"}, {"delivered", "待确认"},
    };
    for (auto [state, label] : labels)
        EXPECT_EQ(TemporaryCatalog::Operation{.state = state}.status(), label) << state;
}

// ---- The local cache ----

namespace {

struct ScratchVault {
    std::filesystem::path folder = [] {
        std::string name = "/tmp/tv-lease-XXXXXX";
        return std::filesystem::path(::mkdtemp(name.data())) / "vault";
    }();
    ~ScratchVault() { std::filesystem::remove_all(folder.parent_path()); }
    std::optional<tovek::Bytes> record() const {
        return tovek::SecureStore::read(LocalTemporaryCatalog::vaultRecord, folder);
    }
};

}  // namespace

TEST(LocalTemporaryCatalog, ReadsOnlyItsOwnersRecordAndWritesBackLostCredentialsOnce) {
    ScratchVault vault;
    const Date now = at("2026-06-01T00:00:00.000Z");
    TemporaryCatalog catalog;
    catalog.balanceCny = "3";
    catalog.leases = {lease("ended", "2026-05-01T00:00:00.000Z"), lease("live", "2026-07-01T00:00:00.000Z")};
    catalog.leases[0].purchasedAt = at("2026-04-30T00:00:00.000Z");
    catalog.leases[1].purchasedAt = at("2026-05-30T00:00:00.000Z");
    LocalTemporaryCatalog::save(catalog, "a@example.com", vault.folder);

    EXPECT_FALSE(LocalTemporaryCatalog::read("A@example.com", now, vault.folder));
    EXPECT_EQ(json::decode<LocalTemporaryCatalog::Envelope>(tovek::toString(*vault.record())).catalog, catalog);

    auto read = LocalTemporaryCatalog::read("a@example.com", now, vault.folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(ids(*read), (std::vector<std::string>{"live", "ended"}));  // newest purchase first
    EXPECT_EQ(read->leases[1].state, "expired");
    EXPECT_FALSE(read->leases[1].connection);
    auto stored = json::decode<LocalTemporaryCatalog::Envelope>(tovek::toString(*vault.record()));
    EXPECT_EQ(ids(stored.catalog), (std::vector<std::string>{"ended", "live"}));  // the stored order stays
    EXPECT_EQ(stored.catalog.leases[0].state, "expired");
    EXPECT_FALSE(stored.catalog.leases[0].connection);

    // Nothing more to lose: a second read writes nothing (a removed record stays removed).
    tovek::SecureStore::write(std::nullopt, LocalTemporaryCatalog::vaultRecord, vault.folder);
    LocalTemporaryCatalog::save(stored.catalog, "a@example.com", vault.folder);
    auto before = vault.record();
    EXPECT_TRUE(LocalTemporaryCatalog::read("a@example.com", now, vault.folder));
    EXPECT_EQ(vault.record(), before);

    LocalTemporaryCatalog::save(catalog, "b@example.com", vault.folder);
    EXPECT_FALSE(LocalTemporaryCatalog::read("a@example.com", now, vault.folder));
}

TEST(LocalTemporaryCatalog, ARecordThatIsNoEnvelopeThrowsAndStays) {
    ScratchVault vault;
    for (const char* text : {"not json", R"({"owner":"a@example.com"})", R"({"owner":"a@example.com","catalog":[]})"}) {
        SCOPED_TRACE(text);
        tovek::SecureStore::write(tovek::toBytes(text), LocalTemporaryCatalog::vaultRecord, vault.folder);
        EXPECT_THROW(LocalTemporaryCatalog::read("a@example.com", Date(), vault.folder), json::DecodeError);
        EXPECT_EQ(vault.record(), tovek::toBytes(text));
    }
}
