#include <gtest/gtest.h>

#include <string>

#include "GuardDomain/Catalog/Account.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

constexpr const char* bootstrapText = R"({
    "apiVersion": 1,
    "account": {"email": "li@example.com", "serviceBalanceCny": "12.50", "id": 7},
    "subscription": {"profileUrl": "https://sub.example/p/abc?t=1", "managed": true, "status": "ACTIVE",
                     "profileRevision": "r42"},
    "todayTraffic": {"usedBytes": "1073741824"},
    "freeTraffic": {"enabled": true, "eligible": false, "limitBytes": "536870912", "usedBytes": "0",
                    "remainingBytes": "536870912", "resetAt": "2026-03-02T00:00:00+08:00"},
    "routing": {"direct": ["cn"]},
    "nodes": [{"id": "ignored"}]
})";

TEST(AccountJSON, BootstrapReadsTheServiceRecord) {
    auto bootstrap = json::decode<Bootstrap>(bootstrapText);
    EXPECT_EQ(bootstrap.apiVersion, 1);
    EXPECT_EQ(bootstrap.account.email, "li@example.com");
    EXPECT_EQ(bootstrap.account.serviceBalanceCny, "12.50");
    EXPECT_EQ(bootstrap.subscription.profileUrl, "https://sub.example/p/abc?t=1");
    EXPECT_TRUE(bootstrap.subscription.managed);
    EXPECT_EQ(bootstrap.subscription.status, "ACTIVE");
    EXPECT_EQ(bootstrap.subscription.profileRevision, "r42");
    ASSERT_TRUE(bootstrap.todayTraffic);
    EXPECT_EQ(bootstrap.todayTraffic->usedBytes, "1073741824");
    ASSERT_TRUE(bootstrap.freeTraffic);
    EXPECT_EQ(bootstrap.freeTraffic->enabled, true);
    EXPECT_EQ(bootstrap.freeTraffic->eligible, false);
    EXPECT_EQ(bootstrap.freeTraffic->remainingBytes, "536870912");
    EXPECT_EQ(bootstrap.freeTraffic->resetAt, "2026-03-02T00:00:00+08:00");
}

TEST(AccountJSON, BootstrapNeedsOnlyWhatASignInCannotDoWithout) {
    auto minimal = json::decode<Bootstrap>(
        R"({"apiVersion":1,"account":{"email":"a@b.c"},"subscription":{"profileUrl":"https://s/p","managed":true}})");
    EXPECT_FALSE(minimal.account.serviceBalanceCny);
    EXPECT_FALSE(minimal.subscription.status);
    EXPECT_FALSE(minimal.todayTraffic);
    EXPECT_FALSE(minimal.freeTraffic);
    EXPECT_EQ(
        json::encode(minimal),
        R"({"apiVersion":1,"account":{"email":"a@b.c"},"subscription":{"profileUrl":"https://s/p","managed":true}})");

    const std::vector<std::pair<std::string, std::string>> failures{
        {R"({"account":{"email":"a"},"subscription":{"profileUrl":"u","managed":true}})", "apiVersion"},
        {R"({"apiVersion":1,"subscription":{"profileUrl":"u","managed":true}})", "account"},
        {R"({"apiVersion":1,"account":{},"subscription":{"profileUrl":"u","managed":true}})", "account.email"},
        {R"({"apiVersion":1,"account":{"email":"a"},"subscription":{"managed":true}})", "subscription.profileUrl"},
        {R"({"apiVersion":1,"account":{"email":"a"},"subscription":{"profileUrl":"u"}})", "subscription.managed"},
        {R"({"apiVersion":1,"account":{"email":"a"},"subscription":{"profileUrl":"u","managed":true},)"
         R"("todayTraffic":{"usedBytes":12}})",
         "todayTraffic.usedBytes"},
    };
    for (const auto& [text, path] : failures) {
        try {
            json::decode<Bootstrap>(text);
            ADD_FAILURE() << text;
        } catch (const json::DecodeError& error) {
            EXPECT_EQ(error.path(), path) << text;
        }
    }
}

TEST(AccountJSON, SnapshotRoundTripsWithTheFieldNames) {
    AccountSnapshot snapshot;
    snapshot.bootstrap = json::decode<Bootstrap>(bootstrapText);
    NodeEndpoint node;
    node.id = "hk-1";
    node.name = "香港 01";
    node.host = "hk.example";
    node.port = 443;
    node.transport = NodeTransport::hysteria2;
    node.credential = "pw";
    node.parameters = {{"sni", "hk.example"}};
    node.groupID = "asia";
    node.automatic = false;
    snapshot.endpoints = {node};

    auto text = json::encode(snapshot);
    EXPECT_NE(text.find(R"("endpoints":[{"id":"hk-1","name":"香港 01","host":"hk.example","port":443,)"
                        R"("transport":"hysteria2","credential":"pw","parameters":{"sni":"hk.example"},)"
                        R"("groupID":"asia","automatic":false}])"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("routing"), std::string::npos);  // members the service adds are not kept
    EXPECT_EQ(json::decode<AccountSnapshot>(text), snapshot);
}

TEST(AccountJSON, EnvelopeCarriesDataOrError) {
    auto ok = json::decode<APIEnvelope<Bootstrap>>(std::string(R"({"success":true,"data":)") + bootstrapText + "}");
    EXPECT_TRUE(ok.success);
    ASSERT_TRUE(ok.data);
    EXPECT_EQ(ok.data->account.email, "li@example.com");
    EXPECT_FALSE(ok.error);

    auto failed = json::decode<APIEnvelope<EmptyReply>>(
        R"({"success":false,"data":null,"error":{"code":"SESSION_EXPIRED","message":"登录已失效"}})");
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.data);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, "SESSION_EXPIRED");
    EXPECT_EQ(failed.error->message, "登录已失效");

    auto empty = json::decode<APIEnvelope<EmptyReply>>(R"({"success":true,"data":{}})");
    EXPECT_TRUE(empty.data);
    EXPECT_EQ(json::encode(empty), R"({"success":true,"data":{}})");

    EXPECT_THROW(json::decode<APIEnvelope<EmptyReply>>(R"({"data":{}})"), json::DecodeError);
    EXPECT_THROW(json::decode<APIEnvelope<EmptyReply>>(R"({"success":false,"error":{"code":"X"}})"), json::DecodeError);
    EXPECT_THROW(json::decode<APIEnvelope<Bootstrap>>(R"({"success":true,"data":{"apiVersion":1}})"),
                 json::DecodeError);
}

}  // namespace
}  // namespace tovek
