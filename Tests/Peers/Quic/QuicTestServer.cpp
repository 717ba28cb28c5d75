// A small QUIC server on ngtcp2's server API and GnuTLS, for the QUIC layer's tests.
//
//   tovek_quic_test_server --cert CERT.pem --key KEY.pem [--address 127.0.0.1] [--port 0] [--no-datagrams]
//
// Prints "PORT <n>" once it listens. ALPN "h3" only. Each client bidirectional stream is echoed,
// FIN included, unless its first bytes name a command:
//   "reset"  the server resets the stream (RESET_STREAM and STOP_SENDING, code 0x10c)
//   "close"  the server closes the connection with application error 0x102
//   "later"  nothing is echoed until the client's FIN, then everything at once
// After the handshake the server opens one unidirectional stream carrying "tovek-quic-test-server"
// and a FIN. Datagrams are echoed (or not offered, with --no-datagrams). Ends on SIGTERM/SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "Platform/Quic/QuicCommon.hpp"

using namespace tovek;
using namespace tovek::platform::quic;

namespace {

volatile std::sig_atomic_t stopping = 0;

constexpr const char* greeting = "tovek-quic-test-server";

struct Options {
    std::string cert, key, address = "127.0.0.1";
    int port = 0;
    bool datagrams = true;
};

struct ServerStream {
    enum class Mode { undecided, echo, later };
    Mode mode = Mode::undecided;
    StreamSendBuffer send;
    Bytes held;  // "later": echoed at the FIN
};

class Server;

struct Connection {
    Server* server = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    std::map<std::int64_t, ServerStream> streams;
    std::deque<Bytes> datagrams;
    std::vector<std::string> cids;
    bool closeRequested = false;
    bool dead = false;

    ~Connection() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (tls != nullptr) {
            gnutls_deinit(tls);
        }
    }
};

std::string cidKey(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

class Server {
public:
    explicit Server(Options options) : options_(std::move(options)) {}

    int run() {
        if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
            gnutls_certificate_set_x509_key_file(credentials_, options_.cert.c_str(), options_.key.c_str(),
                                                 GNUTLS_X509_FMT_PEM) != 0) {
            std::fprintf(stderr, "cannot load the certificate and key\n");
            return 1;
        }
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("bind");
            return 1;
        }
        localLength_ = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
        std::printf("PORT %u\n", ntohs(reinterpret_cast<sockaddr_in*>(&local_)->sin_port));
        std::fflush(stdout);

        while (stopping == 0) {
            pollfd poller{fd_, POLLIN, 0};
            poll(&poller, 1, nextTimeoutMs());
            if (poller.revents & POLLIN) {
                receive();
            }
            ngtcp2_tstamp now = timestampNow();
            for (auto& [key, connection] : connections_) {
                if (!connection->dead && ngtcp2_conn_get_expiry(connection->conn) <= now &&
                    ngtcp2_conn_handle_expiry(connection->conn, now) != 0) {
                    connection->dead = true;
                }
                if (!connection->dead) {
                    write(*connection);
                }
            }
            reap();
        }
        connections_.clear();
        gnutls_certificate_free_credentials(credentials_);
        close(fd_);
        return 0;
    }

    void registerCid(Connection& connection, const ngtcp2_cid& cid) {
        auto key = cidKey(cid.data, cid.datalen);
        connection.cids.push_back(key);
        byCid_[key] = &connection;
    }

private:
    int nextTimeoutMs() {
        ngtcp2_tstamp now = timestampNow();
        ngtcp2_tstamp earliest = UINT64_MAX;
        for (auto& [key, connection] : connections_) {
            earliest = std::min(earliest, ngtcp2_conn_get_expiry(connection->conn));
        }
        if (earliest == UINT64_MAX) {
            return 1000;
        }
        return earliest <= now
                   ? 0
                   : static_cast<int>(std::min<ngtcp2_tstamp>((earliest - now) / NGTCP2_MILLISECONDS + 1, 1000));
    }

    void receive() {
        std::vector<std::uint8_t> buffer(65'536);
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) {
                return;
            }
            ngtcp2_version_cid ids{};
            if (ngtcp2_pkt_decode_version_cid(&ids, buffer.data(), static_cast<std::size_t>(n), 16) != 0) {
                continue;
            }
            Connection* connection = nullptr;
            if (auto it = byCid_.find(cidKey(ids.dcid, ids.dcidlen)); it != byCid_.end()) {
                connection = it->second;
            } else {
                connection = accept(buffer.data(), static_cast<std::size_t>(n), from, fromLength);
            }
            if (connection == nullptr || connection->dead) {
                continue;
            }
            ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
                             {reinterpret_cast<ngtcp2_sockaddr*>(&from), fromLength},
                             nullptr};
            ngtcp2_pkt_info pi{};
            int rv = ngtcp2_conn_read_pkt(connection->conn, &path, &pi, buffer.data(), static_cast<std::size_t>(n),
                                          timestampNow());
            if (rv != 0) {
                if (rv != NGTCP2_ERR_DRAINING) {
                    ngtcp2_ccerr error;
                    ngtcp2_ccerr_default(&error);
                    if (rv == NGTCP2_ERR_CRYPTO) {
                        ngtcp2_ccerr_set_tls_alert(&error, ngtcp2_conn_get_tls_alert(connection->conn), nullptr, 0);
                    } else {
                        ngtcp2_ccerr_set_liberr(&error, rv, nullptr, 0);
                    }
                    sendClose(*connection, error);
                }
                connection->dead = true;
            }
        }
    }

    Connection* accept(const std::uint8_t* data, std::size_t length, const sockaddr_storage& from,
                       socklen_t fromLength) {
        ngtcp2_pkt_hd header{};
        if (ngtcp2_accept(&header, data, length) != 0) {
            return nullptr;
        }
        auto connection = std::make_unique<Connection>();
        connection->server = this;
        connection->remote = from;
        connection->remoteLength = fromLength;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = timestampNow();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = 1024 * 1024;
        params.initial_max_stream_data_bidi_remote = 1024 * 1024;
        params.initial_max_stream_data_uni = 1024 * 1024;
        params.initial_max_data = 16 * 1024 * 1024;
        params.initial_max_streams_bidi = 100;
        params.initial_max_streams_uni = 3;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.max_datagram_frame_size = options_.datagrams ? 65'535 : 0;
        params.original_dcid = header.dcid;
        params.original_dcid_present = 1;

        ngtcp2_callbacks callbacks = cryptoCallbacks(false);
        callbacks.get_new_connection_id = onNewCid;
        callbacks.handshake_completed = onHandshakeCompleted;
        callbacks.recv_stream_data = onStreamData;
        callbacks.acked_stream_data_offset = onAcked;
        callbacks.recv_datagram = onDatagram;

        ngtcp2_cid scid = randomConnectionId(16);
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&connection->remote), fromLength},
                         nullptr};
        if (ngtcp2_conn_server_new(&connection->conn, &header.scid, &scid, &path, header.version, &callbacks, &settings,
                                   &params, nullptr, connection.get()) != 0) {
            connection->conn = nullptr;
            return nullptr;
        }
        static const std::string h3 = "h3";
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(h3.data())),
                            static_cast<unsigned>(h3.size())};
        if (gnutls_init(&connection->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) !=
                0 ||
            ngtcp2_crypto_gnutls_configure_server_session(connection->tls) != 0 ||
            setQuicPriority(connection->tls) != 0 ||
            gnutls_credentials_set(connection->tls, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            gnutls_alpn_set_protocols(connection->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
            return nullptr;
        }
        connection->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<Connection*>(ref->user_data)->conn;
        };
        connection->ref.user_data = connection.get();
        gnutls_session_set_ptr(connection->tls, &connection->ref);
        ngtcp2_conn_set_tls_native_handle(connection->conn, connection->tls);

        registerCid(*connection, scid);
        // Packets may still carry the client's original destination id until it learns ours.
        auto original = cidKey(header.dcid.data, header.dcid.datalen);
        connection->cids.push_back(original);
        byCid_[original] = connection.get();
        auto* raw = connection.get();
        connections_[cidKey(scid.data, scid.datalen)] = std::move(connection);
        return raw;
    }

    void sendPacket(const Connection& connection, const std::uint8_t* data, std::size_t length) {
        sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&connection.remote), connection.remoteLength);
    }

    void sendClose(Connection& connection, const ngtcp2_ccerr& error) {
        std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(connection.conn, &ps.path, &pi, packet.data(), packet.size(),
                                                    &error, timestampNow());
        if (n > 0) {
            sendPacket(connection, packet.data(), static_cast<std::size_t>(n));
        }
    }

    void write(Connection& connection) {
        if (connection.closeRequested) {
            ngtcp2_ccerr error;
            ngtcp2_ccerr_default(&error);
            ngtcp2_ccerr_set_application_error(&error, 0x102, nullptr, 0);
            sendClose(connection, error);
            connection.dead = true;
            return;
        }
        // Room for the library's largest packet: its path MTU probes are larger than the 1200 bytes it starts
        // with, and with less room it never sent one, so it never answered a client's larger datagrams.
        std::vector<std::uint8_t> packet(ngtcp2_conn_get_max_tx_udp_payload_size(connection.conn));
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_tstamp now = timestampNow();
        auto next = connection.streams.begin();
        for (int packets = 0; packets < 256; ++packets) {
            ngtcp2_ssize n = 0;
            while (next != connection.streams.end() && !next->second.send.hasPending()) {
                ++next;
            }
            if (!connection.datagrams.empty()) {
                ngtcp2_vec vec{connection.datagrams.front().data(), connection.datagrams.front().size()};
                int accepted = 0;
                n = ngtcp2_conn_writev_datagram(connection.conn, &ps.path, &pi, packet.data(), packet.size(), &accepted,
                                                NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
                if (accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                    connection.datagrams.pop_front();
                }
                if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                    continue;
                }
            } else if (next != connection.streams.end()) {
                auto& send = next->second.send;
                auto unsent = send.unsent();
                std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                if (unsent.complete && send.finQueued()) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
                ngtcp2_ssize written = -1;
                n = ngtcp2_conn_writev_stream(connection.conn, &ps.path, &pi, packet.data(), packet.size(), &written,
                                              flags, next->first, unsent.vectors.data(), unsent.count, now);
                if (written >= 0) {
                    send.consumed(static_cast<std::size_t>(written), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
                }
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                    n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    ++next;
                    continue;
                }
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    continue;
                }
            } else {
                n = ngtcp2_conn_write_pkt(connection.conn, &ps.path, &pi, packet.data(), packet.size(), now);
            }
            if (n < 0) {
                connection.dead = true;
                return;
            }
            if (n == 0) {
                break;
            }
            sendPacket(connection, packet.data(), static_cast<std::size_t>(n));
        }
        ngtcp2_conn_update_pkt_tx_time(connection.conn, now);
    }

    void reap() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second->dead) {
                for (auto& key : it->second->cids) {
                    byCid_.erase(key);
                }
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    static Connection& of(void* userData) { return *static_cast<Connection*>(userData); }

    static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* userData) {
        *cid = randomConnectionId(length);
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        auto& connection = of(userData);
        connection.server->registerCid(connection, *cid);
        return 0;
    }

    static int onHandshakeCompleted(ngtcp2_conn* conn, void* userData) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) == 0) {
            auto& stream = of(userData).streams[id];
            stream.send.append(toBytes(greeting));
            stream.send.queueFin();
        }
        return 0;
    }

    static int onStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t length, void* userData, void*) {
        auto& connection = of(userData);
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        auto& stream = connection.streams[id];
        std::string_view text(reinterpret_cast<const char*>(data), length);
        if (stream.mode == ServerStream::Mode::undecided) {
            if (text.starts_with("reset")) {
                ngtcp2_conn_shutdown_stream(conn, 0, id, 0x10c);
                connection.streams.erase(id);
                return 0;
            }
            if (text.starts_with("close")) {
                connection.closeRequested = true;
                return 0;
            }
            stream.mode = text.starts_with("later") ? ServerStream::Mode::later : ServerStream::Mode::echo;
        }
        bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        if (stream.mode == ServerStream::Mode::later) {
            stream.held.insert(stream.held.end(), data, data + length);
            if (fin) {
                stream.send.append(std::move(stream.held));
                stream.held.clear();
            }
        } else {
            stream.send.append(Bytes(data, data + length));
        }
        if (fin) {
            stream.send.queueFin();
        }
        return 0;
    }

    static int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* userData,
                       void*) {
        auto& connection = of(userData);
        if (auto it = connection.streams.find(id); it != connection.streams.end()) {
            it->second.send.acknowledged(offset, length);
        }
        return 0;
    }

    static int onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* userData) {
        of(userData).datagrams.emplace_back(data, data + length);
        return 0;
    }

    Options options_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    int fd_ = -1;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
    std::map<std::string, Connection*> byCid_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--cert") {
            options.cert = value();
        } else if (arg == "--key") {
            options.key = value();
        } else if (arg == "--address") {
            options.address = value();
        } else if (arg == "--port") {
            options.port = std::stoi(value());
        } else if (arg == "--no-datagrams") {
            options.datagrams = false;
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (options.cert.empty() || options.key.empty()) {
        std::fprintf(stderr, "usage: %s --cert CERT --key KEY [--address A] [--port N] [--no-datagrams]\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    return Server(std::move(options)).run();
}
