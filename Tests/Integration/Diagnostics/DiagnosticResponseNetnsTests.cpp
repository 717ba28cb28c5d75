// The DNS-over-HTTPS probe against real resolvers: Debian's dnsdist with a DoH listener on both diagnostic
// resolver addresses (documentation addresses, on a "resolver" namespace's loopback) in front of dnsmasq as the
// root authority, and the probe's runtime in a "client" namespace routed to them over a veth. The socket
// evidence must be the client address and port dnsdist logged; through Debian's v2ray as the system's HTTP
// proxy on the client's loopback, it is the loopback socket with `proxy` true.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "DoHPeers.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "Harness/V2Ray.hpp"
#include "MacSupport/Diagnostics/DiagnosticResponse.hpp"
#include "MacSupport/Diagnostics/ProxySettingsFixture.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

using Settings = fixtures::ScriptedProxySettings;

constexpr const char* clientAddress = "10.77.0.1";
constexpr std::uint16_t proxyPort = 18080;

struct Resolvers {
    netns::NetnsRun run;
    netns::Namespace& client = run.addNamespace("client");
    netns::Namespace& server = run.addNamespace("resolver");
    testsupport::TemporaryDirectory directory{"tv-doh-probe"};
    testpeers::TestCA ca;
    PublicResolvers resolvers = dohpeers::documentationResolvers();
    std::unique_ptr<dohpeers::DnsdistPeer> doh;
    std::unique_ptr<rt::Runtime> runtime;

    Resolvers(const std::string& dnsdist, const std::string& dnsmasq) {
        auto link = run.connect(client, server);
        client.addAddress(link.nameInA, std::string(clientAddress) + "/24");
        server.addAddress(link.nameInB, "10.77.0.2/24");
        for (const auto& address : {dohpeers::firstResolver, dohpeers::secondResolver}) {
            server.addAddress("lo", address + "/32");
            client.addRoute(address + "/32", link.nameInA, "10.77.0.2");
        }
        dohpeers::spawnRootAuthority(server, dnsmasq);
        doh = std::make_unique<dohpeers::DnsdistPeer>(server, dnsdist, directory.path(), ca,
                                                      std::vector<std::string>{"10.77.0.0/24"});
        netns::NetnsEntry inside(client);  // the worker pool's sockets are made in the client namespace
        runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.ioThreads = 1});
    }

    DiagnosticResolver resolver(DiagnosticResolver::Case which) const { return {which, resolvers}; }
    DiagnosticResponse fetch(DiagnosticResolver target, std::optional<int> expectedProxy, const Settings& settings) {
        return rt::blockOn(*runtime, DiagnosticResponse::fetch(target, expectedProxy, &settings,
                                                               {.extraTrustAnchors = ca.certificatePem()}));
    }
};

}  // namespace

TEST(DiagnosticResponseNetns, ADirectProbeOfEachResolverNamesTheSocketTheServerSaw) {
    TOVEK_REQUIRE_NETNS();
    auto dnsdist = dohpeers::findDnsdist();
    if (!dnsdist) TOVEK_INTEGRATION_SKIP("dnsdist is not installed");
    auto dnsmasq = dohpeers::findDnsmasq();
    if (!dnsmasq) TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");
    Resolvers peers(*dnsdist, *dnsmasq);
    const auto direct = Settings::all({ProxyEntry::Type::none, {}, {}});

    std::size_t queries = 0;
    for (const auto& target : DiagnosticResolver::allCases(peers.resolvers)) {
        const auto response = peers.fetch(target, std::nullopt, direct);
        EXPECT_TRUE(response.validAnswer) << response.detail << peers.doh->output();
        EXPECT_EQ(response.detail, "收到匹配本次查询的 DNS 应答");
        ASSERT_TRUE(response.socket) << target.rawValue();
        EXPECT_EQ(response.socket->resolver, target);
        EXPECT_EQ(response.socket->localAddress, clientAddress);
        EXPECT_FALSE(response.socket->proxy);
        const auto clients = peers.doh->clients();
        ASSERT_EQ(clients.size(), ++queries);
        EXPECT_EQ(clients.back(), std::string(clientAddress) + ":" + std::to_string(response.socket->localPort));
    }

    // The guard expected its local proxy, but the system sent the request straight on: a valid answer, no socket.
    const auto unexpected = peers.fetch(peers.resolver(DiagnosticResolver::cloudflare), proxyPort, direct);
    EXPECT_TRUE(unexpected.validAnswer);
    EXPECT_FALSE(unexpected.socket);
    EXPECT_EQ(unexpected.detail, "应答有效，系统未提供新连接的套接字凭据");
}

TEST(DiagnosticResponseNetns, ThroughTheSystemsHTTPProxyTheLoopbackSocketIsTheEvidence) {
    TOVEK_REQUIRE_NETNS();
    auto dnsdist = dohpeers::findDnsdist();
    if (!dnsdist) TOVEK_INTEGRATION_SKIP("dnsdist is not installed");
    auto dnsmasq = dohpeers::findDnsmasq();
    if (!dnsmasq) TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");
    auto v2ray = netns::findV2Ray();
    if (!v2ray) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    Resolvers peers(*dnsdist, *dnsmasq);

    netns::v2ray::Config config;
    config.inbounds = {netns::v2ray::httpInbound(proxyPort)};
    config.outbounds = {netns::v2ray::freedomOutbound("direct")};
    std::ofstream(peers.directory.path() / "v2ray.json") << config.json();
    auto& proxy = peers.client.spawn({*v2ray, "-config", (peers.directory.path() / "v2ray.json").string()});
    peers.client.waitForListener(netns::Transport::Tcp, proxyPort);
    const auto viaProxy = Settings::all({ProxyEntry::Type::https, "127.0.0.1", proxyPort});

    const auto response = peers.fetch(peers.resolver(DiagnosticResolver::google), proxyPort, viaProxy);
    EXPECT_TRUE(response.validAnswer) << response.detail << proxy.output();
    EXPECT_EQ(response.detail, "收到匹配本次查询的 DNS 应答");
    ASSERT_TRUE(response.socket);
    EXPECT_EQ(*response.socket, DiagnosticSocket(peers.resolver(DiagnosticResolver::google), "127.0.0.1",
                                                 response.socket->localPort, true));
    EXPECT_GE(response.socket->localPort, 1);
    // The resolver saw the proxy's own connection, from the client namespace.
    const auto clients = peers.doh->clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients.front().starts_with(std::string(clientAddress) + ":")) << clients.front();

    // No proxy expected, yet the system used one: a valid answer, no socket.
    const auto unexpected = peers.fetch(peers.resolver(DiagnosticResolver::google), std::nullopt, viaProxy);
    EXPECT_TRUE(unexpected.validAnswer);
    EXPECT_FALSE(unexpected.socket);
    EXPECT_EQ(unexpected.detail, "应答有效，系统未提供新连接的套接字凭据");
}

}  // namespace tovek
