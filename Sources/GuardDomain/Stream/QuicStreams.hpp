#pragma once

// The QUIC kinds: one QUIC stream of a connection (an AppleStream), and the connection's datagram flow
// (an AppleDatagramFlow).
//
// QuicStream
// - bidirectional (opened by start(): ready once the connection is up and has given a stream id,
//   waiting for stream credit within the 12 s connect deadline), outgoing unidirectional (likewise;
//   receive is "STREAM_READ"), or incoming unidirectional (a server stream already accepted from the
//   connection: ready at once, send is "STREAM_WRITE").
// - start fails with "STREAM_CONNECT_FAILED" when the connection failed or refuses a stream, and
//   "STREAM_CONNECT_TIMEOUT" after 12 s.
// - send completes once the bytes are queued and the stream's unacknowledged send buffer is below
//   256 KiB; end sends the FIN after them. The peer's RESET_STREAM fails receive with "STREAM_READ".
// - cancel() resets the stream both ways with H3_REQUEST_CANCELLED (0x10c). Destroying the last
//   reference cancels too, except that a stream whose FIN was sent keeps delivering its bytes and
//   only stops reading.
//
// QuicDatagramFlow
// - start waits for the connection (12 s, "STREAM_CONNECT_TIMEOUT") and fails with
//   "STREAM_CONNECT_FAILED" unless the server takes datagrams.
// - sendMessage / receiveMessage carry one datagram each ("DATAGRAM_WRITE" / "DATAGRAM_READ"); byte
//   operations are "STREAM_READ" / "STREAM_WRITE".
// - The flow is shared by every sender of a session: a caller cancelled while it waits only stops
//   waiting for its own datagram; the flow ends only through cancel().
// - maximumDatagramSize(): the largest payload one datagram carries now.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Quic/QuicConnection.hpp"

namespace tovek {

using QuicConnectionPtr = std::shared_ptr<platform::quic::QuicConnection>;

// Starts the connection if needed and waits for its handshake. Failures come out as the session's
// codes: "TLS_CERTIFICATE_REJECTED" when the server's certificate is not trusted for the name, else
// "QUIC_CONNECT_FAILED" (nothing answers, TLS or ALPN failure, closed). A caller's cancellation
// abandons only the wait; the caller's own deadline ("HY2_CONNECT_TIMEOUT") is raced around it.
rt::Awaitable<void> quicReady(QuicConnectionPtr connection);

class QuicStream final : public AppleStream, public std::enable_shared_from_this<QuicStream> {
    // Locked: its start and cancel state under mutex_; endSent_ is read by any thread, endReceived_ only by the one
    // receiver.
public:
    enum class Kind { bidirectional, outgoingUnidirectional, incomingUnidirectional };
    static constexpr std::uint64_t requestCancelled = 0x010c;  // H3_REQUEST_CANCELLED

    // A stream start() opens.
    static std::shared_ptr<QuicStream> open(QuicConnectionPtr connection, Kind kind = Kind::bidirectional);
    // A server stream the connection already handed out.
    static std::shared_ptr<QuicStream> incoming(QuicConnectionPtr connection, std::int64_t id);
    ~QuicStream() override;

    // failWhenUnreachable means nothing here: the connection under the stream is already chosen.
    rt::Awaitable<void> start(StartOptions options = {}) override;
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;
    void finish(std::exception_ptr error) override;
    void cancel() noexcept override;

    // The QUIC stream id once the stream is open.
    std::optional<std::int64_t> streamId() const;

    QuicStream(QuicConnectionPtr connection, Kind kind, std::optional<std::int64_t> id);

private:
    rt::Awaitable<std::int64_t> openedId(const char* failure);

    QuicConnectionPtr connection_;
    Kind kind_;
    mutable std::mutex mutex_;
    std::optional<std::int64_t> id_;
    bool started_ = false;
    bool cancelled_ = false;
    rt::OneShot<void> waiter_;  // the start wait, answered once
    rt::Task<std::int64_t> opening_;
    std::atomic<bool> endSent_{false};
    bool endReceived_ = false;  // touched by the one receiver
};

class QuicDatagramFlow final : public AppleDatagramFlow {
    // Locked: its start state under mutex_; cancelled_ is read by any thread.
public:
    explicit QuicDatagramFlow(QuicConnectionPtr connection);
    ~QuicDatagramFlow() override;

    rt::Awaitable<void> start(StartOptions options = {}) override;
    rt::Awaitable<void> sendMessage(Bytes datagram) override;
    rt::Awaitable<Bytes> receiveMessage() override;
    void finish(std::exception_ptr error) override;
    void cancel() noexcept override;

    std::size_t maximumDatagramSize() const noexcept { return connection_->maximumDatagramSize(); }

private:
    void requireUsable(std::string_view failure);

    QuicConnectionPtr connection_;
    std::mutex mutex_;
    bool started_ = false;
    std::atomic<bool> cancelled_{false};
    rt::OneShot<void> waiter_;
};

}  // namespace tovek
