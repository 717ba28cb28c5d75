// The main session's trust against the HTTPS test server: certificates are judged at the signed time during the
// handshake, only contract hosts are accepted, and a refusal is a TLS failure, never a cancellation.

#include <gtest/gtest.h>

#include "GuardDomain/ControlAPI/ControlTransportDelegate.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "HTTPSServer.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testpeers::Answer;
using testpeers::HTTPSServer;
using testpeers::SeenRequest;
using testpeers::TestCA;

// Two HTTPS servers share one test CA, one with a certificate valid now and one with a certificate
// valid only from a year ahead. Each table row sends one request through a session governed by
// ControlTransportDelegate, and outcome() turns the status or failure into text to compare. The
// rows vary the signed time, the server, the host and the path. Each has its own clock and
// session, so no anchor or open connection carries over.
constexpr const char* gateway = "0123456789abcdef0123.com";
// Has the contract form but stands in neither certificate, so a row using it fails on the name
// alone.
constexpr const char* otherGateway = "fedcba9876543210fedc.xyz";
constexpr double year = 365.0 * 24 * 3600;

// Any response counts as an outcome, so 401 and 302 read as "status N"; only a thrown failure
// gives a code and its class.
std::string outcome(rt::Runtime& runtime, const http::Session& session, const std::string& url) {
    http::CollectingSink sink;
    try {
        return "status " + std::to_string(rt::blockOn(runtime, session.send(http::Request{.url = url}, sink)).status);
    } catch (...) {
        auto error = std::current_exception();
        EXPECT_FALSE(OperationFailure::isCancellation(error)) << "a refusal must not read as a cancellation";
        return testsupport::codeOf(error) + " (" + EntranceFailure::classify(error).what() + ")";
    }
}

TEST(ControlTransportTrust, ChainsAreJudgedAtTheSignedTimeForContractHostsOnly) {
    rt::Runtime runtime;
    TestCA ca;
    auto handler = [](const SeenRequest& request) {
        if (request.target == "/auth") {
            return Answer{401, "text/plain", "who?", false, {{"WWW-Authenticate", "Basic realm=\"gateway\""}}};
        }
        // A session that followed the redirect would get 200 from /elsewhere, so a 302 in the
        // outcome shows that it did not.
        if (request.target == "/moved") return Answer{302, "text/plain", "", false, {{"Location", "/elsewhere"}}};
        return Answer{200, "text/plain", "ok"};
    };
    // The certificate also names gateway.test, so when that host is refused the cause is its form
    // and not a name mismatch.
    HTTPSServer now({.identity = ca.issue({gateway, "gateway.test"})}, handler);
    // A certificate valid only a year from now: what a gateway whose clock runs a year ahead would show.
    HTTPSServer ahead({.identity = ca.issue({gateway}, {std::chrono::seconds(std::int64_t(year)),
                                                        std::chrono::seconds(std::int64_t(year + 48 * 3600))})},
                      handler);
    auto time = runtime.sharedTimeSource();
    struct Row {
        const char* what;
        std::optional<double> signedOffset;  // the anchor's issue time from now; none: no anchor
        // Held by reference, so both servers must outlive the rows.
        const HTTPSServer& server;
        std::string host;
        std::string path;
        std::string expected;
    };
    // Three different refusals share this text: no signed time, a host outside the contract form,
    // and a name the certificate lacks. The code alone does not tell them apart.
    const std::string tls = "url:" + std::to_string(URLError::serverCertificateUntrusted) + " (entrance failure: tls)";
    const std::vector<Row> rows = {
        {"valid at the signed time", 0.0, now, gateway, "/", "status 200"},
        {"valid now, expired at the signed time a year ahead", year, now, gateway, "/",
         "url:" + std::to_string(URLError::serverCertificateHasBadDate) + " (entrance failure: tls)"},
        {"valid a year ahead only, the signed time a year ahead", year, ahead, gateway, "/", "status 200"},
        {"valid a year ahead only, judged now", 0.0, ahead, gateway, "/",
         "url:" + std::to_string(URLError::serverCertificateNotYetValid) + " (entrance failure: tls)"},
        {"no signed time", std::nullopt, now, gateway, "/", tls},
        {"a host not of the contract form", 0.0, now, "gateway.test", "/", tls},
        {"a contract host the certificate does not name", 0.0, now, otherGateway, "/", tls},
        {"HTTP authentication is not answered", 0.0, now, gateway, "/auth", "status 401"},
        {"a redirect is the response", 0.0, now, gateway, "/moved", "status 302"},
    };
    for (const Row& row : rows) {
        // A new clock for each row, since the row without a signed time needs one that was never
        // anchored.
        auto clock = std::make_shared<SignedControlClock>(time);
        if (row.signedOffset) {
            Date issued = Date::now().adding(*row.signedOffset);
            clock->install(issued, issued.adding(600), clock->instant());
        }
        http::SessionConfiguration configuration;
        configuration.extraTrustAnchors = ca.certificatePem();
        // Sends the row's host to the row's server, so the names need not resolve and one name can
        // stand for either certificate.
        configuration.connectTo = {row.host + ":443:127.0.0.1:" + std::to_string(row.server.port())};
        http::Session session(configuration, std::make_shared<ControlTransportDelegate>(clock));
        EXPECT_EQ(outcome(runtime, session, "https://" + row.host + row.path), row.expected) << row.what;
    }
    // A missing clock is refused at construction, before any handshake could need it.
    EXPECT_THROW(ControlTransportDelegate(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tovek
