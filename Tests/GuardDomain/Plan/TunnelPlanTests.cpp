#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"

namespace tovek {
namespace {

TunnelCandidate candidate(std::string id, std::optional<std::string> group = std::nullopt, bool automatic = true,
                          std::string protocol = "vless", std::string host = "", int port = 443) {
    TunnelCandidate c;
    c.id = id;
    c.groupID = std::move(group);
    c.automatic = automatic;
    c.profile.peer.protocol = std::move(protocol);
    c.profile.peer.host = host.empty() ? id + ".example" : std::move(host);
    c.profile.peer.port = port;
    c.profile.peer.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    c.profile.route.mode = "global";
    return c;
}

TunnelPlan plan(std::vector<TunnelCandidate> candidates, ReconnectMode reconnect = ReconnectMode::sameGroup) {
    TunnelPlan p;
    p.selectedID = candidates.empty() ? "" : candidates.front().id;
    p.candidates = std::move(candidates);
    p.policy.reconnect = reconnect;
    return p;
}

GuardError::Kind failureOf(const TunnelPlan& p) {
    try {
        p.validate();
    } catch (const GuardError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "validated";
    return GuardError::Kind::server;
}

TEST(TunnelCandidate, EndpointKeyLowersProtocolAndHost) {
    EXPECT_EQ(candidate("a", {}, true, "Hysteria2", "HK.Example.NET", 8443).endpointKey(),
              "hysteria2|hk.example.net|8443");
    EXPECT_EQ(candidate("a", {}, true, "vless", "2001:DB8::1", 443).endpointKey(), "vless|2001:db8::1|443");
}

TEST(TunnelPlan, ValidateAcceptsThePlanLimits) {
    std::vector<TunnelCandidate> many;
    for (int i = 0; i < 513; ++i) {
        many.push_back(candidate("c" + std::to_string(i)));
    }
    many.back().id = std::string(64, 'x');
    many.back().groupID = std::string(128, 'g');
    auto big = plan(many);
    big.selectedID = many.back().id;
    EXPECT_NO_THROW(big.validate());
    EXPECT_NO_THROW(plan({candidate("only")}).validate());
}

TEST(TunnelPlan, ValidateRefusesBrokenStructure) {
    const std::vector<std::pair<const char*, std::function<void(TunnelPlan&)>>> breakages{
        {"version 0", [](TunnelPlan& p) { p.version = 0; }},
        {"version 2", [](TunnelPlan& p) { p.version = 2; }},
        {"no candidates", [](TunnelPlan& p) { p.candidates.clear(); }},
        {"514 candidates",
         [](TunnelPlan& p) {
             for (int i = 0; p.candidates.size() < 514; ++i) {
                 p.candidates.push_back(candidate("more" + std::to_string(i)));
             }
         }},
        {"duplicate id", [](TunnelPlan& p) { p.candidates.push_back(candidate("a")); }},
        {"empty id", [](TunnelPlan& p) { p.candidates[1].id = ""; }},
        {"65-byte id", [](TunnelPlan& p) { p.candidates[1].id = std::string(65, 'x'); }},
        // 22 Chinese characters are 66 UTF-8 bytes: the limit counts bytes.
        {"long UTF-8 id",
         [](TunnelPlan& p) {
             std::string id;
             for (int i = 0; i < 22; ++i) {
                 id += "线";
             }
             p.candidates[1].id = id;
         }},
        {"129-byte group", [](TunnelPlan& p) { p.candidates[1].groupID = std::string(129, 'g'); }},
        {"unknown selection", [](TunnelPlan& p) { p.selectedID = "zzz"; }},
        {"empty selection", [](TunnelPlan& p) { p.selectedID = ""; }},
    };
    for (const auto& [what, breakIt] : breakages) {
        auto p = plan({candidate("a"), candidate("b", "g")});
        breakIt(p);
        EXPECT_EQ(failureOf(p), GuardError::Kind::invalidProfile) << what;
    }
}

TEST(TunnelPlan, CapabilityErrorsPassUnchangedAfterTheStructureChecks) {
    auto unsupported = candidate("b");
    unsupported.profile.peer.options["encryption"] = "mlkem768x25519plus";
    auto p = plan({candidate("a"), unsupported});
    try {
        p.validate();
        ADD_FAILURE() << "validated";
    } catch (const GuardError& error) {
        EXPECT_EQ(error, GuardError::unsupportedProtocol("VLESS encryption"));
    }
    // A plan that is broken in structure too reports the structure first.
    p.version = 2;
    EXPECT_EQ(failureOf(p), GuardError::Kind::invalidProfile);
}

class Alternatives : public ::testing::Test {
protected:
    // Candidates in plan order; a2 shares the server of a1, x1 is manual, h1 is in another group.
    TunnelPlan fixture(ReconnectMode mode) {
        return plan(
            {candidate("a1", "asia", true, "vless", "hk.example"), candidate("a2", "asia", true, "VLESS", "HK.example"),
             candidate("x1", "asia", false), candidate("a3", "asia"), candidate("h1", "eu"), candidate("n1"),
             candidate("a4", "asia", true, "hysteria2", "hk.example")},
            mode);
    }
    static std::vector<std::string> ids(const std::vector<TunnelCandidate>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) {
            out.push_back(c.id);
        }
        return out;
    }
};

TEST_F(Alternatives, OffNeverMoves) {
    EXPECT_TRUE(fixture(ReconnectMode::off).alternatives("a1", std::nullopt, "asia").empty());
}

TEST_F(Alternatives, LowestLatencyTakesEveryOtherAutomaticServerOnce) {
    auto p = fixture(ReconnectMode::lowestLatency);
    EXPECT_EQ(ids(p.alternatives("zz", std::nullopt, std::nullopt)),
              (std::vector<std::string>{"a1", "a3", "h1", "n1", "a4"}));
    // The failed server is not tried again under another id.
    EXPECT_EQ(ids(p.alternatives("a1", std::string("vless|hk.example|443"), std::nullopt)),
              (std::vector<std::string>{"a3", "h1", "n1", "a4"}));
}

TEST_F(Alternatives, SameGroupStaysInTheGroup) {
    auto p = fixture(ReconnectMode::sameGroup);
    EXPECT_EQ(ids(p.alternatives("a3", std::nullopt, "asia")), (std::vector<std::string>{"a1", "a4"}));
    EXPECT_EQ(ids(p.alternatives("a1", std::string("vless|hk.example|443"), "asia")),
              (std::vector<std::string>{"a3", "a4"}));
    EXPECT_EQ(ids(p.alternatives("h1", std::nullopt, "eu")), (std::vector<std::string>{}));
    EXPECT_TRUE(p.alternatives("n1", std::nullopt, std::nullopt).empty());
}

TEST(TunnelProfile, ThroughLocalGatewayOnlyForGateways) {
    auto gateway =
        candidate("t", std::string(TunnelCandidate::temporaryGroup), false, "http-connect", "203.0.113.7", 3128)
            .profile;
    auto relayed = gateway.throughLocalGateway(40123);
    EXPECT_EQ(relayed.peer.localGatewayPort, 40123);
    relayed.peer.localGatewayPort.reset();
    EXPECT_EQ(relayed, gateway);

    for (auto [protocol, port] :
         {std::pair{"http-connect", 0}, {"vless", 1080}, {"hysteria2", 1080}, {"HTTP-CONNECT", 1}}) {
        auto profile = gateway;
        profile.peer.protocol = protocol;
        try {
            profile.throughLocalGateway(static_cast<std::uint16_t>(port));
            ADD_FAILURE() << protocol << " " << port;
        } catch (const GuardError& error) {
            EXPECT_EQ(error.kind(), GuardError::Kind::invalidProfile);
        }
    }
}

}  // namespace
}  // namespace tovek
