// The HTTP sessions against the HTTPS test server on loopback (names reach it through connect-to entries, so the
// URL, Host and SNI keep the name), and through Debian's v2ray as the proxy.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "HTTPSServer.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::http {
namespace {

using namespace std::chrono_literals;
using testpeers::Answer;
using testpeers::HTTPSServer;
using testpeers::SeenRequest;
using testpeers::TestCA;
using testsupport::codeOf;

constexpr const char* name = "gateway.test";

// Records the order of the calls and what they carried.
class RecordingSink final : public ResponseSink {
public:
    void head(const Response& response) override {
        events.push_back("head");
        seen = response;
    }
    void body(ByteView piece) override {
        events.push_back("body");
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    std::vector<std::string> events;
    Response seen;
    Bytes bytes;
};

SessionConfiguration reaching(const TestCA& ca, const HTTPSServer& server, const std::string& host = name) {
    SessionConfiguration configuration;
    configuration.extraTrustAnchors = ca.certificatePem();
    configuration.connectTo = {host + ":443:127.0.0.1:" + std::to_string(server.port())};
    return configuration;
}

std::string outcome(rt::Runtime& runtime, const Session& session, Request request, ResponseSink& sink) {
    try {
        Response response = rt::blockOn(runtime, session.send(std::move(request), sink));
        return "status " + std::to_string(response.status);
    } catch (...) {
        return codeOf(std::current_exception());
    }
}

std::string outcome(rt::Runtime& runtime, const Session& session, const std::string& url) {
    CollectingSink sink;
    return outcome(runtime, session, Request{.url = url}, sink);
}

TEST(HTTPSession, HeadComesFirstWithRepeatedFieldsJoinedAndTheNameInHostAndSNI) {
    rt::Runtime runtime;
    TestCA ca;
    HTTPSServer server({.identity = ca.issue({name})}, [](const SeenRequest&) {
        Answer answer{200, "text/plain", "hello"};
        answer.headers = {{"Set-Cookie", "a=1; Secure"}, {"Set-Cookie", "b=2"}};
        answer.pieceSize = 1;
        answer.pieceDelay = 5ms;
        return answer;
    });
    Session session(reaching(ca, server));
    RecordingSink sink;
    Request request{.url = std::string("https://") + name + "/api/x", .headers = {{"X-Tovek-Client-Family", "native"}}};
    Response response = rt::blockOn(runtime, session.send(std::move(request), sink));

    EXPECT_EQ(response.status, 200);
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.front(), "head");
    EXPECT_EQ(sink.seen.headers.value("set-cookie"), "a=1; Secure, b=2");
    EXPECT_EQ(sink.seen.expectedContentLength, 5);
    EXPECT_EQ(toString(sink.bytes), "hello");
    EXPECT_EQ(response.connection.remoteAddress, "127.0.0.1");
    EXPECT_EQ(response.connection.remotePort, server.port());
    EXPECT_EQ(response.connection.connects, 1);
    EXPECT_EQ(response.connection.redirects, 0);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].serverName, name);
    EXPECT_EQ(requests[0].host(), name);
    EXPECT_EQ(requests[0].headers["x-tovek-client-family"], "native");
    for (const char* absent : {"cookie", "accept-encoding", "authorization", "expect"}) {
        EXPECT_EQ(requests[0].headers.count(absent), 0u) << absent;
    }
}

TEST(HTTPSession, RedirectIsTheResponseAndPostCarriesItsBody) {
    rt::Runtime runtime;
    TestCA ca;
    HTTPSServer server({.identity = ca.issue({name})}, [](const SeenRequest& request) {
        if (request.method == "POST") return Answer{201, "application/json", request.body};
        Answer answer{302, "text/plain", "moved"};
        answer.headers = {{"Location", "/elsewhere"}};
        return answer;
    });
    Session session(reaching(ca, server));
    EXPECT_EQ(outcome(runtime, session, std::string("https://") + name + "/api/a"), "status 302");
    ASSERT_EQ(server.requests().size(), 1u) << "the redirect was followed";

    CollectingSink sink;
    Request post{.url = std::string("https://") + name + "/api/b",
                 .method = "POST",
                 .headers = {{"Content-Type", "application/json"}},
                 .body = toBytes(R"({"k":"v"})")};
    EXPECT_EQ(outcome(runtime, session, std::move(post), sink), "status 201");
    EXPECT_EQ(toString(sink.bytes), R"({"k":"v"})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers["content-type"], "application/json");
    EXPECT_EQ(requests[1].headers.count("expect"), 0u);
}

// Every row makes its own server and session and names the URL error the transfer must end in.
TEST(HTTPSession, TransportFailuresBecomeTheirURLErrors) {
    rt::Runtime runtime;
    TestCA ca;
    TestCA stranger("another CA");
    struct Row {
        const char* what;
        std::function<testpeers::TestIdentity()> identity;
        Answer answer;
        std::function<void(SessionConfiguration&)> adjust;
        rt::Duration requestTimeout;
        long code;
    };
    auto valid = [&] { return ca.issue({name}); };
    Answer stall{200, "text/plain", "", true};
    Answer paced{200, "text/plain", std::string(20, 'x')};
    paced.pieceSize = 1;
    paced.pieceDelay = 150ms;
    Answer reset{200, "text/plain", std::string(1000, 'x')};
    reset.resetAfter = 10;
    auto nothing = [](SessionConfiguration&) {};
    std::vector<Row> rows = {
        {"no data within the request's time-out", valid, stall, nothing, 1s, URLError::timedOut},
        {"no data within the session's time-out", valid, stall, [](SessionConfiguration& c) { c.requestTimeout = 1s; },
         60s, URLError::timedOut},
        {"a whole transfer over the resource time-out", valid, paced,
         [](SessionConfiguration& c) { c.resourceTimeout = 1s; }, 60s, URLError::timedOut},
        {"a reset in the middle of the body", valid, reset, nothing, 60s, URLError::networkConnectionLost},
        {"a CA the session does not trust", [&] { return stranger.issue({name}); }, Answer{}, nothing, 60s,
         URLError::serverCertificateHasUnknownRoot},
        {"no extra anchors", valid, Answer{}, [](SessionConfiguration& c) { c.extraTrustAnchors.clear(); }, 60s,
         URLError::serverCertificateHasUnknownRoot},
        {"an expired certificate",
         [&] {
             return ca.issue({name}, {-48h, -1h});
         },
         Answer{}, nothing, 60s, URLError::serverCertificateHasBadDate},
        {"a certificate not yet valid",
         [&] {
             return ca.issue({name}, {1h, 48h});
         },
         Answer{}, nothing, 60s, URLError::serverCertificateNotYetValid},
        {"a certificate for another name", [&] { return ca.issue({"other.test"}); }, Answer{}, nothing, 60s,
         URLError::serverCertificateUntrusted},
        {"a port nothing listens on", valid, Answer{},
         [](SessionConfiguration& c) { c.connectTo = {std::string(name) + ":443:127.0.0.1:1"}; }, 60s,
         URLError::cannotConnectToHost},
    };
    for (const Row& row : rows) {
        HTTPSServer server({.identity = row.identity()}, [answer = row.answer](const SeenRequest&) { return answer; });
        SessionConfiguration configuration = reaching(ca, server);
        row.adjust(configuration);
        Session session(configuration);
        CollectingSink sink;
        Request request{.url = std::string("https://") + name + "/", .timeout = row.requestTimeout};
        EXPECT_EQ(outcome(runtime, session, std::move(request), sink), "url:" + std::to_string(row.code)) << row.what;
    }
}

TEST(HTTPSession, SinkFailureStopsTheTransferAndCancellationEndsIt) {
    rt::Runtime runtime;
    TestCA ca;
    Answer large{200, "application/octet-stream", std::string(1 << 20, 'x')};
    large.pieceSize = 4096;
    large.pieceDelay = 1ms;
    HTTPSServer server({.identity = ca.issue({name})}, [&](const SeenRequest& request) {
        return request.target == "/stall" ? Answer{200, "text/plain", "", true} : large;
    });
    Session session(reaching(ca, server));

    class Refusing final : public ResponseSink {
    public:
        void head(const Response&) override {}
        void body(ByteView piece) override {
            received += piece.size();
            if (received > 8192) throw std::length_error("too long");
        }
        std::size_t received = 0;
    } refusing;
    EXPECT_EQ(outcome(runtime, session, Request{.url = std::string("https://") + name + "/big"}, refusing),
              "other: too long");
    EXPECT_LT(refusing.received, std::size_t(1 << 20)) << "the transfer went on after the sink refused";

    // Cancelling the caller (here by its time-out) ends the transfer long before the server would.
    CollectingSink sink;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testsupport::thrownCode(
                  runtime, rt::withTimeout(
                               300ms, session.send(Request{.url = std::string("https://") + name + "/stall"}, sink))),
              "other: operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Judges every chain at a time of its own, like the control API's signed clock.
class ShiftedTrust final : public ServerTrust {
public:
    explicit ShiftedTrust(std::chrono::seconds shift, bool refuse = false) : shift_(shift), refuse_(refuse) {}
    bool evaluate(X509_STORE_CTX* context, std::string_view host) noexcept override {
        hosts.push_back(std::string(host));
        if (refuse_) return false;
        X509_STORE_CTX_set_time(context, 0, std::time(nullptr) + shift_.count());
        return X509_verify_cert(context) == 1;
    }
    std::vector<std::string> hosts;

private:
    std::chrono::seconds shift_;
    bool refuse_;
};

TEST(HTTPSession, ServerTrustJudgesTheChainAtItsOwnTimeAndTheNameCheckStays) {
    rt::Runtime runtime;
    TestCA ca;
    HTTPSServer server({.identity = ca.issue({name})}, [](const SeenRequest&) { return Answer{}; });
    struct Row {
        const char* what;
        std::chrono::seconds shift;
        bool refuse;
        std::string host;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"valid at the trust's time", 0s, false, name, "status 200"},
        {"expired at the trust's time, valid now", 72h, false, name,
         "url:" + std::to_string(URLError::serverCertificateHasBadDate)},
        {"not yet valid at the trust's time", -2h, false, name,
         "url:" + std::to_string(URLError::serverCertificateNotYetValid)},
        {"refused without a reason", 0s, true, name, "url:" + std::to_string(URLError::serverCertificateUntrusted)},
        {"accepted chain, another host name", 0s, false, "other.test",
         "url:" + std::to_string(URLError::serverCertificateUntrusted)},
    };
    for (const Row& row : rows) {
        auto trust = std::make_shared<ShiftedTrust>(row.shift, row.refuse);
        Session session(reaching(ca, server, row.host), trust);
        EXPECT_EQ(outcome(runtime, session, "https://" + row.host + "/"), row.expected) << row.what;
        EXPECT_EQ(trust->hosts, std::vector<std::string>{row.host}) << row.what;
    }
}

TEST(HTTPSession, ProxyComesOnlyFromTheHook) {
    auto program = netns::findV2Ray();
    if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    rt::Runtime runtime;
    TestCA ca;
    HTTPSServer server({.identity = ca.issue({name})}, [](const SeenRequest&) {
        return Answer{200, "text/plain", "ok"};
    });
    // A proxy in the environment that would fail every request: libcurl must not read it.
    for (const char* variable : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::setenv(variable, "http://127.0.0.1:1", 1);
    }
    Session direct(reaching(ca, server));
    EXPECT_EQ(outcome(runtime, direct, std::string("https://") + name + "/"), "status 200");

    netns::V2RayPeer proxy(*program, [](std::uint16_t port) {
        return netns::v2ray::loopbackOnly(netns::v2ray::httpInbound(port, {{"user", "secret"}}, 30));
    });
    // Through the proxy the name is resolved there, so the session names the server's address itself.
    SessionConfiguration configuration;
    configuration.extraTrustAnchors = ca.certificatePem();
    configuration.proxy = [port = proxy.port()](const std::string&) {
        return Proxy{Proxy::Kind::http, "127.0.0.1", port, "user", "secret"};
    };
    HTTPSServer addressed({.identity = ca.issue({"127.0.0.1"})}, [](const SeenRequest&) {
        return Answer{200, "text/plain", "via proxy"};
    });
    Session proxied(configuration);
    CollectingSink sink;
    EXPECT_EQ(outcome(runtime, proxied, Request{.url = addressed.url("/")}, sink), "status 200") << proxy.log();
    EXPECT_EQ(toString(sink.bytes), "via proxy");

    configuration.proxy = [port = proxy.port()](const std::string&) {
        return Proxy{Proxy::Kind::http, "127.0.0.1", port, "user", "wrong"};
    };
    Session refused(configuration);
    EXPECT_NE(outcome(runtime, refused, addressed.url("/")), "status 200");
    for (const char* variable : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(variable);
    }
}

}  // namespace
}  // namespace tovek::http
