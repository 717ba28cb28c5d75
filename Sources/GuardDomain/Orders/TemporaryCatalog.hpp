#pragma once

// The account's temporary exits as the control API reports them ("data" of GET /api/client/v1/temporary-proxies):
// the regions on sale, the price and term, the balance, the recent orders and the leased exits with their HTTP
// CONNECT credentials. The same record is what the local cache keeps per account (LocalTemporaryCatalog).
//
//     auto catalog = json::decode<TemporaryCatalog>(text);   // json::DecodeError for a field of the wrong kind
//     catalog.orderByPurchase(cached ? cached->leases : std::vector<TemporaryCatalog::Item>{});
//     catalog.clearExpired(Date::now());
//
// Integers are only JSON integers in the signed 64-bit range: the service writes them so, and a fraction, an
// exponent or a larger number is a record we do not understand rather than a number to round. Text times use
// one parser (timestamp) for every field that carries one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "Platform/Encoding/Date.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// A 64-bit signed JSON integer: "12" and "-3" decode; "2.0", "1e2", 2^63 and any other kind fail.
struct CatalogInteger {
    std::int64_t value = 0;
    constexpr CatalogInteger() noexcept = default;
    constexpr CatalogInteger(std::int64_t value) noexcept : value(value) {}
    constexpr operator std::int64_t() const noexcept { return value; }
    friend constexpr bool operator==(CatalogInteger, CatalogInteger) noexcept = default;
};

boost::json::value encodeJson(CatalogInteger integer);
CatalogInteger decodeJson(const boost::json::value& value, json::Tag<CatalogInteger>);

struct TemporaryCatalog {
    struct Region {
        std::string code;
        std::string name;
        friend bool operator==(const Region&, const Region&) = default;
    };

    // One exit of an order: an order of several exits gives one record per exit.
    struct Operation {
        std::string id;
        std::string state;  // SUBMITTED, RESERVED, DELIVERED, REFUNDED, REVIEW; compared exactly
        std::string createdAt;
        CatalogInteger quantity;
        CatalogInteger item;  // this record's exit within its order, from 0
        std::optional<std::string> leaseId;

        // The Chinese label of the state ("待确认" for a state we do not know).
        std::string_view status() const noexcept;
        friend bool operator==(const Operation&, const Operation&) = default;
    };

    struct Connection {
        std::string host;
        std::optional<std::string> connectionHost;  // the numeric address to reach `host` at, not resolving it
        CatalogInteger port;
        std::string username;
        std::string password;
        friend bool operator==(const Connection&, const Connection&) = default;
    };

    // One leased exit.
    struct Item {
        std::string id;
        std::optional<std::string> exitIp;
        std::string region;
        std::string state;  // "available" is usable; "offline", "expired" and whatever else the service says are not
        std::string expiresAt;
        std::optional<Connection> connection;
        // Filled here (orderByPurchase), kept in the cache: seconds since 2001-01-01, a JSON number.
        std::optional<Date> purchasedAt;

        // The lease's end, none when "expiresAt" does not parse.
        std::optional<Date> expiration() const;
        // The issue time a lease id of the form "c" + 8 base-36 digits of Unix milliseconds + 16 more carries.
        std::optional<Date> issuedAt() const;
        friend bool operator==(const Item&, const Item&) = default;
    };

    std::optional<std::vector<Region>> purchaseRegions;
    std::optional<std::vector<Operation>> operations;
    std::optional<CatalogInteger> unitPriceFen;
    std::optional<CatalogInteger> termHours;
    std::string balanceCny;
    bool supplyConfigured = false;
    std::vector<Item> leases;

    // The one reading of the service's text times ("expiresAt", "createdAt", a renewed lease's end):
    // "2026-03-01T08:30:00.000Z" with fractional seconds required, "Z" or a numeric offset written with or without
    // its colon ("+0800", "+08:00"). Anything else gives none.
    static std::optional<Date> timestamp(std::string_view text);

    // Marks "available" leases whose end is not after `now` (or does not parse) "expired", then takes the
    // credentials from every lease that is not "available". Keeps every lease and the order.
    void clearExpired(Date now);
    // Gives every lease its earliest known purchase time (an earlier copy's, its own, its delivery, its id's issue
    // time, else its end minus one term) and orders the leases newest purchase first, ties by id.
    void orderByPurchase(const std::vector<Item>& previous);

    friend bool operator==(const TemporaryCatalog&, const TemporaryCatalog&) = default;
};

BOOST_DESCRIBE_STRUCT(TemporaryCatalog::Region, (), (code, name))
BOOST_DESCRIBE_STRUCT(TemporaryCatalog::Operation, (), (id, state, createdAt, quantity, item, leaseId))
BOOST_DESCRIBE_STRUCT(TemporaryCatalog::Connection, (), (host, connectionHost, port, username, password))
BOOST_DESCRIBE_STRUCT(TemporaryCatalog::Item, (), (id, exitIp, region, state, expiresAt, connection, purchasedAt))
BOOST_DESCRIBE_STRUCT(TemporaryCatalog, (),
                      (purchaseRegions, operations, unitPriceFen, termHours, balanceCny, supplyConfigured, leases))

}  // namespace tovek
