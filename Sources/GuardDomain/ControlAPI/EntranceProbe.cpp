/*
 * Asks one gateway host for its health document and, when a nonce-bound answer passes, sets the
 * signed clock from it. probe() drives the sequence and challenge() makes each nonce-bound
 * attempt, both reaching the network through the injected fetch_. The shared clock_ ties the
 * attempts together: a successful challenge installs a time there, and the final request without a
 * nonce is sent only if that clock can tell the time.
 */
#include "GuardDomain/ControlAPI/EntranceProbe.hpp"

#include <algorithm>

#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {
namespace {

void checkCancellation() {
    if (rt::isCancelled()) throw rt::CancellationError{};
}

http::Request healthRequest(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.timeout = EntranceProbe::requestTimeout;
    return request;
}

}  // namespace

EntranceProbe::EntranceProbe(EntranceTrust trust, std::shared_ptr<SignedControlClock> clock, Fetch fetch)
    : trust_(std::move(trust)), clock_(std::move(clock)), fetch_(std::move(fetch)) {}

// The strings are taken by value so that they live in the coroutine frame across the await, where
// references to a caller's temporaries could dangle.
rt::Awaitable<EntranceDiscovery::Verified> EntranceProbe::challenge(std::string host, std::string scheme,
                                                                    bool bootstrap, std::int64_t generation,
                                                                    std::int64_t eternal) {
    if (!EntranceTrust::isContractHost(host)) throw GuardError::untrustedOrigin();
    checkCancellation();
    std::string nonce = SignedControlClock::nonce();
    http::Request request = healthRequest(scheme + "://" + host + "/api/client/v4/domain-health?nonce=" + nonce);
    rt::Instant start = clock_->instant();
    auto sent = fetch_(std::move(request), bodyLimit, bootstrap);
    auto [body, response] = co_await std::move(sent);
    rt::Instant end = clock_->instant();
    if (response.status != 200) throw EntranceFailure::http(response.status);
    auto health = json::decode<EntranceHealth>(toString(body));
    auto issued = encoding::parseInternetDate(health.issuedAt);
    auto expires = encoding::parseInternetDate(health.expiresAt);
    if (!issued || !expires) throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
    // The machine's clock plays no part in accepting a challenged answer: it is judged at its own issue time.
    trust_.verify(health, host, *issued, generation, eternal, nonce);
    // Checked again after the await, so that a probe cancelled in flight does not set the shared
    // clock.
    checkCancellation();
    rt::Duration roundTrip = end - start;
    if (roundTrip.count() < 0 || roundTrip > roundTripLimit) throw GuardError::expiredHealth();
    // The whole round trip is charged against the document's life. Issued 12:00:00, expiring
    // 12:00:02, with a 2 s trip gives 12:00:02 < 12:00:02, which is false, so it is refused.
    if (!(issued->adding(std::chrono::duration<double>(roundTrip).count()) < *expires)) {
        throw GuardError::expiredHealth();
    }
    // Installed only after the last check, so a refused answer leaves the clock as it was.
    clock_->install(*issued, *expires, end);
    co_return EntranceDiscovery::Verified{host, std::move(health), nonce};
}

rt::Awaitable<EntranceDiscovery::Verified> EntranceProbe::probe(std::string host, std::int64_t generation,
                                                                std::int64_t eternal) {
    // Every awaited call is made in a statement of its own, so that no temporary of its arguments shares the
    // await's full-expression (see the GCC pitfall in Runtime.hpp).
    const std::string https = "https";
    const std::string http = "http";
    std::exception_ptr first;
    try {
        auto attempt = challenge(host, https, true, generation, eternal);
        co_return co_await std::move(attempt);
    } catch (...) {
        // Stored rather than handled here, because C++ does not allow co_await inside a catch
        // handler.
        first = std::current_exception();
    }
    // The catch above also swallows a cancellation, so it has to be raised again here before more
    // requests go out.
    checkCancellation();
    const auto& seeds = EntranceTrust::seeds();
    if (std::find(seeds.begin(), seeds.end(), host) != seeds.end()) {
        std::optional<EntranceDiscovery::Verified> verified;
        try {
            // Its only use is the anchor it sets; the answer itself is dropped.
            auto plain = challenge(host, http, true, generation, eternal);
            (void)co_await std::move(plain);
            auto main = challenge(host, https, false, generation, eternal);
            verified = co_await std::move(main);
        } catch (...) {
            // Both attempts' errors are dropped: the first error is the one reported.
        }
        if (verified) co_return std::move(*verified);
    }
    checkCancellation();
    // now() serves only as a test: it throws while there is no signed time, and then the first
    // challenge's error is reported.
    try {
        (void)clock_->now();
    } catch (...) {
        std::rethrow_exception(first);
    }
    auto sent = fetch_(healthRequest("https://" + host + "/api/client/v3/domain-health"), bodyLimit, false);
    auto [body, response] = co_await std::move(sent);
    if (response.status != 200) throw EntranceFailure::http(response.status);
    // Nothing has verified this document yet. The absent challenge tells the caller that no nonce
    // was sent, and the caller must still check it at the signed time.
    co_return EntranceDiscovery::Verified{host, json::decode<EntranceHealth>(toString(body)), std::nullopt};
}

}  // namespace tovek
