// The single-destination probe through real lines on loopback: Debian's v2ray as an HTTP CONNECT gateway with
// Basic authentication and as a plain VLESS line, both in front of dnsmasq answering the root NS query over TCP
// as the authority for ".". v2ray's only way out is loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "LineProbes/LineProbePeers.hpp"

namespace tovek {
namespace {

const char* const user = "alice";
const char* const password = "s3:cret";
const char* const vlessId = "27848739-7e62-4138-9fd3-098a63964b6b";

using lineprobes::outcome;

class LineProbeThroughV2Ray : public ::testing::Test {
protected:
    void SetUp() override {
        auto dnsmasq = lineprobes::findDnsmasq();
        if (!dnsmasq) TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");
        auto v2ray = netns::findV2Ray();
        if (!v2ray) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        dns_.emplace(*dnsmasq);
        ASSERT_TRUE(dns_->running()) << "dnsmasq did not start";
        dnsPort_ = dns_->port();
        gateway_.emplace(*v2ray, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::httpInbound(port, {{user, password}}));
        });
        vless_.emplace(*v2ray, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, vlessId));
        });
    }
    void TearDown() override {
        if (HasFailure() && gateway_) std::cerr << "v2ray http log:\n" << gateway_->log();
        if (HasFailure() && vless_) std::cerr << "v2ray vless log:\n" << vless_->log();
        gateway_.reset();
        vless_.reset();
        dns_.reset();
    }

    TunnelProfile gatewayLine(std::string secret = password) const {
        TunnelProfile profile;
        profile.peer.protocol = "http-connect";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = gateway_->port();
        profile.peer.credential = std::move(secret);
        profile.peer.options["username"] = user;
        return profile;
    }
    TunnelProfile vlessLine() const {
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = vless_->port();
        profile.peer.credential = vlessId;
        return profile;
    }
    rt::Awaitable<double> dnsProbe(TunnelProfile profile, std::uint16_t port, bool exitCheck = false) const {
        Destination destination = Destination::ipv4({127, 0, 0, 1}, port);
        std::string text = destination.socketAddressText();
        return NodeHealthProbe::measure(std::move(profile), destination, text, std::nullopt, std::nullopt, exitCheck, 5,
                                        nullptr, lineProbeConnector(std::make_shared<PhysicalSelection>()));
    }

    rt::Runtime runtime{{.ioThreads = 2}};
    std::optional<lineprobes::RootAuthority> dns_;
    std::uint16_t dnsPort_ = 0;
    std::optional<netns::V2RayPeer> gateway_;
    std::optional<netns::V2RayPeer> vless_;
};

TEST_F(LineProbeThroughV2Ray, RootNSQueryIsAnsweredThroughBothLineKinds) {
    EXPECT_EQ(outcome(runtime, dnsProbe(gatewayLine(), dnsPort_)), "answered");
    EXPECT_EQ(outcome(runtime, dnsProbe(vlessLine(), dnsPort_)), "answered");
}

TEST_F(LineProbeThroughV2Ray, RefusalsAndClosedDestinationsKeepTheirCodes) {
    // A wrong password is the gateway's refusal; a destination port nobody listens on is closed by the exit
    // before a byte arrives.
    EXPECT_NE(outcome(runtime, dnsProbe(gatewayLine("wrong"), dnsPort_)), "answered");
    const std::uint16_t closed = netns::freeLoopbackPort();
    const std::string viaGateway = outcome(runtime, dnsProbe(gatewayLine(), closed, true));
    EXPECT_TRUE(viaGateway == "HTTP_PROXY_CONNECT_REJECTED" || viaGateway == "EXIT_EOF") << viaGateway;
    EXPECT_EQ(outcome(runtime, dnsProbe(vlessLine(), closed, true)), "EXIT_EOF");
    EXPECT_EQ(outcome(runtime, dnsProbe(vlessLine(), closed, false)), "HEALTH_TARGET");
}

}  // namespace
}  // namespace tovek
