#include "GuardDomain/ChinaRules/GeoBundle.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/NamePattern.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Crypto/Digest.hpp"

namespace tovek {

namespace {

boost::json::value sortedCopy(const boost::json::value& value) {
    if (value.is_array()) {
        boost::json::array out;
        out.reserve(value.get_array().size());
        for (const auto& element : value.get_array())
            out.push_back(sortedCopy(element));
        return out;
    }
    if (!value.is_object()) {
        return value;
    }
    const boost::json::object& object = value.get_object();
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object)
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    boost::json::object out;
    out.reserve(members.size());
    for (const auto* member : members)
        out.insert_or_assign(member->key(), sortedCopy(member->value()));
    return out;
}

}  // namespace

std::string sortedJson(const boost::json::value& value) { return json::serialize(sortedCopy(value)); }

std::string GeoBundle::digest(ByteView bytes) { return hexString(crypto::sha256(bytes)); }

GeoBundle GeoBundle::extract(ByteView geosite, ByteView geoip, const rulefile::Checkpoint& checkpoint) {
    return extraction(geosite, geoip, checkpoint).bundle;
}

GeoBundle::Extraction GeoBundle::extraction(ByteView geosite, ByteView geoip, const rulefile::Checkpoint& checkpoint) {
    std::vector<rulefile::SiteEntry> sites = rulefile::readSiteList(geosite, "cn", checkpoint);
    std::vector<rulefile::AddressEntry> cidrs = rulefile::readAddressList(geoip, "cn", checkpoint);

    Extraction result;
    GeoBundle& bundle = result.bundle;
    bundle.version = 1;
    std::set<std::pair<int, std::string>> seenDomains;
    std::size_t regexes = 0;
    std::size_t regexProgram = 0;
    for (const auto& site : sites) {
        auto accepted = ChinaRules::acceptedDomain(site.type, site.value);
        if (!accepted) {
            ++result.dropped;
            continue;
        }
        if (!seenDomains.emplace(accepted->type, accepted->value).second) {
            continue;
        }
        if (accepted->type == regex) {
            // Counted against the matcher's limits below; the compile already succeeded once.
            ++regexes;
            regexProgram += NamePattern::compile(accepted->value)->programSize();
        }
        bundle.domains.push_back(std::move(*accepted));
    }
    std::set<std::pair<Bytes, int>> seenPrefixes;
    for (const auto& cidr : cidrs) {
        auto accepted = ChinaRules::acceptedPrefix(cidr.ip, cidr.prefix);
        if (!accepted) {
            ++result.dropped;
            continue;
        }
        if (!seenPrefixes.emplace(accepted->address, accepted->length).second) {
            continue;
        }
        bundle.prefixes.push_back(std::move(*accepted));
    }
    // An empty list would send every name or every address through the proxy, as a missing "cn" entry would.
    if (bundle.domains.empty()) throw rulefile::RuleFileError(rulefile::Fault::chinaEmpty, geosite.size());
    if (bundle.prefixes.empty()) throw rulefile::RuleFileError(rulefile::Fault::chinaEmpty, geoip.size());
    // Lists beyond the limits are refused rather than cut: a shortened list would route part of the domestic
    // traffic through the proxy without anyone noticing.
    if (bundle.domains.size() > ChinaRules::maxDomains || bundle.prefixes.size() > ChinaRules::maxPrefixes ||
        regexes > ChinaRules::maxRegexes || regexProgram > ChinaRules::maxRegexProgram) {
        throw GuardError::server(code::GEO_RULES_INVALID);
    }
    bundle.sourceHashes = {{"geosite.dat", digest(geosite)}, {"geoip.dat", digest(geoip)}};
    return result;
}

Bytes GeoBundle::encoded() const { return toBytes(sortedJson(json::toValue(*this))); }

GeoBundle GeoBundle::decoded(ByteView bytes) {
    // Our own file, bounded by its size: its many small domain and prefix objects take up to 9 bytes of tree per
    // byte ({"type":0,"value":"cn"}), above the reader's default for text from peers.
    return json::decode<GeoBundle>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   json::DecodeLimits{.maxBytes = maxStoredBytes, .maxTreeBytesPerByte = 9});
}

}  // namespace tovek
