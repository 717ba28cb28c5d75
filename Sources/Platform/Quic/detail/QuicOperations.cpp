/*
 * Carries out what callers ask of streams and datagrams. Writes and outgoing datagrams are queued
 * and a flush is scheduled to send them; reads take from queues of received data and return
 * flow-control credit to the peer. A coroutine that cannot go on waits on a signal and then
 * repeats its checks from the top. Streams are looked up by id again after each wait, because
 * release may have erased the entry meanwhile.
 */
#include "Platform/Quic/detail/QuicConnectionImpl.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace tovek::platform::quic {

rt::Awaitable<std::int64_t> QuicConnection::Impl::openStream(bool bidirectional) {
    for (;;) {
        // Inside the loop, since the connection may have ended during the wait for credit.
        co_await untilReady();
        std::int64_t id = -1;
        int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                               : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
        if (rv == 0) {
            // The entry is made with no suspension after the opening, so it exists before anything
            // for this id can arrive.
            streams[id].id = id;
            co_return id;
        }
        // Only a used-up stream limit is temporary: the wait below lasts until the peer may have
        // raised it. Other errors go to the caller.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            throw QuicError(QuicErrorKind::streamLimit, std::string("opening a stream: ") + ngtcp2_strerror(rv));
        }
        co_await creditWaiters.wait();
    }
}

rt::Awaitable<std::int64_t> QuicConnection::Impl::acceptIncoming() {
    for (;;) {
        // Checked before isClosed, so streams that arrived before the end are still handed out.
        if (!incoming.empty()) {
            auto id = incoming.front();
            incoming.pop_front();
            co_return id;
        }
        if (isClosed) {
            std::rethrow_exception(closedError());
        }
        co_await incomingWaiters.wait();
    }
}

// The reference stays valid while other streams come and go, as std::map does not move its
// entries, but not past the erasure of this one.
QuicConnection::Impl::Stream& QuicConnection::Impl::streamFor(std::int64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) {
        throw QuicError(QuicErrorKind::streamClosed, "no such stream");
    }
    return it->second;
}

rt::Awaitable<StreamRead> QuicConnection::Impl::read(std::int64_t id, std::size_t maximum,
                                                     std::optional<rt::Duration> timeout) {
    if (maximum == 0) {
        throw QuicError(QuicErrorKind::invalidArgument, "read of zero bytes");
    }
    // Fixed once, so wake-ups that bring no data do not extend the time-out.
    std::optional<rt::Instant> deadline;
    if (timeout) {
        deadline = rt::now() + *timeout;
    }
    for (;;) {
        auto& stream = streamFor(id);
        // A local shut-down or a peer's reset hides bytes still buffered; the end of the
        // connection, tested further down, does not.
        if (stream.localShutdown) {
            throw QuicError(QuicErrorKind::streamClosed, "the stream was shut down");
        }
        if (stream.resetCode) {
            throw QuicError(QuicErrorKind::streamReset, "the peer reset the stream", *stream.resetCode);
        }
        // With finReceived and nothing buffered, take returns an empty read marked as ended.
        if (!stream.received.empty() || stream.finReceived) {
            co_return take(stream, maximum);
        }
        if (isClosed || stream.libraryClosed) {
            std::rethrow_exception(closedError());
        }
        if (deadline) {
            auto left = *deadline - rt::now();
            if (left <= rt::Duration::zero()) {
                throw QuicError(QuicErrorKind::timedOut, "read time-out");
            }
            // An alarm of the runtime's time source (the clock the deadline was read on) wakes the stream's
            // readers at the deadline, on this strand, and the loop then reports the time-out. Racing the wait
            // against a sleep instead cost a cancelled sleep, unwound as an exception, on every wake-up of a
            // timed read. The wait is in line before anything else runs here, so no wake-up falls between the
            // check above and the wait; leaving the scope cancels the alarm and marks the wait over, so a
            // wake-up already on its way touches nothing.
            const auto strand = co_await boost::asio::this_coro::executor;
            auto waiting = std::make_shared<bool>(true);  // read and written on this strand only
            // The alarm may fire after this read is over, so the posted handler tests the shared
            // flag before touching this. It finds the stream by id for the same reason: the entry
            // may be gone.
            auto wake = [this, id, strand, waiting] {
                boost::asio::post(strand, [this, id, waiting] {
                    if (!*waiting) return;
                    if (const auto found = streams.find(id); found != streams.end()) found->second.readers.wakeAll();
                });
            };
            struct Armed {
                std::shared_ptr<rt::Alarm> alarm;
                std::shared_ptr<bool> waiting;
                // Runs on cancellation of the read as well as on a normal wake-up.
                ~Armed() {
                    *waiting = false;
                    alarm->cancel();
                }
            } alarm{rt::currentTimeSource().schedule(*deadline, std::move(wake), strand), waiting};
            co_await stream.readers.wait();
        } else {
            co_await stream.readers.wait();
        }
    }
}

StreamRead QuicConnection::Impl::take(Stream& stream, std::size_t maximum) {
    StreamRead out;
    // Room for all it will take at once: growing the read by doubling copied it again and again.
    std::size_t available = 0;
    // Counts only as far as needed. With frontOffset 200, chunks of 500 and 300 bytes and a
    // maximum of 1000, available is 800 and 600 bytes are reserved; the inner min keeps the
    // subtraction from wrapping below zero.
    for (const Bytes& chunk : stream.received) {
        available += chunk.size();
        if (available >= maximum + stream.frontOffset) break;
    }
    out.bytes.reserve(std::min(maximum, available - std::min(available, stream.frontOffset)));
    while (!stream.received.empty() && out.bytes.size() < maximum) {
        auto& chunk = stream.received.front();
        std::size_t n = std::min(maximum - out.bytes.size(), chunk.size() - stream.frontOffset);
        auto begin = chunk.begin() + static_cast<std::ptrdiff_t>(stream.frontOffset);
        out.bytes.insert(out.bytes.end(), begin, begin + static_cast<std::ptrdiff_t>(n));
        stream.frontOffset += n;
        if (stream.frontOffset == chunk.size()) {
            keepSpare(std::move(chunk));
            stream.received.pop_front();
            stream.frontOffset = 0;
        }
    }
    // The end can come with the last bytes, which saves the reader an empty read.
    out.ended = stream.received.empty() && stream.finReceived;
    if (!out.bytes.empty()) {
        stream.consumed += out.bytes.size();
        if (!isClosed) {
            // Credit returns only for bytes the reader took, so a slow reader holds the peer back.
            // Both levels are needed: without the second, the connection's shared window would run
            // out and stall every stream. The flush carries the new limits to the peer.
            ngtcp2_conn_extend_max_stream_offset(conn, stream.id, out.bytes.size());
            ngtcp2_conn_extend_max_offset(conn, out.bytes.size());
            scheduleFlush();
        }
    }
    return out;
}

Bytes QuicConnection::Impl::spareChunk(std::size_t length) {
    Bytes chunk;
    if (!spareChunks.empty()) {
        chunk = std::move(spareChunks.back());
        spareChunks.pop_back();
        // clear keeps the capacity, so the reserve below allocates nothing for a reused chunk. A
        // length of 100 still asks for 65'536 bytes, and one of 70'000 for 70'000.
        chunk.clear();
    }
    chunk.reserve(std::max(length, receiveChunk));
    return chunk;
}

void QuicConnection::Impl::keepSpare(Bytes chunk) {
    // The exact match keeps oversized chunks out, so at most 4 × 64 KiB stay allocated; a chunk
    // not kept is freed on return.
    if (spareChunks.size() < spareChunkLimit && chunk.capacity() == receiveChunk) {
        spareChunks.push_back(std::move(chunk));
    }
}

// A dead connection is reported before the stream's own state. The error carries the peer's
// stop-sending code, or 0 when there is none.
void QuicConnection::Impl::checkWritable(const Stream& stream) const {
    if (isClosed) {
        std::rethrow_exception(closedError());
    }
    if (stream.localShutdown || stream.libraryClosed || stream.stopSendingCode) {
        throw QuicError(QuicErrorKind::streamClosed, "the stream takes no more data",
                        stream.stopSendingCode.value_or(0));
    }
}

rt::Awaitable<void> QuicConnection::Impl::write(std::int64_t id, Bytes bytes, bool fin) {
    auto& stream = streamFor(id);
    checkWritable(stream);
    if (stream.send.finQueued()) {
        throw QuicError(QuicErrorKind::streamClosed, "the stream's write side is finished");
    }
    if (!isClientInitiated(id) && isUnidirectional(id)) {
        throw QuicError(QuicErrorKind::streamClosed, "the server's streams are read-only");
    }
    // From here the bytes belong to the stream: cancelling the wait below does not take them back.
    stream.send.append(std::move(bytes));
    if (fin) {
        stream.send.queueFin();
    }
    enqueueSender(stream);
    scheduleFlush();
    // Back-pressure, not delivery: the write returns once the unacknowledged bytes are under the
    // limit, even if its own are among them. The limit is tested after the append, so one large
    // write may exceed it and then waits.
    for (;;) {
        auto& current = streamFor(id);
        if (current.unacknowledged() < streamSendBufferLimit) {
            co_return;
        }
        checkWritable(current);
        co_await current.writers.wait();
    }
}

// Ends both directions at once. A repeated call does nothing, so the first code stands.
void QuicConnection::Impl::shutdown(std::int64_t id, std::uint64_t code) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second.localShutdown) {
        return;
    }
    auto& stream = it->second;
    stream.localShutdown = true;
    if (conn != nullptr && !isClosed && !stream.libraryClosed) {
        ngtcp2_conn_shutdown_stream(conn, 0, id, code);
        scheduleFlush();
    }
    stream.readers.wakeAll();
    stream.writers.wakeAll();
}

void QuicConnection::Impl::release(std::int64_t id, std::uint64_t code) {
    auto it = streams.find(id);
    if (it == streams.end()) {
        return;
    }
    auto& stream = it->second;
    // Nothing more can come: the peer finished or reset, or the stream is our own one-way stream.
    bool readDone = stream.finReceived || stream.resetCode || (isClientInitiated(id) && isUnidirectional(id));
    // The library no longer refers to the stream, so the entry can go at once.
    if (stream.libraryClosed || isClosed) {
        streams.erase(it);
        return;
    }
    // A finished write side is left to deliver its queued data, and only reading is stopped.
    // Without a queued fin both directions are shut down.
    if (stream.send.finQueued() && !stream.localShutdown) {
        if (!readDone) {
            ngtcp2_conn_shutdown_stream_read(conn, 0, id, code);
            scheduleFlush();
        }
    } else {
        shutdown(id, code);
    }
    // The entry stays for now: ngtcp2 needs sent bytes kept until they are acknowledged. Received
    // bytes have no reader any more.
    stream.released = true;
    stream.received.clear();
}

rt::Awaitable<void> QuicConnection::Impl::sendDatagram(Bytes payload) {
    co_await untilReady();
    // All checks are repeated after a wait for room, as the size limit may have changed or the
    // flow been cancelled meanwhile.
    for (;;) {
        if (isClosed) {
            std::rethrow_exception(closedError());
        }
        if (datagramsCancelled || owner.datagramLimit_.load() == 0) {
            throw QuicError(QuicErrorKind::datagramUnsupported, "no datagram flow");
        }
        if (payload.size() > owner.maximumDatagram_.load()) {
            throw QuicError(QuicErrorKind::datagramTooLarge, "the datagram is larger than a packet takes");
        }
        if (datagramsOut.size() < datagramQueueLimit) {
            break;
        }
        co_await datagramRoom.wait();
    }
    // The queued copy and this one share a result, so completing the queued one, or failing it in
    // fail or cancelDatagrams, ends the wait below.
    rt::OneShot<void> done;
    datagramsOut.push_back({std::move(payload), done});
    scheduleFlush();
    co_await done.wait();
}

rt::Awaitable<Bytes> QuicConnection::Impl::receiveDatagram() {
    for (;;) {
        if (datagramsCancelled) {
            throw QuicError(QuicErrorKind::datagramUnsupported, "the datagram flow was cancelled");
        }
        // Tested before isClosed, so datagrams received before the end can still be read; a
        // cancelled flow discards them.
        if (!datagramsIn.empty()) {
            Bytes datagram = std::move(datagramsIn.front());
            datagramsIn.pop_front();
            co_return datagram;
        }
        if (isClosed) {
            std::rethrow_exception(closedError());
        }
        co_await datagramWaiters.wait();
    }
}

void QuicConnection::Impl::cancelDatagrams() {
    // Set before the wake-ups, so that receivers and senders waiting for room find it and throw.
    // Senders already queued get their error through done instead.
    datagramsCancelled = true;
    for (auto& datagram : datagramsOut) {
        datagram.done.fail(QuicError(QuicErrorKind::datagramUnsupported, "the datagram flow was cancelled"));
    }
    datagramsOut.clear();
    datagramsIn.clear();
    datagramWaiters.wakeAll();
    datagramRoom.wakeAll();
    if (conn != nullptr) {
        updateDatagramSize();
    }
}

}  // namespace tovek::platform::quic
