/*
 * Runs ProxyDNSFallback::answer over two scripted attempts and checks the result, which attempts
 * ran and in what order, and when UDP may be tried again. The log, the fallback count and the
 * preference live in Attempts and carry over between calls, so a test that resolves more than once
 * clears the log in between. One test steps the clock through a back-off; the other runs a table
 * of cases in which none starts.
 */
#include "NativeCore/DNS/ProxyDNSFallback.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DNSTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

// A proxied resolution with scripted attempts: each is an answer or a failure code, and notes that it ran.
struct Attempts {
    std::vector<std::string> log;
    double now = 1000;
    int fallbacks = 0;
    // Reads `now` through `this` at each call, so assigning `now` moves the clock at once. A copy
    // of Attempts would share this preference and still read the first object's clock.
    std::shared_ptr<ProxyDNSPreference> preference = std::make_shared<ProxyDNSPreference>([this] { return now; });

    static ProxyDNSFallback::Attempt scripted(std::vector<std::string>& log, std::string name,
                                              std::optional<Bytes> answer, std::string failure) {
        // The captures live in the closure, not in the coroutine, so the attempt must outlive the
        // awaitable it returns; `log` is held by reference and must outlive both.
        return [&log, name, answer, failure]() -> rt::Awaitable<Bytes> {
            // Logged before the outcome is decided, so a failed attempt shows too.
            log.push_back(name);
            if (!answer) throw GuardError::server(failure);
            co_return *answer;
        };
    }
    std::string resolve(const Bytes& query, bool udpAllowed, std::optional<Bytes> udp, std::optional<Bytes> tcp,
                        std::string udpFailure = "DNS_TIMEOUT") {
        rt::Runtime runtime({.ioThreads = 1});
        auto work = ProxyDNSFallback::answer(
            query, udpAllowed, preference, [this] { ++fallbacks; }, scripted(log, "udp", udp, udpFailure),
            scripted(log, "tcp", tcp, "CONNECT_POSIX_61"));
        try {
            const Bytes answer = rt::blockOn(runtime, std::move(work));
            // The RCODE is the low four bits of the header's fourth byte: 0x82 gives "rcode 2".
            return "rcode " + std::to_string(answer[3] & 0x0f);
        } catch (...) {
            return testsupport::codeOf(std::current_exception());
        }
    }
};

TEST(ProxyDNSFallback, UDPFirstThenTCPWithASixtySecondBackOffAfterARealTCPAnswer) {
    const Bytes q = dnstest::query(0x7777, "foreign.test");
    Attempts a;
    EXPECT_EQ(a.resolve(q, true, dnstest::answer(q, 1), std::nullopt), "rcode 0");
    EXPECT_EQ(a.log, (std::vector<std::string>{"udp"}));

    // A truncated UDP answer falls back; the TCP answer with RCODE 0 starts the back-off.
    a.log.clear();
    EXPECT_EQ(a.resolve(q, true, dnstest::answer(q, 1, 0, true), dnstest::answer(q, 2)), "rcode 0");
    EXPECT_EQ(a.log, (std::vector<std::string>{"udp", "tcp"}));
    EXPECT_EQ(a.fallbacks, 1);
    EXPECT_EQ(a.preference->retryUDPAt(), 1060);

    a.now = 1059.9;
    a.log.clear();
    // Both attempts would succeed here, so only the log tells which one ran.
    EXPECT_EQ(a.resolve(q, true, dnstest::answer(q, 1), dnstest::answer(q, 2)), "rcode 0");
    EXPECT_EQ(a.log, (std::vector<std::string>{"tcp"}));
    a.now = 1060;  // the clock at the back-off's end: UDP again
    a.log.clear();
    EXPECT_EQ(a.resolve(q, true, dnstest::answer(q, 1), dnstest::answer(q, 2)), "rcode 0");
    EXPECT_EQ(a.log, (std::vector<std::string>{"udp"}));
    // Still 1: going straight to TCP during the back-off is not counted as a fallback.
    EXPECT_EQ(a.fallbacks, 1);
}

TEST(ProxyDNSFallback, FailuresThatDoNotFallBackOrDoNotBackOff) {
    const Bytes q = dnstest::query(0x7778, "foreign.test");
    struct Case {
        std::string name;
        bool udpAllowed;
        std::optional<Bytes> udp;
        std::string udpFailure;
        std::optional<Bytes> tcp;
        std::string outcome;
        std::vector<std::string> log;
        double retryUDPAt;
    };
    // Same name as `q` but ID 0x7779 instead of 0x7778, so the ID alone makes it a mismatch.
    const Bytes otherId = dnstest::answer(dnstest::query(0x7779, "foreign.test"), 1);
    const std::vector<Case> cases = {
        {"a failing resolver over TCP does not switch UDP off",
         true,
         std::nullopt,
         "DNS_TIMEOUT",
         dnstest::answer(q, 0, 2),
         "rcode 2",
         {"udp", "tcp"},
         0},
        {"an authentication failure never falls back",
         true,
         std::nullopt,
         "TLS_CERTIFICATE_REJECTED",
         dnstest::answer(q, 2),
         "TLS_CERTIFICATE_REJECTED",
         {"udp"},
         0},
        {"UDP not allowed: TCP only", false, dnstest::answer(q, 1), "", dnstest::answer(q, 2), "rcode 0", {"tcp"}, 0},
        {"an answer to another question is no answer", false, std::nullopt, "", otherId, "DNS_RESPONSE", {"tcp"}, 0},
        {"the fallback's own failure fails the query",
         true,
         std::nullopt,
         "DNS_TIMEOUT",
         std::nullopt,
         "CONNECT_POSIX_61",
         {"udp", "tcp"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so no back-off or log entry leaks into the next.
        Attempts a;
        EXPECT_EQ(a.resolve(q, c.udpAllowed, c.udp, c.tcp, c.udpFailure), c.outcome);
        EXPECT_EQ(a.log, c.log);
        EXPECT_EQ(a.preference->retryUDPAt(), c.retryUDPAt);
    }
}

}  // namespace
}  // namespace tovek
