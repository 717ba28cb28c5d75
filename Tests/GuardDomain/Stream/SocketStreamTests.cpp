#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "StreamPeers.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using namespace streamtest;
using rt::Awaitable;

class SocketStreamTest : public ::testing::Test {
protected:
    std::shared_ptr<TcpStream> tcp(std::uint16_t port, std::string host = "127.0.0.1") {
        return std::make_shared<TcpStream>(runtime.executor(), std::move(host), port,
                                           PhysicalSelection().parameters(ConnectionParameters::tcp(), host));
    }
    void startOrThrow(const AppleStreamPtr& stream, bool failWhenUnreachable = false) {
        rt::blockOn(runtime, stream->start({.failWhenUnreachable = failWhenUnreachable}));
    }
    StreamChunk receive(const AppleStreamPtr& stream, std::optional<double> timeout = 5.0,
                        std::size_t maximum = 65'536) {
        std::optional<rt::Duration> wait;
        if (timeout) wait = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(*timeout));
        return rt::blockOn(runtime, stream->receive(maximum, wait));
    }
    // Everything the stream delivers until its end.
    Bytes receiveToEnd(const AppleStreamPtr& stream) {
        Bytes all;
        for (;;) {
            StreamChunk chunk = receive(stream, 10.0);
            all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.ended) {
                return all;
            }
        }
    }

    rt::Runtime runtime{{.ioThreads = 2}};
};

// A connected client stream and the peer's end of it.
struct Connected {
    std::shared_ptr<TcpStream> stream;
    Fd peer;
};

class ConnectedTest : public SocketStreamTest {
protected:
    void SetUp() override {
        SocketStreamTest::SetUp();
        pair.stream = tcp(listener.port());
        startOrThrow(pair.stream);
        pair.peer = listener.accept();
    }
    Listener listener;
    Connected pair;
};

// ---- connect errors ----

TEST_F(SocketStreamTest, ConnectFailuresCarryTheirCodesInBothUnreachableModes) {
    struct Case {
        const char* what;
        std::function<AppleStreamPtr()> make;
        std::string code;
        std::optional<PlatformCause::Domain> domain;
    };
    std::uint16_t refused = refusedPort();
    std::vector<Case> cases = {
        {"refused TCP port", [&] { return tcp(refused); }, "CONNECT_POSIX_61", PlatformCause::Domain::posix},
        {"refused port behind TLS",
         [&] {
             return std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                                refused, "stream.test");
         },
         "CONNECT_POSIX_61", PlatformCause::Domain::posix},
        {"name under .invalid", [&] { return tcp(443, "no-such-host.invalid"); }, "CONNECT_DNS_FAILED",
         PlatformCause::Domain::dns},
        {"TLS to a name under .invalid",
         [&] {
             return std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                "line.invalid", 443, "line.invalid");
         },
         "CONNECT_DNS_FAILED", PlatformCause::Domain::dns},
    };
    for (const auto& c : cases) {
        for (bool failWhenUnreachable : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (failWhenUnreachable ? ", fail at once" : ", keep waiting"));
            AppleStreamPtr stream = c.make();
            try {
                startOrThrow(stream, failWhenUnreachable);
                ADD_FAILURE() << "started";
            } catch (const GuardError& error) {
                EXPECT_EQ(error.failureCode(), c.code);
                ASSERT_TRUE(error.cause().has_value());
                EXPECT_EQ(error.cause()->domain, *c.domain);
                if (c.code == "CONNECT_POSIX_61") {
                    EXPECT_EQ(error.cause()->number, 61);
                }
            }
            // A failed stream stays failed.
            EXPECT_EQ(errorCodeOf(runtime, stream->send(toBytes("x"))), "STREAM_WRITE");
        }
    }
}

TEST_F(SocketStreamTest, StartsOnceAndRefusesAfterCancel) {
    Listener listener;
    auto stream = tcp(listener.port());
    startOrThrow(stream);
    EXPECT_EQ(errorCodeOf(runtime, stream->start()), GuardError::busy().failureCode());

    auto cancelledFirst = tcp(listener.port());
    cancelledFirst->cancel();
    EXPECT_EQ(errorCodeOf(runtime, cancelledFirst->start()), "cancelled");
}

TEST_F(SocketStreamTest, CancelDuringTheHandshakeAnswersTheStartAtOnce) {
    Listener silent;  // the kernel completes TCP; nobody ever answers the ClientHello
    auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                              silent.port(), "stream.test");
    auto task = rt::spawn(runtime.executor(), stream->start());
    auto peer = silent.accept();
    std::this_thread::sleep_for(100ms);
    auto cancelledAt = std::chrono::steady_clock::now();
    stream->cancel();
    EXPECT_EQ(errorCodeOf(runtime, task.value()), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);  // generous; the design answers at once
    EXPECT_EQ(readToEnd(peer.get()).size() > 0, true);              // the ClientHello, then the close
}

TEST_F(SocketStreamTest, CancellingTheStartingTaskCancelsTheStream) {
    Listener silent;
    auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                              silent.port(), "stream.test");
    auto task = rt::spawn(runtime.executor(), stream->start());
    auto peer = silent.accept();
    task.cancel();
    EXPECT_EQ(errorCodeOf(runtime, task.value()), "cancelled");
    EXPECT_TRUE(stream->isCancelled());
}

TEST(SocketStreamClock, NoReadyConnectionWithinTwelveSecondsTimesOut) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .timeSource = clock});
    Listener silent;
    auto stream = std::make_shared<TlsStream>(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                              silent.port(), "stream.test");
    auto task = rt::spawn(runtime.executor(), stream->start());
    auto peer = silent.accept();
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(11s);
    EXPECT_FALSE(task.isFinished());
    clock->advance(1s);
    EXPECT_EQ(errorCodeOf(runtime, task.value()), "STREAM_CONNECT_TIMEOUT");
    EXPECT_EQ(readToEnd(peer.get()).size() > 0, true);  // and the socket was closed
}

// A resolver with fixed answers, to give the dial several real addresses to choose among.
class FixedResolver final : public platform::net::HostResolver {
public:
    explicit FixedResolver(std::vector<boost::asio::ip::address> answers) : answers_(std::move(answers)) {}
    rt::Awaitable<std::vector<boost::asio::ip::address>> resolve(std::string) override { co_return answers_; }

private:
    std::vector<boost::asio::ip::address> answers_;
};

TEST_F(SocketStreamTest, ARefusedFirstAddressFallsThroughToTheNext) {
    Listener six(true);  // listens on ::1 only; 127.0.0.1 at the same port refuses
    auto resolver = std::make_shared<FixedResolver>(std::vector<boost::asio::ip::address>{
        boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")});
    auto stream = std::make_shared<TcpStream>(runtime.executor(), "relay.test", six.port(), ConnectionParameters::tcp(),
                                              resolver);
    startOrThrow(stream);
    auto peer = six.accept();
    writeAll(peer.get(), asBytes("six"));
    EXPECT_EQ(receive(stream).bytes, toBytes("six"));
}

TEST_F(SocketStreamTest, TheSystemResolverAnswersNumericAndHostsFileNames) {
    platform::net::SystemResolver resolver;
    auto numeric = rt::blockOn(runtime, resolver.resolve("192.0.2.7"));
    ASSERT_EQ(numeric.size(), 1u);
    EXPECT_EQ(numeric[0].to_string(), "192.0.2.7");
    auto local = rt::blockOn(runtime, resolver.resolve("localhost"));
    EXPECT_FALSE(local.empty());
    EXPECT_TRUE(local.front().is_loopback());
}

// ---- receive ----

TEST_F(ConnectedTest, AReceiveTimeOutLosesNothing) {
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->receive(100, std::chrono::milliseconds(50))), "STREAM_READ_TIMEOUT");
    writeAll(pair.peer.get(), asBytes("after the time-out"));
    EXPECT_EQ(receive(pair.stream).bytes, toBytes("after the time-out"));
}

TEST_F(ConnectedTest, ACancelledReceiverLeavesTheStreamUsable) {
    auto waiting = rt::spawn(runtime.executor(), pair.stream->receive(100));
    std::this_thread::sleep_for(50ms);
    waiting.cancel();
    EXPECT_EQ(errorCodeOf(runtime, waiting.value()), "cancelled");
    writeAll(pair.peer.get(), asBytes("still here"));
    EXPECT_EQ(receive(pair.stream).bytes, toBytes("still here"));
}

TEST_F(ConnectedTest, ReceiveHonoursMaximumAndReportsTheEndForever) {
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->receive(0, std::chrono::milliseconds(1000))), "INVALID_PROFILE");
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->receive(65'537, std::chrono::milliseconds(1000))), "INVALID_PROFILE");
    writeAll(pair.peer.get(), asBytes("0123456789"));
    ::shutdown(pair.peer.get(), SHUT_WR);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(receive(pair.stream, 5.0, 4).bytes, toBytes("0123"));
    EXPECT_EQ(receive(pair.stream, 5.0, 65'536).bytes, toBytes("456789"));
    for (int i = 0; i < 3; ++i) {
        StreamChunk chunk = receive(pair.stream);
        EXPECT_TRUE(chunk.ended);
        EXPECT_TRUE(chunk.bytes.empty());
    }
}

TEST_F(ConnectedTest, AReceiveStartedBeforeTheDataArrivesGetsItAll) {
    Bytes big(3 * 65'536 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::thread writer([&] {
        writeAll(pair.peer.get(), big);
        ::shutdown(pair.peer.get(), SHUT_WR);
    });
    EXPECT_EQ(receiveToEnd(pair.stream), big);
    writer.join();
}

// ---- send ----

TEST_F(ConnectedTest, ConcurrentSendsArriveWholeAndInCallOrder) {
    const std::size_t size = 1 << 20;
    Bytes first(size, 'A');
    Bytes second(size, 'B');
    auto both = [&]() -> Awaitable<void> {
        std::vector<Awaitable<void>> sends;
        sends.push_back(pair.stream->send(first));
        sends.push_back(pair.stream->send(second, true));
        co_await rt::all(std::move(sends));
    };
    Bytes received;
    std::thread reader([&] { received = readToEnd(pair.peer.get()); });
    rt::blockOn(runtime, both);
    reader.join();
    ASSERT_EQ(received.size(), 2 * size);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(received == expected) << "the two sends were mixed or reordered";
}

TEST_F(ConnectedTest, EmptyBytesWithEndSendOnlyTheFin) {
    rt::blockOn(runtime, pair.stream->send({}, false));
    rt::blockOn(runtime, pair.stream->send({}, true));
    EXPECT_TRUE(readToEnd(pair.peer.get()).empty());  // EOF, nothing before it
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->send(toBytes("late"))), "STREAM_WRITE");
    // The read side is still open after our FIN.
    writeAll(pair.peer.get(), asBytes("reply"));
    EXPECT_EQ(receive(pair.stream).bytes, toBytes("reply"));
}

TEST_F(SocketStreamTest, ASendBeforeStartFailsAndASendDuringStartWaitsForIt) {
    Listener listener;
    auto stream = tcp(listener.port());
    EXPECT_EQ(errorCodeOf(runtime, stream->send(toBytes("early"))), "STREAM_WRITE");
    auto starting = [&]() -> Awaitable<void> {
        co_await stream->start({.waitUntilReady = false, .failWhenUnreachable = true});
        co_await stream->send(toBytes("queued"), true);
    };
    rt::blockOn(runtime, starting);
    auto peer = listener.accept();
    EXPECT_EQ(readToEnd(peer.get()), toBytes("queued"));
}

// ---- cancel ----

TEST_F(ConnectedTest, AfterCancelEveryOperationFails) {
    auto pending = rt::spawn(runtime.executor(), pair.stream->receive(100));
    std::this_thread::sleep_for(30ms);
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 8; ++i) {
        cancellers.emplace_back([&] { pair.stream->cancel(); });
    }
    for (auto& t : cancellers) {
        t.join();
    }
    EXPECT_EQ(errorCodeOf(runtime, pending.value()), "STREAM_READ");
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->send(toBytes("x"))), "STREAM_WRITE");
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->receive(10, std::chrono::milliseconds(1000))), "STREAM_READ");
    EXPECT_EQ(errorCodeOf(runtime, pair.stream->start()), "cancelled");
    EXPECT_TRUE(readToEnd(pair.peer.get()).empty());  // the socket is closed
}

TEST_F(SocketStreamTest, DroppingTheLastReferenceClosesTheConnection) {
    Listener listener;
    auto stream = tcp(listener.port());
    startOrThrow(stream);
    auto peer = listener.accept();
    stream.reset();
    EXPECT_TRUE(readToEnd(peer.get()).empty());
}

TEST_F(SocketStreamTest, StartWithSendsTheFirstUploadOnceReadyOrCancelsWhenItFails) {
    Listener listener;
    auto stream = tcp(listener.port());
    InitialUpload first = []() -> rt::Awaitable<std::optional<Bytes>> { co_return toBytes("first "); };
    // Not waiting is overruled: the upload needs the connection.
    rt::blockOn(runtime, stream->startWith(first, {.waitUntilReady = false}));
    rt::blockOn(runtime, stream->send(toBytes("second"), true));
    auto peer = listener.accept();
    EXPECT_EQ(readToEnd(peer.get()), toBytes("first second"));

    auto failing = tcp(listener.port());
    InitialUpload broken = []() -> rt::Awaitable<std::optional<Bytes>> {
        throw GuardError::server("UPLOAD_GONE");
        co_return std::nullopt;
    };
    EXPECT_EQ(errorCodeOf(runtime, failing->startWith(broken)), "UPLOAD_GONE");
    EXPECT_TRUE(failing->isCancelled());
    EXPECT_EQ(errorCodeOf(runtime, failing->send(toBytes("x"))), "STREAM_WRITE");
}

// ---- accepted ----

TEST_F(SocketStreamTest, AnAcceptedConnectionIsReadyWhenStarted) {
    Listener listener;
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length;
    auto address = loopback(false, listener.port(), length);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    auto stream = std::make_shared<AcceptedStream>(runtime.executor(), listener.accept().release());
    EXPECT_EQ(errorCodeOf(runtime, stream->send(toBytes("too early"))), "STREAM_WRITE");
    startOrThrow(stream);
    writeAll(client.get(), asBytes("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(receive(stream).bytes, toBytes("GET / HTTP/1.1\r\n"));
    rt::blockOn(runtime, stream->send(toBytes("HTTP/1.1 200 OK\r\n"), true));
    EXPECT_EQ(readToEnd(client.get()), toBytes("HTTP/1.1 200 OK\r\n"));
}

// ---- UDP ----

TEST_F(SocketStreamTest, UdpCarriesWholeDatagramsAndReportsAPortUnreachable) {
    Fd echo = boundSocket(SOCK_DGRAM);
    auto stream = std::make_shared<UdpStream>(runtime.executor(), "127.0.0.1", localPort(echo.get()),
                                              PhysicalSelection().parameters(ConnectionParameters::udp(), "127.0.0.1"));
    rt::blockOn(runtime, stream->start({.failWhenUnreachable = true}));
    Bytes datagram(4'000);
    for (std::size_t i = 0; i < datagram.size(); ++i) {
        datagram[i] = static_cast<std::uint8_t>(i);
    }
    std::thread echoer([&] {
        std::uint8_t buffer[65536];
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(echo.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        ::sendto(echo.get(), buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    });
    rt::blockOn(runtime, stream->sendMessage(datagram));
    EXPECT_EQ(rt::blockOn(runtime, stream->receiveMessage()), datagram);
    echoer.join();

    echo.reset();  // now the port is closed: the kernel answers with ICMP port unreachable
    rt::blockOn(runtime, stream->sendMessage(toBytes("anyone?")));
    EXPECT_EQ(errorCodeOf(runtime, stream->receiveMessage()), "DATAGRAM_READ");
}

// A datagram flow has no byte operations and a byte stream no datagram ones: the mix-up does not compile
// (it used to fail at run time with "STREAM_WRITE", "STREAM_READ", "DATAGRAM_WRITE" and "DATAGRAM_READ").
template <class Kind>
constexpr bool carriesBytes = requires(Kind& kind) {
    kind.send(Bytes{}, false);
    kind.receive(std::size_t{1});
};
template <class Kind>
constexpr bool carriesMessages = requires(Kind& kind) {
    kind.sendMessage(Bytes{});
    kind.receiveMessage();
};
static_assert(carriesMessages<UdpStream> && !carriesBytes<UdpStream>);
static_assert(!std::is_convertible_v<UdpStream*, AppleStream*>);
static_assert(carriesBytes<TcpStream> && !carriesMessages<TcpStream>);
static_assert(carriesBytes<TlsStream> && !carriesMessages<TlsStream>);
static_assert(!std::is_convertible_v<TcpStream*, AppleDatagramFlow*>);

}  // namespace
}  // namespace tovek
