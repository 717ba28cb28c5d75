// HTTP/3 on a connection and the Hysteria 2 authentication request it carries (POST /auth, answered 233 with the
// server's UDP and congestion headers, or 404 as a plain HTTP/3 server answers anything else), held back as
// --auth-delay and --reauth-delay say.
#include "HysteriaServer.hpp"

namespace tovek::hyserver {

// ---- nghttp3 callbacks ----

struct Http3Callbacks {
    // Nothing to release: the one body sent is a constant that belongs to no stream.
    static int h3AckedData(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

    static int h3StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        self->requests_.erase(id);
        self->http3Streams_.erase(id);
        return 0;
    }

    // The request body is dropped but still counted. nghttp3 leaves body bytes out of what
    // nghttp3_conn_read_stream returns, so feedHttp3 does not report them and this call must.
    static int h3RecvData(nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t size, void* user, void*) {
        static_cast<Connection*>(user)->consumed(id, size);
        return 0;
    }

    // Bytes nghttp3 had to hold back on a blocked stream are likewise missing from the read result
    // and are reported once it has processed them.
    static int h3DeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t size, void* user, void*) {
        static_cast<Connection*>(user)->consumed(id, size);
        return 0;
    }

    static int h3BeginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
        // The lookup is made for its side effect: it creates the empty request that h3RecvHeader
        // fills.
        static_cast<Connection*>(user)->requests_[id];
        return 0;
    }

    // Copies name and value out of nghttp3's buffers, which are valid without a reference only
    // during the callback. Other fields are ignored, and a repeated one overwrites the earlier
    // value.
    static int h3RecvHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                            std::uint8_t, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        const std::string fieldName(reinterpret_cast<const char*>(n.base), n.len);
        std::string fieldValue(reinterpret_cast<const char*>(v.base), v.len);
        RequestStream& request = self->requests_[id];
        if (fieldName == ":method") {
            request.method = std::move(fieldValue);
        } else if (fieldName == ":path") {
            request.path = std::move(fieldValue);
        } else if (fieldName == "hysteria-auth") {
            request.credential = std::move(fieldValue);
            // Kept apart from the text so that a missing field and an empty one stay distinct.
            request.hasCredential = true;
        }
        return 0;
    }

    static int h3StopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        // nghttp3 only decides that the peer should stop sending; ngtcp2 owns the stream, so the
        // request is passed on to it. h3ResetStream does the same for the sending side.
        ngtcp2_conn_shutdown_stream_read(self->conn_, 0, id, code);
        return 0;
    }

    static int h3ResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        ngtcp2_conn_shutdown_stream_write(self->conn_, 0, id, code);
        return 0;
    }

    // Answering waits for the end of the request, when its header fields have all been received.
    static int h3EndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
        static_cast<Connection*>(user)->answerRequest(id);
        return 0;
    }

    // Hands over the whole body as one vector and marks the end in the same call, so nghttp3 has
    // no reason to ask again.
    static nghttp3_ssize readBody(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t, std::uint32_t* flags,
                                  void*, void*) {
        vec[0].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(RequestStream::notFound));
        vec[0].len = std::strlen(RequestStream::notFound);
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return 1;
    }
};

// Needs `conn_` to exist and the peer to allow three unidirectional streams; false means the
// connection cannot carry HTTP/3.
bool Connection::setupHttp3() {
    nghttp3_callbacks callbacks{};
    callbacks.acked_stream_data = Http3Callbacks::h3AckedData;
    callbacks.stream_close = Http3Callbacks::h3StreamClose;
    callbacks.recv_data = Http3Callbacks::h3RecvData;
    callbacks.deferred_consume = Http3Callbacks::h3DeferredConsume;
    callbacks.begin_headers = Http3Callbacks::h3BeginHeaders;
    callbacks.recv_header = Http3Callbacks::h3RecvHeader;
    callbacks.stop_sending = Http3Callbacks::h3StopSending;
    callbacks.end_stream = Http3Callbacks::h3EndStream;
    callbacks.reset_stream = Http3Callbacks::h3ResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    // With no dynamic table on either side, header blocks never refer to entries still in flight,
    // so no request stream has to wait for the QPACK encoder stream.
    settings.qpack_max_dtable_capacity = 0;
    settings.qpack_encoder_max_dtable_capacity = 0;
    settings.qpack_blocked_streams = 0;
    // `this` becomes the user pointer that the callbacks cast back to Connection.
    if (nghttp3_conn_server_new(&h3_, &callbacks, &settings, nullptr, this) != 0) {
        return false;
    }
    std::int64_t control = -1;
    std::int64_t encoder = -1;
    std::int64_t decoder = -1;
    // HTTP/3 gives each side one control stream and a QPACK encoder and decoder stream; their ids
    // must be known before they are bound below.
    if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0) {
        return false;
    }
    return nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
}

void Connection::feedHttp3(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin) {
    if (h3_ == nullptr) {
        failApplication(NGHTTP3_H3_INTERNAL_ERROR);
        return;
    }
    // The callbacks run inside this call, so a request that ends in this data may reach
    // answerRequest, and even respond, before it returns.
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, id, data, size, fin ? 1 : 0);
    if (rv < 0) {
        logEvent("HTTP/3 error on stream %lld: %s", static_cast<long long>(id), nghttp3_strerror(static_cast<int>(rv)));
        failApplication(nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
        return;
    }
    consumed(id, static_cast<std::size_t>(rv));
}

// Decides only when to answer. The credential is not looked at yet, so a request that will be
// refused is held back just as long as one that will be accepted.
void Connection::answerRequest(std::int64_t id) {
    const RequestStream& request = requests_[id];
    if (request.method == "POST" && request.path == "/auth") {
        const ngtcp2_tstamp now = nowNs();
        const ngtcp2_tstamp due = server_.authenticationDue(now, authenticated_);
        if (due > now) {
            // Times are in nanoseconds: a `due` 250,000,000 past `now` is logged as 250 ms.
            logEvent("authentication answer held back %d ms", static_cast<int>((due - now) / 1'000'000));
            heldAnswers_.emplace_back(id, due);
            return;
        }
    }
    respond(id);
}

void Connection::respond(std::int64_t id) {
    RequestStream request = requests_[id];
    const bool isAuth = request.method == "POST" && request.path == "/auth";
    // The field must be present and equal to the configured credential, and rejectAuth refuses
    // even a correct one.
    const bool accepted = isAuth && request.hasCredential && !server_.options().rejectAuth &&
                          request.credential == server_.options().auth;
    int rv = 0;
    if (accepted) {
        // Passed to authenticationDue by later requests on this connection, which is how a
        // re-confirmation is told from a first authentication. A later refusal does not clear it
        // here.
        authenticated_ = true;
        logEvent("authentication accepted (UDP %s)", server_.options().udp ? "on" : "off");
        static const std::string padding(48, 'x');
        const char* udp = server_.options().udp ? "true" : "false";
        // The numbers are the lengths of name and value, written by hand: "hysteria-udp" is 12,
        // "hysteria-cc-rx" 14. They must change together with the strings.
        const nghttp3_nv headers[] = {
            {reinterpret_cast<const std::uint8_t*>(":status"), reinterpret_cast<const std::uint8_t*>("233"), 7, 3,
             NGHTTP3_NV_FLAG_NONE},
            {reinterpret_cast<const std::uint8_t*>("hysteria-udp"), reinterpret_cast<const std::uint8_t*>(udp), 12,
             std::strlen(udp), NGHTTP3_NV_FLAG_NONE},
            {reinterpret_cast<const std::uint8_t*>("hysteria-cc-rx"), reinterpret_cast<const std::uint8_t*>("0"), 14, 1,
             NGHTTP3_NV_FLAG_NONE},
            {reinterpret_cast<const std::uint8_t*>("hysteria-padding"),
             reinterpret_cast<const std::uint8_t*>(padding.data()), 16, padding.size(), NGHTTP3_NV_FLAG_NONE},
        };
        // Without a data reader the response ends with its headers.
        rv = nghttp3_conn_submit_response(h3_, id, headers, 4, nullptr);
    } else {
        // A refused credential gets the same 404 as any other request; only the log tells them
        // apart, and it leaves the credential out.
        if (isAuth) {
            logEvent("authentication refused");
        } else {
            logEvent("HTTP/3 request %s %s answered 404", request.method.c_str(), request.path.c_str());
        }
        const nghttp3_nv headers[] = {
            {reinterpret_cast<const std::uint8_t*>(":status"), reinterpret_cast<const std::uint8_t*>("404"), 7, 3,
             NGHTTP3_NV_FLAG_NONE},
            {reinterpret_cast<const std::uint8_t*>("content-type"), reinterpret_cast<const std::uint8_t*>("text/plain"),
             12, 10, NGHTTP3_NV_FLAG_NONE},
        };
        nghttp3_data_reader reader{Http3Callbacks::readBody};
        rv = nghttp3_conn_submit_response(h3_, id, headers, 2, &reader);
    }
    // A response that cannot be submitted fails the whole connection, not just its stream.
    if (rv != 0) {
        logEvent("cannot submit the response: %s", nghttp3_strerror(rv));
        failApplication(NGHTTP3_H3_INTERNAL_ERROR);
    }
}

}  // namespace tovek::hyserver
