#pragma once

// The two faces of a connection to a line, each the same whatever carries it, so that a layer
// over a connection takes any kind and never asks which one it is:
//
// - AppleStream, a byte stream: TCP and platform TLS sockets, accepted connections of the local
//   proxy, QUIC streams, a Hysteria 2 TCP stream, and the protocol layers that are byte streams
//   over a byte stream (REALITY over TCP, VLESS over REALITY, TLS or TCP, HTTP CONNECT over TCP).
// - AppleDatagramFlow, whole datagrams: connected UDP sockets and the QUIC datagram flow.
//
// The split is by what a caller may do, so nothing throws for "wrong kind": a datagram flow has
// no byte operations and a byte stream no datagram ones. Both share the life cycle below. Every
// failure is a GuardError with one of the codes below (or the runtime's cancellation error),
// never a raw platform error.
//
// Life cycle, every kind:
// - start(options) starts once (a second start is GuardError::busy; a stream cancelled before it
//   throws rt::CancellationError). With waitUntilReady it returns when the connection is ready, else
//   throws its connect error: "CONNECT_DNS_FAILED", "TLS_CONNECT_FAILED", "STREAM_CONNECT_FAILED",
//   "CONNECT_POSIX_<darwin errno>", "STREAM_CONNECT_TIMEOUT" (12 s), or a layer's own handshake
//   codes; a stream cancelled meanwhile throws rt::CancellationError, and a caller cancelled while
//   it waits cancels the stream. Without waitUntilReady (socket and QUIC kinds) it returns at once
//   and later operations wait for the connection. A protocol layer's start is its handshake and
//   always returns once that is over.
// - finish(error) answers a pending start wait once, with `error` (success when null), and stops
//   its timer; it does not cancel the connection. It is for an owner that ends a start with an error
//   of its own and may still want the connection; to end a stream, call only cancel().
// - cancel(): from any thread, any number of times, never blocks: answers a pending start with a
//   cancellation (it includes finish) and makes pending and later operations fail.
// - Destroying the last reference cancels the connection (a QUIC stream that sent its FIN excepted:
//   see QuicStreams.hpp).
//
// StartOptions is two flags, so `co_await stream->start({.waitUntilReady = false})` is safe from the
// GCC 12 pitfall that Runtime.hpp describes (the aggregate is trivially destructible).
//
// One send and one receive may run at the same time. Further sends wait their turn in call order;
// a further receive waits its turn on the socket and QUIC kinds and is refused by a protocol layer
// (its "*_READ_STATE" code), whose reads hold decoding state.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct StreamChunk {
    Bytes bytes;
    bool ended = false;
};

// The first bytes of a flow, fetched only once the stream is ready to carry them (a relay that
// waited for the line may by then hold the client's first request). Nothing, or empty bytes, when
// there is nothing to send yet.
using InitialUpload = std::function<rt::Awaitable<std::optional<Bytes>>()>;

struct StartOptions {
    // Return once the connection is ready (or failed); false: return at once.
    bool waitUntilReady = true;
    // false: "no path" errors (ENETUNREACH, EHOSTUNREACH, ENETDOWN, EADDRNOTAVAIL, ENODEV) are retried
    // until the connect deadline; true: they fail at once.
    bool failWhenUnreachable = false;
};

class AppleStream {
public:
    static constexpr rt::Duration connectTimeout = std::chrono::seconds(12);
    static constexpr std::size_t maximumReceive = 65'536;

    virtual ~AppleStream() = default;

    // See the life cycle above.
    virtual rt::Awaitable<void> start(StartOptions options = {}) = 0;
    // start() with the first bytes of a flow: waits until ready whatever the options say, then sends
    // what `first` gives (if anything) before any other send, without an end. A failure to fetch or send
    // them fails the start and cancels the stream. A layer with a request header (VLESS) puts them
    // into the header instead.
    virtual rt::Awaitable<void> startWith(InitialUpload first, StartOptions options = {});

    // 1..maximum bytes in order, none lost, with an end flag: bytes may be empty only when ended, and
    // once ended every later receive is (empty, true) (a REALITY stream excepted, which reads on after
    // the server's close_notify: see RealityStream.hpp). maximum outside 1..65,536:
    // GuardError::invalidProfile. A connection error or a cancelled stream: "STREAM_READ" (a layer may
    // fail with its own protocol codes). `timeout` (monotonic clock; none waits without bound) expired:
    // "STREAM_READ_TIMEOUT"; a socket or QUIC kind (and HTTP CONNECT, which passes the read through)
    // then has consumed nothing and stays usable, REALITY and VLESS (which may have read part of a
    // record or block) are closed. A cancelled caller: its own wait ends with rt::CancellationError
    // (REALITY and VLESS are closed with it).
    virtual rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                               std::optional<rt::Duration> timeout = std::nullopt) = 0;

    // Completes in call order once the bytes are handed on (to the kernel, the QUIC send buffer, or the
    // layer's transport); `end` closes the write side after them (TCP FIN, close_notify then FIN, QUIC
    // FIN); empty bytes with `end` send only the end. A connection error, use before ready, after
    // cancel() or after the end: "STREAM_WRITE" (a layer: its own codes).
    virtual rt::Awaitable<void> send(Bytes bytes, bool end = false) = 0;

    // See the life cycle above; a layer answers its transport's pending start.
    virtual void finish(std::exception_ptr error) = 0;
    // See the life cycle above.
    virtual void cancel() noexcept = 0;
};

using AppleStreamPtr = std::shared_ptr<AppleStream>;

class AppleDatagramFlow {
public:
    virtual ~AppleDatagramFlow() = default;

    // See the life cycle above.
    virtual rt::Awaitable<void> start(StartOptions options = {}) = 0;
    // One whole datagram out; a failed send, use before ready or after cancel(): "DATAGRAM_WRITE".
    virtual rt::Awaitable<void> sendMessage(Bytes datagram) = 0;
    // One whole datagram in; a failed receive (an ICMP error included), use after cancel():
    // "DATAGRAM_READ". A cancelled caller: rt::CancellationError (a UDP socket flow is cancelled with
    // it; the QUIC datagram flow, shared by a session's senders, is not).
    virtual rt::Awaitable<Bytes> receiveMessage() = 0;
    // See the life cycle above.
    virtual void finish(std::exception_ptr error) = 0;
    virtual void cancel() noexcept = 0;
};

using AppleDatagramFlowPtr = std::shared_ptr<AppleDatagramFlow>;

// The deadline of a receive with `timeout`, and the time left before it (never negative), for layers
// that pass a caller's time-out on to several reads of their transport.
std::optional<rt::Instant> deadlineAfter(std::optional<rt::Duration> timeout);
std::optional<rt::Duration> timeLeft(std::optional<rt::Instant> deadline);

}  // namespace tovek
