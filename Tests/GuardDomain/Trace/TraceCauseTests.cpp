#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Errors.hpp"

using namespace tovek;

namespace {

class CodedError : public std::runtime_error, public TraceCodeProviding {
public:
    explicit CodedError(std::string code) : std::runtime_error(code), code_(std::move(code)) {}
    std::string traceCode() const override { return code_; }

private:
    std::string code_;
};

template <class E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

TraceCause cause(TraceDomain domain, std::optional<std::int64_t> number, std::optional<std::string> label) {
    return {domain, number, std::move(label)};
}

}  // namespace

TEST(OperationFailure, OnlyTaskCancellationAndCancelledURLLoadsAreCancellations) {
    EXPECT_TRUE(OperationFailure::isCancellation(thrown(rt::CancellationError())));
    EXPECT_TRUE(OperationFailure::isCancellation(thrown(URLError(URLError::cancelled))));
    EXPECT_TRUE(OperationFailure::isCancellation(rt::CancellationError()));

    EXPECT_FALSE(OperationFailure::isCancellation(thrown(URLError(URLError::timedOut))));
    EXPECT_FALSE(OperationFailure::isCancellation(thrown(URLError(-1009))));
    EXPECT_FALSE(OperationFailure::isCancellation(thrown(rt::TimeoutError())));
    EXPECT_FALSE(OperationFailure::isCancellation(thrown(GuardError::server("CANCELLED"))));
    // An aborted socket operation is not the task's cancellation: the DNS exchanges turn it into a time-out.
    EXPECT_FALSE(
        OperationFailure::isCancellation(thrown(boost::system::system_error(boost::asio::error::operation_aborted))));
    EXPECT_FALSE(OperationFailure::isCancellation(thrown(42)));
    EXPECT_FALSE(OperationFailure::isCancellation(std::exception_ptr()));
}

TEST(TraceCause, ClassifiesEachKindOfError) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        TraceOutcome outcome;
        TraceCause cause;
    };
    using D = TraceDomain;
    using O = TraceOutcome;
    const Case cases[] = {
        {"task cancelled", thrown(rt::CancellationError()), O::cancelled, cause(D::generic, {}, "CANCELLED")},
        {"URL cancelled", thrown(URLError(-999)), O::cancelled, cause(D::generic, {}, "CANCELLED")},
        {"runtime time-out", thrown(rt::TimeoutError()), O::timeout, cause(D::generic, {}, "TIMEOUT")},
        {"URL timed out", thrown(URLError(-1001)), O::timeout, cause(D::url, -1001, {})},
        {"URL offline", thrown(URLError(-1009)), O::failed, cause(D::url, -1009, {})},
        // POSIX numbers are reported as the platform numbers them: ETIMEDOUT is 60, ECONNREFUSED 61.
        {"ETIMEDOUT", thrown(std::system_error(ETIMEDOUT, std::generic_category())), O::timeout,
         cause(D::posix, 60, {})},
        {"ECONNREFUSED", thrown(std::system_error(ECONNREFUSED, std::system_category())), O::failed,
         cause(D::posix, 61, {})},
        {"asio reset", thrown(boost::system::system_error(boost::asio::error::connection_reset)), O::failed,
         cause(D::posix, 54, {})},
        {"asio timed out", thrown(boost::system::system_error(boost::asio::error::timed_out)), O::timeout,
         cause(D::posix, 60, {})},
        {"resolver", thrown(boost::system::system_error(boost::asio::error::host_not_found)), O::failed,
         cause(D::dns, boost::asio::error::host_not_found, {})},
        {"server timeout code", thrown(GuardError::server("DNS_TIMEOUT")), O::timeout,
         cause(D::generic, {}, "DNS_TIMEOUT")},
        {"server code", thrown(GuardError::server("HY2_UDP_CLOSED")), O::failed,
         cause(D::generic, {}, "HY2_UDP_CLOSED")},
        {"server code with a POSIX cause",
         thrown(GuardError::server("CONNECT_POSIX_61", {PlatformCause::Domain::posix, 61})), O::failed,
         cause(D::posix, 61, "CONNECT_POSIX_61")},
        {"POSIX time-out behind a code",
         thrown(GuardError::server("STREAM_CONNECT_FAILED", {PlatformCause::Domain::posix, 60})), O::timeout,
         cause(D::posix, 60, "STREAM_CONNECT_FAILED")},
        {"TLS cause", thrown(GuardError::server("TLS_RECORD", {PlatformCause::Domain::tls, -9806})), O::failed,
         cause(D::tls, -9806, "TLS_RECORD")},
        // A message is no label; the code it travels under is.
        {"server message", thrown(GuardError::server("直连网络检测超时")), O::failed,
         cause(D::generic, {}, "OPERATION_FAILED")},
        {"plain case", thrown(GuardError::sessionExpired()), O::failed, cause(D::generic, {}, "SESSION_EXPIRED")},
        {"invalid profile", thrown(GuardError::invalidProfile()), O::failed, cause(D::generic, {}, "INVALID_PROFILE")},
        {"unsupported", thrown(GuardError::unsupportedProtocol("VLESS security")), O::failed,
         cause(D::generic, {}, "UNSUPPORTED_PROTOCOL")},
        {"trace code", thrown(CodedError("IPC_BUSY")), O::failed, cause(D::generic, {}, "IPC_BUSY")},
        {"trace code time-out", thrown(CodedError("TIMEOUT")), O::timeout, cause(D::generic, {}, "TIMEOUT")},
        {"trace code not a code", thrown(CodedError("not a code")), O::failed, cause(D::generic, {}, {})},
        {"other category", thrown(std::system_error(std::make_error_code(std::future_errc::broken_promise))), O::failed,
         cause(D::generic, static_cast<int>(std::future_errc::broken_promise), {})},
        {"anything else", thrown(std::runtime_error("boom")), O::failed, cause(D::generic, {}, {})},
        {"not an exception", thrown(7), O::failed, cause(D::generic, {}, {})},
    };
    for (const auto& c : cases) {
        const auto classified = TraceCause::classify(c.error);
        EXPECT_EQ(classified.outcome, c.outcome) << c.what;
        EXPECT_EQ(classified.cause, c.cause) << c.what << ": " << classified.cause.summary();
    }
}

TEST(TraceCause, KnownCodesAfterTheCorePrefixes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        // (codes raised above this library, "IPC_EOF" or "CORE_START_FAILED_LOCAL_PROXY_LISTEN", are known once
        // their library registers its list: Tests/NativeCore/Errors)
        {"DNS_QUERY", "DNS_QUERY"},
        {"HY2_AUTH_REJECTED", "HY2_AUTH_REJECTED"},
        {"MISSING_RECEIPT", "MISSING_RECEIPT"},
        {"CANCELLED", "CANCELLED"},
        {"INVALID_PROFILE", "INVALID_PROFILE"},
        {"CORE_OPERATION_FAILED_PEER_DNS_TIMEOUT", "PEER_DNS_TIMEOUT"},
        {"CORE_START_FAILED_TLS_CONNECT_FAILED", "TLS_CONNECT_FAILED"},
        {"CONNECT_POSIX_61", "CONNECT_POSIX_61"},
        {"HTTP_503", "HTTP_503"},
        {"GEO_HTTP_404", "GEO_HTTP_404"},
        {"OSCODE_-1001", "OSCODE_-1001"},
        {"CORE_OPERATION_FAILED_OSCODE_9", "OSCODE_9"},
        // unknown, malformed or incomplete
        {"SOMETHING_ELSE", std::nullopt},
        {"ipc_eof", std::nullopt},
        {"", std::nullopt},
        {"CORE_START_FAILED_", std::nullopt},
        {"CORE_START_FAILED_SOMETHING", std::nullopt},
        {"CONNECT_POSIX_", std::nullopt},
        {"CONNECT_POSIX_6X", std::nullopt},
        {"HTTP_-", std::nullopt},
        {"HTTP_5 03", std::nullopt},
        {"IPC_EOF ", std::nullopt},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(TraceCause::known(code), expected) << code;
}

TEST(TraceCause, ReadBackLabelsNeedBothOutcomeNames) {
    EXPECT_EQ(TraceCause::httpProxy("noEntry", "match"), cause(TraceDomain::httpProxy, {}, "noEntry/match"));
    EXPECT_EQ(TraceCause::httpProxy("differentPort", "noSettings"),
              cause(TraceDomain::httpProxy, {}, "differentPort/noSettings"));
    for (auto [http, https] : {std::pair{"match", "bogus"}, {"", "match"}, {"Match", "match"}}) {
        EXPECT_EQ(TraceCause::httpProxy(http, https), cause(TraceDomain::httpProxy, {}, {})) << http << "/" << https;
    }
}

TEST(TraceCause, SummaryIsOneSafeLine) {
    EXPECT_EQ(cause(TraceDomain::posix, 61, {}).summary(), "posix 61");
    EXPECT_EQ(cause(TraceDomain::generic, {}, "NO_ALTERNATIVE").summary(), "generic NO_ALTERNATIVE");
    EXPECT_EQ(cause(TraceDomain::httpProxy, {}, "noEntry/match").summary(), "httpProxy noEntry/match");
    EXPECT_EQ(cause(TraceDomain::generic, -2, {}).summary(), "generic -2");
    EXPECT_EQ(cause(TraceDomain::systemConfiguration, 1001, "PROXY_APPLY").summary(),
              "systemConfiguration 1001 PROXY_APPLY");
    EXPECT_EQ(cause(TraceDomain::exit, {}, {}).summary(), "exit");
    // A decoded label could hold anything; it must not break the line or read as "token=…" or a URL.
    EXPECT_EQ(cause(TraceDomain::generic, {}, "token=a\nb https://x").summary(), "generic token_a_b_https_//x");
}

TEST(TraceCause, JsonKeepsTheFieldNamesAndLeavesAbsentOnesOut) {
    EXPECT_EQ(json::encode(cause(TraceDomain::posix, 61, {})), R"({"domain":"posix","number":61})");
    EXPECT_EQ(json::encode(cause(TraceDomain::generic, {}, "IPC_EOF")), R"({"domain":"generic","label":"IPC_EOF"})");
    const auto decoded = json::decode<TraceCause>(R"({"label":"X","domain":"httpProxy","number":null,"extra":1})");
    EXPECT_EQ(decoded, cause(TraceDomain::httpProxy, {}, "X"));
    EXPECT_THROW(json::decode<TraceCause>(R"({"domain":"nowhere"})"), json::DecodeError);
    EXPECT_THROW(json::decode<TraceCause>(R"({"number":1})"), json::DecodeError);
}
