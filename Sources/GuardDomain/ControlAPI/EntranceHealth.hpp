#pragma once

// A gateway's signed health document and its verifier. The service signs a canonical text the client rebuilds
// (canonical(challenge:)); verify() runs sixteen checks in a fixed order, and the order is part of the behaviour:
// a document from the wrong host fails as an untrusted origin even when its signature is bad, a bad signature
// fails before an expiry, a document issued too far ahead fails as not yet valid, not as expired.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"

namespace tovek {

struct EntranceHealth {
    std::string host;
    std::string status;
    std::int64_t generation = 0;
    std::vector<std::string> domains;
    std::int64_t eternalGeneration = 0;
    std::vector<std::string> eternalDomains;
    std::string issuedAt;
    std::string expiresAt;
    std::string keyId;
    std::string signature;
    std::optional<std::string> nonce;

    static constexpr std::string_view contractV3 = "tvring-domain-health-v3";  // fetched without a challenge
    static constexpr std::string_view contractV4 = "tvring-domain-health-v4";  // the answer to a challenge

    // The UTF-8 bytes of the text the service signed: the v4 label and the challenge as "nonce" when a challenge
    // is given, the v3 label without it. Neither `signature` nor the document's own `nonce` is part of it.
    Bytes canonical(const std::optional<std::string>& challenge) const;

    // The host part of a domain entry: the first non-empty piece between "@" characters ("" when none).
    static std::string_view hostPart(std::string_view entry) noexcept;
};
BOOST_DESCRIBE_STRUCT(EntranceHealth, (),
                      (host, status, generation, domains, eternalGeneration, eternalDomains, issuedAt, expiresAt, keyId,
                       signature, nonce))

// The verifier of health documents and release manifests: the service's Ed25519 key and the one key id a
// document may name.
class EntranceTrust {
public:
    // The built-in verification key (43 base64url characters), key id (39 characters) and the two default
    // gateways: build settings (TOVEK_CONTROL_PUBLIC_KEY, TOVEK_CONTROL_KEY_ID, TOVEK_CONTROL_SEEDS), checked
    // when the build is configured. A product build takes them from nowhere else.
    static const std::string_view publicKey;
    static const std::string_view keyID;
    static const std::vector<std::string>& seeds();

    // With no key bytes the built-in key is decoded and used. Throws the crypto layer's CryptoError unless the
    // key is a valid 32-byte Ed25519 public key.
    EntranceTrust(const std::optional<Bytes>& key, std::string keyID);

    const Bytes& key() const noexcept { return key_; }
    const std::string& keyId() const noexcept { return keyID_; }

    // "^[a-f0-9]{20}\.(xyz|shop|online|live|com|casa|best|cam|click)$", case-sensitive, anchored.
    static bool isContractHost(std::string_view host) noexcept;
    // Base64url without padding, as keys and signatures travel; absent when the text is not valid.
    static std::optional<Bytes> decode64(std::string_view text);

    // The line-profile address to fetch: `address` must be HTTPS on `origin`'s own host and port (the verified
    // gateway, "https://<host>"), without user, password or fragment, with a path under
    // "/api/client/v1/profile/" that ends in a non-empty segment and whose segments are safe (APIPath); its query
    // then loses every "format" item and gains "format=raw". Throws GuardError untrustedOrigin, or
    // profileOriginMismatch for a sister gateway (another host of the contract form), so the subscription token in
    // the path only ever goes to the gateway that proved itself. Pure. (ProfileURL.cpp)
    static std::string profileURL(std::string_view address, std::string_view origin);

    // Checks `document` asked of `host` at time `now` against the floors and, when given, the challenge the
    // document was requested with. Throws, at the first failed check: GuardError untrustedOrigin (the asked host
    // is not of the contract form, or the document names another), EntranceFailure invalidResponse (status not
    // "ok", a negative generation, more than 16 domains of either list, a domain whose host part is not of the
    // contract form), GuardError invalidHealth (the challenge or its echo, the key id, the signature), EntranceFailure
    // invalidResponse (timestamps that do not parse, a window not in (0, 600 s]), GuardError healthNotYetValid
    // (issued more than 60 s after now), GuardError expiredHealth (expiry not after now), GuardError rollback
    // (a generation below its floor). Pure.
    void verify(const EntranceHealth& document, std::string_view host, Date now, std::int64_t generationFloor,
                std::int64_t eternalFloor, const std::optional<std::string>& challenge) const;

private:
    Bytes key_;
    std::string keyID_;
};

}  // namespace tovek
