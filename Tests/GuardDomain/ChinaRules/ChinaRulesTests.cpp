#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "RuleFileWriter.hpp"

namespace tovek {
namespace {

using testing::v4;
using testing::v6;

GeoBundle bundleOf(std::vector<GeoBundle::Domain> domains, std::vector<GeoBundle::Prefix> prefixes = {}) {
    GeoBundle bundle;
    bundle.domains = std::move(domains);
    bundle.prefixes = std::move(prefixes);
    return bundle;
}

struct NameCase {
    std::string input;
    std::optional<std::string> expected;
};

TEST(ChinaRulesDomain, NormalisesOrRefuses) {
    const std::vector<NameCase> cases = {
        {"Www.Baidu.COM", "www.baidu.com"},
        {"baidu.com.", "baidu.com"},
        {"baidu.com..", std::nullopt},  // only one trailing dot goes
        {".", std::nullopt},
        {"", std::nullopt},
        {"localhost", "localhost"},
        {"a-b.c", "a-b.c"},
        {"-a.cn", std::nullopt},
        {"a-.cn", std::nullopt},
        {"a..cn", std::nullopt},
        {".a.cn", std::nullopt},
        {"a_b.cn", std::nullopt},
        {"a b.cn", std::nullopt},
        {"xn--fiqs8s.cn", "xn--fiqs8s.cn"},
        {"中国.cn", std::nullopt},
        {"\xE2\x84\xAA.cn", std::nullopt},  // the Kelvin sign is not folded into "k"
        {"K.cn", "k.cn"},
        {std::string("a\0b.cn", 6), std::nullopt},
        {std::string(63, 'a') + ".cn", std::string(63, 'a') + ".cn"},
        {std::string(64, 'a') + ".cn", std::nullopt},
        {"1.2.3.4", "1.2.3.4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChinaRules::domain(c.input), c.expected) << c.input;
        // The matcher's form differs only in taking underscores.
        if (c.input.find('_') == std::string::npos) {
            EXPECT_EQ(ChinaRules::ruleName(c.input), c.expected) << c.input;
        }
    }
    // 253 bytes is the longest name, with or without its trailing dot.
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(ChinaRules::domain(longest), longest);
    EXPECT_EQ(ChinaRules::domain(longest + "."), longest);
    EXPECT_EQ(ChinaRules::domain("e" + longest), std::nullopt);
}

TEST(ChinaRulesDomain, RuleNamesTakeUnderscoresInLabels) {
    const std::vector<NameCase> cases = {
        {"Under_Score.CN.", "under_score.cn"},
        {"_dmarc.example", "_dmarc.example"},
        {"a_.b_", "a_.b_"},
        {"_", "_"},
        {"_-a.cn", "_-a.cn"},
        {"-_a.cn", std::nullopt},
        {"a_-.cn", std::nullopt},
        {"a_*.cn", std::nullopt},
        {"*.cn", std::nullopt},
        {"a_..cn", std::nullopt},
        {"_.", "_"},
        {std::string(63, '_') + ".cn", std::string(63, '_') + ".cn"},
        {std::string(64, '_') + ".cn", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChinaRules::ruleName(c.input), c.expected) << c.input;
        EXPECT_EQ(ChinaRules::domain(c.input), std::nullopt) << c.input << ": a line host takes no underscore";
    }
}

TEST(ChinaRulesMatcher, MatchesNamesBySuffixFullNameKeywordAndPattern) {
    ChinaRules rules(bundleOf({
        {GeoBundle::suffix, "baidu.com"},
        {GeoBundle::suffix, "cn"},
        {GeoBundle::full, "only.example"},
        {GeoBundle::keyword, "TaoBao"},
        {GeoBundle::regex, "^img[0-9]+\\.cdn\\.example$"},
        {GeoBundle::suffix, "Under_Score.example"},
        {GeoBundle::full, "_srv.only.example"},
        {GeoBundle::regex, "CaseRe\\.org$"},
        {GeoBundle::regex, "(?i)^Flag\\.example$"},
        {GeoBundle::regex, "\\bword\\b"},
        {GeoBundle::regex, "^x_[A-Z]\\B"},
    }));
    struct Case {
        const char* name;
        bool contained;
    };
    const Case cases[] = {
        {"baidu.com", true},
        {"www.baidu.com", true},
        {"a.b.baidu.com", true},
        {"BAIDU.COM.", true},
        {"xbaidu.com", false},
        {"baidu.com.evil", false},
        {"baidu.co", false},
        {"anything.cn", true},
        {"cn", true},
        {"only.example", true},
        {"a.only.example", false},
        {"nly.example", false},
        {"my-taobao.example", true},
        {"taobao", true},
        {"tao.bao", false},
        {"img12.cdn.example", true},
        {"img.cdn.example", false},
        {"ximg1.cdn.example", false},
        {"bad_name.cn", true},
        {"", false},
        {"baidu..com", false},
        // Underscores in rules and queries.
        {"under_score.example", true},
        {"a.under_score.example", true},
        {"UNDER_SCORE.EXAMPLE", true},
        {"underscore.example", false},
        {"_srv.only.example", true},
        {"a._srv.only.example", false},
        {"bad_*.cn", false},
        // Patterns match letters in either case, whatever case they are written in.
        {"casere.org", true},
        {"www.CaseRe.ORG", true},
        {"casere.org.cn.example", false},
        {"flag.example", true},
        {"a.flag.example", false},
        {"a.word.example", true},
        {"word", true},
        {"words.example", false},
        {"sword.example", false},
        {"word-1.example", true},
        {"word_1.example", false},
        {"x_ab.example", true},
        {"x_a.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.contains(std::string_view(c.name)), c.contained) << c.name;
    }
}

TEST(ChinaRulesMatcher, FullNameDoesNotActAsSuffixWhenBothKindsShareATable) {
    ChinaRules rules(bundleOf({{GeoBundle::full, "qq.com"}, {GeoBundle::suffix, "weixin.qq.com"}}));
    EXPECT_TRUE(rules.contains(std::string_view("qq.com")));
    EXPECT_FALSE(rules.contains(std::string_view("im.qq.com")));
    EXPECT_TRUE(rules.contains(std::string_view("a.weixin.qq.com")));
    EXPECT_TRUE(rules.contains(std::string_view("weixin.qq.com")));
}

TEST(ChinaRulesMatcher, MatchesAddressesInPrefixes) {
    ChinaRules rules(bundleOf({}, {
                                      {v4(1, 2, 3, 0), 24},
                                      {v4(10, 0, 0, 0), 8},
                                      {v4(10, 128, 0, 0), 9},        // inside the /8: merged
                                      {v4(11, 0, 0, 0), 8},          // adjacent: merged
                                      {v4(192, 168, 7, 99), 32},     // a single address
                                      {v4(172, 16, 255, 255), 12},   // host bits set: cleared
                                      {v4(255, 255, 255, 255), 32},  // the top of the space
                                      {v6({0x2001, 0xdb8}), 32},
                                      {v6({0x2400, 0x3200, 0, 0, 0, 0, 0, 1}), 128},
                                      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfff0}), 124},
                                  }));
    struct Case {
        Bytes address;
        bool contained;
    };
    const std::vector<Case> cases = {
        {v4(1, 2, 3, 0), true},
        {v4(1, 2, 3, 255), true},
        {v4(1, 2, 4, 0), false},
        {v4(1, 2, 2, 255), false},
        {v4(10, 200, 1, 1), true},
        {v4(11, 255, 255, 255), true},
        {v4(12, 0, 0, 0), false},
        {v4(9, 255, 255, 255), false},
        {v4(192, 168, 7, 99), true},
        {v4(192, 168, 7, 98), false},
        {v4(172, 31, 0, 1), true},
        {v4(172, 32, 0, 1), false},
        {v4(255, 255, 255, 255), true},
        {v4(0, 0, 0, 0), false},
        {v6({0x2001, 0xdb8, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), true},
        {v6({0x2001, 0xdb9}), false},
        {v6({0x2400, 0x3200, 0, 0, 0, 0, 0, 1}), true},
        {v6({0x2400, 0x3200, 0, 0, 0, 0, 0, 2}), false},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), true},
        {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), true},  // ::ffff:1.2.3.4
        {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0404}), false},
        {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), false},  // ::1.2.3.4 (deprecated compatible form) is IPv6
        {Bytes{1, 2, 3}, false},
        {Bytes{}, false},
        {Bytes(17, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.contains(ByteView(c.address)), c.contained) << hexString(c.address);
    }
}

// A mapped address is the IPv4 address it stands for: no IPv6 prefix, not even one over the mapped range or ::/0,
// may send it another way than that IPv4 address goes.
TEST(ChinaRulesMatcher, MappedAddressesFollowTheIPv4PrefixesOnly) {
    const Bytes mapped5511 = v6({0, 0, 0, 0, 0, 0xffff, 0x0505, 0x0101});  // ::ffff:5.5.1.1
    const Bytes mapped1234 = v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304});  // ::ffff:1.2.3.4
    ChinaRules overMapped(bundleOf({}, {{v6({0, 0, 0, 0, 0, 0xffff, 0x0505}), 112}, {v4(1, 2, 3, 0), 24}}));
    EXPECT_FALSE(overMapped.contains(ByteView(v4(5, 5, 1, 1))));
    EXPECT_FALSE(overMapped.contains(ByteView(mapped5511)));
    EXPECT_TRUE(overMapped.contains(ByteView(mapped1234)));
    ChinaRules everySix(bundleOf({}, {{v6({}), 0}, {v4(1, 2, 3, 0), 24}}));
    EXPECT_FALSE(everySix.contains(ByteView(mapped5511)));
    EXPECT_TRUE(everySix.contains(ByteView(mapped1234)));
    EXPECT_TRUE(everySix.contains(ByteView(v6({0, 0, 0, 0, 0, 0, 0x0505, 0x0101}))));       // ::5.5.1.1 is IPv6
    EXPECT_TRUE(everySix.contains(ByteView(v6({0, 0, 0, 0, 0xffff, 0, 0x0505, 0x0101}))));  // ::ffff:0:5.5.1.1 too
}

TEST(ChinaRulesMatcher, ZeroLengthPrefixCoversItsFamilyOnly) {
    ChinaRules rules(bundleOf({}, {{v4(0, 0, 0, 0), 0}}));
    EXPECT_TRUE(rules.contains(ByteView(v4(255, 1, 2, 3))));
    EXPECT_TRUE(rules.contains(ByteView(v4(0, 0, 0, 0))));
    EXPECT_FALSE(rules.contains(ByteView(v6({0x2001}))));
    ChinaRules six(bundleOf({}, {{v6({}), 0}}));
    EXPECT_TRUE(six.contains(ByteView(v6({0xffff, 1}))));
    EXPECT_FALSE(six.contains(ByteView(v4(1, 1, 1, 1))));
}

TEST(ChinaRulesMatcher, EmptyBundleContainsNothing) {
    ChinaRules rules(GeoBundle{});
    EXPECT_FALSE(rules.contains(std::string_view("baidu.com")));
    EXPECT_FALSE(rules.contains(ByteView(v4(1, 2, 3, 4))));
}

TEST(ChinaRulesMatcher, RefusesBundlesBeyondItsLimits) {
    auto refused = [](const GeoBundle& bundle) {
        try {
            ChinaRules rules(bundle);
        } catch (const GuardError& error) {
            return error == GuardError::server("GEO_RULES_INVALID");
        }
        return false;
    };
    GeoBundle wrongVersion = bundleOf({});
    wrongVersion.version = 2;
    EXPECT_TRUE(refused(wrongVersion));

    const std::vector<std::pair<const char*, GeoBundle>> cases = {
        {"type 4", bundleOf({{4, "a.cn"}})},
        {"type -1", bundleOf({{-1, "a.cn"}})},
        {"bad suffix", bundleOf({{GeoBundle::suffix, "a..cn"}})},
        {"bad full name", bundleOf({{GeoBundle::full, "a*b.cn"}})},
        {"suffix with an empty label", bundleOf({{GeoBundle::suffix, "a_..cn"}})},
        {"unsupported flag", bundleOf({{GeoBundle::regex, "(?s)a"}})},
        {"empty keyword", bundleOf({{GeoBundle::keyword, ""}})},
        {"long keyword", bundleOf({{GeoBundle::keyword, std::string(254, 'a')}})},
        {"bad regex", bundleOf({{GeoBundle::regex, "(a"}})},
        {"long regex", bundleOf({{GeoBundle::regex, std::string(1025, 'a')}})},
        {"v4 length 33", bundleOf({}, {{v4(1, 2, 3, 4), 33}})},
        {"negative length", bundleOf({}, {{v4(1, 2, 3, 4), -1}})},
        {"v6 length 129", bundleOf({}, {{v6({1}), 129}})},
        {"5-byte address", bundleOf({}, {{Bytes{1, 2, 3, 4, 5}, 8}})},
        {"empty address", bundleOf({}, {{Bytes{}, 0}})},
    };
    for (const auto& [name, bundle] : cases) {
        EXPECT_TRUE(refused(bundle)) << name;
    }

    std::vector<GeoBundle::Domain> regexes(ChinaRules::maxRegexes + 1, {GeoBundle::regex, "a"});
    EXPECT_TRUE(refused(bundleOf(regexes))) << "too many regular expressions";
    regexes.pop_back();
    EXPECT_FALSE(refused(bundleOf(regexes)));
    std::vector<GeoBundle::Domain> heavy(70, {GeoBundle::regex, "[a-z]{1000}"});
    EXPECT_TRUE(refused(bundleOf(heavy))) << "too much automaton in total";

    std::vector<GeoBundle::Domain> many(ChinaRules::maxDomains + 1, {GeoBundle::suffix, "a.cn"});
    EXPECT_TRUE(refused(bundleOf(many)));
    many.pop_back();
    EXPECT_FALSE(refused(bundleOf(many)));
    std::vector<GeoBundle::Prefix> prefixes(ChinaRules::maxPrefixes + 1, {v4(1, 0, 0, 0), 8});
    EXPECT_TRUE(refused(bundleOf({}, prefixes)));
}

TEST(ChinaRulesMatcher, CopiesShareTablesAcrossThreads) {
    std::vector<GeoBundle::Domain> domains;
    for (int i = 0; i < 2000; ++i)
        domains.push_back({GeoBundle::suffix, "site" + std::to_string(i) + ".cn"});
    domains.push_back({GeoBundle::regex, "^x[0-9]+y\\."});
    const ChinaRules rules(bundleOf(domains, {{v4(1, 0, 0, 0), 8}}));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([copy = rules, &wrong, t] {
            for (int i = 0; i < 20'000; ++i) {
                std::string hit = "w.site" + std::to_string((i + t) % 2000) + ".cn";
                std::string miss = "w.site" + std::to_string(2000 + i) + ".cn";
                std::string pattern = "x" + std::to_string(i) + "y.example";
                if (!copy.contains(std::string_view(hit)) || copy.contains(std::string_view(miss)) ||
                    !copy.contains(std::string_view(pattern)) || !copy.contains(ByteView(v4(1, 9, 9, 9)))) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tovek
