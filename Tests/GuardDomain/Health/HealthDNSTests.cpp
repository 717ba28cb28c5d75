#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DNSMessageBuilder.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/HealthDNS.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "Support/ThrownCode.hpp"

using tovek::Bytes;
using tovek::GuardError;
using tovek::HealthDNS;
using tovek::testing::DNSMessage;
using tovek::testing::wireName;

namespace {

constexpr std::uint16_t NS = 2, TXT = 16, OPT = 41, IN = 1;

const Bytes query = tovek::healthQuery(0x4242);

DNSMessage rootQuestion() {
    DNSMessage m;
    m.question(wireName(""));
    return m;
}

// The usual good answer: one root NS record naming a server.
DNSMessage goodAnswer() {
    DNSMessage m = rootQuestion();
    m.answers = 1;
    m.record(wireName(""), NS, IN, 518400, wireName("a.root-servers.net"));
    return m;
}

// "healthy", "not healthy" or the failure code.
std::string judge(const Bytes& response, const Bytes& q = query) {
    try {
        return HealthDNS::healthy(q, response) ? "healthy" : "not healthy";
    } catch (...) {
        return tovek::testsupport::codeOf(std::current_exception());
    }
}

Bytes pointer(std::size_t target) {
    return {static_cast<std::uint8_t>(0xc0 | (target >> 8)), static_cast<std::uint8_t>(target)};
}

}  // namespace

TEST(HealthDNS, TheHealthQueryIsTheRootNSQuestion) {
    EXPECT_EQ(tovek::healthQuery(0x2153), (Bytes{0x21, 0x53, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x02, 0x00, 0x01}));
    for (int i = 0; i < 200; ++i)
        EXPECT_NE(tovek::randomQueryIdentifier(), 0);
}

TEST(HealthDNS, AnswersAreJudgedByRecordFlagsAndCodes) {
    struct Case {
        const char* what;
        std::function<void(DNSMessage&)> change;
        const char* result;
    };
    const Case cases[] = {
        {"good answer", [](DNSMessage&) {}, "healthy"},
        {"authoritative, no recursion",
         [](DNSMessage& m) {
             m.flagsHigh = 0x84;
             m.flagsLow = 0;
         },
         "healthy"},
        {"largest accepted flags byte", [](DNSMessage& m) { m.flagsHigh = 0x85; }, "healthy"},
        {"NXDOMAIN", [](DNSMessage& m) { m.flagsLow = 0x83; }, "not healthy"},
        {"SERVFAIL", [](DNSMessage& m) { m.flagsLow = 0x02; }, "not healthy"},
        {"truncated", [](DNSMessage& m) { m.flagsHigh = 0x83; }, "not healthy"},
        {"no records", [](DNSMessage& m) { m = rootQuestion(); }, "not healthy"},
        {"NS only in authority",
         [](DNSMessage& m) {
             m = rootQuestion();
             m.authority = 1;
             m.record(wireName(""), NS, IN, 1, wireName("a.root-servers.net"));
         },
         "not healthy"},
        {"NS of class CH",
         [](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, 3, 1, wireName("a.root-servers.net"));
         },
         "not healthy"},
        {"NS owned by another name",
         [](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName("net"), NS, IN, 1, wireName("a.gtld-servers.net"));
         },
         "not healthy"},
        {"OPT with an extended error code",
         [](DNSMessage& m) {
             m.additional = 1;
             m.record(wireName(""), OPT, 1232, 0x01000000, {});
         },
         "not healthy"},
        {"OPT without an error",
         [](DNSMessage& m) {
             m.additional = 1;
             m.record(wireName(""), OPT, 1232, 0x00008000, {});  // DO bit only
         },
         "healthy"},
        {"answer followed by authority and additional records",
         [](DNSMessage& m) {
             m.authority = 1;
             m.additional = 1;
             m.record(wireName(""), NS, IN, 1, wireName("b.root-servers.net"));
             m.record(wireName("a.root-servers.net"), 1, IN, 1, {198, 41, 0, 4});
         },
         "healthy"},
        {"server name compressed to an earlier record",
         [](DNSMessage& m) {
             std::size_t server = 17 + 11;  // the first record's data: after the question, its owner and fields
             m.answers = 2;
             m.record(wireName(""), NS, IN, 1, pointer(server));
         },
         "healthy"},
        {"owner names in upper case",
         [](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, wireName("A.ROOT-SERVERS.NET"));
         },
         "healthy"},
    };
    for (const auto& c : cases) {
        DNSMessage m = goodAnswer();
        c.change(m);
        EXPECT_EQ(judge(m.bytes()), c.result) << c.what;
    }
}

TEST(HealthDNS, MalformedQueriesAndResponsesAreRefused) {
    struct Case {
        const char* what;
        std::function<Bytes()> response;
    };
    auto changed = [](std::function<void(DNSMessage&)> change) {
        return [change] {
            DNSMessage m = goodAnswer();
            change(m);
            return m.bytes();
        };
    };
    auto edited = [](std::function<void(Bytes&)> edit) {
        return [edit] {
            Bytes b = goodAnswer().bytes();
            edit(b);
            return b;
        };
    };
    const Case cases[] = {
        {"another id", changed([](DNSMessage& m) { m.id = 0x4243; })},
        {"id bytes swapped", changed([](DNSMessage& m) { m.id = 0x4242 ^ 0x0100; })},
        {"QR clear", changed([](DNSMessage& m) { m.flagsHigh = 0x01; })},
        {"opcode 1", changed([](DNSMessage& m) { m.flagsHigh = 0x88; })},
        {"no question", changed([](DNSMessage& m) { m.questions = 0; })},
        {"two questions", changed([](DNSMessage& m) { m.questions = 2; })},
        {"question for a name", changed([](DNSMessage& m) {
             m = DNSMessage();
             m.question(wireName("example"));
         })},
        {"question type A", changed([](DNSMessage& m) {
             m = DNSMessage();
             m.question(wireName(""), 1, IN);
         })},
        {"question class CH", changed([](DNSMessage& m) {
             m = DNSMessage();
             m.question(wireName(""), NS, 3);
         })},
        {"129 answers announced", changed([](DNSMessage& m) { m.answers = 129; })},
        {"129 authority records announced", changed([](DNSMessage& m) { m.authority = 129; })},
        {"129 additional records announced", changed([](DNSMessage& m) { m.additional = 129; })},
        {"more records announced than present", changed([](DNSMessage& m) { m.answers = 2; })},
        {"fewer records announced than present", changed([](DNSMessage& m) { m.answers = 0; })},
        {"one byte after the last record", edited([](Bytes& b) { b.push_back(0); })},
        {"record data past the end", edited([](Bytes& b) { b.pop_back(); })},
        {"NS naming the root", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, wireName(""));
         })},
        {"NS name shorter than its data", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             Bytes data = wireName("a.root-servers.net");
             data.push_back(0);
             m.record(wireName(""), NS, IN, 1, data);
         })},
        // The question name as a pointer to the answer's root owner after it: read backwards it would be a good
        // answer, so only the direction refuses it.
        {"pointer forward", changed([](DNSMessage& m) {
             m = DNSMessage();
             m.answers = 1;
             m.question(pointer(18));
             m.record(wireName(""), NS, IN, 1, wireName("a.root-servers.net"));
         })},
        {"question name pointing to itself", changed([](DNSMessage& m) {
             m = DNSMessage();
             m.answers = 1;
             m.question(pointer(12));
             m.record(wireName(""), NS, IN, 1, wireName("a.root-servers.net"));
         })},
        {"pointer to itself", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, pointer(m.offset() + 11));
         })},
        {"pointer cut short", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, {0xc0});
         })},
        {"label type 0x40", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, {0x40, 0});
         })},
        {"label type 0x80", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, {0x80, 0});
         })},
        {"space in a label", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, {2, 'a', ' ', 0});
         })},
        {"dot in a label", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, {3, 'a', '.', 'b', 0});
         })},
        {"byte 0x7f in a label", changed([](DNSMessage& m) {
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, {1, 0x7f, 0});
         })},
        {"label past the end", edited([](Bytes& b) { b.resize(b.size() - 3); })},
        {"name of 256 bytes", changed([](DNSMessage& m) {
             std::string label(63, 'x');
             m = rootQuestion();
             m.answers = 1;
             m.record(wireName(""), NS, IN, 1, wireName(label + "." + label + "." + label + "." + label));
         })},
        {"response of 16 bytes",
         [] {
             Bytes b = goodAnswer().bytes();
             b.resize(16);
             return b;
         }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(c.response()), "HEALTH_DNS_MALFORMED") << c.what;

    Bytes aQuery = query;
    aQuery[14] = 0x01;
    Bytes longQuery = query;
    longQuery.push_back(0);
    Bytes nameQuery{0x42, 0x42, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 2, 0};
    for (const Bytes& q : {aQuery, longQuery, Bytes(query.begin(), query.end() - 1), nameQuery}) {
        EXPECT_EQ(judge(goodAnswer().bytes(), q), "HEALTH_DNS_MALFORMED") << q.size();
    }
}

TEST(HealthDNS, NameLengthAndStepLimitsAreExact) {
    // 254 bytes of labels plus length bytes pass, 256 fail (above); 63 + 63 + 63 + 61 with their four lengths is 254.
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    DNSMessage m = rootQuestion();
    m.answers = 1;
    m.record(wireName(""), NS, IN, 1, wireName(longest));
    EXPECT_EQ(judge(m.bytes()), "healthy");

    // A chain of backward pointers inside a TXT record, ending at one label: the NS name takes one step for its own
    // pointer, one per chain pointer and one for the label. 128 steps are allowed.
    auto chained = [](std::size_t chainPointers) {
        DNSMessage m = rootQuestion();
        m.answers = 2;
        std::size_t label = m.offset() + 11;  // the TXT data, after its owner (root) and fixed fields
        Bytes data{1, 'a', 0};
        std::size_t previous = label;
        for (std::size_t i = 0; i < chainPointers; ++i) {
            std::size_t here = label + data.size();
            Bytes p = pointer(previous);
            data.insert(data.end(), p.begin(), p.end());
            previous = here;
        }
        m.record(wireName(""), TXT, IN, 1, data);
        m.record(wireName(""), NS, IN, 1, pointer(previous));
        return m.bytes();
    };
    EXPECT_EQ(judge(chained(126)), "healthy");
    EXPECT_EQ(judge(chained(127)), "HEALTH_DNS_MALFORMED");
}

TEST(HealthDNS, ResponsesUpTo4096BytesAreRead) {
    auto padded = [](std::size_t length) {
        DNSMessage m = goodAnswer();
        m.additional = 1;
        std::size_t fixed = m.offset() + 11;
        m.record(wireName(""), TXT, IN, 1, Bytes(length - fixed, 'x'));
        return m.bytes();
    };
    ASSERT_EQ(padded(4096).size(), 4096u);
    EXPECT_EQ(judge(padded(4096)), "healthy");
    EXPECT_EQ(judge(padded(4097)), "HEALTH_DNS_MALFORMED");
    DNSMessage shortest = rootQuestion();  // 17 bytes: header and the root question
    ASSERT_EQ(shortest.bytes().size(), 17u);
    EXPECT_EQ(judge(shortest.bytes()), "not healthy");
}
