// The road rig does what its header claims: "mac" reaches the domestic range directly and nothing beyond it, the
// line servers in "gw" reach the foreign range, the resolvers answer from the hosts file and log who asked, the DNS
// over HTTPS endpoint answers in front of B, and the switch takes the probe resolver off the road and back.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/Cleanup.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A log line that a server writes soon after the event (dnsmasq and v2ray write as they go).
template <class Check>
bool eventually(Check check, std::chrono::milliseconds within = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RoadRigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (netns::netnsUnavailableReason() || !netns::findV2Ray() || !netns::findDnsdist()) return;
        run_ = new netns::NetnsRun;
        rig_ = new RoadRig(*run_, {.origin = RoadRig::originAvailable()});
    }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
        if (run_) {
            const fs::path folder = netns::detail::scratchPath(run_->prefix(), "rig");
            run_->teardown();
            // The rig's files go with the run.
            EXPECT_FALSE(fs::exists(folder)) << folder;
        }
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override {
        TOVEK_REQUIRE_NETNS();
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        if (!netns::findDnsdist()) TOVEK_INTEGRATION_SKIP("dnsdist is not installed (scripts/install-deps)");
        ASSERT_NE(rig_, nullptr);
    }
    void TearDown() override {
        if (!HasFailure() || !rig_) return;
        for (const auto& which : {"dnsmasq-a", "dnsmasq-b", "dnsmasq-probe", "v2ray", "hysteria", "origin"}) {
            std::cerr << which << ":\n" << rig_->processOutput(which) << "\n";
        }
        if (rig_->reality()) std::cerr << "reality:\n" << rig_->reality()->logText() << "\n";
    }
    static RoadRig& rig() { return *rig_; }

    static inline netns::NetnsRun* run_ = nullptr;
    static inline RoadRig* rig_ = nullptr;
};

// "mac" asks resolvers on both ranges directly: those of the domestic range answer, the foreign ones never see the
// question, and the forward rule of "gw" counts each packet it dropped.
TEST_F(RoadRigTest, MacReachesTheDomesticRangeDirectlyAndNothingBeyondIt) {
    struct Case {
        std::string server;
        bool reached;
    };
    const std::vector<Case> cases = {
        {RoadRig::domesticResolvers()[0], true},     {RoadRig::domesticResolvers()[1], true},
        {RoadRig::domesticResolversIPv6()[0], true}, {RoadRig::proxiedResolverAddress, false},
        {RoadRig::diagnosticResolvers()[0], false},  {RoadRig::diagnosticResolversIPv6()[1], false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const auto before = rig().forwardDrops();
        const auto answer = RoadRig::ask(rig().mac, c.server, RoadRig::domesticName, false, c.reached ? 2s : 500ms);
        EXPECT_EQ(answer.has_value(), c.reached);
        if (c.reached) {
            EXPECT_EQ(answer, std::vector<std::string>{RoadRig::domesticSite});
        } else {
            EXPECT_GT(rig().forwardDrops(), before);
        }
    }
    EXPECT_TRUE(eventually([] {
        return mentions(RoadRig::queriesFor(rig().resolverALog(), RoadRig::domesticName),
                        std::string("from ") + RoadRig::macAddress);
    })) << RoadRig::readFile(rig().resolverALog());
    EXPECT_TRUE(RoadRig::queriesFor(rig().resolverBLog(), RoadRig::domesticName).empty());
}

// Both A and B answer the rig's names from the hosts file, in both families, and any other name with one address;
// B is reached from "gw", as a line server reaches it.
TEST_F(RoadRigTest, ResolversAnswerTheRigsNamesAndAnyOtherNameAndLogWhoAsked) {
    struct Case {
        const netns::Namespace* from;
        std::string server;
        std::string name;
        bool ipv6;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {&rig().mac, RoadRig::domesticResolvers()[0], RoadRig::foreignName, false, RoadRig::foreignSite},
        {&rig().mac, RoadRig::domesticResolvers()[1], RoadRig::domesticName, true, RoadRig::domesticSiteIPv6},
        {&rig().mac, RoadRig::domesticResolversIPv6()[1], "anything.example", false, RoadRig::unknownNameAnswer},
        {&rig().gw, RoadRig::proxiedResolverAddress, RoadRig::foreignName, false, RoadRig::foreignSite},
        {&rig().gw, RoadRig::proxiedResolverAddress, RoadRig::foreignName, true, RoadRig::foreignSiteIPv6},
        {&rig().gw, RoadRig::proxiedResolverAddress, "leak.example", true, RoadRig::unknownNameAnswerIPv6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " " + c.name + (c.ipv6 ? " AAAA" : " A"));
        EXPECT_EQ(RoadRig::ask(*c.from, c.server, c.name, c.ipv6), std::vector<std::string>{c.expected});
    }
    EXPECT_TRUE(eventually([] {
        return mentions(RoadRig::queriesFor(rig().resolverBLog(), "leak.example"),
                        std::string("from ") + RoadRig::gatewayUplink);
    })) << RoadRig::readFile(rig().resolverBLog());
}

// The previous resolver of "mac" pins each line name to the addresses its server listens on: VLESS over TLS in both
// families, the REALITY and Hysteria 2 test servers (IPv4 only) without an AAAA record that would lead nowhere.
TEST(RoadRigPreviousResolver, AnswersEachLineNameWithTheFamiliesItsServerListensOn) {
    TOVEK_REQUIRE_NETNS();
    netns::NetnsRun run;
    RoadRig rig(
        run,
        {.v2ray = false, .reality = false, .hysteria = false, .origin = false, .doh = false, .previousResolver = true});
    struct Case {
        const char* name;
        bool ipv6;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {RoadRig::vlessName, false, {RoadRig::lineAddress}},    {RoadRig::vlessName, true, {RoadRig::lineAddressIPv6}},
        {RoadRig::realityName, false, {RoadRig::lineAddress}},  {RoadRig::realityName, true, {}},
        {RoadRig::hysteriaName, false, {RoadRig::lineAddress}}, {RoadRig::hysteriaName, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ipv6 ? " AAAA" : " A"));
        EXPECT_EQ(RoadRig::ask(rig.mac, netns::MacGatewayLayout::resolverAddress, c.name, c.ipv6), c.expected);
    }
}

// The probe resolver answers the root NS question on every diagnostic address, directly and behind DNS over HTTPS;
// switched off it is silent there both ways, switched on it answers again.
TEST_F(RoadRigTest, TheSwitchTakesTheProbeResolverOffTheRoadAndBack) {
    std::vector<std::string> probes = RoadRig::diagnosticResolvers();
    for (const auto& address : RoadRig::diagnosticResolversIPv6())
        probes.push_back(address);
    for (const auto& address : probes) {
        SCOPED_TRACE(address);
        const auto records = RoadRig::askRootNS(rig().gw, address);
        ASSERT_TRUE(records.has_value());
        EXPECT_GE(*records, 1);
    }
    EXPECT_TRUE(
        eventually([] { return RoadRig::readFile(rig().probeResolverLog()).find("query[NS]") != std::string::npos; }));

    EXPECT_TRUE(rig().dohAnswersTheRootQuestion());

    rig().setProbeResolverUp(false);
    for (const auto& address : probes) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(RoadRig::askRootNS(rig().gw, address, 500ms).has_value());
    }
    EXPECT_FALSE(rig().dohAnswersTheRootQuestion());
    rig().setProbeResolverUp(true);
    for (const auto& address : probes) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(RoadRig::askRootNS(rig().gw, address).has_value());
    }
    EXPECT_TRUE(rig().dohAnswersTheRootQuestion());
}

// The DoH endpoint (dnsdist) answers a GET under the rig's CA on each diagnostic address, asking B.
TEST_F(RoadRigTest, TheDoHEndpointAnswersInFrontOfB) {
    ASSERT_NE(rig().doh(), nullptr);
    Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string label : {"www", "foreign", "test"}) {
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    const std::string dns = encoding::base64UrlEncode(query);
    std::vector<std::string> targets = {RoadRig::diagnosticResolvers()[0],
                                        "[" + RoadRig::diagnosticResolversIPv6()[1] + "]"};
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const auto result =
            rig().gw.run({"curl", "-sS", "--max-time", "5", "--cacert", rig().caFile().string(), "-H",
                          "accept: application/dns-message", "https://" + target + "/dns-query?dns=" + dns});
        ASSERT_TRUE(result.ok()) << result.describe();
        const Bytes answer(result.out.begin(), result.out.end());
        const auto question = SplitDNS::question(answer, true);
        EXPECT_EQ(question.name, RoadRig::foreignName);
        const auto addresses = SplitDNS::addresses(answer, question);
        ASSERT_EQ(addresses.size(), 1u);
        EXPECT_EQ(ipAddressText(addresses[0].bytes), RoadRig::foreignSite);
    }
    ASSERT_TRUE(eventually([] { return rig().doh()->clients().size() >= 2; }));
    const auto clients = rig().doh()->clients();
    EXPECT_GE(std::count_if(clients.begin(), clients.end(),
                            [](const std::string& client) {
                                return client.starts_with(std::string(RoadRig::gatewayUplink) + ":") ||
                                       client.starts_with("[" + std::string(RoadRig::gatewayUplinkIPv6) + "]:");
                            }),
              2);
}

// Line probes from "mac" through the rig's lines: the rig's settings' gateway options (the health targets are the
// probe resolver), the rig's CA trusted, a runtime whose threads (and so every socket the probes open) are in "mac".
class ProbesFromMac {
public:
    explicit ProbesFromMac(RoadRig& rig) : rig_(rig) {
        ::setenv("SSL_CERT_FILE", rig_.caFile().c_str(), 1);
        netns::NetnsEntry inside(rig_.mac);
        runtime_.emplace(rt::RuntimeOptions{.ioThreads = 2});
    }
    ~ProbesFromMac() {
        // The runtime's own shutdown lets the probes' closing sessions finish their last handlers first.
        runtime_.reset();
        ::unsetenv("SSL_CERT_FILE");
    }
    ProbesFromMac(const ProbesFromMac&) = delete;
    ProbesFromMac& operator=(const ProbesFromMac&) = delete;

    static TunnelProfile line(std::string protocol, std::uint16_t port, std::map<std::string, std::string> options,
                              std::string credential = RoadRig::lineUserId) {
        return RoadRig::line(std::move(protocol), port, std::move(options), std::move(credential));
    }
    TunnelProfile reality() const {
        return line("vless", RoadRig::realityPort,
                    {{"security", "reality"},
                     {"flow", "xtls-rprx-vision"},
                     {"sni", RoadRig::realityName},
                     {"pbk", encoding::base64UrlEncode(rig_.reality()->publicKey)},
                     {"sid", netns::RealityServer::shortId},
                     {"fp", "native"}});
    }
    static TunnelProfile hysteria() {
        return line("hysteria2", RoadRig::hysteriaPort, {{"sni", RoadRig::hysteriaName}}, RoadRig::hysteriaCredential);
    }

    struct Line {
        std::string name;
        TunnelProfile profile;
    };
    // The rig's lines of each kind but the HTTP proxy.
    std::vector<Line> lines() const {
        return {
            {"VLESS over TLS (v2ray)",
             line("vless", RoadRig::vlessTLSPort, {{"security", "tls"}, {"sni", RoadRig::vlessName}})},
            {"VLESS, security none (v2ray)", line("vless", RoadRig::vlessPlainPort, {{"security", "none"}})},
            {"VLESS over REALITY with Vision", reality()},
            {"Hysteria 2", hysteria()},
        };
    }

    // "answered", or the probe's failure code: the root NS question to `target` through `profile`, or with an
    // HTTP authority a HEAD request for it.
    std::string probe(const TunnelProfile& profile, const Destination& target,
                      std::optional<std::string> httpAuthority = std::nullopt) {
        const std::string caPem = rig_.caPem();
        try {
            const double latency = rt::blockOn(
                *runtime_,
                NodeHealthProbe::measure(profile, target, target.socketAddressText(), Bytes(caPem.begin(), caPem.end()),
                                         std::move(httpAuthority), true, 5, nullptr,
                                         lineProbeConnector(std::make_shared<PhysicalSelection>())));
            return latency > 0 ? "answered" : "zero";
        } catch (const GuardError& error) {
            return error.failureCode();
        }
    }
    rt::Runtime& runtime() { return *runtime_; }
    // The gateway's options of the rig's settings, trusting the rig's CA in place of the system's store.
    TemporaryGatewayHTTP::Options gateway() const {
        auto options = TemporaryGatewayHTTP::optionsOf(RoadRig::installationSettings().context());
        options.trustAnchors = rig_.caFile().string();
        return options;
    }

private:
    RoadRig& rig_;
    std::optional<rt::Runtime> runtime_;
};

// Each line server in "gw" carries a line probe from "mac" to the probe resolver in the foreign range, which logs
// "gw" as the asking address; the HTTP proxy line's probe is DNS over HTTPS to dnsdist through v2ray.
TEST_F(RoadRigTest, EachLineServerReachesTheForeignRange) {
    ProbesFromMac probes(rig());
    for (const auto& c : probes.lines()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probes.probe(c.profile, Destination::ipv4({198, 51, 100, 153}, 53)), "answered");
    }
    // The HTTP CONNECT line: the gateway's DNS over HTTPS (its health question) to each diagnostic resolver,
    // trusting the rig's CA in place of the system's store.
    const auto gateway = ProbesFromMac::line("http-connect", RoadRig::httpProxyPort, {{"username", RoadRig::proxyUser}},
                                             RoadRig::proxyPassword);
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "HTTP CONNECT, second resolver" : "HTTP CONNECT, first resolver");
        try {
            const Bytes answer =
                rt::blockOn(probes.runtime(),
                            TemporaryGatewayHTTP::dns(healthQuery(0x2153), gateway.peer, second, 5, probes.gateway()));
            ASSERT_GE(answer.size(), 12u);
            EXPECT_GE((answer[6] << 8) | answer[7], 1);  // the root's NS records
        } catch (const GuardError& error) {
            ADD_FAILURE() << error.failureCode();
        }
    }
    EXPECT_TRUE(eventually([] {
        return RoadRig::readFile(rig().probeResolverLog()).find(std::string("from ") + RoadRig::gatewayUplink) !=
               std::string::npos;
    })) << RoadRig::readFile(rig().probeResolverLog());
    EXPECT_TRUE(eventually([] {
        return RoadRig::readFile(rig().v2rayAccessLog()).find("accepted") != std::string::npos;
    })) << RoadRig::readFile(rig().v2rayAccessLog());
    // The Hysteria 2 server's own record, where the rig says it is.
    EXPECT_TRUE(eventually([] {
        return RoadRig::readFile(rig().hysteriaLog()).find("authentication accepted") != std::string::npos;
    })) << rig().hysteriaLog();
}

// Our relaying test servers in "gw" reach a name only through their hosts file and an address only in the ranges
// they are allowed: the probe resolver by its name passes, an unknown name and an address of "gw" itself do not.
TEST_F(RoadRigTest, TheTestLineServersReachOnlyAllowedRangesAndNamesOfTheirHostsFile) {
    ProbesFromMac probes(rig());
    struct Case {
        Destination target;
        bool answered;
    };
    const std::vector<Case> cases = {
        {Destination::domain(RoadRig::probeName, 53), true},
        {Destination::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x53}, 53), true},
        {Destination::domain("unknown.rig.test", 53), false},
        {Destination::ipv4({10, 2, 0, 2}, 53), false},  // "web"'s link address: not in an allowed range
    };
    for (const auto& line : {probes.reality(), ProbesFromMac::hysteria()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(line.peer.protocol + " to " + c.target.socketAddressText());
            const std::string outcome = probes.probe(line, c.target);
            if (c.answered) {
                EXPECT_EQ(outcome, "answered");
            } else {
                EXPECT_NE(outcome, "answered");
            }
        }
    }
    for (const std::string refused : {"unknown.rig.test:53", "10.2.0.2:53"}) {
        EXPECT_NE(rig().reality()->logText().find(refused + " is not on loopback nor in an allowed range"),
                  std::string::npos)
            << refused;
        EXPECT_NE(rig().processOutput("hysteria").find(refused + " refused"), std::string::npos) << refused;
    }
}

// The settings file and the rule bundle the rig writes are what a core and its tests read.
TEST_F(RoadRigTest, TheSettingsFileAndTheRuleBundleNameTheRig) {
    struct stat info {};
    ASSERT_EQ(::stat(rig().settingsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(InstallationSettings::read(rig().settingsFile()), RoadRig::installationSettings());
    const std::string stored = RoadRig::readFile(rig().geoBundleFile());
    const GeoBundle bundle = GeoBundle::decoded(asBytes(stored));
    EXPECT_EQ(bundle, RoadRig::geoBundle());
    EXPECT_EQ(GeoBundle::digest(asBytes(stored)), RoadRig::geoDigest());
}

#ifdef TOVEK_RIG_HAS_ORIGIN
// The origin server's log tells who fetched: a direct fetch from "mac" reaches the domestic site (which logs "mac")
// and never the foreign one; through v2ray's HTTP proxy and through each line the foreign site logs "gw".
TEST_F(RoadRigTest, DirectFetchesReachOnlyTheDomesticSiteAndEveryLineReachesTheForeignOne) {
    const auto direct = rig().mac.run(
        {"curl", "-sS", "--max-time", "5", "-o", "/dev/null", std::string("http://") + RoadRig::domesticSite + "/"});
    EXPECT_TRUE(direct.ok()) << direct.describe();
    const auto leak = rig().mac.run(
        {"curl", "-sS", "--max-time", "2", "-o", "/dev/null", std::string("http://") + RoadRig::foreignSite + "/"});
    EXPECT_FALSE(leak.ok());
    const auto proxied =
        rig().mac.run({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "--cacert", rig().caFile().string(), "-x",
                       std::string("http://") + RoadRig::proxyUser + ":" + RoadRig::proxyPassword + "@" +
                           RoadRig::lineAddress + ":" + std::to_string(RoadRig::httpProxyPort),
                       std::string("https://") + RoadRig::foreignName + "/"});
    EXPECT_TRUE(proxied.ok()) << proxied.describe();
    {
        ProbesFromMac probes(rig());
        for (const auto& c : probes.lines()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(
                probes.probe(c.profile, Destination::ipv4({198, 51, 100, 80}, RoadRig::httpPort), RoadRig::foreignName),
                "answered");
        }
    }
    std::vector<std::string> domestic, foreign, foreignByAddress;
    for (const auto& request : rig().originRequests()) {
        if (request.host == RoadRig::domesticSite) domestic.push_back(request.client);
        if (request.host == RoadRig::foreignName) foreign.push_back(request.client);
        if (request.host == RoadRig::foreignSite) foreignByAddress.push_back(request.client);
    }
    EXPECT_EQ(domestic, std::vector<std::string>{RoadRig::macAddress});
    EXPECT_TRUE(foreignByAddress.empty());
    ASSERT_EQ(foreign.size(), 1 + ProbesFromMac(rig()).lines().size());
    for (const auto& client : foreign) {
        EXPECT_TRUE(client == RoadRig::gatewayUplink || client == RoadRig::gatewayUplinkIPv6) << client;
    }
}
#endif

}  // namespace
}  // namespace tovek
