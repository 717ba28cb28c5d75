// Untrusted inputs of the China rules: rule files (as geosite.dat and as geoip.dat, and both through the
// extraction), stored bundle JSON, host names and name patterns. The first byte picks the target; failures other
// than the documented refusals abort.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/NamePattern.hpp"
#include "GuardDomain/ChinaRules/RuleFiles.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Json/Json.hpp"

namespace {

using namespace tovek;

void check(bool condition) {
    if (!condition) std::abort();
}

const ChinaRules& sampleRules() {
    static const ChinaRules rules([] {
        GeoBundle bundle;
        bundle.domains = {{GeoBundle::suffix, "baidu.com"},
                          {GeoBundle::full, "www.qq.com"},
                          {GeoBundle::keyword, "taobao"},
                          {GeoBundle::regex, "^img[0-9]{1,3}\\.(cdn|pic)\\."},
                          {GeoBundle::regex, "(?i)\\bCDN_?\\d\\b"}};
        bundle.prefixes = {{Bytes{1, 2, 3, 0}, 24}, {Bytes(16, 0x24), 20}};
        return bundle;
    }());
    return rules;
}

void fuzzName(std::string_view name) {
    auto normalised = ChinaRules::ruleName(name);
    if (normalised) {
        check(!normalised->empty() && normalised->size() <= 253);
        check(ChinaRules::ruleName(*normalised) == normalised);
        for (char c : *normalised) {
            check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
        }
        check(sampleRules().contains(name) == sampleRules().contains(std::string_view(*normalised)));
    } else {
        check(!sampleRules().contains(name));
    }
    // A line host's form is the rule form without underscores.
    bool plain = normalised && normalised->find('_') == std::string::npos;
    check(plain ? ChinaRules::domain(name) == normalised : !ChinaRules::domain(name));
    sampleRules().contains(asBytes(name));
}

void fuzzPattern(std::string_view data) {
    // Pattern, then a text of at most a host name's length.
    std::size_t split = data.find('\n');
    std::string_view pattern = data.substr(0, split);
    std::string_view text = split == std::string_view::npos ? "" : data.substr(split + 1, 253);
    if (pattern.size() > ChinaRules::maxRegexLength) return;
    auto compiled = NamePattern::compile(pattern);
    if (compiled) {
        check(compiled->programSize() <= NamePattern::maxProgramSize);
        bool found = compiled->search(text);
        // With an alternative for the empty text a match needs no byte, so no position can be skipped by the
        // bytes a match begins with: on any other text it must find the same.
        auto unfiltered = NamePattern::compile("(?:" + std::string(pattern) + ")|\\A\\z");
        if (unfiltered && !text.empty()) check(unfiltered->search(text) == found);
    }
}

template <class F>
void refusedWithCode(F&& read) {
    try {
        read();
    } catch (const rulefile::RuleFileError& error) {
        check(!error.traceCode().empty());
    } catch (const GuardError& error) {
        check(error == GuardError::server("GEO_RULES_INVALID"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView input(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    switch (data[0] % 6) {
        case 0:
            refusedWithCode([&] { rulefile::readSiteList(input, "cn"); });
            break;
        case 1:
            refusedWithCode([&] { rulefile::readAddressList(input, "cn"); });
            break;
        case 2: {
            // Both files from one input: the first two bytes give the length of the geosite part.
            if (input.size() < 2) break;
            std::size_t siteLength = std::min<std::size_t>((input[0] << 8) | input[1], input.size() - 2);
            refusedWithCode([&] {
                GeoBundle bundle = GeoBundle::extract(input.subspan(2, siteLength), input.subspan(2 + siteLength));
                ChinaRules rules(bundle);  // an extracted bundle always builds
                check(GeoBundle::decoded(bundle.encoded()) == bundle);
            });
            break;
        }
        case 3:
            try {
                ChinaRules rules(GeoBundle::decoded(input));
                rules.contains(std::string_view("www.baidu.com"));
            } catch (const json::DecodeError&) {
            } catch (const GuardError& error) {
                check(error == GuardError::server("GEO_RULES_INVALID"));
            }
            break;
        case 4:
            fuzzName(text);
            break;
        case 5:
            fuzzPattern(text);
            break;
    }
    return 0;
}
