// The byte-stream face's contract (AppleStream.hpp) over every kind a flow may travel on, each against a real
// peer: a TCP stream to a loopback listener; a connected socket taken over as an accepted one; the platform TLS
// client through v2ray's TLS front of the listener; VLESS over plain TCP and over TLS through Debian's v2ray; VLESS
// with Vision over REALITY through our REALITY test server; HTTP CONNECT through v2ray's HTTP proxy; a Hysteria 2 TCP
// stream through our Hysteria 2 test server. Every kind
// ends at the same loopback listener, whose accepted socket the test drives as the far end of the flow: it
// writes, ends its side or stays silent. The runtime runs on a manual clock, so a read's time-out is ours.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Stream/StreamPeers.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RealityServer.hpp"
#include "Harness/TestPki.hpp"
#include "Harness/V2Ray.hpp"
#include "Integration/Hysteria/HysteriaPeers.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testsupport::codeOf;

const std::string vlessUser = "2b7e1c4d-8a3f-4e6b-9d2c-5f1a0e3b7c64";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

rt::Awaitable<void> readUpTo(AppleStreamPtr stream, std::size_t maximum) { co_await stream->receive(maximum); }

rt::Awaitable<void> writeWithoutEnd(AppleStreamPtr stream) {
    for (;;)
        co_await stream->send(Bytes(65'536, 0x5a), false);
}

// A line on loopback.
TunnelProfile::Peer loopbackLine(std::string protocol, std::uint16_t port, std::string credential,
                                 decltype(TunnelProfile::Peer::options) options) {
    TunnelProfile::Peer peer;
    peer.protocol = std::move(protocol);
    peer.host = "127.0.0.1";
    peer.port = port;
    peer.credential = std::move(credential);
    peer.options = std::move(options);
    return peer;
}

rt::Awaitable<AppleStreamPtr> started(AppleStreamPtr stream) {
    co_await stream->startWith({});
    co_return stream;
}

// The line's stream to 127.0.0.1:port, as the proxy, the flows and the probes make it, started.
rt::Awaitable<AppleStreamPtr> through(rt::Runtime& runtime, const TunnelProfile::Peer& peer, std::uint16_t port) {
    return started(ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer,
                                         Destination::ipv4({127, 0, 0, 1}, port), false));
}

// The codes of operations after cancel() and after the end: the transport's, or a protocol layer's own, as the
// contract allows.
struct TransportCodes {
    static constexpr const char* readAfterCancel = "STREAM_READ";
    static constexpr const char* writeAfterCancel = "STREAM_WRITE";
    static constexpr const char* writeAfterEnd = "STREAM_WRITE";
};
struct VLESSCodes : TransportCodes {
    static constexpr const char* readAfterCancel = "VLESS_READ_STATE";
    static constexpr const char* writeAfterCancel = "VLESS_NOT_READY";
};
struct VLESSOverRealityCodes : VLESSCodes {
    static constexpr const char* writeAfterEnd = "REALITY_STREAM_CLOSED";
};

// What each kind needs before its streams exist, and how it makes one to 127.0.0.1:port (not started).
// keepsStreamAfterTimeout: whether a read past its deadline leaves the stream usable, as the contract says
// of the socket and QUIC kinds and of HTTP CONNECT; the VLESS layer, which may have read part of a block,
// is closed instead.
struct TCPKind : TransportCodes {
    static constexpr bool keepsStreamAfterTimeout = true;
    void setUp(rt::Runtime&) {}
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        AppleStreamPtr stream =
            TcpStream::physical(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1", port);
        co_await stream->start();
        co_return stream;
    }
    void tearDown() {}
};

// The local proxy's side of a connection: a connected socket handed over, ready at once.
struct AcceptedKind : TransportCodes {
    static constexpr bool keepsStreamAfterTimeout = true;
    void setUp(rt::Runtime&) {}
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        streamtest::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t length = 0;
        const sockaddr_storage address = streamtest::loopback(false, port, length);
        if (socket.get() < 0 || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("no connection to the listener");
        return started(std::make_shared<AcceptedStream>(runtime.executor(), socket.release()));
    }
    void tearDown() {}
};

struct V2RayKind {
    std::optional<netns::V2RayPeer> v2ray;
    std::string skip;
    void requireV2Ray(const netns::V2RayPeer::ConfigFor& config) {
        auto program = netns::findV2Ray();
        if (!program) {
            skip = netns::v2rayMissing();
            return;
        }
        v2ray.emplace(*program, config);
    }
    void tearDown() { v2ray.reset(); }
};

struct VLESSKind : V2RayKind, VLESSCodes {
    static constexpr bool keepsStreamAfterTimeout = false;
    void setUp(rt::Runtime&) {
        requireV2Ray(
            [](std::uint16_t port) { return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, vlessUser)); });
    }
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        return through(runtime, loopbackLine("vless", v2ray->port(), vlessUser, {{"security", "none"}}), port);
    }
};

struct VLESSOverTLSKind : V2RayKind, VLESSCodes {
    static constexpr bool keepsStreamAfterTimeout = false;
    std::optional<netns::TestPki> pki;
    void setUp(rt::Runtime&) {
        pki.emplace("vless.test");
        const std::string leaf = pki->leaf.string();
        const std::string key = pki->key.string();
        requireV2Ray([leaf, key](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::vlessTLSInbound(port, vlessUser, "127.0.0.1", leaf, key));
        });
    }
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        // The stream the line's options make, with the test CA trusted besides the system's roots.
        VLESSStream::Options options;
        options.extraAnchorPem = pki->caPem();
        return started(std::make_shared<VLESSStream>(
            runtime.executor(), std::make_shared<PhysicalSelection>(),
            loopbackLine("vless", v2ray->port(), vlessUser, {{"security", "tls"}, {"sni", "vless.test"}}),
            Destination::ipv4({127, 0, 0, 1}, port), false, options));
    }
};

// v2ray in front of the listener is started for the listener's port, so in open().
struct TLSKind : V2RayKind, TransportCodes {
    static constexpr bool keepsStreamAfterTimeout = true;
    std::optional<netns::TestPki> pki;
    void setUp(rt::Runtime&) {
        pki.emplace("tls.test");
        if (!netns::findV2Ray()) skip = netns::v2rayMissing();
    }
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        const std::string leaf = pki->leaf.string();
        const std::string key = pki->key.string();
        requireV2Ray([leaf, key, port](std::uint16_t front) {
            return netns::v2ray::loopbackOnly(netns::v2ray::tlsForwardInbound(front, port, leaf, key));
        });
        return started(std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                   "127.0.0.1", v2ray->port(), "tls.test", pki->caPem()));
    }
};

struct HTTPConnectKind : V2RayKind, TransportCodes {
    static constexpr bool keepsStreamAfterTimeout = true;
    void setUp(rt::Runtime&) {
        requireV2Ray([](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::httpInbound(port, {{"alice", "s3:cret"}}));
        });
    }
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        return through(runtime, loopbackLine("http-connect", v2ray->port(), "s3:cret", {{"username", "alice"}}), port);
    }
};

struct RealityVisionKind : VLESSOverRealityCodes {
    static constexpr bool keepsStreamAfterTimeout = false;
    std::optional<netns::RealityServer> server;
    std::string skip;
    void setUp(rt::Runtime&) {
        if (::access(TOVEK_REALITY_SERVER_PATH, X_OK) != 0) {
            skip = std::string("the REALITY test server is not built: ") + TOVEK_REALITY_SERVER_PATH;
            return;
        }
        server.emplace(TOVEK_REALITY_SERVER_PATH, "stream-contract-reality");
        const std::string failed = server->start({"--vless", vlessUser});
        if (!failed.empty()) throw std::runtime_error("the REALITY test server did not start: " + failed);
    }
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime& runtime, std::uint16_t port) {
        return through(runtime,
                       loopbackLine("vless", server->port, vlessUser,
                                    {{"security", "reality"},
                                     {"flow", "xtls-rprx-vision"},
                                     {"sni", "reality.test"},
                                     {"pbk", encoding::base64UrlEncode(server->publicKey)},
                                     {"sid", netns::RealityServer::shortId},
                                     {"fp", "native"}}),
                       port);
    }
    void tearDown() { server.reset(); }
};

struct Hysteria2Kind : TransportCodes {
    static constexpr bool keepsStreamAfterTimeout = true;
    std::optional<hytest::HysteriaServer> server;
    HysteriaSessionPtr session;
    std::string skip;
    void setUp(rt::Runtime& runtime) {
        if (!hytest::HysteriaServer::available()) {
            skip = "the Hysteria test server is not built: " + hytest::HysteriaServer::path();
            return;
        }
        server.emplace();
        session = HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                          server->port, hytest::serverName, hytest::credential, server->certificate());
        rt::blockOn(runtime, session->connect());
    }
    rt::Awaitable<AppleStreamPtr> open(rt::Runtime&, std::uint16_t port) {
        co_return co_await session->openTCP("127.0.0.1:" + std::to_string(port));
    }
    void tearDown() {
        if (session) session->close();
    }
};

template <class Kind>
std::string skipReason(const Kind& kind) {
    if constexpr (requires { kind.skip; }) return kind.skip;
    return {};
}

template <class Kind>
class StreamContract : public ::testing::Test {
protected:
    void SetUp() override {
        kind.setUp(runtime);
        if (const std::string reason = skipReason(kind); !reason.empty()) TOVEK_INTEGRATION_SKIP(reason);
        stream = rt::blockOn(runtime, kind.open(runtime, target.port()));
        peer = target.accept(10s);
        // The far end is reached both ways: whatever a kind reads or writes first of its own is behind it.
        write("ready");
        EXPECT_EQ(read(5), "ready");
        rt::blockOn(runtime, stream->send(bytesOf("go"), false));
        EXPECT_EQ(textOf(streamtest::readToEnd(peer.get(), 2)), "go");
    }
    void TearDown() override {
        if (stream) stream->cancel();
        kind.tearDown();
    }

    void write(std::string_view text) { streamtest::writeAll(peer.get(), bytesOf(text)); }
    // `count` bytes from the stream; every chunk holds bytes unless it is the end.
    std::string read(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            StreamChunk chunk = rt::blockOn(runtime, stream->receive(AppleStream::maximumReceive));
            if (chunk.bytes.empty() && !chunk.ended) {
                ADD_FAILURE() << "an empty chunk that is not the end";
                break;
            }
            got += textOf(chunk.bytes);
            if (chunk.ended) break;
        }
        return got;
    }
    template <class Work>
    std::string outcome(Work work) {
        try {
            rt::blockOn(runtime, std::move(work));
        } catch (...) {
            return codeOf(std::current_exception());
        }
        return "none";
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 2, .timeSource = clock}};
    streamtest::Listener target;
    Kind kind;
    AppleStreamPtr stream;
    streamtest::Fd peer;
};

using Kinds = ::testing::Types<TCPKind, AcceptedKind, TLSKind, VLESSKind, VLESSOverTLSKind, RealityVisionKind,
                               HTTPConnectKind, Hysteria2Kind>;

struct KindNames {
    template <class Kind>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<Kind, TCPKind>) return "TCP";
        if constexpr (std::is_same_v<Kind, AcceptedKind>) return "Accepted";
        if constexpr (std::is_same_v<Kind, TLSKind>) return "TLS";
        if constexpr (std::is_same_v<Kind, VLESSKind>) return "VLESS";
        if constexpr (std::is_same_v<Kind, VLESSOverTLSKind>) return "VLESSOverTLS";
        if constexpr (std::is_same_v<Kind, RealityVisionKind>) return "RealityVision";
        if constexpr (std::is_same_v<Kind, HTTPConnectKind>) return "HTTPConnect";
        return "Hysteria2";
    }
};

TYPED_TEST_SUITE(StreamContract, Kinds, KindNames);

TYPED_TEST(StreamContract, TheFarEndsCloseIsEmptyBytesWithTheEndAndStaysSo) {
    this->write("last words");
    ::shutdown(this->peer.get(), SHUT_WR);
    EXPECT_EQ(this->read(1 << 20), "last words");
    for (int again = 0; again < 2; ++again) {
        StreamChunk chunk = rt::blockOn(this->runtime, this->stream->receive(100));
        EXPECT_TRUE(chunk.ended) << "receive " << again << " after the end";
        EXPECT_TRUE(chunk.bytes.empty()) << "receive " << again << " after the end";
    }
}

TYPED_TEST(StreamContract, AReadPastItsDeadlineFailsWithTheReadTimeout) {
    const std::size_t before = this->clock->sleeperCount();
    auto reading = rt::spawn(this->runtime.executor(), this->stream->receive(100, 5s));
    ASSERT_TRUE(this->clock->waitForSleepers(before + 1));
    this->clock->advance(5s - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(reading.isFinished()) << "gave up before its deadline";
    this->clock->advance(1ms);
    EXPECT_EQ(this->outcome(reading.value()), "STREAM_READ_TIMEOUT");
    this->write("late");
    if constexpr (TypeParam::keepsStreamAfterTimeout) {
        EXPECT_EQ(this->read(4), "late") << "the stream is usable after a time-out";
    } else {
        EXPECT_NE(this->outcome(this->stream->receive(100)), "none") << "the layer is closed by its time-out";
    }
}

TYPED_TEST(StreamContract, CancelFailsThePendingReadAndWriteAndEveryLaterOperation) {
    auto reading = rt::spawn(this->runtime.executor(), this->stream->receive(100));
    // The far end reads nothing, so the writes back up until one waits.
    auto writing = rt::spawn(this->runtime.executor(), writeWithoutEnd(this->stream));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(reading.isFinished());
    EXPECT_FALSE(writing.isFinished()) << "the writes never backed up";
    this->stream->cancel();
    this->stream->cancel();  // a second cancel is harmless
    EXPECT_EQ(this->outcome(reading.value()), "STREAM_READ");
    EXPECT_EQ(this->outcome(writing.value()), "STREAM_WRITE");
    EXPECT_EQ(this->outcome(this->stream->receive(100)), TypeParam::readAfterCancel);
    EXPECT_EQ(this->outcome(this->stream->send(bytesOf("late"), false)), TypeParam::writeAfterCancel);
}

TYPED_TEST(StreamContract, ACancelledCallerEndsOnlyItsOwnWaitWithACancellation) {
    auto reading = rt::spawn(this->runtime.executor(), this->stream->receive(100));
    std::this_thread::sleep_for(50ms);
    reading.cancel();
    EXPECT_EQ(this->outcome(reading.wait()), "none");
    EXPECT_EQ(codeOf(reading.error()), "cancelled");
}

TYPED_TEST(StreamContract, TheStatedRefusals) {
    struct Case {
        const char* name;
        std::function<rt::Awaitable<void>()> call;
        std::string code;
    };
    AppleStreamPtr stream = this->stream;
    const std::vector<Case> refusals = {
        {"a read of nothing", [stream] { return readUpTo(stream, 0); }, "invalidProfile"},
        {"a read above 65,536", [stream] { return readUpTo(stream, AppleStream::maximumReceive + 1); },
         "invalidProfile"},
        {"a second start", [stream] { return stream->start(); }, "busy"},
    };
    for (const Case& c : refusals)
        EXPECT_EQ(this->outcome(c.call()), c.code) << c.name;
    // Refused calls leave the stream as it was.
    this->write("still");
    EXPECT_EQ(this->read(5), "still");
    rt::blockOn(this->runtime, stream->send({}, true));
    EXPECT_EQ(this->outcome(stream->send(bytesOf("more"), false)), TypeParam::writeAfterEnd) << "a write after the end";
}

}  // namespace
}  // namespace tovek
