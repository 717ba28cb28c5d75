#pragma once

// The inside of a QuicConnection, shared by the files that implement it. Everything here runs on the
// connection's strand; nothing is locked. One file per concern:
//
//   QuicLifeCycle.cpp   credentials, resolving, the socket and the ngtcp2 + GnuTLS set-up, readiness,
//                       failure and close (with the mapping of library errors to QuicError)
//   QuicPacketIO.cpp    the UDP side: batched receives, the expiry timer, the flush that packs datagrams
//                       and stream data into packets, and GSO batching with its fall-backs
//   QuicCallbacks.cpp   ngtcp2's callbacks: what the peer did to streams, credit and datagrams
//   QuicOperations.cpp  what callers ask for: stream opening, reads, writes, shut-down, datagrams
//
// Waiting: every condition has an rt::Signal; a waiter checks its condition and waits with no
// suspension between, and re-checks it after each wake-up, so a wake-up is only a hint and a
// cancelled waiter consumes nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Platform/Quic/QuicCommon.hpp"
#include "Platform/Quic/QuicConnection.hpp"
#include "Platform/Runtime/Gate.hpp"

namespace tovek::platform::quic {

struct QuicConnection::Impl {
    static constexpr std::size_t maxPacketsPerFlush = 64;
    static constexpr std::size_t maxGsoSegments = 64;
    static constexpr std::size_t receiveBatch = 16;
    static constexpr std::size_t receiveBufferSize = 65'536;
    static constexpr std::size_t receiveChunk = 65'536;      // received stream bytes gather in chunks of this size
    static constexpr std::size_t spareChunkLimit = 4;        // emptied chunks kept for reuse
    static constexpr int receiveBufferBytes = 4 << 20;       // the socket's, asked for; the kernel may give less
    static constexpr std::size_t datagramQueueLimit = 256;   // queued outgoing datagrams before senders wait
    static constexpr std::size_t datagramInboxLimit = 4096;  // received, unread datagrams kept (oldest dropped)

    struct Stream {
        std::int64_t id = 0;
        // Receiving.
        std::deque<Bytes> received;
        std::size_t frontOffset = 0;  // bytes of received.front() already read
        std::uint64_t consumed = 0;   // bytes handed to the reader
        bool finReceived = false;
        std::optional<std::uint64_t> resetCode;
        rt::Signal readers;
        // Sending.
        StreamSendBuffer send;
        bool writeBlocked = false;  // out of flow-control credit
        bool inSendQueue = false;
        std::optional<std::uint64_t> stopSendingCode;
        rt::Signal writers;
        // Life.
        bool localShutdown = false;
        bool libraryClosed = false;
        bool released = false;

        std::uint64_t unacknowledged() const { return send.unacknowledged(); }
        bool hasPendingSend() const { return send.hasPending(); }
    };

    struct OutgoingDatagram {
        Bytes payload;
        rt::OneShot<void> done;
    };

    struct PendingBatch {
        Bytes data;
        std::size_t segment = 0;
    };

    Impl(QuicConnection& owner, QuicOptions options);
    ~Impl();

    QuicConnection& owner;
    QuicOptions options;
    boost::asio::ip::udp::socket socket;
    boost::asio::steady_timer timer;
    boost::asio::ip::udp::resolver resolver;
    ngtcp2_conn* conn = nullptr;
    // The last time handed to ngtcp2, which requires the times it is given never to go back.
    ngtcp2_tstamp lastTimestamp = 0;
    ngtcp2_tstamp timestamp() noexcept {
        lastTimestamp = std::max(lastTimestamp, timestampNow());
        return lastTimestamp;
    }
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    ngtcp2_path_storage path{};

    bool timerArmed = false;        // a wait on `timer` is pending
    ngtcp2_tstamp timerExpiry = 0;  // the expiry it waits for
    bool isClosed = false;
    bool isReady = false;
    bool alpnMissing = false;
    std::exception_ptr failure;
    rt::Signal readyWaiters, closedWaiters, creditWaiters, incomingWaiters, datagramWaiters, datagramRoom;

    std::map<std::int64_t, Stream> streams;
    std::deque<std::int64_t> sendQueue;
    std::deque<std::int64_t> incoming;

    std::deque<OutgoingDatagram> datagramsOut;
    std::deque<Bytes> datagramsIn;
    bool datagramsCancelled = false;

    std::vector<std::uint8_t> txBuffer;
    std::deque<PendingBatch> txPending;  // batches the socket refused with EAGAIN, in order
    bool txBlocked = false;
    bool gsoWorks = true;
    bool flushPosted = false;
    std::vector<std::array<std::uint8_t, receiveBufferSize>> rxBuffers;
    std::vector<Bytes> spareChunks;

    // ---- life cycle (QuicLifeCycle.cpp) ----
    void begin();
    void setUpCredentials();
    void onResolved(const boost::system::error_code& error,
                    const boost::asio::ip::udp::resolver::results_type& results);
    bool bindToInterface(int fd);
    bool createConnection();
    void failConnect(const std::string& what);
    // Ends the connection: every waiter wakes and finds it closed.
    void fail(std::exception_ptr error, bool notifyPeer, std::uint64_t code = 0x100);
    void wakeEverything();
    void sendConnectionClose(std::uint64_t code, const std::string& reason);
    void writeCloseWith(const ngtcp2_ccerr& error);
    // The failure operations report once the connection has ended.
    std::exception_ptr closedError() const;
    // A library error from reading or timers: maps it and closes.
    void failWithLibraryError(int rv);
    void closeLocally(std::uint64_t code, const std::string& reason);
    rt::Awaitable<void> untilReady();
    rt::Awaitable<void> untilClosed();

    // ---- packets on the socket (QuicPacketIO.cpp) ----
    void armRead();
    void onReadable();
    // The size of the packets a received datagram holds: the kernel's split of a coalesced run, else its length.
    static std::size_t coalescedSegment(const msghdr& message, std::size_t length);
    void armTimer();
    void onTimer();
    void scheduleFlush();
    Stream* nextSender();
    void enqueueSender(Stream& stream);
    // Writes what ngtcp2 lets us send now: pending datagrams first, then stream data round robin,
    // then acknowledgements and control frames; packets of equal size leave in GSO batches.
    void flush();
    // Sends one batch (several packets of `segment` bytes, the last maybe shorter) with GSO when the
    // kernel takes it. False when the socket is full: the batch waits for writability.
    bool sendBatch(const std::uint8_t* data, std::size_t length, std::size_t segment, std::size_t segments);
    void stashBlocked(const std::uint8_t* data, std::size_t length, std::size_t segment);
    void onWritable();
    void updateDatagramSize();

    // ---- ngtcp2 callbacks (QuicCallbacks.cpp) ----
    // The table given to ngtcp2_conn_client_new: the crypto helpers' callbacks and ours.
    static ngtcp2_callbacks libraryCallbacks() noexcept;
    static Impl& of(void* userData);
    static Stream* streamOf(void* userData, std::int64_t id);
    static int onHandshakeCompleted(ngtcp2_conn*, void* userData);
    static int onStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t length, void* userData, void*);
    static int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* userData,
                       void*);
    static int onStreamOpen(ngtcp2_conn*, std::int64_t id, void* userData);
    static int onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* userData,
                             void*);
    static int onStreamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t finalSize, std::uint64_t code,
                             void* userData, void*);
    static int onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* userData, void*);
    static int onStreamCredit(ngtcp2_conn*, std::uint64_t, void* userData);
    static int onStreamDataCredit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData, void*);
    static int onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* userData);

    // ---- operations (QuicOperations.cpp) ----
    rt::Awaitable<std::int64_t> openStream(bool bidirectional);
    rt::Awaitable<std::int64_t> acceptIncoming();
    Stream& streamFor(std::int64_t id);
    rt::Awaitable<StreamRead> read(std::int64_t id, std::size_t maximum, std::optional<rt::Duration> timeout);
    StreamRead take(Stream& stream, std::size_t maximum);
    // A chunk for received stream bytes with room for `length`, an emptied one where one is kept.
    Bytes spareChunk(std::size_t length);
    void keepSpare(Bytes chunk);
    void checkWritable(const Stream& stream) const;
    rt::Awaitable<void> write(std::int64_t id, Bytes bytes, bool fin);
    void shutdown(std::int64_t id, std::uint64_t code);
    void release(std::int64_t id, std::uint64_t code);
    rt::Awaitable<void> sendDatagram(Bytes payload);
    rt::Awaitable<Bytes> receiveDatagram();
    void cancelDatagrams();
};

}  // namespace tovek::platform::quic
