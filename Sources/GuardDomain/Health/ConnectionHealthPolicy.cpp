#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Crypto/CryptoError.hpp"

namespace tovek {

namespace {

using namespace std::string_view_literals;

constexpr std::array timeoutCodes{
    "PROBE_TIMEOUT"sv,    "HY2_CONNECT_TIMEOUT"sv, "TLS_CONNECT_TIMEOUT"sv, "STREAM_CONNECT_TIMEOUT"sv,
    "CONNECT_POSIX_60"sv,  // a connect that timed out (Darwin ETIMEDOUT)
};

constexpr std::array healthTargetCodes{
    "HEALTH_TARGET"sv, "HEALTH_TARGET_TIMEOUT"sv, "HEALTH_DNS_MALFORMED"sv,
    "DNS_RESPONSE"sv,  "DNS_RESPONSE_LENGTH"sv,   "DNS_BUFFER_LIMIT"sv,
};

// The line refused us or could not prove who it is.
constexpr std::array authenticationCodes{
    "TLS_CONNECT_FAILED"sv,  "TLS_CERTIFICATE_REJECTED"sv, "VLESS_VERSION"sv,       "VLESS_RESPONSE_VERSION"sv,
    "REALITY_CERTIFICATE"sv, "REALITY_CERT_KEY"sv,         "REALITY_SERVER_AUTH"sv, "TLS_CERTIFICATE_VERIFY"sv,
    "TLS_FINISHED_VERIFY"sv, "HY2_AUTH_REJECTED"sv,        "HY2_AUTH_HEADERS"sv,    "HY2_AUTH_BODY"sv,
    "H3_AUTH_FRAME"sv,
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool ConnectionHealthPolicy::handoverDue(double now) const noexcept {
    return unavailableSince && now - *unavailableSince >= handoverSeconds;
}

ConnectionHealthPolicy::Decision ConnectionHealthPolicy::failed(Failure failure, bool proxyReadDuringProbe,
                                                                double since, double now) noexcept {
    if (proxyReadDuringProbe || !blamesLine(failure)) {
        unavailableSince.reset();
        return Decision::probeDegraded;
    }
    if (!unavailableSince) unavailableSince = since;
    double elapsed = now - *unavailableSince;
    // Written so that a NaN elapsed time fails both comparisons and stays at retry.
    if (elapsed >= handoverSeconds) return Decision::disconnect;
    if (elapsed >= detectionSeconds) return Decision::recoveryWindow;
    return Decision::retry;
}

ConnectionHealthPolicy::Failure ConnectionHealthPolicy::failure(const std::exception& error) noexcept {
    if (dynamic_cast<const crypto::CryptoError*>(&error)) return Failure::authentication;
    const auto* guard = dynamic_cast<const GuardError*>(&error);
    if (!guard) return Failure::proxyPath;
    // The stream layer reports a failed platform TLS handshake under its own code; the cause beside it tells.
    if (guard->cause() && guard->cause()->domain == PlatformCause::Domain::tls) return Failure::authentication;
    if (!guard->is(GuardError::Kind::server)) return Failure::proxyPath;
    std::string_view code = guard->serverCode();
    if (contains(timeoutCodes, code)) return Failure::probeTimeout;
    if (contains(healthTargetCodes, code)) return Failure::healthTarget;
    if (code == "LOCAL_NETWORK_PERMISSION_REQUIRED") return Failure::physicalNetwork;
    if (contains(authenticationCodes, code)) return Failure::authentication;
    return Failure::proxyPath;
}

ConnectionHealthPolicy::Failure ConnectionHealthPolicy::failure(const std::exception_ptr& error) noexcept {
    if (!error) return Failure::proxyPath;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return Failure::proxyPath;
    }
}

}  // namespace tovek
