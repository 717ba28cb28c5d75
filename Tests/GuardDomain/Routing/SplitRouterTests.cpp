#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Routing/SplitRouter.hpp"
#include "RouterTestSupport.hpp"

namespace tovek {
namespace {

using Path = SplitRouter::Path;
using Question = SplitDNS::Question;
using Address = SplitDNS::Address;
using routertest::answerOf;

// Answers of dnsmasq 2.90 (--no-resolv --no-hosts) with
//   --host-record=h.test,192.0.2.11,2001:db8::11,5000 --host-record=h.test,192.0.2.12,5000
//   --cname=www.test,h.test --cname=c1.test,c2.test,120 --cname=c2.test,h.test,7200 --local-ttl=300
//   --address=/a.test/192.0.2.10
namespace dnsmasq {
// www.test A: CNAME h.test (TTL 300), then A 192.0.2.11 and 192.0.2.12 (TTL 5000).
constexpr const char* wwwAnswer =
    "1111858000010003000000000377777704746573740000010001c00c000500010000012c00080168047465737400c026000100"
    "01000013880004c000020bc02600010001000013880004c000020c";
// c1.test AAAA with an OPT record: c1 -> c2 (120) -> h (7200) -> AAAA 2001:db8::11 (5000).
constexpr const char* c1Answer =
    "222285800001000300000001026331047465737400001c0001c00c00050001000000780009026332047465737400c025000500"
    "0100001c2000080168047465737400c03a001c000100001388001020010db800000000000000000000001100002904d0000000"
    "000000";
// h.test A: 192.0.2.12 and 192.0.2.11 with TTL 5000.
constexpr const char* hAnswer =
    "333385800001000200000000016804746573740000010001c00c00010001000013880004c000020cc00c000100010000138800"
    "04c000020b";
// a.test AAAA: refused (RCODE 5), no records.
constexpr const char* aAnswer = "4444818500010000000000000161047465737400001c0001";
}  // namespace dnsmasq

const Question www{0x1111, "www.test", 1, 1};
const Question c1{0x2222, "c1.test", 28, 1};
const Question h{0x3333, "h.test", 1, 1};
const Question refused{0x4444, "a.test", 28, 1};

constexpr double t0 = 1'700'000'000.0;

Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
Bytes v6(const char* hex) { return fromHex(hex); }

// Names below cn.test are domestic, the rest of .test is foreign. The documentation ranges and 10/8 are domestic
// by address, so a foreign name's binding (proxy) and the address rules (direct) disagree on them; 198.51.100/24
// is not, so there a domestic name's binding (direct) disagrees with the rules (proxy).
ChinaRules splitRules() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "cn.test"}};
    bundle.prefixes = {{v4(192, 0, 2, 0), 24}, {v4(10, 0, 0, 0), 8}, {v6("20010db8000000000000000000000000"), 32}};
    return ChinaRules(bundle);
}

// Every .test name is domestic and no address is.
ChinaRules allDomesticRules() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "test"}};
    return ChinaRules(bundle);
}

TEST(SplitRouter, LearnsTheNamesPathForEveryAnsweredAddress) {
    struct Case {
        const char* answer;
        Question question;
        std::vector<Bytes> addresses;
    };
    const std::vector<Case> cases = {
        {dnsmasq::wwwAnswer, www, {v4(192, 0, 2, 11), v4(192, 0, 2, 12)}},  // through a CNAME
        {dnsmasq::c1Answer, c1, {v6("20010db8000000000000000000000011")}},  // AAAA through two CNAMEs
        {dnsmasq::hAnswer, h, {v4(192, 0, 2, 12), v4(192, 0, 2, 11)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question.name);
        // Foreign names: bound to the line although the addresses are domestic by the rules.
        SplitRouter foreign(splitRules());
        // Domestic names: bound direct although no address rule lists them.
        SplitRouter domestic(allDomesticRules());
        for (const Bytes& address : c.addresses) {
            EXPECT_EQ(foreign.path(address, t0), Path::direct);
            EXPECT_EQ(domestic.path(address, t0), Path::proxy);
        }
        foreign.learn(c.question, fromHex(c.answer), t0);
        domestic.learn(c.question, fromHex(c.answer), t0);
        EXPECT_EQ(foreign.bindingCount(), c.addresses.size());
        for (const Bytes& address : c.addresses) {
            EXPECT_EQ(foreign.path(address, t0 + 1), Path::proxy) << hexString(address);
            EXPECT_EQ(domestic.path(address, t0 + 1), Path::direct) << hexString(address);
        }
        // Addresses the answer did not hold keep following the rules.
        EXPECT_EQ(foreign.path(v4(192, 0, 2, 13), t0 + 1), Path::direct);
        EXPECT_EQ(domestic.path(v4(192, 0, 2, 13), t0 + 1), Path::proxy);
    }

    // The question's name decides, in any letter case, not the alias the addresses hang on.
    SplitRouter router(splitRules());
    const Question shop{7, "Shop.CN.Test", 1, 1};
    router.learn(shop, answerOf(shop, {{v4(198, 51, 100, 1), 300}}), t0);
    EXPECT_EQ(router.path(v4(198, 51, 100, 1), t0), Path::direct);
    EXPECT_EQ(router.path(v4(198, 51, 100, 2), t0), Path::proxy);
}

TEST(SplitRouter, BindsForTheTTLButAtLeastSixtySeconds) {
    struct Case {
        std::uint32_t ttl;
        double lifetime;
    };
    const std::vector<Case> cases = {{0, 60}, {1, 60}, {59, 60}, {60, 60}, {61, 61}, {3600, 3600}};
    SplitRouter router(splitRules());
    const Question q{9, "q.test", 1, 1};
    std::vector<Address> records;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        records.push_back({v4(192, 0, 2, static_cast<std::uint8_t>(100 + i)), cases[i].ttl});
    }
    router.learn(q, answerOf(q, records), t0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].ttl);
        const double expiry = t0 + cases[i].lifetime;
        EXPECT_EQ(router.path(records[i].bytes, expiry - 0.5), Path::proxy);  // bound
        EXPECT_EQ(router.path(records[i].bytes, expiry), Path::direct);       // expired: the address rules
        EXPECT_EQ(router.path(records[i].bytes, expiry + 1e6), Path::direct);
    }

    // A CNAME chain lives as long as its shortest link: c1 -> c2 (120 s) shortens the AAAA's 5000 s.
    router.learn(c1, fromHex(dnsmasq::c1Answer), t0);
    const Bytes h6 = v6("20010db8000000000000000000000011");
    EXPECT_EQ(router.path(h6, t0 + 119), Path::proxy);
    EXPECT_EQ(router.path(h6, t0 + 120), Path::direct);
    // And an answer's TTL never holds a binding beyond an hour (5000 s in the answer).
    router.learn(h, fromHex(dnsmasq::hAnswer), t0);
    EXPECT_EQ(router.path(v4(192, 0, 2, 11), t0 + 3599), Path::proxy);
    EXPECT_EQ(router.path(v4(192, 0, 2, 11), t0 + 3600), Path::direct);
}

TEST(SplitRouter, PinsTheSubstitutedIPv4AnswerToTheLine) {
    SplitRouter router(splitRules());
    // A foreign name answered only over IPv6; the client gets an empty AAAA reply and the A answer's addresses,
    // domestic by the address rules, must still go through the line.
    const Question aaaa{21, "v6only.test", 28, 1};
    const Question a{22, "v6only.test", 1, 1};
    router.learn(aaaa, answerOf(aaaa, {{v6("24000000000000000000000000000001"), 300}}), t0);
    EXPECT_EQ(router.path(v4(10, 1, 2, 3), t0), Path::direct);
    router.pinFallback(a, answerOf(a, {{v4(10, 1, 2, 3), 10}, {v4(10, 1, 2, 4), 600}}), t0);
    EXPECT_EQ(router.path(v4(10, 1, 2, 3), t0 + 59), Path::proxy);
    EXPECT_EQ(router.path(v4(10, 1, 2, 3), t0 + 60), Path::direct);  // the same 60 s floor
    EXPECT_EQ(router.path(v4(10, 1, 2, 4), t0 + 599), Path::proxy);

    // Pinning overrides whatever the name or an earlier answer said.
    const Question shop{23, "shop.cn.test", 1, 1};
    const Bytes shopAnswer = answerOf(shop, {{v4(198, 51, 100, 7), 300}});
    router.learn(shop, shopAnswer, t0);
    EXPECT_EQ(router.path(v4(198, 51, 100, 7), t0), Path::direct);
    router.pinFallback(shop, shopAnswer, t0 + 1);
    EXPECT_EQ(router.path(v4(198, 51, 100, 7), t0 + 1), Path::proxy);
}

TEST(SplitRouter, KeepsTheLatestPathAndTheLongestLifetimeOfAnAddress) {
    // Several names may answer with one address (shared hosting, CDNs); the rules call it foreign.
    SplitRouter router(splitRules());
    const Bytes shared = v4(198, 51, 100, 50);
    const Question shop{31, "shop.cn.test", 1, 1};
    const Question mall{32, "mall.cn.test", 1, 1};
    const Question cdn{33, "cdn.test", 1, 1};

    router.learn(shop, answerOf(shop, {{shared, 1000}}), t0);
    // Another domestic answer with a shorter TTL does not cut the first binding short.
    router.learn(mall, answerOf(mall, {{shared, 100}}), t0 + 10);
    EXPECT_EQ(router.path(shared, t0 + 999), Path::direct);
    EXPECT_EQ(router.path(shared, t0 + 1000), Path::proxy);

    // A foreign answer takes the address over, with its own lifetime: gone once that has passed.
    router.learn(cdn, answerOf(cdn, {{shared, 100}}), t0 + 20);
    EXPECT_EQ(router.bindingCount(), 1u);
    EXPECT_EQ(router.path(shared, t0 + 21), Path::proxy);
    router.learn(refused, fromHex(dnsmasq::aAnswer), t0 + 120);
    EXPECT_EQ(router.bindingCount(), 0u);
}

TEST(SplitRouter, PathReadsWithoutChangingTheRouter) {
    SplitRouter router(splitRules());
    router.learn(www, fromHex(dnsmasq::wwwAnswer), t0);
    ASSERT_EQ(router.bindingCount(), 2u);
    // Asking with a later time sees the binding expired but drops nothing: asked again earlier, it is still there.
    EXPECT_EQ(router.path(v4(192, 0, 2, 11), t0 + 10'000), Path::direct);
    EXPECT_EQ(router.bindingCount(), 2u);
    EXPECT_EQ(router.path(v4(192, 0, 2, 11), t0 + 1), Path::proxy);

    // An IPv4-mapped IPv6 address is the IPv4 host, as the address rules see it.
    EXPECT_EQ(router.path(v6("00000000000000000000ffffc000020b"), t0 + 1), Path::proxy);
    EXPECT_EQ(router.path(v6("00000000000000000000ffffc000020d"), t0 + 1), Path::direct);

    // Addresses of other sizes are no host: no binding, no rule, the line.
    for (const Bytes& odd : {Bytes{}, Bytes{192, 0, 2}, Bytes{192, 0, 2, 11, 0}, Bytes(15, 0), Bytes(17, 0)}) {
        EXPECT_EQ(router.path(odd, t0), Path::proxy) << odd.size();
    }
}

TEST(SplitRouter, PassesAnswerErrorsOnAndChangesNothing) {
    const Bytes good = fromHex(dnsmasq::wwwAnswer);
    Bytes truncated(good.begin(), good.end() - 3);
    Bytes badPointer = good;
    badPointer[good.size() - 15] = 0xff;  // the last record's owner points past the message
    struct Case {
        const char* what;
        Bytes answer;
        Question question;
    };
    const std::vector<Case> cases = {
        {"other id", good, {0x1112, "www.test", 1, 1}},
        {"other name", good, {0x1111, "h.test", 1, 1}},
        {"other type", good, {0x1111, "www.test", 28, 1}},
        {"cut short", truncated, www},
        {"bad pointer", badPointer, www},
        {"a query", fromHex("1111010000010000000000000377777704746573740000010001"), www},
        {"too short", Bytes(11, 0), www},
    };
    for (bool pin : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pin ? " pinned" : " learnt"));
            SplitRouter router(splitRules());
            router.learn(h, fromHex(dnsmasq::hAnswer), t0);
            const double later = t0 + 4000;  // the bindings are expired by then, yet nothing is purged
            try {
                pin ? router.pinFallback(c.question, c.answer, later) : router.learn(c.question, c.answer, later);
                ADD_FAILURE() << "accepted";
            } catch (const GuardError& e) {
                EXPECT_EQ(e.kind(), GuardError::Kind::invalidProfile);
            }
            EXPECT_EQ(router.bindingCount(), 2u);
        }
    }
}

TEST(SplitRouter, DropsExpiredBindingsWhenLearning) {
    SplitRouter router(splitRules());
    router.learn(www, fromHex(dnsmasq::wwwAnswer), t0);  // 300 s
    router.learn(c1, fromHex(dnsmasq::c1Answer), t0);    // 120 s
    ASSERT_EQ(router.bindingCount(), 3u);
    // An answer without addresses still clears what has expired.
    router.learn(refused, fromHex(dnsmasq::aAnswer), t0 + 120);
    EXPECT_EQ(router.bindingCount(), 2u);
    router.pinFallback(refused, fromHex(dnsmasq::aAnswer), t0 + 300);
    EXPECT_EQ(router.bindingCount(), 0u);
}

// 128 answers of 512 A records fill the table; record j of answer i is 10.(j / 256).(i).(j % 256). Answer i is
// learnt at t0 + i / 1000 with TTL 60 + j for record j, so that no two expire together.
Bytes filler(std::size_t i, std::size_t j) {
    return v4(10, static_cast<std::uint8_t>(j >> 8), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j));
}

TEST(SplitRouter, HoldsAtMost65536BindingsAndEvictsTheEarliestExpiring) {
    SplitRouter router(splitRules());
    const Question q{41, "many.test", 1, 1};
    constexpr std::size_t answers = SplitRouter::maxBindings / SplitDNS::maximumAnswers;
    const std::vector<Bytes> filling = routertest::tableFillingAnswers(q, [](std::size_t i, std::size_t j) {
        return Address{filler(i, j), static_cast<std::uint32_t>(60 + j)};
    });
    for (std::size_t i = 0; i < answers; ++i)
        router.learn(q, filling[i], t0 + static_cast<double>(i) / 1000);
    ASSERT_EQ(router.bindingCount(), SplitRouter::maxBindings);
    for (std::size_t i = 0; i < answers; ++i) {
        for (std::size_t j = 0; j < SplitDNS::maximumAnswers; ++j) {
            ASSERT_EQ(router.path(filler(i, j), t0 + 1), Path::proxy) << i << " " << j;
        }
    }

    // Record 0 of every answer expires first, answer 0's before answer 1's. A new address evicts it.
    const Question shop{42, "shop.cn.test", 1, 1};
    router.learn(shop, answerOf(shop, {{v4(198, 51, 100, 1), 3600}}), t0 + 0.2);
    EXPECT_EQ(router.bindingCount(), SplitRouter::maxBindings);
    EXPECT_EQ(router.path(filler(0, 0), t0 + 1), Path::direct);  // gone: the address rules
    EXPECT_EQ(router.path(filler(1, 0), t0 + 1), Path::proxy);
    EXPECT_EQ(router.path(v4(198, 51, 100, 1), t0 + 1), Path::direct);

    // A new binding that would expire before all others is still kept: the earliest of the others goes.
    router.learn(shop, answerOf(shop, {{v4(198, 51, 100, 2), 0}}), t0 - 10);
    EXPECT_EQ(router.bindingCount(), SplitRouter::maxBindings);
    EXPECT_EQ(router.path(v4(198, 51, 100, 2), t0 + 1), Path::direct);
    EXPECT_EQ(router.path(filler(1, 0), t0 + 1), Path::direct);
    EXPECT_EQ(router.path(filler(2, 0), t0 + 1), Path::proxy);

    // Rebinding a held address does not evict.
    router.learn(shop, answerOf(shop, {{filler(5, 5), 3600}}), t0 + 0.3);
    EXPECT_EQ(router.path(filler(2, 0), t0 + 1), Path::proxy);
    EXPECT_EQ(router.path(filler(5, 5), t0 + 1), Path::direct);

    // Expiry makes room: by t0 + 60.0505 the binding learnt at t0 - 10 (until t0 + 50) and record 0 of answers 2
    // to 50 have expired.
    router.learn(refused, fromHex(dnsmasq::aAnswer), t0 + 60.0505);
    EXPECT_EQ(router.bindingCount(), SplitRouter::maxBindings - 50);
    EXPECT_EQ(router.path(filler(50, 0), t0 + 1), Path::direct);
    EXPECT_EQ(router.path(filler(51, 0), t0 + 1), Path::proxy);
    EXPECT_EQ(router.path(filler(127, 511), t0 + 1), Path::proxy);
}

// Any authoritative server can answer with addresses of its choosing, 512 to an answer. Addresses crafted to share
// one bucket under a fixed hash must cost what random ones cost: a few index steps per address, for learning (which
// probes as a lookup of a held address does) and for a lookup of an absent one. Under the fixed hash every one of
// these lookups walks all the bindings before it: about 2^31 steps in all where a keyed index takes 2^17.
TEST(SplitRouter, KeepsIndexProbesShortForAddressesCraftedToCollide) {
    using routertest::CollidingAddresses;
    for (std::uint64_t i : {1u, 2u, 65'535u, 65'536u + 99}) {
        ASSERT_EQ(CollidingAddresses::fixedHash(CollidingAddresses::at(i)) & 0xfffff, 0u) << "not crafted: " << i;
    }
    SplitRouter router(splitRules());
    const Question q{43, "crafted.test", 28, 1};
    for (const Bytes& answer : routertest::tableFillingAnswers(q, [](std::size_t i, std::size_t j) {
             return Address{CollidingAddresses::at(i * SplitDNS::maximumAnswers + j), 3600};
         })) {
        router.learn(q, answer, t0);
    }
    ASSERT_EQ(router.bindingCount(), SplitRouter::maxBindings);

    struct Probes {
        std::size_t total = 0;
        std::size_t longest = 0;
    };
    auto probesOver = [&](std::uint64_t from) {
        Probes probes;
        for (std::uint64_t i = from; i < from + SplitRouter::maxBindings; ++i) {
            const std::size_t steps = router.probeSteps(CollidingAddresses::at(i));
            probes.total += steps;
            probes.longest = std::max(probes.longest, steps);
        }
        return probes;
    };
    // At the index's highest load (one half) linear probing expects 1.5 steps for a held address and 2.5 for an
    // absent one; the bounds leave room for chance, and the longest run for its tail.
    const Probes held = probesOver(0);
    const Probes absent = probesOver(SplitRouter::maxBindings);
    EXPECT_LE(held.total, 3 * SplitRouter::maxBindings);
    EXPECT_LE(absent.total, 5 * SplitRouter::maxBindings);
    EXPECT_LE(std::max(held.longest, absent.longest), 200u);
    EXPECT_EQ(router.path(CollidingAddresses::at(7), t0 + 1), Path::proxy);
}

// Random answers against a plain model of the table: rebinding, purging in every order, a clock that sometimes
// steps back. Catches a broken index or heap long before a real resolver would.
TEST(SplitRouter, AgreesWithAPlainModelUnderChurn) {
    struct Binding {
        Path path;
        double expiry;
    };
    SplitRouter router(splitRules());
    std::map<Bytes, Binding> model;
    std::mt19937 random(20240611);
    auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    const std::vector<Question> names = {
        {1, "a.test", 1, 1}, {2, "b.cn.test", 1, 1}, {3, "c.test", 28, 1}, {4, "d.cn.test", 28, 1}};
    double now = t0;
    for (int step = 0; step < 20'000; ++step) {
        now += pick(4) == 0 ? -5.0 : pick(20) * 0.5;
        const Question& q = names[static_cast<std::size_t>(pick(4))];
        const bool pinned = pick(8) == 0;
        std::vector<Address> records;
        for (int k = pick(6); k > 0; --k) {
            Bytes bytes = q.type == 1 ? v4(192, 0, 2, 0) : v6("20010db8000000000000000000000000");
            bytes.back() = static_cast<std::uint8_t>(pick(256));
            bytes[bytes.size() - 2] = static_cast<std::uint8_t>(pick(8));
            records.push_back({bytes, static_cast<std::uint32_t>(pick(200))});
        }
        pinned ? router.pinFallback(q, answerOf(q, records), now) : router.learn(q, answerOf(q, records), now);

        std::erase_if(model, [&](const auto& entry) { return entry.second.expiry <= now; });
        const Path chosen = !pinned && q.name.find(".cn.") != std::string::npos ? Path::direct : Path::proxy;
        for (const Address& record : records) {
            const double expiry = now + std::max<double>(record.ttl, 60);
            auto [at, fresh] = model.try_emplace(record.bytes, Binding{chosen, expiry});
            if (fresh) continue;
            if (at->second.path == chosen) {
                at->second.expiry = std::max(at->second.expiry, expiry);
            } else {
                at->second = {chosen, expiry};
            }
        }
        ASSERT_EQ(router.bindingCount(), model.size()) << step;
        if (step % 50 == 0) {
            for (const auto& [bytes, binding] : model) {
                ASSERT_EQ(router.path(bytes, now), binding.path) << step << " " << hexString(bytes);
            }
        }
    }
}

}  // namespace
}  // namespace tovek
