#include <gtest/gtest.h>

#include <string>

#include "GuardDomain/Plan/SortedJSON.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

TunnelProfile profile() {
    TunnelProfile p;
    p.peer.protocol = "vless";
    p.peer.host = "hk.example";
    p.peer.port = 443;
    p.peer.credential = "6E2C3F5A-8B7D-4C1E-9F0A-1B2C3D4E5F60";
    p.peer.options = {{"security", "reality"}, {"pbk", "k/+"}};
    p.route.mode = "global";
    return p;
}

TEST(PlanJSON, PlanTravelsWithItsOwnKeysAndLeavesAbsentOptionalsOut) {
    TunnelPlan plan;
    plan.selectedID = "a";
    TunnelCandidate first{"a", std::nullopt, true, profile()};
    TunnelCandidate second{"b", "asia", false, profile()};
    second.profile.route.geoVersion = "d1g";
    second.profile.route.mode = "rules";
    second.profile.route.splitChina = true;
    second.profile.route.directCIDRs = {"10.0.0.0/8"};
    // The relay port is the core's own business and never travels.
    second.profile.peer.localGatewayPort = 4000;
    plan.candidates = {first, second};
    plan.policy.reconnect = ReconnectMode::lowestLatency;

    const std::string peer =
        R"("peer":{"protocol":"vless","host":"hk.example","port":443,"credential":"6E2C3F5A-8B7D-4C1E-9F0A-1B2C3D4E5F60",)"
        R"("options":{"pbk":"k/+","security":"reality"}})";
    const std::string expected =
        R"({"version":1,"selectedID":"a","candidates":[)"
        R"({"id":"a","automatic":true,"profile":{"schema":1,"mtu":9000,)" +
        peer +
        R"(,"route":{"mode":"global","splitChina":false,"proxySuffixes":[],"proxyKeywords":[],"directCIDRs":[],)"
        R"("directDomains":[]}}},)"
        R"({"id":"b","groupID":"asia","automatic":false,"profile":{"schema":1,"mtu":9000,)" +
        peer +
        R"(,"route":{"geoVersion":"d1g","mode":"rules","splitChina":true,"proxySuffixes":[],"proxyKeywords":[],)"
        R"("directCIDRs":["10.0.0.0/8"],"directDomains":[]}}}],)"
        R"("policy":{"reconnect":"lowestLatency"}})";
    EXPECT_EQ(json::encode(plan), expected);

    auto decoded = json::decode<TunnelPlan>(expected);
    second.profile.peer.localGatewayPort.reset();
    EXPECT_EQ(decoded.candidates[1], second);
    EXPECT_EQ(decoded.candidates[0], first);
    EXPECT_FALSE(decoded.validateInitialCandidate);

    plan.validateInitialCandidate = true;
    EXPECT_NE(json::encode(plan).find(R"("policy":{"reconnect":"lowestLatency"},"validateInitialCandidate":true})"),
              std::string::npos);
    EXPECT_EQ(json::decode<TunnelPlan>(json::encode(plan)).validateInitialCandidate, true);
}

TEST(PlanJSON, DecodingRefusesMissingAndMistypedFields) {
    const std::string good = json::encode(TunnelPlan{1, "a", {{"a", std::nullopt, true, profile()}}, {}, {}});
    EXPECT_NO_THROW(json::decode<TunnelPlan>(good));
    const std::vector<std::pair<std::string, std::string>> edits{
        {R"("selectedID":"a",)", ""},
        {R"("automatic":true,)", ""},
        {R"("port":443)", R"("port":"443")"},
        {R"("reconnect":"sameGroup")", R"("reconnect":"fastest")"},
        {R"("version":1)", R"("version":1.5)"},
        {R"("mode":"global",)", ""},
        {R"("options":{"pbk":"k/+","security":"reality"})", R"("options":{"pbk":1})"},
    };
    for (const auto& [from, to] : edits) {
        auto text = good;
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        EXPECT_THROW(json::decode<TunnelPlan>(text), json::DecodeError) << text;
    }
    // Unknown keys and null optionals are ignored.
    auto tolerant = good;
    tolerant.insert(1, R"("future":{"x":1},"validateInitialCandidate":null,)");
    EXPECT_EQ(json::decode<TunnelPlan>(tolerant), json::decode<TunnelPlan>(good));
}

TEST(PlanJSON, ProfileSchemaIsWrittenButNotRequired) {
    auto text = json::encode(profile());
    ASSERT_EQ(text.rfind(R"({"schema":1,"mtu":9000,)", 0), 0u) << text;
    text.replace(0, std::string(R"({"schema":1,)").size(), "{");
    EXPECT_EQ(json::decode<TunnelProfile>(text), profile());
    text.replace(0, std::string(R"({"mtu":9000,)").size(), "{");
    EXPECT_THROW(json::decode<TunnelProfile>(text), json::DecodeError);  // the MTU is not optional
}

TEST(PlanJSON, RouteComparesThroughItsSortedForm) {
    TunnelProfile::Route route;
    route.geoVersion = "abc";
    route.mode = "rules";
    route.splitChina = true;
    route.proxySuffixes = {"google.com"};
    route.directCIDRs = {"10.0.0.0/8", "fd00::/8"};
    EXPECT_EQ(route.canonicalJSON(),
              R"({"directCIDRs":["10.0.0.0/8","fd00::/8"],"directDomains":[],"geoVersion":"abc","mode":"rules",)"
              R"("proxyKeywords":[],"proxySuffixes":["google.com"],"splitChina":true})");
    auto withoutRules = route;
    withoutRules.geoVersion.reset();
    EXPECT_NE(withoutRules.canonicalJSON(), route.canonicalJSON());
    EXPECT_EQ(withoutRules.canonicalJSON().find("geoVersion"), std::string::npos);
}

TEST(SortedJSON, SortsEveryObjectByKeyBytesAndKeepsArrayOrder) {
    auto value = json::parse(R"({"b":[{"z":1,"a":null}],"B":"a/b","a":{"y":true,"x":-2.5},"é":"\u0001"})");
    EXPECT_EQ(sortedJSON(value), R"({"B":"a/b","a":{"x":-2.5,"y":true},"b":[{"a":null,"z":1}],"é":"\u0001"})");
}

}  // namespace
}  // namespace tovek
