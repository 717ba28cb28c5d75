#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// The China rule matcher: which host names and addresses go directly instead of through the proxy.
//
// Built once per connection from a decoded bundle and shared read-only by the packet engine, the router, DNS
// flows, the local HTTP proxy and the gateway relay; copies share the same tables, and every member function is
// safe to call from any number of threads at once. contains(domain) runs on every DNS query: a full name or
// suffix costs one hash lookup per label, keywords a substring scan each, and regular expressions (rare in real
// lists, skipped entirely when there are none) a linear-time automaton pass. contains(address) runs on every new
// flow: a binary search over merged address ranges.
class ChinaRules {
public:
    // Limits a bundle must respect; a breach refuses the whole bundle.
    static constexpr std::size_t maxDomains = 500'000;
    static constexpr std::size_t maxPrefixes = 200'000;
    static constexpr std::size_t maxKeywordLength = 253;
    static constexpr std::size_t maxRegexes = 2'000;
    static constexpr std::size_t maxRegexLength = 1'024;
    // Sum of the program sizes of all regular expressions: bounds the automaton work of one lookup.
    static constexpr std::size_t maxRegexProgram = 65'536;

    // Throws GuardError::server("GEO_RULES_INVALID") when the bundle's version is not 1, when it has more entries
    // than the limits allow, or when any entry is unacceptable: a type outside 0–3, a full name or suffix that
    // ruleName() refuses, an empty or overlong keyword, a regular expression that is too long or does not compile,
    // an address that is not 4 bytes with length 0–32 or 16 bytes with length 0–128.
    explicit ChinaRules(const GeoBundle& bundle);

    // A host name as the matcher takes it, in rules and in queries: ASCII letters lower-cased (only A–Z: other
    // characters are never folded, so that no non-ASCII text turns into an acceptable name), one trailing "."
    // removed; then 1 to 253 bytes of a–z, 0–9, "-", "_" and ".", in labels of 1 to 63 bytes that neither begin
    // nor end with "-". Absent otherwise. Underscores occur in real host names, so they are matched like letters.
    static std::optional<std::string> ruleName(std::string_view name);

    // The same normal form for a host name that must be a letters-digits-hyphens name (a line's host): as
    // ruleName(), but a "_" is refused too.
    static std::optional<std::string> domain(std::string_view name);

    // Whether the host name, normalised by ruleName(), is a listed full name, lies at or below a listed suffix
    // (at a label boundary), contains a listed keyword or matches a listed regular expression (searched
    // unanchored, ASCII letters in either case). An unacceptable name is not contained.
    bool contains(std::string_view domain) const;

    // Whether a 4-byte IPv4 or 16-byte IPv6 address lies in a listed prefix of its family. An IPv4-mapped IPv6
    // address (::ffff:a.b.c.d) is the IPv4 address it stands for: only the IPv4 prefixes decide it. Other sizes
    // are not contained.
    bool contains(ByteView address) const;

    // The entry as the matcher takes it: type checked, value normalised (full names and suffixes by ruleName(),
    // keywords lower-cased), or absent when the matcher refuses it. Regular expressions are compiled to check.
    static std::optional<GeoBundle::Domain> acceptedDomain(int type, std::string_view value);

    // The prefix with host bits cleared, or absent when the address size or length is refused.
    static std::optional<GeoBundle::Prefix> acceptedPrefix(ByteView address, long long length);

    struct Tables;

private:
    std::shared_ptr<const Tables> tables_;
};

}  // namespace tovek
