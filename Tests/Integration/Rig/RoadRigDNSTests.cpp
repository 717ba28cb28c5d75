// Lookups from "mac" answered by the packet engine on the road rig, over a TUN in "mac": foreign names go through
// v2ray's VLESS (security none) behind a fault relay in "gw" to resolver B (dnsmasq) in "web". A burst far beyond
// the engine's 64 DNS flows through a slow line, and an answer larger than a UDP asker takes, asked by dig.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/DNS/DNSWire.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "NativeCore/DNSTestSupport.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "Rig/RoadEngine.hpp"
#include "Smoke/Sockets.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

class RoadRigDNS : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run, netns::RoadRigOptions{.reality = false, .hysteria = false, .doh = false, .faultRelays = 1});
        tun.emplace(rig->tunInMac("utun8"));
        TunnelProfile line =
            RoadRig::line("vless", RoadRig::faultRelayPort(RoadRig::vlessPlainPort), {{"security", "none"}});
        line.peer.host = RoadRig::faultRelayAddress(0);
        startRoadEngine(road, *rig, tun->fd(), std::move(line));
    }
    void TearDown() override {
        if (HasFailure() && rig) std::cerr << "v2ray:\n" << rig->processOutput("v2ray") << "\n";
        road.reset();
        tun.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    std::size_t dnsFlows() { return rt::blockOn(road->runtime(), road->engine().counts()).dns; }

    std::optional<RoadRig> rig;
    std::optional<netns::Tun> tun;
    std::optional<netns::EngineOnTun> road;
};

// 500 resolvers' sockets in "mac" each ask A and AAAA of a name of their own at once, as `getent ahosts` does, and
// wait up to 10 s; the line holds every piece 100 ms each way. Far more than 64 at once: the engine's DNS flows
// reach their cap, the rest wait for a free one, and every lookup is answered; none meets a closed port (a stub
// resolver gives up at once on ICMP port unreachable).
TEST_F(RoadRigDNS, FiveHundredParallelLookupsThroughASlowLineAreAllAnswered) {
    rig->setFaultRelay(0, "delay 100");
    // The whole burst reaches the engine: the TUN's queue (500 packets by default) is not what is tested.
    const auto queue = rig->mac.run({"ip", "link", "set", "utun8", "txqueuelen", "4096"});
    ASSERT_TRUE(queue.ok()) << queue.describe();
    constexpr std::size_t lookups = 500;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<netns::test::Socket> sockets;
    {
        netns::NetnsEntry inside(rig->mac);
        for (std::size_t i = 0; i < lookups; ++i)
            sockets.push_back(netns::test::openSocket(AF_INET, SOCK_DGRAM));
    }
    const auto resolver = netns::test::endpoint(RoadRig::proxiedResolverAddress, 53);
    for (auto& s : sockets)
        netns::test::check(::connect(s.fd(), resolver.address(), resolver.length), "connect");
    for (std::size_t i = 0; i < lookups; ++i) {
        const std::string name = "burst-" + std::to_string(i) + ".foreign.test";
        for (std::uint16_t type : {DNSWire::typeA, DNSWire::typeAAAA}) {
            const Bytes query =
                dnstest::query(static_cast<std::uint16_t>(2 * i + (type == DNSWire::typeAAAA)), name, type);
            ASSERT_EQ(::send(sockets[i].fd(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
        }
    }

    std::vector<int> answers(lookups, 0);
    std::size_t answered = 0, refused = 0, failed = 0, peak = 0;
    std::vector<pollfd> polls;
    for (auto& s : sockets)
        polls.push_back({s.fd(), POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answered + refused < 2 * lookups && std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, dnsFlows());
        if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < lookups; ++i) {
            if (!(polls[i].revents & (POLLIN | POLLERR))) continue;
            Bytes answer(4096);
            const ssize_t n = ::recv(polls[i].fd, answer.data(), answer.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == ECONNREFUSED) {
                    ++refused;
                    polls[i].fd = -1;
                }
                continue;
            }
            answer.resize(static_cast<std::size_t>(n));
            const auto id = DNSWire::identifier(answer);
            if (!id || *id / 2 != i || answer.size() < DNSWire::headerLength) {
                ++failed;
                continue;
            }
            if (DNSWire::responseCode(answer) != 0) ++failed;
            ++answered;
            if (++answers[i] == 2) polls[i].fd = -1;
        }
    }
    EXPECT_EQ(answered, 2 * lookups);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(failed, 0u);
    // The burst did meet the cap, and nothing was refused or let go there.
    EXPECT_EQ(peak, NativeTunnelEngine::dnsLimit);
    EXPECT_EQ(road->count(TransitMetric::flowLimit), 0);
    EXPECT_EQ(road->count(TransitMetric::udpRejected), 0);
    EXPECT_EQ(road->count(TransitMetric::proxyDNS), static_cast<std::int64_t>(2 * lookups));
    EXPECT_EQ(road->count(TransitMetric::dnsFailed), 0);
}

// dig asks for a TXT answer of about 1,550 bytes through the line. Over UDP without EDNS (512 bytes) and with EDNS
// 1,232 it gets the answer truncated to its question with TC set; left to itself it asks again over TCP and gets
// the whole answer.
TEST_F(RoadRigDNS, ALargeAnswerIsTruncatedForAUDPAskerWhichThenGetsItWholeOverTCP) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        bool truncated;     // the answer dig shows has TC and no records
        std::size_t limit;  // the most bytes it may have
    };
    const std::vector<Case> cases{
        {"no EDNS, TC kept", {"+noedns", "+ignore"}, true, 512},
        {"EDNS 1232, TC kept", {"+edns=0", "+bufsize=1232", "+ignore"}, true, 1'232},
        {"no EDNS, retried over TCP", {"+noedns"}, false, 65'535},
        {"EDNS 1232, retried over TCP", {"+edns=0", "+bufsize=1232"}, false, 65'535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{
            "dig", "@" + std::string(RoadRig::proxiedResolverAddress), "+tries=1", "+time=8", RoadRig::largeTXTName,
            "TXT"};
        argv.insert(argv.end() - 2, c.options.begin(), c.options.end());
        const auto result = rig->mac.run(argv, 20s);
        ASSERT_TRUE(result.ok()) << result.describe() << result.out;
        const std::string& out = result.out;
        EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
        const auto flags = out.find(";; flags:");
        ASSERT_NE(flags, std::string::npos) << out;
        const std::string flagLine = out.substr(flags, out.find('\n', flags) - flags);
        EXPECT_EQ(flagLine.find(" tc") != std::string::npos, c.truncated) << out;
        EXPECT_EQ(out.find("ANSWER: 0,") != std::string::npos, c.truncated) << out;
        EXPECT_EQ(out.find("Truncated, retrying in TCP mode") != std::string::npos, !c.truncated) << out;
        EXPECT_EQ(out.find(std::string(250, 'f')) != std::string::npos, !c.truncated) << out;
        const auto size = out.find(";; MSG SIZE  rcvd: ");
        ASSERT_NE(size, std::string::npos) << out;
        const std::size_t bytes = std::stoul(out.substr(size + 19));
        EXPECT_LE(bytes, c.limit) << out;
        if (!c.truncated) {
            EXPECT_GT(bytes, 1'232u) << out;
        }
    }
    EXPECT_EQ(road->count(TransitMetric::dnsFailed), 0);
}

}  // namespace
}  // namespace tovek

#endif
