// The VLESS stream without Vision against Debian's v2ray as the server, over plain TCP and over TLS 1.3 with a
// certificate of a throw-away CA that the platform TLS transport trusts as its extra anchor. v2ray's outbound is
// limited to loopback by its routing: anything else goes to a black hole.

#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Harness/GTest.hpp"
#include "Platform/Crypto/Random.hpp"
#include "VLESSPeers.hpp"

using namespace tovek;
using namespace tovek::vlesstest;

namespace {

// Runs the VLESS stream against a v2ray process, once over plain TCP and once over TLS, with the
// security mode as the test parameter. V2Ray writes a config into its own directory, starts the
// process and waits until its port accepts. The fixture creates a certificate authority only for
// TLS, before the server starts, and passes it to the stream as an extra anchor. The last test
// leaves the fixture aside and varies the anchor and the name to see each connection refused.
const std::string userID = "1d2c3b4a-5e6f-4a8b-9c0d-e1f2a3b4c5d6";
const std::string v2rayPath = "/usr/bin/v2ray";

struct V2Ray {
    Child child;
    // freePort() binds and releases a port, so the number is known before the config is written.
    std::uint16_t port = freePort();
    fs::path dir = scratch("v2ray");

    ~V2Ray() {
        // The process has to end before its directory, with the log it writes, is removed; the
        // child's own destructor would run only after this body. Stopping twice does no harm, as
        // stop() resets the pid.
        child.stop();
        fs::remove_all(dir);
    }

    // Starts the server; security "none" or "tls" (with the leaf of `pki`).
    void start(const std::string& security, const TestPki* pki) {
        // pki is read only for "tls" and must not be null then; with "none" a null pointer is
        // fine.
        std::string stream = R"("streamSettings": {"network": "tcp", "security": "none"})";
        if (security == "tls") {
            stream = R"("streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"minVersion": "1.3",
                "certificates": [{"certificateFile": ")" +
                     pki->leaf.string() + R"(", "keyFile": ")" + pki->key.string() + R"("}]}})";
        }
        // Rules are tried in order, so a loopback address goes out directly before the second rule
        // catches the rest.
        const std::string config = R"({
  "log": {"loglevel": "info"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                   std::to_string(port) + R"(, "protocol": "vless",
    "settings": {"clients": [{"id": ")" +
                                   userID + R"("}], "decryption": "none"}, )" + stream + R"(}],
  "outbounds": [{"protocol": "blackhole", "tag": "block"}, {"protocol": "freedom", "tag": "direct"}],
  "routing": {"rules": [{"type": "field", "ip": ["127.0.0.0/8", "::1/128"], "outboundTag": "direct"},
                        {"type": "field", "network": "tcp,udp", "outboundTag": "block"}]}
})";
        // The temporary stream is destroyed at the end of this statement, so the config is flushed
        // and closed before v2ray reads it.
        std::ofstream(dir / "config.json") << config;
        const int log = ::open((dir / "v2ray.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        child.pid = netns::startProcess(
            {.argv = {v2rayPath, "-config", (dir / "config.json").string()}, .stdoutFd = log, .stderrFd = log});
        ::close(log);
        // Tries for about five seconds, 100 times 50 ms. Each try is a real connection that is
        // closed without sending anything.
        for (int i = 0; i < 100 && !accepting(port); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(accepting(port)) << "v2ray did not start:\n" << logText();
    }

    std::string logText() const { return readText(dir / "v2ray.log"); }

    TunnelProfile::Peer peer(const std::string& security, const std::string& credential = userID) const {
        TunnelProfile::Peer peer;
        peer.protocol = "vless";
        peer.host = "127.0.0.1";
        peer.port = port;
        peer.credential = credential;
        peer.options = {{"security", security}};
        // The name matches the leaf that the tests create for "vless.test"; plain TCP has no use
        // for one.
        if (security == "tls") peer.options["sni"] = "vless.test";
        return peer;
    }
};

class VLESSAgainstV2Ray : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!fs::exists(v2rayPath)) TOVEK_INTEGRATION_SKIP("v2ray is not installed at " << v2rayPath);
        // Must come before start(), which writes the paths of the certificate and key into the
        // config.
        if (GetParam() == "tls") pki.emplace("vless.test");
        server.start(GetParam(), pki ? &*pki : nullptr);
        if (pki) options.extraAnchorPem = pki->caPem();
    }
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }

    // Declared before the server, so it is destroyed after the server has been stopped.
    std::optional<TestPki> pki;
    V2Ray server;
    VLESSStream::Options options;
    rt::Runtime runtime{{.ioThreads = 2}};
};

TEST_P(VLESSAgainstV2Ray, EchoesTcpWithTheFirstPayloadInTheHeaderMessage) {
    Listener target(echoPlain);
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(GetParam()),
                       Destination::ipv4(localhostV4(), target.port), false, options);
    EXPECT_FALSE(stream.usesReality());
    EXPECT_FALSE(stream.usesVision());
    const Bytes first = toBytes("first payload with the header");
    const Bytes payload = crypto::randomBytes(1 << 20);
    // The supplier's 29 bytes go with the header, then echoThrough sends 1,048,576 bytes in 21
    // pieces, 20 of 50,000 and one of 48,576. The target sees a single byte stream, so the echo
    // must begin with the supplier's bytes.
    auto body = [&]() -> rt::Awaitable<Bytes> {
        auto supply = [&]() -> rt::Awaitable<std::optional<Bytes>> { co_return first; };
        InitialUpload supplier = supply;
        co_await stream.start(std::move(supplier));
        co_return co_await echoThrough(stream, payload);
    };
    Bytes echoed;
    try {
        echoed = rt::blockOn(runtime, body());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << server.logText();
    }
    Bytes expected = first;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(echoed.size(), expected.size());
    EXPECT_TRUE(echoed == expected);
    // Without Vision there is no direct copy to switch to, so the statistics stay at their
    // defaults.
    EXPECT_EQ(rt::blockOn(runtime, stream.statistics()), VLESSStream::Statistics{});
}

TEST_P(VLESSAgainstV2Ray, CarriesDatagramsToAUdpEcho) {
    UdpEcho echo;
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(GetParam()),
                       Destination::ipv4(localhostV4(), echo.port), true, options);
    // v2ray 4.34 relays a datagram in buffers of 2,048 bytes, cutting larger ones into several: the sizes stay
    // below that (our own server carries larger ones).
    const std::vector<Bytes> datagrams = {toBytes("one"), crypto::randomBytes(1400), crypto::randomBytes(2000),
                                          toBytes("four")};
    auto body = [&]() -> rt::Awaitable<std::vector<Bytes>> {
        co_await stream.start();
        co_return co_await datagramsThrough(stream, datagrams);
    };
    std::vector<Bytes> echoed;
    try {
        echoed = rt::blockOn(runtime, body());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << server.logText();
    }
    // Fatal, because the loop indexes both vectors by the echoed count.
    ASSERT_EQ(echoed.size(), datagrams.size());
    for (std::size_t i = 0; i < echoed.size(); ++i) {
        EXPECT_EQ(echoed[i].size(), datagrams[i].size()) << i;
        EXPECT_TRUE(echoed[i] == datagrams[i]) << i;
    }
}

TEST_P(VLESSAgainstV2Ray, AnUnknownUserGetsNoData) {
    Listener target(echoPlain);
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(),
                       server.peer(GetParam(), "00000000-0000-4000-8000-00000000abcd"),
                       Destination::ipv4(localhostV4(), target.port), false, options);
    auto body = [&]() -> rt::Awaitable<std::string> {
        // Outside the try block, so a failing start() fails the test; only a refusal during the
        // send or receive counts as an outcome.
        co_await stream.start();
        try {
            co_await stream.send(toBytes("hello"), false);
            StreamChunk chunk = co_await rt::withTimeout(10s, stream.receive(1024));
            // Received data is put into the outcome, so the failed check prints what came through.
            co_return chunk.bytes.empty() && chunk.ended ? "ended" : "data: " + toString(chunk.bytes);
        } catch (const GuardError& error) {
            co_return "failed " + error.payload();
        }
    };
    const std::string outcome = rt::blockOn(runtime, body());
    EXPECT_TRUE(outcome == "ended" || outcome.rfind("failed", 0) == 0) << outcome;
}

// Runs every TEST_P above once per value; the value serves as both the server's and the peer's
// security setting.
INSTANTIATE_TEST_SUITE_P(Security, VLESSAgainstV2Ray, ::testing::Values("none", "tls"));

// Certificate checks stay on: without the test CA as an anchor the TLS line is refused at connect.
TEST(VLESSAgainstV2RayTLS, ACertificateOfAnUnknownAuthorityIsRefused) {
    if (!fs::exists(v2rayPath)) TOVEK_INTEGRATION_SKIP("v2ray is not installed at " << v2rayPath);
    TestPki pki("vless.test");
    V2Ray server;
    server.start("tls", &pki);
    rt::Runtime runtime({.ioThreads = 2});
    struct Case {
        const char* name;
        std::optional<std::string> anchor;
        std::string sni;
    };
    // The second authority signs the same name, so that case can fail only on trust. The third
    // case has the right anchor and fails only on the name.
    TestPki other("vless.test");
    const std::vector<Case> cases = {{"no extra anchor", std::nullopt, "vless.test"},
                                     {"another CA as the anchor", other.caPem(), "vless.test"},
                                     {"the right CA, another name", pki.caPem(), "other.test"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelProfile::Peer peer = server.peer("tls");
        peer.options["sni"] = c.sni;
        // Nothing needs to listen at the destination, since start() is expected to fail in the TLS
        // handshake with v2ray, before any relaying.
        VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), peer,
                           Destination::ipv4(localhostV4(), 9), false,
                           VLESSStream::Options{.extraAnchorPem = c.anchor});
        auto body = [&]() -> rt::Awaitable<std::string> {
            try {
                co_await stream.start();
                co_return "started";
            } catch (const GuardError& error) {
                co_return error.payload();
            }
        };
        EXPECT_EQ(rt::blockOn(runtime, body()), "TLS_CONNECT_FAILED");
        // A failed start closes the session: a second start is busy.
        auto again = [&]() -> rt::Awaitable<bool> {
            try {
                co_await stream.start();
            } catch (const GuardError& error) {
                // Another kind of GuardError gives false, just as a second start that succeeds
                // does.
                co_return error.is(GuardError::Kind::busy);
            }
            co_return false;
        };
        EXPECT_TRUE(rt::blockOn(runtime, again()));
    }
    // This test has no fixture, so it ends the runtime's threads itself.
    runtime.stop();
    runtime.join();
}

}  // namespace
