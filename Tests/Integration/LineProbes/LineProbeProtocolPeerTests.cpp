// The single-destination probe through the other real line kinds on loopback, each in front of dnsmasq answering
// the root NS query over TCP as the authority for ".": VLESS over REALITY with Vision to our REALITY test server in
// its VLESS mode, VLESS over TLS 1.3 to Debian's v2ray (its certificate from a throw-away CA that the test makes
// the system's trust store), and Hysteria 2 to the Hysteria test server. All three relay only to loopback.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/RealityServer.hpp"
#include "Harness/V2Ray.hpp"
#include "Hysteria/HysteriaPeers.hpp"
#include "LineProbes/LineProbePeers.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "VLESS/VLESSPeers.hpp"

namespace tovek {
namespace {

using lineprobes::outcome;
using namespace std::chrono_literals;

const std::string userID = "6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

rt::Awaitable<double> dnsProbe(TunnelProfile profile, std::uint16_t port, bool exitCheck = false,
                               std::optional<Bytes> anchor = std::nullopt,
                               std::shared_ptr<HysteriaSession> shared = nullptr) {
    Destination destination = Destination::ipv4({127, 0, 0, 1}, port);
    std::string text = destination.socketAddressText();
    return NodeHealthProbe::measure(std::move(profile), destination, text, std::move(anchor), std::nullopt, exitCheck,
                                    5, std::move(shared), lineProbeConnector(std::make_shared<PhysicalSelection>()));
}

class LineProbeThroughProtocols : public ::testing::Test {
protected:
    void SetUp() override {
        auto dnsmasq = lineprobes::findDnsmasq();
        if (!dnsmasq) TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");
        dns_.emplace(*dnsmasq);
        ASSERT_TRUE(dns_->running()) << "dnsmasq did not start";
    }
    void TearDown() override {
        runtime.stop();
        runtime.join();
        dns_.reset();
    }

    std::uint16_t dnsPort() const { return dns_->port(); }

    std::optional<lineprobes::RootAuthority> dns_;
    rt::Runtime runtime{{.ioThreads = 2}};
};

// ---- VLESS over REALITY with Vision ----

// Our REALITY server in its VLESS mode, started for one test.
struct RealityServer : netns::RealityServer {
    RealityServer() : netns::RealityServer(TOVEK_REALITY_SERVER_PATH, "vless-probe-reality") {}

    // Empty on success, else why it did not start.
    std::string start() { return netns::RealityServer::start({"--vless", userID}); }

    TunnelProfile line(const Bytes& key) const {
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = port;
        profile.peer.credential = userID;
        profile.peer.options = {{"security", "reality"}, {"flow", "xtls-rprx-vision"},
                                {"sni", "reality.test"}, {"pbk", encoding::base64UrlEncode(key)},
                                {"sid", "0123abcd"},     {"fp", "native"}};
        return profile;
    }
    TunnelProfile line() const { return line(publicKey); }
};

TEST_F(LineProbeThroughProtocols, RealityVisionLineAnswersTheRootQueryAndKeepsItsFailureCodes) {
    if (::access(TOVEK_REALITY_SERVER_PATH, X_OK) != 0) {
        TOVEK_INTEGRATION_SKIP("the REALITY test server is not built: " << TOVEK_REALITY_SERVER_PATH);
    }
    RealityServer server;
    const std::string started = server.start();
    ASSERT_TRUE(started.empty()) << started;

    EXPECT_EQ(outcome(runtime, dnsProbe(server.line(), dnsPort())), "answered") << vlesstest::readText(server.log);
    EXPECT_EQ(outcome(runtime, dnsProbe(server.line(), dnsPort(), true)), "answered");

    // A public key of another server: the REALITY handshake does not authenticate it.
    const Bytes otherKey = crypto::x25519::publicKey(crypto::x25519::generatePrivateKey());
    EXPECT_EQ(outcome(runtime, dnsProbe(server.line(otherKey), dnsPort())), "REALITY_SERVER_AUTH");

    // The server closes the TLS session of a destination it cannot reach, as the other roads' servers do.
    const std::uint16_t closed = netns::freeLoopbackPort();
    EXPECT_EQ(outcome(runtime, dnsProbe(server.line(), closed, true)), "EXIT_EOF") << vlesstest::readText(server.log);
    EXPECT_EQ(outcome(runtime, dnsProbe(server.line(), closed, false)), "HEALTH_TARGET");
}

// ---- VLESS over TLS 1.3 ----

// Points OpenSSL's default trust store at one PEM file for the life of the object: SSL_CERT_FILE names the file,
// and SSL_CERT_DIR an empty directory, so that nothing of the machine's own store takes part.
class TrustStore {
public:
    explicit TrustStore(const std::string& file) : directory_(vlesstest::scratch("empty-cert-dir")) {
        set("SSL_CERT_FILE", file, previousFile_);
        set("SSL_CERT_DIR", directory_.string(), previousDirectory_);
    }
    ~TrustStore() {
        restore("SSL_CERT_FILE", previousFile_);
        restore("SSL_CERT_DIR", previousDirectory_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

private:
    static void set(const char* name, const std::string& value, std::optional<std::string>& previous) {
        if (const char* old = ::getenv(name)) previous = old;
        ::setenv(name, value.c_str(), 1);
    }
    static void restore(const char* name, const std::optional<std::string>& previous) {
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::filesystem::path directory_;
    std::optional<std::string> previousFile_;
    std::optional<std::string> previousDirectory_;
};

TEST_F(LineProbeThroughProtocols, TLSLineToV2RayAnswersTheRootQueryAndKeepsItsFailureCodes) {
    auto v2ray = netns::findV2Ray();
    if (!v2ray) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    vlesstest::TestPki pki("vless.test");
    // Another CA of the same subject name, made before the server starts: only its key tells it from the server's.
    vlesstest::TestPki unrelated("vless.test");
    const std::string leaf = pki.leaf.string();
    const std::string key = pki.key.string();
    netns::V2RayPeer server(*v2ray, [&leaf, &key](std::uint16_t port) {
        return netns::v2ray::loopbackOnly(netns::v2ray::vlessTLSInbound(port, userID, "127.0.0.1", leaf, key));
    });
    auto line = [&server](const std::string& credential = userID) {
        TunnelProfile profile;
        profile.peer.protocol = "vless";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = server.port();
        profile.peer.credential = credential;
        profile.peer.options = {{"security", "tls"}, {"sni", "vless.test"}};
        return profile;
    };
    {
        TrustStore trusted(pki.ca.string());
        EXPECT_EQ(outcome(runtime, dnsProbe(line(), dnsPort())), "answered") << server.log();
        const std::uint16_t closed = netns::freeLoopbackPort();
        EXPECT_EQ(outcome(runtime, dnsProbe(line(), closed, true)), "EXIT_EOF");
        EXPECT_EQ(outcome(runtime, dnsProbe(line(), closed, false)), "HEALTH_TARGET");
        // An unknown user id: v2ray closes the connection without a byte.
        EXPECT_EQ(outcome(runtime, dnsProbe(line("00000000-0000-4000-8000-000000000001"), dnsPort(), true)),
                  "EXIT_EOF");
    }
    {
        TrustStore untrusted(unrelated.ca.string());
        EXPECT_EQ(outcome(runtime, dnsProbe(line(), dnsPort())), "TLS_CONNECT_FAILED");
        EXPECT_EQ(outcome(runtime, dnsProbe(line(), dnsPort(), true)), "TLS_CONNECT_FAILED");
    }
}

// ---- Hysteria 2 ----

TEST_F(LineProbeThroughProtocols, HysteriaLineAnswersTheRootQueryAndKeepsItsFailureCodes) {
    if (!hytest::HysteriaServer::available()) {
        TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
    }
    hytest::HysteriaServer server;
    auto line = [&server](const std::string& credential = hytest::credential) {
        TunnelProfile profile;
        profile.peer.protocol = "hysteria2";
        profile.peer.host = "127.0.0.1";
        profile.peer.port = server.port;
        profile.peer.credential = credential;
        profile.peer.options = {{"sni", hytest::serverName}};
        return profile;
    };
    // A session of the probe's own, trusting the server through the probe's extra anchor.
    EXPECT_EQ(outcome(runtime, dnsProbe(line(), dnsPort(), false, server.certificate())), "answered") << server.log();
    EXPECT_EQ(outcome(runtime, dnsProbe(line(), dnsPort(), false)), "TLS_CERTIFICATE_REJECTED");
    EXPECT_EQ(outcome(runtime, dnsProbe(line("not-the-credential"), dnsPort(), false, server.certificate())),
              "HY2_AUTH_REJECTED");

    // The core's session to the line is borrowed, not closed.
    auto shared = HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                          server.port, hytest::serverName, hytest::credential, server.certificate());
    rt::blockOn(runtime, shared->connect());
    EXPECT_EQ(outcome(runtime, dnsProbe(line(), dnsPort(), true, std::nullopt, shared)), "answered");
    EXPECT_TRUE(shared->isAuthenticated());

    const std::uint16_t closed = netns::freeLoopbackPort();
    EXPECT_EQ(outcome(runtime, dnsProbe(line(), closed, true, std::nullopt, shared)), "HY2_DESTINATION_REJECTED");
    EXPECT_EQ(outcome(runtime, dnsProbe(line(), closed, false, server.certificate())), "HY2_DESTINATION_REJECTED");
    EXPECT_TRUE(shared->isAuthenticated());
    shared->close();
}

}  // namespace
}  // namespace tovek
