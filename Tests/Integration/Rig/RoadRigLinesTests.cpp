// The packet engine over the road rig's lines, in-process over a real TUN in "mac" with the rig's settings applied.
//
// The exit address-family gate, for an exit that does reach IPv6: the engine's exit probes ask the diagnostic
// resolvers of "web" through the line (an HTTP HEAD to the first one's IPv6 address on port 80, the probe site; the
// root NS question over TCP to the second one's). The line servers in "gw" reach the foreign range in both
// families, so a probe answers, the gate opens and an IPv6 flow to the foreign site is carried; the origin logs the
// IPv6 uplink of "gw" as its client. No IPv4 control probe is sent: that one runs only after both IPv6 probes were
// refused.
//
// A flood from the line: iperf3 in "web" sends UDP toward "mac" as fast as it can through Hysteria 2; the engine's
// memory stays bounded and the flow lives through it.
//
// Names through a VLESS-over-TLS line under ordinary load: dig in "mac" asks resolver B's address (answered by the
// engine through the line) about 20 times a second from four clients at once while curl fetches the foreign site
// through the same line. Every lookup is answered with the name's address, every fetch passes, and v2ray's access
// log shows the resolver reached over a few long-lived connections, never one per lookup. The short form runs
// 60 s; the long form as long as TOVEK_DNS_SOAK_SECONDS says, run from the build folder past CTest's time-out:
//
//     TOVEK_DNS_SOAK_SECONDS=1800 Tests/Integration/integration_road_rig_tests --gtest_filter='RoadRigDNSSoak.*'

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/Json/Json.hpp"
#include "Rig/RoadEngine.hpp"
#include "Smoke/Sockets.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::OriginRequest;
using netns::RoadRig;
using namespace std::chrono_literals;

// The exit probes trust only the machine's CA file (GnuTLS for Hysteria 2 reads it), so the process takes a mount
// namespace of its own, while it is still one thread, in which the test binds the rig's CA over it.
const bool ownMounts = RoadRig::privateMountNamespace();

std::vector<OriginRequest> after(std::vector<OriginRequest> requests, std::size_t skipped) {
    requests.erase(requests.begin(),
                   requests.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, requests.size())));
    return requests;
}

// The process's resident memory, from /proc/self/status.
std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

double soakSeconds() {
    if (const char* text = std::getenv("TOVEK_DNS_SOAK_SECONDS")) {
        const double seconds = std::atof(text);
        if (seconds > 0) return seconds;
    }
    return 60;
}

// The access log's lines that name `destination` ("tcp:198.51.100.53:53").
std::size_t accessesTo(const std::string& log, const std::string& destination) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("accepted") != std::string::npos && line.find(destination) != std::string::npos) ++count;
    }
    return count;
}

// Failures of one kind of work, with the first few for the message.
struct Tally {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::mutex lock;
    std::vector<std::string> samples;

    void failure(std::string what) {
        ++failed;
        std::lock_guard guard(lock);
        if (samples.size() < 5) samples.push_back(std::move(what));
    }
    std::string describe() {
        std::lock_guard guard(lock);
        std::string text;
        for (const auto& sample : samples)
            text += "\n  " + sample;
        return text;
    }
};

class RoadRigLines : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        ASSERT_TRUE(ownMounts) << "no mount namespace of its own";
        rig.emplace(*run, netns::RoadRigOptions{.reality = false, .doh = false, .probeSite = true});
        tun.emplace(rig->tunInMac("utun8"));
        rig->trustCAInThisProcess();
    }
    void TearDown() override {
        if (HasFailure() && rig) {
            for (const auto* which : {"v2ray", "hysteria", "probe-site", "dnsmasq-probe"}) {
                std::cerr << which << ":\n" << rig->processOutput(which) << "\n";
            }
            std::cerr << "v2ray access:\n" << RoadRig::readFile(rig->v2rayAccessLog()) << "\n";
        }
        road.reset();
        tun.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    bool fetch(const std::string& url) {
        const auto result = rig->mac.run({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", url}, 15s);
        EXPECT_TRUE(result.ok()) << url << ": " << result.describe();
        return result.ok();
    }

    std::optional<RoadRig> rig;
    std::optional<netns::Tun> tun;
    std::optional<netns::EngineOnTun> road;
};

using RoadRigExitFamily = RoadRigLines;
using RoadRigUDPFlood = RoadRigLines;
using RoadRigLargeDatagrams = RoadRigLines;
using RoadRigDNSSoak = RoadRigLines;

struct Line {
    std::string name;
    TunnelProfile profile;
};

// The rig's lines that carry UDP: v2ray's VLESS plain and over TLS, and the Hysteria 2 test server.
std::vector<Line> udpLines() {
    return {
        {"VLESS (v2ray)", RoadRig::line("vless", RoadRig::vlessPlainPort, {{"security", "none"}})},
        {"VLESS over TLS (v2ray)",
         RoadRig::line("vless", RoadRig::vlessTLSPort, {{"security", "tls"}, {"sni", RoadRig::vlessName}})},
        {"Hysteria 2", RoadRig::line("hysteria2", RoadRig::hysteriaPort, {{"sni", RoadRig::hysteriaName}},
                                     RoadRig::hysteriaCredential)},
    };
}

// Over each kind of line whose exit reaches IPv6, an IPv6 flow to the foreign site passes the gate and is carried
// (the origin sees the IPv6 uplink of "gw"), the measurement ended on an IPv6 answer without the IPv4 control probe,
// and IPv4 through the same line goes on.
TEST_F(RoadRigExitFamily, AnIPv6FlowOverALineWhoseExitReachesIPv6IsCarriedAndIPv4GoesOn) {
    const std::vector<Line> lines = udpLines();
    const std::string probedSite = "[" + RoadRig::diagnosticResolversIPv6().front() + "]";
    const std::string controlSite = RoadRig::diagnosticResolvers().front();
    const std::string resolverSawGateway = std::string("from ") + RoadRig::gatewayUplinkIPv6;
    // A row that fails stops there, and the next row still runs.
    const auto carried = [&](const Line& line) {
        const std::size_t originBefore = rig->originRequests().size();
        const std::size_t probesBefore = rig->probeSiteRequests().size();
        const std::size_t resolverBefore = RoadRig::readFile(rig->probeResolverLog()).size();
        startRoadEngine(road, *rig, tun->fd(), line.profile);

        ASSERT_TRUE(fetch(std::string("http://[") + RoadRig::foreignSiteIPv6 + "]/"));
        ASSERT_TRUE(fetch(std::string("http://") + RoadRig::foreignSite + "/"));
        const auto requests = after(rig->originRequests(), originBefore);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].host, std::string("[") + RoadRig::foreignSiteIPv6 + "]");
        EXPECT_EQ(requests[0].client, RoadRig::gatewayUplinkIPv6);
        EXPECT_EQ(requests[1].host, RoadRig::foreignSite);
        EXPECT_EQ(requests[1].client, RoadRig::gatewayUplink);

        // An IPv6 probe reached its target through this exit: the probe site's HEAD, or the root question the
        // probe resolver logged (the first answer cancels the other probe, so either may be the one).
        const auto probes = after(rig->probeSiteRequests(), probesBefore);
        const bool headArrived = std::any_of(probes.begin(), probes.end(), [&](const OriginRequest& request) {
            return request.host == probedSite && request.client == RoadRig::gatewayUplinkIPv6;
        });
        const bool questionArrived =
            RoadRig::readFile(rig->probeResolverLog()).find(resolverSawGateway, resolverBefore) != std::string::npos;
        EXPECT_TRUE(headArrived || questionArrived) << RoadRig::readFile(rig->probeResolverLog());
        for (const auto& request : probes)
            EXPECT_NE(request.host, controlSite) << "the IPv4 control probe ran";

        EXPECT_EQ(road->count(TransitMetric::proxyTCP), 2);
        EXPECT_EQ(road->count(TransitMetric::tcpReset), 0);
        EXPECT_EQ(road->count(TransitMetric::flowStartFailed), 0);
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.name);
        carried(line);
    }
}

// A 4,000-byte datagram from "mac" to the foreign site's UDP echo. Over Hysteria 2 it comes back whole (the
// session fragments and reassembles it). v2ray (4.34) relays VLESS UDP in its 2,048-byte buffers: it sends the
// datagram on as pieces of at most 2,048 bytes, the echo answers each, and v2ray frames each answer that leaves
// room for the frame's length beside it, so a piece of a full 2,048 bytes never reaches the line (a capture of
// the line shows only the 1,952-byte frame). Every piece that the line does carry reaches the asker as a
// datagram of its own, whole, at its place in the datagram and in order.
TEST_F(RoadRigLargeDatagrams, A4000ByteDatagramComesBackWholeOverHysteria2AndAsTheLinesPiecesOverVLESS) {
    constexpr std::size_t piece = 2'048;  // v2ray's buffer
    const Bytes datagram = netns::test::pattern(4'000, 11);
    for (const Line& line : udpLines()) {
        SCOPED_TRACE(line.name);
        startRoadEngine(road, *rig, tun->fd(), line.profile, 2);
        netns::test::Socket echo = [&] {
            netns::NetnsEntry inside(rig->mac);
            return netns::test::openSocket(AF_INET, SOCK_DGRAM);
        }();
        const auto target = netns::test::endpoint(RoadRig::foreignSite, RoadRig::udpEchoPort);
        netns::test::check(::connect(echo.fd(), target.address(), target.length), "connect");
        // What comes back until a second passes without a datagram; the first send the line answers counts.
        std::vector<Bytes> pieces;
        for (int attempt = 0; attempt < 5 && pieces.empty(); ++attempt) {
            ASSERT_EQ(::send(echo.fd(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
            pollfd entry{echo.fd(), POLLIN, 0};
            while (::poll(&entry, 1, 1000) > 0) {
                Bytes got(65'536);
                const ssize_t n = ::recv(echo.fd(), got.data(), got.size(), 0);
                if (n < 0) break;
                got.resize(static_cast<std::size_t>(n));
                pieces.push_back(std::move(got));
            }
        }
        ASSERT_FALSE(pieces.empty());
        if (line.profile.peer.isHysteria2()) {
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_EQ(pieces[0], datagram);
        } else {
            // Each piece is the datagram's bytes at a multiple of v2ray's buffer, after the piece before it.
            std::size_t next = 0;
            for (const Bytes& got : pieces) {
                std::size_t at = next;
                while (at < datagram.size() &&
                       !(got.size() <= datagram.size() - at &&
                         std::equal(got.begin(), got.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at)))) {
                    at += piece;
                }
                ASSERT_LT(at, datagram.size()) << "a datagram of " << got.size() << " bytes that is no piece, in order";
                next = at + got.size();
            }
            EXPECT_EQ(next, datagram.size()) << "the last piece did not come";
        }
        EXPECT_EQ(road->count(TransitMetric::proxyUDP), 1);
        EXPECT_EQ(road->count(TransitMetric::udpRejected), 0);
    }
}

// A reverse iperf3 UDP test at 1 Gbit/s from the foreign site through Hysteria 2, more than the line carries, with
// the engine's strand held for 1.5 s in the middle of it (the session's strand, on another thread, goes on
// receiving): the process grows by a bounded amount (the flow's inbox holds 128 datagrams, the rest is dropped),
// datagrams still reach the client in the test's last second (a full inbox does not fail the flow), and
// afterwards a new UDP flow through the same session is echoed.
TEST_F(RoadRigUDPFlood, AReverseIperf3FloodThroughHysteria2KeepsMemoryBoundedAndTheFlowAlive) {
    if (::access("/usr/bin/iperf3", X_OK) != 0)
        TOVEK_INTEGRATION_SKIP("iperf3 is not installed (scripts/install-deps)");
    startRoadEngine(road, *rig, tun->fd(),
                    RoadRig::line("hysteria2", RoadRig::hysteriaPort, {{"sni", RoadRig::hysteriaName}},
                                  RoadRig::hysteriaCredential),
                    2);
    auto& server =
        rig->web.spawn({"iperf3", "--server", "--one-off", "--bind", RoadRig::foreignSite, "--port", "5201"});
    rig->web.waitForListener(netns::Transport::Tcp, 5201);

    const std::int64_t before = residentBytes();
    std::atomic<bool> flooding{true};
    std::atomic<std::int64_t> peak{before};
    std::thread sampler([&] {
        while (flooding) {
            peak = std::max(peak.load(), residentBytes());
            std::this_thread::sleep_for(20ms);
        }
    });
    std::thread holder([&] {
        std::this_thread::sleep_for(1000ms);
        std::promise<void> release;
        boost::asio::post(road->engine().strand(), [held = release.get_future().share()] { held.wait(); });
        std::this_thread::sleep_for(1500ms);
        release.set_value();
    });
    const auto result = rig->mac.run({"iperf3", "--client", RoadRig::foreignSite, "--port", "5201", "--udp",
                                      "--reverse", "--bitrate", "1G", "--length", "1000", "--time", "4", "--json"},
                                     30s);
    holder.join();
    flooding = false;
    sampler.join();
    ASSERT_TRUE(result.ok()) << result.describe() << "\n" << server.output();

    const auto report = json::parse(result.out).as_object();
    const auto& intervals = report.at("intervals").as_array();
    ASSERT_GE(intervals.size(), 4u) << result.out;
    const auto packets = [&](std::size_t second) {
        return intervals[second].as_object().at("sum").as_object().at("packets").to_number<std::int64_t>();
    };
    // Datagrams came before the hold and still come in the last second, well after it.
    EXPECT_GT(packets(0), 0) << result.out;
    EXPECT_GT(packets(intervals.size() - 1), 0) << result.out;
    const auto& total = report.at("end").as_object().at("sum").as_object();
    const auto counted = total.at("packets").to_number<std::int64_t>();
    const auto lost = total.at("lost_packets").to_number<std::int64_t>();
    std::cerr << "flood: iperf3 counted " << counted << " datagrams, " << lost
              << " of them lost; resident memory grew by " << (peak - before) / 1024 << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine and adds its shadow, so the bound holds for a plain build.
    EXPECT_LT(peak - before, std::int64_t{24} << 20);
#endif

    // The session carries a new UDP flow.
    const std::string ping = "still there";
    netns::test::Socket echo = [&] {
        netns::NetnsEntry inside(rig->mac);
        return netns::test::openSocket(AF_INET, SOCK_DGRAM);
    }();
    const auto target = netns::test::endpoint(RoadRig::foreignSite, RoadRig::udpEchoPort);
    netns::test::check(::connect(echo.fd(), target.address(), target.length), "connect");
    bool answered = false;
    char reply[64];
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        (void)!::send(echo.fd(), ping.data(), ping.size(), 0);
        pollfd entry{echo.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 500) <= 0) continue;
        const ssize_t n = ::recv(echo.fd(), reply, sizeof reply, 0);
        answered = n == static_cast<ssize_t>(ping.size()) && std::string(reply, static_cast<std::size_t>(n)) == ping;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(road->count(TransitMetric::proxyUDP), 2);
}

TEST_F(RoadRigDNSSoak, LookupsAndFetchesThroughAVLESSOverTLSLineAllPassOnAFewResolverConnections) {
    if (::access("/usr/bin/dig", X_OK) != 0) TOVEK_INTEGRATION_SKIP("dig is not installed (bind9-dnsutils)");
    startRoadEngine(road, *rig, tun->fd(),
                    RoadRig::line("vless", RoadRig::vlessTLSPort, {{"security", "tls"}, {"sni", RoadRig::vlessName}}),
                    2);
    const double seconds = soakSeconds();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Tally lookups;
    Tally fetches;
    // Four clients, each asking every 200 ms: a rig name and a name only the catch-all answers, in turn.
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                const auto next = std::chrono::steady_clock::now() + 200ms;
                const bool known = round % 2 == 0;
                const std::string name =
                    known ? RoadRig::foreignName
                          : "n" + std::to_string(client) + "-" + std::to_string(round) + ".soak.test";
                const std::string expected = known ? RoadRig::foreignSite : RoadRig::unknownNameAnswer;
                const auto result = rig->mac.run({"dig", std::string("@") + RoadRig::proxiedResolverAddress, "+time=5",
                                                  "+tries=1", "+short", name, "A"},
                                                 15s);
                ++lookups.done;
                if (!result.ok() || result.out.find(expected) == std::string::npos) {
                    lookups.failure(name + ": " + result.describe() + " " + result.out);
                }
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The line busy with fetches of the foreign site meanwhile.
    std::thread fetcher([&] {
        const std::string url = std::string("http://") + RoadRig::foreignSite + "/";
        while (std::chrono::steady_clock::now() < until) {
            const auto result = rig->mac.run({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", url}, 15s);
            ++fetches.done;
            if (!result.ok()) fetches.failure(result.describe());
            std::this_thread::sleep_for(250ms);
        }
    });
    for (auto& client : clients)
        client.join();
    fetcher.join();

    const std::string access = RoadRig::readFile(rig->v2rayAccessLog());
    const std::string resolver = std::string(RoadRig::proxiedResolverAddress) + ":53";
    const std::size_t overTCP = accessesTo(access, "tcp:" + resolver);
    const std::size_t overUDP = accessesTo(access, "udp:" + resolver);
    std::cout << "lookups " << lookups.done << " (failed " << lookups.failed << "), fetches " << fetches.done
              << " (failed " << fetches.failed << "), line connections to the resolver: " << overTCP << " TCP, "
              << overUDP << " UDP, over " << seconds << " s\n";
    EXPECT_GE(lookups.done, static_cast<std::size_t>(seconds * 10));
    EXPECT_EQ(lookups.failed, 0u) << lookups.describe();
    EXPECT_EQ(fetches.failed, 0u) << fetches.describe();
    EXPECT_EQ(road->count(TransitMetric::dnsFailed), 0);
    EXPECT_EQ(overUDP, 0u);
    EXPECT_GE(overTCP, 1u);
    EXPECT_LE(overTCP * 32, lookups.done.load()) << "the resolver's connections are not shared";
}

}  // namespace
}  // namespace tovek

#endif
