#include "GuardDomain/Trace/TraceCause.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "GuardDomain/Trace/CaseName.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

constexpr std::int64_t darwinTimedOut = 60;

// The outcome names of reading the system proxy settings back (one per scheme).
constexpr std::array<std::string_view, 7> proxyReadBackNames{
    "noSettings", "noEntry", "direct", "differentType", "differentHost", "differentPort", "match"};

// Failure codes of this system that are kept as trace labels.
constexpr std::string_view knownCodes[] = {
    "ADMIN_AUTHORIZATION_FAILED",
    "ADMIN_CANCELLED",
    "ADMIN_REQUIRED",
    "ANOTHER_CORE_ACTIVE",
    "AUTHENTICATED_PROXY_ALREADY_CONFIGURED",
    "AUTHORIZATION_TIMEOUT",
    "BUSINESS_IDLE_TIMEOUT",
    "CANCELLED",
    "COMMAND_OUTPUT",
    "CONNECTION_HISTORY_SIZE",
    "CONNECTION_MODE_DISABLED",
    "CONNECT_DNS_FAILED",
    "CORE_MISSING",
    "DATAGRAM_READ",
    "DATAGRAM_WRITE",
    "DER_ELEMENT_LIMIT",
    "DER_LENGTH",
    "DER_NOT_CONSTRUCTED",
    "DER_TAG",
    "DER_TYPE",
    "DEVELOPMENT_COMMAND_UNAVAILABLE",
    "DEVELOPMENT_CORE_SIZE",
    "DEVELOPMENT_GRANT",
    "DEVELOPMENT_HELPER_LAUNCH_FAILED",
    "DEVELOPMENT_HELPER_MISSING_NO_PROMPT",
    "DEVELOPMENT_HELPER_SYNC_FAILED",
    "DEVELOPMENT_SIGNATURE",
    "DIAGNOSTIC_DIRECTORY",
    "DIAGNOSTIC_HISTORY_SIZE",
    "DIAGNOSTIC_ROUTE_UNAVAILABLE",
    "DIAGNOSTIC_SESSION",
    "DIRECT_CONNECT_FAILED",
    "DIRECT_DNS",
    "DIRECT_DNS_BUSY",
    "DNS_BUFFER_LIMIT",
    "DNS_QUERY",
    "DNS_RESPONSE",
    "DNS_RESPONSE_LENGTH",
    "DNS_SNAPSHOT",
    "DNS_SNAPSHOT_FORMAT",
    "DNS_TIMEOUT",
    "DOMESTIC_DNS_UNAVAILABLE",
    "DOMESTIC_HOST_NOT_FOUND",
    "EMPTY_REPLY",
    "EXIT_EOF",
    "FRAME_HEADER",
    "FRAME_SIZE",
    "GEO_NOT_BINARY",
    "GEO_PARSE_FAILED",
    "GEO_PREPARATION_TIMEOUT",
    "H3_AUTH_FRAME",
    "HEALTH_DNS_MALFORMED",
    "HEALTH_TARGET",
    "HEALTH_TARGET_TIMEOUT",
    "HELPER_APPROVAL_REQUIRED",
    "HELPER_BUSY",
    "HELPER_COCOA",
    "HELPER_EXECUTABLE",
    "HELPER_LAUNCH_REJECTED",
    "HELPER_MISSING",
    "HELPER_NOT_AUTHORIZED",
    "HELPER_PEER",
    "HELPER_POSIX",
    "HELPER_RUNNING_CDHASH",
    "HELPER_RUNNING_SIGNATURE",
    "HELPER_SELF_CODE",
    "HELPER_SIGNATURE",
    "HELPER_SIZE",
    "HELPER_SOCKET",
    "HELPER_SOCKET_OWNER",
    "HELPER_SOURCE",
    "HELPER_STAGE",
    "HELPER_TRUSTED_SIGNATURE_REQUIRED",
    "HELPER_UNAVAILABLE",
    "HTTP_PROXY_CONNECT_REJECTED",
    "HTTP_PROXY_CONNECT_RESPONSE",
    "HTTP_PROXY_PEER_CHANGED",
    "HTTP_REDIRECT_REJECTED",
    "HTTP_RESPONSE",
    "HTTP_SIZE_LIMIT",
    "HY2_AUTH_BODY",
    "HY2_AUTH_HEADERS",
    "HY2_AUTH_REJECTED",
    "HY2_CONNECT_TIMEOUT",
    "HY2_DESTINATION_REJECTED",
    "HY2_HEADER_LIMIT",
    "HY2_NOT_AUTHENTICATED",
    "HY2_PROXY_REQUIRES_READY_CORE_SESSION",
    "HY2_SESSION_STATE",
    "HY2_TCP_TRUNCATED",
    "HY2_UDP_CLOSED",
    "HY2_UDP_UNAVAILABLE",
    "INVALID_PROFILE",
    "IPC_BUSY",
    "IPC_DISCONNECTED",
    "IPC_EOF",
    "IPC_IDENTITY",
    "IPC_LISTEN",
    "IPC_OPEN",
    "IPV6_EXIT_UNAVAILABLE",
    "IPV6_SERVICE_CREATE",
    "IPV6_SERVICE_REGISTER",
    "IP_VERSION",
    "JOURNAL_COMMIT",
    "JOURNAL_DIRECTORY",
    "JOURNAL_DIRECTORY_OWNER",
    "JOURNAL_FILE",
    "JOURNAL_OWNER",
    "JOURNAL_READ",
    "JOURNAL_REMOVE",
    "JOURNAL_SIZE",
    "JOURNAL_WRITE",
    "LEASE",
    "LEASE_SCHEMA",
    "LEASE_STATE",
    "LOCAL_FIXTURE_ONLY",
    "LOCAL_NETWORK_PERMISSION_REQUIRED",
    "LOCAL_PROXY_LISTEN",
    "LOCAL_PROXY_PORT",
    "LOCAL_STORAGE",
    "LOGIN_ITEM_PATH",
    "LOGIN_SESSION_MISSING",
    "MISSING_RECEIPT",
    "MIXED_RULES",
    "MTU",
    "NETWORK_RESTORE_PENDING",
    "NETWORK_SERVICES",
    "NETWORK_SERVICE_NOT_FOUND",
    "NEW_PEER_RECONNECT_REQUIRED",
    "NOTIFICATION_PAGE",
    "NO_ALTERNATIVE",
    "NO_PHYSICAL_NETWORK",
    "OPERATION_FAILED",
    "PACKET_SIZE",
    "PEER_DNS",
    "PEER_DNS_TIMEOUT",
    "PEER_GATEWAY",
    "PEER_PHYSICAL_ROUTE",
    "PEER_ROUTE",
    "PEER_ROUTES",
    "PEER_ROUTE_ADD",
    "PHYSICAL_DEFAULT_ROUTE",
    "PHYSICAL_INTERFACE_UNAVAILABLE",
    "PHYSICAL_PATH",
    "PHYSICAL_SCOPE_ADD_FAILED",
    "PHYSICAL_SCOPE_ALREADY_OWNED",
    "PHYSICAL_SCOPE_GATEWAY",
    "PHYSICAL_SCOPE_ROUTE",
    "PHYSICAL_SCOPE_ROUTES",
    "PHYSICAL_SCOPE_SUBNET",
    "PROBE_RESPONSE",
    "PROBE_TIMEOUT",
    "PROCESS_TIMEOUT",
    "PROCESS_USAGE_BATCH",
    "PROCESS_USAGE_DIRECTORY",
    "PROCESS_USAGE_OFFSET",
    "PROCESS_USAGE_OPEN",
    "PROCESS_USAGE_PREPARE",
    "PROCESS_USAGE_READ",
    "PROCESS_USAGE_ROW",
    "PROCESS_USAGE_SCALAR",
    "PROCESS_USAGE_SQL",
    "PROCESS_USAGE_WRITE",
    "PROXY_APPLY_TIMEOUT",
    "PROXY_CONFIGURATION_APPLY",
    "PROXY_CONFIGURATION_WRITE",
    "PROXY_LEASE",
    "PROXY_LEASE_ACTIVE",
    "PROXY_PATH_UNAVAILABLE",
    "PROXY_PATH_UNVERIFIED",
    "PROXY_PORT",
    "PROXY_PREFERENCES",
    "PROXY_PREFERENCES_BUSY",
    "PROXY_PREFERENCES_OPEN",
    "PROXY_PROTOCOL_CREATE",
    "PROXY_PROTOCOL_REMOVE",
    "PROXY_SERVICE",
    "PROXY_SERVICE_MISSING",
    "QUIC_CONNECT_FAILED",
    "REALITY_CERTIFICATE",
    "REALITY_CERT_KEY",
    "REALITY_READ_STATE",
    "REALITY_SERVER_AUTH",
    "REALITY_STREAM_CLOSED",
    "RECOVERY_JOURNAL_LIMIT",
    "REQUEST_FAILED",
    "RULE_CHANGE_RECONNECT",
    "RULE_DIGEST",
    "RUNTIME_PERSIST_FAILED",
    "SHARED_TRANSPORT_LOST",
    "START_STATE",
    "STREAM_CONNECT_FAILED",
    "STREAM_CONNECT_TIMEOUT",
    "STREAM_READ",
    "STREAM_READ_TIMEOUT",
    "STREAM_WRITE",
    "TCP_BUFFER_LIMIT",
    "TEMPORARY_EXIT_CHANGED",
    "TEMPORARY_GATEWAY_AUTH",
    "TEMPORARY_GATEWAY_REJECTED",
    "TEMPORARY_GATEWAY_UNAVAILABLE",
    "TEMPORARY_GATEWAY_UNREACHABLE",
    "TIMEOUT",
    "TLS_ALPS_SETTINGS",
    "TLS_BUFFER_LIMIT",
    "TLS_CCS",
    "TLS_CERTIFICATE_REJECTED",
    "TLS_CERTIFICATE_VERIFY",
    "TLS_CERT_CHAIN_LIMIT",
    "TLS_CERT_COMPRESSION_ALGORITHM",
    "TLS_CERT_COMPRESSION_DATA",
    "TLS_CERT_COMPRESSION_INIT",
    "TLS_CERT_COMPRESSION_SIZE",
    "TLS_CERT_CONTEXT",
    "TLS_CERT_MISSING",
    "TLS_CERT_SIZE",
    "TLS_CONNECT_FAILED",
    "TLS_CONNECT_TIMEOUT",
    "TLS_DUPLICATE_EXTENSION",
    "TLS_EXPECTED_HELLO",
    "TLS_FINISHED_MISSING",
    "TLS_FINISHED_VERIFY",
    "TLS_HANDSHAKE_LIMIT",
    "TLS_HANDSHAKE_ORDER",
    "TLS_HANDSHAKE_TYPE",
    "TLS_HELLO_BOUNDARY",
    "TLS_HELLO_LIMIT",
    "TLS_INNER_RECORD",
    "TLS_KEY_GROUP",
    "TLS_KEY_UPDATE",
    "TLS_PEER_ALERT",
    "TLS_POST_HANDSHAKE_BOUNDARY",
    "TLS_POST_HANDSHAKE_LIMIT",
    "TLS_POST_HANDSHAKE_TYPE",
    "TLS_RECORD",
    "TLS_RECORD_LIMIT",
    "TLS_RECORD_VERSION",
    "TLS_SEQUENCE_LIMIT",
    "TLS_SERVER_EXTENSION",
    "TLS_SERVER_HELLO",
    "TLS_SERVER_SELECTION",
    "TLS_SIGNATURE_SCHEME",
    "TLS_SUPPORTED_GROUPS",
    "TLS_TICKET_LIMIT",
    "TLS_TRAILING_BYTES",
    "TLS_TRANSCRIPT_LIMIT",
    "TLS_TRUNCATED",
    "TLS_TRUNCATED_STREAM",
    "TLS_UNOFFERED_CERT_COMPRESSION",
    "TLS_UNOFFERED_EXTENSION",
    "TLS_VERSION",
    "TLS_WRITE_QUEUE_LIMIT",
    "TUN_MODE_STATE",
    "TUN_SERVICE_REGISTER",
    "UNSUPPORTED_PROTOCOL",
    "UPDATE_APP_DID_NOT_EXIT",
    "UPDATE_APP_IDENTITY",
    "UPDATE_ARCHIVE_FILE",
    "UPDATE_ARCHIVE_HASH",
    "UPDATE_ARCHIVE_LOCATION",
    "UPDATE_ARCHIVE_OPEN",
    "UPDATE_ARCHIVE_SIZE",
    "UPDATE_ATOMIC_SWAP",
    "UPDATE_BUSY",
    "UPDATE_CHANGED",
    "UPDATE_COMMAND",
    "UPDATE_COMMIT",
    "UPDATE_COUNT",
    "UPDATE_DIRECTORY",
    "UPDATE_EXPIRED",
    "UPDATE_EXTRACT",
    "UPDATE_HASH",
    "UPDATE_HTTP",
    "UPDATE_IDENTITY",
    "UPDATE_INCOMPLETE",
    "UPDATE_INSTALL_LOCATION",
    "UPDATE_LENGTH",
    "UPDATE_LOCK",
    "UPDATE_PREPARATION_FAILED",
    "UPDATE_PREPARE",
    "UPDATE_PRODUCT",
    "UPDATE_PRODUCT_PATH",
    "UPDATE_REQUIRES_OWN_AUTHORIZATION",
    "UPDATE_SIGNATURE",
    "UPDATE_STAGE_OWNER",
    "UPDATE_SWAP_PATH",
    "UPDATE_TIMEOUT",
    "UPDATE_USER",
    "USAGE_PAGE_LIMIT",
    "USAGE_REPLY",
    "UTUN_FAMILY",
    "UTUN_FRAME",
    "UTUN_OPEN",
    "VISION_BUFFER_LIMIT",
    "VISION_COMMAND",
    "VISION_CONTENT_LIMIT",
    "VISION_DIRECT_READ_STATE",
    "VISION_DIRECT_WRITE_STATE",
    "VISION_IDENTITY",
    "VISION_TRUNCATED",
    "VLESS_BUFFER_LIMIT",
    "VLESS_NOT_READY",
    "VLESS_READ_STATE",
    "VLESS_RESPONSE_VERSION",
    "VLESS_VERSION",
    "VLESS_WRITE_LIMIT",
    "ZIP_BOUNDS",
    "ZIP_DIRECTORY",
    "ZIP_ENTRY",
    "ZIP_EXPANSION",
    "ZIP_EXTRA",
    "ZIP_LOCAL_HEADER",
    "ZIP_LOCAL_PATH",
    "ZIP_OVERLAP",
    "ZIP_PATH",
    "ZIP_PRODUCT",
    "ZIP_SIZE",
    "ZIP_SPECIAL_FILE",
    "ZIP_TRAILER",
    "ZIP_UNICODE_PATH",
    // the case labels of GuardError
    "UNTRUSTED_ORIGIN",
    "INVALID_HEALTH",
    "EXPIRED_HEALTH",
    "INVALID_CREDENTIALS",
    "SESSION_EXPIRED",
    "BUSY",
    "MISSING_RULES",
    "HEALTH_NOT_YET_VALID",
    "PROFILE_ORIGIN_MISMATCH",
};

// Code families that end in a decimal number.
constexpr std::string_view knownFamilies[] = {
    "CONNECT_POSIX_",
    "HTTP_",
    "GEO_HTTP_",
    "OSCODE_",
    "PROFILE_",
    "HELPER_POSIX_",
    "HELPER_COCOA_",
    "UTUN_READ_ERRNO_",
    "HELPER_RUNNING_VALIDITY_",
    "HELPER_RUNNING_INFO_",
};

constexpr std::string_view strippedPrefixes[] = {"CORE_OPERATION_FAILED_", "CORE_START_FAILED_"};

bool isTimeoutCode(std::string_view code) noexcept {
    constexpr std::string_view suffix = "_TIMEOUT";
    return code == "TIMEOUT" || (code.size() > suffix.size() && code.substr(code.size() - suffix.size()) == suffix);
}

bool isDecimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> wireLabel(std::string label) {
    if (!isWireCode(label)) return std::nullopt;
    return label;
}

TraceDomain domainOf(PlatformCause::Domain domain) noexcept {
    switch (domain) {
        case PlatformCause::Domain::posix:
            return TraceDomain::posix;
        case PlatformCause::Domain::tls:
            return TraceDomain::tls;
        case PlatformCause::Domain::url:
            return TraceDomain::url;
        case PlatformCause::Domain::dns:
            return TraceDomain::dns;
        case PlatformCause::Domain::osStatus:
            return TraceDomain::osStatus;
    }
    return TraceDomain::generic;
}

TraceOutcome outcomeOf(const TraceCause& cause, bool timeoutCode) noexcept {
    const bool timedOut = timeoutCode || (cause.domain == TraceDomain::posix && cause.number == darwinTimedOut) ||
                          (cause.domain == TraceDomain::url && cause.number == URLError::timedOut);
    return timedOut ? TraceOutcome::timeout : TraceOutcome::failed;
}

// A system error, by its category: POSIX numbers are reported in Darwin numbering, Asio's resolver categories
// as dns and its TLS categories as tls.
TraceCause causeOfErrorCode(bool systemCategory, const char* categoryName, int value) {
    if (systemCategory) return {TraceDomain::posix, platform::darwinErrno(value), std::nullopt};
    std::string_view category = categoryName;
    if (category == "asio.netdb" || category == "asio.addrinfo") return {TraceDomain::dns, value, std::nullopt};
    if (category.substr(0, 8) == "asio.ssl") return {TraceDomain::tls, value, std::nullopt};
    return {TraceDomain::generic, value, std::nullopt};
}

TraceClassification classifyGuardError(const GuardError& error) {
    TraceCause cause{TraceDomain::generic, std::nullopt, wireLabel(error.caseLabel())};
    if (const auto& platform = error.cause()) {
        cause.domain = domainOf(platform->domain);
        cause.number = platform->number;
    }
    return {outcomeOf(cause, error.is(GuardError::Kind::server) && isTimeoutCode(error.serverCode())), cause};
}

}  // namespace

TraceCause TraceCause::httpProxy(std::string_view http, std::string_view https) {
    auto isName = [](std::string_view text) {
        return std::find(proxyReadBackNames.begin(), proxyReadBackNames.end(), text) != proxyReadBackNames.end();
    };
    TraceCause cause{TraceDomain::httpProxy, std::nullopt, std::nullopt};
    if (isName(http) && isName(https)) cause.label = std::string(http) + "/" + std::string(https);
    return cause;
}

TraceClassification TraceCause::classify(const std::exception& error) noexcept {
    try {
        if (OperationFailure::isCancellation(error)) {
            return {TraceOutcome::cancelled, {TraceDomain::generic, std::nullopt, "CANCELLED"}};
        }
        if (dynamic_cast<const rt::TimeoutError*>(&error)) {
            return {TraceOutcome::timeout, {TraceDomain::generic, std::nullopt, "TIMEOUT"}};
        }
        if (const auto* guard = dynamic_cast<const GuardError*>(&error)) return classifyGuardError(*guard);
        if (const auto* url = dynamic_cast<const URLError*>(&error)) {
            TraceCause cause{TraceDomain::url, url->code, std::nullopt};
            return {outcomeOf(cause, false), cause};
        }
        if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
            const auto& code = system->code();
            const bool posix = code.category() == std::generic_category() || code.category() == std::system_category();
            TraceCause cause = causeOfErrorCode(posix, code.category().name(), code.value());
            return {outcomeOf(cause, false), cause};
        }
        if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
            const auto& code = system->code();
            const bool posix = code.category() == boost::system::generic_category() ||
                               code.category() == boost::system::system_category();
            TraceCause cause = causeOfErrorCode(posix, code.category().name(), code.value());
            return {outcomeOf(cause, false), cause};
        }
        if (const auto* coded = dynamic_cast<const TraceCodeProviding*>(&error)) {
            const std::string code = coded->traceCode();
            TraceCause cause{TraceDomain::generic, std::nullopt, wireLabel(code)};
            return {outcomeOf(cause, isTimeoutCode(code)), cause};
        }
        return {TraceOutcome::failed, {}};
    } catch (...) {
        // Only an allocation can fail above; a bare generic failure still says that the step failed.
        return {TraceOutcome::failed, {}};
    }
}

TraceClassification TraceCause::classify(const std::exception_ptr& error) noexcept {
    if (!error) return {TraceOutcome::failed, {}};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify(e);
    } catch (...) {
        return {TraceOutcome::failed, {}};
    }
}

std::optional<std::string> TraceCause::known(std::string_view code) {
    for (auto prefix : strippedPrefixes) {
        if (code.substr(0, prefix.size()) == prefix) {
            code.remove_prefix(prefix.size());
            break;
        }
    }
    if (std::find(std::begin(knownCodes), std::end(knownCodes), code) != std::end(knownCodes)) {
        return std::string(code);
    }
    for (auto family : knownFamilies) {
        if (code.size() > family.size() && code.substr(0, family.size()) == family &&
            isDecimal(code.substr(family.size()))) {
            return std::string(code);
        }
    }
    return std::nullopt;
}

std::string TraceCause::summary() const {
    std::string text(caseName(domain));
    if (number) text += " " + std::to_string(*number);
    if (label) {
        text += ' ';
        for (char c : *label) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                               c == '-' || c == '.' || c == '/';
            text += plain ? c : '_';
        }
    }
    return text;
}

}  // namespace tovek
