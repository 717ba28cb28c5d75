#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// Names a stored rule bundle. Its JSON (sorted keys) is kept in the user default "guard-geo".
struct GeoReceipt {
    std::string id;             // SHA-256 of the stored bundle bytes, 64 lower-case hexadecimal characters
    std::int64_t domains = 0;   // number of domain entries of the bundle
    std::int64_t prefixes = 0;  // number of address prefixes of the bundle
    Date preparedAt;
    // Entries of the rule files' "cn" lists that the bundle left out because the matcher refuses them. Receipts
    // written before it was counted read as 0.
    std::int64_t dropped = 0;

    friend bool operator==(const GeoReceipt&, const GeoReceipt&) = default;

    // Compact JSON with sorted keys. Throws json::EncodeError.
    Bytes encoded() const;
    // Throws json::DecodeError.
    static GeoReceipt decoded(ByteView bytes);
};

BOOST_DESCRIBE_STRUCT(GeoReceipt, (), (id, domains, prefixes, preparedAt, dropped))
TOVEK_JSON_DEFAULTED(GeoReceipt, dropped)

// Where rule bundles live in the storage directory, and whether a stored one can be used again.
struct GeoStorage {
    // "<directory>/geo-<id>.json". Touches no file. Throws GuardError::invalidProfile unless `id` is exactly 64
    // characters of 0–9 and a–f (bundle ids are lower case; an upper-case id would name another file).
    static std::filesystem::path file(std::string_view id, const std::filesystem::path& directory);

    // The stored bundle bytes named by `id`, when the file is a regular file (not a symbolic link) of at most
    // GeoBundle::maxStoredBytes whose digest is `id`; absent otherwise (including an invalid id). Never throws.
    static std::optional<Bytes> verifiedBundle(std::string_view id, const std::filesystem::path& directory) noexcept;

    // The receipt decoded from `stored` when its bundle file verifies against its id, decodes, holds the counts
    // the receipt states and builds a ChinaRules matcher; absent in every other case. Reads and hashes the whole
    // file and builds the matcher: slow, call it off the main thread. Never throws.
    static std::optional<GeoReceipt> reusableReceipt(std::optional<ByteView> stored,
                                                     const std::filesystem::path& directory) noexcept;

    // Stores a bundle the way every bundle is stored: encoded with sorted keys (more than
    // GeoBundle::maxStoredBytes gives GuardError::invalidProfile), named by its digest, written atomically with
    // mode 0600. Returns its receipt, prepared at `now`, with `dropped` entries left out by the extraction.
    // File-system failures are thrown as std::system_error.
    //
    // Bundle files are meant to be left out of backups (they can be rebuilt); Linux has no per-file backup flag,
    // so nothing is marked here.
    static GeoReceipt store(const GeoBundle& bundle, const std::filesystem::path& directory, Date now,
                            std::int64_t dropped = 0);
};

}  // namespace tovek
