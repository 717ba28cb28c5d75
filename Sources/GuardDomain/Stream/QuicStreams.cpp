/*
 * Runs streams and datagrams over a QUIC connection chosen beforehand and turns the connection's
 * failures into GuardError codes. A start claims its object once; unless the stream id is already
 * known, it leaves the opening to a separate coroutine, bounded by one connect deadline, which
 * answers a one-shot waiter. The start itself waits on that waiter only if asked to. A send or
 * receive on a stream may come before the opening is done and then waits for the id. A send before
 * start or after cancel fails.
 */
#include "GuardDomain/Stream/QuicStreams.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

namespace {

using platform::quic::QuicError;
using platform::quic::QuicErrorKind;

// One limit for both kinds: a stream spends it on getting an id, a datagram flow on the handshake.
constexpr rt::Duration connectDeadline = AppleStream::connectTimeout;

GuardError connectTimedOut() { return GuardError::server(code::STREAM_CONNECT_TIMEOUT); }

// Waits for the answer to a start; a caller cancelled meanwhile takes the stream down with it.
template <class Stream>
rt::Awaitable<void> awaitStartAnswer(rt::OneShot<void> waiter, Stream& stream) {
    try {
        co_await waiter.wait();
    } catch (const rt::CancellationError&) {
        stream.cancel();
        throw;
    }
}

// A stream starts once, and never after it was cancelled. Called under the stream's lock.
void claimStart(bool cancelled, bool& started) {
    // Cancellation is looked at first, so a stream that was started and then cancelled reports the
    // cancellation, not busy.
    if (cancelled) {
        throw rt::CancellationError{};
    }
    if (started) {
        throw GuardError::busy();
    }
    // The caller's lock makes the test and this mark one step: of two starts at once, one gets
    // here and the other is told busy.
    started = true;
}

// Answers a start wait once: success without an error.
void settle(const rt::OneShot<void>& waiter, std::exception_ptr error) {
    if (error) {
        waiter.fail(std::move(error));
    } else {
        waiter.resume();
    }
}

// The answer a start gets from the work that opened the stream: success, or its failure as a code.
void answer(const rt::OneShot<void>& waiter, std::exception_ptr error) {
    if (!error) {
        settle(waiter, nullptr);
        return;
    }
    // Rethrown only to learn its type: a QuicError becomes STREAM_CONNECT_FAILED, while the
    // timeout made by connectTimedOut, or a cancellation, reaches the waiter as it is.
    try {
        std::rethrow_exception(error);
    } catch (const QuicError&) {
        waiter.fail(GuardError::server(code::STREAM_CONNECT_FAILED));
    } catch (...) {
        waiter.fail(std::current_exception());
    }
}

}  // namespace

rt::Awaitable<void> quicReady(QuicConnectionPtr connection) {
    std::optional<QuicErrorKind> failure;
    try {
        co_await connection->waitReady();
    } catch (const QuicError& error) {
        // Only a QuicError is turned into a code; a cancellation or other exception leaves here
        // unchanged.
        failure = error.kind();
    }
    if (failure) {
        throw GuardError::server(*failure == QuicErrorKind::certificateRejected ? "TLS_CERTIFICATE_REJECTED"
                                                                                : "QUIC_CONNECT_FAILED");
    }
}

// ---- QuicStream ----

QuicStream::QuicStream(QuicConnectionPtr connection, Kind kind, std::optional<std::int64_t> id)
    : connection_(std::move(connection)), kind_(kind), id_(id) {}

// Nothing is asked of the connection yet; the id stays empty until start() has opened the stream.
std::shared_ptr<QuicStream> QuicStream::open(QuicConnectionPtr connection, Kind kind) {
    return std::make_shared<QuicStream>(std::move(connection), kind, std::nullopt);
}

// The id is there from the outset, so start() finds it and resumes its waiter at once, without an
// opening task.
std::shared_ptr<QuicStream> QuicStream::incoming(QuicConnectionPtr connection, std::int64_t id) {
    return std::make_shared<QuicStream>(std::move(connection), Kind::incomingUnidirectional, id);
}

QuicStream::~QuicStream() {
    opening_.cancel();
    std::lock_guard lock(mutex_);
    // A stream that never got an id has nothing on the connection to release.
    if (id_) {
        connection_->releaseStream(*id_, requestCancelled);
    }
}

// Read under the lock because the opening coroutine stores the id while others may be asking for
// it.
std::optional<std::int64_t> QuicStream::streamId() const {
    std::lock_guard lock(mutex_);
    return id_;
}

rt::Awaitable<void> QuicStream::start(StartOptions options) {
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        claimStart(cancelled_, started_);
        known = id_.has_value();
    }
    if (known) {
        waiter_.resume();
    } else {
        // The opening coroutine holds its own reference, so the stream cannot be destroyed before
        // the opening has finished with its members.
        auto self = shared_from_this();
        auto opening = [self]() -> rt::Awaitable<std::int64_t> {
            std::exception_ptr failure;
            std::int64_t id = -1;
            try {
                auto open = self->kind_ == Kind::bidirectional ? self->connection_->openBidirectionalStream()
                                                               : self->connection_->openUnidirectionalStream();
                id = co_await rt::withTimeout(connectDeadline, std::move(open), connectTimedOut);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) {
                bool cancelled = false;
                {
                    std::lock_guard lock(self->mutex_);
                    // Stored even when the stream was cancelled meanwhile, so that the destructor
                    // can still release it.
                    self->id_ = id;
                    cancelled = self->cancelled_;
                }
                // A cancel() that came while id_ was empty had nothing to shut down, so it is done
                // here. Each side sets its own member and reads the other's under the same lock,
                // so whichever comes second sees both and exactly one of them shuts the stream
                // down.
                if (cancelled) {
                    self->connection_->shutdownStream(id, requestCancelled);
                }
            }
            // Answered after id_ is stored, so a start that resumes with success finds streamId()
            // filled.
            answer(self->waiter_, failure);
            if (failure) {
                // The task has to fail as well as the waiter: openedId waits on the task.
                std::rethrow_exception(failure);
            }
            co_return id;
        };
        auto executor = co_await boost::asio::this_coro::executor;
        opening_ = rt::spawn(executor, std::move(opening));
    }
    // Without this wait start returns while the opening goes on, and a failed opening shows in the
    // next send or receive.
    if (options.waitUntilReady) {
        co_await awaitStartAnswer(waiter_, *this);
    }
}

// Gives a send or receive the id, at once when the stream is open, else by waiting for the opening
// task. A failed opening comes out under the caller's own code: a connect timeout reaches a
// receive as STREAM_READ.
rt::Awaitable<std::int64_t> QuicStream::openedId(const char* failure) {
    rt::Task<std::int64_t> opening;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || !started_) {
            throw GuardError::server(failure);
        }
        if (id_) {
            co_return *id_;
        }
        // Copied under the lock but awaited after it: the opening needs mutex_ to store the id, so
        // holding it here would block the very thing waited for.
        opening = opening_;
    }
    std::exception_ptr error;
    std::int64_t id = -1;
    try {
        id = co_await opening.value();  // a send or receive during start waits for it
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        throw GuardError::server(failure);
    }
    co_return id;
}

rt::Awaitable<StreamChunk> QuicStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    if (maximum < 1 || maximum > maximumReceive) {
        throw GuardError::invalidProfile();
    }
    if (kind_ == Kind::outgoingUnidirectional) {
        throw GuardError::server(code::STREAM_READ);
    }
    // Once the end has come, later receives are answered here with an empty ended chunk and do not
    // reach the connection.
    if (endReceived_) {
        co_return StreamChunk{{}, true};
    }
    auto id = co_await openedId("STREAM_READ");
    std::optional<platform::quic::StreamRead> read;
    std::optional<QuicErrorKind> failure;
    try {
        // A negative timeout counts as zero: -5 ms is passed on as 0.
        if (timeout && *timeout < rt::Duration::zero()) timeout = rt::Duration::zero();
        read = co_await connection_->read(id, maximum, timeout);
    } catch (const QuicError& error) {
        failure = error.kind();
    }
    if (failure) {
        throw GuardError::server(*failure == QuicErrorKind::timedOut ? "STREAM_READ_TIMEOUT" : "STREAM_READ");
    }
    // The last bytes and the end may share a chunk; the caller gets both now and an empty ended
    // chunk next time.
    endReceived_ = read->ended;
    co_return StreamChunk{std::move(read->bytes), read->ended};
}

rt::Awaitable<void> QuicStream::send(Bytes bytes, bool end) {
    if (kind_ == Kind::incomingUnidirectional || endSent_.load()) {
        throw GuardError::server(code::STREAM_WRITE);
    }
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || !started_) {
            throw GuardError::server(code::STREAM_WRITE);
        }
    }
    // A success with nothing to do, but only after the checks above, so an empty send on a stream
    // not yet started still fails. Empty bytes with end go on and carry the end alone.
    if (bytes.empty() && !end) {
        co_return;
    }
    // The load at the top is not enough, since two ends at once may both read false there; the
    // exchange lets one through. Marking before the id is awaited also refuses sends that come
    // while this end is still waiting.
    if (end && endSent_.exchange(true)) {
        throw GuardError::server(code::STREAM_WRITE);
    }
    auto id = co_await openedId("STREAM_WRITE");
    bool failed = false;
    try {
        co_await connection_->write(id, std::move(bytes), end);
    } catch (const QuicError&) {
        failed = true;
    }
    if (failed) {
        throw GuardError::server(code::STREAM_WRITE);
    }
}

// Settles only the start wait; the stream on the connection is left as it is.
void QuicStream::finish(std::exception_ptr error) { settle(waiter_, std::move(error)); }

void QuicStream::cancel() noexcept {
    std::optional<std::int64_t> id;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        // Taken under the lock and used after it, so the connection is not called with mutex_
        // held. If it is still empty, the opening coroutine sees cancelled_ and does the shutdown.
        id = id_;
    }
    // Failed before the opening is cancelled, so a waiting start ends with the cancellation and
    // not with the opening's own answer.
    waiter_.fail(rt::CancellationError{});
    opening_.cancel();
    if (id) {
        connection_->shutdownStream(*id, requestCancelled);
    }
}

// ---- QuicDatagramFlow ----

QuicDatagramFlow::QuicDatagramFlow(QuicConnectionPtr connection) : connection_(std::move(connection)) {}

QuicDatagramFlow::~QuicDatagramFlow() { cancel(); }

rt::Awaitable<void> QuicDatagramFlow::start(StartOptions options) {
    {
        std::lock_guard lock(mutex_);
        claimStart(cancelled_, started_);
    }
    // Holds copies of the connection and the waiter, not the flow, so the flow may be destroyed
    // while this still runs.
    auto opening = [connection = connection_, waiter = waiter_]() -> rt::Awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await rt::withTimeout(connectDeadline, connection->waitReady(), connectTimedOut);
            // Asked only after the handshake, which is where the server says whether it takes
            // datagrams.
            if (!connection->datagramsSupported()) {
                failure = std::make_exception_ptr(GuardError::server(code::STREAM_CONNECT_FAILED));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        answer(waiter, failure);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    // No handle is kept, so cancel() does not stop this coroutine: it fails the waiter itself, and
    // the coroutine ends with the handshake or the deadline.
    rt::detach(executor, std::move(opening));
    if (options.waitUntilReady) {
        co_await awaitStartAnswer(waiter_, *this);
    }
}

void QuicDatagramFlow::requireUsable(std::string_view failure) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !started_) {
        throw GuardError::server(failure);
    }
}

rt::Awaitable<void> QuicDatagramFlow::sendMessage(Bytes datagram) {
    requireUsable(code::DATAGRAM_WRITE);
    // A cancelled caller gets its cancellation and nothing else happens: other senders share the flow.
    bool failed = false;
    try {
        co_await connection_->sendDatagram(std::move(datagram));
    } catch (const QuicError&) {
        failed = true;
    }
    if (failed) {
        throw GuardError::server(code::DATAGRAM_WRITE);
    }
}

rt::Awaitable<Bytes> QuicDatagramFlow::receiveMessage() {
    requireUsable(code::DATAGRAM_READ);
    // Stays empty after a QuicError, which keeps a failed read apart from a datagram of zero
    // bytes.
    std::optional<Bytes> datagram;
    try {
        datagram = co_await connection_->receiveDatagram();
    } catch (const QuicError&) {
    }
    if (!datagram) {
        throw GuardError::server(code::DATAGRAM_READ);
    }
    co_return std::move(*datagram);
}

void QuicDatagramFlow::finish(std::exception_ptr error) { settle(waiter_, std::move(error)); }

void QuicDatagramFlow::cancel() noexcept {
    // The first call does the work; the destructor's call after an explicit cancel finds the mark
    // set and returns.
    if (cancelled_.exchange(true)) {
        return;
    }
    waiter_.fail(rt::CancellationError{});
    connection_->cancelDatagrams();
}

}  // namespace tovek
