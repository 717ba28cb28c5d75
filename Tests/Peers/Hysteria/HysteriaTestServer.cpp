// A Hysteria 2 server for tests: QUIC from ngtcp2 with GnuTLS, HTTP/3 and QPACK from nghttp3. It answers
// the authentication request, relays TCP proxy streams and UDP datagrams to loopback and the ranges it is
// allowed (names only from its own hosts file), and behaves as a plain HTTP/3 server (404) to anything else.
// Single-threaded, one epoll loop.
//
//   tovek_hysteria_server --listen 127.0.0.1:0 --cert C --key K --auth CREDENTIAL [--no-udp] [--reject-auth]
//                         [--allow CIDR]... [--hosts FILE] [--auth-delay MS] [--reauth-delay MS]
//
// --auth-delay answers every authentication request after the server's first that many milliseconds later (a
// client that races a fresh session against a slow one sees the slow one lose). --reauth-delay holds back only
// the authentication requests on a connection already authenticated, so every re-confirmation of a live session
// is slow while a fresh connection authenticates at once: the client replaces its session on each re-confirmation.
//
// The first line on stdout is "LISTENING host:port". Events go to stderr; the credential never does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HysteriaServerWire.hpp"
#include "PeerDestinations.hpp"

namespace {

using namespace tovek::hyserver;
using tovek::peerdest::toSockaddr;

constexpr std::size_t streamWindow = 1 << 20;
constexpr std::size_t connectionWindow = 16 << 20;
// A destination's bytes are read in chunks of this size, as many as its socket holds and the window takes.
constexpr std::size_t relayChunk = 65536;
constexpr std::uint64_t h3NoError = 0x100;
constexpr std::uint64_t h3RequestRejected = 0x10b;

struct Options {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 0;
    std::string cert;
    std::string key;
    std::string auth;
    bool udp = true;
    bool rejectAuth = false;
    tovek::peerdest::DestinationPolicy destinations;
    int authDelayMs = 0;
    int reauthDelayMs = 0;
};

bool stopRequested = false;

void logEvent(const char* format, auto... args) {
    std::fprintf(stderr, "hysteria-server: ");
    if constexpr (sizeof...(args) == 0) {
        std::fputs(format, stderr);
    } else {
        std::fprintf(stderr, format, args...);
    }
    std::fputc('\n', stderr);
}

ngtcp2_tstamp nowNs() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double nowSeconds() { return static_cast<double>(nowNs()) / 1e9; }

void randomBytes(std::uint8_t* out, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, out, size); }

std::string cidKey(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

class Server;
class Connection;

// Something registered in the epoll set; the event's data pointer leads back to it.
struct PollTarget {
    virtual ~PollTarget() = default;
    virtual void onEvents(std::uint32_t events) = 0;
};

// A client bidirectional stream taken away from HTTP/3: the TCP relay to one loopback destination.
struct ProxyStream : PollTarget {
    Connection* owner = nullptr;
    std::int64_t id = -1;
    int fd = -1;
    bool requestParsed = false;
    bool connected = false;
    bool clientFin = false;
    bool destinationShutDown = false;
    bool destinationEof = false;
    bool finSent = false;
    bool blocked = false;
    std::uint32_t interest = 0;
    Bytes pendingRequest;  // request bytes after the type, until the request is complete
    Bytes toDestination;
    std::size_t toDestinationSent = 0;  // bytes at the front of toDestination the destination already took
    // Bytes for the client. ngtcp2 refers to them until acknowledged, so chunks never move or change. They
    // are read into uninitialised memory: clearing each chunk first cost as much as the read.
    struct OutChunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };
    std::deque<OutChunk> outChunks;
    std::uint64_t outBase = 0;  // stream offset of outChunks.front()
    std::uint64_t outEnd = 0;
    std::uint64_t outSent = 0;

    void onEvents(std::uint32_t events) override;
    void queueOut(OutChunk chunk) {
        outEnd += chunk.size;
        outChunks.push_back(std::move(chunk));
    }
    void queueOut(const Bytes& bytes) {
        OutChunk chunk{std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size()), bytes.size()};
        std::copy(bytes.begin(), bytes.end(), chunk.data.get());
        queueOut(std::move(chunk));
    }
    // Reads what the destination has, while the window has room. False once the destination has ended.
    bool readDestination();
};

struct UdpSession : PollTarget {
    Connection* owner = nullptr;
    std::uint32_t id = 0;
    int fd4 = -1;
    int fd6 = -1;
    std::uint16_t nextPacket = 1;
    double lastActive = 0;
    void onEvents(std::uint32_t events) override;
    void readFrom(int fd);
};

struct RequestStream {
    std::string method;
    std::string path;
    std::string credential;
    bool hasCredential = false;
    static constexpr const char* notFound = "404 Not Found\n";
};

class Server : public PollTarget {
public:
    explicit Server(Options options) : options_(std::move(options)) {}
    ~Server() override;
    bool start();
    void run();

    void onEvents(std::uint32_t events) override;
    void addCid(const std::string& key, Connection* connection) { connections_[key] = connection; }
    void removeCid(const std::string& key) { connections_.erase(key); }
    void watch(int fd, std::uint32_t events, PollTarget* target, bool modify);
    void unwatch(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }
    // One packet, or with segment > 0 a run of packets of that size (the last may be shorter), sent in one
    // call with UDP segmentation offload where the kernel has it and one by one where it has not.
    void send(const sockaddr_storage& to, socklen_t toLength, const std::uint8_t* data, std::size_t size,
              std::size_t segment = 0);
    void retire(Connection* connection) { retired_.insert(connection); }
    // A connection that took packets in the current batch of reads; each is told once the batch is over.
    void readInto(Connection* connection) {
        if (std::find(read_.begin(), read_.end(), connection) == read_.end()) read_.push_back(connection);
    }
    // An epoll batch may still hold events for a target closed earlier in it, so it lives until the batch ends.
    void bury(std::unique_ptr<PollTarget> target) { graveyard_.push_back(std::move(target)); }

    const Options& options() const { return options_; }
    // When the answer to an authentication request asked now is due: at once for the server's first, and
    // --auth-delay later for every one after it; --reauth-delay later again when the connection is authenticated
    // already (`again`).
    ngtcp2_tstamp authenticationDue(ngtcp2_tstamp now, bool again) {
        const bool first = authentications_++ == 0;
        const int delayMs = (first ? 0 : options_.authDelayMs) + (again ? options_.reauthDelayMs : 0);
        return now + static_cast<ngtcp2_tstamp>(delayMs) * 1'000'000;
    }
    gnutls_certificate_credentials_t credentials() const { return credentials_; }
    const sockaddr_storage& localAddress() const { return local_; }
    socklen_t localLength() const { return localLength_; }

private:
    void accept(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength);
    // One received packet, to its connection or to a new one.
    void onDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength);
    // The size of the packets a datagram holds: the kernel's split of a coalesced run, else its length.
    static std::size_t coalescedSegment(const msghdr& message, std::size_t length);
    void reap();

    Options options_;
    std::uint64_t authentications_ = 0;
    int epoll_ = -1;
    bool segmentationWorks_ = true;
    std::vector<Connection*> read_;
    int socket_ = -1;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::map<std::string, Connection*> connections_;
    std::set<Connection*> all_;
    std::set<Connection*> retired_;
    std::vector<std::unique_ptr<PollTarget>> graveyard_;
};

class Connection {
public:
    Connection(Server& server, const sockaddr_storage& remote, socklen_t remoteLength)
        : server_(server), remote_(remote), remoteLength_(remoteLength) {}
    ~Connection();

    bool init(const ngtcp2_pkt_hd& header);
    void onPacket(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength);
    void onTimer();
    // The next timer: QUIC's own, or an authentication answer held back by --auth-delay.
    ngtcp2_tstamp expiry() const {
        ngtcp2_tstamp next = ngtcp2_conn_get_expiry(conn_);
        for (const auto& held : heldAnswers_)
            next = std::min(next, held.second);
        return next;
    }
    void flush();
    // After a batch of received packets: the client's bytes buffered for each destination go out in one send,
    // then the packets due (ACKs among them) in one flush, rather than both for every packet.
    void afterReads();
    void fail(int liberr);
    void failApplication(std::uint64_t code);
    void expireUdp(double now);

    // Proxy streams and datagrams call back into the connection.
    void streamWritable(ProxyStream& stream);
    void consumed(std::int64_t streamId, std::size_t bytes);
    void closeProxy(ProxyStream& stream, std::uint64_t resetCode);
    void queueDatagram(Bytes datagram) {
        if (datagrams_.size() < 1024) {
            datagrams_.push_back(std::move(datagram));
            return;
        }
        // Said in the log (at 1, 2, 4, 8, ... drops), so that a loss measured through the server is not
        // taken for the client's.
        ++datagramsDropped_;
        if ((datagramsDropped_ & (datagramsDropped_ - 1)) == 0) {
            logEvent("UDP reply dropped: the datagram queue is full (%llu dropped so far)",
                     static_cast<unsigned long long>(datagramsDropped_));
        }
    }
    std::size_t datagramRoom() const;
    Server& server() { return server_; }

private:
    friend struct Callbacks;
    bool setupHttp3();
    void onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin);
    void feedHttp3(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin);
    void startProxy(std::int64_t id, const std::uint8_t* rest, std::size_t size, bool fin);
    void proxyData(ProxyStream& stream, const std::uint8_t* data, std::size_t size, bool fin);
    void dialProxy(ProxyStream& stream);
    void answerRequest(std::int64_t id);
    void respond(std::int64_t id);
    void onDatagram(const std::uint8_t* data, std::size_t size);
    bool writePackets();
    // The packets of one flush, sent together: each packet is written at the end of the batch, and the
    // batch goes out when a packet is shorter than the first (it ends a run), would be longer, or the
    // batch is full.
    std::uint8_t* nextPacket() { return batch_.data() + batchLength_; }
    void batched(std::size_t size);
    void sendBatch();

    static constexpr std::size_t batchCapacity = 64'000;
    static constexpr std::size_t maximumPacket = 1500;
    std::vector<std::uint8_t> batch_ = std::vector<std::uint8_t>(batchCapacity + maximumPacket);
    std::size_t batchLength_ = 0;
    std::size_t batchSegment_ = 0;
    std::size_t batchSegments_ = 0;
    static constexpr std::size_t maximumSegments = 64;  // the kernel's limit for one segmented send

    Server& server_;
    sockaddr_storage remote_;
    socklen_t remoteLength_;
    ngtcp2_conn* conn_ = nullptr;
    ngtcp2_crypto_conn_ref connRef_{};
    gnutls_session_t tls_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    ngtcp2_ccerr lastError_{};
    bool authenticated_ = false;
    bool closing_ = false;
    std::vector<std::string> cids_;
    std::map<std::int64_t, Bytes> unclassified_;  // client bidi streams whose first varint is incomplete
    std::set<std::int64_t> http3Streams_;
    std::map<std::int64_t, RequestStream> requests_;
    std::map<std::int64_t, std::unique_ptr<ProxyStream>> proxies_;
    std::map<std::uint32_t, std::unique_ptr<UdpSession>> udpSessions_;
    UdpReassembler reassembler_;
    std::deque<Bytes> datagrams_;
    std::uint64_t datagramsDropped_ = 0;
    std::set<std::int64_t> writesDue_;  // proxy streams with client bytes to send on after the batch
    std::vector<std::pair<std::int64_t, ngtcp2_tstamp>> heldAnswers_;  // request stream, when its answer is due
};

// ---- ngtcp2 and nghttp3 callbacks ----

struct Callbacks {
    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }

    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(dest, size); }

    static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
        auto* self = static_cast<Connection*>(user);
        randomBytes(cid->data, cidlen);
        cid->datalen = cidlen;
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        self->cids_.push_back(cidKey(cid->data, cid->datalen));
        self->server_.addCid(self->cids_.back(), self);
        return 0;
    }

    static int handshakeCompleted(ngtcp2_conn*, void* user) {
        auto* self = static_cast<Connection*>(user);
        gnutls_datum_t alpn{};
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
        self->onStreamData(id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return self->closing_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    }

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
            self->closeProxy(*it->second, 0);
            self->server_.bury(std::move(it->second));
            self->proxies_.erase(it);
            logEvent("proxy stream %lld closed", static_cast<long long>(id));
            return 0;
        }
        if (self->h3_ != nullptr) {
            if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
                code = NGHTTP3_H3_NO_ERROR;
            }
            int rv = nghttp3_conn_close_stream(self->h3_, id, code);
            if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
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
            self->closeProxy(*it->second, h3NoError);
            return 0;
        }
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

    // nghttp3

    static int h3AckedData(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

    static int h3StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        self->requests_.erase(id);
        self->http3Streams_.erase(id);
        return 0;
    }

    static int h3RecvData(nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t size, void* user, void*) {
        static_cast<Connection*>(user)->consumed(id, size);
        return 0;
    }

    static int h3DeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t size, void* user, void*) {
        static_cast<Connection*>(user)->consumed(id, size);
        return 0;
    }

    static int h3BeginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
        static_cast<Connection*>(user)->requests_[id];
        return 0;
    }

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
            request.hasCredential = true;
        }
        return 0;
    }

    static int h3StopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        ngtcp2_conn_shutdown_stream_read(self->conn_, 0, id, code);
        return 0;
    }

    static int h3ResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
        auto* self = static_cast<Connection*>(user);
        ngtcp2_conn_shutdown_stream_write(self->conn_, 0, id, code);
        return 0;
    }

    static int h3EndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
        static_cast<Connection*>(user)->answerRequest(id);
        return 0;
    }

    static nghttp3_ssize readBody(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t, std::uint32_t* flags,
                                  void*, void*) {
        vec[0].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(RequestStream::notFound));
        vec[0].len = std::strlen(RequestStream::notFound);
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return 1;
    }
};

// ---- Connection ----

Connection::~Connection() {
    for (auto& [id, stream] : proxies_) {
        closeProxy(*stream, 0);
    }
    for (auto& [id, session] : udpSessions_) {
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
    nghttp3_conn_del(h3_);
    ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
    }
}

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
    callbacks.rand = Callbacks::rand;
    callbacks.get_new_connection_id = Callbacks::newCid;
    callbacks.handshake_completed = Callbacks::handshakeCompleted;
    callbacks.recv_stream_data = Callbacks::recvStreamData;
    callbacks.acked_stream_data_offset = Callbacks::ackedStreamData;
    callbacks.stream_close = Callbacks::streamClose;
    callbacks.stream_reset = Callbacks::streamReset;
    callbacks.stream_stop_sending = Callbacks::stopSending;
    callbacks.extend_max_stream_data = Callbacks::extendMaxStreamData;
    callbacks.recv_datagram = Callbacks::recvDatagram;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    // The receive windows grow with the rate the destinations take the client's bytes, as the client's do.
    settings.max_window = 24 << 20;
    settings.max_stream_window = 16 << 20;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = connectionWindow;
    params.initial_max_stream_data_bidi_local = streamWindow;
    params.initial_max_stream_data_bidi_remote = streamWindow;
    params.initial_max_stream_data_uni = streamWindow;
    params.initial_max_streams_bidi = 256;
    params.initial_max_streams_uni = 8;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = server_.options().udp ? 65535 : 0;
    params.original_dcid = header.dcid;
    params.original_dcid_present = 1;
    randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    params.stateless_reset_token_present = 1;

    ngtcp2_cid scid;
    scid.datalen = 18;
    randomBytes(scid.data, scid.datalen);

    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&server_.localAddress()));
    path.local.addrlen = server_.localLength();
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = remoteLength_;

    if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        return false;
    }
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0 ||
        gnutls_priority_set_direct(
            tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305", nullptr) !=
            0 ||
        ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server_.credentials()) != 0) {
        return false;
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        return false;
    }
    connRef_.get_conn = Callbacks::getConn;
    connRef_.user_data = this;
    gnutls_session_set_ptr(tls_, &connRef_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_ccerr_default(&lastError_);

    cids_.push_back(cidKey(scid.data, scid.datalen));
    cids_.push_back(cidKey(header.dcid.data, header.dcid.datalen));
    for (const auto& cid : cids_) {
        server_.addCid(cid, this);
    }
    return true;
}

bool Connection::setupHttp3() {
    nghttp3_callbacks callbacks{};
    callbacks.acked_stream_data = Callbacks::h3AckedData;
    callbacks.stream_close = Callbacks::h3StreamClose;
    callbacks.recv_data = Callbacks::h3RecvData;
    callbacks.deferred_consume = Callbacks::h3DeferredConsume;
    callbacks.begin_headers = Callbacks::h3BeginHeaders;
    callbacks.recv_header = Callbacks::h3RecvHeader;
    callbacks.stop_sending = Callbacks::h3StopSending;
    callbacks.end_stream = Callbacks::h3EndStream;
    callbacks.reset_stream = Callbacks::h3ResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.qpack_max_dtable_capacity = 0;
    settings.qpack_encoder_max_dtable_capacity = 0;
    settings.qpack_blocked_streams = 0;
    if (nghttp3_conn_server_new(&h3_, &callbacks, &settings, nullptr, this) != 0) {
        return false;
    }
    std::int64_t control = -1;
    std::int64_t encoder = -1;
    std::int64_t decoder = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0) {
        return false;
    }
    return nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
}

void Connection::consumed(std::int64_t streamId, std::size_t bytes) {
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
}

void Connection::onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin) {
    if (auto it = proxies_.find(id); it != proxies_.end()) {
        proxyData(*it->second, data, size, fin);
        return;
    }
    const bool clientBidi = (id & 0x3) == 0;
    if (!clientBidi || http3Streams_.count(id) != 0) {
        feedHttp3(id, data, size, fin);
        return;
    }
    // A new client bidirectional stream: its first varint decides between HTTP/3 and a TCP request.
    Bytes& buffer = unclassified_[id];
    buffer.insert(buffer.end(), data, data + size);
    std::size_t offset = 0;
    auto type = readVarint(buffer.data(), buffer.size(), offset);
    if (!type && !fin) {
        return;
    }
    Bytes bytes = std::move(buffer);
    unclassified_.erase(id);
    if (type && *type == tcpRequestType && authenticated_) {
        startProxy(id, bytes.data() + offset, bytes.size() - offset, fin);
        consumed(id, offset);
        return;
    }
    http3Streams_.insert(id);
    feedHttp3(id, bytes.data(), bytes.size(), fin);
}

void Connection::feedHttp3(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin) {
    if (h3_ == nullptr) {
        failApplication(NGHTTP3_H3_INTERNAL_ERROR);
        return;
    }
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, id, data, size, fin ? 1 : 0);
    if (rv < 0) {
        logEvent("HTTP/3 error on stream %lld: %s", static_cast<long long>(id), nghttp3_strerror(static_cast<int>(rv)));
        failApplication(nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
        return;
    }
    consumed(id, static_cast<std::size_t>(rv));
}

void Connection::answerRequest(std::int64_t id) {
    const RequestStream& request = requests_[id];
    if (request.method == "POST" && request.path == "/auth") {
        const ngtcp2_tstamp now = nowNs();
        const ngtcp2_tstamp due = server_.authenticationDue(now, authenticated_);
        if (due > now) {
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
    const bool accepted = isAuth && request.hasCredential && !server_.options().rejectAuth &&
                          request.credential == server_.options().auth;
    int rv = 0;
    if (accepted) {
        authenticated_ = true;
        logEvent("authentication accepted (UDP %s)", server_.options().udp ? "on" : "off");
        static const std::string padding(48, 'x');
        const char* udp = server_.options().udp ? "true" : "false";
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
        rv = nghttp3_conn_submit_response(h3_, id, headers, 4, nullptr);
    } else {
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
        nghttp3_data_reader reader{Callbacks::readBody};
        rv = nghttp3_conn_submit_response(h3_, id, headers, 2, &reader);
    }
    if (rv != 0) {
        logEvent("cannot submit the response: %s", nghttp3_strerror(rv));
        failApplication(NGHTTP3_H3_INTERNAL_ERROR);
    }
}

void Connection::startProxy(std::int64_t id, const std::uint8_t* rest, std::size_t size, bool fin) {
    auto stream = std::make_unique<ProxyStream>();
    stream->owner = this;
    stream->id = id;
    ProxyStream& ref = *stream;
    proxies_[id] = std::move(stream);
    ngtcp2_conn_set_stream_user_data(conn_, id, &ref);
    proxyData(ref, rest, size, fin);
}

void Connection::proxyData(ProxyStream& stream, const std::uint8_t* data, std::size_t size, bool fin) {
    stream.clientFin = stream.clientFin || fin;
    if (!stream.requestParsed) {
        stream.pendingRequest.insert(stream.pendingRequest.end(), data, data + size);
        TcpRequestParse parse = parseTcpRequestBody(stream.pendingRequest.data(), stream.pendingRequest.size());
        if (parse.state == TcpRequestParse::State::malformed ||
            (parse.state == TcpRequestParse::State::incomplete && fin)) {
            logEvent("malformed TCP request on stream %lld", static_cast<long long>(stream.id));
            ngtcp2_conn_shutdown_stream(conn_, 0, stream.id, h3RequestRejected);
            return;
        }
        if (parse.state == TcpRequestParse::State::incomplete) {
            return;
        }
        stream.requestParsed = true;
        consumed(stream.id, parse.consumed);
        stream.toDestination.assign(stream.pendingRequest.begin() + static_cast<std::ptrdiff_t>(parse.consumed),
                                    stream.pendingRequest.end());
        stream.pendingRequest.clear();
        auto target = server_.options().destinations.resolve(parse.address);
        if (!target) {
            logEvent("TCP request to %s refused: not an allowed destination", parse.address.c_str());
            stream.queueOut(tcpResponse(false, "destination not allowed", 0));
            stream.destinationEof = true;
            return;
        }
        stream.fd = socket(target->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        const socklen_t length = toSockaddr(*target, address);
        if (stream.fd < 0 ||
            (connect(stream.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)) {
            logEvent("TCP connect to %s failed: %s", parse.address.c_str(), std::strerror(errno));
            if (stream.fd >= 0) {
                close(stream.fd);
                stream.fd = -1;
            }
            stream.queueOut(tcpResponse(false, "connect failed", 0));
            stream.destinationEof = true;
            return;
        }
        logEvent("TCP stream %lld to %s", static_cast<long long>(stream.id), parse.address.c_str());
        stream.interest = EPOLLOUT;
        server_.watch(stream.fd, stream.interest, &stream, false);
        return;
    }
    if (stream.fd < 0) {
        consumed(stream.id, size);  // destination gone: discard
        return;
    }
    stream.toDestination.insert(stream.toDestination.end(), data, data + size);
    if (stream.connected) {
        writesDue_.insert(stream.id);
    }
}

void Connection::afterReads() {
    for (const std::int64_t id : writesDue_) {
        const auto it = proxies_.find(id);
        if (it != proxies_.end()) streamWritable(*it->second);
    }
    writesDue_.clear();
    flush();
}

// Moves bytes between the destination socket and the stream buffers and updates the epoll interest.
void Connection::streamWritable(ProxyStream& stream) {
    if (stream.fd < 0 || !stream.connected) {
        return;
    }
    // Sent bytes are marked off and the buffer emptied once all are sent: erasing the front after every
    // partial send moved the whole backlog each time.
    while (stream.toDestinationSent < stream.toDestination.size()) {
        const ssize_t n = ::send(stream.fd, stream.toDestination.data() + stream.toDestinationSent,
                                 stream.toDestination.size() - stream.toDestinationSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            closeProxy(stream, h3NoError);
            return;
        }
        stream.toDestinationSent += static_cast<std::size_t>(n);
        consumed(stream.id, static_cast<std::size_t>(n));
    }
    if (stream.toDestinationSent == stream.toDestination.size()) {
        stream.toDestination.clear();
        stream.toDestinationSent = 0;
    } else if (stream.toDestinationSent >= relayChunk && stream.toDestinationSent * 2 >= stream.toDestination.size()) {
        // Half of the buffer sent: the rest moves to the front, once for at least as many bytes as it holds.
        stream.toDestination.erase(
            stream.toDestination.begin(),
            stream.toDestination.begin() + static_cast<std::ptrdiff_t>(stream.toDestinationSent));
        stream.toDestinationSent = 0;
    }
    if (stream.toDestination.empty() && stream.clientFin && !stream.destinationShutDown) {
        shutdown(stream.fd, SHUT_WR);
        stream.destinationShutDown = true;
    }
    std::uint32_t interest = 0;
    if (!stream.toDestination.empty()) {
        interest |= EPOLLOUT;
    }
    if (!stream.destinationEof && stream.outEnd - stream.outBase < streamWindow) {
        interest |= EPOLLIN;
    }
    if (interest != stream.interest) {
        stream.interest = interest;
        server_.watch(stream.fd, interest, &stream, true);
    }
}

void ProxyStream::onEvents(std::uint32_t events) {
    Connection& connection = *owner;
    if (!connected) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            logEvent("TCP connect failed: %s", std::strerror(error));
            connection.server().unwatch(fd);
            close(fd);
            fd = -1;
            queueOut(tcpResponse(false, "connect failed", 0));
            destinationEof = true;
            connection.flush();
            return;
        }
        connected = true;
        queueOut(tcpResponse(true, "", 0));
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !destinationEof) {
        destinationEof = !readDestination();
    }
    connection.streamWritable(*this);
    connection.flush();
}

bool ProxyStream::readDestination() {
    // One read a wake-up left the socket's backlog for later wake-ups, each with its own flush.
    while (outEnd - outBase < streamWindow) {
        OutChunk chunk{std::make_unique_for_overwrite<std::uint8_t[]>(relayChunk), 0};
        const ssize_t n = recv(fd, chunk.data.get(), relayChunk, 0);
        if (n > 0) {
            chunk.size = static_cast<std::size_t>(n);
            queueOut(std::move(chunk));
            if (static_cast<std::size_t>(n) < relayChunk) return true;  // the socket is drained
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void Connection::closeProxy(ProxyStream& stream, std::uint64_t resetCode) {
    if (stream.fd >= 0) {
        server_.unwatch(stream.fd);
        close(stream.fd);
        stream.fd = -1;
    }
    if (resetCode != 0) {
        ngtcp2_conn_shutdown_stream(conn_, 0, stream.id, resetCode);
    }
}

std::size_t Connection::datagramRoom() const {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote == nullptr || remote->max_datagram_frame_size == 0) {
        return 0;
    }
    // A short header, the longest connection id, the packet number, the AEAD tag and the frame header.
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3;
    const std::size_t room = path > overhead ? path - overhead : 0;
    return std::min<std::size_t>(room, remote->max_datagram_frame_size - 3);
}

void Connection::onDatagram(const std::uint8_t* data, std::size_t size) {
    if (!authenticated_ || !server_.options().udp) {
        return;
    }
    auto message = parseUdpMessage(data, size);
    if (!message) {
        logEvent("malformed UDP message dropped");
        return;
    }
    auto whole = reassembler_.add(std::move(*message), nowSeconds());
    if (!whole) {
        return;
    }
    auto target = server_.options().destinations.resolve(whole->address);
    if (!target) {
        logEvent("UDP message to %s dropped: not an allowed destination", whole->address.c_str());
        return;
    }
    auto& session = udpSessions_[whole->session];
    if (!session) {
        session = std::make_unique<UdpSession>();
        session->owner = this;
        session->id = whole->session;
        logEvent("UDP session %u opened", whole->session);
    }
    session->lastActive = nowSeconds();
    int& fd = target->family == AF_INET6 ? session->fd6 : session->fd4;
    if (fd < 0) {
        fd = socket(target->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        // Room for the replies that arrive while the loop serves the connection: the default buffer held
        // about a hundred, and the kernel dropped the rest of a burst.
        const int receiveRoom = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof receiveRoom);
        server_.watch(fd, EPOLLIN, session.get(), false);
    }
    sockaddr_storage address;
    const socklen_t length = toSockaddr(*target, address);
    sendto(fd, whole->payload.data(), whole->payload.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
}

void UdpSession::onEvents(std::uint32_t) {
    for (int fd : {fd4, fd6}) {
        if (fd >= 0) {
            readFrom(fd);
        }
    }
    owner->flush();
}

// A bounded number of replies a wake-up (the socket is level-triggered, so the rest wakes the loop again): a
// destination that sends faster than this loop reads would otherwise keep it here for good, and the connection's
// packets, its timers and every other client would wait behind the flood.
void UdpSession::readFrom(int fd) {
    for (int read = 0; read < 64; ++read) {
        Bytes payload(65535);
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            return;
        }
        payload.resize(static_cast<std::size_t>(n));
        lastActive = nowSeconds();
        auto fragments = fragmentUdp(id, nextPacket++, addressText(from), payload, owner->datagramRoom());
        if (fragments.empty()) {
            logEvent("UDP reply too large for the datagram size, dropped");
        }
        for (auto& fragment : fragments) {
            owner->queueDatagram(std::move(fragment));
        }
    }
}

void Connection::expireUdp(double now) {
    for (auto it = udpSessions_.begin(); it != udpSessions_.end();) {
        if (now - it->second->lastActive < 60) {
            ++it;
            continue;
        }
        for (int fd : {it->second->fd4, it->second->fd6}) {
            if (fd >= 0) {
                server_.unwatch(fd);
                close(fd);
            }
        }
        it = udpSessions_.erase(it);
    }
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
    if (closing_) {
        return;
    }
    if (rv != 0) {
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
        if (rv != NGTCP2_ERR_CALLBACK_FAILURE || lastError_.error_code == 0) {
            ngtcp2_ccerr_set_liberr(&lastError_, rv, nullptr, 0);
        }
        fail(rv);
        return;
    }
    server_.readInto(this);
}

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
        heldAnswers_.erase(heldAnswers_.begin() + static_cast<std::ptrdiff_t>(i));
        if (requests_.count(id)) respond(id);
        if (closing_) return;
    }
    if (ngtcp2_conn_get_expiry(conn_) > now) {
        flush();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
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
    ngtcp2_ccerr_set_application_error(&lastError_, code, nullptr, 0);
    fail(NGTCP2_ERR_CALLBACK_FAILURE);
}

// Sends the closing packet once and forgets the connection; a test server keeps no closing period.
void Connection::fail(int) {
    if (closing_) {
        return;
    }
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

bool Connection::writePackets() {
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
            if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                datagrams_.pop_front();
                continue;
            }
            ngtcp2_ccerr_set_liberr(&lastError_, static_cast<int>(n), nullptr, 0);
            return false;
        }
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
        if (streamId < 0) {
            for (auto& [id, stream] : proxies_) {
                const bool finDue = stream->destinationEof && !stream->finSent && stream->outSent == stream->outEnd;
                if (stream->blocked || (stream->outSent == stream->outEnd && !finDue)) {
                    continue;
                }
                proxy = stream.get();
                streamId = id;
                std::uint64_t chunkStart = stream->outBase;
                std::uint64_t covered = stream->outSent;
                for (const ProxyStream::OutChunk& chunk : stream->outChunks) {
                    const std::uint64_t chunkEnd = chunkStart + chunk.size;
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
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path.path, &info, nextPacket(), limit, &written, flags,
                                                   streamId, vecs, count, ts);
        if (n < 0) {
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
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (proxy != nullptr) {
                    proxy->outSent += static_cast<std::uint64_t>(written);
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
        if (n == 0) {
            return true;
        }
        batched(static_cast<std::size_t>(n));
    }
}

void Connection::batched(std::size_t size) {
    const std::size_t at = batchLength_;
    if (at > 0 && size > batchSegment_) {
        // A longer packet cannot join the run: the run goes first, then this packet starts the next.
        sendBatch();
        std::memmove(batch_.data(), batch_.data() + at, size);
    }
    if (batchLength_ == 0) batchSegment_ = size;
    batchLength_ += size;
    ++batchSegments_;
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

// ---- Server ----

Server::~Server() {
    for (Connection* connection : all_) {
        delete connection;
    }
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
    if (socket_ >= 0) {
        close(socket_);
    }
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

bool Server::start() {
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
        gnutls_certificate_set_x509_key_file(credentials_, options_.cert.c_str(), options_.key.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
        logEvent("cannot load the certificate and key");
        return false;
    }
    std::string host = options_.listenHost;
    sockaddr_storage address{};
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(options_.listenPort);
        localLength_ = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(options_.listenPort);
        localLength_ = sizeof(sockaddr_in6);
    } else {
        logEvent("the listen address must be numeric");
        return false;
    }
    socket_ = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), localLength_) != 0) {
        logEvent("cannot bind the listen address: %s", std::strerror(errno));
        return false;
    }
    localLength_ = sizeof local_;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
    // Coalesced runs of packets where the kernel has it; the room for the bursts between two reads.
    const int coalesce = 1;
    setsockopt(socket_, SOL_UDP, UDP_GRO, &coalesce, sizeof coalesce);
    const int receiveRoom = 4 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof receiveRoom);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(socket_, EPOLLIN, this, false);
    std::printf("LISTENING %s\n", addressText(local_).c_str());
    std::fflush(stdout);
    logEvent("listening on %s (UDP relay %s%s)", addressText(local_).c_str(), options_.udp ? "on" : "off",
             options_.rejectAuth ? ", refusing every credential" : "");
    return true;
}

void Server::watch(int fd, std::uint32_t events, PollTarget* target, bool modify) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = target;
    epoll_ctl(epoll_, modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

void Server::send(const sockaddr_storage& to, socklen_t toLength, const std::uint8_t* data, std::size_t size,
                  std::size_t segment) {
    if (segment == 0 || size <= segment) {
        sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
        return;
    }
    if (segmentationWorks_) {
        iovec vector{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_storage*>(&to);
        message.msg_namelen = toLength;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segmentSize = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
        if (sendmsg(socket_, &message, 0) >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) return;
        segmentationWorks_ = false;
        logEvent("no UDP segmentation offload: sending packet by packet");
    }
    for (std::size_t offset = 0; offset < size; offset += segment) {
        sendto(socket_, data + offset, std::min(segment, size - offset), 0, reinterpret_cast<const sockaddr*>(&to),
               toLength);
    }
}

void Server::onEvents(std::uint32_t) {
    // Up to 64 datagrams a call, at most 64 calls a wake-up, so that one busy client cannot hold the loop.
    constexpr std::size_t batch = 64;
    constexpr std::size_t datagramRoom = 65536;  // any UDP datagram whole
    static std::vector<std::uint8_t> buffers(batch * datagramRoom);
    std::array<mmsghdr, batch> messages{};
    std::array<iovec, batch> vectors{};
    std::array<sockaddr_storage, batch> sources{};
    // With receive offload a run of equal packets comes as one datagram, and the kernel says where it splits.
    using Control = std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>;
    alignas(cmsghdr) std::array<Control, batch> controls{};
    struct BatchEnd {
        std::vector<Connection*>& read;
        ~BatchEnd() {
            for (Connection* connection : read)
                connection->afterReads();
            read.clear();
        }
    } batchEnd{read_};
    for (int call = 0; call < 64; ++call) {
        for (std::size_t i = 0; i < batch; ++i) {
            vectors[i] = {buffers.data() + i * datagramRoom, datagramRoom};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof sources[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
        const int count = recvmmsg(socket_, messages.data(), batch, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* datagram = buffers.data() + static_cast<std::size_t>(i) * datagramRoom;
            const auto length = static_cast<std::size_t>(messages[i].msg_len);
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                continue;
            }
            const std::size_t segment = coalescedSegment(messages[i].msg_hdr, length);
            for (std::size_t offset = 0; offset < length; offset += segment) {
                onDatagram(datagram + offset, std::min(segment, length - offset), sources[i],
                           messages[i].msg_hdr.msg_namelen);
            }
        }
        if (static_cast<std::size_t>(count) < batch) {
            return;
        }
    }
}

std::size_t Server::coalescedSegment(const msghdr& message, std::size_t length) {
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
            if (segment > 0) return static_cast<std::size_t>(segment);
        }
    }
    return std::max<std::size_t>(length, 1);
}

void Server::onDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from,
                        socklen_t fromLength) {
    ngtcp2_version_cid vc{};
    if (size == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, size, 18) != 0) {
        return;
    }
    if (auto it = connections_.find(cidKey(vc.dcid, vc.dcidlen)); it != connections_.end()) {
        it->second->onPacket(data, size, from, fromLength);
    } else {
        accept(data, size, from, fromLength);
    }
}

void Server::accept(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, size) != 0) {
        return;
    }
    auto connection = std::make_unique<Connection>(*this, from, fromLength);
    if (!connection->init(header)) {
        logEvent("cannot set up a connection");
        return;
    }
    Connection* raw = connection.release();
    all_.insert(raw);
    raw->onPacket(data, size, from, fromLength);
}

void Server::reap() {
    for (Connection* connection : retired_) {
        all_.erase(connection);
        delete connection;
    }
    retired_.clear();
    graveyard_.clear();
}

void Server::run() {
    epoll_event events[64];
    double lastSweep = nowSeconds();
    while (!stopRequested) {
        ngtcp2_tstamp next = UINT64_MAX;
        for (Connection* connection : all_) {
            next = std::min(next, connection->expiry());
        }
        const ngtcp2_tstamp now = nowNs();
        int timeout = 1000;
        if (next != UINT64_MAX) {
            timeout = next <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - now) / 1000000 + 1, 1000));
        }
        int count = epoll_wait(epoll_, events, 64, timeout);
        for (int i = 0; i < count; ++i) {
            static_cast<PollTarget*>(events[i].data.ptr)->onEvents(events[i].events);
        }
        reap();
        const ngtcp2_tstamp after = nowNs();
        for (Connection* connection : all_) {
            if (connection->expiry() <= after) {
                connection->onTimer();
            }
        }
        reap();
        if (nowSeconds() - lastSweep > 5) {
            lastSweep = nowSeconds();
            for (Connection* connection : all_) {
                connection->expireUdp(lastSweep);
            }
        }
    }
}

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--listen") {
            const std::string listen = value();
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos) {
                return false;
            }
            options.listenHost = listen.substr(0, colon);
            options.listenPort = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));
        } else if (arg == "--cert") {
            options.cert = value();
        } else if (arg == "--key") {
            options.key = value();
        } else if (arg == "--auth") {
            options.auth = value();
        } else if (arg == "--no-udp") {
            options.udp = false;
        } else if (arg == "--reject-auth") {
            options.rejectAuth = true;
        } else if (arg == "--allow") {
            if (!options.destinations.allow(value())) return false;
        } else if (arg == "--hosts") {
            if (!options.destinations.loadHosts(value())) return false;
        } else if (arg == "--auth-delay" || arg == "--reauth-delay") {
            const std::string delay = value();
            if (delay.empty() || delay.find_first_not_of("0123456789") != std::string::npos || delay.size() > 6)
                return false;
            (arg == "--auth-delay" ? options.authDelayMs : options.reauthDelayMs) = std::stoi(delay);
        } else {
            return false;
        }
    }
    return !options.cert.empty() && !options.key.empty() && !options.auth.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --listen HOST:PORT --cert CERT.pem --key KEY.pem --auth CREDENTIAL [--no-udp] "
                     "[--reject-auth] [--allow CIDR]... [--hosts FILE] [--auth-delay MS] [--reauth-delay MS]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopRequested = true; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    Server server(std::move(options));
    if (!server.start()) {
        return 1;
    }
    server.run();
    logEvent("stopped");
    return 0;
}
