#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

NodeEndpoint hysteriaLine() {
    NodeEndpoint node;
    node.id = "hk-1";
    node.name = "香港";
    node.host = "hk.example";
    node.port = 8443;
    node.transport = NodeTransport::hysteria2;
    node.credential = "pw/x\"y";
    node.parameters = {{"sni", "hk.example"}, {"path", "/a/b"}, {"alpn", "h3"}};
    return node;
}

Bytes makeProfile(const NodeEndpoint& node, RoutingMode mode, std::optional<std::string> geoVersion) {
    return GuardConfiguration::make(node, mode, mode == RoutingMode::rules, {"google.com"}, {}, {"10.0.0.0/8"},
                                    {"qq.com"}, geoVersion);
}

GuardError::Kind makeFailure(const std::function<Bytes()>& build) {
    try {
        build();
    } catch (const GuardError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "built";
    return GuardError::Kind::server;
}

TEST(GuardConfiguration, MakeWritesSortedKeysWithUnescapedSlashes) {
    auto bytes = makeProfile(hysteriaLine(), RoutingMode::rules, "abc");
    EXPECT_EQ(toString(bytes),
              R"({"mtu":9000,"peer":{"credential":"pw/x\"y","host":"hk.example",)"
              R"("options":{"alpn":"h3","path":"/a/b","sni":"hk.example"},"port":8443,"protocol":"hysteria2"},)"
              R"("route":{"directCIDRs":["10.0.0.0/8"],"directDomains":["qq.com"],"geoVersion":"abc","mode":"rules",)"
              R"("proxyKeywords":[],"proxySuffixes":["google.com"],"splitChina":true},"schema":1})");

    // The store decodes it back as the candidate's profile.
    auto profile = json::decode<TunnelProfile>(toString(bytes));
    EXPECT_EQ(profile.schema, 1);
    EXPECT_EQ(profile.mtu, 9000);
    EXPECT_EQ(profile.peer.protocol, "hysteria2");
    EXPECT_EQ(profile.peer.credential, "pw/x\"y");
    EXPECT_EQ(profile.peer.options, hysteriaLine().parameters);
    EXPECT_EQ(profile.route.geoVersion, "abc");
    EXPECT_FALSE(profile.peer.localGatewayPort);
}

TEST(GuardConfiguration, MakeTakesVLESSForEveryOtherLineAndKeepsTheRuleVersionAsGiven) {
    auto node = hysteriaLine();
    node.transport = NodeTransport::vless;
    node.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    node.parameters = {{"security", "reality"}, {"pbk", "k"}, {"flow", "xtls-rprx-vision"}, {"fp", "chrome"}};
    auto profile = json::decode<TunnelProfile>(toString(makeProfile(node, RoutingMode::global, std::nullopt)));
    EXPECT_EQ(profile.peer.protocol, "vless");
    EXPECT_EQ(profile.route.mode, "global");
    EXPECT_FALSE(profile.route.splitChina);
    EXPECT_FALSE(profile.route.geoVersion);
    auto global = json::decode<TunnelProfile>(toString(makeProfile(node, RoutingMode::global, "v1")));
    EXPECT_EQ(global.route.geoVersion, "v1");
}

TEST(GuardConfiguration, MakeRefusesLinesItMustNotRun) {
    const std::vector<std::tuple<const char*, std::function<void(NodeEndpoint&)>, GuardError::Kind>> cases{
        {"notice", [](NodeEndpoint& n) { n.host = "renew.invalid"; }, GuardError::Kind::invalidProfile},
        {"notice loopback", [](NodeEndpoint& n) { n.host = "127.0.0.1"; }, GuardError::Kind::invalidProfile},
        {"insecure", [](NodeEndpoint& n) { n.parameters["insecure"] = "1"; }, GuardError::Kind::invalidProfile},
        {"allowInsecure", [](NodeEndpoint& n) { n.parameters["allowInsecure"] = "1"; },
         GuardError::Kind::invalidProfile},
        {"allowInsecure true", [](NodeEndpoint& n) { n.parameters["allowInsecure"] = "True"; },
         GuardError::Kind::invalidProfile},
        {"obfuscation", [](NodeEndpoint& n) { n.parameters["obfs"] = "salamander"; },
         GuardError::Kind::unsupportedProtocol},
    };
    for (const auto& [what, change, kind] : cases) {
        auto node = hysteriaLine();
        change(node);
        EXPECT_EQ(makeFailure([&] { return makeProfile(node, RoutingMode::global, "v"); }), kind) << what;
    }
    EXPECT_EQ(makeFailure([] { return makeProfile(hysteriaLine(), RoutingMode::rules, std::nullopt); }),
              GuardError::Kind::missingRules);
    // "insecure=0" asks for nothing.
    auto node = hysteriaLine();
    node.parameters["insecure"] = "0";
    EXPECT_NO_THROW(makeProfile(node, RoutingMode::global, std::nullopt));
}

TEST(GuardConfiguration, TemporaryExitProfile) {
    const std::string gateway(temporaryGatewayHost);
    auto direct = GuardConfiguration::temporaryHTTP(HostContext(), gateway, std::nullopt, 3128, "u1", "p/w",
                                                    "198.51.100.4", RoutingMode::rules, "geo1");
    EXPECT_EQ(direct.peer.protocol, "http-connect");
    EXPECT_EQ(direct.peer.host, gateway);
    EXPECT_EQ(direct.peer.port, 3128);
    EXPECT_EQ(direct.peer.credential, "p/w");
    EXPECT_EQ(direct.peer.options,
              (std::map<std::string, std::string>{{"username", "u1"}, {"exitIP", "198.51.100.4"}}));
    EXPECT_EQ(direct.route.mode, "rules");
    EXPECT_TRUE(direct.route.splitChina);
    EXPECT_EQ(direct.route.geoVersion, "geo1");
    EXPECT_EQ(direct.mtu, 9000);
    EXPECT_EQ(direct.schema, 1);

    auto pinned = GuardConfiguration::temporaryHTTP(HostContext(), gateway, "2001:db8::5", 8443, "u1", "pw",
                                                    "198.51.100.4", RoutingMode::global, "geo1");
    EXPECT_EQ(pinned.peer.host, "2001:db8::5");
    EXPECT_EQ(pinned.route.mode, "global");
    EXPECT_FALSE(pinned.route.splitChina);
    EXPECT_FALSE(pinned.route.geoVersion);  // dropped in global mode
    EXPECT_NO_THROW(pinned.throughLocalGateway(40000));

    const auto failure = [&](std::string host, std::optional<std::string> connectionHost, RoutingMode mode,
                             std::optional<std::string> geo) {
        try {
            GuardConfiguration::temporaryHTTP(HostContext(), host, connectionHost, 3128, "u", "p", "198.51.100.4", mode,
                                              geo);
        } catch (const GuardError& error) {
            return error.kind();
        }
        ADD_FAILURE() << host << " " << connectionHost.value_or("-");
        return GuardError::Kind::server;
    };
    const auto invalid = GuardError::Kind::invalidProfile;
    EXPECT_EQ(failure("evil.example", std::nullopt, RoutingMode::global, std::nullopt), invalid);
    EXPECT_EQ(failure(gateway + ".evil.example", std::nullopt, RoutingMode::global, std::nullopt), invalid);
    EXPECT_EQ(failure("203.0.113.7", std::nullopt, RoutingMode::global, std::nullopt), invalid);
    EXPECT_EQ(failure(gateway, "gw2.example", RoutingMode::global, std::nullopt), invalid);
    EXPECT_EQ(failure(gateway, "", RoutingMode::global, std::nullopt), invalid);
    EXPECT_EQ(failure(gateway, "[2001:db8::5]", RoutingMode::global, std::nullopt), invalid);
    // Rules without a rule version could never run in the core; refused at once as make does.
    EXPECT_EQ(failure(gateway, std::nullopt, RoutingMode::rules, std::nullopt), GuardError::Kind::missingRules);
}

}  // namespace
}  // namespace tovek
