// The Hysteria 2 test server against two independent clients on loopback: ngtcp2's example HTTP/3 client,
// and a small ngtcp2 client here that speaks through our own HTTP/3, QPACK and Hysteria 2 codecs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/Hysteria/HysteriaAuth.hpp"
#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovek::Bytes;
using tovek::ByteView;

namespace {

const std::string serverPath = TOVEK_HYSTERIA_SERVER_PATH;
const std::string credential = "test-credential-7f3a";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ngtcp2_tstamp nowNs() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The server as a child process with a fresh certificate; the port comes from its first stdout line.
class ServerProcess {
public:
    ServerProcess(const fs::path& dir, std::vector<std::string> extra) : dir_(dir) {
        std::vector<std::string> argv = {serverPath,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         (dir / "cert.pem").string(),
                                         "--key",
                                         (dir / "key.pem").string(),
                                         "--auth",
                                         credential};
        argv.insert(argv.end(), extra.begin(), extra.end());
        tovek::netns::ExecSpec spec;
        spec.argv = argv;
        spec.stdoutFd = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        spec.stderrFd = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = tovek::netns::startProcess(spec);
        ::close(spec.stdoutFd);
        ::close(spec.stderrFd);
        for (int i = 0; i < 200 && port == 0; ++i) {
            const std::string out = readFile(dir / "out.txt");
            if (auto at = out.find("LISTENING 127.0.0.1:");
                at != std::string::npos && out.find('\n') != std::string::npos) {
                port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 20)));
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ~ServerProcess() { tovek::netns::stopProcessGroup(pid_, 2000ms); }
    std::string log() const { return readFile(dir_ / "err.txt"); }

    std::uint16_t port = 0;

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// A loopback TCP echo, one connection at a time, in a thread.
class TcpEcho {
public:
    TcpEcho() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                char buffer[16384];
                ssize_t n;
                while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
                    ::send(client, buffer, n, MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~TcpEcho() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

// A UDP socket bound to a free loopback port, which goes to `port`.
int loopbackUdpSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

class UdpEcho {
public:
    UdpEcho() {
        fd_ = loopbackUdpSocket(port);
        thread_ = std::thread([this] {
            char buffer[65536];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t n;
            while ((n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength)) >
                   0) {
                ::sendto(fd_, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                fromLength = sizeof from;
            }
        });
    }
    ~UdpEcho() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

// A loopback UDP destination that answers the first datagram with a flood toward its sender, from two threads in
// batches of 64, until it is destroyed: more than one reader on the other side drains.
class UdpFlood {
public:
    UdpFlood() {
        fd_ = loopbackUdpSocket(port);
        first_ = std::thread([this] {
            char buffer[65536];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) <= 0) return;
            for (auto& sender : senders_)
                sender = std::thread([this, from, fromLength] { flood(from, fromLength); });
        });
    }
    ~UdpFlood() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        first_.join();
        for (auto& sender : senders_)
            if (sender.joinable()) sender.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;

private:
    void flood(sockaddr_storage to, socklen_t toLength) {
        constexpr std::size_t batch = 64;
        std::array<char, 1000> payload{};
        std::array<iovec, batch> vectors{};
        std::array<mmsghdr, batch> messages{};
        for (std::size_t i = 0; i < batch; ++i) {
            vectors[i] = {payload.data(), payload.size()};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = toLength;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_)
            if (::sendmmsg(fd_, messages.data(), batch, 0) < 0 && errno != ENOBUFS && errno != EAGAIN) return;
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread first_;
    std::array<std::thread, 2> senders_;
};

// Just enough of a QUIC client over ngtcp2 to carry our own HTTP/3 and Hysteria 2 bytes.
class QuicClient {
public:
    struct Stream {
        std::deque<Bytes> out;  // stays in place until the connection is gone: ngtcp2 refers to it
        std::size_t sentChunks = 0;
        std::size_t sentInChunk = 0;
        bool finQueued = false;
        bool finSent = false;
        Bytes in;
        bool finReceived = false;
    };

    explicit QuicClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        remote_.sin_family = AF_INET;
        remote_.sin_port = htons(port);
        remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_);
        socklen_t length = sizeof local_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length);

        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
            gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
        };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                             void*) {
            gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
            cid->datalen = cidlen;
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
            static_cast<QuicClient*>(user)->handshakeDone = true;
            return 0;
        };
        callbacks.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t size, void* user, void*) {
            Stream& stream = static_cast<QuicClient*>(user)->streams[id];
            stream.in.insert(stream.in.end(), data, data + size);
            stream.finReceived = stream.finReceived || (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
            ngtcp2_conn_extend_max_stream_offset(conn, id, size);
            ngtcp2_conn_extend_max_offset(conn, size);
            return 0;
        };
        callbacks.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                                     void* user) {
            static_cast<QuicClient*>(user)->datagrams.emplace_back(data, data + size);
            return 0;
        };
        callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };

        ngtcp2_cid dcid;
        ngtcp2_cid scid;
        dcid.datalen = 18;
        scid.datalen = 16;
        gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = nowNs();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_data = 16 << 20;
        params.initial_max_stream_data_bidi_local = 2 << 20;
        params.initial_max_stream_data_uni = 64 << 10;
        params.initial_max_streams_uni = 16;
        params.max_datagram_frame_size = 65535;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path(), NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, this);

        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_init(&tls_, GNUTLS_CLIENT);
        gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        ngtcp2_crypto_gnutls_configure_client_session(tls_);
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
        gnutls_alpn_set_protocols(tls_, &alpn, 1, 0);
        gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "hysteria.test", 13);
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicClient*>(ref->user_data)->conn_; };
        ref_.user_data = this;
        gnutls_session_set_ptr(tls_, &ref_);
        ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    }

    ~QuicClient() {
        ngtcp2_conn_del(conn_);
        gnutls_deinit(tls_);
        gnutls_certificate_free_credentials(credentials_);
        ::close(fd_);
    }

    std::int64_t openBidi() {
        std::int64_t id = -1;
        EXPECT_EQ(ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr), 0);
        streams[id];
        return id;
    }
    std::int64_t openUni() {
        std::int64_t id = -1;
        EXPECT_EQ(ngtcp2_conn_open_uni_stream(conn_, &id, nullptr), 0);
        streams[id];
        return id;
    }
    void write(std::int64_t id, Bytes bytes, bool fin = false) {
        Stream& stream = streams[id];
        if (!bytes.empty()) stream.out.push_back(std::move(bytes));
        stream.finQueued = stream.finQueued || fin;
    }
    void sendDatagram(Bytes bytes) { outDatagrams_.push_back(std::move(bytes)); }

    // Runs the connection until `done` holds or the time is up; false when the time ran out or it failed.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (failed || std::chrono::steady_clock::now() > deadline) return false;
            if (!flush()) return false;
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
            const ngtcp2_tstamp now = nowNs();
            int timeout =
                expiry <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / 1000000 + 1, 50));
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeout) > 0) {
                std::uint8_t buffer[65536];
                ssize_t n;
                while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
                    ngtcp2_pkt_info info{};
                    if (ngtcp2_conn_read_pkt(conn_, &path(), &info, buffer, static_cast<std::size_t>(n), nowNs()) !=
                        0) {
                        failed = true;
                        return false;
                    }
                }
            }
            if (ngtcp2_conn_get_expiry(conn_) <= nowNs() && ngtcp2_conn_handle_expiry(conn_, nowNs()) != 0) {
                failed = true;
                return false;
            }
        }
        return flush();
    }

    std::size_t datagramRoom() const {
        return std::min<std::size_t>(1150, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) - 60);
    }
    const ngtcp2_transport_params* serverParameters() const { return ngtcp2_conn_get_remote_transport_params(conn_); }

    std::map<std::int64_t, Stream> streams;
    std::deque<Bytes> datagrams;
    bool handshakeDone = false;
    bool failed = false;

private:
    ngtcp2_path& path() {
        path_.local = {reinterpret_cast<sockaddr*>(&local_), sizeof local_};
        path_.remote = {reinterpret_cast<sockaddr*>(&remote_), sizeof remote_};
        return path_;
    }

    bool flush() {
        std::uint8_t buffer[1500];
        ngtcp2_pkt_info info{};
        while (!outDatagrams_.empty()) {
            int accepted = 0;
            ngtcp2_vec vec{outDatagrams_.front().data(), outDatagrams_.front().size()};
            ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, nullptr, &info, buffer, sizeof buffer, &accepted, 0, 0,
                                                         &vec, 1, nowNs());
            if (n < 0) return false;
            if (accepted) outDatagrams_.pop_front();
            if (n == 0) break;
            ::send(fd_, buffer, static_cast<std::size_t>(n), 0);
        }
        for (;;) {
            std::int64_t id = -1;
            ngtcp2_vec vec{};
            std::size_t count = 0;
            bool fin = false;
            Stream* chosen = nullptr;
            for (auto& [streamId, stream] : streams) {
                const bool hasData = stream.sentChunks < stream.out.size();
                if (hasData || (stream.finQueued && !stream.finSent)) {
                    id = streamId;
                    chosen = &stream;
                    if (hasData) {
                        Bytes& chunk = stream.out[stream.sentChunks];
                        vec = {chunk.data() + stream.sentInChunk, chunk.size() - stream.sentInChunk};
                        count = 1;
                    }
                    fin = stream.finQueued && stream.sentChunks + count >= stream.out.size();
                    break;
                }
            }
            ngtcp2_ssize written = -1;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &info, buffer, sizeof buffer, &written, flags,
                                                       id, count != 0 ? &vec : nullptr, count, nowNs());
            if (written >= 0 && chosen != nullptr) advance(*chosen, static_cast<std::size_t>(written), fin);
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) return true;  // a test never fills a window for long
            if (n < 0) return false;
            if (n == 0) return true;
            ::send(fd_, buffer, static_cast<std::size_t>(n), 0);
        }
    }

    static void advance(Stream& stream, std::size_t written, bool fin) {
        while (written > 0) {
            const std::size_t left = stream.out[stream.sentChunks].size() - stream.sentInChunk;
            const std::size_t step = std::min(left, written);
            stream.sentInChunk += step;
            written -= step;
            if (stream.sentInChunk == stream.out[stream.sentChunks].size()) {
                ++stream.sentChunks;
                stream.sentInChunk = 0;
            }
        }
        if (fin && stream.sentChunks == stream.out.size()) stream.finSent = true;
    }

    int fd_ = -1;
    sockaddr_in local_{};
    sockaddr_in remote_{};
    ngtcp2_path path_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    std::deque<Bytes> outDatagrams_;
};

class HysteriaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(serverPath)) TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << serverPath);
        const std::string openssl = tovek::netns::findExecutable("openssl");
        if (openssl.empty()) TOVEK_INTEGRATION_SKIP("openssl is not installed");
        char pattern[] = "/tmp/tovek-hysteria-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        auto result = tovek::netns::runCommand(
            {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
             "/CN=hysteria.test", "-addext", "subjectAltName=DNS:hysteria.test,IP:127.0.0.1"});
        ASSERT_TRUE(result.ok()) << result.describe();
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Handshake, our three unidirectional streams, then the authentication exchange. A refusal comes back as
    // the reader's error code in `failure`.
    std::optional<tovek::HysteriaAuth::Response> authenticate(QuicClient& client, const std::string& secret,
                                                              std::string* failure = nullptr) {
        EXPECT_TRUE(client.pump([&] { return client.handshakeDone; })) << "no QUIC handshake";
        client.write(client.openUni(), tovek::HTTP3::controlStreamPreface(0x1f * 7 + 0x21));
        client.write(client.openUni(), tovek::HTTP3::encoderStreamPreface());
        client.write(client.openUni(), tovek::HTTP3::decoderStreamPreface());
        const std::int64_t id = client.openBidi();
        client.write(id, tovek::HysteriaAuth::requestFrame(secret, tovek::HysteriaAuth::randomPadding()), true);
        tovek::HysteriaAuth::ResponseReader reader;
        std::optional<tovek::HysteriaAuth::Response> response;
        std::size_t fed = 0;
        client.pump([&] {
            Bytes& in = client.streams[id].in;
            if (fed < in.size()) {
                try {
                    response = reader.append(ByteView(in).subspan(fed));
                } catch (const tovek::GuardError& error) {
                    if (failure != nullptr) *failure = error.what();
                    return true;
                }
                fed = in.size();
            }
            return response.has_value();
        });
        return response;
    }

    fs::path dir;
};

TEST_F(HysteriaServerTest, NgtcpExampleClientGetsAnHttp3AnswerWithAlpnH3) {
    const std::string gtlsclient = tovek::netns::findExecutable("gtlsclient");
    if (gtlsclient.empty()) TOVEK_INTEGRATION_SKIP("gtlsclient (package ngtcp2-client) is not installed");
    ServerProcess server(dir, {});
    ASSERT_NE(server.port, 0) << server.log();
    const std::string port = std::to_string(server.port);
    tovek::netns::CommandOptions options;
    options.timeout = 20'000ms;
    auto result = tovek::netns::runCommand({gtlsclient, "--exit-on-all-streams-close", "--no-quic-dump", "127.0.0.1",
                                            port, "https://127.0.0.1:" + port + "/index.html"},
                                           options);
    const std::string output = result.out + result.err;
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_NE(output.find("Negotiated ALPN is h3"), std::string::npos) << output;
    EXPECT_NE(output.find("[:status: 404]"), std::string::npos) << output;
    EXPECT_NE(server.log().find("GET /index.html answered 404"), std::string::npos) << server.log();
}

TEST_F(HysteriaServerTest, AuthenticatesAndRelaysTcpStreamsThroughOurCodecs) {
    ServerProcess server(dir, {});
    ASSERT_NE(server.port, 0) << server.log();
    TcpEcho echo;
    QuicClient client(server.port);
    auto response = authenticate(client, credential);
    ASSERT_TRUE(response.has_value()) << server.log();
    EXPECT_EQ(response->status, 233);
    EXPECT_TRUE(response->udpEnabled);
    EXPECT_EQ(response->receiveRate, "0");

    // A TCP stream to the loopback echo: response header, then 200 kB back and forth, then the FIN.
    const std::int64_t id = client.openBidi();
    Bytes payload(200'000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    client.write(id, tovek::HysteriaWire::tcpRequest("127.0.0.1:" + std::to_string(echo.port)));
    client.write(id, payload, true);
    tovek::HysteriaWire::TCPResponseDecoder decoder;
    Bytes relayed;
    std::size_t fed = 0;
    ASSERT_TRUE(client.pump([&] {
        QuicClient::Stream& stream = client.streams[id];
        if (fed < stream.in.size()) {
            Bytes data = decoder.append(ByteView(stream.in).subspan(fed));
            relayed.insert(relayed.end(), data.begin(), data.end());
            fed = stream.in.size();
        }
        return stream.finReceived;
    })) << server.log();
    EXPECT_TRUE(decoder.hasAcceptedResponse());
    EXPECT_TRUE(relayed == payload) << relayed.size() << " bytes came back";

    // A destination off loopback is refused with an error status, before any connection is tried.
    const std::int64_t refused = client.openBidi();
    client.write(refused, tovek::HysteriaWire::tcpRequest("192.0.2.1:80"));
    ASSERT_TRUE(client.pump([&] { return !client.streams[refused].in.empty(); })) << server.log();
    tovek::HysteriaWire::TCPResponseDecoder refusedDecoder;
    try {
        refusedDecoder.append(client.streams[refused].in);
        ADD_FAILURE() << "a non-loopback destination was accepted";
    } catch (const tovek::GuardError& error) {
        EXPECT_STREQ(error.what(), "HY2_DESTINATION_REJECTED");
    }
    EXPECT_EQ(server.log().find(credential), std::string::npos) << "the credential reached the log";
}

TEST_F(HysteriaServerTest, RelaysFragmentedUdpBothWays) {
    ServerProcess server(dir, {});
    ASSERT_NE(server.port, 0) << server.log();
    UdpEcho echo;
    QuicClient client(server.port);
    auto response = authenticate(client, credential);
    ASSERT_TRUE(response.has_value() && response->status == 233) << server.log();
    ASSERT_GT(client.serverParameters()->max_datagram_frame_size, 0u);

    const std::string destination = "127.0.0.1:" + std::to_string(echo.port);
    Bytes payload(3000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i % 251);
    auto fragments = tovek::HysteriaWire::fragments(0x01020304, 1, destination, payload, client.datagramRoom());
    ASSERT_GT(fragments.size(), 1u);
    for (auto& fragment : fragments)
        client.sendDatagram(fragment);

    tovek::HysteriaWire::Reassembler reassembler;
    std::optional<tovek::HysteriaWire::Datagram> whole;
    std::size_t replyFragments = 0;
    ASSERT_TRUE(client.pump([&] {
        while (!client.datagrams.empty() && !whole) {
            auto parsed = tovek::HysteriaWire::Datagram::decode(client.datagrams.front());
            replyFragments = parsed.fragmentCount;
            whole = reassembler.append(client.datagrams.front(), 0);
            client.datagrams.pop_front();
        }
        return whole.has_value();
    })) << server.log();
    EXPECT_EQ(whole->session, 0x01020304u);
    EXPECT_EQ(whole->address, destination);
    EXPECT_TRUE(whole->payload == payload);
    EXPECT_GT(replyFragments, 1u) << "the server should have split the reply";
}

// A destination that floods its UDP session faster than the server reads it: the connection goes on being served,
// so a TCP stream opened in the middle of the flood is echoed and datagrams keep coming.
TEST_F(HysteriaServerTest, ServesTheConnectionWhileADestinationFloodsItsUdpSession) {
#if defined(__SANITIZE_ADDRESS__)
    // Instrumented, the server reads the flood several times slower than the flood comes, and the echo waits behind
    // the datagrams it queued for the client (5 to 7 s here, against a few milliseconds in a plain build).
    const auto echoLimit = 20000ms;
#else
    const auto echoLimit = 3000ms;
#endif
    ServerProcess server(dir, {});
    ASSERT_NE(server.port, 0) << server.log();
    UdpFlood flood;
    TcpEcho echo;
    QuicClient client(server.port);
    auto response = authenticate(client, credential);
    ASSERT_TRUE(response.has_value() && response->status == 233) << server.log();

    const std::string destination = "127.0.0.1:" + std::to_string(flood.port);
    for (auto& fragment : tovek::HysteriaWire::fragments(7, 1, destination, Bytes{'g', 'o'}, client.datagramRoom()))
        client.sendDatagram(fragment);
    std::size_t received = 0;
    ASSERT_TRUE(client.pump([&] {
        received += client.datagrams.size();
        client.datagrams.clear();
        return received >= 1000;
    })) << "the flood's datagrams did not come through: "
        << server.log();

    const std::int64_t id = client.openBidi();
    const Bytes ping = {'p', 'i', 'n', 'g'};
    client.write(id, tovek::HysteriaWire::tcpRequest("127.0.0.1:" + std::to_string(echo.port)));
    client.write(id, ping, true);
    tovek::HysteriaWire::TCPResponseDecoder decoder;
    Bytes relayed;
    std::size_t fed = 0;
    const std::size_t before = received;
    const bool echoed = client.pump(
        [&] {
            received += client.datagrams.size();
            client.datagrams.clear();
            QuicClient::Stream& stream = client.streams[id];
            if (fed < stream.in.size()) {
                Bytes data = decoder.append(ByteView(stream.in).subspan(fed));
                relayed.insert(relayed.end(), data.begin(), data.end());
                fed = stream.in.size();
            }
            return stream.finReceived;
        },
        echoLimit);
    EXPECT_TRUE(echoed) << server.log();
    EXPECT_TRUE(relayed == ping) << relayed.size() << " bytes came back";
    EXPECT_GT(received, before) << "no datagram came while the stream was served";
}

TEST_F(HysteriaServerTest, RefusesAWrongCredentialAndReportsUdpOff) {
    {
        ServerProcess server(dir, {});
        ASSERT_NE(server.port, 0) << server.log();
        QuicClient client(server.port);
        std::string failure;
        EXPECT_FALSE(authenticate(client, "not-the-credential", &failure).has_value());
        EXPECT_EQ(failure, "HY2_AUTH_REJECTED") << server.log();
        // Without authentication a 0x401 stream is not a proxy stream: no TCP response comes back.
        TcpEcho echo;
        const std::int64_t id = client.openBidi();
        client.write(id, tovek::HysteriaWire::tcpRequest("127.0.0.1:" + std::to_string(echo.port)));
        client.pump([&] { return !client.streams[id].in.empty() || client.streams[id].finReceived; }, 500ms);
        EXPECT_TRUE(client.streams[id].in.empty() || client.streams[id].in[0] != 0);
        EXPECT_NE(server.log().find("authentication refused"), std::string::npos) << server.log();
    }
    {
        ServerProcess server(dir, {"--reject-auth"});
        ASSERT_NE(server.port, 0) << server.log();
        QuicClient client(server.port);
        std::string failure;
        EXPECT_FALSE(authenticate(client, credential, &failure).has_value());
        EXPECT_EQ(failure, "HY2_AUTH_REJECTED") << server.log();
    }
    {
        ServerProcess server(dir, {"--no-udp"});
        ASSERT_NE(server.port, 0) << server.log();
        QuicClient client(server.port);
        auto response = authenticate(client, credential);
        ASSERT_TRUE(response.has_value()) << server.log();
        EXPECT_EQ(response->status, 233);
        EXPECT_FALSE(response->udpEnabled);
        EXPECT_EQ(client.serverParameters()->max_datagram_frame_size, 0u);
    }
}

}  // namespace
