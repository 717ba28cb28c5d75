#pragma once

// What the download tests serve and sign: an archive body of a given size and the manifest naming it on the
// contract host, signed by the test's own key.

#include <cstdint>
#include <string>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Json/Json.hpp"
#include "ServiceSigning.hpp"

namespace tovek::downloadmanifests {

inline constexpr const char* gateway = "0123456789abcdef0123.com";

// `size` bytes that are not all alike.
inline std::string archiveBody(std::int64_t size) {
    std::string body(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 131) % 251);
    }
    return body;
}

// The manifest of `body` as `version` and `code` for this build's ABI, issued `issued` seconds from now (the
// machine's clock) for five minutes.
inline MacUpdateRelease release(const controlservice::ServiceKey& key, const std::string& body,
                                const std::string& version, std::int64_t code, double issued = 0) {
    controlservice::ReleaseManifest m;
    m.abis = {std::string(MacBuild::abi)};
    m.version = version;
    m.versionCode = code;
    m.fileName = "TovekMac-" + version + "-native-" + std::string(MacBuild::abi) + ".zip";
    m.sha256 = hexString(crypto::sha256(toBytes(body)));
    m.expectedBytes = static_cast<std::int64_t>(body.size());
    m.url = std::string("https://") + gateway + std::string(MacUpdateRelease::downloadPath) +
            "?v=" + std::to_string(code) + "&abi=" + std::string(MacBuild::abi);
    m.downloadOrigin = std::string("https://") + gateway;
    m.publishedAt = controlservice::timestamp(issued - 60);
    m.issuedAt = controlservice::timestamp(issued);
    m.expiresAt = controlservice::timestamp(issued + 300);
    m.keyId = std::string(EntranceTrust::keyID);
    m.signature = key.sign(controlservice::canonicalText(m));
    return json::decode<MacUpdateRelease>(controlservice::json(m));
}

}  // namespace tovek::downloadmanifests
