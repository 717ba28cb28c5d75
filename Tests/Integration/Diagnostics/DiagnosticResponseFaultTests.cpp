// The DNS-over-HTTPS probe against a fault server of ours on the HTTPS test-server base, on loopback: each way a
// resolver (or something posing as one) can answer, and the text the probe gives it. The resolver's address
// reaches the server through a connect-to entry of the probe's test configuration, so the URL, Host and TLS name
// keep the address (a documentation address) and nothing leaves the machine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DoHPeers.hpp"
#include "HTTPSServer.hpp"
#include "MacSupport/Diagnostics/DiagnosticResponse.hpp"
#include "MacSupport/Diagnostics/ProxySettingsFixture.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testpeers::Answer;
using testpeers::HTTPSServer;
using testpeers::SeenRequest;
using testpeers::TestCA;

// A view, not a copy: the text must outlive it. The handlers use it on a request's body, which
// lives as long as the call.
ByteView bytesOf(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Built from the iterators, so zero bytes inside a DNS message are kept.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The server's answer to the probe's query.
using Reply = std::function<Answer(const SeenRequest&)>;

Answer dnsAnswer(Bytes message, std::string type = "application/dns-message") {
    return Answer{200, std::move(type), textOf(message)};
}

// The probe posts its query as the request's body, so `make` gets the query itself and can build
// an answer with the matching transaction id.
Reply answering(std::function<Bytes(ByteView query)> make) {
    return [make](const SeenRequest& request) { return dnsAnswer(make(bytesOf(request.body))); };
}

// What a probe needs on the client's side, made anew by each test: a runtime, a CA of its own and
// a resolver with a documentation address.
struct Probe {
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1}};
    TestCA ca;
    DiagnosticResolver target{DiagnosticResolver::google, dohpeers::documentationResolvers()};

    DiagnosticResponse::TestConfiguration reaching(const HTTPSServer& server) const {
        return {.extraTrustAnchors = ca.certificatePem(),
                .connectTo = {target.rawValue() + ":443:127.0.0.1:" + std::to_string(server.port())}};
    }
    // Blocks until the probe ends, with neither a proxy port nor proxy settings given.
    DiagnosticResponse fetch(DiagnosticResponse::TestConfiguration test) {
        return rt::blockOn(runtime, DiagnosticResponse::fetch(target, std::nullopt, nullptr, std::move(test)));
    }
};

}  // namespace

TEST(DiagnosticResponseFaults, EachAnswerOfAFaultServerAndItsText) {
    Probe probe;
    const std::string valid = "应答有效，系统未提供新连接的套接字凭据";  // the server sits on loopback, not at 443
    // Shared by the rows whose body arrives as a DNS message but fails the check of the
    // transaction id or of the root NS answer.
    const std::string invalid = "DNS 事务编号或根域 NS 应答无效";
    struct Row {
        const char* what;
        Reply reply;
        std::string detail;
    };
    const std::vector<Row> rows = {
        {"a root NS answer to this query", answering([](ByteView q) { return dohpeers::rootAnswer(q); }), valid},
        {"the media type with a parameter and in another case",
         [](const SeenRequest& r) {
             return dnsAnswer(dohpeers::rootAnswer(bytesOf(r.body)), "Application/DNS-Message; charset=binary");
         },
         valid},
        {"a redirect is not followed",
         [](const SeenRequest&) {
             // The text names status 302 itself, so the redirect counts as the final answer. Its
             // target is a documentation address too.
             Answer answer{302, "text/html", "moved"};
             answer.headers = {{"Location", "https://198.51.100.53/elsewhere"}};
             return answer;
         },
         "HTTP 302，未收到 DNS 报文"},
        {"JSON",
         [](const SeenRequest&) {
             // Status 200 is not enough: without the DNS media type the body is not taken as a
             // message.
             return Answer{200, "application/json", R"({"Status":0})"};
         },
         "HTTP 200，未收到 DNS 报文"},
        {"refused",
         [](const SeenRequest&) {
             return Answer{403, "text/plain", "forbidden"};
         },
         "HTTP 403，未收到 DNS 报文"},
        {"a body of exactly 4,096 bytes", answering([](ByteView q) { return dohpeers::rootAnswerOfSize(q, 4096); }),
         valid},
        {"4,097 bytes", answering([](ByteView q) { return dohpeers::rootAnswerOfSize(q, 4097); }), "响应超出大小限制"},
        {"4,097 bytes arriving a byte at a time, without a length",
         [](const SeenRequest& r) {
             // With no length announced, the limit can be noticed only by counting the bytes as
             // they arrive. 4,097 is one byte over the 4,096 that the row further up still
             // accepts.
             Answer answer = dnsAnswer(dohpeers::rootAnswerOfSize(bytesOf(r.body), 4097));
             answer.announceLength = false;
             answer.pieceSize = 1;
             return answer;
         },
         "响应超出大小限制"},
        {"another transaction id",
         answering([](ByteView q) { return dohpeers::rootAnswer(q, [](testing::DNSMessage& m) { m.id ^= 0x0101; }); }),
         invalid},
        {"truncated", answering([](ByteView q) {
             // Bit 0x02 of the header's third byte is TC, the truncation flag; the rest of the
             // answer stays as it was.
             return dohpeers::rootAnswer(q, [](testing::DNSMessage& m) { m.flagsHigh |= 0x02; });
         }),
         invalid},
        {"RCODE 2", answering([](ByteView q) {
             // 0x82 is the recursion-available bit 0x80 plus RCODE 2 (server failure) in the low
             // four bits.
             return dohpeers::rootAnswer(q, [](testing::DNSMessage& m) { m.flagsLow = 0x82; });
         }),
         invalid},
        {"no answer record", answering([](ByteView q) {
             return dohpeers::rootAnswer(q, [](testing::DNSMessage& m) {
                 // Starts an empty message under the same id and puts back a question for the root
                 // name, so the id still matches and what is missing is the answer record.
                 m = testing::DNSMessage{.id = m.id};
                 m.question(testing::wireName(""));
             });
         }),
         invalid},
        {"not DNS at all",
         [](const SeenRequest&) {
             // Three bytes cannot even hold the 12-byte DNS header.
             return dnsAnswer(Bytes{1, 2, 3});
         },
         invalid},
        {"the connection reset in the middle of the body",
         [](const SeenRequest& r) {
             // 2,000 bytes are within the size limit, so the reset after 100 is what ends this
             // transfer.
             Answer answer = dnsAnswer(dohpeers::rootAnswerOfSize(bytesOf(r.body), 2000));
             answer.resetAfter = 100;
             return answer;
         },
         "设备离线或网络在请求期间中断"},
    };
    for (const auto& row : rows) {
        // A new server for each row, so connections() below counts that row's traffic alone. Its
        // certificate names the resolver's address, since the probe checks TLS against that and
        // not against 127.0.0.1.
        HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()})}, row.reply);
        const auto response = probe.fetch(probe.reaching(server));
        EXPECT_EQ(response.detail, row.detail) << row.what;
        // The flag and the text have to agree: an answer is valid exactly in the rows that expect
        // the valid text.
        EXPECT_EQ(response.validAnswer, row.detail == valid) << row.what;
        EXPECT_FALSE(response.socket) << row.what;
        EXPECT_EQ(response.target, probe.target) << row.what;
        // One connection even after a redirect, a refusal or a reset: the probe does not try
        // again.
        EXPECT_EQ(server.connections(), 1) << row.what;
    }
}

TEST(DiagnosticResponseFaults, TheRequestIsOneFreshPostOfTheRootQuery) {
    Probe probe;
    HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()})},
                       answering([](ByteView q) { return dohpeers::rootAnswer(q); }));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(probe.fetch(probe.reaching(server)).validAnswer);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server.connections(), 3);  // a connection of its own each time
    std::vector<std::uint16_t> ids;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/dns-query");
        EXPECT_EQ(request.host(), probe.target.rawValue());
        EXPECT_EQ(request.headers.at("content-type"), "application/dns-message");
        EXPECT_EQ(request.headers.at("accept"), "application/dns-message");
        EXPECT_EQ(request.headers.at("cache-control"), "no-store");
        // 12 bytes of header, 1 for the root name, 2 for the type and 2 for the class.
        ASSERT_EQ(request.body.size(), 17u);
        const Bytes body(request.body.begin(), request.body.end());
        // The two id bytes are skipped because they vary. What follows is fixed: flags 0x0100
        // (recursion desired), one question, three zero counts, the empty root name, type 2 (NS)
        // and class 1 (IN).
        EXPECT_EQ(Bytes(body.begin() + 2, body.end()),
                  (Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}));
        ids.push_back(wire::load16(body.data()));
    }
    // Two random 16-bit ids may happen to be equal, so the test fails only when all three are the
    // same, as a fixed id would make them.
    EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2]);
}

TEST(DiagnosticResponseFaults, TimeOutsTLSRefusalsAndClosedPorts) {
    Probe probe;
    // No byte for 6 s: the probe's idle limit.
    {
        // The server accepts the request and then stays silent, so the wait for an answer is what
        // runs out, not the connecting.
        HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()})},
                           [](const SeenRequest&) { return Answer{.stall = true}; });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(probe.fetch(probe.reaching(server)).detail, "请求超时");
        const auto took = std::chrono::steady_clock::now() - started;
        // The bounds leave room around the 6 s limit: ending before 5.5 s would mean another
        // failure, and after 8.5 s a limit that came late.
        EXPECT_GE(took, 5500ms);
        EXPECT_LT(took, 8500ms);
    }
    // A certificate of a CA the probe does not trust, as an HTTPS-inspecting proxy would show.
    {
        // The name in the certificate is right and only its issuer is unknown, because reaching()
        // adds just the probe's own CA.
        TestCA inspecting("Inspecting proxy CA");
        HTTPSServer server({.identity = inspecting.issue({probe.target.rawValue()})},
                           answering([](ByteView q) { return dohpeers::rootAnswer(q); }));
        EXPECT_EQ(probe.fetch(probe.reaching(server)).detail, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理");
    }
    // An expired certificate of the trusted CA.
    {
        // Valid from 48 hours ago until one hour ago: issuer and name are right, so the dates
        // alone cause the refusal.
        HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()}, {-48h, -1h})},
                           answering([](ByteView q) { return dohpeers::rootAnswer(q); }));
        EXPECT_EQ(probe.fetch(probe.reaching(server)).detail, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理");
    }
    // Nothing listens where the request goes.
    std::uint16_t closed = 0;
    {
        // Started only to be given a port number; the end of the block destroys the server, and
        // the port is closed when the probe tries it.
        HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()})},
                           [](const SeenRequest&) { return Answer{}; });
        closed = server.port();
    }
    // The configuration is written out here because reaching() needs a live server.
    EXPECT_EQ(probe
                  .fetch({.extraTrustAnchors = probe.ca.certificatePem(),
                          .connectTo = {probe.target.rawValue() + ":443:127.0.0.1:" + std::to_string(closed)}})
                  .detail,
              "无法连接系统选定的代理或目标端口");
}

TEST(DiagnosticResponseFaults, ACancelledCallerGetsTheCancellationAtOnce) {
    Probe probe;
    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    // It is atomic because the handler counts while this thread polls.
    std::atomic<int> asked{0};
    HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()})}, [&](const SeenRequest&) {
        ++asked;
        return Answer{.stall = true};
    });
    auto task = rt::spawn(probe.runtime.executor(),
                          DiagnosticResponse::fetch(probe.target, std::nullopt, nullptr, probe.reaching(server)));
    // Cancelling only after the request has reached the server makes sure that a probe waiting for
    // its answer is interrupted, not one that has yet to start.
    while (asked.load() == 0)
        std::this_thread::sleep_for(10ms);
    const auto cancelledAt = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_THROW(rt::blockOn(probe.runtime, task.value()), rt::CancellationError);
    // One second is well below the 6 s idle limit, so a cancellation that merely waited for the
    // timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
}

// The probe awaited from inside a task, as the self-check awaits it, without test inputs: the system's settings
// send it to an HTTP proxy on a loopback port where nothing listens, so nothing leaves the machine. The empty test
// inputs must be made outside the awaiting expression, or their strings are freed from where they never lived.
TEST(DiagnosticResponseFaults, AwaitedInsideATaskWithoutTestInputs) {
    Probe probe;
    std::uint16_t closed = 0;
    {
        // As above, a server that lives just long enough to yield a port where nothing listens
        // afterwards.
        HTTPSServer server({.identity = probe.ca.issue({probe.target.rawValue()})},
                           [](const SeenRequest&) { return Answer{}; });
        closed = server.port();
    }
    const auto settings = fixtures::ScriptedProxySettings::all(
        {.type = ProxyEntry::Type::http, .host = "127.0.0.1", .port = static_cast<std::int64_t>(closed)});
    // The lambda captures by reference, which holds because blockOn below waits for the task to
    // finish while the locals still exist.
    auto both = [&]() -> rt::Awaitable<std::vector<std::string>> {
        std::vector<std::string> details;
        for (DiagnosticResolver resolver : DiagnosticResolver::allCases(dohpeers::documentationResolvers())) {
            // The test configuration is left to its default here, unlike in Probe::fetch. The
            // settings are passed by pointer and must live until the await is over.
            const DiagnosticResponse answer = co_await DiagnosticResponse::fetch(resolver, closed, &settings);
            details.push_back(answer.detail);
        }
        co_return details;
    };
    // One text for each of the two resolvers: both attempts end at the closed proxy port.
    EXPECT_EQ(rt::blockOn(probe.runtime, both()), std::vector<std::string>(2, "无法连接系统选定的代理或目标端口"));
}

}  // namespace tovek
