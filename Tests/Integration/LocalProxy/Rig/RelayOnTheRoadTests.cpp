// The temporary gateway relay on the road rig: in-process in "mac", in front of each kind of line in "gw" (v2ray's
// VLESS over TLS, the REALITY test server with Vision, the Hysteria 2 test server), with v2ray's HTTP inbound with
// an account as the exit's gateway at a numeric address of the foreign range in "gw". The exit's own HTTP CONNECT
// stream, pointed at the relay's port as the core host points it, reaches the echo of the foreign site; v2ray's
// access log says who dialled the gateway.

#include <gtest/gtest.h>

#include <net/if.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "LocalProxy/LineProfiles.hpp"
#include "NativeCore/Proxy/TemporaryGatewayRelay.hpp"
#include "Platform/Encoding/Base64.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

// A front in "gw"; the relay carries everything through it.
TunnelProfile line(std::string protocol, std::uint16_t port, std::map<std::string, std::string> options,
                   std::string credential = RoadRig::lineUserId) {
    TunnelProfile profile = RoadRig::line(std::move(protocol), port, std::move(options), std::move(credential));
    profile.route.mode = "global";
    return profile;
}

class RelayOnTheRoad : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run,
                    netns::RoadRigOptions{.doh = false, .hysteriaAuthDelayMs = 500, .gatewayInForeignRange = true});
        // The VLESS and REALITY fronts' certificates chain to the rig's CA.
        ::setenv("SSL_CERT_FILE", rig->caFile().c_str(), 1);
        netns::NetnsEntry inside(rig->mac);
        const NetworkInterface eth{"eth0", ::if_nametoindex("eth0"), NetworkInterface::Type::wiredEthernet};
        physical->select(eth, eth, eth);
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 2});
    }
    void TearDown() override {
        if (relay) rt::blockOn(*runtime, relay->stop());
        relay.reset();
        if (HasFailure() && rig) {
            std::cerr << "v2ray:\n"
                      << rig->processOutput("v2ray") << "\nhysteria:\n"
                      << rig->processOutput("hysteria") << "\n";
        }
        runtime.reset();
        ::unsetenv("SSL_CERT_FILE");
        rig.reset();
        NetnsTest::TearDown();
    }

    TunnelProfile reality() const {
        return line("vless", RoadRig::realityPort,
                    {{"security", "reality"},
                     {"flow", "xtls-rprx-vision"},
                     {"sni", RoadRig::realityName},
                     {"pbk", encoding::base64UrlEncode(rig->reality()->publicKey)},
                     {"sid", netns::RealityServer::shortId},
                     {"fp", "native"}});
    }
    static TunnelProfile hysteria() {
        return line("hysteria2", RoadRig::hysteriaPort, {{"sni", RoadRig::hysteriaName}}, RoadRig::hysteriaCredential);
    }

    static TunnelProfile exitProfile(std::string secret = RoadRig::proxyPassword) {
        TunnelProfile profile;
        profile.peer.protocol = "http-connect";
        profile.peer.host = RoadRig::gatewayAddress;
        profile.peer.port = RoadRig::httpProxyPort;
        profile.peer.credential = std::move(secret);
        profile.peer.options = {{"username", RoadRig::proxyUser}};
        profile.route.mode = "global";
        return profile;
    }

    void open(const TunnelProfile& front) {
        NativeTemporaryGatewayRelay::Services services;
        const std::string ca = rig->caPem();
        services.engine.hysteriaTrustAnchor = Bytes(ca.begin(), ca.end());
        services.engine.physical = physical;
        services.proxy.physical = physical;
        relay = rt::blockOn(*runtime, NativeTemporaryGatewayRelay::open(runtime->executor(), front, exitProfile().peer,
                                                                        std::nullopt, std::move(services)));
    }

    // The exit's stream through the relay's port to the foreign site's echo; what came back of `text`.
    std::string echoThroughTheExit(const std::string& text, std::string secret = RoadRig::proxyPassword) {
        const TunnelProfile exit = exitProfile(std::move(secret)).throughLocalGateway(relay->port());
        AppleStreamPtr stream =
            ProxyPeerStream::make(runtime->executor(), physical, exit.peer,
                                  Destination::ipv4({198, 51, 100, 80}, RoadRig::tcpEchoPort), false);
        auto exchange = [stream, text]() -> rt::Awaitable<std::string> {
            auto started = rt::withTimeout(10s, stream->startWith({}));
            co_await std::move(started);
            co_await stream->send(toBytes(text));
            std::string got;
            while (got.size() < text.size()) {
                auto next = rt::withTimeout(10s, stream->receive(65536));
                StreamChunk chunk = co_await std::move(next);
                got.append(chunk.bytes.begin(), chunk.bytes.end());
                if (chunk.ended) break;
            }
            stream->cancel();
            co_return got;
        };
        return rt::blockOn(*runtime, exchange);
    }

    // The clients of the gateway's access log lines for the echo: "<client>:<port> accepted //198.51.100.80:7".
    std::vector<std::string> gatewayClients() const {
        std::vector<std::string> clients;
        std::istringstream lines(RoadRig::readFile(rig->v2rayAccessLog()));
        const std::string target =
            std::string("//") + RoadRig::foreignSite + ":" + std::to_string(RoadRig::tcpEchoPort);
        for (std::string entry; std::getline(lines, entry);) {
            const auto at = entry.find(" accepted " + target);
            if (at == std::string::npos) continue;
            const auto start = entry.rfind(' ', at - 1);
            const std::string client = entry.substr(start + 1, at - start - 1);
            clients.push_back(client.substr(0, client.rfind(':')));
        }
        return clients;
    }

    std::optional<RoadRig> rig;
    // The interface the relay and the test's streams bind to.
    const PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
    std::optional<rt::Runtime> runtime;
    std::shared_ptr<NativeTemporaryGatewayRelay> relay;
};

// Through each front the gateway is reached from "gw" itself, where the line servers are (never from "mac"), and
// only with the exit's Basic credentials.
TEST_F(RelayOnTheRoad, EachFrontCarriesTheExitToTheGatewayWithItsCredentials) {
    struct Front {
        std::string name;
        TunnelProfile profile;
    };
    const std::vector<Front> fronts = {
        {"VLESS over TLS (v2ray)",
         line("vless", RoadRig::vlessTLSPort, {{"security", "tls"}, {"sni", RoadRig::vlessName}})},
        {"VLESS over REALITY with Vision", reality()},
        {"Hysteria 2", hysteria()},
    };
    std::size_t served = 0;  // echoes through the gateway so far
    for (const auto& front : fronts) {
        SCOPED_TRACE(front.name);
        open(front.profile);
        EXPECT_EQ(echoThroughTheExit("through " + front.name), "through " + front.name);
        ++served;
        EXPECT_THROW(echoThroughTheExit("refused", "wrong-password"), GuardError);
        rt::blockOn(*runtime, relay->stop());
        relay.reset();
        const auto clients = gatewayClients();
        EXPECT_EQ(clients.size(), served) << RoadRig::readFile(rig->v2rayAccessLog());
        for (const auto& client : clients)
            EXPECT_EQ(client, RoadRig::gatewayAddress);
    }
}

// A Hysteria 2 front whose server answers every authentication after its first 500 ms late: each later relayed
// connection's borrow re-confirms the session slowly, so the relay's engine races a fresh QUIC connection against
// it. Whichever loses (the racer, or a replaced session once drained) is closed by the client, not kept for the
// relay's life: in the end one connection stays open, and it carries the next relayed connection.
TEST_F(RelayOnTheRoad, AHysteriaFrontLeavesOneQUICConnectionAfterSlowReauthentications) {
    open(hysteria());
    for (const std::string text : {"first", "second", "third"})
        EXPECT_EQ(echoThroughTheExit(text), text);
    const auto log = [&] { return rig->processOutput("hysteria"); };
    const auto open = [&] {
        const std::string text = log();
        // A client's close reaches the server as its CONNECTION_CLOSE, or first as the end of a critical HTTP/3
        // stream, which the server answers by closing the connection itself.
        return static_cast<long>(proxylines::occurrences(text, "handshake completed")) -
               static_cast<long>(proxylines::occurrences(text, "closed by the client")) -
               static_cast<long>(proxylines::occurrences(text, "connection closed with error code"));
    };
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (open() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(proxylines::occurrences(log(), "authentication answer held back"), 2u) << log();
    EXPECT_GE(proxylines::occurrences(log(), "handshake completed"), 2u) << log();
    EXPECT_EQ(open(), 1) << log();
    EXPECT_EQ(echoThroughTheExit("fourth"), "fourth");
}

}  // namespace
}  // namespace tovek

#endif
