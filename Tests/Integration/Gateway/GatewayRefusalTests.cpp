// The gateway side of the HTTPS fetch against a scripted CONNECT gateway on loopback: what is refused before any
// connection, what the CONNECT request carries, and how the gateway's answers are blamed.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CGatewayHTTP/GatewayHTTP.h"
#include "GatewayPeers.hpp"
#include "GatewaySupport.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek {
namespace {

using namespace gatewaytest;
using Clock = std::chrono::steady_clock;

TemporaryGatewayHTTP::Options echoAt(const std::string& url) {
    TemporaryGatewayHTTP::Options options;
    options.exitEcho = url;
    return options;
}

TunnelProfile::Peer exitPeer(std::string host, int port) {
    TunnelProfile::Peer peer = gatewayPeer(std::move(host), port, "gate-user", "gate-secret");
    peer.options["exitIP"] = "127.0.0.1";
    return peer;
}

TEST(GatewayRequestChecks, UnusablePeerOrTimeoutFailsBeforeAnyConnection) {
    ScriptedGateway gateway(403);
    auto options = echoAt("https://127.0.0.1:9/");
    struct Case {
        const char* what;
        void (*change)(TunnelProfile::Peer&, double&);
    };
    const std::vector<Case> cases = {
        {"another protocol", [](TunnelProfile::Peer& p, double&) { p.protocol = "vless"; }},
        {"no user name", [](TunnelProfile::Peer& p, double&) { p.options.erase("username"); }},
        {"port 0", [](TunnelProfile::Peer& p, double&) { p.port = 0; }},
        {"port 65536", [](TunnelProfile::Peer& p, double&) { p.port = 65536; }},
        {"time-out 0", [](TunnelProfile::Peer&, double& t) { t = 0; }},
        {"time-out 30.5", [](TunnelProfile::Peer&, double& t) { t = 30.5; }},
        {"time-out NaN", [](TunnelProfile::Peer&, double& t) { t = std::numeric_limits<double>::quiet_NaN(); }},
        {"NUL in the password", [](TunnelProfile::Peer& p, double&) { p.credential = std::string("a\0b", 3); }},
        {"no exit address", [](TunnelProfile::Peer& p, double&) { p.options.erase("exitIP"); }},
    };
    rt::Runtime runtime;
    for (const auto& c : cases) {
        TunnelProfile::Peer peer = exitPeer("127.0.0.1", gateway.port());
        double timeout = 5;
        c.change(peer, timeout);
        EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(peer, timeout, options)), "INVALID_PROFILE")
            << c.what;
    }
    EXPECT_EQ(
        outcomeOf(runtime, TemporaryGatewayHTTP::dns(Bytes(12, 0), gatewayPeer("127.0.0.1", gateway.port(), "", "x"),
                                                     false, 31, options)),
        "INVALID_PROFILE");
    EXPECT_EQ(gateway.connections(), 0);

    // The longest time-out allowed is used, and the refusal then comes from the gateway.
    EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(exitPeer("127.0.0.1", gateway.port()), 30, options)),
              "TEMPORARY_GATEWAY_REJECTED");
    EXPECT_EQ(gateway.connections(), 1);
}

// libcurl would read a scheme in the proxy text as the proxy type and user information as the credentials; none
// of these may reach it, at either layer.
TEST(GatewayRequestChecks, UnsafeGatewayHostIsRefusedBeforeLibcurlSeesIt) {
    ScriptedGateway gateway(403);
    const std::vector<std::string> hosts = {
        "socks5h://127.0.0.1",
        "http://127.0.0.1",
        "user:pass@127.0.0.1",
        "127.0.0.1/path",
        "127.0.0.1?x",
        "a b",
        "127.0.0.1\r\nX-Injected: 1",
        "127.0.0.1\n",
        "[::1]",
        "",
        std::string("127.0.0.1\0evil", 14),
    };
    rt::Runtime runtime;
    for (const auto& host : hosts) {
        EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(exitPeer(host, gateway.port()), 5,
                                                                     echoAt("https://127.0.0.1:9/"))),
                  "INVALID_PROFILE")
            << host;
    }

    // The C layer refuses the same texts on its own (43, bad argument); it wants IPv6 literals in brackets.
    std::vector<std::string> cHosts;
    for (const auto& host : hosts) {
        if (host != "[::1]" && host.find('\0') == std::string::npos) cHosts.push_back(host);
    }
    cHosts.push_back("::1");
    for (const auto& host : cHosts) {
        tv_gateway* handle = tv_gateway_new();
        ASSERT_NE(handle, nullptr);
        std::uint8_t buffer[16];
        std::size_t length = 99;
        long httpCode = 99, connectCode = 99;
        int result = tv_gateway_fetch(handle, "https://127.0.0.1:9/", host.c_str(), gateway.port(), "u", "p", "",
                                      nullptr, 0, 2000, buffer, sizeof buffer, &length, &httpCode, &connectCode);
        tv_gateway_free(handle);
        EXPECT_EQ(result, 43) << host;
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(connectCode, 0);
    }
    EXPECT_EQ(gateway.connections(), 0);
}

TEST(GatewayRequestChecks, ConnectRequestCarriesBasicCredentialsOutsideAnyURL) {
    ScriptedGateway gateway(403);
    rt::Runtime runtime;
    const std::string password = "p@ss:w/rd#1";
    TunnelProfile::Peer peer = gatewayPeer("127.0.0.1", gateway.port(), "gate-user", password);
    peer.options["exitIP"] = "127.0.0.1";
    EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(peer, 5, echoAt("https://127.0.0.1:8443/"))),
              "TEMPORARY_GATEWAY_REJECTED");
    auto heads = gateway.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:8443 HTTP/1.1\r\n", 0), 0u) << heads[0];
    std::string authorization =
        "Proxy-Authorization: Basic " + encoding::base64Encode(asBytes("gate-user:" + password)) + "\r\n";
    EXPECT_NE(heads[0].find(authorization), std::string::npos) << heads[0];

    // The request itself may only be HTTPS: a plain-HTTP target never leaves.
    EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(peer, 5, echoAt("http://127.0.0.1:8443/"))),
              "TEMPORARY_GATEWAY_UNREACHABLE");
    EXPECT_EQ(gateway.connections(), 1);
}

TEST(GatewayAnswers, RefusalsAreBlamedOnTheGateway) {
    struct Case {
        unsigned status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {407, "TEMPORARY_GATEWAY_AUTH"}, {403, "TEMPORARY_GATEWAY_REJECTED"}, {502, "TEMPORARY_GATEWAY_REJECTED"}};
    rt::Runtime runtime;
    for (const auto& c : cases) {
        ScriptedGateway gateway(c.status);
        EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(exitPeer("127.0.0.1", gateway.port()), 5,
                                                                     echoAt("https://127.0.0.1:8443/"))),
                  c.code)
            << c.status;
    }
    EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(exitPeer("127.0.0.1", closedPort()), 5,
                                                                 echoAt("https://127.0.0.1:8443/"))),
              "TEMPORARY_GATEWAY_UNREACHABLE");
}

TEST(GatewayAnswers, SilentGatewayTimesOutAsProbeTimeout) {
    ScriptedGateway gateway(0);
    rt::Runtime runtime;
    auto started = Clock::now();
    EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(exitPeer("127.0.0.1", gateway.port()), 1,
                                                                 echoAt("https://127.0.0.1:8443/"))),
              "PROBE_TIMEOUT");
    auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(GatewayAnswers, IPv6GatewayIsReachedByItsLiteral) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
    ScriptedGateway gateway(403, true);
    rt::Runtime runtime;
    EXPECT_EQ(outcomeOf(runtime, TemporaryGatewayHTTP::checkExit(exitPeer("::1", gateway.port()), 5,
                                                                 echoAt("https://127.0.0.1:8443/"))),
              "TEMPORARY_GATEWAY_REJECTED");
    EXPECT_EQ(gateway.connections(), 1);
}

TEST(GatewayAnswers, OutcomeTableTellsGatewayFromTarget) {
    struct Case {
        long connectCode;
        int result;
        long httpCode;
        const char* code;  // "" for success
    };
    const std::vector<Case> cases = {
        {407, 0, 200, "TEMPORARY_GATEWAY_AUTH"},
        {407, 28, 0, "TEMPORARY_GATEWAY_AUTH"},
        {403, 0, 200, "TEMPORARY_GATEWAY_REJECTED"},
        {200, 28, 200, "HEALTH_TARGET_TIMEOUT"},
        {200, 23, 200, "HEALTH_TARGET"},
        {200, 0, 200, ""},
        {200, 0, 404, "HEALTH_TARGET"},
        {0, 28, 0, "PROBE_TIMEOUT"},
        {0, 7, 0, "TEMPORARY_GATEWAY_UNREACHABLE"},
        {0, 0, 200, "HEALTH_TARGET"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemporaryGatewayHTTP::failureCode(c.connectCode, c.result, c.httpCode), c.code)
            << c.connectCode << "/" << c.result << "/" << c.httpCode;
    }
}

TEST(GatewayAnswers, ExitAddressesCompareAsAddressesWhenBothParse) {
    struct Case {
        const char* echoed;
        const char* bought;
        bool same;
    };
    const std::vector<Case> cases = {
        {"203.0.113.9\n", "203.0.113.9", true},
        {" \t2001:db8::1\r\n", "2001:0DB8:0000:0000:0000:0000:0000:0001", true},
        {"::ffff:203.0.113.9", "203.0.113.9", true},
        {"2001:db8::2", "2001:db8::1", false},
        {"203.0.113.10", "203.0.113.9", false},
        {"exit-a\n", "exit-a", true},  // not addresses: exact text after trimming the answer
        {"Exit-A", "exit-a", false},
        {"203.0.113.9", " 203.0.113.9", false},  // the bought text is taken as it is
        {"", "203.0.113.9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemporaryGatewayHTTP::isSameExit(c.echoed, c.bought), c.same) << c.echoed << " / " << c.bought;
    }
}

}  // namespace
}  // namespace tovek
