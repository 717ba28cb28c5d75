/*
 * Checks how a host name and query type become address texts and a TTL through a single DNS
 * exchange, with a scripted reply in place of a resolver. A test sets respond, calls run, and
 * compares what comes back: an answer, or the code text of whatever was thrown. Replies are grown
 * from the bytes of the query just received, so id and question match unless a case breaks them on
 * purpose. The recorded queries outlive a run and show what was sent, or that nothing was.
 */
#include "NativeCore/Proxy/DomesticHostLookup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "DNSTestSupport.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

// One address record (the owner a pointer to the question's name) of a type and data.
struct Record {
    std::uint16_t type;
    std::uint32_t ttl;
    Bytes data;
};

// The answer to `query` with these records, all owned by the question's name (CNAME data is a full name).
Bytes answerWith(const Bytes& query, const std::vector<Record>& records, std::uint8_t rcode = 0,
                 bool truncated = false) {
    // Copying the query keeps its id and question and leaves the end of the buffer as the place
    // where answer records belong. This needs a query with nothing after the question.
    Bytes out = query;
    // Byte 2 carries the response and recursion-desired bits (0x81), or 0x83 with the truncation
    // bit. The low four bits of byte 3 are the response code, so code 3 gives 0x83 there.
    out[2] = static_cast<std::uint8_t>(0x81 | (truncated ? 0x02 : 0));
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);
    wire::store16(out.data() + 6, static_cast<std::uint16_t>(records.size()));
    for (const Record& r : records) {
        // A compression pointer to offset 12, the first byte after the fixed header, where the
        // question's name starts.
        const std::uint8_t head[] = {0xc0, 12};
        out.insert(out.end(), head, head + 2);
        wire::append16(out, r.type);
        wire::append16(out, 1);
        wire::append32(out, r.ttl);
        wire::append16(out, static_cast<std::uint16_t>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

// An answer whose CNAME (owned by the question) points at "ok.cn", which owns one A record 198.51.100.9.
Bytes aliasChain(const Bytes& query);

Bytes v4(std::uint8_t last) { return Bytes{198, 51, 100, last}; }
Bytes v6(std::uint8_t last) {
    Bytes out{0x24, 0x0e, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    return out;
}
Bytes nameBytes(const char* name) {
    Bytes out;
    dnstest::appendName(out, name);
    return out;
}

Bytes aliasChain(const Bytes& query) {
    Bytes out = answerWith(query, {{5, 600, nameBytes("ok.cn")}});
    const std::size_t target = out.size() - nameBytes("ok.cn").size();
    wire::store16(out.data() + 6, 2);
    const std::uint8_t head[] = {0xc0, static_cast<std::uint8_t>(target)};
    out.insert(out.end(), head, head + 2);
    wire::append16(out, 1);
    wire::append16(out, 1);
    wire::append32(out, 600);
    wire::append16(out, 4);
    const Bytes address = v4(9);
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

// Runs resolve against an exchange that records each query and answers it with `respond`.
struct Resolver {
    std::vector<Bytes> queries;
    std::function<Bytes(const Bytes&)> respond;

    // Blocks until the lookup ends, on a runtime of its own, and turns an exception into its code
    // so that both outcomes compare as values.
    std::variant<DomesticHostLookup::Answer, std::string> run(std::string host, std::uint16_t type,
                                                              bool cancelFirst = false) {
        rt::Runtime runtime({.ioThreads = 1});
        DomesticHostLookup::Exchange exchange = [this](Bytes query) -> rt::Awaitable<Bytes> {
            // Recorded before respond runs, so a query whose reply throws still counts.
            queries.push_back(query);
            co_return respond(query);
        };
        // The coroutine reaches host, type and exchange through this lambda's captures, so the
        // lambda must stay alive until blockOn returns.
        auto work = [&]() -> rt::Awaitable<DomesticHostLookup::Answer> {
            // Cancels the task from inside before resolve starts, so resolve meets a cancellation
            // that is already there.
            if (cancelFirst) rt::currentTask()->cancel();
            co_return co_await DomesticHostLookup::resolve(host, type, exchange);
        };
        try {
            return rt::blockOn(runtime, work());
        } catch (...) {
            return testsupport::codeOf(std::current_exception());
        }
    }
};

TEST(DomesticHostLookup, SendsOneLowerCasedPlainQueryWithANonZeroRandomID) {
    Resolver r;
    r.respond = [](const Bytes& q) { return answerWith(q, {{1, 300, v4(7)}}); };
    for (int round = 0; round < 64; ++round) {
        const auto result = r.run("WWW.Example.CN.", DomesticHostLookup::typeA);
        ASSERT_TRUE(std::holds_alternative<DomesticHostLookup::Answer>(result));
    }
    ASSERT_EQ(r.queries.size(), 64u);
    for (const Bytes& q : r.queries) {
        const std::uint16_t id = wire::load16(q.data());
        EXPECT_NE(id, 0);
        // Exactly the header, the encoded name and type and class: no EDNS, nothing after the question.
        EXPECT_EQ(q, dnstest::query(id, "www.example.cn", 1));
        EXPECT_EQ(q.size(), 12 + nameBytes("www.example.cn").size() + 4);
    }
    EXPECT_NE(r.queries[0], r.queries[1]);  // a fresh id each time (equal twice in a row is 1 in 65,535)

    // The scripted reply still holds an A record, so this lookup finds no address; its result is
    // ignored and just the query matters.
    r.run("www.example.cn", DomesticHostLookup::typeAAAA);
    const Bytes& aaaa = r.queries.back();
    EXPECT_EQ(aaaa, dnstest::query(wire::load16(aaaa.data()), "www.example.cn", 28));
}

TEST(DomesticHostLookup, RefusesBadNamesTypesAndCancelledTasksBeforeSending) {
    Resolver r;
    r.respond = [](const Bytes& q) { return answerWith(q, {{1, 60, v4(1)}}); };
    // One letter more than the 63 a DNS label may have.
    const std::string overlong(64, 'a');
    const std::vector<std::pair<std::string, std::uint16_t>> refused = {
        {"under_score.cn", 1}, {"", 1}, {"a..cn", 1}, {overlong + ".cn", 1}, {"-a.cn", 1}, {"ok.cn", 5}, {"ok.cn", 0}};
    for (const auto& [host, type] : refused) {
        const auto result = r.run(host, type);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << host << " " << type;
        EXPECT_EQ(std::get<std::string>(result), "invalidProfile") << host << " " << type;
    }
    // Name and type are both good here, so the cancellation alone explains the refusal.
    const auto cancelled = r.run("ok.cn", 1, true);
    ASSERT_TRUE(std::holds_alternative<std::string>(cancelled));
    EXPECT_EQ(std::get<std::string>(cancelled), "cancelled");
    EXPECT_TRUE(r.queries.empty());
}

TEST(DomesticHostLookup, TurnsTheAnswerIntoDistinctTextsWithTheSmallestTTL) {
    struct Case {
        const char* name;
        std::uint16_t type;
        // Empty selects the aliasChain reply.
        std::vector<Record> records;
        std::vector<std::string> hosts;
        std::uint32_t ttl;
    };
    const std::vector<Case> cases = {
        {"duplicate kept once at its first place",
         1,
         {{1, 300, v4(2)}, {1, 300, v4(1)}, {1, 300, v4(2)}},
         {"198.51.100.2", "198.51.100.1"},
         300},
        {"smallest TTL", 1, {{1, 300, v4(1)}, {1, 30, v4(2)}}, {"198.51.100.1", "198.51.100.2"}, 30},
        {"TTL 0 stays 0", 1, {{1, 0, v4(1)}, {1, 90, v4(2)}}, {"198.51.100.1", "198.51.100.2"}, 0},
        {"IPv6 compressed lower case", 28, {{28, 120, v6(0xab)}}, {"240e:1::ab"}, 120},
        {"alias chain ending in addresses", 1, {}, {"198.51.100.9"}, 600},
    };
    for (const Case& c : cases) {
        Resolver r;
        r.respond = [&](const Bytes& q) { return c.records.empty() ? aliasChain(q) : answerWith(q, c.records); };
        const auto result = r.run("www.example.cn", c.type);
        // The streamed text is evaluated only on failure, when the variant does hold the string;
        // on success std::get would throw.
        ASSERT_TRUE(std::holds_alternative<DomesticHostLookup::Answer>(result))
            << c.name << ": " << std::get<std::string>(result);
        const auto& answer = std::get<DomesticHostLookup::Answer>(result);
        EXPECT_EQ(answer.hosts, c.hosts) << c.name;
        EXPECT_EQ(answer.ttl, c.ttl) << c.name;
    }
}

TEST(DomesticHostLookup, FailsWithoutAddressesAndPassesTheExchangeFailureOn) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> respond;
        std::string code;
    };
    // Well-formed replies that yield no usable address end as DOMESTIC_HOST_NOT_FOUND, replies
    // that do not match the query or cannot be read end as invalidProfile, and an exception of the
    // exchange keeps its own code.
    const std::vector<Case> cases = {
        {"non-existent name", [](const Bytes& q) { return answerWith(q, {}, 3); }, "DOMESTIC_HOST_NOT_FOUND"},
        {"truncated",
         [](const Bytes& q) {
             // The A record is usable, so the truncation bit alone makes this fail.
             return answerWith(q, {{1, 60, v4(1)}}, 0, true);
         },
         "DOMESTIC_HOST_NOT_FOUND"},
        {"aliases only",
         [](const Bytes& q) {
             return answerWith(q, {{5, 60, nameBytes("elsewhere.cn")}});
         },
         "DOMESTIC_HOST_NOT_FOUND"},
        {"records of the other type only",
         [](const Bytes& q) {
             return answerWith(q, {{28, 60, v6(1)}});
         },
         "DOMESTIC_HOST_NOT_FOUND"},
        {"answer to another id",
         [](const Bytes& q) {
             Bytes out = answerWith(q, {{1, 60, v4(1)}});
             // Flipping all bits of the id's first byte makes it differ whatever the random id
             // was.
             out[0] ^= 0xff;
             return out;
         },
         "invalidProfile"},
        {"malformed",
         [](const Bytes&) {
             return Bytes{1, 2, 3};
         },
         "invalidProfile"},
        {"exchange failure", [](const Bytes&) -> Bytes { throw GuardError::server("DNS_TIMEOUT"); }, "DNS_TIMEOUT"},
    };
    for (const Case& c : cases) {
        Resolver r;
        r.respond = c.respond;
        const auto result = r.run("www.example.cn", 1);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
        EXPECT_EQ(std::get<std::string>(result), c.code) << c.name;
        // No failure leads to a second query, not even the timeout.
        EXPECT_EQ(r.queries.size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace tovek
