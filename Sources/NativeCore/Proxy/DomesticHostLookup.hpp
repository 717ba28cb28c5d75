#pragma once

// One address family of one host name, resolved through the domestic DNS exchange for the local proxy's
// direct connections. Stateless: sharing lookups and caching answers are the proxy's.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct DomesticHostLookup {
    DomesticHostLookup() = delete;

    // A query (bytes) to its response; may be called from any task.
    using Exchange = std::function<rt::Awaitable<Bytes>(Bytes query)>;

    struct Answer {
        // Distinct addresses in order of first appearance: dotted quad, or compressed lower-case IPv6 without
        // brackets. Never empty.
        std::vector<std::string> hosts;
        // Seconds: the smallest TTL of the answer's address records.
        std::uint32_t ttl = 0;
        friend bool operator==(const Answer&, const Answer&) = default;
    };

    static constexpr std::uint16_t typeA = 1;
    static constexpr std::uint16_t typeAAAA = 28;

    // Sends exactly one query (recursion desired, class IN, a random id of 1 to 65,535, nothing after the
    // question) for the lower-cased name without its trailing dot. A name the China rules' name check refuses or
    // a type other than A or AAAA: GuardError.invalidProfile, before anything is sent; a task already cancelled:
    // rt::CancellationError. The exchange's failure comes back unchanged; a malformed response or one for another
    // question: GuardError.invalidProfile; no address of the family (truncated, non-zero response code, aliases
    // only): GuardError server "DOMESTIC_HOST_NOT_FOUND".
    static rt::Awaitable<Answer> resolve(std::string host, std::uint16_t type, Exchange exchange);
};

}  // namespace tovek
