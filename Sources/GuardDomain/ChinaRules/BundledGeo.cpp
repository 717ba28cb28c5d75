#include "GuardDomain/ChinaRules/BundledGeo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek {

namespace {

constexpr std::string_view siteName = "geosite.dat";
constexpr std::string_view addressName = "geoip.dat";

// Whether something exists under the path (a dangling or any other symbolic link counts: it is refused later).
bool present(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::system_error(errno, std::generic_category(), "stat " + path.string());
}

[[noreturn]] void digestMismatch() { throw GuardError::server(code::GEO_BUNDLED_DIGEST); }

Bytes readShipped(const std::filesystem::path& folder, std::string_view name,
                  std::span<const BundledGeo::ShippedFile> table, const rulefile::Checkpoint& checkpoint) {
    const BundledGeo::ShippedFile* entry = nullptr;
    for (const auto& file : table) {
        if (file.name == name) entry = &file;
    }
    if (!entry || entry->size > rulefile::maxFileBytes) digestMismatch();
    Bytes bytes;
    try {
        bytes = files::readRegularFile(folder / std::string(name), static_cast<std::size_t>(entry->size), checkpoint);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_too_large) digestMismatch();
        throw;
    }
    if (bytes.size() != entry->size) digestMismatch();
    crypto::Hasher hasher(crypto::HashAlgorithm::sha256);
    constexpr std::size_t chunk = 4 * 1024 * 1024;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        hasher.update(ByteView(bytes).subspan(offset, std::min(chunk, bytes.size() - offset)));
        if (checkpoint) checkpoint();
    }
    if (hexString(hasher.finish()) != entry->sha256) digestMismatch();
    return bytes;
}

// The preparation; `beforeStore` runs after extraction, right before the bundle is written.
std::optional<GeoReceipt> prepareBundle(const std::optional<std::filesystem::path>& resources,
                                        const std::filesystem::path& directory, Date now,
                                        std::span<const BundledGeo::ShippedFile> table,
                                        const rulefile::Checkpoint& checkpoint,
                                        const std::function<void()>& beforeStore) {
    if (!resources) return std::nullopt;
    std::filesystem::path site = *resources / std::string(siteName);
    std::filesystem::path address = *resources / std::string(addressName);
    if (!present(site) || !present(address)) return std::nullopt;

    Bytes siteBytes = readShipped(*resources, siteName, table, checkpoint);
    Bytes addressBytes = readShipped(*resources, addressName, table, checkpoint);
    GeoBundle::Extraction extraction;
    try {
        extraction = GeoBundle::extraction(siteBytes, addressBytes, checkpoint);
    } catch (const rulefile::RuleFileError&) {
        throw GuardError::server(code::GEO_PARSE_FAILED);
    } catch (const GuardError&) {
        throw GuardError::server(code::GEO_PARSE_FAILED);
    }
    if (checkpoint) checkpoint();
    if (beforeStore) beforeStore();
    return GeoStorage::store(extraction.bundle, directory, now, extraction.dropped);
}

}  // namespace

std::optional<GeoReceipt> BundledGeo::prepareNow(const std::optional<std::filesystem::path>& resources,
                                                 const std::filesystem::path& directory, Date now,
                                                 std::span<const ShippedFile> table,
                                                 const rulefile::Checkpoint& checkpoint) {
    return prepareBundle(resources, directory, now, table, checkpoint, {});
}

rt::Awaitable<std::optional<GeoReceipt>> BundledGeo::prepare(std::optional<std::filesystem::path> resources,
                                                             std::filesystem::path directory, Date now) {
    return prepare(std::move(resources), std::move(directory), now, Options{});
}

rt::Awaitable<std::optional<GeoReceipt>> BundledGeo::prepare(std::optional<std::filesystem::path> resources,
                                                             std::filesystem::path directory, Date now,
                                                             Options options) {
    auto work = [resources = std::move(resources), directory = std::move(directory), now,
                 options](const rt::CancelFlag& flag) -> std::optional<GeoReceipt> {
        auto checkpoint = [&flag] { flag.throwIfCancelled(); };
        auto beforeStore = [&] {
            if (options.beforeStore) options.beforeStore(flag);
            flag.throwIfCancelled();
        };
        return prepareBundle(resources, directory, now, options.table, checkpoint, beforeStore);
    };
    // Named first: GCC 12 destroys temporaries that share a full-expression with co_await twice.
    auto blocking = rt::runBlocking(std::move(work));
    auto limited = rt::withTimeout(options.limit, std::move(blocking),
                                   [] { return GuardError::server(code::GEO_PREPARATION_TIMEOUT); });
    co_return co_await std::move(limited);
}

}  // namespace tovek
