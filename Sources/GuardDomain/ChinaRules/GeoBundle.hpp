#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/RuleFiles.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// The China rule bundle: the domestic domain rules and address prefixes taken from the "cn" entries of a
// geosite.dat and a geoip.dat. Stored as JSON with sorted keys; the SHA-256 of those stored bytes is the bundle's
// id (the receipt id, the file name and the rule version of routes), so the bytes are never re-encoded once made.
struct GeoBundle {
    // Domain rule types, as the rule files number them.
    enum DomainType : int { keyword = 0, regex = 1, suffix = 2, full = 3 };

    struct Domain {
        int type = 0;
        std::string value;
        friend bool operator==(const Domain&, const Domain&) = default;
    };

    struct Prefix {
        Bytes address;  // 4 or 16 bytes; Base64 in JSON
        int length = 0;
        friend bool operator==(const Prefix&, const Prefix&) = default;
    };

    int version = 1;
    std::vector<Domain> domains;
    std::vector<Prefix> prefixes;
    std::map<std::string, std::string> sourceHashes;

    friend bool operator==(const GeoBundle&, const GeoBundle&) = default;

    // Largest stored bundle.
    static constexpr std::size_t maxStoredBytes = 12'582'912;

    // SHA-256 of `bytes` as 64 lower-case hexadecimal characters (used on bundles and on core executables).
    static std::string digest(ByteView bytes);

    // The bundle of the "cn" entries of two rule files. Deterministic: identical files give identical bundles.
    // Values are normalised (full names and suffixes as ChinaRules::ruleName gives them, keywords in lower case),
    // entries that the matcher would refuse are dropped, exact duplicates are removed and file order is kept, host
    // bits of prefixes are cleared. Throws rulefile::RuleFileError when a file cannot be read or when either list
    // is left empty (Fault::chinaEmpty: with no domestic entries everything would go through the proxy), and
    // GuardError::server("GEO_RULES_INVALID") when the lists exceed the matcher's entry limits.
    static GeoBundle extract(ByteView geosite, ByteView geoip, const rulefile::Checkpoint& checkpoint = {});

    // The extracted bundle and how many "cn" entries of the files it dropped as refused by the matcher
    // (duplicates are not counted), so that a list that lost entries shows in its receipt.
    struct Extraction;
    static Extraction extraction(ByteView geosite, ByteView geoip, const rulefile::Checkpoint& checkpoint = {});

    // The stored form: compact JSON with object keys sorted. Throws json::EncodeError.
    Bytes encoded() const;

    // Decodes stored bytes (at most maxStoredBytes). Throws json::DecodeError.
    static GeoBundle decoded(ByteView bytes);
};

struct GeoBundle::Extraction {
    GeoBundle bundle;
    std::int64_t dropped = 0;
};

BOOST_DESCRIBE_STRUCT(GeoBundle::Domain, (), (type, value))
BOOST_DESCRIBE_STRUCT(GeoBundle::Prefix, (), (address, length))
BOOST_DESCRIBE_STRUCT(GeoBundle, (), (version, domains, prefixes, sourceHashes))

// Compact JSON text with the members of every object in byte order of their keys, as stored bundles and receipts
// are written.
std::string sortedJson(const boost::json::value& value);

}  // namespace tovek
