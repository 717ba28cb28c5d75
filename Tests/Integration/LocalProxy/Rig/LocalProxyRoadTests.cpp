// The local proxy on the road rig: in-process in "mac" (its runtime's threads, so its listener, its direct dials
// and its owner lookups, live in that namespace) with a traffic meter, the rig's rules and a witness, over v2ray's
// VLESS line (security none) in "gw". curl in "mac" is the client, through the proxy (-x) in plain HTTP and with
// CONNECT. The origin server says who fetched what, resolver A's query log which names went to the domestic
// resolvers, and the forward rule of "gw" that nothing went around the line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "LocalProxy/LineProfiles.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/ProxyTestSupport.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

// The signed-in user of the session, and another user of the same machine; neither exists in the host's passwd.
constexpr std::uint32_t sessionUID = 60'101;
constexpr std::uint32_t otherUID = 60'102;

TunnelProfile vlessLine() {
    TunnelProfile profile = RoadRig::line("vless", RoadRig::vlessPlainPort, {{"security", "none"}});
    profile.route.mode = "rules";
    return profile;
}

class LocalProxyOnTheRoad : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run,
                    netns::RoadRigOptions{.reality = false, .hysteria = false, .doh = false, .secondOrigin = true});
        NativeLocalHTTPProxy::Services services;
        {
            netns::NetnsEntry inside(rig->mac);
            const NetworkInterface eth{"eth0", ::if_nametoindex("eth0"), NetworkInterface::Type::wiredEthernet};
            services.physical->select(eth, eth, eth);
            runtime.emplace(rt::RuntimeOptions{.ioThreads = 2});
        }
        meter = ProcessTrafficMeter::create(sessionUID, runtime->executor(), runtime->sharedTimeSource());
        witness = DiagnosticWitness::create(runtime->executor(), runtime->sharedTimeSource());
        LocalHTTPProxy::Options options;
        options.witness = witness;
        options.meter = meter;
        options.rules = ChinaRules(RoadRig::geoBundle());
        options.profile = []() -> rt::Awaitable<TunnelProfile> { co_return vlessLine(); };
        options.hysteriaSession = [](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
            throw GuardError::server("HY2_PROXY_REQUIRES_READY_CORE_SESSION");
            co_return nullptr;
        };
        options.ownerUID = sessionUID;
        services.domesticResolvers = {RoadRig::domesticResolvers(), RoadRig::domesticResolversIPv6()};
        proxy = std::make_shared<NativeLocalHTTPProxy>(runtime->executor(), std::move(options), std::move(services));
        netns::NetnsEntry inside(rig->mac);
        port = rt::blockOn(*runtime, proxy->start());
    }
    void TearDown() override {
        if (HasFailure() && rig) {
            std::cerr << "v2ray:\n"
                      << rig->processOutput("v2ray") << "\norigin:\n"
                      << rig->processOutput("origin") << "\n";
        }
        if (proxy) proxylines::stopProxy(*runtime, proxy);
        proxy.reset();
        witness.reset();
        meter.reset();
        runtime.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    std::string proxyURL() const { return "http://127.0.0.1:" + std::to_string(port); }

    // curl in "mac" through the proxy, as `uid` (none: root); plain HTTP for an http URL, CONNECT for https.
    netns::CommandResult curl(const std::string& url, std::optional<std::uint32_t> uid = std::nullopt) const {
        std::vector<std::string> argv;
        if (uid) {
            const std::string id = std::to_string(*uid);
            argv = {"setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
        }
        // The rig's folder is root's alone: another user's curl cannot read the test CA and skips the check.
        const std::vector<std::string> trust =
            uid ? std::vector<std::string>{"--insecure"} : std::vector<std::string>{"--cacert", rig->caFile().string()};
        argv.insert(argv.end(), {"curl", "-sS", "--max-time", "10"});
        argv.insert(argv.end(), trust.begin(), trust.end());
        argv.insert(argv.end(), {"-x", proxyURL(), "-o", "/dev/null", "-w", "%{http_code}", url});
        return rig->mac.run(argv, 15s);
    }

    std::int64_t count(TransitMetric metric) {
        auto read = [p = proxy, metric]() -> rt::Awaitable<std::int64_t> { co_return p->counts().count(metric); };
        return rt::blockOn(*runtime, proxy->onProxy(std::move(read)));
    }

    std::optional<RoadRig> rig;
    std::optional<rt::Runtime> runtime;
    std::shared_ptr<ProcessTrafficMeter> meter;
    std::shared_ptr<DiagnosticWitness> witness;
    std::shared_ptr<NativeLocalHTTPProxy> proxy;
    std::uint16_t port = 0;
};

// A China name goes straight from "mac", any other through the line, in both request forms; only the China names
// are asked of the domestic resolvers, and nothing leaks toward the foreign range around the line.
TEST_F(LocalProxyOnTheRoad, DirectAndProxiedFetchesInPlainHTTPAndThroughCONNECT) {
    const auto dropsBefore = rig->forwardDrops();
    struct Fetch {
        std::string url;
        std::vector<std::string> clients;  // what the origin may log as the client (the names have both families)
        std::string host;
    };
    const std::string domestic = RoadRig::domesticName, foreign = RoadRig::foreignName;
    const std::vector<std::string> mac = {RoadRig::macAddress, RoadRig::macAddressIPv6};
    const std::vector<std::string> gw = {RoadRig::gatewayUplink, RoadRig::gatewayUplinkIPv6};
    const std::vector<Fetch> fetches = {
        {"http://" + domestic + "/", mac, domestic},
        {"http://" + foreign + "/", gw, foreign},
        {"https://" + domestic + "/", mac, domestic},
        {"https://" + foreign + "/", gw, foreign},
    };
    for (const auto& fetch : fetches) {
        const auto result = curl(fetch.url);
        EXPECT_TRUE(result.ok()) << fetch.url << ": " << result.describe();
        EXPECT_EQ(result.out, "200") << fetch.url;
    }
    const auto requests = rig->originRequests();
    ASSERT_EQ(requests.size(), fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        SCOPED_TRACE(fetches[i].url);
        EXPECT_THAT(fetches[i].clients, ::testing::Contains(requests[i].client));
        EXPECT_EQ(requests[i].host, fetches[i].host);
    }
    EXPECT_EQ(count(TransitMetric::directTCP), 2);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 2);
    // Not flowStartFailed: curl closes a tunnel at once after its close_notify, so the server's own close_notify
    // may meet a closed client, a write failure the proxy counts as a failed connection.
    EXPECT_EQ(rig->forwardDrops(), dropsBefore);

    EXPECT_FALSE(RoadRig::queriesFor(rig->resolverALog(), domestic).empty()) << RoadRig::readFile(rig->resolverALog());
    EXPECT_TRUE(RoadRig::queriesFor(rig->resolverALog(), foreign).empty()) << RoadRig::readFile(rig->resolverALog());
    const std::string access = RoadRig::readFile(rig->v2rayAccessLog());
    EXPECT_NE(access.find(foreign), std::string::npos) << access;
    EXPECT_EQ(access.find(domestic), std::string::npos) << access;
}

// Another user's client is closed before the proxy reads or writes a byte, and counted nowhere; the session's user
// and root are served.
TEST_F(LocalProxyOnTheRoad, OnlyTheSessionsUserAndRootAreServed) {
    const std::string domestic = std::string("http://") + RoadRig::domesticName + "/";
    const std::string foreign = std::string("https://") + RoadRig::foreignName + "/";
    for (const std::string& url : {domestic, foreign}) {
        SCOPED_TRACE(url);
        const auto refused = curl(url, otherUID);
        EXPECT_FALSE(refused.ok());
        // Plain HTTP: an empty reply; CONNECT: the tunnel's reply never came.
        EXPECT_EQ(refused.out, "000") << refused.describe();
    }
    EXPECT_TRUE(rig->originRequests().empty());
    EXPECT_EQ(count(TransitMetric::directTCP), 0);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 0);

    for (const std::optional<std::uint32_t> uid :
         {std::optional<std::uint32_t>(sessionUID), std::optional<std::uint32_t>()}) {
        for (const std::string& url : {domestic, foreign}) {
            SCOPED_TRACE(url + (uid ? " as the session's user" : " as root"));
            const auto served = curl(url, uid);
            EXPECT_TRUE(served.ok()) << served.describe();
            EXPECT_EQ(served.out, "200");
        }
    }
    EXPECT_EQ(rig->originRequests().size(), 4u);
    EXPECT_EQ(count(TransitMetric::directTCP), 2);
    EXPECT_EQ(count(TransitMetric::proxyTCP), 2);
}

// Two requests written at once on one connection, the second for the other origin with a cookie: whatever the
// proxy does with it, it never reaches the origin of the first, direct or through the line.
TEST_F(LocalProxyOnTheRoad, APipelinedRequestForAnotherHostNeverReachesTheFirstOrigin) {
    struct Pair {
        std::string first;
        std::string second;
    };
    const std::vector<Pair> pairs = {
        {RoadRig::domesticSite, RoadRig::secondDomesticSite},
        {RoadRig::foreignSite, RoadRig::secondForeignSite},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.first + " then " + pair.second);
        const int fd = [&] {
            netns::NetnsEntry inside(rig->mac);
            return proxytest::connectTo(port);
        }();
        proxytest::sendAll(fd, "GET http://" + pair.first + "/ HTTP/1.1\r\nHost: " + pair.first +
                                   "\r\n\r\nGET http://" + pair.second + "/ HTTP/1.1\r\nHost: " + pair.second +
                                   "\r\nCookie: second-site-secret\r\n\r\n");
        const std::string reply = proxytest::readUntilClosed(fd, 10s);
        ::close(fd);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    }
    const auto first = rig->originRequests();
    ASSERT_EQ(first.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(first[i].host, pairs[i].first);
        EXPECT_EQ(first[i].head.find("second-site-secret"), std::string::npos) << first[i].head;
    }
    // Nothing of the second request went to the first origin as a later head of the same upstream either.
    for (const auto& request : rig->secondOriginRequests()) {
        EXPECT_TRUE(request.host == pairs[0].second || request.host == pairs[1].second) << request.host;
    }
}

}  // namespace
}  // namespace tovek

#endif
