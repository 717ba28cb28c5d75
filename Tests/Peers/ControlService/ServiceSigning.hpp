#pragma once

// What the fake control-API service signs, written the service's way: a per-run Ed25519 key used through OpenSSL
// directly (never the client's crypto layer), and the canonical texts built from their member tables with
// Boost.JSON's string writer (never the client's canonical writer), so that client and service meet only in the
// bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::controlservice {

class ServiceKey {
public:
    ServiceKey();  // a fresh key
    // The Ed25519 private key of a PEM text (the build's generated test key); std::runtime_error when it is not one.
    explicit ServiceKey(const std::string& privateKeyPem);
    ~ServiceKey();
    ServiceKey(const ServiceKey&) = delete;
    ServiceKey& operator=(const ServiceKey&) = delete;

    const Bytes& publicKey() const noexcept { return publicKey_; }
    // The signature of `text`'s bytes, base64url without padding.
    std::string sign(const std::string& text) const;

private:
    void* key_;  // EVP_PKEY
    Bytes publicKey_;
};

// A health document as the service writes it.
struct HealthDocument {
    std::string host;
    std::string status = "ok";
    std::int64_t generation = 1;
    std::vector<std::string> domains;
    std::int64_t eternalGeneration = 1;
    std::vector<std::string> eternalDomains;
    std::string issuedAt;
    std::string expiresAt;
    std::string keyId;
    std::string signature;
    std::optional<std::string> nonce;
};

// The signed text: v4 with the nonce member when `challenge` is given, v3 without.
std::string canonicalText(const HealthDocument& document, const std::optional<std::string>& challenge);
// The JSON body of a health reply (nonce left out when absent).
std::string json(const HealthDocument& document);

// A release manifest as the service writes it.
struct ReleaseManifest {
    std::string platform = "macos";
    std::vector<std::string> channels{"*"};
    std::vector<std::string> abis;
    std::string version;
    std::int64_t versionCode = 1;
    std::vector<std::string> versionChannel{"native"};
    std::string fileName;
    std::string sha256;
    std::int64_t expectedBytes = 0;
    std::string url;
    std::string downloadOrigin;  // the service knows its own origin
    bool force = false;
    std::string publishedAt;
    std::string issuedAt;
    std::string expiresAt;
    std::string keyId;
    std::string signature;
    std::string bundleId = "com.tovekvpn.native.mac";
};

std::string canonicalText(const ReleaseManifest& manifest);
// The JSON form with its snake-case keys.
std::string json(const ReleaseManifest& manifest);

// Internet date-time with milliseconds, UTC: `seconds` from now (the machine's clock) plus `offset`.
std::string timestamp(double secondsFromNow);

}  // namespace tovek::controlservice
