// The gateway stream's exchange read by read, over a scripted socket: what the response head must
// look like, what happens to the bytes behind it, the 12-second deadline, and cancellation.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "ProxyTestSupport.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using proxytest::gatewayPeer;
using proxytest::outcome;
using proxytest::ScriptedStream;

const Destination target = Destination::ipv4({192, 0, 2, 1}, 443);

class GatewayExchange : public ::testing::Test {
protected:
    std::shared_ptr<HTTPGatewayStream> makeGateway() {
        return std::make_shared<HTTPGatewayStream>(runtime.executor(), socket, gatewayPeer(), target);
    }

    // Runs the start to its end; the outcome as proxytest::outcome names it.
    std::string startOutcome(const std::shared_ptr<HTTPGatewayStream>& gateway) {
        try {
            rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await gateway->start(); });
        } catch (...) {
            return outcome(std::current_exception());
        }
        return "none";
    }

    StreamChunk receive(const std::shared_ptr<HTTPGatewayStream>& gateway, std::size_t maximum) {
        // Bounded, so that a receive waiting for bytes that were lost fails instead of hanging.
        return rt::blockOn(runtime, [&]() -> rt::Awaitable<StreamChunk> {
            auto read = rt::withTimeout(5s, gateway->receive(maximum));
            co_return co_await std::move(read);
        });
    }

    std::size_t socketReads() const {
        std::size_t reads = 0;
        for (const auto& event : socket->events())
            reads += event.rfind("receive", 0) == 0;
        return reads;
    }

    bool socketWasCancelled() const {
        auto events = socket->events();
        auto finished = std::find(events.begin(), events.end(), "finish(cancelled)");
        return finished != events.end() && std::find(finished, events.end(), "cancel") != events.end();
    }

    std::shared_ptr<ScriptedStream> socket = std::make_shared<ScriptedStream>();
    rt::Runtime runtime;
};

TEST_F(GatewayExchange, ConnectsThenWritesOnlyTheRequestThenReadsTheHeadInSmallReads) {
    socket->script("HTTP/1.1 200 Connection established\r\n\r\n");
    auto gateway = makeGateway();
    ASSERT_EQ(startOutcome(gateway), "none");

    EXPECT_EQ(socket->events(), (std::vector<std::string>{"start(1,1)", "send", "receive(4096)"}));
    auto sends = socket->sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].first, HTTPGatewayStream::connectRequest(gatewayPeer(), target));
    EXPECT_FALSE(sends[0].second) << "the request must not end the stream";
    auto timeouts = socket->timeouts();
    ASSERT_TRUE(timeouts[0].has_value()) << "the head is never awaited without a deadline";
    EXPECT_LE(*timeouts[0], 12.0);
    EXPECT_GT(*timeouts[0], 11.0);
    EXPECT_FALSE(socketWasCancelled());

    // A second start is refused and leaves the tunnel standing.
    EXPECT_EQ(startOutcome(gateway), GuardError::busy().failureCode());
    EXPECT_EQ(socket->events().size(), 3u);
    EXPECT_FALSE(socketWasCancelled());
}

struct StatusCase {
    std::vector<std::string> reads;  // the response as the socket delivers it
    std::string expected;            // outcome of the start
};

TEST_F(GatewayExchange, AcceptsOnlyStatus200OnHTTP1) {
    const std::vector<StatusCase> cases = {
        {{"HTTP/1.1 200 Connection established\r\n\r\n"}, "none"},
        {{"HTTP/1.0 200\r\n\r\n"}, "none"},
        {{"HTTP/1.1    200   OK\r\n\r\n"}, "none"},
        {{"HTTP/1.1 200 OK\r\nProxy-Agent: gateway\r\nX-Anything: \xff\xfe\r\n\r\n"}, "none"},
        {{"HTTP/1.1 200 OK\r\n\r", "\n"}, "none"},
        {{"HTTP/1.1 20", "0 OK\r", "\n\r\n"}, "none"},
        {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
         "HTTP_PROXY_CONNECT_REJECTED"},
        {{"HTTP/2 200\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"HTTP/1.1 2000 OK\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"HTTP/1.1 200OK\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"http/1.1 200 OK\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"HTTP/1.1\t200 OK\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"HTTP/1.1\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"HTTP/1.1 502 Bad Gateway\r\n200\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
        {{"SSH-2.0-OpenSSH_9.2 200\r\n\r\n"}, "HTTP_PROXY_CONNECT_REJECTED"},
    };
    for (const auto& c : cases) {
        socket = std::make_shared<ScriptedStream>();
        for (const auto& read : c.reads)
            socket->script(read);
        auto gateway = makeGateway();
        std::string shown = c.reads[0];
        EXPECT_EQ(startOutcome(gateway), c.expected) << shown;
        EXPECT_EQ(socketReads(), c.reads.size()) << shown;
        EXPECT_EQ(socketWasCancelled(), c.expected != "none") << shown;
    }
}

TEST_F(GatewayExchange, HeadThatNeverEndsFailsOnceTheLimitIsBuffered) {
    // 20,000 bytes without an empty line, in reads of 4096: the fourth read brings the buffer to
    // 16,384 bytes and the start gives up without a fifth.
    std::string junk(20000, 'x');
    for (std::size_t at = 0; at < junk.size(); at += 4096)
        socket->script(junk.substr(at, 4096));
    auto gateway = makeGateway();
    EXPECT_EQ(startOutcome(gateway), "HTTP_PROXY_CONNECT_RESPONSE");
    EXPECT_EQ(socketReads(), 4u);
    EXPECT_TRUE(socketWasCancelled());
}

TEST_F(GatewayExchange, GatewayClosingBeforeTheEndOfTheHeadFails) {
    for (bool withBytes : {true, false}) {
        socket = std::make_shared<ScriptedStream>();
        socket->script("HTTP/1.1 200 OK\r\n");
        socket->script(withBytes ? "Proxy-Agent: x\r\n" : "", true);
        auto gateway = makeGateway();
        EXPECT_EQ(startOutcome(gateway), "HTTP_PROXY_CONNECT_RESPONSE") << withBytes;
        EXPECT_TRUE(socketWasCancelled());
    }
}

TEST_F(GatewayExchange, SocketFailuresPassThroughAndLeaveTheSocketCancelled) {
    socket->failStartWith(std::make_exception_ptr(GuardError::server("CONNECT_POSIX_61")));
    auto gateway = makeGateway();
    EXPECT_EQ(startOutcome(gateway), "CONNECT_POSIX_61");
    EXPECT_TRUE(socketWasCancelled());
    EXPECT_TRUE(socket->sends().empty()) << "nothing is written when the connection never came up";
}

TEST_F(GatewayExchange, BytesBehindTheHeadAreHandedOutMaximumAtATimeBeforeTheSocketIsRead) {
    socket->script("HTTP/1.1 200 OK\r\n\r\n0123456789abcdefghijKLMNO");
    socket->script("after");
    auto gateway = makeGateway();
    ASSERT_EQ(startOutcome(gateway), "none");
    const std::size_t readsAfterStart = socketReads();

    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        StreamChunk chunk = receive(gateway, 10);
        EXPECT_FALSE(chunk.ended) << i;
        got.push_back(toString(chunk.bytes));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0123456789", "abcdefghij", "KLMNO"}));
    EXPECT_EQ(socketReads(), readsAfterStart) << "the socket was read while bytes were still held";

    StreamChunk next = receive(gateway, 10);
    EXPECT_EQ(toString(next.bytes), "after");
    EXPECT_EQ(socketReads(), readsAfterStart + 1);
}

TEST_F(GatewayExchange, EndIsToldOnlyWithTheLastHeldByte) {
    // A socket kind may deliver the gateway's last bytes and its close together.
    socket->script("HTTP/1.1 200 OK\r\n\r\n0123456789abcdefghijKLMNO", true);
    auto gateway = makeGateway();
    ASSERT_EQ(startOutcome(gateway), "none");
    const std::size_t readsAfterStart = socketReads();

    std::vector<std::pair<std::string, bool>> got;
    for (int i = 0; i < 4; ++i) {
        StreamChunk chunk = receive(gateway, 10);
        got.emplace_back(toString(chunk.bytes), chunk.ended);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"0123456789", false}, {"abcdefghij", false}, {"KLMNO", true}, {"", true}}));
    EXPECT_EQ(socketReads(), readsAfterStart) << "an ended gateway is not read again";

    // Held bytes that fit at once come with the end in one answer.
    socket = std::make_shared<ScriptedStream>();
    socket->script("HTTP/1.1 200 OK\r\n\r\nbye", true);
    auto small = makeGateway();
    ASSERT_EQ(startOutcome(small), "none");
    StreamChunk chunk = receive(small, 4096);
    EXPECT_EQ(toString(chunk.bytes), "bye");
    EXPECT_TRUE(chunk.ended);
}

TEST_F(GatewayExchange, ReceiveRefusesAMaximumOutsideTheStreamLimits) {
    socket->script("HTTP/1.1 200 OK\r\n\r\nheld");
    auto gateway = makeGateway();
    ASSERT_EQ(startOutcome(gateway), "none");
    for (std::size_t maximum : {std::size_t{0}, std::size_t{65537}}) {
        std::string result;
        try {
            receive(gateway, maximum);
            result = "none";
        } catch (...) {
            result = outcome(std::current_exception());
        }
        EXPECT_EQ(result, "INVALID_PROFILE") << maximum;
    }
    EXPECT_EQ(toString(receive(gateway, 65536).bytes), "held");
}

TEST(GatewayDeadline, EachReadGetsTheTimeLeftAndAHeadStillIncompleteAtTheDeadlineFails) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .blockingThreads = 1, .timeSource = clock});
    auto socket = std::make_shared<ScriptedStream>();
    // The gateway trickles its head: 5 s, then 4 s more, then 3 s more, when the deadline is
    // reached with the head still open.
    socket->script(toBytes("HTTP/1.1 2"), false, [&] { clock->advance(5s); });
    socket->script(toBytes("00 OK\r\n"), false, [&] { clock->advance(4s); });
    socket->script(toBytes("Proxy-Agent: slow\r\n"), false, [&] { clock->advance(3s); });
    auto gateway = std::make_shared<HTTPGatewayStream>(runtime.executor(), socket, gatewayPeer(), target);

    std::string result = "none";
    try {
        rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await gateway->start(); });
    } catch (...) {
        result = outcome(std::current_exception());
    }
    EXPECT_EQ(result, "PROBE_TIMEOUT");
    EXPECT_EQ(socket->timeouts(), (std::vector<std::optional<double>>{12.0, 7.0, 3.0}));
}

TEST_F(GatewayExchange, CancelDuringTheExchangeEndsTheStartAsACancellation) {
    socket->script("HTTP/1.1 200");  // then the gateway goes quiet
    auto gateway = makeGateway();
    AppleStreamPtr stream = gateway;
    auto start = rt::spawn(runtime.executor(), [stream]() -> rt::Awaitable<void> { co_await stream->startWith({}); });
    ASSERT_TRUE(socket->waitForIdleRead());
    stream->cancel();
    rt::blockOn(runtime, start.wait());
    EXPECT_EQ(outcome(start.error()), "CANCELLED");
    EXPECT_TRUE(socketWasCancelled());

    // A stream cancelled before its start never connects.
    socket = std::make_shared<ScriptedStream>();
    AppleStreamPtr early = makeGateway();
    early->cancel();
    std::string result = "none";
    try {
        rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await early->startWith({}); });
    } catch (...) {
        result = outcome(std::current_exception());
    }
    EXPECT_EQ(result, "CANCELLED");
    auto events = socket->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "start(1,1)"), 0);
}

TEST_F(GatewayExchange, FirstUploadIsFetchedOnlyOnceTheTunnelStandsAndEmptyUploadsSendNothing) {
    struct UploadCase {
        std::optional<Bytes> first;
        std::size_t expectedSends;
    };
    const std::vector<UploadCase> cases = {{toBytes("GET / HTTP/1.1\r\n\r\n"), 2}, {Bytes{}, 1}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        socket = std::make_shared<ScriptedStream>();
        socket->script("HTTP/1.1 200 OK\r\n\r\n");
        AppleStreamPtr stream = makeGateway();
        std::vector<std::string> seenAtFetch;
        auto fetch = [&, first = c.first]() -> rt::Awaitable<std::optional<Bytes>> {
            seenAtFetch = socket->events();
            co_return first;
        };
        InitialUpload upload = fetch;
        rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await stream->startWith(upload); });
        EXPECT_EQ(seenAtFetch, (std::vector<std::string>{"start(1,1)", "send", "receive(4096)"}));
        auto sends = socket->sends();
        ASSERT_EQ(sends.size(), c.expectedSends);
        if (c.expectedSends == 2) {
            EXPECT_EQ(sends[1].first, *c.first);
            EXPECT_FALSE(sends[1].second) << "the first upload must not end the stream";
        }
    }
}

TEST_F(GatewayExchange, FailingFirstUploadCancelsTheTunnel) {
    socket->script("HTTP/1.1 200 OK\r\n\r\n");
    AppleStreamPtr stream = makeGateway();
    InitialUpload upload = []() -> rt::Awaitable<std::optional<Bytes>> {
        throw GuardError::server("CLIENT_GONE");
        co_return std::nullopt;
    };
    std::string result = "none";
    try {
        rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await stream->startWith(upload); });
    } catch (...) {
        result = outcome(std::current_exception());
    }
    EXPECT_EQ(result, "CLIENT_GONE");
    EXPECT_TRUE(socketWasCancelled());
}

TEST_F(GatewayExchange, SendGoesStraightToTheSocketWithItsEnd) {
    socket->script("HTTP/1.1 200 OK\r\n\r\n");
    AppleStreamPtr stream = makeGateway();
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        co_await stream->startWith({});
        co_await stream->send(toBytes("one"));
        co_await stream->send(toBytes("two"), true);
    });
    auto sends = socket->sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[1], std::make_pair(toBytes("one"), false));
    EXPECT_EQ(sends[2], std::make_pair(toBytes("two"), true));
    stream->cancel();
    stream->cancel();  // a second cancel is harmless
    EXPECT_TRUE(socketWasCancelled());
}

}  // namespace
}  // namespace tovek
