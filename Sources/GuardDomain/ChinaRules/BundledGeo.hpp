#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The rule bundle built from the rule files shipped with the application (the "geo" folder of its resources),
// used when no stored bundle can be reused, so that a first connection needs no download.
struct BundledGeo {
    // A shipped rule file as the build recorded it: its exact size (also its size limit) and SHA-256.
    struct ShippedFile {
        std::string_view name;  // "geosite.dat" or "geoip.dat"
        std::uint64_t size = 0;
        std::string_view sha256;  // lower-case hexadecimal
    };

    // The table recorded when the application was built (empty when it ships no rule files).
    static std::span<const ShippedFile> shippedFiles() noexcept;

    static constexpr std::chrono::seconds timeLimit{30};

    // Nothing when `resources` is absent or either file is missing in it. Otherwise checks both files against
    // the shipped-file table (GuardError::server "GEO_BUNDLED_DIGEST" on a size or digest mismatch or a file the
    // table does not know), extracts the bundle ("GEO_PARSE_FAILED" when that fails), stores it like a downloaded
    // bundle (GeoStorage::store) and returns its receipt. The work runs on the worker pool, off the caller's
    // executor, and is limited to 30 seconds ("GEO_PREPARATION_TIMEOUT"); a cancelled caller ends it too. Does
    // not write "guard-geo"; the caller does.
    static rt::Awaitable<std::optional<GeoReceipt>> prepare(std::optional<std::filesystem::path> resources,
                                                            std::filesystem::path directory, Date now);

    // The same with another table, limit or a hook run just before the bundle is stored (tests).
    struct Options {
        std::span<const ShippedFile> table = shippedFiles();
        rt::Duration limit = timeLimit;
        std::function<void(const rt::CancelFlag&)> beforeStore;
    };
    static rt::Awaitable<std::optional<GeoReceipt>> prepare(std::optional<std::filesystem::path> resources,
                                                            std::filesystem::path directory, Date now, Options options);

    // The synchronous work of prepare, without the time limit; `checkpoint` is called between steps and during
    // long reads (it may throw to stop the work).
    static std::optional<GeoReceipt> prepareNow(const std::optional<std::filesystem::path>& resources,
                                                const std::filesystem::path& directory, Date now,
                                                std::span<const ShippedFile> table,
                                                const rulefile::Checkpoint& checkpoint = {});
};

}  // namespace tovek
