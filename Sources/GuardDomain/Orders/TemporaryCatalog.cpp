#include "GuardDomain/Orders/TemporaryCatalog.hpp"

#include <algorithm>
#include <map>

#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {

boost::json::value encodeJson(CatalogInteger integer) { return boost::json::value(integer.value); }

CatalogInteger decodeJson(const boost::json::value& value, json::Tag<CatalogInteger>) {
    // The parser keeps the number's form: only a literal without fraction or exponent that fits a signed 64-bit
    // integer arrives as int64 (2^63 comes as uint64, "2.0" and "1e2" as double).
    if (!value.is_int64()) {
        if (value.is_number()) throw json::DecodeError("expected a 64-bit integer, found " + json::serialize(value));
        throw json::DecodeError("expected an integer, found " + std::string(json::kindName(value)));
    }
    return CatalogInteger(value.get_int64());
}

std::string_view TemporaryCatalog::Operation::status() const noexcept {
    if (state == "SUBMITTED") return "交付中";
    if (state == "RESERVED") return "已受理";
    if (state == "DELIVERED") return "已交付";
    if (state == "REFUNDED") return "已退款";
    if (state == "REVIEW") return "已退款 · 交付待核查";
    return "待确认";
}

std::optional<Date> TemporaryCatalog::timestamp(std::string_view text) {
    return encoding::parseInternetDate(text,
                                       {.fraction = encoding::FractionalSeconds::required, .offsetWithoutColon = true});
}

std::optional<Date> TemporaryCatalog::Item::expiration() const { return timestamp(expiresAt); }

std::optional<Date> TemporaryCatalog::Item::issuedAt() const {
    if (id.size() != 25 || id.front() != 'c') return std::nullopt;
    std::string_view digits = std::string_view(id).substr(1, 8);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // At most eight base-36 digits: below 36^8 (about 2.8e12), far inside 64 bits.
    std::int64_t milliseconds = 0;
    for (char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        milliseconds = milliseconds * 36 + digit;
    }
    if (negative) milliseconds = -milliseconds;
    return Date::fromUnixSeconds(static_cast<double>(milliseconds) / 1000.0);
}

void TemporaryCatalog::clearExpired(Date now) {
    for (Item& lease : leases) {
        if (lease.state == "available" && lease.expiration().value_or(Date::distantPast()) <= now) {
            lease.state = "expired";
        }
        if (lease.state != "available") lease.connection.reset();
    }
}

namespace {

// The end minus one term, or none when the end does not parse or the term does not fit in seconds.
std::optional<Date> endMinusTerm(const TemporaryCatalog::Item& lease, std::optional<CatalogInteger> termHours) {
    auto end = lease.expiration();
    if (!end) return std::nullopt;
    std::int64_t seconds = 21600;
    if (termHours && __builtin_mul_overflow(termHours->value, std::int64_t{3600}, &seconds)) return std::nullopt;
    // Both sides are far inside a double's range, and the end is finite, so the difference is too.
    return end->adding(-static_cast<double>(seconds));
}

void keepEarliest(std::map<std::string, Date>& times, const std::string& id, Date time) {
    auto [entry, added] = times.emplace(id, time);
    if (!added && time < entry->second) entry->second = time;
}

}  // namespace

void TemporaryCatalog::orderByPurchase(const std::vector<Item>& previous) {
    std::map<std::string, Date> earlier;
    for (const Item& lease : previous) {
        if (lease.purchasedAt) keepEarliest(earlier, lease.id, *lease.purchasedAt);
    }
    std::map<std::string, Date> delivered;
    for (const Operation& operation : operations.value_or(std::vector<Operation>{})) {
        if (operation.state != "DELIVERED" || !operation.leaseId) continue;
        if (auto created = timestamp(operation.createdAt)) keepEarliest(delivered, *operation.leaseId, *created);
    }
    for (Item& lease : leases) {
        std::optional<Date> earliest;
        auto consider = [&](std::optional<Date> time) {
            if (time && (!earliest || *time < *earliest)) earliest = time;
        };
        if (auto found = earlier.find(lease.id); found != earlier.end()) consider(found->second);
        consider(lease.purchasedAt);
        if (auto found = delivered.find(lease.id); found != delivered.end()) consider(found->second);
        consider(lease.issuedAt());
        lease.purchasedAt = earliest ? earliest : endMinusTerm(lease, termHours);
    }
    std::stable_sort(leases.begin(), leases.end(), [](const Item& a, const Item& b) {
        const Date ta = a.purchasedAt.value_or(Date::distantPast());
        const Date tb = b.purchasedAt.value_or(Date::distantPast());
        if (ta != tb) return ta > tb;
        return a.id < b.id;
    });
}

}  // namespace tovek
