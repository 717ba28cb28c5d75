#include "GuardDomain/ChinaRules/GeoStorage.hpp"

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek {

namespace {

constexpr std::size_t maxReceiptBytes = 65'536;

bool isBundleId(std::string_view id) noexcept {
    if (id.size() != 64) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string_view asText(ByteView bytes) noexcept { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

Bytes GeoReceipt::encoded() const { return toBytes(sortedJson(json::toValue(*this))); }

GeoReceipt GeoReceipt::decoded(ByteView bytes) {
    return json::decode<GeoReceipt>(asText(bytes), json::DecodeLimits{.maxBytes = maxReceiptBytes});
}

std::filesystem::path GeoStorage::file(std::string_view id, const std::filesystem::path& directory) {
    if (!isBundleId(id)) {
        throw GuardError::invalidProfile();
    }
    return directory / ("geo-" + std::string(id) + ".json");
}

std::optional<Bytes> GeoStorage::verifiedBundle(std::string_view id, const std::filesystem::path& directory) noexcept {
    try {
        if (!isBundleId(id)) return std::nullopt;
        Bytes bytes = files::readRegularFile(file(id, directory), GeoBundle::maxStoredBytes);
        if (GeoBundle::digest(bytes) != id) return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<GeoReceipt> GeoStorage::reusableReceipt(std::optional<ByteView> stored,
                                                      const std::filesystem::path& directory) noexcept {
    try {
        if (!stored) return std::nullopt;
        GeoReceipt receipt = GeoReceipt::decoded(*stored);
        auto bytes = verifiedBundle(receipt.id, directory);
        if (!bytes) return std::nullopt;
        GeoBundle bundle = GeoBundle::decoded(*bytes);
        if (receipt.domains != static_cast<std::int64_t>(bundle.domains.size()) ||
            receipt.prefixes != static_cast<std::int64_t>(bundle.prefixes.size())) {
            return std::nullopt;
        }
        ChinaRules rules(bundle);
        return receipt;
    } catch (...) {
        return std::nullopt;
    }
}

GeoReceipt GeoStorage::store(const GeoBundle& bundle, const std::filesystem::path& directory, Date now,
                             std::int64_t dropped) {
    Bytes bytes = bundle.encoded();
    if (bytes.size() > GeoBundle::maxStoredBytes) {
        throw GuardError::invalidProfile();
    }
    std::string id = GeoBundle::digest(bytes);
    files::writeFileAtomically(file(id, directory), bytes);
    return GeoReceipt{id, static_cast<std::int64_t>(bundle.domains.size()),
                      static_cast<std::int64_t>(bundle.prefixes.size()), now, dropped};
}

}  // namespace tovek
