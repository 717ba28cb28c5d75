#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// The control API's account bootstrap: account, subscription and today's
// allowances. Byte amounts and the balance stay the decimal texts the service
// writes, so that no amount is rounded on the way. Only what a sign-in cannot
// do without is required; a missing allowance is shown as "—" instead of
// failing the sign-in. Routing lists and line members the service adds are
// ignored (unknown keys are skipped when decoding).
struct Bootstrap {
    struct Account {
        std::string email;
        // The balance in yuan as the service writes it.
        std::optional<std::string> serviceBalanceCny;
        friend bool operator==(const Account&, const Account&) = default;
    };
    struct Subscription {
        // The address of the line catalogue.
        std::string profileUrl;
        // Must be true: only managed subscriptions are supported.
        bool managed = false;
        // "ACTIVE" when usable.
        std::optional<std::string> status;
        // Changes whenever the catalogue behind profileUrl changes.
        std::optional<std::string> profileRevision;
        friend bool operator==(const Subscription&, const Subscription&) = default;
    };
    struct TodayTraffic {
        std::optional<std::string> usedBytes;
        friend bool operator==(const TodayTraffic&, const TodayTraffic&) = default;
    };
    struct FreeTraffic {
        std::optional<bool> enabled;
        std::optional<bool> eligible;
        std::optional<std::string> limitBytes;
        std::optional<std::string> usedBytes;
        std::optional<std::string> remainingBytes;
        std::optional<std::string> resetAt;
        friend bool operator==(const FreeTraffic&, const FreeTraffic&) = default;
    };

    // Must be 1.
    int apiVersion = 1;
    Account account;
    Subscription subscription;
    std::optional<TodayTraffic> todayTraffic;
    std::optional<FreeTraffic> freeTraffic;

    friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};
BOOST_DESCRIBE_STRUCT(Bootstrap::Account, (), (email, serviceBalanceCny))
BOOST_DESCRIBE_STRUCT(Bootstrap::Subscription, (), (profileUrl, managed, status, profileRevision))
BOOST_DESCRIBE_STRUCT(Bootstrap::TodayTraffic, (), (usedBytes))
BOOST_DESCRIBE_STRUCT(Bootstrap::FreeTraffic, (), (enabled, eligible, limitBytes, usedBytes, remainingBytes, resetAt))
BOOST_DESCRIBE_STRUCT(Bootstrap, (), (apiVersion, account, subscription, todayTraffic, freeTraffic))

// The store's cached copy of the account and its lines (vault record "account-snapshot").
struct AccountSnapshot {
    Bootstrap bootstrap;
    std::vector<NodeEndpoint> endpoints;

    static constexpr std::string_view vaultRecord = "account-snapshot";

    friend bool operator==(const AccountSnapshot&, const AccountSnapshot&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountSnapshot, (), (bootstrap, endpoints))

// The failure part of a control API reply.
struct APIError {
    std::string code;
    std::string message;
    friend bool operator==(const APIError&, const APIError&) = default;
};
BOOST_DESCRIBE_STRUCT(APIError, (), (code, message))

// The payload of a reply that carries none. It decodes from any JSON value and reads nothing, so the request
// pipeline decodes every envelope with it once, for the success flag and the error only, whatever "data" holds
// (a list for the tickets call).
struct EmptyReply {
    friend bool operator==(const EmptyReply&, const EmptyReply&) = default;
};
BOOST_DESCRIBE_STRUCT(EmptyReply, (), ())
inline EmptyReply decodeJson(const boost::json::value&, json::Tag<EmptyReply>) { return {}; }

// Every reply of the control API: {"success":..., "data":..., "error":{...}}.
// An absent or null "data" gives no payload.
template <typename T>
struct APIEnvelope {
    bool success = false;
    std::optional<T> data;
    std::optional<APIError> error;

    friend bool operator==(const APIEnvelope&, const APIEnvelope&) = default;
    BOOST_DESCRIBE_CLASS(APIEnvelope, (), (success, data, error), (), ())
};

}  // namespace tovek
