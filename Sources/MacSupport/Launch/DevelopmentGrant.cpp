#include "MacSupport/Launch/DevelopmentGrant.hpp"

#include <string>
#include <system_error>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace {

std::int64_t wholeSeconds(Date now) { return static_cast<std::int64_t>(now.unixSeconds()); }

}  // namespace

DevelopmentGrant::DevelopmentGrant(ByteView core, std::uint32_t uid, Date now)
    : ownerUID(uid),
      bytes(static_cast<std::int64_t>(core.size())),
      sha256(GeoBundle::digest(core)),
      issuedAt(wholeSeconds(now)),
      expiresAt(issuedAt + longestWindow) {}

void DevelopmentGrant::verify(ByteView manifest, ByteView signature, ByteView core, ByteView publicKey,
                              std::uint32_t uid, Date now) {
    const MacError badSignature = MacError::invalid(code::DEVELOPMENT_SIGNATURE);
    if (manifest.size() > manifestLimit || signature.size() != crypto::ed25519::signatureLength ||
        publicKey.size() != crypto::ed25519::publicKeyLength) {
        throw badSignature;
    }
    if (!crypto::ed25519::verify(publicKey, manifest, signature)) throw badSignature;
    const auto grant = json::decode<DevelopmentGrant>(toString(manifest));

    const std::int64_t seconds = wholeSeconds(now);
    const auto length = static_cast<std::int64_t>(core.size());
    // The window's length in unsigned arithmetic: exact whenever issuedAt < expiresAt, whatever their values.
    const std::uint64_t window =
        static_cast<std::uint64_t>(grant.expiresAt) - static_cast<std::uint64_t>(grant.issuedAt);
    const bool holds = grant.schema == 1 && uid != 0 && grant.ownerUID == uid && length == grant.bytes && length >= 1 &&
                       length <= coreLimit && GeoBundle::digest(core) == grant.sha256 &&
                       grant.issuedAt <= seconds + clockSkew && grant.expiresAt >= seconds &&
                       grant.issuedAt < grant.expiresAt && window <= static_cast<std::uint64_t>(longestWindow);
    if (!holds) throw MacError::invalid(code::DEVELOPMENT_GRANT);
}

bool DevelopmentGrant::installedCoreMatches(ByteView status, ByteView core) {
    if (status.size() > 128 || core.empty() || static_cast<std::int64_t>(core.size()) > coreLimit) return false;
    const std::string text = toString(status);
    if (!UnicodeText::isWellFormed(text)) return false;
    return text == "LOCAL_DEVELOPMENT_GRANT_ACTIVE " + GeoBundle::digest(core) + "\n";
}

std::optional<std::filesystem::path> DevelopmentGrant::bundleDirectory(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().parent_path() / "Resources" / "LocalDevelopment";
    std::error_code error;
    if (std::filesystem::exists(folder, error)) return folder;
    return std::nullopt;
}

}  // namespace tovek
