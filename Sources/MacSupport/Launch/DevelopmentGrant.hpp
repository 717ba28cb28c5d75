#pragma once

// A developer's permission to launch one particular core executable through the developer gate instead of the
// launch broker: a small JSON manifest, signed with Ed25519, that binds a user id, the exact bytes of a core (by
// length and SHA-256) and a validity window of at most seven days. The gate itself is not part of this system;
// the core client only finds the bundle's local-development folder and asks whether the gate's status names the
// core it is about to start. No key is built in: the public key is an argument.
//
// A signed grant travels as two byte strings, the manifest (at most 4,096 bytes of JSON) and a 64-byte Ed25519
// signature over exactly those bytes: nothing is canonicalised, so a re-encoded manifest no longer verifies.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/describe/class.hpp>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"

namespace tovek {

struct DevelopmentGrant {
    static constexpr std::size_t manifestLimit = 4096;
    static constexpr std::int64_t coreLimit = 33'554'432;   // 32 MiB
    static constexpr std::int64_t longestWindow = 604'800;  // seven days
    static constexpr std::int64_t clockSkew = 300;

    std::int64_t schema = 1;
    std::uint32_t ownerUID = 0;
    std::int64_t bytes = 0;     // the core's length
    std::string sha256;         // the core's digest, lower-case hex
    std::int64_t issuedAt = 0;  // whole seconds since 1970
    std::int64_t expiresAt = 0;

    DevelopmentGrant() = default;
    // A grant of `core` for `uid` from `now` (truncated to a second) for seven days.
    DevelopmentGrant(ByteView core, std::uint32_t uid, Date now);

    // Checks a signed grant for `core`, user `uid` (never 0) at `now`. Throws MacError::invalid
    // "DEVELOPMENT_SIGNATURE" (sizes, or a signature that does not verify, a key that is no curve point
    // included), the decoder's error for a manifest that is no grant, and "DEVELOPMENT_GRANT" for a grant that
    // does not hold: another schema or user, another core, a core empty or over 32 MiB, issued more than 300 s
    // ahead, expired (at expiresAt it still holds), or a window that is empty or longer than seven days.
    static void verify(ByteView manifest, ByteView signature, ByteView core, ByteView publicKey, std::uint32_t uid,
                       Date now);

    // Whether the gate's status text names `core`: exactly "LOCAL_DEVELOPMENT_GRANT_ACTIVE " + its digest + "\n",
    // at most 128 bytes of valid UTF-8, for a core of 1 byte to 32 MiB.
    static bool installedCoreMatches(ByteView status, ByteView core);

    // The bundle's "Contents/Resources/LocalDevelopment" for a file two levels inside "Contents" (the core at
    // "Contents/Helpers/TovekCore"), when something exists there.
    static std::optional<std::filesystem::path> bundleDirectory(const std::filesystem::path& file);

    friend bool operator==(const DevelopmentGrant&, const DevelopmentGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(DevelopmentGrant, (), (schema, ownerUID, bytes, sha256, issuedAt, expiresAt))

}  // namespace tovek
