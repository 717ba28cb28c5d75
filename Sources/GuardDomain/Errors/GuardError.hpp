#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tovek {

// The platform failure behind a GuardError, kept beside its wire code so that
// the health policy and the exit test can still classify a failure ("a POSIX
// error 51", "a TLS failure") after the stream layer turned it into a code.
// Numbers in the posix domain are Darwin numbers (see Platform/Errors/DarwinErrno).
struct PlatformCause {
    enum class Domain { posix, tls, url, dns, osStatus };
    Domain domain;
    std::int64_t number;
    friend bool operator==(const PlatformCause&, const PlatformCause&) = default;
};

// The domain error of the system: thrown as a value and caught by its case.
// The declaration order of the cases is part of the wire format: a case's
// position is its bridged numeric code (failureCode "OSCODE_n").
class GuardError : public std::exception {
public:
    enum class Kind : int {
        unsupportedProtocol = 0,  // payload: the feature text
        server = 1,               // payload: an upper-case code, or a Chinese message
        untrustedOrigin = 2,
        invalidHealth = 3,
        expiredHealth = 4,
        rollback = 5,
        invalidProfile = 6,
        invalidCredentials = 7,
        sessionExpired = 8,
        busy = 9,
        missingRules = 10,
        healthNotYetValid = 11,
        profileOriginMismatch = 12,
    };

    static GuardError unsupportedProtocol(std::string feature) {
        return {Kind::unsupportedProtocol, std::move(feature)};
    }
    static GuardError server(std::string_view code) { return {Kind::server, std::string(code)}; }
    static GuardError server(std::string_view code, PlatformCause cause) {
        GuardError e{Kind::server, std::string(code)};
        e.cause_ = cause;
        return e;
    }
    static GuardError untrustedOrigin() { return GuardError(Kind::untrustedOrigin); }
    static GuardError invalidHealth() { return GuardError(Kind::invalidHealth); }
    static GuardError expiredHealth() { return GuardError(Kind::expiredHealth); }
    static GuardError rollback() { return GuardError(Kind::rollback); }
    static GuardError invalidProfile() { return GuardError(Kind::invalidProfile); }
    static GuardError invalidCredentials() { return GuardError(Kind::invalidCredentials); }
    static GuardError sessionExpired() { return GuardError(Kind::sessionExpired); }
    static GuardError busy() { return GuardError(Kind::busy); }
    static GuardError missingRules() { return GuardError(Kind::missingRules); }
    static GuardError healthNotYetValid() { return GuardError(Kind::healthNotYetValid); }
    static GuardError profileOriginMismatch() { return GuardError(Kind::profileOriginMismatch); }

    // A plain case (one that carries no payload).
    explicit GuardError(Kind kind);

    Kind kind() const noexcept { return kind_; }
    bool is(Kind kind) const noexcept { return kind_ == kind; }
    // The feature text of unsupportedProtocol or the code/message of server; empty otherwise.
    const std::string& payload() const noexcept { return payload_; }
    // The server code; empty for every other case.
    std::string_view serverCode() const noexcept { return kind_ == Kind::server ? std::string_view(payload_) : ""; }
    const std::optional<PlatformCause>& cause() const noexcept { return cause_; }

    // The case's position in the declaration order.
    int bridgedCode() const noexcept { return static_cast<int>(kind_); }

    // The single upper-case code under which the error leaves the core:
    // "INVALID_PROFILE", "UNSUPPORTED_PROTOCOL", the server code when it is a
    // code (else "OPERATION_FAILED"), and "OSCODE_" + position for the plain cases.
    std::string failureCode() const;

    // The case name in upper snake case ("SESSION_EXPIRED"); for server, its code as failureCode gives it.
    std::string caseLabel() const;

    // The case name as declared ("sessionExpired").
    static std::string_view caseName(Kind kind) noexcept;

    // The Chinese text the user sees.
    std::string localizedDescription() const;

    const char* what() const noexcept override { return what_.c_str(); }

    // Equal when case and payload are equal; the platform cause is detail, not identity.
    friend bool operator==(const GuardError& a, const GuardError& b) noexcept {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    GuardError(Kind kind, std::string payload);

    Kind kind_;
    std::string payload_;
    std::optional<PlatformCause> cause_;
    std::string what_;
};

// True when text is a code that may travel on the wire: ^[A-Z0-9_]{1,96}$.
bool isWireCode(std::string_view text) noexcept;

// An error that names its own upper-case code in traces and failure codes.
class TraceCodeProviding {
public:
    virtual ~TraceCodeProviding() = default;
    virtual std::string traceCode() const = 0;
};

}  // namespace tovek
