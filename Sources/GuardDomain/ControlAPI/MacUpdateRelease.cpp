/*
 * Decides whether a macOS update manifest may be acted on. verify() goes from cheap to costly: it
 * matches the identity fields and download address, then the time window, then the Ed25519
 * signature over the text that canonical() rebuilds from the same fields. The address helpers
 * share portOf(), so the check of the download address and the origin placed in the signed text
 * treat ports alike. The caller supplies the time and the ABI.
 */
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"

#include <algorithm>
#include <regex>

#include <boost/url/parse.hpp>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/CanonicalText.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isVersion(const std::string& text) {
    // Compiled once, on first use. "1.4.0" matches, while "1.4" and "1.4.0-beta" do not.
    static const std::regex pattern("^[0-9]+\\.[0-9]+\\.[0-9]+$");
    return std::regex_match(text, pattern);
}

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The port as the platform's URL reports it: absent when none is written (or an empty one).
std::optional<std::uint64_t> portOf(const boost::urls::url_view& url) {
    if (!url.has_port() || url.port().empty()) return std::nullopt;
    // Boost.URL reports 0 for a port number that does not fit 16 bits. A written 70000 therefore
    // becomes UINT64_MAX, which can never equal 443, instead of passing for port 0.
    return url.port_number() == 0 && url.port() != "0" ? std::optional<std::uint64_t>(UINT64_MAX)
                                                       : std::optional<std::uint64_t>(url.port_number());
}

bool downloadAddressIsValid(const MacUpdateRelease& release, std::string_view abi) {
    auto parsed = boost::urls::parse_uri(release.url);
    if (!parsed) return false;
    const auto& url = *parsed;
    if (url.scheme() != "https") return false;
    if (auto port = portOf(url); port && *port != 443) return false;
    if (url.has_userinfo() || url.has_fragment()) return false;
    if (url.host().empty() || !EntranceTrust::isContractHost(url.host())) return false;
    if (url.path() != MacUpdateRelease::downloadPath) return false;
    // The raw query must match exactly: code 42 and ABI "arm64" allow only "v=42&abi=arm64".
    // Another order, an extra parameter or percent-encoding is refused.
    return url.has_query() &&
           url.encoded_query() == "v=" + std::to_string(release.versionCode) + "&abi=" + std::string(abi);
}

// Never returns, so code after a refused check may rely on that check, as verify() does when it
// dereferences the decoded signature.
[[noreturn]] void refuse(std::string_view code) { throw GuardError::server(code); }

}  // namespace

std::optional<std::string> urlOrigin(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->scheme().empty() || parsed->host().empty()) return std::nullopt;
    std::string origin = std::string(parsed->scheme()) + "://" + parsed->host();
    if (auto port = portOf(*parsed); port && *port != 443) origin += ":" + std::string(parsed->port());
    return origin;
}

Bytes MacUpdateRelease::canonical() const {
    auto origin = urlOrigin(url);
    if (!origin) throw GuardError::invalidProfile();
    // Covers each field except the signature itself, plus the contract constant and the derived
    // origin. The member names are part of the signed bytes, so renaming one here makes existing
    // signatures fail.
    canonical::ObjectWriter writer;
    writer.string("contract", contract)
        .string("platform", platform)
        .strings("channels", channels)
        .strings("abis", abis)
        .string("version", version)
        .number("versionCode", versionCode)
        .strings("versionChannel", versionChannel)
        .string("fileName", fileName)
        .string("sha256", sha256)
        .number("expectedBytes", expectedBytes)
        .string("downloadUrl", url)
        .string("downloadOrigin", *origin)
        .boolean("force", force)
        .string("publishedAt", publishedAt)
        .string("issuedAt", issuedAt)
        .string("expiresAt", expiresAt)
        .string("keyId", keyID)
        .string("bundleId", bundleID);
    return writer.bytes();
}

void MacUpdateRelease::verify(Date now, std::string_view abi, const std::optional<Bytes>& key) const {
    if (platform != "macos" || bundleID != MacBuild::bundleID || keyID != EntranceTrust::keyID ||
        !contains(channels, "*") || versionChannel != std::vector<std::string>{"native"} || !contains(abis, abi) ||
        !isVersion(version) || versionCode < 1 || expectedBytes < 1024 || expectedBytes > 1'073'741'824 ||
        !isLowerHex64(sha256) || fileName != "TovekMac-" + version + "-native-" + std::string(abi) + ".zip" ||
        !downloadAddressIsValid(*this, abi)) {
        refuse(code::UPDATE_IDENTITY);
    }
    auto issued = encoding::parseInternetDate(issuedAt);
    auto expires = encoding::parseInternetDate(expiresAt);
    // The missing-timestamp tests come first because the later ones dereference both values. At
    // 12:00:00, an issue time of 12:01:00 passes and 12:01:01 does not. An expiry equal to now is
    // refused, and a window of exactly 600 s passes.
    if (!issued || !expires || *issued > now.adding(60) || !(*expires > now) || !(*expires > *issued) ||
        expires->secondsSince(*issued) > 600) {
        refuse(code::UPDATE_EXPIRED);
    }
    Bytes publicKey = key ? *key : EntranceTrust::decode64(EntranceTrust::publicKey).value_or(Bytes{});
    // Checked before the signature is decoded, so that a bad key surfaces as a key error and not
    // as UPDATE_SIGNATURE.
    crypto::ed25519::checkPublicKey(publicKey);
    auto decoded = EntranceTrust::decode64(signature);
    if (!decoded) refuse(code::UPDATE_SIGNATURE);
    // canonical() can throw for an address without an origin, but the address check above has
    // already required an https scheme and a host.
    Bytes text = canonical();
    if (!crypto::ed25519::verify(publicKey, text, *decoded)) refuse(code::UPDATE_SIGNATURE);
}

// Compares the numeric code, not the version text; an equal code is not newer.
bool MacUpdateRelease::isNewer() const noexcept { return versionCode > MacBuild::code; }

}  // namespace tovek
