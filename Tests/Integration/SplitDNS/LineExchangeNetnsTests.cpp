// DNS through the line: over a stream and a UDP flow of a Hysteria 2 session (the Hysteria test server) and over
// a VLESS stream and datagram stream (Debian's v2ray) to dnsmasq, all inside one network namespace whose loopback
// the servers relay to.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Harness/GTest.hpp"
#include "Hysteria/HysteriaPeers.hpp"
#include "LineProbes/LineProbePeers.hpp"
#include "NativeCore/DNS/ProxyDNSFallback.hpp"
#include "NativeCore/DNSTestSupport.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

class LineExchange : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!hytest::HysteriaServer::available()) {
            TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
        }
        line = &run->addNamespace("line");
        line->spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                     "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=127.0.0.1", "--local=/test/",
                     "--host-record=foreign.test,203.0.113.9"});
        line->waitForListener(netns::Transport::Udp, 53);
        line->waitForListener(netns::Transport::Tcp, 53);
        // Made from inside: the server's process and the runtime's threads (so every socket) live there.
        netns::NetnsEntry inside(*line);
        server.emplace();
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 2});
        session = HysteriaSession::create(runtime->executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                          server->port, hytest::serverName, hytest::credential, server->certificate());
        rt::blockOn(*runtime, session->connect());
    }
    void TearDown() override {
        // The session (and its connection's timers) must go before the runtime that hosts them.
        if (session) session->close();
        session.reset();
        runtime.reset();
        server.reset();
        netns::NetnsTest::TearDown();
    }

    // The bytes a counter took, once attached to a cell.
    static std::pair<std::int64_t, std::int64_t> counted(ProcessTrafficCounter& counter) {
        auto cell = std::make_shared<ProcessTrafficCell>(ProcessOwner{"k", "n"});
        counter.resolve(cell);
        std::pair<std::int64_t, std::int64_t> sum{0, 0};
        for (const auto& row : cell->snapshot()) {
            sum.first += row.upload;
            sum.second += row.download;
        }
        return sum;
    }

    netns::Namespace* line = nullptr;
    std::optional<hytest::HysteriaServer> server;
    std::optional<rt::Runtime> runtime;
    HysteriaSessionPtr session;
};

TEST_F(LineExchange, AQueryGoesThroughAHysteriaStreamAndAHysteriaUDPFlow) {
    const Bytes q = dnstest::query(0x5151, "foreign.test");
    auto counter = std::make_shared<ProcessTrafficCounter>(rt::SystemTimeSource::shared());
    SplitDNSExchange::Line through{nullptr, session, counter, {}};

    const Bytes overTCP = rt::blockOn(*runtime, SplitDNSExchange::run(q, through, "127.0.0.1", 53, 6s));
    EXPECT_EQ(SplitDNS::question(overTCP, true), SplitDNS::question(q, false));
    EXPECT_EQ(overTCP.back(), 9);
    EXPECT_EQ(counted(*counter),
              (std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(q.size() + 2),
                                                     static_cast<std::int64_t>(overTCP.size() + 2)}));

    auto udpCounter = std::make_shared<ProcessTrafficCounter>(rt::SystemTimeSource::shared());
    through.processTraffic = udpCounter;
    const Bytes overUDP = rt::blockOn(*runtime, SplitDNSExchange::proxyUDP(q, through, "127.0.0.1", 2s));
    EXPECT_EQ(overUDP, overTCP);
    EXPECT_EQ(counted(*udpCounter), (std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(q.size()),
                                                                           static_cast<std::int64_t>(overUDP.size())}));
    // The flow is unregistered on the way out: the session has no UDP user left.
    EXPECT_FALSE(session->hasBusinessUsers());
}

TEST_F(LineExchange, AQueryGoesThroughAVLESSStreamAndAVLESSDatagramStream) {
    const auto v2ray = netns::findV2Ray();
    if (!v2ray) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    const std::string id = "5c4b8a52-7d0e-4f3b-9a61-2e8d3c1f0b47";
    testsupport::TemporaryDirectory directory;
    lineprobes::spawnVLESSLine(*line, *v2ray, directory.path(), "127.0.0.1", 10443, id);
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "127.0.0.1";
    profile.peer.port = 10443;
    profile.peer.credential = id;

    const Bytes q = dnstest::query(0x6161, "foreign.test");
    auto counter = std::make_shared<ProcessTrafficCounter>(rt::SystemTimeSource::shared());
    const Bytes overTCP =
        rt::blockOn(*runtime, SplitDNSExchange::run(q, {&profile, nullptr, counter, {}}, "127.0.0.1", 53, 6s));
    EXPECT_EQ(overTCP.back(), 9);
    EXPECT_EQ(counted(*counter).first, static_cast<std::int64_t>(q.size() + 2));
    const Bytes overUDP =
        rt::blockOn(*runtime, SplitDNSExchange::proxyUDP(q, {&profile, nullptr, nullptr, {}}, "127.0.0.1", 2s));
    EXPECT_EQ(overUDP, overTCP);

    // An HTTP CONNECT line carries no datagram: its refusal passes unchanged.
    TunnelProfile gateway = profile;
    gateway.peer.protocol = "http-connect";
    EXPECT_EQ(testsupport::thrownCode(*runtime,
                                      SplitDNSExchange::proxyUDP(q, {&gateway, nullptr, nullptr, {}}, "127.0.0.1", 2s)),
              "unsupported:HTTP proxy UDP");
}

TEST_F(LineExchange, TheDefaultExchangeTakesUDPThroughAHysteriaLineUnlessTheLineSaysNo) {
    SplitDNSDefaultExchange exchange;
    exchange.profile.peer.protocol = "hysteria2";
    exchange.proxiedResolverAddress = "127.0.0.1";
    auto borrowed = std::make_shared<int>(0);
    auto shared = session;
    exchange.borrowHysteria = [borrowed, shared]() -> rt::Awaitable<HysteriaSessionPtr> {
        ++*borrowed;
        co_return shared;
    };
    exchange.preference = std::make_shared<ProxyDNSPreference>();
    exchange.diagnostics = std::make_shared<TransitRecorder>(RoutingMode::rules, "hysteria2");
    auto read = std::make_shared<std::int64_t>(0);
    exchange.readObserver = [read](std::int64_t bytes) { *read += bytes; };

    const Bytes q = dnstest::query(0x7171, "foreign.test");
    const Bytes answer = rt::blockOn(*runtime, exchange(q, false));
    EXPECT_EQ(answer.back(), 9);
    EXPECT_EQ(*borrowed, 1);
    EXPECT_EQ(*read, static_cast<std::int64_t>(answer.size()));
    exchange.profile.peer.options["udp"] = "0";
    EXPECT_EQ(rt::blockOn(*runtime, exchange(q, false)), answer);
    EXPECT_EQ(exchange.diagnostics->count(TransitMetric::dnsTCPFallback), 0);
    EXPECT_EQ(exchange.preference->retryUDPAt(), 0);
}

TEST_F(LineExchange, SilenceAndNoTransportFailAsTheCallersExpect) {
    const Bytes q = dnstest::query(0x5152, "foreign.test");
    SplitDNSExchange::Line through{nullptr, session, nullptr, {}};
    // Nobody answers on 127.0.0.2: the UDP flow stays silent until its time-out.
    EXPECT_EQ(testsupport::thrownCode(*runtime, SplitDNSExchange::proxyUDP(q, through, "127.0.0.2", 1s)),
              "DNS_TIMEOUT");
    EXPECT_EQ(testsupport::thrownCode(*runtime, SplitDNSExchange::run(q, {}, "127.0.0.1", 53, 1s)), "invalidProfile");
    Bytes response = q;
    response[2] |= 0x80;
    EXPECT_EQ(testsupport::thrownCode(*runtime, SplitDNSExchange::run(response, through, "127.0.0.1", 53, 1s)),
              "invalidProfile");
}

}  // namespace
}  // namespace tovek
