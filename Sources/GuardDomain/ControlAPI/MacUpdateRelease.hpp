#pragma once

// A signed release manifest: one archive for one processor ABI. Nothing in it is used before verify() has
// accepted it, and every step that acts on it (prompt, download, install) verifies it again. The JSON form (snake
// case keys) travels to the core in the install request; the signature covers a canonical text with its own
// camel-case member names, rebuilt here by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// Fields are declared in the order the JSON form writes them.
struct MacUpdateRelease {
    std::string platform;               // "macos"
    std::vector<std::string> channels;  // must contain "*"
    std::vector<std::string> abis;      // must contain the running ABI
    std::string version;                // "^[0-9]+\.[0-9]+\.[0-9]+$"
    std::string sha256;                 // 64 lower-case hexadecimal characters
    std::string url;                    // https://<contract host>/api/client/v1/macos/releases/download?v=…&abi=…
    bool force = false;                 // the service's forced-update flag
    std::string signature;              // Ed25519, base64url
    std::int64_t versionCode = 0;       // at least 1
    std::vector<std::string> versionChannel;  // exactly ["native"]
    std::string fileName;                     // "TovekMac-<version>-native-<abi>.zip"
    std::int64_t expectedBytes = 0;           // 1,024 to 1,073,741,824
    std::string publishedAt;                  // signed, not otherwise checked
    std::string issuedAt;                     // internet date-time with fractional seconds
    std::string expiresAt;
    std::string keyID;     // must be EntranceTrust::keyID
    std::string bundleID;  // "com.tovekvpn.native.mac"

    static constexpr std::string_view contract = "tvring-macos-native-update-v1";
    static constexpr std::string_view downloadPath = "/api/client/v1/macos/releases/download";

    // Checks, in order, with the code of the first failure as GuardError server: "UPDATE_IDENTITY" (product,
    // bundle, key id, channels, ABI, version, code, size, digest, file name, download address), "UPDATE_EXPIRED"
    // (timestamps, issued more than 60 s after now, expired, a window not in (0, 600 s]), the crypto layer's
    // CryptoError for an invalid key, "UPDATE_SIGNATURE". `key` absent: the built-in key. Pure.
    void verify(Date now, std::string_view abi, const std::optional<Bytes>& key = std::nullopt) const;

    // The signed text's UTF-8 bytes. Throws GuardError invalidProfile when `url` does not parse with a scheme
    // and a host.
    Bytes canonical() const;

    // Whether the release is newer than the running build (MacBuild::code).
    bool isNewer() const noexcept;
};
BOOST_DESCRIBE_STRUCT(MacUpdateRelease, (),
                      (platform, channels, abis, version, sha256, url, force, signature, versionCode, versionChannel,
                       fileName, expectedBytes, publishedAt, issuedAt, expiresAt, keyID, bundleID))
TOVEK_JSON_KEYS(MacUpdateRelease, versionCode = "version_code", versionChannel = "version_channel",
                fileName = "file_name", expectedBytes = "expected_bytes", publishedAt = "published_at",
                issuedAt = "issued_at", expiresAt = "expires_at", keyID = "key_id", bundleID = "bundle_id")

// The scheme, "://", the host and, only for a port other than 443, ":" and the port. Absent without a scheme or
// a host, or when the text is no URL.
std::optional<std::string> urlOrigin(std::string_view url);

struct UpdatePromptPolicy {
    // A manual check always prompts; an automatic one once `now` has reached `snoozedUntil`.
    static bool mayPrompt(bool manual, Date snoozedUntil, Date now) noexcept { return manual || now >= snoozedUntil; }
};

}  // namespace tovek
