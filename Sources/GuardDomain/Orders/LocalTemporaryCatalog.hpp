#pragma once

// The last temporary catalogue of one account, kept in the vault record "temporary-lease-catalog" as
// {"owner": <lower-cased e-mail>, "catalog": {...}}: the leases show before the service answers, a lease's purchase
// time survives from one listing to the next, and a usable lease's credentials are at hand. One record for the
// whole application: saving for one account replaces another's.
//
//     LocalTemporaryCatalog::save(catalog, "a@example.com", vault);
//     auto cached = LocalTemporaryCatalog::read("a@example.com", Date::now(), vault);   // none for another owner

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/Orders/TemporaryCatalog.hpp"

namespace tovek {

struct LocalTemporaryCatalog {
    static constexpr std::string_view vaultRecord = "temporary-lease-catalog";

    struct Envelope {
        std::string owner;
        TemporaryCatalog catalog;
    };

    // Writes the envelope, replacing any earlier record. Throws the encoder's or the vault's error.
    static void save(const TemporaryCatalog& catalog, const std::string& owner,
                     const std::optional<std::filesystem::path>& vault);
    // The owner's catalogue as of `now` (ended leases expired, credentials gone; written back once a lease lost
    // its credentials), ordered newest purchase first (not written back). None without a record or for another
    // owner (compared exactly). Throws the vault's error (AppCredentialError), json::DecodeError for a record
    // that is not an envelope, and the re-save's error; a record that fails stays as it is.
    static std::optional<TemporaryCatalog> read(const std::string& owner, Date now,
                                                const std::optional<std::filesystem::path>& vault);
};

BOOST_DESCRIBE_STRUCT(LocalTemporaryCatalog::Envelope, (), (owner, catalog))

}  // namespace tovek
