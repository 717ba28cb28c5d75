// The QUIC side of a connection: ngtcp2's callbacks, the connection's set-up with its TLS session, a client stream's
// first bytes sent to HTTP/3 or to the TCP relay, packets in, packets out in segmented batches, timers and the close.
#include "HysteriaServer.hpp"

namespace tovek::hyserver {

// ---- ngtcp2 callbacks ----

struct QuicCallbacks {
    // The TLS glue reaches the connection through connRef_, which init hangs on the GnuTLS
    // session. conn_ is read at call time.
    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }

    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(dest, size); }

    // Supplies a further connection ID when ngtcp2 wants one. The key goes to the server, so that
    // packets sent to the new ID find this connection, and into cids_, so that the destructor can
    // take it out again.
    static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
        auto* self = static_cast<Connection*>(user);
        randomBytes(cid->data, cidlen);
        cid->datalen = cidlen;
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        self->cids_.push_back(cidKey(cid->data, cid->datalen));
        self->server_.addCid(self->cids_.back(), self);
        return 0;
    }

    // Checks the agreed protocol, then sets up HTTP/3. A failure here comes back from
    // ngtcp2_conn_read_pkt as a callback failure, and onPacket closes the connection.
    static int handshakeCompleted(ngtcp2_conn*, void* user) {
        auto* self = static_cast<Connection*>(user);
        gnutls_datum_t alpn{};
        // GnuTLS returns a length and bytes with no terminator, so the size is compared first and
        // the memcmp reads exactly two bytes.
        if (gnutls_alpn_get_selected_protocol(self->tls_, &alpn) != 0 || alpn.size != 2 ||
            std::memcmp(alpn.data, "h3", 2) != 0) {
            logEvent("handshake without ALPN h3");
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        logEvent("handshake completed with %s, ALPN h3", addressText(self->remote_).c_str());
        return self->setupHttp3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }

    static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        // This can close the connection from inside ngtcp2_conn_read_pkt. The failure returned
        // below then stops ngtcp2 from working on, and onPacket sees closing_ and does not close a
        // second time.
        self->onStreamData(id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return self->closing_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    }

    // Frees what the client has confirmed. For a proxied stream, outBase is the stream offset of
    // the first kept chunk, and only whole chunks are dropped. With outBase 1000 and chunks of 300
    // and 500 bytes, an acknowledgement up to 1500 drops the first (it ends at 1300) and keeps the
    // second (it ends at 1800).
    static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user,
                               void*) {
        auto* self = static_cast<Connection*>(user);
        if (auto it = self->proxies_.find(id); it != self->proxies_.end()) {
            ProxyStream& stream = *it->second;
            const std::uint64_t acked = offset + size;
            while (!stream.outChunks.empty() && stream.outBase + stream.outChunks.front().size <= acked) {
                stream.outBase += stream.outChunks.front().size;
                stream.outChunks.pop_front();
            }
            // The freed room may bring outEnd - outBase back under streamWindow, and
            // streamWritable is where EPOLLIN is then asked for again.
            if (stream.fd >= 0) {
                self->streamWritable(stream);  // room for more destination bytes
            }
            return 0;
        }
        if (self->h3_ != nullptr && nghttp3_conn_add_ack_offset(self->h3_, id, size) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        self->unclassified_.erase(id);
        // A stream of the client's that ends gives its credit back, as a Hysteria 2 server does: without it a
        // connection carries its first 256 request streams (proxied TCP and authentications alike) and no more.
        if (!ngtcp2_conn_is_local_stream(self->conn_, id)) {
            if (ngtcp2_is_bidi_stream(id)) {
                ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
            } else {
                ngtcp2_conn_extend_max_streams_uni(self->conn_, 1);
            }
        }
        if (auto it = self->proxies_.find(id); it != self->proxies_.end()) {
            // Code 0 closes the destination socket and sends no reset, since the QUIC stream has
            // already ended. The object then passes to the server instead of being destroyed here,
            // as its address was given to watch.
            self->closeProxy(*it->second, 0);
            self->server_.bury(std::move(it->second));
            self->proxies_.erase(it);
            logEvent("proxy stream %lld closed", static_cast<long long>(id));
            return 0;
        }
        if (self->h3_ != nullptr) {
            // Without this flag the close carried no application code, so code holds nothing to
            // pass on.
            if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
                code = NGHTTP3_H3_NO_ERROR;
            }
            int rv = nghttp3_conn_close_stream(self->h3_, id, code);
            // nghttp3 does not know a stream that ended while its first varint was still
            // incomplete, so "not found" is no error here.
            if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
                // The code stored here reaches the client: onPacket keeps a nonzero lastError_
                // when the result is a callback failure.
                ngtcp2_ccerr_set_application_error(&self->lastError_, nghttp3_err_infer_quic_app_error_code(rv),
                                                   nullptr, 0);
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    // The client gave up a stream in one direction or the other: a proxied stream is closed, an HTTP/3 one
    // stops being read.
    static int abandonStream(std::int64_t id, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (auto it = self->proxies_.find(id); it != self->proxies_.end()) {
            // Only the socket and the QUIC stream are shut. The entry stays in proxies_ until
            // streamClose removes it.
            self->closeProxy(*it->second, h3NoError);
            return 0;
        }
        // A stream still waiting in unclassified_ has not been handed to nghttp3, so only those
        // listed in http3Streams_ are stopped there.
        if (self->h3_ != nullptr && self->http3Streams_.count(id) != 0 &&
            nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
        return abandonStream(id, user);
    }

    static int stopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        return abandonStream(id, user);
    }

    // The client has granted more stream credit. This undoes the blocking that writePackets
    // recorded, in the proxy's own flag or inside nghttp3, so the next flush considers the stream
    // again.
    static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        if (auto it = self->proxies_.find(id); it != self->proxies_.end()) {
            it->second->blocked = false;
            return 0;
        }
        if (self->h3_ != nullptr && nghttp3_conn_unblock_stream(self->h3_, id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user) {
        static_cast<Connection*>(user)->onDatagram(data, size);
        return 0;
    }
};

// ---- Connection ----

Connection::~Connection() {
    // Code 0 limits closeProxy to the socket; no reset is queued on a connection that is about to
    // be deleted.
    for (auto& [id, stream] : proxies_) {
        closeProxy(*stream, 0);
    }
    for (auto& [id, session] : udpSessions_) {
        // A descriptor below zero means that no socket is open for that address family.
        for (int fd : {session->fd4, session->fd6}) {
            if (fd >= 0) {
                server_.unwatch(fd);
                close(fd);
            }
        }
    }
    for (const auto& cid : cids_) {
        server_.removeCid(cid);
    }
    // Both deletes accept null, so a connection whose init stopped half way can be destroyed too.
    // The TLS session goes last because conn_ holds it as its native handle.
    nghttp3_conn_del(h3_);
    ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
    }
}

// Builds the QUIC connection first and the TLS session second, then ties them together through
// connRef_. The connection IDs are registered only at the end, so after a false return the server
// has no key leading here, and the destructor frees whatever was made.
bool Connection::init(const ngtcp2_pkt_hd& header) {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = QuicCallbacks::rand;
    callbacks.get_new_connection_id = QuicCallbacks::newCid;
    callbacks.handshake_completed = QuicCallbacks::handshakeCompleted;
    callbacks.recv_stream_data = QuicCallbacks::recvStreamData;
    callbacks.acked_stream_data_offset = QuicCallbacks::ackedStreamData;
    callbacks.stream_close = QuicCallbacks::streamClose;
    callbacks.stream_reset = QuicCallbacks::streamReset;
    callbacks.stream_stop_sending = QuicCallbacks::stopSending;
    callbacks.extend_max_stream_data = QuicCallbacks::extendMaxStreamData;
    callbacks.recv_datagram = QuicCallbacks::recvDatagram;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Every later time given to ngtcp2 for reading, writing and expiry comes from nowNs too; the
    // values must stay on one clock.
    settings.initial_ts = nowNs();
    // The receive windows grow with the rate the destinations take the client's bytes, as the client's do.
    settings.max_window = 24 << 20;
    // 16 MiB for one stream against 24 MiB for the connection: a stream grown to its limit still
    // leaves 8 MiB for the others.
    settings.max_stream_window = 16 << 20;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These are only the first credits. More is granted as bytes are used up, through consumed.
    params.initial_max_data = connectionWindow;
    params.initial_max_stream_data_bidi_local = streamWindow;
    params.initial_max_stream_data_bidi_remote = streamWindow;
    params.initial_max_stream_data_uni = streamWindow;
    params.initial_max_streams_bidi = 256;
    params.initial_max_streams_uni = 8;
    // When this runs out, onTimer gets NGTCP2_ERR_IDLE_CLOSE.
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // Zero tells the client that DATAGRAM frames are not accepted, which is how UDP relaying is
    // turned off at the QUIC level.
    params.max_datagram_frame_size = server_.options().udp ? 65535 : 0;
    // QUIC has the client compare this with the destination ID of its first Initial and give up
    // the connection on a mismatch, so it must be that header's value.
    params.original_dcid = header.dcid;
    params.original_dcid_present = 1;
    randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    params.stateless_reset_token_present = 1;

    ngtcp2_cid scid;
    // QUIC version 1 allows at most 20 bytes for a connection ID.
    scid.datalen = 18;
    randomBytes(scid.data, scid.datalen);

    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&server_.localAddress()));
    path.local.addrlen = server_.localLength();
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = remoteLength_;

    // header.scid is the ID the client chose for itself and scid is the server's own. The final
    // argument comes back as user in each callback above.
    if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        return false;
    }
    // QUIC needs TLS 1.3, so the other versions are removed, and the cipher list is cut down to
    // three AEAD suites that QUIC can use.
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0 ||
        gnutls_priority_set_direct(
            tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305", nullptr) !=
            0 ||
        ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server_.credentials()) != 0) {
        return false;
    }
    // The length 2 leaves out the terminating zero. With the mandatory flag the handshake fails if
    // the client offers no matching protocol.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        return false;
    }
    connRef_.get_conn = QuicCallbacks::getConn;
    connRef_.user_data = this;
    // The session keeps this pointer, and connRef_ points back at the object, so a Connection must
    // stay at one address for as long as tls_ lives.
    gnutls_session_set_ptr(tls_, &connRef_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    // Starts with error code 0, which onPacket reads as "no callback has stored a reason".
    ngtcp2_ccerr_default(&lastError_);

    // The client addresses its packets to the destination ID it made up until it has seen the
    // server's, so both keys must lead to this connection.
    cids_.push_back(cidKey(scid.data, scid.datalen));
    cids_.push_back(cidKey(header.dcid.data, header.dcid.datalen));
    for (const auto& cid : cids_) {
        server_.addCid(cid, this);
    }
    return true;
}

// Gives flow-control credit back for bytes that have been used, not merely received, so a slow
// destination slows its client. Both windows must grow: with the stream's alone, the connection's
// would run dry across all streams.
void Connection::consumed(std::int64_t streamId, std::size_t bytes) {
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
}

// Routes stream bytes by what is already known of the stream: a proxied one to the relay, one
// known as HTTP/3 or not opened by the client as bidirectional to nghttp3. Only a new client
// request stream goes through the classification below.
void Connection::onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin) {
    if (auto it = proxies_.find(id); it != proxies_.end()) {
        proxyData(*it->second, data, size, fin);
        return;
    }
    // The two low bits of a stream ID give its kind, and 00 is client-opened and bidirectional: 0,
    // 4 and 8 pass, while 2 is a client's unidirectional stream.
    const bool clientBidi = (id & 0x3) == 0;
    if (!clientBidi || http3Streams_.count(id) != 0) {
        feedHttp3(id, data, size, fin);
        return;
    }
    // A new client bidirectional stream: its first varint decides between HTTP/3 and a TCP request.
    Bytes& buffer = unclassified_[id];
    // The varint may be split over packets. A first byte of 0x40 announces two bytes, so alone it
    // gives no type and the stream waits here for more.
    buffer.insert(buffer.end(), data, data + size);
    std::size_t offset = 0;
    auto type = readVarint(buffer.data(), buffer.size(), offset);
    // If the stream ends before the varint is complete, nothing more can come, and what there is
    // goes to HTTP/3.
    if (!type && !fin) {
        return;
    }
    // Taken out before the erase, which ends the life of the element that buffer refers to.
    Bytes bytes = std::move(buffer);
    unclassified_.erase(id);
    // Before authentication a TCP request is not honoured; the stream falls through to HTTP/3 like
    // one of any other type.
    if (type && *type == tcpRequestType && authenticated_) {
        startProxy(id, bytes.data() + offset, bytes.size() - offset, fin);
        // Only the type's own bytes are credited here. The relay accounts for the rest as it uses
        // them.
        consumed(id, offset);
        return;
    }
    // Recorded so that later data skips the classification. nghttp3 gets the bytes from the very
    // start, because the varint just read is the type of its first frame.
    http3Streams_.insert(id);
    feedHttp3(id, bytes.data(), bytes.size(), fin);
}

void Connection::onPacket(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from,
                          socklen_t fromLength) {
    if (closing_) {
        return;
    }
    remote_ = from;
    remoteLength_ = fromLength;
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&server_.localAddress()));
    path.local.addrlen = server_.localLength();
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = remoteLength_;
    ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, nowNs());
    // A callback may have closed the connection during the read; the closing packet and the
    // retirement are then already done.
    if (closing_) {
        return;
    }
    if (rv != 0) {
        // In these states no closing packet is due, so the connection is retired directly and not
        // through fail.
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
            // The client closed it (what a client's housekeeping of its replaced sessions shows).
            if (rv == NGTCP2_ERR_DRAINING)
                logEvent("connection with %s closed by the client", addressText(remote_).c_str());
            closing_ = true;
            server_.retire(this);
            return;
        }
        if (rv == NGTCP2_ERR_CRYPTO) {
            logEvent("TLS handshake failed (alert %u)", ngtcp2_conn_get_tls_alert(conn_));
        }
        // A callback that stored its own error is more exact than the general result. The library
        // code is used only when the failure came from elsewhere or nothing was stored.
        if (rv != NGTCP2_ERR_CALLBACK_FAILURE || lastError_.error_code == 0) {
            ngtcp2_ccerr_set_liberr(&lastError_, rv, nullptr, 0);
        }
        fail(rv);
        return;
    }
    // Nothing is flushed here. Bytes for connected destinations were only noted in writesDue_, and
    // afterReads writes them and flushes, so one pass can serve several packets.
    server_.readInto(this);
}

// Serves two kinds of deadline: answers held back until a set time, and ngtcp2's own timers.
void Connection::onTimer() {
    if (closing_) {
        return;
    }
    const ngtcp2_tstamp now = nowNs();
    for (std::size_t i = 0; i < heldAnswers_.size();) {
        if (heldAnswers_[i].second > now) {
            ++i;
            continue;
        }
        const std::int64_t id = heldAnswers_[i].first;
        // Removed before respond runs, so an answer cannot go out twice. The next entry slides
        // into place i, which is why i does not advance here.
        heldAnswers_.erase(heldAnswers_.begin() + static_cast<std::ptrdiff_t>(i));
        // The request may have gone while its answer was held.
        if (requests_.count(id)) respond(id);
        if (closing_) return;
    }
    // ngtcp2 has nothing due yet, but the answers released above still have to be sent.
    if (ngtcp2_conn_get_expiry(conn_) > now) {
        flush();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
        // An idle timeout ends a QUIC connection silently, so no closing packet is written.
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            logEvent("connection idle, closed");
            closing_ = true;
            server_.retire(this);
            return;
        }
        ngtcp2_ccerr_set_liberr(&lastError_, rv, nullptr, 0);
        fail(rv);
        return;
    }
    flush();
}

void Connection::failApplication(std::uint64_t code) {
    // Must come before fail, which builds the closing packet from lastError_ and ignores its
    // argument.
    ngtcp2_ccerr_set_application_error(&lastError_, code, nullptr, 0);
    fail(NGTCP2_ERR_CALLBACK_FAILURE);
}

// Sends the closing packet once and forgets the connection; a test server keeps no closing period.
void Connection::fail(int) {
    if (closing_) {
        return;
    }
    // Set first, so that a nested call does nothing. Callers still read members after this
    // returns, as recvStreamData does with closing_, so retire must leave the object alive until
    // they have finished.
    closing_ = true;
    std::uint8_t buffer[1500];
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &path.path, &info, buffer, sizeof buffer, &lastError_, nowNs());
    if (n > 0) {
        server_.send(remote_, remoteLength_, buffer, static_cast<std::size_t>(n));
    }
    logEvent("connection closed with error code %llu", static_cast<unsigned long long>(lastError_.error_code));
    server_.retire(this);
}

void Connection::flush() {
    if (!closing_ && !writePackets()) {
        fail(0);
    }
}

// Fills packets until ngtcp2 has no more to send or may send no more: queued datagrams first, then
// HTTP/3, then the proxied streams. Returns false when the connection has to be closed, which
// flush does.
bool Connection::writePackets() {
    // Sends the last, partly filled batch on each way out. On an error it therefore leaves before
    // the closing packet that fail sends.
    struct SendAtEnd {
        Connection& connection;
        ~SendAtEnd() { connection.sendBatch(); }
    } sendAtEnd{*this};
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp ts = nowNs();
    const std::size_t limit = std::min<std::size_t>(maximumPacket, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));

    while (!datagrams_.empty()) {
        int accepted = 0;
        ngtcp2_vec vec{datagrams_.front().data(), datagrams_.front().size()};
        ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &path.path, &info, nextPacket(), limit, &accepted,
                                                     NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, ts);
        if (n < 0) {
            // This datagram can never be sent, for instance because it is larger than the client
            // accepts. It is dropped so that it does not hold up those behind it.
            if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                datagrams_.pop_front();
                continue;
            }
            ngtcp2_ccerr_set_liberr(&lastError_, static_cast<int>(n), nullptr, 0);
            return false;
        }
        // A packet can be produced without the datagram, filled with other frames. The datagram
        // then stays at the front for the next round.
        if (accepted) {
            datagrams_.pop_front();
        }
        if (n == 0) {
            break;
        }
        batched(static_cast<std::size_t>(n));
    }

    // Once HTTP/3 has nothing to write it has nothing for the rest of this flush (only received packets give
    // it more), so the relay's packets stop asking it: that was one call a packet.
    bool http3Idle = false;
    for (;;) {
        std::int64_t streamId = -1;
        int fin = 0;
        nghttp3_vec h3vec[16];
        ngtcp2_vec vecs[16];
        std::size_t count = 0;
        ProxyStream* proxy = nullptr;
        if (h3_ != nullptr && !http3Idle) {
            nghttp3_ssize got = nghttp3_conn_writev_stream(h3_, &streamId, &fin, h3vec, 16);
            if (got < 0) {
                ngtcp2_ccerr_set_application_error(
                    &lastError_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(got)), nullptr, 0);
                return false;
            }
            count = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i < count; ++i) {
                vecs[i] = {h3vec[i].base, h3vec[i].len};
            }
            http3Idle = streamId < 0;
        }
        // HTTP/3 offered nothing, so the first proxied stream that can send is taken. If there is
        // none, streamId stays -1 and the write below carries only such things as
        // acknowledgements.
        if (streamId < 0) {
            for (auto& [id, stream] : proxies_) {
                // Covers an end that came after the last byte had been sent: the FIN then travels
                // alone, with count 0.
                const bool finDue = stream->destinationEof && !stream->finSent && stream->outSent == stream->outEnd;
                if (stream->blocked || (stream->outSent == stream->outEnd && !finDue)) {
                    continue;
                }
                proxy = stream.get();
                streamId = id;
                // Walks the kept chunks to the first unsent byte. With outBase 1000, outSent 1200
                // and chunks of 300 and 500, the first gives its last 100 bytes (skip 200), the
                // second all 500, and covered ends at 1800.
                std::uint64_t chunkStart = stream->outBase;
                std::uint64_t covered = stream->outSent;
                for (const ProxyStream::OutChunk& chunk : stream->outChunks) {
                    const std::uint64_t chunkEnd = chunkStart + chunk.size;
                    // When more than 16 chunks are unsent, covered stays short of outEnd and the
                    // FIN waits for a later round.
                    if (chunkEnd > stream->outSent && count < 16) {
                        const std::size_t skip =
                            static_cast<std::size_t>(stream->outSent > chunkStart ? stream->outSent - chunkStart : 0);
                        vecs[count++] = {chunk.data.get() + skip, chunk.size - skip};
                        covered = chunkEnd;
                    }
                    chunkStart = chunkEnd;
                }
                // The FIN goes with the last byte once the destination has finished.
                fin = stream->destinationEof && covered == stream->outEnd ? 1 : 0;
                break;
            }
        }
        // With this flag ngtcp2 may leave a packet open after taking the data, so that several
        // small pieces share it.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // Stays -1 when the packet takes no stream data, which differs from 0, a FIN sent alone.
        ngtcp2_ssize written = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path.path, &info, nextPacket(), limit, &written, flags,
                                                   streamId, vecs, count, ts);
        if (n < 0) {
            // Only this stream is stuck. It is marked so that the next round does not pick it
            // again, and the loop goes on to others.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                if (proxy != nullptr) {
                    proxy->blocked = true;
                } else if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    nghttp3_conn_block_stream(h3_, streamId);
                } else {
                    nghttp3_conn_shutdown_stream_write(h3_, streamId);
                }
                continue;
            }
            // The data was taken but the packet is still open, so its progress is recorded and
            // batched is not called yet.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (proxy != nullptr) {
                    proxy->outSent += static_cast<std::uint64_t>(written);
                    // The FIN counts as sent only if every queued byte was taken. After a partial
                    // write outSent is below outEnd and the FIN is offered again.
                    proxy->finSent = proxy->finSent || (fin && proxy->outSent == proxy->outEnd);
                } else if (nghttp3_conn_add_write_offset(h3_, streamId, static_cast<std::size_t>(written)) != 0) {
                    return false;
                }
                continue;
            }
            ngtcp2_ccerr_set_liberr(&lastError_, static_cast<int>(n), nullptr, 0);
            return false;
        }
        if (written >= 0) {
            if (proxy != nullptr) {
                proxy->outSent += static_cast<std::uint64_t>(written);
                proxy->finSent = proxy->finSent || (fin && proxy->outSent == proxy->outEnd);
            } else if (streamId >= 0 &&
                       nghttp3_conn_add_write_offset(h3_, streamId, static_cast<std::size_t>(written)) != 0) {
                return false;
            }
        }
        // Congestion control or pacing allows no more, or nothing is left. Progress was recorded
        // above, so the next flush resumes there.
        if (n == 0) {
            return true;
        }
        batched(static_cast<std::size_t>(n));
    }
}

// Adds the packet just written at the end of the batch. One segmented send needs packets of equal
// size, of which only the last may be shorter: 1200, 1200 and 800 go together, but 1300 after 1200
// starts a new run.
void Connection::batched(std::size_t size) {
    const std::size_t at = batchLength_;
    if (at > 0 && size > batchSegment_) {
        // A longer packet cannot join the run: the run goes first, then this packet starts the next.
        sendBatch();
        // sendBatch resets only the counters, so the packet's bytes are still at the old offset.
        // memmove is needed because the ranges can overlap, as with 1300 bytes at offset 1200.
        std::memmove(batch_.data(), batch_.data() + at, size);
    }
    if (batchLength_ == 0) batchSegment_ = size;
    batchLength_ += size;
    ++batchSegments_;
    // A shorter packet must be the last of its run. The other two cases end a run with no room for
    // another full packet or with the most segments allowed.
    if (size < batchSegment_ || batchLength_ + maximumPacket > batchCapacity || batchSegments_ == maximumSegments) {
        sendBatch();
    }
}

void Connection::sendBatch() {
    if (batchLength_ == 0) return;
    server_.send(remote_, remoteLength_, batch_.data(), batchLength_, batchSegment_);
    batchLength_ = 0;
    batchSegments_ = 0;
}

}  // namespace tovek::hyserver
