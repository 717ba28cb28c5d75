// DNS over HTTPS and the exit check through a real HTTP CONNECT gateway: Debian's v2ray with an "http" inbound
// that wants basic authentication, routing only to loopback. Behind it the test's HTTPS server, with a certificate
// from a CA made for the run and trusted only through the transfer's trust option.

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GatewayPeers.hpp"
#include "GatewaySupport.hpp"
#include "GuardDomain/Pinning/PhysicalDNS.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {
namespace {

using namespace gatewaytest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string user = "gate-user";
const std::string password = "gate:p@ss/word";

// One question, recursion desired, class IN.
Bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    return PhysicalDNS::query(id, name, type);
}

// An answer with one A record for the question of `query`, under the id given.
Bytes dnsAnswer(const Bytes& query, std::uint16_t id) {
    Bytes answer = query;
    wire::store16(answer.data(), id);
    answer[2] = 0x81;  // QR, RD
    answer[3] = 0x80;  // RA
    answer[7] = 1;     // one answer
    wire::append16(answer, 0xC00C);
    wire::append16(answer, 1);
    wire::append16(answer, 1);
    wire::append16(answer, 0);
    wire::append16(answer, 60);
    wire::append16(answer, 4);
    answer.insert(answer.end(), {192, 0, 2, 53});
    return answer;
}

// What the HTTPS server answers; the test changes it between requests.
class Script {
public:
    void set(std::function<Answer(const SeenRequest&)> next) {
        std::lock_guard lock(mutex_);
        next_ = std::move(next);
    }
    Answer answer(const SeenRequest& request) {
        std::lock_guard lock(mutex_);
        return next_ ? next_(request) : Answer{404, "text/plain", "no script", false};
    }

private:
    std::mutex mutex_;
    std::function<Answer(const SeenRequest&)> next_;
};

class ThroughV2Ray : public ::testing::Test {
protected:
    void SetUp() override {
        auto program = netns::findV2Ray();
        if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        ca_.emplace(directory_.path());
        server_ = std::make_unique<HTTPSServer>(*ca_, [this](const SeenRequest& r) { return script_.answer(r); });
        gateway_ = std::make_unique<netns::V2RayPeer>(*program, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::httpInbound(port, {{user, password}}, 30));
        });
        options_.resolvers = {server_->url("/dns-query"), server_->url("/second/dns-query")};
        options_.exitEcho = server_->url("/");
        options_.trustAnchors = ca_->caFile.string();
    }

    void TearDown() override {
        if (HasFailure() && gateway_) std::cerr << "v2ray log:\n" << gateway_->log();
        gateway_.reset();
        server_.reset();
    }

    TunnelProfile::Peer peer(const std::string& exitIP = "127.0.0.1") const {
        TunnelProfile::Peer peer = gatewayPeer("127.0.0.1", gateway_->port(), user, password);
        peer.options["exitIP"] = exitIP;
        return peer;
    }

    void answerDNS(std::optional<std::uint16_t> id = std::nullopt) {
        script_.set([id](const SeenRequest& request) {
            Bytes query = toBytes(request.body);
            if (query.size() < 12) return Answer{400, "text/plain", "short", false};
            std::uint16_t asked = wire::load16(query.data());
            return Answer{200, "application/dns-message", toString(dnsAnswer(query, id.value_or(asked))), false};
        });
    }

    void answerText(std::string body, unsigned status = 200) {
        script_.set([body, status](const SeenRequest&) { return Answer{status, "text/plain", body, false}; });
    }

    void stall() {
        script_.set([](const SeenRequest&) { return Answer{200, "text/plain", "", true}; });
    }

    TemporaryDirectory directory_;
    std::optional<TestCA> ca_;
    Script script_;
    std::unique_ptr<HTTPSServer> server_;
    std::unique_ptr<netns::V2RayPeer> gateway_;
    TemporaryGatewayHTTP::Options options_;
    rt::Runtime runtime_;
};

TEST_F(ThroughV2Ray, DNSOverHTTPSReturnsTheAnswerToTheQuestion) {
    answerDNS();
    Bytes query = dnsQuery(0x4A21, "example.test", 1);
    Bytes answer = rt::blockOn(runtime_, TemporaryGatewayHTTP::dns(query, peer(), false, 8, options_));
    EXPECT_EQ(answer, dnsAnswer(query, 0x4A21));

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/dns-query");
    EXPECT_EQ(requests[0].headers["content-type"], "application/dns-message");
    EXPECT_EQ(requests[0].headers["accept"], "application/dns-message");
    EXPECT_EQ(toBytes(requests[0].body), query);

    // The resolver-choice flag picks the second resolver.
    rt::blockOn(runtime_, TemporaryGatewayHTTP::dns(query, peer(), true, 8, options_));
    // Through the core's local relay port the peer's own host is never used (it would not resolve here).
    TunnelProfile::Peer relayed = peer();
    relayed.host = "tg.tovekvpn.com";
    relayed.port = 443;
    relayed.localGatewayPort = gateway_->port();
    rt::blockOn(runtime_, TemporaryGatewayHTTP::dns(query, relayed, false, 8, options_));
    requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/second/dns-query");
    EXPECT_EQ(requests[2].target, "/dns-query");
}

TEST_F(ThroughV2Ray, ConnectionToTheGatewayIsBoundToTheChosenInterface) {
    answerText("127.0.0.1");
    TemporaryGatewayHTTP::Options bound = options_;
    bound.interfaceName = "lo";
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(peer(), 5, bound)), "ok");
    bound.interfaceName = "tvknone0";
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(peer(), 5, bound)), "TEMPORARY_GATEWAY_UNREACHABLE");
    // The hop to the core's local relay stays on loopback, unbound.
    TunnelProfile::Peer relayed = peer();
    relayed.localGatewayPort = gateway_->port();
    relayed.port = 443;
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(relayed, 5, bound)), "ok");
}

TEST_F(ThroughV2Ray, AnswerToAnotherQuestionIsRefused) {
    Bytes query = dnsQuery(0x0101, "example.test", 1);
    answerDNS(0x0102);
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::dns(query, peer(), false, 8, options_)), "DNS_RESPONSE");

    struct Case {
        const char* what;
        Bytes reply;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"another name", dnsAnswer(dnsQuery(0x0101, "example.tesu", 1), 0x0101), "DNS_RESPONSE"},
        {"another type", dnsAnswer(dnsQuery(0x0101, "example.test", 28), 0x0101), "DNS_RESPONSE"},
        {"a query, not an answer", query, "INVALID_PROFILE"},
        {"no DNS message at all", toBytes("<html>"), "INVALID_PROFILE"},
    };
    for (const auto& c : cases) {
        answerText(toString(c.reply));
        EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::dns(query, peer(), false, 8, options_)), c.outcome)
            << c.what;
    }

    // A malformed query still costs its transfer, then fails as the DNS parser reports it.
    answerText("whatever");
    std::size_t before = server_->requests().size();
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::dns(toBytes("not dns"), peer(), false, 8, options_)),
              "INVALID_PROFILE");
    EXPECT_EQ(server_->requests().size(), before + 1);
}

TEST_F(ThroughV2Ray, WrongCredentialsAreTheGatewaysAuthFailure) {
    answerText("127.0.0.1");
    for (auto [name, secret] : {std::pair{user, std::string("wrong")}, std::pair{std::string("stranger"), password}}) {
        TunnelProfile::Peer wrong = peer();
        wrong.options["username"] = name;
        wrong.credential = secret;
        EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(wrong, 5, options_)), "TEMPORARY_GATEWAY_AUTH")
            << name;
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ThroughV2Ray, ExitCheckComparesTheEchoedAddress) {
    struct Case {
        std::string echoed;
        unsigned status;
        std::string exitIP;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1\n", 200, "127.0.0.1", "ok"},
        {"2001:db8::1\r\n", 200, "2001:0db8:0:0::0001", "ok"},
        {"2001:db8::2", 200, "2001:db8::1", "TEMPORARY_EXIT_CHANGED"},
        {"198.51.100.7", 200, "198.51.100.8", "TEMPORARY_EXIT_CHANGED"},
        {"198.51.100.7\xff", 200, "198.51.100.7", "TEMPORARY_EXIT_CHANGED"},
        // The answer limit is 128 bytes: a padded answer of exactly 128 passes, one more byte fails whole.
        {"198.51.100.7" + std::string(116, ' '), 200, "198.51.100.7", "ok"},
        {"198.51.100.7" + std::string(117, ' '), 200, "198.51.100.7", "HEALTH_TARGET"},
        {"127.0.0.1", 404, "127.0.0.1", "HEALTH_TARGET"},
    };
    for (const auto& c : cases) {
        answerText(c.echoed, c.status);
        EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(peer(c.exitIP), 5, options_)), c.outcome)
            << "'" << c.echoed << "' (" << c.status << ") against " << c.exitIP;
    }
    answerText("127.0.0.1");
    double elapsed = rt::blockOn(runtime_, TemporaryGatewayHTTP::checkExit(peer(), 5, options_));
    EXPECT_GT(elapsed, 0);
    EXPECT_LT(elapsed, 5000);
    auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/");
}

TEST_F(ThroughV2Ray, TargetThatCannotBeVerifiedIsTheTargetsFailure) {
    answerText("127.0.0.1");
    // Without the test CA the system trust store is used, which does not know it.
    TemporaryGatewayHTTP::Options untrusted = options_;
    untrusted.trustAnchors.clear();
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(peer(), 5, untrusted)), "HEALTH_TARGET");
    // The certificate names 127.0.0.1 and ::1 only.
    TemporaryGatewayHTTP::Options misnamed = options_;
    misnamed.exitEcho = "https://localhost:" + std::to_string(server_->port()) + "/";
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(peer(), 5, misnamed)), "HEALTH_TARGET");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ThroughV2Ray, StalledTargetTimesOutBehindTheTunnel) {
    stall();
    auto started = Clock::now();
    EXPECT_EQ(outcomeOf(runtime_, TemporaryGatewayHTTP::checkExit(peer(), 1, options_)), "HEALTH_TARGET_TIMEOUT");
    auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(ThroughV2Ray, CancellingTheCallerEndsAStalledTransferPromptly) {
    stall();
    auto task = rt::spawn(runtime_.executor(), TemporaryGatewayHTTP::checkExit(peer(), 20, options_));
    auto deadline = Clock::now() + 10s;
    while (server_->requests().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(server_->requests().empty()) << "the request never reached the target";

    auto cancelled = Clock::now();
    task.cancel();
    EXPECT_EQ(outcomeOf(runtime_, task.value()), "cancelled");
    auto took = Clock::now() - cancelled;
    // The transfer looks at its flag every 50 ms. The bound is generous for a loaded machine, yet well below the
    // second that libcurl may leave between progress calls while a peer is silent.
    EXPECT_LT(took, 600ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace tovek
