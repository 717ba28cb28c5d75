#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Runtime/Errors.hpp"

using tovek::ConnectionHealthPolicy;
using tovek::GuardError;
using tovek::PlatformCause;
using Failure = ConnectionHealthPolicy::Failure;
using Decision = ConnectionHealthPolicy::Decision;

TEST(ConnectionHealthPolicy, OutageRunsFromItsFirstFailedProbeThroughRecoveryToHandover) {
    ConnectionHealthPolicy policy;
    EXPECT_EQ(policy.failed(Failure::proxyPath, false, 100, 105), Decision::retry);
    EXPECT_EQ(policy.unavailableSince, 100);
    EXPECT_EQ(policy.failed(Failure::probeTimeout, false, 108, 110), Decision::recoveryWindow);
    EXPECT_EQ(policy.unavailableSince, 100);  // measured from the first failed probe, not the latest
    EXPECT_EQ(policy.failed(Failure::authentication, false, 125, 130), Decision::disconnect);
    EXPECT_EQ(policy.unavailableSince, 100);

    policy.healthy();
    EXPECT_FALSE(policy.unavailableSince);
    EXPECT_EQ(policy.failed(Failure::proxyPath, false, 200, 231), Decision::disconnect);  // one long probe
    EXPECT_EQ(policy.unavailableSince, 200);
}

TEST(ConnectionHealthPolicy, BoundariesBelongToTheLaterDecision) {
    struct Case {
        double elapsed;
        Decision decision;
    };
    const Case cases[] = {
        {0, Decision::retry},
        {9.999, Decision::retry},
        {10, Decision::recoveryWindow},
        {29.999, Decision::recoveryWindow},
        {30, Decision::disconnect},
        {1e9, Decision::disconnect},
        {-5, Decision::retry},  // a clock reading before the outage began is no evidence of a long outage
        {std::numeric_limits<double>::quiet_NaN(), Decision::retry},
    };
    for (const auto& c : cases) {
        ConnectionHealthPolicy policy;
        EXPECT_EQ(policy.failed(Failure::proxyPath, false, 50, 50 + c.elapsed), c.decision) << c.elapsed;
    }
    ConnectionHealthPolicy nanStart;
    EXPECT_EQ(nanStart.failed(Failure::proxyPath, false, std::nan(""), 80), Decision::retry);
}

TEST(ConnectionHealthPolicy, FailuresThatDoNotBlameTheLineEndTheOutage) {
    struct Case {
        Failure failure;
        bool proxyRead;
        Decision decision;
    };
    const Case cases[] = {
        {Failure::healthTarget, false, Decision::probeDegraded},
        {Failure::physicalNetwork, false, Decision::probeDegraded},
        {Failure::proxyPath, true, Decision::probeDegraded},
        {Failure::authentication, true, Decision::probeDegraded},
        {Failure::probeTimeout, true, Decision::probeDegraded},
        {Failure::proxyPath, false, Decision::recoveryWindow},
        {Failure::probeTimeout, false, Decision::recoveryWindow},
        {Failure::authentication, false, Decision::recoveryWindow},
    };
    for (const auto& c : cases) {
        ConnectionHealthPolicy policy;
        ASSERT_EQ(policy.failed(Failure::proxyPath, false, 100, 101), Decision::retry);
        EXPECT_EQ(policy.failed(c.failure, c.proxyRead, 110, 115), c.decision)
            << static_cast<int>(c.failure) << " read " << c.proxyRead;
        if (c.decision == Decision::probeDegraded) {
            EXPECT_FALSE(policy.unavailableSince);
            // The next failure that blames the line starts a new outage at its own start.
            EXPECT_EQ(policy.failed(Failure::proxyPath, false, 140, 145), Decision::retry);
            EXPECT_EQ(policy.unavailableSince, 140);
        } else {
            EXPECT_EQ(policy.unavailableSince, 100);
        }
    }
}

TEST(ConnectionHealthPolicy, HandoverIsDueThirtySecondsIntoAnOutage) {
    ConnectionHealthPolicy policy;
    EXPECT_FALSE(policy.handoverDue(1e9));
    policy.failed(Failure::proxyPath, false, 100, 101);
    EXPECT_FALSE(policy.handoverDue(129.9));
    EXPECT_TRUE(policy.handoverDue(130));
    EXPECT_FALSE(policy.handoverDue(std::nan("")));
    policy.healthy();
    EXPECT_FALSE(policy.handoverDue(130));
    EXPECT_EQ(policy.periodicProbeTimeout(), 10);
    EXPECT_EQ(ConnectionHealthPolicy::detectionSeconds + ConnectionHealthPolicy::recoverySeconds, 30);
}

TEST(ConnectionHealthPolicy, ServerCodesSortIntoFailureKinds) {
    struct Case {
        const char* code;
        Failure failure;
    };
    const Case cases[] = {
        {"PROBE_TIMEOUT", Failure::probeTimeout},
        {"HY2_CONNECT_TIMEOUT", Failure::probeTimeout},
        {"TLS_CONNECT_TIMEOUT", Failure::probeTimeout},
        {"STREAM_CONNECT_TIMEOUT", Failure::probeTimeout},
        {"CONNECT_POSIX_60", Failure::probeTimeout},
        {"HEALTH_TARGET", Failure::healthTarget},
        {"HEALTH_TARGET_TIMEOUT", Failure::healthTarget},
        {"HEALTH_DNS_MALFORMED", Failure::healthTarget},
        {"DNS_RESPONSE", Failure::healthTarget},
        {"DNS_RESPONSE_LENGTH", Failure::healthTarget},
        {"DNS_BUFFER_LIMIT", Failure::healthTarget},
        {"LOCAL_NETWORK_PERMISSION_REQUIRED", Failure::physicalNetwork},
        {"TLS_CONNECT_FAILED", Failure::authentication},
        {"TLS_CERTIFICATE_REJECTED", Failure::authentication},
        {"VLESS_VERSION", Failure::authentication},
        {"VLESS_RESPONSE_VERSION", Failure::authentication},
        {"REALITY_CERTIFICATE", Failure::authentication},
        {"REALITY_CERT_KEY", Failure::authentication},
        {"REALITY_SERVER_AUTH", Failure::authentication},
        {"TLS_CERTIFICATE_VERIFY", Failure::authentication},
        {"TLS_FINISHED_VERIFY", Failure::authentication},
        {"HY2_AUTH_REJECTED", Failure::authentication},
        {"HY2_AUTH_HEADERS", Failure::authentication},
        {"HY2_AUTH_BODY", Failure::authentication},
        {"H3_AUTH_FRAME", Failure::authentication},
        // Whole texts only: prefixes, extensions and other cases do not match.
        {"CONNECT_POSIX_50", Failure::proxyPath},
        {"CONNECT_POSIX_6", Failure::proxyPath},
        {"CONNECT_POSIX_600", Failure::proxyPath},
        {"HEALTH_TARGET_X", Failure::proxyPath},
        {"probe_timeout", Failure::proxyPath},
        {"DNS_QUERY", Failure::proxyPath},
        {"EXIT_EOF", Failure::proxyPath},
        {"STREAM_READ", Failure::proxyPath},
        {"", Failure::proxyPath},
        {"直连网络检测超时", Failure::proxyPath},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionHealthPolicy::failure(GuardError::server(c.code)), c.failure) << c.code;
    }
}

TEST(ConnectionHealthPolicy, ErrorFamiliesAndPlatformCauses) {
    using Domain = PlatformCause::Domain;
    struct Case {
        std::exception_ptr error;
        Failure failure;
        const char* what;
    };
    const Case cases[] = {
        {std::make_exception_ptr(tovek::crypto::CryptoError("bad key")), Failure::authentication, "crypto"},
        {std::make_exception_ptr(tovek::crypto::AuthenticationFailure("tag")), Failure::authentication, "aead tag"},
        // A failed platform TLS handshake: the cause decides, whatever code the stream layer chose.
        {std::make_exception_ptr(GuardError::server("STREAM_CONNECT_FAILED", {Domain::tls, -9808})),
         Failure::authentication, "tls cause"},
        {std::make_exception_ptr(GuardError::server("STREAM_CONNECT_TIMEOUT", {Domain::tls, -9806})),
         Failure::authentication, "tls cause before the time-out code"},
        // Other causes leave the code in charge.
        {std::make_exception_ptr(GuardError::server("CONNECT_POSIX_60", {Domain::posix, 60})), Failure::probeTimeout,
         "posix time-out"},
        {std::make_exception_ptr(GuardError::server("CONNECT_POSIX_54", {Domain::posix, 54})), Failure::proxyPath,
         "posix reset"},
        {std::make_exception_ptr(GuardError::server("CONNECT_DNS_FAILED", {Domain::dns, -2})), Failure::proxyPath,
         "dns cause"},
        {std::make_exception_ptr(GuardError::invalidProfile()), Failure::proxyPath, "invalid profile"},
        {std::make_exception_ptr(GuardError::unsupportedProtocol("TLS HelloRetryRequest")), Failure::proxyPath,
         "unsupported"},
        {std::make_exception_ptr(GuardError::busy()), Failure::proxyPath, "busy"},
        {std::make_exception_ptr(GuardError::sessionExpired()), Failure::proxyPath, "session expired"},
        {std::make_exception_ptr(tovek::rt::CancellationError()), Failure::proxyPath, "cancellation"},
        {std::make_exception_ptr(tovek::rt::TimeoutError()), Failure::proxyPath, "runtime time-out"},
        {std::make_exception_ptr(tovek::URLError(tovek::URLError::timedOut)), Failure::proxyPath, "url"},
        {std::make_exception_ptr(std::runtime_error("x")), Failure::proxyPath, "other"},
        {std::make_exception_ptr(42), Failure::proxyPath, "not an exception"},
        {std::exception_ptr(), Failure::proxyPath, "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionHealthPolicy::failure(c.error), c.failure) << c.what;
    // The unsupported-protocol payload is a feature text, never read as a code.
    EXPECT_EQ(ConnectionHealthPolicy::failure(GuardError::unsupportedProtocol("HEALTH_TARGET")), Failure::proxyPath);
}
