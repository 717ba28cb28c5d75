// The temporary-exit endpoint through the real client against the fake service on loopback: the listing's query,
// an order's body, a refused order's code, and the listing's data read as the catalogue the store caches.

#include <gtest/gtest.h>

#include "ClientFixture.hpp"
#include "GuardDomain/Orders/TemporaryCatalog.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::clienttest {
namespace {

constexpr std::string_view path = "/api/client/v1/temporary-proxies";

// A lease as the service writes it; `port` as JSON text.
std::string catalogue(const std::string& port) {
    return R"({"balanceCny":"12.50","supplyConfigured":true,"termHours":6,)"
           R"("operations":[{"id":"o1","state":"DELIVERED","createdAt":"2026-03-01T08:30:00.000Z","quantity":1,)"
           R"("item":0,"leaseId":"L1","requestKey":"K-1"}],)"
           R"("leases":[{"id":"L1","region":"HK","state":"available","expiresAt":"2026-03-01T14:30:00.000Z",)"
           R"("exitIp":"203.0.113.9","purchasedAt":788918400.5,"connection":{"host":"tg.tovekvpn.com",)"
           R"("connectionHost":"192.0.2.7","port":)" +
           port + R"(,"username":"u","password":"p"}}]})";
}

TEST_F(ClientTest, TheTemporaryProxyEndpointCarriesOrdersAndAnswersTheCatalogue) {
    build("session-1");
    std::string port = "8080";
    gateway.script([&](const SeenRequest& request) {
        if (request.method == "GET") return envelope(catalogue(port));
        if (request.body.find("K-refused") != std::string::npos) return failure("TEMPORARY_SUPPLY_CLOSED");
        return envelope("{}");
    });

    Bytes body = run(api->request(std::string(path), "GET", std::nullopt, {{"localConnections", "1"}}));
    auto catalog = json::fromValue<TemporaryCatalog>(json::parse(toString(body)).as_object().at("data"));
    ASSERT_EQ(catalog.leases.size(), 1u);
    EXPECT_EQ(catalog.leases[0].connection->port.value, 8080);
    EXPECT_EQ(catalog.leases[0].purchasedAt, Date(788918400.5));
    EXPECT_EQ(catalog.leases[0].expiration(), TemporaryCatalog::timestamp("2026-03-01T14:30:00.000Z"));
    ASSERT_TRUE(catalog.operations);
    EXPECT_EQ(catalog.operations->at(0).status(), "已交付");

    run(api->request(std::string(path), "POST",
                     ControlAPI::Pairs{
                         {"action", "buy"}, {"key", "K-1"}, {"front", "secret"}, {"quantity", "1"}, {"region", "HK"}}));
    EXPECT_EQ(code(api->request(std::string(path), "POST", ControlAPI::Pairs{{"action", "buy"}, {"key", "K-refused"}})),
              "TEMPORARY_SUPPLY_CLOSED")
        << "a refusal in the envelope arrives as the thrown code";
    auto seen = gateway.apiRequests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/client/v1/temporary-proxies?localConnections=1");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(json::parse(seen[1].body),
              json::parse(R"({"action":"buy","key":"K-1","front":"secret","quantity":"1","region":"HK"})"));

    // The envelope is sound, the catalogue is not: a port the JSON layer alone would round.
    port = "8080.0";
    body = run(api->request(std::string(path), "GET", std::nullopt, {{"localConnections", "1"}}));
    EXPECT_THROW(json::fromValue<TemporaryCatalog>(json::parse(toString(body)).as_object().at("data")),
                 json::DecodeError);
}

}  // namespace
}  // namespace tovek::clienttest
