// The VLESS stream over REALITY with the Vision flow against our REALITY test server in its VLESS mode, which
// relays to loopback targets: an inner TLS 1.3 connection (OpenSSL on both ends, our stream in between) that
// makes Vision switch both directions to direct copy, a plain first upload larger than one Vision block, UDP,
// a refused user id and cancel.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RealityServer.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "VLESSPeers.hpp"

using namespace tovek;
using namespace tovek::vlesstest;

namespace {

// Drives a VLESSStream over REALITY from a two-thread runtime and judges each case by the bytes
// that come back, the stream's statistics and the server's log text. The fixture starts the server
// before the test body, and peer() turns the server's port and public key into the stream's
// settings. Payloads enter either through the supplier given to start(), which travels with the
// request header, or through later sends. For inner TLS, a client thread talks to one end of a
// socket pair while pump() moves the other end through the stream. The server is started with this
// id, so a peer with another credential is refused.
const std::string userID = "5f3b2c1a-9d8e-4f7a-b6c5-0a1b2c3d4e5f";

std::string serverPath() { return TOVEK_REALITY_SERVER_PATH; }

// Our REALITY server in its VLESS mode, started for one test.
struct VLESSRealityServer : netns::RealityServer {
    VLESSRealityServer() : netns::RealityServer(serverPath(), "vless-reality-server") {}

    // Waits until the log shows `line` (the server notes a connection's end after the client saw it).
    bool awaitLog(const std::string& line) const {
        // Polls up to 100 times with 20 ms between looks, so a missing line costs about two
        // seconds before the result is false. A match anywhere in the log text counts.
        for (int i = 0; i < 100; ++i) {
            if (logText().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void start() {
        // The qualified name is needed: a bare start() would find this method, which hides the
        // base one. ASSERT_TRUE returns from the enclosing function, so this one has to stay void;
        // called from SetUp, a failure here keeps the test body from running.
        const std::string failure = netns::RealityServer::start({"--vless", userID});
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Reads the port and public key at the moment of the call, so call it on a started server.
    // Passing another credential gives a peer that differs only in its user id.
    TunnelProfile::Peer peer(const std::string& credential = userID) const {
        TunnelProfile::Peer peer;
        peer.protocol = "vless";
        peer.host = "127.0.0.1";
        peer.port = port;
        peer.credential = credential;
        // The flow option asks for Vision on every peer made here. It takes effect for TCP
        // destinations; the datagram test uses the same options and expects usesVision() to be
        // false.
        peer.options = {{"security", "reality"}, {"flow", "xtls-rprx-vision"},
                        {"sni", "reality.test"}, {"pbk", encoding::base64UrlEncode(publicKey)},
                        {"sid", "0123abcd"},     {"fp", "native"}};
        return peer;
    }
};

class VLESSOverReality : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(serverPath())) TOVEK_INTEGRATION_SKIP("the REALITY test server is not built: " << serverPath());
        server.start();
    }
    void TearDown() override {
        // The runtime's threads are ended here, before the fixture's members are destroyed.
        runtime.stop();
        runtime.join();
    }

    // Members are destroyed in reverse order, so the runtime goes first and the server it was
    // talking to goes last.
    VLESSRealityServer server;
    rt::Runtime runtime{{.ioThreads = 2}};
};

// ---- Inner TLS 1.3 ----

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// An OpenSSL TLS 1.3 echo server with the test CA's leaf for "target.test".
CtxPtr innerServerContext(const TestPki& pki) {
    CtxPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // TLS_server_method negotiates a version, so this minimum is what turns an older client into a
    // failed handshake instead of a TLS 1.2 session.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_use_certificate_file(context.get(), pki.leaf.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context.get(), pki.key.c_str(), SSL_FILETYPE_PEM);
    return context;
}

// Runs on a listener thread and owns fd: SSL_set_fd does not hand the descriptor to the SSL
// object, so the close at the end is needed whether or not the handshake succeeded. SSL_new takes
// its own reference to the context, which concurrent connections share.
void echoTLS(SSL_CTX* context, int fd) {
    SslPtr ssl(SSL_new(context), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
        std::vector<std::uint8_t> buffer(16'384);
        for (;;) {
            std::size_t n = 0;
            // Both a close_notify from the client and a read failure end the loop.
            if (SSL_read_ex(ssl.get(), buffer.data(), buffer.size(), &n) != 1) break;
            std::size_t written = 0;
            // On a blocking socket without partial writes, success means that all n bytes were
            // taken, so written needs no further check.
            if (SSL_write_ex(ssl.get(), buffer.data(), n, &written) != 1) break;
        }
        // Sends our close_notify without waiting for the client's.
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    ::close(fd);
}

// The inner client on one end of a socket pair: TLS 1.3 to "target.test" (checked against the test CA), the
// payload up while the echo comes down, non-blocking so that both directions flow at once. Returns the echo.
Bytes innerClient(int fd, const TestPki& pki, const Bytes& payload, std::string& failure) {
    // Failures are reported through the string instead of gtest macros, and the bytes received so
    // far are returned even then. The caller keeps ownership of fd. An empty payload would skip
    // the loop, and with it the handshake.
    CtxPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(context.get(), pki.ca.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SslPtr ssl(SSL_new(context.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), "target.test");
    // The server name set above only tells the server which host is wanted. This call makes
    // verification compare the certificate's name too, and SSL_VERIFY_PEER makes a mismatch fail
    // the handshake.
    SSL_set1_host(ssl.get(), "target.test");
    SSL_set_fd(ssl.get(), fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Bytes received;
    std::size_t sent = 0;
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::uint8_t> buffer(16'384);
    // Counting received bytes is enough to finish, since the target only echoes what was sent to
    // it. Each round tries the handshake, or one write and one read, and waits in poll only if
    // nothing moved.
    while (received.size() < payload.size()) {
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "inner transfer timed out";
            break;
        }
        short events = POLLIN;
        bool progress = false;
        if (!connected) {
            const int result = SSL_connect(ssl.get());
            if (result == 1) {
                connected = progress = true;
            } else {
                const int error = SSL_get_error(ssl.get(), result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    failure = "inner handshake failed";
                    break;
                }
                // The wait always covers readability; writability is added only when OpenSSL asks
                // for it, because a socket that is usually writable would make poll return at
                // once.
                if (error == SSL_ERROR_WANT_WRITE) events |= POLLOUT;
            }
        } else {
            if (sent < payload.size()) {
                std::size_t n = 0;
                // At most 16,384 bytes go per round, so reads get a turn between writes: 1 MiB
                // takes 64 full writes and 4 MiB takes 256. After a blocked write, sent is
                // unchanged, so the retry passes the same pointer and length, as OpenSSL requires.
                const std::size_t count = std::min<std::size_t>(16'384, payload.size() - sent);
                if (SSL_write_ex(ssl.get(), payload.data() + sent, count, &n) == 1) {
                    sent += n;
                    // SSL_write_ex returns 0 on failure, which is why 0 is the result handed to
                    // SSL_get_error below. A write error other than WANT_WRITE is not judged here;
                    // the read that follows reports a broken connection.
                    progress = true;
                } else if (SSL_get_error(ssl.get(), 0) == SSL_ERROR_WANT_WRITE) {
                    events |= POLLOUT;
                }
            }
            std::size_t n = 0;
            if (SSL_read_ex(ssl.get(), buffer.data(), buffer.size(), &n) == 1) {
                received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                progress = true;
            } else {
                const int error = SSL_get_error(ssl.get(), 0);
                // A clean close by the target also lands here as a failure, because the loop still
                // expects bytes.
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    failure = "inner read failed";
                    break;
                }
            }
        }
        // SSL_get_error looks at the thread's error queue, so a leftover entry could make a later
        // WANT_READ look like a fatal error.
        ERR_clear_error();
        if (!progress) {
            // The 100 ms limit lets the loop check its deadline again even when the socket stays
            // silent.
            pollfd p{fd, events, 0};
            ::poll(&p, 1, 100);
        }
    }
    if (connected && SSL_version(ssl.get()) != TLS1_3_VERSION) failure = "inner connection is not TLS 1.3";
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again, so the close_notify can be written out without a retry loop.
    // Shutting the write side afterwards gives pump() the end of its upload.
    SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    return received;
}

// Carries one local connection (the socket pair's other end) through the VLESS stream, the first bytes of the
// local side going with the request header, as a proxy in front of the stream does.
rt::Awaitable<void> pump(VLESSStream& stream, AppleStream& local) {
    // start() obtains the first local bytes through this supplier, up to 16,384 of them; here that
    // is the beginning of the inner TLS handshake.
    auto first = [&]() -> rt::Awaitable<std::optional<Bytes>> {
        StreamChunk chunk = co_await local.receive(16'384);
        co_return chunk.bytes;
    };
    InitialUpload supplier = first;
    // Must finish before the two loops begin: the supplier and up() read the same local stream,
    // and running both at once could split or reorder its bytes.
    co_await stream.start(std::move(supplier));
    // The closures are named locals because a coroutine lambda reaches its captures through the
    // closure object, which has to live until rt::all has finished.
    auto up = [&]() -> rt::Awaitable<void> {
        for (;;) {
            StreamChunk chunk = co_await local.receive(65'536);
            co_await stream.send(std::move(chunk.bytes), chunk.ended);
            if (chunk.ended) co_return;
        }
    };
    auto down = [&]() -> rt::Awaitable<void> {
        for (;;) {
            StreamChunk chunk = co_await stream.receive(65'536);
            co_await local.send(std::move(chunk.bytes), chunk.ended);
            if (chunk.ended) co_return;
        }
    };
    // Each direction ends on its own ended chunk, so the upload can finish while the download is
    // still running.
    co_await rt::all(up(), down());
}

TEST_F(VLESSOverReality, InnerTLS13SwitchesBothDirectionsToDirectAndCarriesMegabytes) {
    TestPki pki("target.test");
    CtxPtr targetContext = innerServerContext(pki);
    // The serve function is copied for each connection thread, which a unique_ptr capture would
    // forbid. The owning pointer is declared before the listener and so outlives its accept
    // thread.
    SSL_CTX* raw = targetContext.get();
    Listener target([raw](int fd) { echoTLS(raw, fd); });

    // Each size gets a new socket pair, stream and inner handshake, so the switch to direct copy
    // is made anew for 1,048,576 and for 4,194,304 bytes.
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
        SCOPED_TRACE(size);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The local stream is given pair[1]; the inner client uses pair[0], which this test closes
        // after the join.
        auto local = std::make_shared<AcceptedStream>(runtime.executor(), pair[1]);
        VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(),
                           Destination::ipv4(localhostV4(), target.port), false);
        ASSERT_TRUE(stream.usesReality());
        ASSERT_TRUE(stream.usesVision());

        const Bytes payload = crypto::randomBytes(size);
        std::string failure;
        Bytes echoed;
        // The inner client blocks in poll and this thread blocks in blockOn, so it needs a thread
        // of its own. It writes echoed and failure without a lock; they may be read only after the
        // join.
        std::thread client([&] { echoed = innerClient(pair[0], pki, payload, failure); });
        auto body = [&]() -> rt::Awaitable<VLESSStream::Statistics> {
            co_await local->start();
            co_await pump(stream, *local);
            co_return co_await stream.statistics();
        };
        VLESSStream::Statistics statistics;
        // An exception must not leave this scope while the client thread is joinable, since its
        // destructor would then terminate the process.
        try {
            statistics = rt::blockOn(runtime, body());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "pump failed: " << error.what() << "\n" << server.logText();
        }
        client.join();
        ::close(pair[0]);
        EXPECT_EQ(failure, "");
        EXPECT_EQ(echoed.size(), payload.size());
        EXPECT_TRUE(echoed == payload);
        EXPECT_TRUE(statistics.directWrite);
        EXPECT_TRUE(statistics.directRead);
        // The wait comes before the log is copied, as the server may still be writing when the
        // client has finished.
        EXPECT_TRUE(server.awaitLog("connection done")) << server.logText();
        const std::string log = server.logText();
        EXPECT_NE(log.find("with vision"), std::string::npos) << log;
        EXPECT_NE(log.find("vision: the client switched uploads to direct"), std::string::npos) << log;
        EXPECT_NE(log.find("vision: switched downloads to direct"), std::string::npos) << log;
        EXPECT_NE(log.find("ended the direct download with a FIN"), std::string::npos) << log;
    }
}

// ---- Plain payloads ----

TEST_F(VLESSOverReality, PlainUploadsLargerThanOneBlockEndThePaddingAndEchoWhole) {
    Listener target(echoPlain);
    struct Case {
        const char* name;
        std::size_t initial;  // carried with the request header
        std::size_t first;    // the first send after start
    };
    // The sizes add up to the expected echo: the second case carries 65,536 + 100,000 = 165,536
    // bytes, the third 100 + 3,145,728 = 3,145,828.
    const std::vector<Case> cases = {{"100 KB as the first send", 0, 100'000},
                                     {"64 KiB with the header, then 100 KB", 65'536, 100'000},
                                     {"a small header payload, then 3 MiB", 100, 3 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(),
                           Destination::ipv4(localhostV4(), target.port), false);
        const Bytes payload = crypto::randomBytes(c.initial + c.first);
        auto body = [&]() -> rt::Awaitable<Bytes> {
            // With nothing to put in the header, start() is called without a supplier, not with
            // one that returns no bytes.
            if (c.initial == 0) {
                co_await stream.start();
            } else {
                auto supply = [&]() -> rt::Awaitable<std::optional<Bytes>> {
                    co_return Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.initial));
                };
                InitialUpload supplier = supply;
                co_await stream.start(std::move(supplier));
            }
            // One send carries the whole rest: the encoder ends its padding on the first block and sends the
            // remainder unframed.
            const Bytes rest(payload.begin() + static_cast<std::ptrdiff_t>(c.initial), payload.end());
            // A piece size equal to the whole rest makes echoThrough's upload loop run once,
            // followed by the empty send that ends the upload. The echo also contains the header
            // bytes, so it is compared with the full payload.
            co_return co_await echoThrough(stream, rest, rest.size());
        };
        Bytes echoed;
        try {
            echoed = rt::blockOn(runtime, body());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << "\n" << server.logText();
        }
        EXPECT_EQ(echoed.size(), payload.size());
        EXPECT_TRUE(echoed == payload);
        const auto statistics = rt::blockOn(runtime, stream.statistics());
        // Random bytes carry no inner TLS connection, so neither direction may switch to direct
        // copy and the statistics must equal their defaults.
        EXPECT_EQ(statistics, VLESSStream::Statistics{});
    }
    EXPECT_NE(server.logText().find("vision: the client ended its padding"), std::string::npos);
}

TEST_F(VLESSOverReality, DatagramsGoWithoutVisionToAUdpEcho) {
    UdpEcho echo;
    // A Vision line carries UDP without the flow.
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(),
                       Destination::ipv4(localhostV4(), echo.port), true);
    EXPECT_FALSE(stream.usesVision());
    // The 60,000-byte datagram stays under the 65,507-byte limit of UDP over IPv4 and fits the
    // echo's 65,536-byte buffer.
    const std::vector<Bytes> datagrams = {toBytes("a"), crypto::randomBytes(1200), crypto::randomBytes(60'000),
                                          toBytes("last")};
    auto body = [&]() -> rt::Awaitable<std::vector<Bytes>> {
        auto never = []() -> rt::Awaitable<std::optional<Bytes>> {
            // ADD_FAILURE records the error and carries on; the ASSERT macros use a plain return,
            // which a coroutine does not allow.
            ADD_FAILURE() << "the supplier of a datagram stream was called";
            co_return std::nullopt;
        };
        InitialUpload supplier = never;
        co_await stream.start(std::move(supplier));
        auto echoed = co_await datagramsThrough(stream, datagrams);
        co_await stream.send({}, true);  // sends nothing
        co_return echoed;
    };
    // Comparing the vectors checks the boundaries as well as the bytes: merged or split datagrams
    // would fail even if their joined contents matched.
    EXPECT_EQ(rt::blockOn(runtime, body()), datagrams) << server.logText();
    EXPECT_NE(server.logText().find("request: udp 127.0.0.1:" + std::to_string(echo.port)), std::string::npos);
}

// ---- Refusals and close ----

TEST_F(VLESSOverReality, AnUnknownUserIdIsRefusedAndTheStreamEndsWithoutData) {
    Listener target(echoPlain);
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(),
                       server.peer("00000000-0000-4000-8000-000000000001"),
                       Destination::ipv4(localhostV4(), target.port), false);
    auto body = [&]() -> rt::Awaitable<std::string> {
        // start() stands outside the try block, so it has to succeed even for the unknown id; the
        // refusal may show only in the send or the receive.
        co_await stream.start();
        try {
            co_await stream.send(toBytes("hello"), false);
            StreamChunk chunk = co_await rt::withTimeout(10s, stream.receive(1024));
            co_return chunk.bytes.empty() && chunk.ended ? "ended" : "data";
        } catch (const GuardError& error) {
            co_return "failed " + error.payload();
        }
    };
    const std::string outcome = rt::blockOn(runtime, body());
    // Either an empty end of stream or a GuardError is accepted, and rfind at position 0 is a
    // prefix test. The log line below ties the outcome to the user id.
    EXPECT_TRUE(outcome == "ended" || outcome.rfind("failed", 0) == 0) << outcome;
    EXPECT_TRUE(server.awaitLog("refused: unknown user id")) << server.logText();
}

TEST_F(VLESSOverReality, ADestinationOffLoopbackIsRefusedByTheServer) {
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(),
                       Destination::ipv4({192, 0, 2, 1}, 80), false);
    auto body = [&]() -> rt::Awaitable<bool> {
        co_await stream.start();
        try {
            StreamChunk chunk = co_await rt::withTimeout(10s, stream.receive(1024));
            co_return chunk.ended&& chunk.bytes.empty();
        } catch (const GuardError&) {
            co_return true;
        }
    };
    EXPECT_TRUE(rt::blockOn(runtime, body()));
    EXPECT_TRUE(server.awaitLog("is not on loopback")) << server.logText();
}

TEST_F(VLESSOverReality, CancelEndsAPendingReceiveAndTheStreamRefusesAfterwards) {
    Listener target(echoPlain);
    VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), server.peer(),
                       Destination::ipv4(localhostV4(), target.port), false);
    auto body = [&]() -> rt::Awaitable<std::vector<std::string>> {
        co_await stream.start();
        co_await stream.send(toBytes("ping"), false);
        // Waiting for the echo proves that the session works before it is cancelled.
        StreamChunk echoed = co_await stream.receive(1024);
        std::vector<std::string> outcomes = {toString(echoed.bytes)};
        auto pending = [&]() -> rt::Awaitable<void> { co_await stream.receive(1024); };
        auto later = [&]() -> rt::Awaitable<void> {
            // The delay gives the other branch time to be waiting in receive() when cancel()
            // comes.
            co_await rt::sleepFor(200ms);
            stream.cancel();
        };
        try {
            co_await rt::all(pending(), later());
            outcomes.push_back("receive returned");
        } catch (const GuardError& error) {
            outcomes.push_back(error.payload());
        } catch (const rt::CancellationError&) {
            outcomes.push_back("cancelled");
        }
        co_await rt::sleepFor(50ms);  // the session closes itself on its own task
        // A send or receive that succeeds adds no entry, so the count of four below also proves
        // that both calls threw.
        try {
            co_await stream.send(toBytes("again"), false);
        } catch (const GuardError& error) {
            outcomes.push_back(error.payload());
        }
        try {
            co_await stream.receive(1024);
        } catch (const GuardError& error) {
            outcomes.push_back(error.payload());
        }
        co_return outcomes;
    };
    const auto outcomes = rt::blockOn(runtime, body());
    // Fatal on purpose, since the checks below index the vector.
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0], "ping");
    // How the pending receive ends is left open: a GuardError payload and a cancellation both
    // pass, a normal return does not.
    EXPECT_NE(outcomes[1], "receive returned");
    EXPECT_EQ(outcomes[2], "VLESS_NOT_READY");
    EXPECT_EQ(outcomes[3], "VLESS_READ_STATE");
}

}  // namespace
