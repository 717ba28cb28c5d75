#include "GuardDomain/Trace/TraceCause.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "GuardDomain/Errors/CodeRegistry.hpp"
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
            return {TraceOutcome::cancelled, {TraceDomain::generic, std::nullopt, std::string(code::CANCELLED)}};
        }
        if (dynamic_cast<const rt::TimeoutError*>(&error)) {
            return {TraceOutcome::timeout, {TraceDomain::generic, std::nullopt, std::string(code::TIMEOUT)}};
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
    for (const code::List& list : code::lists()) {
        for (const code::Listed& listed : list.codes) {
            const bool found = listed.family ? code.size() > listed.name.size() &&
                                                   code.substr(0, listed.name.size()) == listed.name &&
                                                   isDecimal(code.substr(listed.name.size()))
                                             : code == listed.name;
            if (found) return std::string(code);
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
