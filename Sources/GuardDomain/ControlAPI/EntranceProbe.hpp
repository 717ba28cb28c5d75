#pragma once

// The probe of one gateway. Its preferred form is the challenge: a fresh nonce the gateway must sign back; a
// verified answer that came back within 3 s also anchors the signed clock. When the challenge fails and the
// signed clock has a time, the unchallenged document is fetched through the main session instead (discovery
// verifies it at the signed time). A default gateway whose challenge fails is first asked over plain HTTP, to
// anchor the clock, then again over HTTPS through the main session, whose certificates are judged at that time.
//
// The requests go through the control API's fetch (the bootstrap session judges certificates at the wall clock,
// the main session at the signed time), with a 3 s time-out and a 16 KiB limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "GuardDomain/ControlAPI/EntranceDiscovery.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/SignedControlClock.hpp"
#include "Platform/HTTP/HTTPSession.hpp"

namespace tovek {

class EntranceProbe {
public:
    // The control API's fetch: the body (at most `limit` bytes) and the response head, or a throw.
    using Fetch = std::function<rt::Awaitable<std::pair<Bytes, http::Response>>(http::Request request,
                                                                                std::size_t limit, bool useBootstrap)>;

    static constexpr std::chrono::seconds requestTimeout{3};
    static constexpr std::chrono::seconds roundTripLimit{3};
    static constexpr std::size_t bodyLimit = 16384;

    EntranceProbe(EntranceTrust trust, std::shared_ptr<SignedControlClock> clock, Fetch fetch);

    // The challenge: "<scheme>://<host>/api/client/v4/domain-health?nonce=<nonce>" through the bootstrap or the
    // main session. Throws GuardError untrustedOrigin (no contract host, before any request), the fetch's error,
    // EntranceFailure http (a status other than 200), a JSON decoding error, EntranceFailure invalidResponse
    // (timestamps), the verifier's error (checked at the document's own issue time), GuardError expiredHealth (a
    // round trip negative or over 3 s, or ending at or after the expiry), a cancellation error.
    rt::Awaitable<EntranceDiscovery::Verified> challenge(std::string host, std::string scheme, bool bootstrap,
                                                         std::int64_t generation, std::int64_t eternal);

    // The challenge, the default gateways' plain-HTTP detour, then the unchallenged
    // "https://<host>/api/client/v3/domain-health" when the signed clock has a time (else the challenge's error).
    rt::Awaitable<EntranceDiscovery::Verified> probe(std::string host, std::int64_t generation, std::int64_t eternal);

private:
    EntranceTrust trust_;
    std::shared_ptr<SignedControlClock> clock_;
    Fetch fetch_;
};

}  // namespace tovek
