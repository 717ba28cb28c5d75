#pragma once

// One client QUIC connection over ngtcp2 with GnuTLS, on a UDP socket of its own.
//
// The connection is an actor: the ngtcp2 connection, the socket, the expiry timer and the stream
// table live on its strand, and every operation posts there. Streams are addressed by their QUIC
// stream id; the byte-stream wrappers in the domain layer hold the connection and an id.
//
//   auto quic = QuicConnection::create(executor, {.host = "203.0.113.7", .port = 443, .serverName = "example.org"});
//   quic->start();                                   // resolves, binds, sends the first flight
//   co_await quic->waitReady();                      // handshake done, certificate verified, ALPN "h3"
//   auto id = co_await quic->openBidirectionalStream();
//   co_await quic->write(id, bytes, /*fin*/ true);
//   auto chunk = co_await quic->read(id, 16384, std::nullopt);
//   quic->close();
//
// Failures are QuicError. Before readiness: connectFailed (name not resolved, socket errors,
// nothing listening — the ICMP port-unreachable a connected UDP socket reports —, a TLS failure
// other than the certificate, a missing ALPN, the handshake deadline) or certificateRejected (the
// server's chain is not trusted or is not for the server name). The layer sets no short handshake
// deadline of its own: callers race waitReady() against theirs.
//
// Readiness, reads, stream openings and datagram receives wait without consuming anything: a
// cancelled or timed-out waiter leaves every byte in place for the next one.
//
// Destroying the last reference closes the connection (a CONNECTION_CLOSE is sent if it was up).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::platform::quic {

struct QuicOptions {
    std::string host;  // a name to resolve or an address literal
    std::uint16_t port = 443;
    std::string serverName;  // SNI and the name the certificate must carry; the host when empty
    std::vector<std::string> alpn{"h3"};
    // One extra trust anchor (PEM or DER certificate data) besides the system roots.
    std::optional<Bytes> extraTrustAnchor;
    bool trustSystemRoots = true;
    // The physical interface the socket is bound to (SO_BINDTODEVICE). The name wins over the index.
    std::string interfaceName;
    unsigned interfaceIndex = 0;
    bool datagrams = true;  // offer RFC 9221 datagrams
    std::chrono::milliseconds idleTimeout{30'000};
    std::chrono::milliseconds handshakeTimeout{30'000};
};

enum class QuicErrorKind {
    connectFailed,
    certificateRejected,
    closed,               // the connection has ended (closed here or by the peer, idle, lost)
    streamReset,          // the peer reset the stream (RESET_STREAM)
    streamClosed,         // the stream was shut down here, its write side is finished, or it is unknown
    streamLimit,          // a stream id could not be had
    datagramUnsupported,  // the peer takes no datagrams, or the flow was cancelled
    datagramTooLarge,
    timedOut,  // a read time-out
    invalidArgument,
};

class QuicError : public std::runtime_error {
public:
    QuicError(QuicErrorKind kind, const std::string& what, std::uint64_t code = 0)
        : std::runtime_error(what), kind_(kind), code_(code) {}
    QuicErrorKind kind() const noexcept { return kind_; }
    // The application error code of a stream reset or of the peer's CONNECTION_CLOSE.
    std::uint64_t code() const noexcept { return code_; }

private:
    QuicErrorKind kind_;
    std::uint64_t code_;
};

struct StreamRead {
    Bytes bytes;
    bool ended = false;  // the peer's FIN was reached: nothing follows these bytes
};

// How the peer ended the connection, once it has ended.
struct CloseInfo {
    bool byPeer = false;
    bool application = false;  // an application CONNECTION_CLOSE (else transport or local)
    std::uint64_t code = 0;
    std::string reason;
};

// True when data is usable as the extra trust anchor (one or more PEM certificates, or one DER).
bool isUsableTrustAnchor(ByteView certificate);

// The largest DATAGRAM payload that fits both the peer's limit and one packet of the given UDP
// payload size with a destination connection id of the given length.
std::size_t usableDatagramSize(std::uint64_t peerFrameLimit, std::size_t udpPayloadSize, std::size_t dcidLength);

class QuicConnection : public rt::Actor, public std::enable_shared_from_this<QuicConnection> {
    // Actor: the connection and its stream table only on its strand; the flags and counters are atomics any thread
    // reads, the close details are under infoMutex_.
public:
    // Waiting sends resume once less than this is buffered and unacknowledged on their stream.
    static constexpr std::size_t streamSendBufferLimit = 256 * 1024;

    static std::shared_ptr<QuicConnection> create(const rt::any_io_executor& executor, QuicOptions options);
    ~QuicConnection();

    // Begins the connection; later calls do nothing. Any thread.
    void start();
    // Returns once the handshake is complete; throws the connection's failure.
    rt::Awaitable<void> waitReady();
    // Returns once the connection has ended, however it ended.
    rt::Awaitable<void> waitClosed();
    bool isReady() const noexcept { return ready_.load(); }
    bool isClosed() const noexcept { return closed_.load(); }
    CloseInfo closeInfo() const;
    std::string negotiatedAlpn() const;

    // A new client stream, waiting for stream credit when the peer's limit is reached.
    rt::Awaitable<std::int64_t> openBidirectionalStream();
    rt::Awaitable<std::int64_t> openUnidirectionalStream();
    // The next stream the server opened towards us, in the order they opened.
    rt::Awaitable<std::int64_t> acceptUnidirectionalStream();

    // 1..maximum bytes, or the end; a time-out throws timedOut and consumes nothing.
    rt::Awaitable<StreamRead> read(std::int64_t id, std::size_t maximum, std::optional<rt::Duration> timeout);
    // Queues the bytes (and the FIN after them); returns once they are queued and the stream's unacknowledged
    // send buffer is below streamSendBufferLimit.
    rt::Awaitable<void> write(std::int64_t id, Bytes bytes, bool fin);
    // Resets both directions with the application error code. Any thread, never blocks.
    void shutdownStream(std::int64_t id, std::uint64_t applicationCode) noexcept;
    // Lets go of a stream: a stream whose FIN is queued keeps sending and only stops reading; any other
    // is shut down. Any thread.
    void releaseStream(std::int64_t id, std::uint64_t applicationCode) noexcept;

    // One datagram; returns once it is packed into a packet handed to the socket. A cancelled caller
    // only stops waiting.
    rt::Awaitable<void> sendDatagram(Bytes payload);
    rt::Awaitable<Bytes> receiveDatagram();
    // Ends the datagram flow: pending and later datagram operations fail; the connection stays up.
    void cancelDatagrams() noexcept;
    bool datagramsSupported() const noexcept { return datagramLimit_.load() > 0; }
    // The largest payload sendDatagram takes now (0 without datagram support); grows with path MTU discovery.
    std::size_t maximumDatagramSize() const noexcept { return maximumDatagram_.load(); }
    // Received datagrams dropped unread because the inbox was full (the oldest go first). Any thread.
    std::uint64_t droppedDatagrams() const noexcept { return droppedDatagrams_.load(); }
    // Packets handed to the socket and the send calls that carried them (a GSO batch is one call): how
    // well the sender batches; and those the socket refused for good (a path MTU probe larger than the
    // path, an ICMP error), which are lost. Any thread.
    struct SendCounters {
        std::uint64_t packets = 0;
        std::uint64_t sendCalls = 0;
        std::uint64_t refusedPackets = 0;
        std::uint64_t refusedCalls = 0;
    };
    SendCounters sendCounters() const noexcept {
        return {sentPackets_.load(), sendCalls_.load(), refusedPackets_.load(), refusedCalls_.load()};
    }

    // Sends CONNECTION_CLOSE with an application error code (by default H3_NO_ERROR) and ends the
    // connection. Any thread, any number of times.
    void close(std::uint64_t applicationCode = 0x100, std::string reason = {}) noexcept;

    struct Impl;

private:
    QuicConnection(const rt::any_io_executor& executor, QuicOptions options);

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> started_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> datagramLimit_{0};
    std::atomic<std::size_t> maximumDatagram_{0};
    std::atomic<std::uint64_t> droppedDatagrams_{0};
    std::atomic<std::uint64_t> sentPackets_{0};
    std::atomic<std::uint64_t> sendCalls_{0};
    std::atomic<std::uint64_t> refusedPackets_{0};
    std::atomic<std::uint64_t> refusedCalls_{0};
    mutable std::mutex infoMutex_;
    CloseInfo closeInfo_;
    std::string alpn_;

    friend struct Impl;
};

}  // namespace tovek::platform::quic
