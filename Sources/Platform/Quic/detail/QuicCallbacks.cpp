#include "Platform/Quic/detail/QuicConnectionImpl.hpp"

#include <mutex>

namespace tovek::platform::quic {

ngtcp2_callbacks QuicConnection::Impl::libraryCallbacks() noexcept {
    ngtcp2_callbacks callbacks = cryptoCallbacks(true);
    callbacks.handshake_completed = onHandshakeCompleted;
    callbacks.recv_stream_data = onStreamData;
    callbacks.acked_stream_data_offset = onAcked;
    callbacks.stream_open = onStreamOpen;
    callbacks.stream_close = onStreamClose;
    callbacks.stream_reset = onStreamReset;
    callbacks.stream_stop_sending = onStopSending;
    callbacks.extend_max_local_streams_bidi = onStreamCredit;
    callbacks.extend_max_local_streams_uni = onStreamCredit;
    callbacks.extend_max_stream_data = onStreamDataCredit;
    callbacks.recv_datagram = onDatagram;
    return callbacks;
}

QuicConnection::Impl& QuicConnection::Impl::of(void* userData) { return *static_cast<Impl*>(userData); }

QuicConnection::Impl::Stream* QuicConnection::Impl::streamOf(void* userData, std::int64_t id) {
    auto& streams = of(userData).streams;
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
}

int QuicConnection::Impl::onHandshakeCompleted(ngtcp2_conn*, void* userData) {
    auto& self = of(userData);
    gnutls_datum_t selected{};
    if (!self.options.alpn.empty() && gnutls_alpn_get_selected_protocol(self.tls, &selected) != 0) {
        self.alpnMissing = true;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    {
        std::lock_guard lock(self.owner.infoMutex_);
        self.owner.alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    self.isReady = true;
    self.owner.ready_ = true;
    self.updateDatagramSize();
    self.readyWaiters.wakeAll();
    self.creditWaiters.wakeAll();
    return 0;
}

int QuicConnection::Impl::onStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                       const std::uint8_t* data, std::size_t length, void* userData, void*) {
    auto& self = of(userData);
    auto it = self.streams.find(id);
    if (it == self.streams.end() || it->second.localShutdown || it->second.released) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);  // nobody reads these: keep credit flowing
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    auto& stream = it->second;
    if (length > 0) {
        // Once bytes wait unread, packets gather into chunks of a reader's size taken from the connection's
        // spares: no allocation per packet, and no fresh pages to fault in for every chunk. A stream with
        // nothing waiting gets a chunk of the packet's size, so that many quiet streams hold no spare room.
        if (stream.received.empty()) {
            stream.received.emplace_back(data, data + length);
        } else {
            if (stream.received.back().capacity() - stream.received.back().size() < length) {
                stream.received.push_back(self.spareChunk(length));
            }
            stream.received.back().insert(stream.received.back().end(), data, data + length);
        }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        stream.finReceived = true;
    }
    stream.readers.wakeAll();
    return 0;
}

int QuicConnection::Impl::onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                                  void* userData, void*) {
    Stream* stream = streamOf(userData, id);
    if (stream == nullptr) {
        return 0;
    }
    stream->send.acknowledged(offset, length);
    if (stream->unacknowledged() < streamSendBufferLimit) {
        stream->writers.wakeAll();
    }
    return 0;
}

int QuicConnection::Impl::onStreamOpen(ngtcp2_conn*, std::int64_t id, void* userData) {
    auto& self = of(userData);
    if (!isClientInitiated(id) && isUnidirectional(id)) {
        self.streams[id].id = id;
        self.incoming.push_back(id);
        self.incomingWaiters.wakeAll();
    }
    return 0;
}

int QuicConnection::Impl::onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                        void* userData, void*) {
    auto& self = of(userData);
    auto it = self.streams.find(id);
    if (it == self.streams.end()) {
        return 0;
    }
    auto& stream = it->second;
    stream.libraryClosed = true;
    if (!stream.finReceived && !stream.resetCode && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        stream.resetCode = code;
    }
    stream.readers.wakeAll();
    stream.writers.wakeAll();
    if (stream.released) {
        self.streams.erase(it);
    }
    return 0;
}

int QuicConnection::Impl::onStreamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t finalSize, std::uint64_t code,
                                        void* userData, void*) {
    Stream* found = streamOf(userData, id);
    if (found == nullptr) {
        return 0;
    }
    auto& stream = *found;
    stream.resetCode = code;
    // What was never read gives its connection credit back; the stream's own credit no longer matters.
    if (finalSize > stream.consumed) {
        ngtcp2_conn_extend_max_offset(conn, finalSize - stream.consumed);
        stream.consumed = finalSize;
    }
    stream.received.clear();
    stream.frontOffset = 0;
    stream.readers.wakeAll();
    return 0;
}

int QuicConnection::Impl::onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* userData, void*) {
    if (Stream* stream = streamOf(userData, id)) {
        stream->stopSendingCode = code;
        stream->writers.wakeAll();
    }
    return 0;
}

int QuicConnection::Impl::onStreamCredit(ngtcp2_conn*, std::uint64_t, void* userData) {
    of(userData).creditWaiters.wakeAll();
    return 0;
}

int QuicConnection::Impl::onStreamDataCredit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData, void*) {
    if (Stream* stream = streamOf(userData, id)) {
        stream->writeBlocked = false;
        if (stream->hasPendingSend()) {
            of(userData).enqueueSender(*stream);
        }
    }
    return 0;
}

int QuicConnection::Impl::onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                                     void* userData) {
    auto& self = of(userData);
    if (self.datagramsCancelled) {
        return 0;
    }
    if (self.datagramsIn.size() >= datagramInboxLimit) {
        self.datagramsIn.pop_front();  // datagrams are unreliable: the oldest unread one goes, and is counted
        self.owner.droppedDatagrams_.fetch_add(1, std::memory_order_relaxed);
    }
    self.datagramsIn.emplace_back(data, data + length);
    self.datagramWaiters.wakeAll();
    return 0;
}

}  // namespace tovek::platform::quic
