// The Hysteria 2 test server's parts (the program is HysteriaTestServer.cpp, its options there). One epoll loop
// (ServerLoop.cpp) reads the UDP socket and hands each packet to its QUIC connection (ServerQuic.cpp: ngtcp2's
// callbacks, set-up, packets in and out, timers, close). A connection's client streams are HTTP/3 with the
// authentication request (ServerHttp3.cpp) or, once authenticated, TCP requests relayed to a destination
// (ServerTcpRelay.cpp); its datagrams are UDP messages relayed to theirs (ServerUdpRelay.cpp). The wire formats are
// HysteriaServerWire.hpp's.
#pragma once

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

namespace tovek::hyserver {

using tovek::peerdest::toSockaddr;

inline constexpr std::size_t streamWindow = 1 << 20;
inline constexpr std::size_t connectionWindow = 16 << 20;
// A destination's bytes are read in chunks of this size, as many as its socket holds and the window takes.
inline constexpr std::size_t relayChunk = 65536;
inline constexpr std::uint64_t h3NoError = 0x100;
inline constexpr std::uint64_t h3RequestRejected = 0x10b;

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

// Set by SIGTERM and SIGINT; the loop ends at its next turn.
inline bool stopRequested = false;

void logEvent(const char* format, auto... args) {
    std::fprintf(stderr, "hysteria-server: ");
    if constexpr (sizeof...(args) == 0) {
        std::fputs(format, stderr);
    } else {
        std::fprintf(stderr, format, args...);
    }
    std::fputc('\n', stderr);
}

inline ngtcp2_tstamp nowNs() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline double nowSeconds() { return static_cast<double>(nowNs()) / 1e9; }

inline void randomBytes(std::uint8_t* out, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, out, size); }

inline std::string cidKey(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

inline std::string addressText(const sockaddr_storage& address) {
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
    friend struct QuicCallbacks;
    friend struct Http3Callbacks;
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

}  // namespace tovek::hyserver
