// Sign-in, the session refresh, sign-out and the release cookie against a scripted gateway on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "ClientFixture.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::clienttest {
namespace {

using namespace std::chrono_literals;

struct ManualClockHolder {
    std::shared_ptr<rt::ManualClock> manual = std::make_shared<rt::ManualClock>();
};

// Sign-in's waits are the client's own: they run on a manual clock that the test moves.
class SignInTest : protected ManualClockHolder, public ClientTest {
protected:
    SignInTest() : ClientTest(rt::RuntimeOptions{.timeSource = manual}) {}

    // Runs the sign-in to its end. After a failed try the only sleeper is the sign-in's wait (discovery's
    // deadline sleeps only while a race runs, which comes after the wait), so the clock is moved then, by exactly
    // that wait.
    std::string signIn() {
        auto tries = [&] { return gateway.apiRequests().size(); };
        const std::size_t before = tries();
        std::size_t moved = 0;
        auto task = rt::spawn(runtime.executor(), api->login("user@example.cn", "password1"));
        for (int i = 0; i < 5000 && !task.isFinished(); ++i) {
            std::size_t answered = tries() - before;
            if (answered > moved && answered < 3 && manual->sleeperCount() == 1) {
                manual->advance(answered == 1 ? 1s : 3s);
                moved = answered;
            }
            std::this_thread::sleep_for(2ms);
        }
        return testsupport::thrownCode([&] { run(task.value()); });
    }
};

TEST_F(SignInTest, RetriesTransientFailuresWithOneAttemptId) {
    build("old-session");
    vault().write(toBytes("{}"), "account-snapshot");
    std::vector<double> times;  // the manual clock's seconds at each sign-in request
    gateway.script([&](const SeenRequest& request) {
        times.push_back(std::chrono::duration<double>(manual->now(rt::ClockKind::monotonic).sinceOrigin).count());
        EXPECT_EQ(request.target, "/api/auth/account");
        if (times.size() < 3) return Answer{504, "text/plain", "gateway time-out"};
        return envelope("{}", {setCookie("new-session")});
    });
    EXPECT_EQ(signIn(), "none");
    auto seen = gateway.requests();
    std::vector<std::string> attempts;
    int discoveriesBeforeTry = 0;
    bool healthSinceLastTry = false;
    for (const auto& request : seen) {
        if (isHealthRequest(request)) {
            healthSinceLastTry = true;
            continue;
        }
        attempts.push_back(request.headers.at("x-tovek-login-attempt"));
        EXPECT_EQ(request.headers.count("cookie"), 0u);  // a sign-in sends no session
        EXPECT_EQ(json::parse(request.body), json::parse(R"({"action":"login","email":"user@example.cn",)"
                                                         R"("password":"password1"})"));
        discoveriesBeforeTry += healthSinceLastTry;
        healthSinceLastTry = false;
    }
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0], attempts[1]);
    EXPECT_EQ(attempts[1], attempts[2]);
    EXPECT_EQ(attempts[0].size(), 36u);
    EXPECT_EQ(attempts[0], asciiLowercased(attempts[0]));
    EXPECT_EQ(discoveriesBeforeTry, 3);  // a fresh discovery before every try
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1] - times[0], 1.0);
    EXPECT_EQ(times[2] - times[1], 3.0);
    EXPECT_EQ(stored("customer"), "new-session");
    EXPECT_EQ(stored("account-snapshot"), std::nullopt);  // another session's cache goes
}

TEST_F(SignInTest, RefusalsAndMissingSessions) {
    build("old-session");
    vault().write(toBytes("{}"), "account-snapshot");
    gateway.script([](const SeenRequest&) { return Answer{401, "application/json", "{}"}; });
    EXPECT_EQ(signIn(), "invalidCredentials");
    EXPECT_EQ(gateway.apiRequests().size(), 1u);  // no retry
    EXPECT_EQ(stored("customer"), "old-session");
    EXPECT_EQ(stored("account-snapshot"), "{}");
    EXPECT_TRUE(run(api->hasSession()));

    gateway.clearRequests();
    gateway.script([](const SeenRequest&) { return envelope("{}"); });
    EXPECT_EQ(signIn(), "LOGIN_SESSION_MISSING");
    EXPECT_EQ(gateway.apiRequests().size(), 3u);  // transient: tried three times
    EXPECT_EQ(stored("customer"), "old-session");

    // The same session again keeps the cached account.
    gateway.script([](const SeenRequest&) { return envelope("{}", {setCookie("old-session")}); });
    EXPECT_EQ(signIn(), "none");
    EXPECT_EQ(stored("account-snapshot"), "{}");
}

// A sign-out while a sign-in waits for its next try ends the sign-in with a cancellation before that try.
TEST_F(SignInTest, ASignOutMeanwhileEndsTheSignIn) {
    build("old-session");
    gateway.script([](const SeenRequest& request) {
        if (request.target == "/api/auth/logout") return envelope("{}");
        return Answer{504, "text/plain", "gateway time-out"};
    });
    auto task = rt::spawn(runtime.executor(), api->login("user@example.cn", "password1"));
    for (int i = 0; i < 5000 && !(gateway.apiRequests().size() == 1 && manual->sleeperCount() == 1); ++i) {
        std::this_thread::sleep_for(2ms);
    }
    run(api->logout());
    manual->advance(1s);
    EXPECT_EQ(testsupport::thrownCode([&] { run(task.value()); }), "cancelled");
    auto seen = gateway.apiRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/auth/account");
    EXPECT_EQ(seen[1].target, "/api/auth/logout");
    EXPECT_EQ(stored("customer"), std::nullopt);
}

TEST_F(ClientTest, SignOutEndsTheSessionWhateverHappens) {
    build("session-1");
    vault().write(toBytes("{}"), "account-snapshot");
    gateway.script([](const SeenRequest&) { return envelope("{}"); });
    run(api->logout());
    auto seen = gateway.apiRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/auth/logout");
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].headers["cookie"], "tovek_customer_session=session-1");
    EXPECT_FALSE(run(api->hasSession()));
    EXPECT_EQ(stored("customer"), std::nullopt);
    EXPECT_EQ(stored("account-snapshot"), std::nullopt);

    // A sign-out that cannot reach the service still ends the local session, then reports the failure.
    build("session-2");
    vault().write(toBytes("{}"), "account-snapshot");
    gateway.script([](const SeenRequest&) {
        Answer answer = envelope("{}");
        answer.resetAfter = 0;
        return answer;
    });
    EXPECT_EQ(code(api->logout()).substr(0, 4), "url:");
    EXPECT_EQ(stored("customer"), std::nullopt);
    EXPECT_EQ(stored("account-snapshot"), std::nullopt);

    // A deletion that fails after a successful request is reported: "customer" may not be left behind in
    // silence. Here "account-snapshot" has a second link, which the vault refuses to touch.
    build("session-3");
    vault().write(toBytes("{}"), "account-snapshot");
    auto folder = scratch.path() / "vault";
    std::filesystem::create_hard_link(folder / "account-snapshot.sealed", scratch.path() / "second-link");
    gateway.script([](const SeenRequest&) { return envelope("{}"); });
    EXPECT_EQ(code(api->logout()), "vault:unavailable");
    EXPECT_EQ(stored("customer"), std::nullopt);  // the other deletion was still made
    EXPECT_FALSE(run(api->hasSession()));
}

TEST_F(ClientTest, ExpiringSessionsAreRefreshedBeforeTheBootstrap) {
    auto token = [](std::string_view payload) { return "h." + encoding::base64UrlEncode(asBytes(payload)) + ".s"; };
    const std::string bootstrap =
        R"({"apiVersion":1,"account":{"email":"a@b.c"},"subscription":{"profileUrl":"x","managed":true}})";
    std::atomic<bool> refreshFails{false};
    gateway.script([&](const SeenRequest& request) {
        if (request.target == "/api/client/v1/session/refresh") {
            if (refreshFails) return Answer{504, "text/plain", ""};
            return envelope("{}", {setCookie("permanent-session")});
        }
        return envelope(bootstrap);
    });
    build(token(R"({"exp":1798761600})"));
    EXPECT_EQ(run(api->bootstrap()).account.email, "a@b.c");
    auto seen = gateway.apiRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/client/v1/session/refresh");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[1].headers["cookie"], "tovek_customer_session=permanent-session");
    EXPECT_EQ(stored("customer"), "permanent-session");

    // No expiry: never refreshed. A refresh that times out still lets the bootstrap load.
    gateway.clearRequests();
    run(api->bootstrap());
    EXPECT_EQ(gateway.apiRequests().size(), 1u);
    build(token(R"({"exp":253402300798})"));
    refreshFails = true;
    gateway.clearRequests();
    EXPECT_EQ(run(api->bootstrap()).apiVersion, 1);
    EXPECT_EQ(gateway.apiRequests().size(), 2u);
}

TEST_F(ClientTest, TheReleaseCookieGoesOnlyToTheVerifiedHost) {
    build("session-1");
    std::string origin = run(api->entrance());
    std::string host = origin.substr(std::string("https://").size());
    MacUpdateRelease release;
    release.url = origin + std::string(MacUpdateRelease::downloadPath) + "?v=0.1.44&abi=arm64";
    EXPECT_EQ(run(api->updateCookie(release)), "tovek_customer_session=session-1");
    release.url = "https://fedcba9876543210fedc.xyz" + std::string(MacUpdateRelease::downloadPath);
    EXPECT_EQ(run(api->updateCookie(release)), std::nullopt);
    std::string upper = host;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    release.url = "https://" + upper + "/x";
    EXPECT_EQ(run(api->updateCookie(release)), std::nullopt);  // exact, case-sensitive
    release.url = "not a url";
    EXPECT_EQ(run(api->updateCookie(release)), std::nullopt);
    gateway.script([](const SeenRequest&) { return envelope("{}"); });
    run(api->logout());
    release.url = origin + "/x";
    EXPECT_EQ(run(api->updateCookie(release)), std::nullopt);
}

}  // namespace
}  // namespace tovek::clienttest
