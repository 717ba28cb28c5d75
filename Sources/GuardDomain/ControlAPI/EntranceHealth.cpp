/*
 * Checks that a health document names the expected gateway, is signed by the configured key, is
 * current and does not fall below known generations. verify runs the plain field checks first,
 * then has canonical rebuild the signed text for the signature check, and only then reads the
 * timestamps and compares the floors. It keeps no state between calls: the caller supplies time,
 * floors and challenge, and learns the reason for a refusal from the thrown error.
 */
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"

#include <algorithm>

#include "GuardDomain/ControlAPI/CanonicalText.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/InternetDate.hpp"

#ifndef TOVEK_CONTROL_PUBLIC_KEY
#error "TOVEK_CONTROL_PUBLIC_KEY, TOVEK_CONTROL_KEY_ID and TOVEK_CONTROL_SEED_1/2 come from the build settings"
#endif

namespace tovek {

const std::string_view EntranceTrust::publicKey = TOVEK_CONTROL_PUBLIC_KEY;
const std::string_view EntranceTrust::keyID = TOVEK_CONTROL_KEY_ID;

const std::vector<std::string>& EntranceTrust::seeds() {
    // Built on first use, so it is ready even when called during static initialisation elsewhere.
    static const std::vector<std::string> seeds{TOVEK_CONTROL_SEED_1, TOVEK_CONTROL_SEED_2};
    return seeds;
}

Bytes EntranceHealth::canonical(const std::optional<std::string>& challenge) const {
    canonical::ObjectWriter writer;
    writer.string("contract", challenge ? contractV4 : contractV3)
        .string("host", host)
        .string("status", status)
        .number("generation", generation)
        .strings("domains", domains)
        .number("eternalGeneration", eternalGeneration)
        .strings("eternalDomains", eternalDomains)
        .string("issuedAt", issuedAt)
        .string("expiresAt", expiresAt)
        .string("keyId", keyId);
    // Taken from the argument, not from the document, so the signature must cover the challenge
    // the caller passed in.
    if (challenge) writer.string("nonce", *challenge);
    return writer.bytes();
}

// Skips empty pieces: "@@a@b" gives "a", and "@" gives an empty view. The result points into the
// entry's text and must not outlive it.
std::string_view EntranceHealth::hostPart(std::string_view entry) noexcept {
    while (!entry.empty()) {
        auto at = entry.find('@');
        std::string_view piece = entry.substr(0, at);
        if (!piece.empty()) return piece;
        if (at == std::string_view::npos) break;
        entry.remove_prefix(at + 1);
    }
    return {};
}

EntranceTrust::EntranceTrust(const std::optional<Bytes>& key, std::string keyID) : keyID_(std::move(keyID)) {
    if (key) {
        key_ = *key;
    } else if (auto decoded = decode64(publicKey)) {
        key_ = std::move(*decoded);
    }
    // If the built-in key does not decode, key_ is still empty here and this check throws.
    crypto::ed25519::checkPublicKey(key_);
}

bool EntranceTrust::isContractHost(std::string_view host) noexcept {
    static constexpr std::string_view domains[] = {"xyz",  "shop", "online", "live", "com",
                                                   "casa", "best", "cam",    "click"};
    // The length test makes host[20] readable and leaves at least one character after the dot. The
    // rest from position 21 must then equal a listed ending in full, so "com" passes and "com.x"
    // does not.
    if (host.size() < 22 || host[20] != '.') return false;
    for (std::size_t i = 0; i < 20; ++i) {
        char c = host[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return std::find(std::begin(domains), std::end(domains), host.substr(21)) != std::end(domains);
}

std::optional<Bytes> EntranceTrust::decode64(std::string_view text) { return encoding::base64UrlDecode(text); }

namespace {

bool isLowerHex64(std::string_view text) noexcept {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void EntranceTrust::verify(const EntranceHealth& document, std::string_view host, Date now,
                           std::int64_t generationFloor, std::int64_t eternalFloor,
                           const std::optional<std::string>& challenge) const {
    if (!isContractHost(host)) throw GuardError::untrustedOrigin();
    if (document.host != host) throw GuardError::untrustedOrigin();
    if (document.status != "ok") throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
    if (document.generation < 0 || document.eternalGeneration < 0) {
        throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
    }
    if (document.domains.size() > 16 || document.eternalDomains.size() > 16) {
        throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
    }
    for (const auto* list : {&document.domains, &document.eternalDomains}) {
        for (const auto& entry : *list) {
            if (!isContractHost(EntranceHealth::hostPart(entry))) {
                throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
            }
        }
    }
    // Without a challenge the document's nonce is ignored; with one, an absent nonce also counts
    // as different and fails.
    if (challenge && (!isLowerHex64(*challenge) || document.nonce != challenge)) throw GuardError::invalidHealth();
    if (document.keyId != keyID_) throw GuardError::invalidHealth();
    auto signature = decode64(document.signature);
    if (!signature) throw GuardError::invalidHealth();
    Bytes text = document.canonical(challenge);
    if (!crypto::ed25519::verify(key_, text, *signature)) throw GuardError::invalidHealth();
    auto issued = encoding::parseInternetDate(document.issuedAt);
    auto expires = encoding::parseInternetDate(document.expiresAt);
    if (!issued || !expires) throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
    // The upper bound is inclusive and the lower is not: a window of 600 s passes, 601 s and 0 s
    // fail.
    if (!(*expires > *issued) || expires->secondsSince(*issued) > 600) {
        throw EntranceFailure(EntranceFailure::Kind::invalidResponse);
    }
    // An issue time up to 60 s ahead is tolerated, while expiry has no such margin. With now at
    // 1000 s, issued at 1060 passes and 1061 fails, and a document expiring at 1000 is already
    // expired.
    if (*issued > now.adding(60)) throw GuardError::healthNotYetValid();
    if (!(*expires > now)) throw GuardError::expiredHealth();
    // A generation equal to its floor passes: with floor 7, 7 is accepted and 6 is a rollback.
    // Either generation below its floor is enough to refuse.
    if (document.generation < generationFloor || document.eternalGeneration < eternalFloor) {
        throw GuardError::rollback();
    }
}

}  // namespace tovek
