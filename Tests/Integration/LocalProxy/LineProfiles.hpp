#pragma once

// What the local proxy's and the relay's tests share: the line profiles of our REALITY test server in its VLESS
// mode and of the Hysteria test server (both on loopback, global mode), and the owner's stop of a proxy.

#include <string>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "Harness/RealityServer.hpp"
#include "Hysteria/HysteriaPeers.hpp"
#include "NativeCore/LocalHTTPProxy.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek::proxylines {

inline TunnelProfile reality(const netns::RealityServer& server, const std::string& clientId) {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "127.0.0.1";
    profile.peer.port = server.port;
    profile.peer.credential = clientId;
    // The "native" fingerprint: this OpenSSL server needs an Ed25519 signature, which chrome120 does not offer.
    profile.peer.options = {{"security", "reality"}, {"flow", "xtls-rprx-vision"},
                            {"sni", "reality.test"},   {"pbk", encoding::base64UrlEncode(server.publicKey)},
                            {"sid", netns::RealityServer::shortId}, {"fp", "native"}};
    profile.route.mode = "global";
    return profile;
}

// The server's certificate is the engine's trust anchor (EngineSettings::hysteriaTrustAnchor).
inline TunnelProfile hysteria(const hytest::HysteriaServer& server) {
    TunnelProfile profile;
    profile.peer.protocol = "hysteria2";
    profile.peer.host = "127.0.0.1";
    profile.peer.port = server.port;
    profile.peer.credential = hytest::credential;
    profile.peer.options = {{"sni", hytest::serverName}};
    profile.route.mode = "global";
    return profile;
}

// The listener cancelled and dropped, then every connection reset, in one step on the proxy's strand.
inline void stopProxy(rt::Runtime& runtime, const std::shared_ptr<NativeLocalHTTPProxy>& proxy) {
    auto stop = [proxy]() -> rt::Awaitable<void> {
        proxy->stopListener();
        proxy->resetConnections();
        co_return;
    };
    rt::blockOn(runtime, proxy->onProxy(std::move(stop)));
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace tovek::proxylines
