#pragma once

// Why one gateway probe failed, reduced to one of fourteen kinds, and the error of a discovery in which every
// probe failed. Both are thrown as values; their user text is the Chinese localized description.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace tovek {

class EntranceFailure : public std::exception {
public:
    // Declaration order is the enumeration's; see sortPosition() for the order of importance.
    enum class Kind {
        timeout,          // the request timed out, or discovery's deadline passed
        offline,          // the machine has no network or may not use it
        dns,              // the gateway's host name did not resolve
        connectionLost,   // the connection broke off
        connection,       // no connection could be made
        tls,              // the secure connection or a certificate check failed
        http,             // the gateway answered with a status other than 200 (payload: the status)
        invalidResponse,  // the answer was not a usable health document
        identity,         // the host is not of the contract form, or the answer belongs to another host
        signature,        // the document's key, nonce or signature did not verify
        expired,          // the document or the signed time has expired
        clock,            // the document is not yet valid
        rollback,         // the document's generation lies below the recorded floor
        unavailable,      // anything else
    };

    EntranceFailure(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a kind is a failure
    static EntranceFailure http(std::int64_t status) noexcept { return EntranceFailure(Kind::http, status); }

    Kind kind() const noexcept { return kind_; }
    // The HTTP status of `http`; 0 for every other kind.
    std::int64_t status() const noexcept { return status_; }

    // The kind of any error: the table of the gateway failure kinds (GuardError cases, JSON decoding errors, URL
    // errors by code). Cancellations are sorted out before this is asked and classify as `unavailable`.
    static EntranceFailure classify(const std::exception_ptr& error) noexcept;
    static EntranceFailure classify(const std::exception& error) noexcept;

    // Lower is more important: signature, identity, tls, clock, expired, rollback, invalidResponse, http, offline,
    // dns, connectionLost, connection, timeout, unavailable.
    int sortPosition() const noexcept;
    // Whether a retry or a later sync may succeed: every kind of the network, `tls`, `expired`, `unavailable`,
    // and `http` with 408 or a status of 500 or more.
    bool isTransient() const noexcept;

    std::string localizedDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const EntranceFailure& a, const EntranceFailure& b) noexcept {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }
    // Sort position, then status.
    friend bool operator<(const EntranceFailure& a, const EntranceFailure& b) noexcept;

private:
    EntranceFailure(Kind kind, std::int64_t status) noexcept : kind_(kind), status_(status) {}
    Kind kind_ = Kind::unavailable;
    std::int64_t status_ = 0;
};

// No gateway could be used: the distinct failure kinds of the discovery, most important first.
class EntranceDiscoveryFailure : public std::exception {
public:
    // Takes the failures in the order they arrived: an empty list becomes [unavailable], duplicates go, the rest
    // is sorted by importance (two `http` kinds by status).
    explicit EntranceDiscoveryFailure(std::vector<EntranceFailure> failures);

    const std::vector<EntranceFailure>& failures() const noexcept { return failures_; }
    // True when at least one kind is transient.
    bool isTransient() const noexcept;

    // One failure: its text. Otherwise a header line and the texts of the first six, with a closing sentence when
    // there are seven or more.
    std::string localizedDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const EntranceDiscoveryFailure& a, const EntranceDiscoveryFailure& b) noexcept {
        return a.failures_ == b.failures_;
    }

private:
    std::vector<EntranceFailure> failures_;
    std::string description_;
};

}  // namespace tovek
