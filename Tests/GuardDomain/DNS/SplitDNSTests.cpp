#include <gtest/gtest.h>

#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::GuardError;
using tovek::hexString;
using tovek::SplitDNS;
using Question = SplitDNS::Question;
using Address = SplitDNS::Address;
namespace wire = tovek::wire;

namespace {

// Queries and answers of dnsmasq 2.90 on 127.0.0.1 (--no-resolv --no-hosts) with
//   --address=/a.test/192.0.2.10 --host-record=h.test,192.0.2.11,2001:db8::11,5000
//   --host-record=h.test,192.0.2.12,5000 --cname=www.test,h.test
//   --cname=c1.test,c2.test,120 --cname=c2.test,h.test,7200 --local-ttl=300
namespace dnsmasq {
// www.test A: CNAME h.test (TTL 300), then two A records (TTL 5000), names compressed.
constexpr const char* wwwQuery = "1111010000010000000000000377777704746573740000010001";
constexpr const char* wwwAnswer =
    "1111858000010003000000000377777704746573740000010001c00c000500010000012c00080168047465737400c026000100"
    "01000013880004c000020bc02600010001000013880004c000020c";
// c1.test AAAA with an OPT record: c1 -> c2 (120) -> h (7200) -> AAAA (5000).
constexpr const char* c1Query = "222201000001000000000001026331047465737400001c000100002904d0000000000000";
constexpr const char* c1Answer =
    "222285800001000300000001026331047465737400001c0001c00c00050001000000780009026332047465737400c025000500"
    "0100001c2000080168047465737400c03a001c000100001388001020010db800000000000000000000001100002904d0000000"
    "000000";
// h.test A: two A records with TTL 5000.
constexpr const char* hAnswer =
    "333385800001000200000000016804746573740000010001c00c00010001000013880004c000020cc00c000100010000138800"
    "04c000020b";
// a.test AAAA: refused (RCODE 5), no records.
constexpr const char* aQuery = "4444010000010000000000000161047465737400001c0001";
constexpr const char* aAnswer = "4444818500010000000000000161047465737400001c0001";
// WwW.TeSt A: the case of the question comes back.
constexpr const char* mixedAnswer =
    "5555858000010003000000000357775704546553740000010001c00c000500010000012c00080168047465737400c026000100"
    "01000013880004c000020bc02600010001000013880004c000020c";
}  // namespace dnsmasq

void appendName(Bytes& out, std::string_view name) {
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out.push_back(0);
}

using tovek::wire::append16;

// An answer with uncompressed names, for the shapes dnsmasq does not produce.
struct Answer {
    Question question{0x7777, "q.test", 1, 1};
    std::uint16_t flags = 0x8180;
    Bytes records;
    std::uint16_t count = 0;

    Answer& record(std::string_view owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data,
                   std::uint16_t klass = 1) {
        appendName(records, owner);
        append16(records, type);
        append16(records, klass);
        tovek::wire::append32(records, ttl);
        append16(records, static_cast<std::uint16_t>(data.size()));
        records.insert(records.end(), data.begin(), data.end());
        ++count;
        return *this;
    }
    Answer& cname(std::string_view owner, std::string_view target, std::uint32_t ttl) {
        Bytes data;
        appendName(data, target);
        return record(owner, 5, ttl, data);
    }
    Bytes bytes() const {
        Bytes out;
        append16(out, question.id);
        append16(out, flags);
        append16(out, 1);
        append16(out, count);
        append16(out, 0);
        append16(out, 0);
        appendName(out, question.name);
        append16(out, question.type);
        append16(out, question.klass);
        out.insert(out.end(), records.begin(), records.end());
        return out;
    }
};

GuardError::Kind questionFailure(const Bytes& message, bool response) {
    try {
        SplitDNS::question(message, response);
    } catch (const GuardError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "parsed " << hexString(message);
    return GuardError::Kind::busy;
}

}  // namespace

TEST(SplitDNS, ReadsTheQuestionOfQueriesAndAnswers) {
    EXPECT_EQ(SplitDNS::question(fromHex(dnsmasq::wwwQuery), false), (Question{0x1111, "www.test", 1, 1}));
    EXPECT_EQ(SplitDNS::question(fromHex(dnsmasq::wwwAnswer), true), (Question{0x1111, "www.test", 1, 1}));
    EXPECT_EQ(SplitDNS::question(fromHex(dnsmasq::c1Query), false), (Question{0x2222, "c1.test", 28, 1}));
    EXPECT_EQ(SplitDNS::question(fromHex(dnsmasq::mixedAnswer), true).name, "WwW.TeSt");
    EXPECT_EQ(SplitDNS::question(fromHex("abcd01000001000000000000000002000100"), false), (Question{0xabcd, "", 2, 1}));

    // 255 wire bytes is the longest name.
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    for (const auto& [name, fits] : {std::pair{longest, true}, std::pair{longest + "e", false}}) {
        Answer query;
        query.flags = 0x0100;
        query.question.name = name;
        if (fits) {
            EXPECT_EQ(SplitDNS::question(query.bytes(), false).name, name);
        } else {
            EXPECT_EQ(questionFailure(query.bytes(), false), GuardError::Kind::invalidProfile);
        }
    }
}

TEST(SplitDNS, RefusesMalformedMessages) {
    const Bytes query = fromHex(dnsmasq::wwwQuery);
    auto edited = [&](auto edit) {
        Bytes b = query;
        edit(b);
        return b;
    };
    std::vector<std::pair<Bytes, bool>> cases = {
        {query, true},                                                      // a query is no answer
        {fromHex(dnsmasq::wwwAnswer), false},                               // nor the reverse
        {edited([](Bytes& b) { wire::store16(b.data() + 4, 0); }), false},  // no question
        {edited([](Bytes& b) { wire::store16(b.data() + 4, 2); }), false},  // two questions
        {edited([](Bytes& b) { b[2] |= 0x08; }), false},                    // opcode 1
        {edited([](Bytes& b) { b[2] |= 0x20; }), false},                    // opcode 4
        {edited([](Bytes& b) { b[12] = 0x40; }), false},                    // extended label type
        {edited([](Bytes& b) { b[12] = 0x80; }), false},                    // reserved label type
        {edited([](Bytes& b) {
             b[12] = 0xc0;
             b[13] = 12;
         }),
         false},  // pointer to itself
        {edited([](Bytes& b) {
             b[12] = 0xc0;
             b[13] = 16;
         }),
         false},  // pointer forward
        {Bytes(65536, 0), false},
    };
    for (std::size_t n = 0; n < query.size(); ++n) {
        cases.push_back({Bytes(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(n)), false});
    }
    for (const auto& [message, response] : cases) {
        EXPECT_EQ(questionFailure(message, response), GuardError::Kind::invalidProfile) << hexString(message);
    }
}

TEST(SplitDNS, FollowsAtMostSixtyFourPointersInAName) {
    // Record 1 carries pointer links in its data: the first points at the
    // question name, each further one at the link before it. Record 2's owner
    // is a pointer to the last link, so it takes `jumps` pointers to resolve.
    auto answer = [](int jumps) {
        Answer a;
        a.question.name = "a";
        a.record("a", 99, 60, Bytes(2 * static_cast<std::size_t>(jumps - 1), 0));
        Bytes m = a.bytes();
        const std::size_t links = 12 + 7 + 3 + 10;  // after the question and record 1's fixed part
        for (int i = 0; i < jumps - 1; ++i) {
            std::size_t target = i == 0 ? 12 : links + 2 * static_cast<std::size_t>(i - 1);
            m[links + 2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xc0 | (target >> 8));
            m[links + 2 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(target);
        }
        std::size_t last = links + 2 * static_cast<std::size_t>(jumps - 2);
        m.insert(m.end(), {static_cast<std::uint8_t>(0xc0 | (last >> 8)), static_cast<std::uint8_t>(last)});
        m.insert(m.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
        wire::store16(m.data() + 6, 2);
        return m;
    };
    Question q{0x7777, "a", 1, 1};
    EXPECT_EQ(SplitDNS::addresses(answer(64), q), (std::vector<Address>{{fromHex("c0000201"), 60}}));
    EXPECT_THROW(SplitDNS::addresses(answer(65), q), GuardError);
}

TEST(SplitDNS, TakesTheAddressesOfRealAnswers) {
    struct Case {
        const char* answer;
        Question question;
        std::vector<Address> addresses;
    };
    const Case cases[] = {
        // Through one alias: the alias's TTL is the smaller.
        {dnsmasq::wwwAnswer, {0x1111, "www.test", 1, 1}, {{fromHex("c000020b"), 300}, {fromHex("c000020c"), 300}}},
        // Through two aliases: the smallest TTL along the chain.
        {dnsmasq::c1Answer, {0x2222, "c1.test", 28, 1}, {{fromHex("20010db8000000000000000000000011"), 120}}},
        // No alias: 5,000 s capped at 3,600.
        {dnsmasq::hAnswer, {0x3333, "h.test", 1, 1}, {{fromHex("c000020c"), 3600}, {fromHex("c000020b"), 3600}}},
        // Refused: empty.
        {dnsmasq::aAnswer, {0x4444, "a.test", 28, 1}, {}},
        {dnsmasq::mixedAnswer, {0x5555, "WwW.TeSt", 1, 1}, {{fromHex("c000020b"), 300}, {fromHex("c000020c"), 300}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitDNS::addresses(fromHex(c.answer), c.question), c.addresses) << c.answer;
    }

    // The answer must answer exactly that question.
    const Bytes www = fromHex(dnsmasq::wwwAnswer);
    for (const Question& other : {Question{0x1112, "www.test", 1, 1}, Question{0x1111, "WWW.test", 1, 1},
                                  Question{0x1111, "www.test", 28, 1}, Question{0x1111, "www.test", 1, 3}}) {
        EXPECT_THROW(SplitDNS::addresses(www, other), GuardError) << other.name << " " << other.type;
    }
    // Every truncation of the records is malformed.
    Question question{0x1111, "www.test", 1, 1};
    for (std::size_t n = 26; n < www.size(); ++n) {
        EXPECT_THROW(SplitDNS::addresses(ByteView(www).first(n), question), GuardError) << n;
    }
}

TEST(SplitDNS, JudgesRecordsByOwnerTypeClassAndSize) {
    Answer a;
    a.cname("q.test", "Alias.test", 900)
        .record("ALIAS.TEST", 1, 800, fromHex("c0000201"))  // owner case does not matter
        .record("q.test", 1, 100, fromHex("c0000202"))
        .record("other.test", 1, 100, fromHex("c0000203"))                       // no alias of the question
        .record("q.test", 28, 100, fromHex("20010db8000000000000000000000001"))  // other type
        .record("q.test", 1, 100, fromHex("c000020401"))                         // five bytes
        .record("q.test", 1, 100, fromHex("c0000205"), 3)                        // class CH
        .record("q.test", 1, 0x80000000u, fromHex("c0000206"));                  // TTL with the top bit: zero
    EXPECT_EQ(SplitDNS::addresses(a.bytes(), a.question),
              (std::vector<Address>{{fromHex("c0000201"), 800}, {fromHex("c0000202"), 100}, {fromHex("c0000206"), 0}}));

    // Records may come before the alias that leads to them.
    Answer late;
    late.record("z.test", 1, 50, fromHex("c0000207")).cname("q.test", "z.test", 70);
    EXPECT_EQ(SplitDNS::addresses(late.bytes(), late.question), (std::vector<Address>{{fromHex("c0000207"), 50}}));

    // An alias loop ends.
    Answer loop;
    loop.cname("q.test", "r.test", 60).cname("r.test", "q.test", 60).record("r.test", 1, 30, fromHex("c0000208"));
    EXPECT_EQ(SplitDNS::addresses(loop.bytes(), loop.question), (std::vector<Address>{{fromHex("c0000208"), 30}}));

    // A CNAME whose target runs past its data is malformed.
    Answer broken;
    broken.record("q.test", 5, 60, fromHex("0161"));
    EXPECT_THROW(SplitDNS::addresses(broken.bytes(), broken.question), GuardError);
}

TEST(SplitDNS, FollowsSixteenAliasStepsAndNoMore) {
    for (int steps : {16, 17}) {
        Answer a;
        std::string owner = "q.test";
        for (int i = 1; i <= steps; ++i) {
            std::string target = "n" + std::to_string(i) + ".test";
            a.cname(owner, target, static_cast<std::uint32_t>(1000 - i));
            owner = target;
        }
        a.record(owner, 1, 2000, fromHex("c0000209"));
        auto found = SplitDNS::addresses(a.bytes(), a.question);
        if (steps == 16) {
            EXPECT_EQ(found, (std::vector<Address>{{fromHex("c0000209"), 1000 - 16}}));
        } else {
            EXPECT_TRUE(found.empty());
        }
    }
}

TEST(SplitDNS, GivesNothingForTruncatedFailedOrForeignClassAnswers) {
    Answer a;
    a.record("q.test", 1, 60, fromHex("c0000201"));
    EXPECT_EQ(SplitDNS::addresses(a.bytes(), a.question).size(), 1u);
    Answer truncated = a;
    truncated.flags |= 0x0200;
    Answer failed = a;
    failed.flags |= 0x0003;
    Answer chaos = a;
    chaos.question.klass = 3;
    for (const Answer* empty : {&truncated, &failed, &chaos}) {
        EXPECT_TRUE(SplitDNS::addresses(empty->bytes(), empty->question).empty());
    }
    // Unreadable records do not matter once the answer is known to be empty.
    Bytes garbage = truncated.bytes();
    garbage.resize(garbage.size() - 3);
    EXPECT_TRUE(SplitDNS::addresses(garbage, truncated.question).empty());

    // More than 512 answers is refused before anything else is judged.
    Answer many;
    for (int i = 0; i < 513; ++i)
        many.record("q.test", 1, 60, fromHex("c0000201"));
    many.flags |= 0x0200;
    EXPECT_THROW(SplitDNS::addresses(many.bytes(), many.question), GuardError);
    Answer most;
    for (int i = 0; i < 512; ++i)
        most.record("q.test", 1, 60, fromHex("c0000201"));
    EXPECT_EQ(SplitDNS::addresses(most.bytes(), most.question).size(), 512u);
}

TEST(SplitDNS, DerivesTheIPv4QueryAndTheEmptyAnswerFromPlainAAAAQueries) {
    for (const char* hex : {dnsmasq::c1Query, dnsmasq::aQuery}) {
        SCOPED_TRACE(hex);
        const Bytes query = fromHex(hex);
        auto pair = SplitDNS::familyQuestions(query);
        ASSERT_TRUE(pair.has_value());
        Question aaaa = SplitDNS::question(query, false);
        Question a = SplitDNS::question(pair->ipv4, false);
        EXPECT_EQ(a, (Question{aaaa.id, aaaa.name, 1, 1}));
        Bytes expected = query;
        expected[12 + aaaa.name.size() + 3] = 1;
        EXPECT_EQ(pair->ipv4, expected);

        EXPECT_EQ(SplitDNS::question(pair->empty, true), aaaa);
        EXPECT_EQ(hexString(ByteView(pair->empty).first(12)), hexString(query).substr(0, 4) + "81800001000000000000");
        EXPECT_EQ(pair->empty.size(), 12 + aaaa.name.size() + 2 + 4);
        EXPECT_TRUE(SplitDNS::addresses(pair->empty, aaaa).empty());
    }

    const Bytes plain = fromHex(dnsmasq::aQuery);
    const Bytes withOPT = fromHex(dnsmasq::c1Query);
    auto edited = [](Bytes b, auto edit) {
        edit(b);
        return b;
    };
    const Bytes others[] = {
        fromHex(dnsmasq::wwwQuery),                                          // an A query
        edited(plain, [](Bytes& b) { b[3] |= 0x20; }),                       // AD set
        edited(plain, [](Bytes& b) { b[3] |= 0x10; }),                       // CD set
        edited(plain, [](Bytes& b) { b[2] &= 0xfe; }),                       // RD clear
        edited(plain, [](Bytes& b) { b.back() = 3; }),                       // class CH
        edited(plain, [](Bytes& b) { b.push_back(0); }),                     // trailing byte
        edited(plain, [](Bytes& b) { wire::store16(b.data() + 6, 1); }),     // an answer count
        edited(plain, [](Bytes& b) { wire::store16(b.data() + 8, 1); }),     // an authority count
        edited(withOPT, [](Bytes& b) { wire::store16(b.data() + 10, 2); }),  // two additional records
        edited(withOPT, [](Bytes& b) { b[b.size() - 10] = 1; }),             // additional record not OPT
        edited(withOPT, [](Bytes& b) { b.push_back(0); }),                   // OPT data length disagrees
        edited(withOPT, [](Bytes& b) { b.resize(b.size() - 1); }),
        edited(plain, [](Bytes& b) { b[2] |= 0x80; }),  // a response
        Bytes(5, 0),
    };
    for (const auto& other : others)
        EXPECT_FALSE(SplitDNS::familyQuestions(other)) << hexString(other);

    // A question name written as a pointer is not plain.
    Bytes pointed = fromHex("44440100000100000000000001610000c00c001c0001");
    wire::store16(pointed.data() + 4, 1);
    EXPECT_FALSE(SplitDNS::familyQuestions(pointed));
}

TEST(SplitDNS, QueryFramesSplitTheStreamAnywhere) {
    const Bytes first = fromHex(dnsmasq::wwwQuery);
    const Bytes second = fromHex(dnsmasq::c1Query);
    Bytes stream;
    for (const Bytes* m : {&first, &second}) {
        append16(stream, static_cast<std::uint16_t>(m->size()));
        stream.insert(stream.end(), m->begin(), m->end());
    }
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SplitDNS::QueryFrames frames;
        auto messages = frames.append(ByteView(stream).first(cut));
        auto rest = frames.append(ByteView(stream).subspan(cut));
        messages.insert(messages.end(), rest.begin(), rest.end());
        ASSERT_EQ(messages, (std::vector<Bytes>{first, second})) << cut;
        EXPECT_EQ(frames.bufferedBytes(), 0u);
    }
    // Byte by byte.
    SplitDNS::QueryFrames frames;
    std::vector<Bytes> messages;
    for (auto b : stream) {
        auto got = frames.append(Bytes{b});
        messages.insert(messages.end(), got.begin(), got.end());
    }
    EXPECT_EQ(messages, (std::vector<Bytes>{first, second}));
}

TEST(SplitDNS, QueryFramesRefuseShortFramesAndOverflow) {
    for (std::uint16_t length : {0, 1, 11}) {
        SplitDNS::QueryFrames frames;
        EXPECT_TRUE(frames.append(fromHex("00")).empty());
        Bytes rest = {static_cast<std::uint8_t>(length)};
        EXPECT_THROW(frames.append(rest), GuardError) << length;
        EXPECT_EQ(frames.bufferedBytes(), 1u) << "left as it was";
    }

    // A frame header of 65,535 bytes, then filling up to exactly 131,072 bytes.
    SplitDNS::QueryFrames frames;
    Bytes big = {0xff, 0xff};
    big.resize(SplitDNS::QueryFrames::maximumBuffered, 0);
    big[65537] = 0xff;  // and the start of another
    big[65538] = 0xff;
    EXPECT_EQ(frames.append(big).size(), 1u);
    EXPECT_EQ(frames.bufferedBytes(), 131072u - 65537u);
    SplitDNS::QueryFrames full;
    Bytes partial = {0xff, 0xff};
    partial.resize(65536, 0);
    EXPECT_TRUE(full.append(partial).empty());
    EXPECT_THROW(full.append(Bytes(65537, 0)), GuardError);
    EXPECT_EQ(full.bufferedBytes(), 65536u);
    EXPECT_EQ(full.append(Bytes(1, 0)).size(), 1u);
}
