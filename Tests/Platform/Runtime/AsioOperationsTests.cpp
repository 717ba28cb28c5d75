#include <array>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "RuntimeTestSupport.hpp"

namespace tovek::rt::testing {
namespace {

using boost::asio::ip::tcp;

// A connected loopback pair; the client side belongs to an actor and is used only on its strand.
struct LoopbackPair : Actor {
    explicit LoopbackPair(Runtime& runtime) : Actor(runtime.executor()), client(strand()), server(runtime.executor()) {
        tcp::acceptor acceptor(runtime.executor(), {boost::asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }

    Awaitable<std::size_t> read(OneShot<> starting = {}) {
        auto body = [this, starting]() -> Awaitable<std::size_t> {
            starting.resume();
            auto read = client.async_read_some(boost::asio::buffer(buffer), boost::asio::deferred);
            co_return co_await cancellable(std::move(read));
        };
        co_return co_await onActor(std::move(body));
    }

    std::array<char, 64> buffer{};
    tcp::socket client;
    tcp::socket server;
};

TEST(Cancellable, CancellingTheTaskAbortsTheReadWithCancellationError) {
    Runtime runtime({.ioThreads = 2});
    LoopbackPair pair(runtime);
    auto reader = spawn(runtime.executor(), pair.read());
    // Nothing is sent, so the read can only end by cancellation, whether the request lands before
    // the read is in flight (checked on entry) or while it waits (the emitted abort).
    reader.cancel();
    EXPECT_THROW(blockOn(runtime, reader.value()), CancellationError);

    // The socket stays usable for the next read.
    boost::asio::write(pair.server, boost::asio::buffer("hello", 5));
    EXPECT_EQ(blockOn(runtime, pair.read()), 5u);
    EXPECT_EQ(std::string(pair.buffer.data(), 5), "hello");
}

TEST(Cancellable, CancellingWhileTheReadIsInFlightAbortsIt) {
    Runtime runtime({.ioThreads = 2});
    LoopbackPair pair(runtime);
    OneShot<> starting;
    auto reader = spawn(runtime.executor(), pair.read(starting));
    blockOn(runtime, starting.wait());
    // Queued behind the strand handler that starts the read, so the read is pending when it runs.
    boost::asio::post(pair.strand(), [reader] { reader.cancel(); });
    EXPECT_THROW(blockOn(runtime, reader.value()), CancellationError);
}

TEST(Cancellable, OtherErrorsStaySystemErrors) {
    Runtime runtime;
    LoopbackPair pair(runtime);
    pair.server.close();
    try {
        blockOn(runtime, pair.read());
        ADD_FAILURE() << "reading a closed connection must fail";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::eof);
        EXPECT_FALSE(isCancellation(e));
    }
}

TEST(Cancellable, IsCancellationRecognisesEveryFormOfAbort) {
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancellationError{})));
    EXPECT_TRUE(
        isCancellation(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))));
    EXPECT_TRUE(isCancellation(
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled)))));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(TimeoutError{})));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_FALSE(isCancellation(std::exception_ptr{}));
}

}  // namespace
}  // namespace tovek::rt::testing
