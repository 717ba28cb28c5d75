/*
 * Puts one DNS query to several scripted resolvers at once and checks who wins, then checks a
 * lease that runs its cancel action once. For each race case, Resolvers gets the scripts and hands
 * out an exchange function that logs its calls, and blockOn runs domestic() to its end. The answer
 * or thrown code is boiled down to a short outcome string and compared along with the call log.
 * The logs are read only after blockOn has returned.
 */
#include "NativeCore/DNS/ProxyDNSFallback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "DNSTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

// One resolver's script: what it answers over UDP and over TCP (none: the exchange fails), and how long it
// takes over UDP.
struct Script {
    std::optional<Bytes> udp;
    std::optional<Bytes> tcp;
    rt::Duration delay{0};
};

// A scripted exchange function that notes every call ("host/udp", "host/tcp") and each cancelled one.
struct Resolvers {
    std::map<std::string, Script> scripts;
    // Guards calls and cancelled, which racing exchanges may both append to. scripts is filled
    // before the race and only read during it.
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> cancelled;

    SplitDNSExchange::Exchange exchange() {
        // The closure holds just a pointer to this object, so Resolvers has to outlive every
        // exchange started through it.
        return [this](Bytes, std::string host, bool tcp) -> rt::Awaitable<Bytes> {
            const std::string call = host + (tcp ? "/tcp" : "/udp");
            {
                // The inner block releases the lock before the co_await below, so no exchange
                // sleeps while holding it.
                std::lock_guard guard(lock);
                calls.push_back(call);
            }
            const Script& script = scripts.at(host);
            if (!tcp && script.delay > 0s) {
                try {
                    co_await rt::sleepFor(script.delay);
                } catch (const rt::CancellationError&) {
                    std::lock_guard guard(lock);
                    cancelled.push_back(call);
                    // Rethrown so that the caller still sees a cancellation; the log entry is only
                    // a side note.
                    throw;
                }
            }
            const auto& result = tcp ? script.tcp : script.udp;
            if (!result) throw GuardError::server("CONNECT_POSIX_61");
            co_return *result;
        };
    }
};

TEST(SplitDNSExchange, TheDomesticRaceTakesTheFirstValidAnswerAndFallsBackToTCP) {
    const Bytes q = dnstest::query(0x1234, "site.cn");
    // Each of these three answers differs from q in one point: the id, the case of one letter in
    // the name, or the type. The address byte 9 would show up as the outcome if one were accepted.
    const Bytes otherId = dnstest::answer(dnstest::query(0x1235, "site.cn"), 9);
    const Bytes otherName = dnstest::answer(dnstest::query(0x1234, "site.cN"), 9);
    const Bytes otherType = dnstest::answer(dnstest::query(0x1234, "site.cn", 28), 9);
    struct Case {
        std::string name;
        std::map<std::string, Script> scripts;
        std::string outcome;  // the last byte of the winning address, or the code
        std::vector<std::string> calls;
    };
    // In the fourth case all three UDP answers are unusable, so TCP starts: a answers with code 2
    // and is passed over, b answers 7 and wins, and c is never asked over TCP.
    const std::vector<Case> cases = {
        {"the first valid answer wins",
         {{"a", {dnstest::answer(q, 1), {}, 50ms}}, {"b", {dnstest::answer(q, 2), {}, 0s}}},
         "2",
         {"a/udp", "b/udp"}},
        {"a failing resolver is passed over",
         {{"a", {{}, {}, 0s}}, {"b", {dnstest::answer(q, 2), {}, 10ms}}},
         "2",
         {"a/udp", "b/udp"}},
        {"a name error is an answer", {{"a", {dnstest::answer(q, 0, 3), {}, 0s}}}, "rcode 3", {"a/udp"}},
        {"truncated, refused and server-failure answers send the query over TCP in order",
         {{"a", {dnstest::answer(q, 1, 0, true), dnstest::answer(q, 0, 2), 0s}},
          {"b", {dnstest::answer(q, 0, 5), dnstest::answer(q, 7), 0s}},
          {"c", {dnstest::answer(q, 0, 2), dnstest::answer(q, 8), 0s}}},
         "7",
         {"a/udp", "b/udp", "c/udp", "a/tcp", "b/tcp"}},
        {"answers to another question are not answers",
         {{"a", {otherId, otherName, 0s}}, {"b", {otherType, {}, 0s}}},
         "DOMESTIC_DNS_UNAVAILABLE",
         {"a/udp", "b/udp", "a/tcp", "b/tcp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resolvers resolvers;
        resolvers.scripts = c.scripts;
        std::vector<std::string> servers;
        for (const auto& [host, script] : c.scripts)
            servers.push_back(host);
        // Declared after resolvers and so destroyed before it, because exchanges on this runtime
        // point into resolvers.
        rt::Runtime runtime({.ioThreads = 1});
        std::string outcome;
        try {
            const Bytes a = rt::blockOn(runtime, SplitDNSExchange::domestic(q, servers, resolvers.exchange()));
            // The low four bits of byte 3 are the RCODE: 0x83 gives "rcode 3". With code 0 the
            // message ends in its A record, so the last byte is the last octet of the address.
            outcome = (a[3] & 0x0f) == 0 ? std::to_string(a.back()) : "rcode " + std::to_string(a[3] & 0x0f);
        } catch (...) {
            outcome = testsupport::codeOf(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome);
        std::vector<std::string> calls = resolvers.calls;
        // UDP calls race and may be logged in any order, so the first servers.size() entries are
        // sorted; the TCP calls after them keep their order, which is part of the check. The min
        // keeps the range valid when fewer calls were made.
        std::sort(calls.begin(), calls.begin() + std::min<std::ptrdiff_t>(calls.size(), servers.size()));
        EXPECT_EQ(calls, c.calls);
        if (c.name == "the first valid answer wins") {
            // b answers at once while a still has its 50 ms sleep ahead, so a must be cancelled
            // before domestic() returns.
            EXPECT_EQ(resolvers.cancelled, (std::vector<std::string>{"a/udp"}));
        }
    }
}

TEST(SplitDNSExchange, AMalformedQueryOrNoResolverSendsNothing) {
    Resolvers resolvers;
    resolvers.scripts["a"] = {};
    rt::Runtime runtime({.ioThreads = 1});
    Bytes response = dnstest::query(1, "site.cn");
    // Sets the QR bit (0x01 becomes 0x81), which turns a well-formed query into a response.
    response[2] |= 0x80;
    EXPECT_EQ(testsupport::thrownCode(runtime, SplitDNSExchange::domestic(response, {"a"}, resolvers.exchange())),
              "invalidProfile");
    EXPECT_EQ(testsupport::thrownCode(
                  runtime, SplitDNSExchange::domestic(dnstest::query(1, "site.cn"), {}, resolvers.exchange())),
              "DOMESTIC_DNS_UNAVAILABLE");
    EXPECT_TRUE(resolvers.calls.empty());
}

TEST(DNSLease, RunsItsActionOnceAndCancelsWhatIsAttachedAfterTheCancel) {
    DNSLease lease;
    int first = 0, second = 0, replaced = 0;
    lease.attach([&] { ++replaced; });
    // Replaces the action attached before it, which then never runs: after both cancels first is 1
    // and replaced is 0.
    lease.attach([&] { ++first; });
    lease.cancel();
    lease.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(replaced, 0);
    // The lease is already cancelled, so attach runs the action on the spot, and the later cancel
    // does not run it again.
    lease.attach([&] { ++second; });
    EXPECT_EQ(second, 1);
    lease.cancel();
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(lease.isCancelled());
}

}  // namespace
}  // namespace tovek
