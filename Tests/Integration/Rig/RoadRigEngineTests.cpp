// The packet engine on the road rig: in-process over a real TUN in "mac" (the rig's ranges routed to it), its
// direct flows leaving through eth0 and "gw" to the domestic site, its line flows through v2ray's VLESS (security
// none) in "gw" to the foreign site in "web". The origin server's log and v2ray's access log say which way each
// connection went, and the forward rule of "gw" says nothing leaked around the line.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "Rig/RoadEngine.hpp"
#include "Smoke/Sockets.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

using netns::test::pattern;

class RoadRigEngine : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run, netns::RoadRigOptions{.reality = false, .hysteria = false, .doh = false});
        tun.emplace(rig->tunInMac("utun8"));
        startRoadEngine(road, *rig, tun->fd(), RoadRig::line("vless", RoadRig::vlessPlainPort, {{"security", "none"}}));
    }
    void TearDown() override {
        if (HasFailure() && rig) std::cerr << "v2ray:\n" << rig->processOutput("v2ray") << "\n";
        road.reset();
        tun.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    // Sends `data` to the echo port of `host` from "mac" while reading what comes back, then half-closes and reads
    // to the end.
    Bytes echo(const std::string& host, const Bytes& data) {
        netns::test::Socket s = [&] {
            netns::NetnsEntry inside(rig->mac);
            return netns::test::openSocket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM);
        }();
        timeval timeout{20, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const auto target = netns::test::endpoint(host, RoadRig::tcpEchoPort);
        netns::test::check(::connect(s.fd(), target.address(), target.length), "connect");
        return netns::test::exchangeWhole(s, data);
    }

    std::int64_t count(TransitMetric metric) const { return road->count(metric); }

    std::optional<RoadRig> rig;
    std::optional<netns::Tun> tun;
    std::optional<netns::EngineOnTun> road;
};

TEST_F(RoadRigEngine, TCPGoesDirectToTheDomesticSiteAndThroughTheLineToTheForeignOne) {
    const auto dropsBefore = rig->forwardDrops();
    const Bytes upload = pattern(4 << 20, 7);
    for (const std::string host :
         {RoadRig::domesticSite, RoadRig::foreignSite, RoadRig::domesticSiteIPv6, RoadRig::foreignSiteIPv6}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(echo(host, upload), upload);
    }
    struct Fetch {
        std::string url;
        std::vector<std::string> clients;  // what the origin may log as the client
    };
    const std::vector<Fetch> fetches = {
        {std::string("http://") + RoadRig::domesticSite + "/", {RoadRig::macAddress}},
        {std::string("http://") + RoadRig::foreignSite + "/", {RoadRig::gatewayUplink}},
        {std::string("http://[") + RoadRig::foreignSiteIPv6 + "]/", {RoadRig::gatewayUplinkIPv6}},
    };
    for (const auto& fetch : fetches) {
        const auto result = rig->mac.run({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", fetch.url}, 15s);
        EXPECT_TRUE(result.ok()) << result.describe();
    }
    EXPECT_EQ(count(TransitMetric::directTCP), 3);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 4);
    EXPECT_EQ(count(TransitMetric::tcpReset), 0);
    EXPECT_EQ(count(TransitMetric::flowStartFailed), 0);
    // Nothing went around the line: "gw" dropped no packet of "mac" toward the foreign range.
    EXPECT_EQ(rig->forwardDrops(), dropsBefore);

    const auto requests = rig->originRequests();
    ASSERT_EQ(requests.size(), fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        SCOPED_TRACE(fetches[i].url);
        EXPECT_EQ(std::vector<std::string>{requests[i].client}, fetches[i].clients);
    }
    const std::string access = RoadRig::readFile(rig->v2rayAccessLog());
    EXPECT_NE(access.find(std::string("tcp:") + RoadRig::foreignSite + ":7"), std::string::npos) << access;
    EXPECT_EQ(access.find(RoadRig::domesticSite), std::string::npos) << access;
}

}  // namespace
}  // namespace tovek

#endif
