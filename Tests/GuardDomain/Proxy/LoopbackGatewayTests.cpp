// The gateway stream over real TCP sockets to a gateway the test plays on 127.0.0.1: both ways of
// reaching a gateway (its own address, or the core's local relay port), bytes behind the response
// head, the 12-second silence, and a cancel while the TCP connection is still being made.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "ProxyTestSupport.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using proxytest::gatewayPeer;
using proxytest::Listener;
using proxytest::outcome;
using proxytest::readAtLeast;
using proxytest::readHead;
using proxytest::sendAll;
using proxytest::Socket;

const Destination target = Destination::domain("service.test", 8443);

enum class Route { gatewayAddress, localRelay };

void PrintTo(Route route, std::ostream* out) {
    *out << (route == Route::localRelay ? "the local relay port" : "the gateway's address");
}

TunnelProfile::Peer peerFor(Route route, std::uint16_t port) {
    auto peer = gatewayPeer();
    if (route == Route::localRelay) {
        peer.host = "gateway.invalid";  // never resolved: the relay carries the connection
        peer.port = 3128;
        peer.localGatewayPort = port;
    } else {
        peer.port = port;
    }
    return peer;
}

class LoopbackGateway : public ::testing::TestWithParam<Route> {
protected:
    rt::Runtime runtime;
};

TEST_P(LoopbackGateway, TunnelCarriesHeldBytesThenTheSocketBothWays) {
    Listener gateway;
    AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                  peerFor(GetParam(), gateway.port()), target, false);
    ASSERT_TRUE(std::dynamic_pointer_cast<HTTPGatewayStream>(stream));

    std::string request;
    std::thread peer([&] {
        auto connection = gateway.accept();
        if (!connection) return;
        request = readHead(connection->fd());
        // The head and 25 tunnelled bytes leave in one write.
        sendAll(connection->fd(), asBytes("HTTP/1.1 200 Connection established\r\n\r\n0123456789abcdefghijKLMNO"));
        Bytes upload = readAtLeast(connection->fd(), 6);
        sendAll(connection->fd(), upload);
        ::shutdown(connection->fd(), SHUT_WR);
        readAtLeast(connection->fd(), 1);  // until the client's FIN
    });

    std::vector<std::string> got;
    StreamChunk echoed;
    StreamChunk last;
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        co_await stream->startWith({});
        for (int i = 0; i < 3; ++i) {
            StreamChunk chunk = co_await stream->receive(10);
            EXPECT_FALSE(chunk.ended);
            got.push_back(toString(chunk.bytes));
        }
        co_await stream->send(toBytes("upload"));
        echoed = co_await stream->receive(100);
        last = co_await stream->receive(100);
        Bytes nothing;
        co_await stream->send(std::move(nothing), true);
    });
    peer.join();

    EXPECT_EQ(request,
              "CONNECT service.test:8443 HTTP/1.1\r\nHost: service.test:8443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czM6Y3JldA==\r\n\r\n");
    EXPECT_EQ(got, (std::vector<std::string>{"0123456789", "abcdefghij", "KLMNO"}));
    EXPECT_EQ(toString(echoed.bytes), "upload");
    EXPECT_TRUE(last.ended);
    EXPECT_TRUE(last.bytes.empty());
}

TEST_P(LoopbackGateway, RejectionClosesTheConnectionToTheGateway) {
    Listener gateway;
    AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                  peerFor(GetParam(), gateway.port()), target, false);
    bool closedByClient = false;
    std::thread peer([&] {
        auto connection = gateway.accept();
        if (!connection) return;
        readHead(connection->fd());
        sendAll(connection->fd(), asBytes("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
        pollfd entry{connection->fd(), POLLIN, 0};
        char byte;
        closedByClient = ::poll(&entry, 1, 10'000) == 1 && ::recv(connection->fd(), &byte, 1, 0) <= 0;
    });
    std::string result = "none";
    try {
        rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await stream->startWith({}); });
    } catch (...) {
        result = outcome(std::current_exception());
    }
    peer.join();
    EXPECT_EQ(result, "HTTP_PROXY_CONNECT_REJECTED");
    EXPECT_TRUE(closedByClient) << "a refused tunnel must not stay open at the gateway";
}

INSTANTIATE_TEST_SUITE_P(BothRoutes, LoopbackGateway, ::testing::Values(Route::gatewayAddress, Route::localRelay),
                         [](const auto& info) {
                             return info.param == Route::localRelay ? std::string("LocalRelay")
                                                                    : std::string("GatewayAddress");
                         });

TEST(LoopbackGatewaySilence, GatewayThatNeverAnswersFailsTwelveSecondsAfterTheRequest) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .blockingThreads = 1, .timeSource = clock});
    Listener gateway;
    auto peer = gatewayPeer();
    peer.localGatewayPort = gateway.port();
    AppleStreamPtr stream =
        ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer, target, false);
    auto start = rt::spawn(runtime.executor(), [stream]() -> rt::Awaitable<void> { co_await stream->startWith({}); });

    auto connection = gateway.accept();
    ASSERT_TRUE(connection);
    ASSERT_FALSE(readHead(connection->fd()).empty());
    // The request is out, so the connect deadline is gone; what sleeps now is the response wait.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(11s + 900ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(start.isFinished()) << "gave up before 12 s";
    clock->advance(100ms);
    rt::blockOn(runtime, start.wait());
    EXPECT_EQ(outcome(start.error()), "STREAM_READ_TIMEOUT");
}

TEST(LoopbackGatewayCancel, CancelWhileTheTCPConnectionIsStillBeingMade) {
    // A listener whose accept queue is full drops further SYNs, so our connect stays in progress.
    Listener gateway(0);
    auto filler = proxytest::connectLoopback(gateway.port());
    ASSERT_TRUE(filler);
    auto second = std::make_shared<Socket>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address = proxytest::loopback(gateway.port());
    ::connect(second->fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);  // fills it for certain

    rt::Runtime runtime;
    auto peer = gatewayPeer();
    peer.port = gateway.port();
    AppleStreamPtr stream =
        ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer, target, false);
    auto start = rt::spawn(runtime.executor(), [stream]() -> rt::Awaitable<void> { co_await stream->startWith({}); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(start.isFinished()) << "the connection was not held in its connect";
    stream->cancel();
    rt::blockOn(runtime, start.wait());
    EXPECT_EQ(outcome(start.error()), "CANCELLED");

    // Everything afterwards fails rather than touching a connection.
    std::string sent = "none";
    try {
        rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await stream->send(toBytes("late")); });
    } catch (...) {
        sent = outcome(std::current_exception());
    }
    EXPECT_EQ(sent, "STREAM_WRITE");
}

}  // namespace
}  // namespace tovek
