#include "TcpTestStream.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek::realitytest {

namespace asio = boost::asio;
using asio::ip::tcp;

TcpTestStream::TcpTestStream(const rt::any_io_executor& executor, std::uint16_t port)
    : rt::Actor(executor), socket_(strand()), port_(port) {}

rt::Awaitable<void> TcpTestStream::start(StartOptions) {
    auto body = [this]() -> rt::Awaitable<void> {
        if (cancelled_) throw rt::CancellationError{};
        if (started_) throw GuardError::busy();
        started_ = true;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
        try {
            co_await rt::cancellable(socket_.async_connect(endpoint, asio::deferred));
        } catch (const boost::system::system_error&) {
            throw GuardError::server("STREAM_CONNECT_FAILED");
        } catch (const rt::CancellationError&) {
            throw;
        }
        if (cancelled_) throw rt::CancellationError{};
        socket_.set_option(tcp::no_delay(true));
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<StreamChunk> TcpTestStream::receive(std::size_t maximum, std::optional<rt::Duration>) {
    if (maximum < 1 || maximum > maximumReceive) throw GuardError::invalidProfile();
    auto body = [this, maximum]() -> rt::Awaitable<StreamChunk> {
        if (cancelled_ || !started_) throw GuardError::server("STREAM_READ");
        if (readEnded_) co_return StreamChunk{.bytes = {}, .ended = true};
        Bytes bytes(maximum);
        try {
            const std::size_t n =
                co_await rt::cancellable(socket_.async_read_some(asio::buffer(bytes), asio::deferred));
            bytes.resize(n);
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::eof) {
                readEnded_ = true;
                co_return StreamChunk{.bytes = {}, .ended = true};
            }
            throw GuardError::server("STREAM_READ");
        } catch (const rt::CancellationError&) {
            // A cancelled connection aborts the read too; only the caller's own cancellation is one.
            if (cancelled_ && !rt::isCancelled()) throw GuardError::server("STREAM_READ");
            throw;
        }
        co_return StreamChunk{.bytes = std::move(bytes), .ended = false};
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> TcpTestStream::send(Bytes bytes, bool end) { co_await onActor(sendInOrder(std::move(bytes), end)); }

rt::Awaitable<void> TcpTestStream::sendInOrder(Bytes bytes, bool end) {
    if (sending_) {
        rt::OneShot<void> turn;
        sendQueue_.push_back(turn);
        co_await turn.wait();
    }
    sending_ = true;
    struct Next {
        TcpTestStream* self;
        ~Next() {
            while (!self->sendQueue_.empty()) {
                rt::OneShot<void> turn = self->sendQueue_.front();
                self->sendQueue_.pop_front();
                if (turn.resume()) return;
            }
            self->sending_ = false;
        }
    } next{this};
    if (cancelled_ || !started_ || writeEnded_) throw GuardError::server("STREAM_WRITE");
    try {
        if (!bytes.empty()) co_await rt::cancellable(asio::async_write(socket_, asio::buffer(bytes), asio::deferred));
        sent_ += bytes.size();
        if (end) {
            writeEnded_ = true;
            socket_.shutdown(tcp::socket::shutdown_send);
            shut_ = true;
        }
    } catch (const boost::system::system_error&) {
        throw GuardError::server("STREAM_WRITE");
    } catch (const rt::CancellationError&) {
        if (cancelled_ && !rt::isCancelled()) throw GuardError::server("STREAM_WRITE");
        throw;
    }
}

void TcpTestStream::cancel() noexcept {
    if (cancelled_.exchange(true)) return;
    try {
        asio::post(strand(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        });
    } catch (...) {
    }
}

}  // namespace tovek::realitytest
