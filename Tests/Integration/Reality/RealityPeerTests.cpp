// The REALITY client against independent TLS 1.3 stacks on loopback: OpenSSL's
// s_server with a CA-signed Ed25519 certificate (which must be refused, since its
// signature is not the REALITY MAC) and our OpenSSL-based REALITY server, which relays
// to an in-process echo target.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Stream/SocketStreams.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RealityServer.hpp"
#include "Harness/V2Ray.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "RealityClient.hpp"

using namespace tovek;
using namespace tovek::realitytest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepting(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A child process of the test, stopped (its whole group) by pid when the test ends.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) netns::stopProcessGroup(pid, 2s);
    }
};

fs::path scratch(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tovek-reality-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// A CA and an Ed25519 leaf for reality.test signed by it.
struct CertificateFiles {
    fs::path dir, leaf, key;
    fs::path ecdsaLeaf, ecdsaKey;  // a P-256 leaf of the same CA, for hellos that do not offer ed25519
};

CertificateFiles makeCASignedLeaf() {
    CertificateFiles files;
    files.dir = scratch("pki");
    const std::string d = files.dir.string();
    files.leaf = files.dir / "leaf.pem";
    files.key = files.dir / "leaf.key";
    netns::runChecked({"openssl", "genpkey", "-algorithm", "ed25519", "-out", d + "/ca.key"});
    netns::runChecked({"openssl", "req", "-x509", "-new", "-key", d + "/ca.key", "-subj", "/CN=Tovek Test CA", "-days",
                       "1", "-out", d + "/ca.pem"});
    netns::runChecked({"openssl", "genpkey", "-algorithm", "ed25519", "-out", files.key.string()});
    netns::runChecked(
        {"openssl", "req", "-new", "-key", files.key.string(), "-subj", "/CN=reality.test", "-out", d + "/leaf.csr"});
    netns::runChecked({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                       "-CAcreateserial", "-days", "1", "-out", files.leaf.string()});
    files.ecdsaLeaf = files.dir / "ecdsa.pem";
    files.ecdsaKey = files.dir / "ecdsa.key";
    netns::runChecked({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                       files.ecdsaKey.string()});
    netns::runChecked({"openssl", "req", "-new", "-key", files.ecdsaKey.string(), "-subj", "/CN=reality.test", "-out",
                       d + "/ecdsa.csr"});
    netns::runChecked({"openssl", "x509", "-req", "-in", d + "/ecdsa.csr", "-CA", d + "/ca.pem", "-CAkey",
                       d + "/ca.key", "-CAcreateserial", "-days", "1", "-out", files.ecdsaLeaf.string()});
    return files;
}

std::string serverPath() { return TOVEK_REALITY_SERVER_PATH; }

// Our REALITY server, started for one test.
struct RealityServer : netns::RealityServer {
    RealityServer() : netns::RealityServer(serverPath(), "reality-server") {}
};

// Starts the server in front of the target; an empty port means it did not come up.
void startServer(RealityServer& server, std::uint16_t target, const std::vector<std::string>& extra) {
    std::vector<std::string> options = {"--target", std::to_string(target)};
    options.insert(options.end(), extra.begin(), extra.end());
    const std::string failure = server.start(options);
    ASSERT_TRUE(failure.empty()) << failure;
}

// Sends the payload in pieces and then ends, while reading the echo until the end.
// With holdLastUntil, the last piece waits until that much has come back, so that a
// key update the server sends midway reaches the client while it still writes records.
Bytes echoThrough(RealityClient& client, const Bytes& payload, std::size_t holdLastUntil = 0) {
    std::atomic<std::size_t> echoed{0};
    auto upload = [&]() -> rt::Awaitable<void> {
        constexpr std::size_t piece = 50'000;
        for (std::size_t offset = 0; offset < payload.size(); offset += piece) {
            const std::size_t n = std::min(piece, payload.size() - offset);
            if (offset + n == payload.size()) {
                while (echoed.load() < holdLastUntil)
                    co_await rt::sleepFor(1ms);
            }
            co_await client.stream->send(Bytes(payload.begin() + offset, payload.begin() + offset + n), false);
        }
        co_await client.stream->send({}, true);
    };
    auto download = [&]() -> rt::Awaitable<Bytes> {
        Bytes received;
        for (;;) {
            StreamChunk chunk = co_await client.stream->receive();
            received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
            echoed = received.size();
            if (chunk.ended) co_return received;
        }
    };
    auto both = [&]() -> rt::Awaitable<Bytes> {
        auto [sent, received] = co_await rt::all(upload(), download());
        (void)sent;
        co_return received;
    };
    return rt::blockOn(client.runtime, both());
}

}  // namespace

// ---- OpenSSL s_server: an ordinary TLS 1.3 server is not a REALITY server ----

class OpenSslServer : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            netns::findExecutable("openssl");
        } catch (const netns::HarnessError&) {
            TOVEK_INTEGRATION_SKIP("openssl is not installed");
        }
        files = makeCASignedLeaf();
    }
    void TearDown() override { fs::remove_all(files.dir); }

    // Starts s_server with extra options and waits until it accepts.
    void serve(const std::vector<std::string>& extra) {
        port = freePort();
        std::vector<std::string> argv = {
            netns::findExecutable("openssl"),    "s_server", "-tls1_3",           "-quiet", "-accept",
            "127.0.0.1:" + std::to_string(port), "-cert",    files.leaf.string(), "-key",   files.key.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server.pid = netns::startProcess({.argv = argv});
        for (int i = 0; i < 100 && !accepting(port); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(accepting(port)) << "s_server did not start";
    }

    CertificateFiles files;
    Child server;
    std::uint16_t port = 0;
};

TEST_F(OpenSslServer, CertificateSignedByACertificateAuthorityIsNotTheRealityMac) {
    // REALITY_SERVER_AUTH comes from the certificate check, after the ServerHello was
    // taken and EncryptedExtensions and Certificate were decrypted and parsed.
    const std::vector<std::vector<std::string>> suites = {{},
                                                          {"-ciphersuites", "TLS_AES_256_GCM_SHA384"},
                                                          {"-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                                                          {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}};
    for (const auto& suite : suites) {
        SCOPED_TRACE(suite.empty() ? "default" : suite[1]);
        serve(suite);
        RealityClient client(port, crypto::x25519::publicKey(crypto::x25519::generatePrivateKey()));
        EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "REALITY_SERVER_AUTH");
        EXPECT_TRUE(client.closed());
        netns::stopProcessGroup(server.pid, 2s);
        server.pid = -1;
    }
}

TEST_F(OpenSslServer, ServerOfAnotherGroupAsksForARetryWhichIsRefused) {
    serve({"-groups", "P-256", "-dcert", files.ecdsaLeaf.string(), "-dkey", files.ecdsaKey.string()});
    // The native hello names x25519 as its only group, so a P-256 server can only refuse
    // it; the chrome hello also names P-256 without a share for it, which asks for a retry
    // (the chrome hello offers no ed25519 signatures, hence the P-256 certificate as well).
    RealityClient client(port, crypto::x25519::publicKey(crypto::x25519::generatePrivateKey()), "chrome");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }),
              "unsupported:TLS HelloRetryRequest");
    EXPECT_TRUE(client.closed());
}

// ---- Our REALITY server on OpenSSL ----

class RealityServerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(serverPath())) TOVEK_INTEGRATION_SKIP("the REALITY test server is not built: " << serverPath());
    }
    netns::TCPEcho echo;
};

TEST_F(RealityServerPeer, EchoesMegabytesWithKeyUpdateTicketsAndCloseNotify) {
    struct Case {
        const char* suite;
        std::size_t size;
    };
    const std::vector<Case> cases = {{"TLS_AES_256_GCM_SHA384", 4 << 20},
                                     {"TLS_AES_128_GCM_SHA256", 1 << 20},
                                     {"TLS_CHACHA20_POLY1305_SHA256", 3 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suite);
        RealityServer server;
        // The server requests a key update once half the upload has come through.
        startServer(server, echo.port(), {"--ciphersuites", c.suite, "--key-update-after", std::to_string(c.size / 2)});
        if (server.port == 0) return;
        RealityClient client(server.port, server.publicKey, "native", "0123abcd");
        ASSERT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "none")
            << server.logText();
        const Bytes payload = crypto::randomBytes(c.size);
        // Bytes echoed before the server's key update are at most what it had read by then
        // plus one read; anything beyond came after the update.
        const Bytes received = echoThrough(client, payload, c.size / 2 + 64 * 1024);
        EXPECT_EQ(received.size(), payload.size()) << server.logText();
        EXPECT_TRUE(received == payload);
        // Let the server note the end of the connection before reading its log.
        for (int i = 0; i < 50 && server.logText().find("client sent close_notify") == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        const std::string log = server.logText();
        EXPECT_NE(log.find("admitted a client"), std::string::npos) << log;
        EXPECT_NE(log.find("key update requested"), std::string::npos) << log;
        EXPECT_NE(log.find("client sent a key update"), std::string::npos) << log;
        EXPECT_NE(log.find("client sent close_notify"), std::string::npos) << log;
        EXPECT_NE(log.find("sent close_notify"), std::string::npos) << log;
    }
}

TEST_F(RealityServerPeer, ClientsWithoutTheKeyOrAShortIdAreNotAuthenticated) {
    RealityServer server;
    startServer(server, echo.port(), {});
    if (server.port == 0) return;
    struct Case {
        const char* name;
        Bytes publicKey;
        std::string shortID;
    };
    const std::vector<Case> cases = {
        {"another public key", crypto::x25519::publicKey(crypto::x25519::generatePrivateKey()), "0123abcd"},
        {"an unknown short id", server.publicKey, "ffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealityClient client(server.port, c.publicKey, "native", c.shortID);
        EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "REALITY_SERVER_AUTH");
        EXPECT_TRUE(client.closed());
    }
    // The right key and short id still get through the same server.
    RealityClient client(server.port, server.publicKey, "native", "0123abcd");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "none");
    EXPECT_EQ(client.echo(toBytes("still here")), toBytes("still here"));
}

TEST_F(RealityServerPeer, RunsOverTheSystemsTcpStream) {
    RealityServer server;
    startServer(server, echo.port(), {});
    if (server.port == 0) return;
    rt::Runtime runtime({.ioThreads = 2});
    auto stream =
        std::make_unique<RealityStream>(runtime.executor(), TcpStream::loopbackRelay(runtime.executor(), server.port),
                                        "reality.test", server.publicKey, "0123abcd", "native");
    auto body = [&]() -> rt::Awaitable<std::string> {
        co_await stream->start();
        co_await stream->send(toBytes("over TcpStream"), true);
        std::string echoed;
        for (;;) {
            StreamChunk chunk = co_await stream->receive();
            echoed += toString(chunk.bytes);
            if (chunk.ended) co_return echoed;
        }
    };
    EXPECT_EQ(rt::blockOn(runtime, body()), "over TcpStream") << server.logText();
    stream.reset();
    runtime.stop();
    runtime.join();
}
