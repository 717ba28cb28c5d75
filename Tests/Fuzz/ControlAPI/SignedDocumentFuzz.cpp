#include "SignedDocumentFuzz.hpp"

#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Packets/FuzzCheck.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::fuzz {
namespace {

const Date now = Date::fromUnixSeconds(1'798'761'600);  // 2027-01-01

const Bytes& key() {
    static const Bytes key = crypto::ed25519::publicKey(Bytes(32, 7));
    return key;
}

// The text is one JSON object whose first member is "contract" with the given label.
void checkCanonical(const Bytes& text, std::string_view label) {
    auto value = json::parse(toString(text));
    FUZZ_CHECK(value.is_object());
    const auto& object = value.get_object();
    FUZZ_CHECK(!object.empty() && object.begin()->key() == "contract");
    FUZZ_CHECK(object.begin()->value().is_string() && object.begin()->value().get_string() == label);
}

}  // namespace

void entranceHealth(const std::string& text) {
    EntranceHealth health;
    try {
        health = json::decode<EntranceHealth>(text);
    } catch (const json::DecodeError&) {
        return;
    }
    auto again = json::decode<EntranceHealth>(json::encode(health));
    FUZZ_CHECK(json::encode(again) == json::encode(health));
    checkCanonical(health.canonical(std::nullopt), EntranceHealth::contractV3);
    checkCanonical(health.canonical(health.nonce.value_or("")), EntranceHealth::contractV4);
    EntranceTrust trust(key(), std::string(EntranceTrust::keyID));
    for (const auto& challenge : {std::optional<std::string>(), health.nonce}) {
        try {
            trust.verify(health, health.host, now, 0, 0, challenge);
        } catch (const GuardError&) {
        } catch (const EntranceFailure&) {
        }
    }
}

void releaseManifest(const std::string& text) {
    MacUpdateRelease release;
    try {
        release = json::decode<MacUpdateRelease>(text);
    } catch (const json::DecodeError&) {
        return;
    }
    FUZZ_CHECK(json::encode(json::decode<MacUpdateRelease>(json::encode(release))) == json::encode(release));
    try {
        checkCanonical(release.canonical(), MacUpdateRelease::contract);
    } catch (const GuardError& error) {
        FUZZ_CHECK(error.is(GuardError::Kind::invalidProfile));
    }
    for (std::string_view abi : {"arm64", "x86_64"}) {
        try {
            release.verify(now, abi, key());
        } catch (const GuardError& error) {
            FUZZ_CHECK(error.serverCode().starts_with("UPDATE_"));
        }
    }
}

}  // namespace tovek::fuzz
