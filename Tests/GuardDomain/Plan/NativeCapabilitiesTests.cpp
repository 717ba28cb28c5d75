#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/NativeCapabilities.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"

namespace tovek {
namespace {

// The feature the check refuses, or empty text when the profile can be run.
std::string refusal(const std::string& protocol, std::map<std::string, std::string> options) {
    TunnelProfile profile;
    profile.peer.protocol = protocol;
    profile.peer.host = "line.example";
    profile.peer.port = 443;
    profile.peer.options = std::move(options);
    try {
        NativeCapabilities::validate(profile);
        return {};
    } catch (const GuardError& error) {
        EXPECT_EQ(error.kind(), GuardError::Kind::unsupportedProtocol);
        return error.payload();
    }
}

TEST(NativeCapabilities, RunsWhatTheProtocolClientsImplement) {
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> runnable{
        {"vless", {}},
        {"vless", {{"security", "none"}, {"encryption", "none"}, {"type", "tcp"}}},
        {"vless", {{"security", "tls"}, {"sni", "a.example"}, {"fp", ""}, {"type", "raw"}}},
        {"vless", {{"security", "tls"}, {"fingerprint", "Native"}, {"fp", "none"}}},
        {"vless",
         {{"security", "reality"}, {"flow", "xtls-rprx-vision"}, {"fp", "chrome"}, {"pbk", "k"}, {"sid", "ab"}}},
        {"vless", {{"security", "reality"}, {"pqv", ""}, {"pinSHA256", ""}}},  // empty counts as absent
        {"vless", {{"flow", ""}, {"encryption", ""}}},
        {"hysteria2", {{"obfs", "none"}, {"sni", "a.example"}, {"security", "quic"}, {"fp", "chrome"}}},
        {"hysteria2", {{"obfs", ""}, {"mport", ""}}},
        {"http-connect", {{"username", "u"}, {"exitIP", "198.51.100.4"}, {"security", "odd"}}},
    };
    for (const auto& [protocol, options] : runnable) {
        EXPECT_EQ(refusal(protocol, options), "") << protocol << " " << options.size();
    }
}

TEST(NativeCapabilities, NamesTheMissingFeature) {
    const std::vector<std::tuple<std::string, std::map<std::string, std::string>, std::string>> refused{
        {"hysteria2", {{"obfs", "salamander"}, {"obfs-password", "x"}}, "Hysteria2 obfuscation"},
        {"hysteria2", {{"mport", "443,20000-30000"}}, "Hysteria2 port hopping"},
        {"hysteria2", {{"ports", "20000-30000"}}, "Hysteria2 port hopping"},
        {"hysteria2", {{"pinSHA256", "AB:CD"}}, "TLS pin constraint"},
        {"vless", {{"security", "tls"}, {"pcs", "abcd"}}, "TLS pin constraint"},
        {"vless", {{"security", "xtls"}}, "VLESS security"},
        {"vless", {{"security", "TLS"}}, "VLESS security"},
        {"vless", {{"type", "ws"}, {"path", "/ws"}}, "VLESS transport"},
        {"vless", {{"type", "grpc"}, {"security", "reality"}}, "VLESS transport"},
        {"vless", {{"encryption", "mlkem768x25519plus.native.0rtt.abc"}}, "VLESS encryption"},
        {"vless", {{"flow", "xtls-rprx-vision"}}, "Vision with platform TLS"},
        {"vless", {{"flow", "xtls-rprx-vision-udp443"}, {"security", "tls"}}, "Vision with platform TLS"},
        {"vless", {{"security", "tls"}, {"fp", "chrome"}}, "TLS fingerprint requires REALITY"},
        {"vless", {{"fingerprint", "firefox"}}, "TLS fingerprint requires REALITY"},
        {"vless", {{"security", "reality"}, {"pqv", "base64key"}}, "REALITY ML-DSA authentication"},
        // Any protocol other than the two named ones is run as VLESS, so it is checked as VLESS.
        {"VLESS", {{"security", "xtls"}}, "VLESS security"},
    };
    for (const auto& [protocol, options, feature] : refused) {
        EXPECT_EQ(refusal(protocol, options), feature);
    }
}

TEST(TemporaryGateway, NumericAddresses) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"203.0.113.7", true},
        {"0.0.0.0", true},
        {"2001:db8::1", true},
        {"::", true},
        {"::ffff:1.2.3.4", true},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"256.1.1.1", false},
        {"01.2.3.4", false},
        {"[2001:db8::1]", false},
        {"fe80::1%en0", false},
        {"gw.example", false},
        {"", false},
        {" 1.2.3.4", false},
        {std::string("1.2.3.4\0", 8), false},
        {std::string(60, '1'), false},
    };
    for (const auto& [host, numeric] : cases) {
        EXPECT_EQ(isNumericAddress(host), numeric) << host;
    }
    EXPECT_FALSE(isNumericAddress(temporaryGatewayHost));
}

}  // namespace
}  // namespace tovek
