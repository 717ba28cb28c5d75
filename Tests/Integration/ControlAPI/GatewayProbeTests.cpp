// The probe of one gateway and discovery against the fake control service on loopback: the challenge anchors the
// signed clock, the unchallenged document needs a signed time, the default gateways' plain-HTTP detour sets the
// signed time when the service's clock runs a year ahead, and a refused certificate is a TLS failure.

#include <gtest/gtest.h>

#include "ControlFetch.hpp"
#include "ControlService.hpp"
#include "GuardDomain/ControlAPI/ContractHash.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/ControlAPI/GatewayEntrance.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using controlservice::ControlService;
using controlservice::Scenario;

// Each test builds a Rig, scripts what the service answers for a host, and compares the outcome
// text and the service's request log. The probe and the fetch share one signed clock: a verified
// challenge moves it and the main session judges certificates by it, so an earlier step can change
// a later one. The discovery tests run GatewayEntrance over many hosts, with its floors kept in
// memory. Clearing the log between steps ties the requests seen to a single step.
constexpr const char* gateway = "0123456789abcdef0123.com";
constexpr double year = 365.0 * 24 * 3600;

// Turns a result into text: "challenged" or "unchallenged" by whether the verified result holds a
// challenge, otherwise the thrown code, a slash and the classified failure. A test can so check
// both at once, as in "rollback / entrance failure: rollback".
std::string outcome(rt::Runtime& runtime, rt::Awaitable<EntranceDiscovery::Verified> work) {
    try {
        auto verified = rt::blockOn(runtime, std::move(work));
        return verified.challenge ? "challenged" : "unchallenged";
    } catch (...) {
        auto error = std::current_exception();
        return testsupport::codeOf(error) + " / " + EntranceFailure::classify(error).what();
    }
}

struct Rig {
    // `clockOffset` is in seconds and moves the service's clock against the wall clock; 0 keeps
    // them in step.
    explicit Rig(std::vector<std::string> gateways, double clockOffset = 0)
        : service(std::move(gateways), {.keyId = std::string(EntranceTrust::keyID), .clockOffset = clockOffset}),
          clock(std::make_shared<SignedControlClock>(runtime.sharedTimeSource())),
          fetch(service.configuration(), clock),
          probe(EntranceTrust(service.publicKey(), std::string(EntranceTrust::keyID)), clock, fetch.function()) {}

    // "https v4", "http v4", "https v3" for each request the service saw, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> seen;
        for (const auto& logged : service.log()) {
            // The query is cut off first, as a nonce could itself contain "v4". A target without a
            // query is kept whole, because substr then runs to the end.
            std::string path = logged.request.target.substr(0, logged.request.target.find('?'));
            seen.push_back(std::string(logged.tls ? "https " : "http ") +
                           (path.find("v4") != std::string::npos ? "v4" : "v3"));
        }
        return seen;
    }

    // Sets the signed time without a request: `offset` seconds from the wall clock, valid for 600
    // s and tied to the clock's present instant. After anchor(100) the clock reads about 100 s
    // ahead.
    void anchor(double offset) {
        Date issued = Date::now().adding(offset);
        clock->install(issued, issued.adding(600), clock->instant());
    }

    // Members are initialised in this order: the runtime before the clock that takes its time
    // source, and the service before the fetch and the probe that take its configuration and key.
    // Moving one would use a member not yet built.
    rt::Runtime runtime;
    ControlService service;
    std::shared_ptr<SignedControlClock> clock;
    controltest::ControlFetch fetch;
    EntranceProbe probe;
};

TEST(GatewayProbe, AChallengeAnchorsTheSignedClockAndCarriesTheGatewaysName) {
    Rig rig({gateway});
    EXPECT_EQ(outcome(rig.runtime, rig.probe.probe(gateway, 0, 0)), "challenged");
    EXPECT_NEAR(rig.clock->now().secondsSince(Date::now()), 0, 2);
    auto log = rig.service.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].tls);
    // The connection goes to loopback, yet both the TLS server name and the Host header must still
    // name the gateway.
    EXPECT_EQ(log[0].request.serverName, gateway);
    EXPECT_EQ(log[0].request.host(), gateway);
    EXPECT_EQ(log[0].request.headers.count("cookie"), 0u);
    EXPECT_TRUE(log[0].request.target.starts_with("/api/client/v4/domain-health?nonce="));
}

TEST(GatewayProbe, TheUnchallengedDocumentNeedsASignedTime) {
    {
        // Each case has its own Rig, since this one needs a clock that has never been anchored.
        Rig rig({gateway});
        rig.service.scenario(gateway, {.refuseChallenge = true});
        EXPECT_EQ(outcome(rig.runtime, rig.probe.probe(gateway, 0, 0)),
                  "other: entrance failure: http / entrance failure: http");
        EXPECT_EQ(rig.requests(), std::vector<std::string>{"https v4"}) << "no v3 without a signed time, no plain HTTP";
    }
    {
        Rig rig({gateway});
        // With a signed time in place the same refusal no longer ends the probe: it goes on to v3,
        // whose answer can now be judged by that time.
        rig.anchor(0);
        rig.service.scenario(gateway, {.refuseChallenge = true});
        EXPECT_EQ(outcome(rig.runtime, rig.probe.probe(gateway, 0, 0)), "unchallenged");
        EXPECT_EQ(rig.requests(), (std::vector<std::string>{"https v4", "https v3"}));
    }
    {
        Rig rig({gateway});
        rig.anchor(0);
        rig.service.scenario(gateway, {.status = 503});
        EXPECT_EQ(outcome(rig.runtime, rig.probe.probe(gateway, 0, 0)),
                  "other: entrance failure: http / entrance failure: http");
        // The failure's text leaves out the status code, so this checks separately that
        // classifying keeps the 503.
        EXPECT_EQ(EntranceFailure::classify(std::make_exception_ptr(EntranceFailure::http(503))).status(), 503);
    }
}

TEST(GatewayProbe, ASlowOrForeignAnswerDoesNotCount) {
    Rig rig({gateway});
    // Through the bootstrap session a silent answer ends with the session's 3 s limit.
    rig.service.scenario(gateway, {.delay = 3200ms});
    EXPECT_EQ(outcome(rig.runtime, rig.probe.challenge(gateway, "https", true, 0, 0)),
              "url:-1001 / entrance failure: timeout");
    // Through the main session data keeps coming, so the round trip passes 3 s and the answer does not count.
    rig.anchor(100);
    rig.service.scenario(gateway, {.pace = 1200ms});
    EXPECT_EQ(outcome(rig.runtime, rig.probe.challenge(gateway, "https", false, 0, 0)),
              "expiredHealth / entrance failure: expired");
    // The service's clock agrees with the wall clock, so accepting the answer would have pulled
    // the difference from 100 to about 0. The tolerance of 10 leaves room for the slow answer.
    EXPECT_NEAR(rig.clock->now().secondsSince(Date::now()), 100, 10) << "the anchor is not changed";

    // `expected` is compared with the end of the outcome, so a row may leave out the start of the
    // code, as the malformed one does.
    struct Row {
        Scenario scenario;
        std::string expected;
        // The lowest generation the probe accepts: an answer of generation 4 against a floor of 5
        // is a rollback.
        std::int64_t generationFloor = 0;
    };
    // Fields a row does not name keep their defaults, so each answer departs from a sound one only
    // in what the row sets.
    const std::vector<Row> rows = {
        {{.keyId = "another"}, "invalidHealth / entrance failure: signature"},
        {{.badSignature = true}, "invalidHealth / entrance failure: signature"},
        {{.wrongLabel = true}, "invalidHealth / entrance failure: signature"},
        {{.documentHost = "fedcba9876543210fedc.xyz"}, "untrustedOrigin / entrance failure: identity"},
        {{.lifetime = 601}, "other: entrance failure: invalidResponse / entrance failure: invalidResponse"},
        {{.malformed = true}, "/ entrance failure: invalidResponse"},
        {{.reset = true}, "url:-1005 / entrance failure: connectionLost"},
        {{.generation = 4}, "rollback / entrance failure: rollback", 5},
        // A challenged answer is judged at its own issue time: one issued long ago still counts.
        {{.issuedOffset = -400}, "challenged", 0},
    };
    for (const Row& row : rows) {
        rig.service.scenario(gateway, row.scenario);
        std::string seen = outcome(rig.runtime, rig.probe.challenge(gateway, "https", true, row.generationFloor, 0));
        EXPECT_TRUE(seen.ends_with(row.expected)) << seen << " instead of " << row.expected;
    }
    rig.service.clearLog();
    // The first name differs from the accepted form by a capital letter, the second by its ending.
    for (const char* refused : {"A123456789abcdef0123.com", "0123456789abcdef0123.org"}) {
        EXPECT_EQ(outcome(rig.runtime, rig.probe.probe(refused, 0, 0)), "untrustedOrigin / entrance failure: identity");
    }
    EXPECT_TRUE(rig.service.log().empty()) << "refused before any request";
}

TEST(GatewayProbe, ADefaultGatewayAYearAheadIsReachedOverPlainHTTPFirst) {
    const std::string seed = EntranceTrust::seeds().front();
    Rig rig({seed}, year);
    // challenge() makes a single attempt and reports its failure; the detour over plain HTTP
    // belongs to probe().
    EXPECT_EQ(outcome(rig.runtime, rig.probe.challenge(seed, "https", true, 0, 0)),
              "url:" + std::to_string(URLError::serverCertificateNotYetValid) + " / entrance failure: tls")
        << "the bootstrap session judges at the wall clock";
    rig.service.clearLog();
    // The sequence is: HTTPS fails on a certificate not yet valid, the plain answer is verified by
    // its signature and sets the clock a year ahead, and the main session then accepts the same
    // certificate at that time.
    EXPECT_EQ(outcome(rig.runtime, rig.probe.probe(seed, 0, 0)), "challenged");
    // The first HTTPS attempt ends in the handshake, so the service sees the plain one and the main session's.
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"http v4", "https v4"}));
    EXPECT_NEAR(rig.clock->now().secondsSince(Date::now()), year, 5) << "the anchor is the service's time";

    // Manifests are verified at the wall clock (the root update core has no signed clock): a year ahead expires.
    controlservice::ServiceKey key;
    controlservice::ReleaseManifest m;
    m.abis = {"x86_64"};
    m.version = "0.1.50";
    m.versionCode = 53;
    m.fileName = "TovekMac-0.1.50-native-x86_64.zip";
    m.sha256 = std::string(64, 'a');
    m.expectedBytes = 2048;
    m.url = "https://" + seed + "/api/client/v1/macos/releases/download?v=53&abi=x86_64";
    m.downloadOrigin = "https://" + seed;
    m.publishedAt = controlservice::timestamp(year);
    m.issuedAt = controlservice::timestamp(year);
    m.expiresAt = controlservice::timestamp(year + 300);
    m.keyId = std::string(EntranceTrust::keyID);
    // Signing comes last, because the text is built from the fields as they stand; one changed
    // afterwards would no longer match the signature.
    m.signature = key.sign(controlservice::canonicalText(m));
    auto release = json::decode<MacUpdateRelease>(controlservice::json(m));
    // The stated expiry is still a year and 300 s away, so it is times lying too far ahead that
    // are refused here, under the expired code.
    EXPECT_EQ(testsupport::thrownCode([&] { release.verify(Date::now(), "x86_64", key.publicKey()); }),
              "UPDATE_EXPIRED");
}

// A record of the vault's "entrance-floors" in memory.
struct FloorRecord {
    // Empty until the first write, which stands for a vault without the record.
    std::optional<Bytes> stored;
    // Both functions capture `this`, so the record must outlive the entrance they are given to.
    GatewayEntrance::FloorRecord functions() {
        return {[this]() -> rt::Awaitable<std::optional<Bytes>> { co_return stored; },
                [this](Bytes bytes) -> rt::Awaitable<void> {
                    stored = std::move(bytes);
                    co_return;
                }};
    }
};

// Default gateways come first, then the names generated for `time`. The tests index into this
// order: hosts[0] is a default gateway and hosts[2] a generated one.
std::vector<std::string> allCandidates(Date time) {
    std::vector<std::string> hosts = EntranceTrust::seeds();
    auto generated = ContractHash::hosts(time, 0);
    hosts.insert(hosts.end(), generated.begin(), generated.end());
    return hosts;
}

TEST(GatewayEntrance, DiscoveryRecordsTheGatewayAndReusesItWhileFresh) {
    auto hosts = allCandidates(Date::now());
    Rig rig(hosts);
    // With every other host answering 503, only hosts[0] can win, whatever the order in which
    // answers arrive.
    for (std::size_t i = 1; i < hosts.size(); ++i)
        rig.service.scenario(hosts[i], {.status = 503});
    rig.service.scenario(hosts[0],
                         {.generation = 9, .eternalGeneration = 4, .domains = {hosts[5] + "@cn", "@" + hosts[6]}});
    FloorRecord record;
    GatewayEntrance entrance(EntranceTrust(rig.service.publicKey(), std::string(EntranceTrust::keyID)), rig.clock, {},
                             record.functions());
    std::string origin = rt::blockOn(rig.runtime, entrance.entrance(rig.fetch.function()));
    EXPECT_EQ(origin, "https://" + hosts[0]);
    // The generation and the eternal generation of the winning document, kept as the floors for
    // later probes.
    EXPECT_EQ(toString(*record.stored), "[9,4]");
    // The document lists its domains with an "@" part before or after the name; only the bare
    // names are kept.
    EXPECT_EQ(entrance.discovered, (std::vector<std::string>{hosts[5], hosts[6]}));
    // Freshness is measured on the signed clock and lasts at most 180 s; the lower bound of 170
    // leaves time for the run itself.
    EXPECT_LE(entrance.verifiedUntil.secondsSince(rig.clock->now()), 180.0);
    EXPECT_GT(entrance.verifiedUntil.secondsSince(rig.clock->now()), 170.0);
    // Discovery has at most three requests open at once, however many candidates there are.
    EXPECT_LE(rig.service.peakInFlight(), 3);

    rig.service.clearLog();
    EXPECT_EQ(rt::blockOn(rig.runtime, entrance.entrance(rig.fetch.function())), origin);
    EXPECT_TRUE(rig.service.log().empty()) << "a fresh origin costs no request";

    // Ends the reuse early, so the next entrance() probes again although the origin is still
    // fresh.
    entrance.revalidate();
    EXPECT_EQ(entrance.candidates().front(), hosts[0]) << "the origin is probed first";
    EXPECT_EQ(entrance.candidates()[1], hosts[5]) << "then the sister domains";
    // Generation 2 is below the recorded 9 and the other hosts still answer 503, so no candidate
    // can win.
    rig.service.scenario(hosts[0], {.generation = 2});
    std::string code = testsupport::thrownCode(rig.runtime, entrance.entrance(rig.fetch.function()));
    EXPECT_NE(code, "none") << "a document below the recorded floors is refused";
    EXPECT_EQ(entrance.origin, origin) << "the state keeps its values";
}

TEST(GatewayEntrance, ARefusedCertificateIsATLSFailureAndTheNextGatewayWins) {
    // The signed clock runs a year ahead of the certificates, so the main session refuses every chain; the
    // default gateways answer only unchallenged, through that session.
    Date ahead = Date::now().adding(year);
    // Names are generated for the signed date, a year ahead; today's names would not be the ones
    // discovery asks for.
    auto hosts = allCandidates(ahead);
    Rig rig(hosts);
    rig.anchor(year);
    for (const auto& seed : EntranceTrust::seeds())
        rig.service.scenario(seed, {.refuseChallenge = true});
    FloorRecord record;
    GatewayEntrance entrance(EntranceTrust(rig.service.publicKey(), std::string(EntranceTrust::keyID)), rig.clock, {},
                             record.functions());
    EXPECT_EQ(rt::blockOn(rig.runtime, entrance.entrance(rig.fetch.function())), "https://" + hosts[2])
        << "the refused defaults are failures, not a cancellation of the race";

    // The same setup, except that now every host refuses the challenge, so none can avoid the main
    // session's certificate check.
    Rig refused(hosts);
    refused.anchor(year);
    for (const auto& host : hosts)
        refused.service.scenario(host, {.refuseChallenge = true});
    GatewayEntrance none(EntranceTrust(refused.service.publicKey(), std::string(EntranceTrust::keyID)), refused.clock,
                         {}, record.functions());
    try {
        rt::blockOn(refused.runtime, none.entrance(refused.fetch.function()));
        ADD_FAILURE() << "discovery succeeded";
    } catch (const EntranceDiscoveryFailure& failure) {
        // Many hosts failed but the list has one entry: failures of the same kind are reported
        // once.
        EXPECT_EQ(failure.failures(), std::vector<EntranceFailure>{EntranceFailure::Kind::tls});
        EXPECT_TRUE(failure.isTransient());
    }
}

}  // namespace
}  // namespace tovek
