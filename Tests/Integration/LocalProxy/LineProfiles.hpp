#pragma once

// What the local proxy's and the relay's tests share: the line profiles of our REALITY test server in its VLESS
// mode and of the Hysteria test server, a v2ray VLESS line over TLS trusted through the local fixture (all on
// loopback, global mode), and the owner's stop of a proxy.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "Harness/RealityServer.hpp"
#include "Harness/V2Ray.hpp"
#include "Hysteria/HysteriaPeers.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "VLESS/VLESSPeers.hpp"

namespace tovek::proxylines {

inline TunnelProfile reality(const netns::RealityServer& server, const std::string& clientId) {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "127.0.0.1";
    profile.peer.port = server.port;
    profile.peer.credential = clientId;
    // The "native" fingerprint: this OpenSSL server needs an Ed25519 signature, which chrome120 does not offer.
    profile.peer.options = {{"security", "reality"},
                            {"flow", "xtls-rprx-vision"},
                            {"sni", "reality.test"},
                            {"pbk", encoding::base64UrlEncode(server.publicKey)},
                            {"sid", netns::RealityServer::shortId},
                            {"fp", "native"}};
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

// v2ray's VLESS inbound over TLS 1.3 with a certificate for the local fixture's name from a throw-away CA, which
// no one trusts until `anchor` (that CA in DER, as the core host takes it) is installed in the fixture trust.
struct FixtureTLSLine {
    FixtureTLSLine(const std::string& program, const std::string& clientId) {
        server.emplace(program, [&](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(
                R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                R"(, "protocol": "vless", "settings": {"clients": [{"id": )" + netns::v2ray::jsonString(clientId) +
                R"(}], "decryption": "none"}, "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings":)"
                R"( {"minVersion": "1.3", "certificates": [{"certificateFile": )" +
                netns::v2ray::jsonString(pki.leaf.string()) + R"(, "keyFile": )" +
                netns::v2ray::jsonString(pki.key.string()) + "}]}}}");
        });
        const std::string der = (pki.dir / "ca.der").string();
        netns::runChecked({"openssl", "x509", "-in", pki.ca.string(), "-outform", "DER", "-out", der});
        std::ifstream file(der, std::ios::binary);
        anchor.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = server->port();
        profile.peer.credential = clientId;
        profile.peer.options = {{"security", "tls"}, {"sni", std::string(LocalFixtureTrust::hostname)}};
        profile.route.mode = "global";
    }

    vlesstest::TestPki pki{std::string(LocalFixtureTrust::hostname)};
    std::optional<netns::V2RayPeer> server;
    Bytes anchor;
    TunnelProfile profile;
};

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
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

}  // namespace tovek::proxylines
