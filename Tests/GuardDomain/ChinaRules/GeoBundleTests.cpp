#include <gtest/gtest.h>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Json/Json.hpp"
#include "RuleFileWriter.hpp"

namespace tovek {
namespace {

using testing::v4;
using testing::v6;

Bytes sampleSite() {
    return testing::geositeFile({
        {"US", {{2, "us.example"}}},
        {"CN",
         {
             {2, "Baidu.COM"},    // normalised
             {3, "www.qq.com."},  // trailing dot removed
             {0, "TaoBao"},       // keyword lower-cased
             {1, "^img[0-9]+\\.cdn\\.example$"},
             {2, "baidu.com"},       // duplicate after normalising
             {2, "Under_Score.cn"},  // underscores are taken
             {1, "(?i)Yes\\b"},      // as are the flag "i" and word boundaries
             {2, "bad*name.cn"},     // refused by the matcher: dropped
             {1, "(?s)nope"},        // unsupported pattern: dropped
             {0, ""},                // empty keyword: dropped
             {7, "a.cn"},            // unknown type: dropped
             {3, "baidu.com"},       // same value, other type: kept
         }},
    });
}

Bytes sampleIp() {
    return testing::geoipFile({
        {"JP", {{v4(8, 8, 8, 0), 24}}},
        {"CN",
         {
             {v4(1, 2, 3, 4), 24},  // host bits cleared
             {v4(1, 2, 3, 0), 24},  // then a duplicate
             {v4(1, 2, 3, 0), 33},  // dropped
             {Bytes{1, 2, 3}, 8},   // dropped
             {v6({0x2400, 0xda00, 0xffff}), 32},
         }},
    });
}

TEST(GeoBundleExtract, TakesTheChinaEntriesNormalisedDedupedInFileOrder) {
    Bytes site = sampleSite();
    Bytes ip = sampleIp();
    GeoBundle bundle = GeoBundle::extract(site, ip);
    EXPECT_EQ(bundle.version, 1);
    const std::vector<GeoBundle::Domain> domains = {
        {GeoBundle::suffix, "baidu.com"},      {GeoBundle::full, "www.qq.com"},
        {GeoBundle::keyword, "taobao"},        {GeoBundle::regex, "^img[0-9]+\\.cdn\\.example$"},
        {GeoBundle::suffix, "under_score.cn"}, {GeoBundle::regex, "(?i)Yes\\b"},
        {GeoBundle::full, "baidu.com"},
    };
    EXPECT_EQ(bundle.domains, domains);
    const std::vector<GeoBundle::Prefix> prefixes = {{v4(1, 2, 3, 0), 24}, {v6({0x2400, 0xda00}), 32}};
    EXPECT_EQ(bundle.prefixes, prefixes);
    const std::map<std::string, std::string> hashes = {{"geosite.dat", GeoBundle::digest(site)},
                                                       {"geoip.dat", GeoBundle::digest(ip)}};
    EXPECT_EQ(bundle.sourceHashes, hashes);
    // What extraction keeps always builds a matcher.
    EXPECT_NO_THROW(ChinaRules{bundle});
    // Four domain rules and two prefixes were refused; duplicates are not counted.
    GeoBundle::Extraction extraction = GeoBundle::extraction(site, ip);
    EXPECT_EQ(extraction.bundle, bundle);
    EXPECT_EQ(extraction.dropped, 6);
}

// A "cn" list with nothing the matcher takes would send every name or every address through the proxy.
TEST(GeoBundleExtract, RefusesAnEmptyChinaList) {
    const Bytes emptySite = testing::geositeFile({{"US", {{2, "us.example"}}}, {"CN", {}}});
    const Bytes refusedSite = testing::geositeFile({{"CN", {{2, "a*b.cn"}, {1, "(?s)x"}, {5, "a.cn"}}}});
    const Bytes emptyIp = testing::geoipFile({{"CN", {}}, {"US", {{v4(8, 8, 8, 0), 24}}}});
    const Bytes refusedIp = testing::geoipFile({{"CN", {{v4(1, 2, 3, 0), 33}, {Bytes{1, 2, 3}, 8}}}});
    struct Case {
        const char* name;
        Bytes site;
        Bytes ip;
    };
    const std::vector<Case> cases = {
        {"no domain rules", emptySite, sampleIp()},
        {"only refused domain rules", refusedSite, sampleIp()},
        {"no prefixes", sampleSite(), emptyIp},
        {"only refused prefixes", sampleSite(), refusedIp},
    };
    for (const auto& c : cases) {
        try {
            GeoBundle::extract(c.site, c.ip);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const rulefile::RuleFileError& error) {
            EXPECT_EQ(error.fault(), rulefile::Fault::chinaEmpty) << c.name;
            EXPECT_EQ(error.traceCode(), "GEO_FILE_CN_EMPTY") << c.name;
        }
    }
}

TEST(GeoBundleExtract, IsDeterministicDownToTheStoredBytes) {
    Bytes first = GeoBundle::extract(sampleSite(), sampleIp()).encoded();
    Bytes second = GeoBundle::extract(sampleSite(), sampleIp()).encoded();
    EXPECT_EQ(first, second);
    EXPECT_EQ(GeoBundle::digest(first), GeoBundle::digest(second));
}

TEST(GeoBundleExtract, FailsWhenEitherFileIsUnreadable) {
    Bytes cut = sampleSite();
    cut.pop_back();
    EXPECT_THROW(GeoBundle::extract(cut, sampleIp()), rulefile::RuleFileError);
    EXPECT_THROW(GeoBundle::extract(sampleSite(), Bytes{0x0B}), rulefile::RuleFileError);
    // A geoip.dat without a China entry.
    EXPECT_THROW(GeoBundle::extract(sampleSite(), testing::geoipFile({{"US", {}}})), rulefile::RuleFileError);
}

TEST(GeoBundleExtract, ListsBeyondTheMatcherLimitsAreRefusedNotCut) {
    std::vector<testing::SiteRule> rules;
    for (std::size_t i = 0; i <= ChinaRules::maxRegexes; ++i)
        rules.push_back({1, "^r" + std::to_string(i) + "$"});
    try {
        GeoBundle::extract(testing::geositeFile({{"CN", rules}}), sampleIp());
        FAIL();
    } catch (const GuardError& error) {
        EXPECT_EQ(error, GuardError::server("GEO_RULES_INVALID"));
    }
}

TEST(GeoBundleJson, StoredFormHasSortedKeysAndBase64Addresses) {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "baidu.com"}};
    bundle.prefixes = {{v4(1, 2, 3, 0), 24}};
    bundle.sourceHashes = {{"geosite.dat", "aa"}, {"geoip.dat", "bb"}};
    EXPECT_EQ(toString(bundle.encoded()),
              R"({"domains":[{"type":2,"value":"baidu.com"}],"prefixes":[{"address":"AQIDAA==","length":24}],)"
              R"("sourceHashes":{"geoip.dat":"bb","geosite.dat":"aa"},"version":1})");
    EXPECT_EQ(GeoBundle::decoded(bundle.encoded()), bundle);
}

TEST(GeoBundleJson, DecodingRefusesMalformedBundles) {
    const char* bad[] = {
        R"({"domains":[],"prefixes":[],"sourceHashes":{}})",  // no version
        R"({"version":1,"domains":[{"type":2}],"prefixes":[],"sourceHashes":{}})",
        R"({"version":1,"domains":[],"prefixes":[{"address":"not base64!","length":8}],"sourceHashes":{}})",
        R"({"version":1,"domains":[],"prefixes":[],"sourceHashes":{"a":1}})",
        R"({"version":1.5,"domains":[],"prefixes":[],"sourceHashes":{}})",
        R"([])",
        "",
    };
    for (const char* text : bad) {
        EXPECT_THROW(GeoBundle::decoded(asBytes(text)), json::DecodeError) << text;
    }
    Bytes oversized(GeoBundle::maxStoredBytes + 1, ' ');
    EXPECT_THROW(GeoBundle::decoded(oversized), json::DecodeError);
}

TEST(GeoBundleDigest, IsLowerCaseHexSha256OfTheBytes) {
    EXPECT_EQ(GeoBundle::digest(asBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(GeoBundle::digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SortedJson, SortsNestedObjectsByKeyBytes) {
    auto value = json::parse(R"({"b":[{"z":1,"a":2}],"B":{"y":null,"x":true},"a":"s"})");
    EXPECT_EQ(sortedJson(value), R"({"B":{"x":true,"y":null},"a":"s","b":[{"a":2,"z":1}]})");
}

}  // namespace
}  // namespace tovek
