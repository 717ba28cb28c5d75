#include "GuardDomain/Plan/NativeCapabilities.hpp"

#include <algorithm>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {
namespace {

bool present(const TunnelProfile::Peer& peer, const std::string& key) { return !peer.option(key).empty(); }

// Present and not "none": the way share links spell "this feature is off".
bool enabled(const TunnelProfile::Peer& peer, const std::string& key) {
    auto value = asciiLowercased(peer.option(key));
    return !value.empty() && value != "none";
}

// Empty, "native" and "none" all select the platform's own ClientHello.
bool asksForFingerprint(const std::string& value) {
    auto name = asciiLowercased(value);
    return !name.empty() && name != "native" && name != "none";
}

[[noreturn]] void refuse(const char* feature) { throw GuardError::unsupportedProtocol(feature); }

void validateVLESS(const TunnelProfile::Peer& peer) {
    auto security = peer.option("security");
    if (security.empty()) {
        security = "none";
    }
    if (security != "none" && security != "tls" && security != "reality") {
        refuse("VLESS security");
    }
    // Only the raw TCP transport is implemented; "raw" is the newer name of "tcp".
    auto transport = asciiLowercased(peer.option("type"));
    if (!transport.empty() && transport != "tcp" && transport != "raw") {
        refuse("VLESS transport");
    }
    if (enabled(peer, "encryption")) {
        refuse("VLESS encryption");
    }
    const bool reality = security == "reality";
    if (!reality && peer.option("flow").starts_with("xtls-rprx-vision")) {
        refuse("Vision with platform TLS");
    }
    if (!reality && (asksForFingerprint(peer.option("fp")) || asksForFingerprint(peer.option("fingerprint")))) {
        refuse("TLS fingerprint requires REALITY");
    }
    if (reality && present(peer, "pqv")) {
        refuse("REALITY ML-DSA authentication");
    }
}

}  // namespace

void NativeCapabilities::validate(const TunnelProfile& profile) {
    const auto& peer = profile.peer;
    if (present(peer, "pinSHA256") || present(peer, "pcs")) {
        refuse("TLS pin constraint");
    }
    if (peer.isHysteria2()) {
        if (enabled(peer, "obfs")) {
            refuse("Hysteria2 obfuscation");
        }
        if (present(peer, "mport") || present(peer, "ports")) {
            refuse("Hysteria2 port hopping");
        }
    } else if (peer.isVLESS()) {
        validateVLESS(peer);
    }
}

}  // namespace tovek
