// The control-API client's request pipeline against a scripted gateway on loopback: what a request carries, the
// byte limit, the ends of a session, replies of a replaced session, statuses and envelopes.

#include <gtest/gtest.h>

#include "ClientFixture.hpp"
#include "GuardDomain/ControlAPI/AccountRecords.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "Platform/Errors/URLError.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::clienttest {
namespace {

using namespace std::chrono_literals;

// Each test takes the same path: build() makes a client, gateway.script() sets what the gateway
// answers, and run() or code() waits for the call, code() turning the thrown error into a string
// to compare. The gateway's log and the vault then show what was sent and what was kept. The
// script can be replaced while the client stays, but the log is not cleared here, so request
// counts add up over a test. The last test needs neither client nor gateway and checks only how
// errors are classified.
TEST_F(ClientTest, RequestsCarryTheClientsHeadersAndOnlyItemQueries) {
    build("session-1");
    gateway.script([](const SeenRequest&) { return envelope("{}"); });
    // A query in the path is refused before anything is sent, also discovery.
    EXPECT_EQ(code(api->request("/api/user/notifications?page=2", "GET")), "untrustedOrigin");
    // requests() also holds the health documents, which apiRequests() leaves out, so an empty list
    // here proves that the path was checked before discovery began.
    EXPECT_TRUE(gateway.requests().empty());
    // Each path could reach something other than it seems to name: by a dot segment, plain or
    // percent-encoded, by an encoded slash, or by a fragment. "/apix" starts with "/api" but not
    // with "/api/", so a bare prefix test would let it through. An item id that contains a slash
    // is refused as well.
    for (const std::string& path :
         std::vector<std::string>{"/api/../admin", "/api/user/notifications/a%2Fb", "/api/x/%2e%2e", "/api/x#f",
                                  "/apix", GuardNotification::path("a/b")}) {
        EXPECT_EQ(code(api->request(path, "GET")), "untrustedOrigin") << path;
    }
    EXPECT_TRUE(gateway.requests().empty());

    run(api->request("/api/user/notifications", "GET", std::nullopt, {{"page", "2"}, {"q", "a b&c"}}));
    run(api->request("/api/user/notifications", "PATCH", ControlAPI::Pairs{{"id", "n-1"}, {"note", "线路\"x\""}}));
    run(api->request(GuardNotification::path("通知 1"), "GET"));
    auto seen = gateway.apiRequests();
    ASSERT_EQ(seen.size(), 3u);
    // The space becomes %20, not a plus sign, and the ampersand becomes %26, so the value "a b&c"
    // cannot split into a second query item.
    EXPECT_EQ(seen[0].target, "/api/user/notifications?page=2&q=a%20b%26c");
    EXPECT_EQ(seen[0].method, "GET");
    // The exact text is pinned, so a change of the client's version string has to be made here
    // too.
    EXPECT_EQ(seen[0].headers["user-agent"], "Tovek-Mac/0.1.43 Native/46");
    EXPECT_EQ(seen[0].headers["x-tovek-client-family"], "native");
    EXPECT_EQ(seen[0].headers["cookie"], "tovek_customer_session=session-1");
    EXPECT_EQ(seen[0].headers.count("x-tovek-login-attempt"), 0u);
    EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].headers["content-type"], "application/json");
    // The parsed values are compared, so the spacing and the way characters are escaped in the
    // body do not matter.
    EXPECT_EQ(json::parse(seen[1].body), json::parse(R"({"id":"n-1","note":"线路\"x\""})"));
    // The id is sent as percent-encoded UTF-8: three bytes for each of the two Chinese characters,
    // then %20 for the space.
    EXPECT_EQ(seen[2].target, "/api/user/notifications/%E9%80%9A%E7%9F%A5%201");
    // The gateway's own name in Host and SNI, never the loopback address.
    EXPECT_EQ(seen[0].serverName, seen[0].host());
    EXPECT_TRUE(EntranceTrust::isContractHost(seen[0].serverName)) << seen[0].serverName;
}

// The limit is inclusive: 4 * 1024 * 1024 = 4,194,304 bytes pass and one more fails. An announced
// length can be refused from the head alone, while an unannounced one shows only as the body's
// bytes are counted, so both ways are tried on both sides of the limit.
TEST_F(ClientTest, RepliesAreBoundedAtFourMebibytes) {
    build();
    struct Case {
        const char* what;
        std::size_t size;
        bool announced;
        std::string code;
    };
    const std::vector<Case> cases{
        {"exactly the limit", 4'194'304, true, "none"},
        {"one byte over, announced", 4'194'305, true, "invalidProfile"},
        {"exactly the limit, unannounced", 4'194'304, false, "none"},
        {"one byte over, unannounced", 4'194'305, false, "invalidProfile"},
    };
    for (const auto& c : cases) {
        gateway.script([&](const SeenRequest&) {
            Answer answer{200, "application/octet-stream", std::string(c.size, 'x')};
            answer.announceLength = c.announced;
            return answer;
        });
        std::size_t got = 0;
        // code() would drop the result, so the call is wrapped in a lambda that keeps its size.
        // With false as the last argument the plain bytes come back without being read as an
        // envelope.
        auto outcome = testsupport::thrownCode(
            [&] { got = run(api->request("/api/client/v1/big", "GET", std::nullopt, {}, false)).size(); });
        EXPECT_EQ(outcome, c.code) << c.what;
        // After a throw `got` is still 0, so the size is compared only where the reply was
        // accepted.
        if (c.code == "none") {
            EXPECT_EQ(got, c.size) << c.what;
        }
    }
}

TEST_F(ClientTest, StatusesAndEnvelopesBecomeCodes) {
    build("session-1");
    struct Case {
        const char* what;
        Answer answer;
        std::string code;
    };
    // The first three replies fail by status, the others are 200 and are judged by their envelope.
    // A server's code is passed on only in a safe form: "ACCOUNT_LOCKED_2" and 64 capitals go
    // through, while a space, lower-case letters or a 65th letter turn it into REQUEST_FAILED.
    const std::vector<Case> cases{
        {"503", Answer{503, "text/plain", "busy"}, "HTTP_503"},
        {"302 is not followed", Answer{302, "text/plain", "", false, {{"Location", "/api/elsewhere"}}}, "HTTP_302"},
        {"404", Answer{404, "text/plain", ""}, "HTTP_404"},
        {"safe code", failure("ACCOUNT_LOCKED_2"), "ACCOUNT_LOCKED_2"},
        {"code with a space", failure("BAD CODE"), "REQUEST_FAILED"},
        {"lower-case code", failure("bad_code"), "REQUEST_FAILED"},
        {"64 letters", failure(std::string(64, 'A')), std::string(64, 'A')},
        {"65 letters", failure(std::string(65, 'A')), "REQUEST_FAILED"},
        {"no error member", Answer{200, "application/json", R"({"success":false})"}, "REQUEST_FAILED"},
        {"not an envelope", Answer{200, "application/json", R"([1,2])"}, "other: expected an object, found an array"},
        {"tickets: a list as data", envelope(R"([{"id":"1"}])"), "none"},
    };
    for (const auto& c : cases) {
        gateway.script([&](const SeenRequest&) { return c.answer; });
        EXPECT_EQ(code(api->request("/api/user/tickets", "GET")), c.code) << c.what;
    }
    // Eleven cases leave eleven requests in the log, so request() did not repeat the 503 either.
    EXPECT_EQ(gateway.apiRequests().size(), cases.size());  // the redirect was not followed
    // None of these failures ends the session, unlike the 401 of the next test.
    EXPECT_EQ(stored("customer"), "session-1");

    // value() needs data to decode, so a null and a missing "data" member give the same code.
    gateway.script([](const SeenRequest&) { return envelope("null"); });
    EXPECT_EQ(code(api->value<RevokedSessions>("/api/user/sessions/revoke-others", "POST")), "EMPTY_REPLY");
    gateway.script([](const SeenRequest&) { return Answer{200, "application/json", R"({"success":true})"}; });
    EXPECT_EQ(code(api->value<RevokedSessions>("/api/user/sessions/revoke-others", "POST")), "EMPTY_REPLY");
    // The string "2" is not converted to a number. Only the start of the code is compared, since
    // the rest is the decoder's own message.
    gateway.script([](const SeenRequest&) { return envelope(R"({"revoked":"2"})"); });
    EXPECT_EQ(code(api->value<RevokedSessions>("/api/user/sessions/revoke-others", "POST")).substr(0, 6), "other:");
    gateway.script([](const SeenRequest&) { return envelope(R"({"revoked":2})"); });
    EXPECT_EQ(run(api->value<RevokedSessions>("/api/user/sessions/revoke-others", "POST")).revoked, 2);
}

// A 401 ends the session: "customer" and "account-snapshot" go, the epoch is replaced and the store is told once,
// except for the sign-out request itself and for a client that had no session.
TEST_F(ClientTest, AnExpiredSessionIsClearedEverywhere) {
    struct Case {
        const char* what;
        std::optional<std::string> token;
        std::string path;
        int expiries;
    };
    const std::vector<Case> cases{
        {"signed in", "session-1", "/api/client/v1/bootstrap", 1},
        {"the sign-out request", "session-1", "/api/auth/logout", 0},
        {"no session", std::nullopt, "/api/client/v1/bootstrap", 0},
    };
    for (const auto& c : cases) {
        // Without a token build() writes nothing to the vault, so the last case relies on the one
        // before having removed "customer".
        build(c.token);
        vault().write(toBytes("{}"), "account-snapshot");
        // The counter belongs to the fixture and outlives each client, so it starts again for
        // every case.
        expiries = 0;
        gateway.script([](const SeenRequest&) { return Answer{401, "application/json", "{}"}; });
        // The sign-out path goes through request(), not logout(), which clears the session itself;
        // what is cleared here is therefore the work of the 401.
        EXPECT_EQ(code(api->request(c.path, "POST")), "sessionExpired") << c.what;
        EXPECT_EQ(expiries.load(), c.expiries) << c.what;
        EXPECT_EQ(stored("customer"), std::nullopt) << c.what;
        EXPECT_EQ(stored("account-snapshot"), std::nullopt) << c.what;
        EXPECT_FALSE(run(api->hasSession())) << c.what;
    }
}

// A reply that lands after the session was replaced (a sign-out meanwhile, or another instance's new
// "customer") ends in a cancellation and stores nothing from it, not even its cookie.
TEST_F(ClientTest, RepliesOfAReplacedSessionChangeNothing) {
    build("session-1");
    // Atomic because the script may read it while the test changes it.
    std::atomic<bool> slow{true};
    gateway.script([&](const SeenRequest& request) {
        if (request.target == "/api/auth/logout") return envelope("{}");
        Answer answer = envelope("{}", {setCookie("from-the-old-session")});
        if (slow) answer.headDelay = 600ms;
        return answer;
    });
    run(api->entrance());  // discovery out of the way

    // Waits until the service holds a request for the bootstrap (its answer comes 600 ms later).
    auto awaitRequest = [&](std::size_t count) {
        // Gives up after 5000 rounds of 2 ms, at least ten seconds, so a request that is never
        // sent cannot hang the test.
        for (int i = 0; i < 5000; ++i) {
            auto seen = gateway.apiRequests();
            // Only bootstrap requests are counted, because the sign-out is in the same log.
            if (std::count_if(seen.begin(), seen.end(), [](const SeenRequest& r) {
                    return r.target == "/api/client/v1/bootstrap";
                }) >= static_cast<long>(count)) {
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
        // FAIL() leaves only this lambda; the test records the failure and goes on.
        FAIL() << "the request never came";
    };
    // Spawned, not run, because run() would block until the reply had landed and leave no time to
    // replace the session.
    auto pending = rt::spawn(runtime.executor(), api->request("/api/client/v1/bootstrap", "GET"));
    awaitRequest(1);
    // The sign-out is answered without delay, so it is over while the bootstrap's reply is still
    // held back.
    run(api->logout());
    EXPECT_EQ(testsupport::thrownCode([&] { run(pending.value()); }), "cancelled");
    EXPECT_EQ(stored("customer"), std::nullopt);

    // Written straight to the vault, past the client, as another instance would do it.
    vault().write(toBytes("session-2"), "customer");
    auto second = rt::spawn(runtime.executor(), api->request("/api/client/v1/bootstrap", "GET"));
    // The first bootstrap request is still in the log, so the second brings the count to 2.
    awaitRequest(2);
    vault().write(toBytes("session-3"), "customer");  // another instance signed in meanwhile
    EXPECT_EQ(testsupport::thrownCode([&] { run(second.value()); }), "cancelled");
    // The late reply neither overwrites the newer session with its cookie nor clears it through
    // the cancellation.
    EXPECT_EQ(stored("customer"), "session-3");

    // Outside such a race a new cookie replaces the stored one; a reply without one leaves it.
    slow = false;
    run(api->request("/api/client/v1/bootstrap", "GET"));
    EXPECT_EQ(stored("customer"), "from-the-old-session");
    gateway.script([](const SeenRequest&) { return envelope("{}"); });
    run(api->request("/api/client/v1/bootstrap", "GET"));
    EXPECT_EQ(stored("customer"), "from-the-old-session");
    // A cookie that is ambiguous or not Secure fails the request and is not stored.
    gateway.script([](const SeenRequest&) {
        // Two cookies of the same name with different values leave no way to tell which is the
        // session.
        return envelope("{}", {{"Set-Cookie", "tovek_customer_session=x; Secure"},
                               {"Set-Cookie", "tovek_customer_session=y; Secure"}});
    });
    EXPECT_EQ(code(api->request("/api/client/v1/bootstrap", "GET")), "untrustedOrigin");
    gateway.script([](const SeenRequest&) {
        // This cookie is single and marked Secure, but its value is 4097 characters long, one more
        // than 4096.
        return envelope("{}", {{"Set-Cookie", "tovek_customer_session=" + std::string(4097, 'a') + "; Secure"}});
    });
    EXPECT_EQ(code(api->request("/api/client/v1/bootstrap", "GET")), "untrustedOrigin");
    EXPECT_EQ(stored("customer"), "from-the-old-session");
}

TEST(ControlAPITransient, PassingFailuresAreTold) {
    // Wraps each error under its own type without throwing it, since isTransient() takes an
    // exception pointer.
    auto of = [](auto error) { return ControlAPI::isTransient(std::make_exception_ptr(error)); };
    EXPECT_TRUE(of(GuardError::server("HTTP_502")));
    EXPECT_TRUE(of(GuardError::server("HTTP_408")));
    EXPECT_TRUE(of(GuardError::server("LOGIN_SESSION_MISSING")));
    EXPECT_TRUE(of(GuardError::expiredHealth()));
    EXPECT_TRUE(of(URLError(URLError::timedOut)));
    EXPECT_FALSE(of(GuardError::server("HTTP_404")));
    // The whole number has to match: "HTTP_4081" begins with the transient "HTTP_408" but is not
    // one.
    EXPECT_FALSE(of(GuardError::server("HTTP_4081")));
    EXPECT_FALSE(of(GuardError::invalidCredentials()));
    // A cancellation is not transient in either form, since trying again would undo it.
    EXPECT_FALSE(of(rt::CancellationError()));
    EXPECT_FALSE(of(URLError(URLError::cancelled)));
    EXPECT_FALSE(of(std::runtime_error("other")));
    using Kind = EntranceFailure::Kind;
    // One passing failure among the entrances is enough: a bad signature with a time-out is
    // transient, a bad signature alone is not.
    EXPECT_TRUE(of(EntranceDiscoveryFailure({EntranceFailure(Kind::signature), EntranceFailure(Kind::timeout)})));
    EXPECT_FALSE(of(EntranceDiscoveryFailure({EntranceFailure(Kind::signature)})));
    EXPECT_TRUE(of(EntranceDiscoveryFailure({EntranceFailure::http(503)})));
    EXPECT_FALSE(of(EntranceDiscoveryFailure({EntranceFailure::http(404)})));
}

}  // namespace
}  // namespace tovek::clienttest
