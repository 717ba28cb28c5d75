#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/TLS/TLS13.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// One TLS 1.3 connection to a REALITY line over a TCP byte stream, running our own
// narrow client: a full handshake with an X25519 key share, no PSK, no early data, no
// client certificate, no HelloRetryRequest, no resumption. The server is accepted
// only by the REALITY certificate MAC and its CertificateVerify.
//
// An actor: every field is touched on its strand only. Operations interleave at
// their socket calls, so close() (from RealityStream::cancel) can run while a
// handshake, a send or a receive is suspended; each re-checks `closed` after it
// resumes. Every failure closes the connection before it is reported, except the
// state refusals (busy, "REALITY_STREAM_CLOSED", "REALITY_READ_STATE",
// "VISION_DIRECT_*_STATE", "TLS_WRITE_QUEUE_LIMIT") and a cancelled caller before
// a send, which leave it as it was.
class RealityConnection : public rt::Actor {
    // Actor: its state is touched only on its strand.
public:
    static constexpr std::size_t socketReadMaximum = AppleStream::maximumReceive;
    static constexpr std::size_t bufferLimit = 0x10000;
    // A receive hands out the application data of every whole record already here, up to this much.
    static constexpr std::size_t receiveBatchLimit = AppleStream::maximumReceive;
    // A send seals up to this much into the records of one socket send.
    static constexpr std::size_t sendBatchLimit = 0x10000;
    static constexpr int helloRecordLimit = 8;
    static constexpr int flightRecordLimit = 64;
    static constexpr int changeCipherSpecLimit = 2;
    static constexpr std::size_t transcriptLimit = 0x40000;
    static constexpr int postHandshakeRecordLimit = 64;
    static constexpr std::size_t ticketLimit = 8'192;
    static constexpr std::size_t writeWaiterLimit = 64;

    // profile: a canonical ClientHello profile name. Nothing is started.
    RealityConnection(const rt::any_io_executor& executor, AppleStreamPtr socket, std::string serverName,
                      Bytes publicKey, std::string shortID, std::string profile);

    // Runs the handshake once (starting the socket, with failWhenUnreachable passed on); busy when
    // already started or closed.
    rt::Awaitable<void> start(bool failWhenUnreachable = false);
    // Hands the bytes to the socket as protected records (or raw after the direct
    // write switch); end sends close_notify and the TCP FIN (only the FIN when direct).
    rt::Awaitable<void> send(Bytes bytes, bool end);
    // The next application data, 1..maximum bytes (what a record brought beyond that waits for the
    // next receive); end true once the server sent close_notify (or, when direct, once TCP ended).
    // `timeout` bounds the socket reads ("STREAM_READ_TIMEOUT", which closes the connection like any
    // other failure).
    rt::Awaitable<StreamChunk> receive(std::size_t maximum = AppleStream::maximumReceive,
                                       std::optional<rt::Duration> timeout = std::nullopt);
    // The Vision switches: from now on that direction bypasses the record layer.
    rt::Awaitable<void> enableDirectRead();
    rt::Awaitable<void> enableDirectWrite();
    // close() queued on the strand, for callers elsewhere.
    rt::Awaitable<void> closeOnActor();

    // Must run on the strand. Sends nothing, never throws, may run any number of times.
    void close() noexcept;

    // Snapshots for callers on the strand.
    bool isReady() const noexcept { return ready_; }
    bool isClosed() const noexcept { return closed_; }
    // The same, taken on the strand, for callers elsewhere.
    struct Status {
        bool ready = false;
        bool closed = false;
    };
    rt::Awaitable<Status> status();

private:
    rt::Awaitable<void> handshake(bool failWhenUnreachable);
    // The handshake's steps; `phase` names the one running when a failure leaves.
    rt::Awaitable<void> handshakeSteps(const char*& phase, bool failWhenUnreachable);
    rt::Awaitable<void> sendBody(Bytes bytes, bool end);
    rt::Awaitable<StreamChunk> receiveBody(std::size_t maximum, std::optional<rt::Instant> deadline);
    rt::Awaitable<StreamChunk> receiveRecords(std::optional<rt::Instant> deadline);
    StreamChunk takeHeld(std::size_t maximum);
    // The size of the whole record at the front of the buffer, completed from the pending bytes if
    // they hold the rest; none when more must be read. A bad header fails.
    std::optional<std::size_t> wholeFrontRecord();
    // Reads until a whole record is at the front of the buffer; its size.
    rt::Awaitable<std::size_t> frontRecord(std::optional<rt::Instant> deadline);
    // Every byte not yet taken, in order, leaving both buffers empty.
    Bytes takeUnread();
    // Takes that many bytes off the front of the buffer.
    void consumeFront(std::size_t size) noexcept;
    // The front record, taken off the buffer (for the handshake).
    rt::Awaitable<Bytes> record(std::optional<rt::Instant> deadline);
    // Appends the application data of the whole records after the one just opened, as far as they go.
    void openBufferedData(Bytes& out);
    // Handles the post-handshake messages in newly fed handshake bytes.
    rt::Awaitable<void> postHandshakeMessages(ByteView content);

    AppleStreamPtr socket_;
    std::string serverName_;
    Bytes publicKey_;
    std::string shortID_;
    std::string profile_;

    bool started_ = false;
    bool ready_ = false;
    bool closed_ = false;
    bool reading_ = false;
    bool writeEnded_ = false;
    Bytes buffer_;
    // Bytes of buffer_ before this index are already taken.
    std::size_t bufferStart_ = 0;
    // The last read's bytes not yet in buffer_ (they follow it), from pendingStart_ on.
    Bytes pending_;
    std::size_t pendingStart_ = 0;
    // A record of another type met while taking what was already here: opened (the read sequence has moved on),
    // its bytes still at the front of buffer_.
    std::optional<TLS13RecordCipher::Opened> heldOpened_;
    bool networkEOF_ = false;
    // Application data already opened that the last receive had no room for, from heldStart_ on, and
    // whether the end came with it.
    Bytes held_;
    std::size_t heldStart_ = 0;
    bool heldEnded_ = false;
    std::optional<TLS13RecordCipher> readCipher_;
    std::optional<TLS13RecordCipher> writeCipher_;
    TLSHandshake::Decoder postHandshake_;
    bool directRead_ = false;
    bool directWrite_ = false;
    // One send at a time, in call order.
    rt::FifoGate writes_;
};

}  // namespace tovek
