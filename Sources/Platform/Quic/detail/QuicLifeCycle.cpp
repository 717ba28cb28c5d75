/*
 * Takes a connection from its options to a running handshake, and later to its end. begin loads
 * the credentials and resolves the host; onResolved then opens and connects the socket,
 * createConnection builds the ngtcp2 client with its GnuTLS session, and only after that do
 * reading and the first flush start. Set-up errors, library errors and local closes all end in
 * fail, which acts once because isClosed guards it. Coroutines in untilReady and untilClosed wait
 * for the isReady and isClosed flags to change.
 */
#include "Platform/Quic/detail/QuicConnectionImpl.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/ip/address.hpp>

namespace tovek::platform::quic {

namespace {

// TLS alerts that say the certificate was the problem (RFC 8446 §6.2).
bool isCertificateAlert(std::uint8_t alert) {
    // 47 falls to the default: illegal_parameter reports a malformed handshake, not a bad
    // certificate.
    switch (alert) {
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 48:
        case 49:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The socket, timer and resolver are built on the owner's strand, so their handlers run there
// without locks. Nothing is opened yet; begin starts the work.
QuicConnection::Impl::Impl(QuicConnection& owner, QuicOptions options)
    : owner(owner),
      options(std::move(options)),
      socket(owner.strand()),
      timer(owner.strand()),
      resolver(owner.strand()) {
    // this-> is needed, because the parameter of the same name has been moved from. SNI and the
    // certificate check both use serverName, so it must not stay empty.
    if (this->options.serverName.empty()) {
        this->options.serverName = this->options.host;
    }
    // The crypto helpers reach the connection through this function. It reads conn when called, so
    // it can be set while conn is still null; the stored pointer means an Impl must stay at its
    // address.
    connRef.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
    connRef.user_data = this;
}

QuicConnection::Impl::~Impl() {
    // The close packet needs both conn and the open socket, so it goes out before anything is
    // freed. After fail, isClosed is set and no second one is sent.
    if (conn != nullptr && !isClosed) {
        sendConnectionClose(0x100, "");  // nobody holds the connection any more
    }
    if (conn != nullptr) {
        ngtcp2_conn_del(conn);
    }
    if (tls != nullptr) {
        gnutls_deinit(tls);
    }
    // The session refers to the credentials without owning them, so they go last.
    if (credentials != nullptr) {
        gnutls_certificate_free_credentials(credentials);
    }
}

void QuicConnection::Impl::begin() {
    if (isClosed) {
        return;
    }
    try {
        setUpCredentials();
    } catch (const QuicError&) {
        // A set-up error becomes the connection's failure, which untilReady reports, instead of
        // leaving begin as an exception.
        fail(std::current_exception(), false);
        return;
    }
    // A pending lookup must not keep the connection alive, so its handler holds a weak reference.
    // The owner must already be held by a shared_ptr when begin runs, or the lock in the handler
    // would fail and the result be dropped.
    auto weak = owner.weak_from_this();
    resolver.async_resolve(
        options.host, std::to_string(options.port),
        [weak](const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type& results) {
            if (auto self = weak.lock()) {
                self->impl_->onResolved(error, results);
            }
        });
}

void QuicConnection::Impl::setUpCredentials() {
    if (gnutls_certificate_allocate_credentials(&credentials) != 0) {
        throw QuicError(QuicErrorKind::connectFailed, "TLS credentials");
    }
    if (options.trustSystemRoots) {
        gnutls_certificate_set_x509_system_trust(credentials);  // no roots at all leaves the anchor only
    }
    if (options.extraTrustAnchor) {
        const auto& anchor = *options.extraTrustAnchor;
        gnutls_datum_t datum = certificateDatum(anchor);
        // The call returns the number of certificates it loaded, so zero is a failure as well as a
        // negative value.
        if (gnutls_certificate_set_x509_trust_mem(credentials, &datum, certificateFormat(anchor)) <= 0) {
            throw QuicError(QuicErrorKind::invalidArgument, "the extra trust anchor is not a certificate");
        }
    }
}

void QuicConnection::Impl::onResolved(const boost::system::error_code& error,
                                      const boost::asio::ip::udp::resolver::results_type& results) {
    if (isClosed) {
        return;
    }
    if (error || results.empty()) {
        failConnect("could not resolve " + options.host);
        return;
    }
    // Only the first address is tried; an error with it ends the attempt.
    auto remote = results.begin()->endpoint();
    boost::system::error_code ec;
    socket.open(remote.protocol(), ec);
    if (ec) {
        failConnect("socket: " + ec.message());
        return;
    }
    socket.non_blocking(true, ec);
    int fd = socket.native_handle();
    // Binding precedes connect, so that the route and local address are chosen for that interface.
    // On false the failure has already been reported.
    if (!bindToInterface(fd)) {
        return;
    }
    // Don't fragment: path MTU discovery must see its probes dropped, not split.
    int pmtud = IP_PMTUDISC_DO;
    // The results of these socket options are not checked: set-up goes on when the kernel refuses
    // one.
    if (remote.address().is_v4()) {
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
    } else {
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
    }
    // Room for the bursts a fast path delivers between two of our reads: the default receive buffer holds
    // about 150 packets, and every packet it drops is taken for congestion. The kernel caps the size at
    // net.core.rmem_max.
    int receiveRoom = receiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof receiveRoom);
    // Runs of equal packets may arrive coalesced (the reader splits them); kernels without it deliver each.
    int coalesce = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &coalesce, sizeof coalesce);
    // Connected, so that the kernel filters other senders and reports ICMP errors to us.
    socket.connect(remote, ec);
    if (ec) {
        failConnect("connect: " + ec.message());
        return;
    }
    // The kernel picks the local address during connect, so it can be asked for only now. ngtcp2
    // needs both ends of the path, and the path storage copies them, so these locals may go out of
    // scope.
    auto local = socket.local_endpoint(ec);
    if (ec) {
        failConnect("local address: " + ec.message());
        return;
    }
    ngtcp2_path_storage_init(
        &path, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size()),
        reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()), nullptr);
    if (!createConnection()) {
        return;
    }
    armRead();
    // The client speaks first: this flush gives ngtcp2 its chance to write the first handshake
    // packet.
    flush();
}

// A given name wins over an index, and with neither the kernel's routing decides. False means
// failConnect has already closed the connection, so the caller just returns.
bool QuicConnection::Impl::bindToInterface(int fd) {
    std::string name = options.interfaceName;
    if (name.empty() && options.interfaceIndex != 0) {
        std::array<char, IF_NAMESIZE> buffer{};
        if (if_indextoname(options.interfaceIndex, buffer.data()) == nullptr) {
            failConnect("no interface with index " + std::to_string(options.interfaceIndex));
            return false;
        }
        name = buffer.data();
    }
    if (!name.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), name.size()) != 0) {
        failConnect("binding to " + name + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Returns false after calling failConnect. What was created up to then stays in conn and tls for
// the destructor to free.
bool QuicConnection::Impl::createConnection() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // This must come from the same clock as every later time given to ngtcp2, hence timestamp().
    settings.initial_ts = timestamp();
    // ngtcp2 counts in nanoseconds: a count of 10'000 milliseconds becomes 10'000'000'000.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
    // These cap ngtcp2's automatic window growth: the connection's window may grow from the 4 MiB
    // below to 24 MiB, and that of a stream we open from 1 MiB to 16 MiB.
    settings.max_window = 24 * 1024 * 1024;
    settings.max_stream_window = 16 * 1024 * 1024;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // "Local" means the streams this client opens. All streams share initial_max_data, so four of
    // them with 1 MiB unread each use up the whole 4 MiB; take gives credit back as the reader
    // consumes.
    params.initial_max_stream_data_bidi_local = 1024 * 1024;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 4 * 1024 * 1024;
    params.initial_max_streams_bidi = 0;  // HTTP/3 servers open no bidirectional streams
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idleTimeout.count()) * NGTCP2_MILLISECONDS;
    // Zero tells the peer that no datagram frames are accepted.
    params.max_datagram_frame_size = options.datagrams ? 65'535 : 0;

    ngtcp2_callbacks callbacks = libraryCallbacks();

    ngtcp2_cid dcid = randomConnectionId(18);
    ngtcp2_cid scid = randomConnectionId(16);
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        // Other methods take a non-null conn for a usable one, so it must be null after a failed
        // creation.
        conn = nullptr;
        failConnect("ngtcp2 client");
        return false;
    }
    // The chain stops at the first step that fails. QUIC has no EndOfEarlyData message, so GnuTLS
    // is told to leave it out.
    if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls) != 0 || setQuicPriority(tls) != 0 ||
        gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
        failConnect("TLS session");
        return false;
    }
    // The crypto helpers read the session pointer as an ngtcp2_crypto_conn_ref, so it has to be
    // connRef and not this.
    gnutls_session_set_ptr(tls, &connRef);
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : options.alpn) {
        protocols.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    if (!protocols.empty()) {
        gnutls_alpn_set_protocols(tls, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
    }
    boost::system::error_code literal;
    boost::asio::ip::make_address(options.serverName, literal);
    if (literal) {  // a name: SNI; an address literal gets none (RFC 6066 §3) and is checked against IP SANs
        gnutls_server_name_set(tls, GNUTLS_NAME_DNS, options.serverName.data(), options.serverName.size());
    }
    // GnuTLS keeps this pointer and reads the name during the handshake, so options.serverName
    // must not change while the session lives.
    gnutls_session_set_verify_cert(tls, options.serverName.c_str(), 0);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return true;
}

void QuicConnection::Impl::failConnect(const std::string& what) {
    fail(std::make_exception_ptr(QuicError(QuicErrorKind::connectFailed, what)), false);
}

// The one way to the closed state; later calls do nothing, so the first error is the one kept.
// Streams stay in the map, which lets readers still take what had arrived.
void QuicConnection::Impl::fail(std::exception_ptr error, bool notifyPeer, std::uint64_t code) {
    if (isClosed) {
        return;
    }
    // Must happen while the socket is open and isClosed is not yet set.
    if (notifyPeer) {
        sendConnectionClose(code, "");
    }
    // The flag and the failure are set before the wake-up, since waiters re-check them and
    // closedError reads failure.
    isClosed = true;
    failure = std::move(error);
    owner.closed_ = true;
    wakeEverything();
    for (auto& datagram : datagramsOut) {
        datagram.done.fail(closedError());
    }
    datagramsOut.clear();
    timer.cancel();
    boost::system::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
}

void QuicConnection::Impl::wakeEverything() {
    readyWaiters.wakeAll();
    closedWaiters.wakeAll();
    creditWaiters.wakeAll();
    incomingWaiters.wakeAll();
    datagramWaiters.wakeAll();
    datagramRoom.wakeAll();
    for (auto& [id, stream] : streams) {
        stream.readers.wakeAll();
        stream.writers.wakeAll();
    }
}

// Does nothing before createConnection has made conn, or once a close has been sent or received: a
// draining connection must not send.
void QuicConnection::Impl::sendConnectionClose(std::uint64_t code, const std::string& reason) {
    if (conn == nullptr || !socket.is_open() || ngtcp2_conn_in_closing_period(conn) ||
        ngtcp2_conn_in_draining_period(conn)) {
        return;
    }
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    ngtcp2_ccerr_set_application_error(&error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    writeCloseWith(error);
}

void QuicConnection::Impl::writeCloseWith(const ngtcp2_ccerr& error) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, packet.data(), packet.size(), &error, timestamp());
    // One direct attempt that does not wait for room in the socket. If the packet is lost, the
    // peer learns of the end by its own idle time-out.
    if (n > 0) {
        ::send(socket.native_handle(), packet.data(), static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// Before readiness callers get the real cause, such as certificateRejected; afterwards each gets
// the plain closed error, whatever ended the connection.
std::exception_ptr QuicConnection::Impl::closedError() const {
    if (!isReady && failure) {
        return failure;
    }
    return std::make_exception_ptr(QuicError(QuicErrorKind::closed, "the QUIC connection has ended"));
}

void QuicConnection::Impl::failWithLibraryError(int rv) {
    // Draining means the peer's close has arrived, so its code and reason are recorded and nothing
    // is sent back.
    if (rv == NGTCP2_ERR_DRAINING) {
        const ngtcp2_ccerr* peer = ngtcp2_conn_get_ccerr(conn);
        {
            // The inner scope releases the lock before fail wakes anybody.
            std::lock_guard lock(owner.infoMutex_);
            owner.closeInfo_ = CloseInfo{true, peer->type == NGTCP2_CCERR_TYPE_APPLICATION, peer->error_code,
                                         std::string(reinterpret_cast<const char*>(peer->reason), peer->reasonlen)};
        }
        auto what = isReady ? QuicErrorKind::closed : QuicErrorKind::connectFailed;
        fail(std::make_exception_ptr(QuicError(what, "the server closed the connection", peer->error_code)), false);
        return;
    }
    // Both endings are silent in QUIC: no close packet is written.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_DROP_CONN) {
        fail(std::make_exception_ptr(QuicError(isReady ? QuicErrorKind::closed : QuicErrorKind::connectFailed,
                                               rv == NGTCP2_ERR_IDLE_CLOSE ? "idle time-out" : "connection dropped")),
             false);
        return;
    }
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    auto kind = QuicErrorKind::connectFailed;
    std::string what = std::string("QUIC: ") + ngtcp2_strerror(rv);
    if (rv == NGTCP2_ERR_CRYPTO) {
        auto alert = ngtcp2_conn_get_tls_alert(conn);
        // A TLS alert travels as 0x100 plus its number: alert 48 goes out as 0x130.
        ngtcp2_ccerr_set_tls_alert(&error, alert, nullptr, 0);
        if (gnutls_session_get_verify_cert_status(tls) != 0 || isCertificateAlert(alert)) {
            kind = QuicErrorKind::certificateRejected;
            what = "the server's certificate was rejected";
        }
    } else {
        ngtcp2_ccerr_set_liberr(&error, rv, nullptr, 0);
    }
    if (alpnMissing) {
        what = "the server chose no offered application protocol";
    }
    // Once ready, a connectFailed would be untrue and becomes closed; certificateRejected is kept.
    if (isReady && kind == QuicErrorKind::connectFailed) {
        kind = QuicErrorKind::closed;
    }
    // This close carries the library's transport or TLS code. fail is then told not to notify,
    // because its own packet would carry an application code instead.
    if (!ngtcp2_conn_in_closing_period(conn) && !ngtcp2_conn_in_draining_period(conn)) {
        writeCloseWith(error);
    }
    fail(std::make_exception_ptr(QuicError(kind, what)), false);
}

void QuicConnection::Impl::closeLocally(std::uint64_t code, const std::string& reason) {
    if (isClosed) {
        return;
    }
    // Sent here and not by fail, which would drop the reason text.
    sendConnectionClose(code, reason);
    fail(std::make_exception_ptr(
             QuicError(isReady ? QuicErrorKind::closed : QuicErrorKind::connectFailed, "the connection was closed")),
         false);
}

rt::Awaitable<void> QuicConnection::Impl::untilReady() {
    for (;;) {
        // isReady stays set after the end, so both flags must be tested.
        if (isReady && !isClosed) {
            co_return;
        }
        if (isClosed) {
            std::rethrow_exception(closedError());
        }
        co_await readyWaiters.wait();
    }
}

// Returns normally whatever the cause; it never throws closedError.
rt::Awaitable<void> QuicConnection::Impl::untilClosed() {
    while (!isClosed) {
        co_await closedWaiters.wait();
    }
}

}  // namespace tovek::platform::quic
