#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "RealityClient.hpp"

using namespace tovek;
using namespace tovek::realitytest;
using namespace std::chrono_literals;

namespace {

std::string start(RealityClient& client) {
    return client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); });
}

// A server that takes the ClientHello and then stays silent until released.
ScriptedPeer::Script silentAfterHello(std::shared_future<void> release) {
    return [release](PeerSession& s) {
        s.readClientHello();
        release.wait_for(10s);
    };
}

}  // namespace

TEST(RealityStream, CreationChecksTheKeyAndTheProfile) {
    rt::Runtime runtime;
    auto socket = TcpTestStream::make(runtime.executor(), 9);
    const auto make = [&](std::size_t keySize, const char* profile) {
        try {
            RealityStream stream(runtime.executor(), socket, "reality.test", Bytes(keySize, 9), "", profile);
            return std::string("none");
        } catch (const GuardError& e) {
            return e.is(GuardError::Kind::unsupportedProtocol) ? "unsupported:" + e.payload()
                                                               : std::string(GuardError::caseName(e.kind()));
        }
    };
    EXPECT_EQ(make(31, "native"), "invalidProfile");
    EXPECT_EQ(make(33, "native"), "invalidProfile");
    EXPECT_EQ(make(32, "firefox"), "unsupported:TLS fingerprint");
    EXPECT_EQ(make(32, "CHROME"), "none");
    EXPECT_EQ(make(32, ""), "none");
}

TEST(RealityStream, DeadlineCancelsASilentHandshakeAndClosesTheConnection) {
    std::promise<void> release;
    ScriptedPeer peer(silentAfterHello(release.get_future().share()));
    RealityClient client(peer, "native", "0123abcd", 300ms);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(start(client), "STREAM_READ");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(client.closed());
    release.set_value();
}

TEST(RealityStream, CancellingTheCallerIsNeverReportedAsARealityCancellation) {
    std::promise<void> release;
    ScriptedPeer peer(silentAfterHello(release.get_future().share()));
    RealityClient client(peer);
    std::string result;
    auto body = [&]() -> rt::Awaitable<void> {
        auto handshake = [&]() -> rt::Awaitable<void> { co_await client.stream->start(); };
        rt::Task<void> task = rt::spawn(client.runtime.executor(), handshake);
        co_await rt::sleepFor(200ms);
        task.cancel();
        try {
            co_await task.value();
            result = "none";
        } catch (const rt::CancellationError&) {
            result = "cancelled";
        } catch (const GuardError& e) {
            result = std::string(e.serverCode());
        }
    };
    rt::blockOn(client.runtime, body());
    EXPECT_TRUE(result == "cancelled" || result == "STREAM_READ") << result;
    EXPECT_TRUE(client.closed());
    release.set_value();
}

TEST(RealityStream, AfterCancelSendAndReceiveAreRefused) {
    ScriptedPeer peer([](PeerSession& s) { s.handshake(); });
    RealityClient client(peer);
    ASSERT_EQ(start(client), "none");
    client.stream->cancel();
    ASSERT_TRUE(client.closed());  // taken on the strand, after the queued close
    const Bytes some = toBytes("x");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->send(some, false); }),
              "REALITY_STREAM_CLOSED");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->receive(); }), "REALITY_READ_STATE");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->enableDirectWrite(); }),
              "VISION_DIRECT_WRITE_STATE");
    peer.join();
}

TEST(RealityStream, CancelBeforeStartSendsNothing) {
    ScriptedPeer peer([](PeerSession& s) { EXPECT_TRUE(s.readsEnd()); });
    RealityClient client(peer);
    client.stream->cancel();
    const std::string result = start(client);
    EXPECT_TRUE(result == "busy" || result == "REALITY_CANCELLED_client_hello") << result;
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(client.socket->bytesSent(), 0u);
}

TEST(RealityStream, AfterBothSwitchesTheStreamIsPlainTcp) {
    ScriptedPeer peer([](PeerSession& s) {
        s.handshake();
        const auto raw = s.readExact(5);
        ASSERT_TRUE(raw.has_value());
        s.write(*raw);
        EXPECT_TRUE(s.readsEnd());
        s.shutdownWrite();
    });
    RealityClient client(peer);
    ASSERT_EQ(start(client), "none");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> {
        co_await client.stream->enableDirectWrite();
        co_await client.stream->enableDirectWrite();  // again: no change, no failure
        co_await client.stream->enableDirectRead();
    }),
              "none");
    client.send(toBytes("plain"), true);
    EXPECT_TRUE(client.socket->writeShut());
    Bytes echoed;
    for (;;) {
        const StreamChunk chunk = client.receive();
        appendTo(echoed, chunk.bytes);
        if (chunk.ended) break;
    }
    EXPECT_EQ(toString(echoed), "plain");
    peer.join();
    EXPECT_EQ(peer.error, "");
}
