#pragma once

// One proxied TCP flow through an "http-connect" line: a temporary IP exit that is an HTTP proxy
// reached with the CONNECT method and Basic proxy authentication (RFC 9110 section 9.3.6,
// RFC 7617). The stream opens a TCP connection to the gateway (over the physical interface, or
// plain to the core's local relay for a gateway reached through another line), asks it for a
// tunnel to the destination and then carries the flow's bytes unchanged.
//
// Nothing a caller passes in can add a line to the request: the destination host is written
// only as a numeric address or a syntactically valid host name, and the user name and password
// may hold no control characters (they travel Base64-encoded anyway). The request holds the
// credential; it is wiped once written and never appears in an error or a log.
//
// start() and receive() run on the stream's strand; send() and cancel() go straight to the
// socket, so that a flow can upload while a receive waits and cancel() never waits for either.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class HTTPGatewayStream final : public AppleStream,
                                public rt::Actor,
                                public std::enable_shared_from_this<HTTPGatewayStream> {
    // Actor: its exchange state only on its strand; cancelled_ is set from any thread.
public:
    // The gateway has this long, from the moment the request is written, to complete its response.
    static constexpr rt::Duration responseDeadline = std::chrono::seconds(12);
    // Read size while the response head is awaited: reads never go far past the head, so
    // tunnelled bytes that follow it stay in the socket where possible.
    static constexpr std::size_t responseReadSize = 4096;
    // A buffer this large without the end of the head fails the start.
    static constexpr std::size_t responseHeadLimit = 16384;
    static constexpr const char* localRelayHost = "127.0.0.1";

    // Checks the peer and the destination and builds the request and the socket; connects nothing.
    // The socket goes to the peer's host and port over the physical interface `selection` chooses, or, when the peer
    // has a local gateway port, to that port on 127.0.0.1 (plain TCP, no proxies).
    // GuardError::invalidProfile for anything connectRequest refuses.
    HTTPGatewayStream(const rt::any_io_executor& executor, const PhysicalSelectionPtr& selection,
                      const TunnelProfile::Peer& peer, const Destination& destination);
    // The same over a socket the caller made (not yet started).
    HTTPGatewayStream(const rt::any_io_executor& executor, AppleStreamPtr socket, const TunnelProfile::Peer& peer,
                      const Destination& destination);
    ~HTTPGatewayStream();

    HTTPGatewayStream(const HTTPGatewayStream&) = delete;
    HTTPGatewayStream& operator=(const HTTPGatewayStream&) = delete;

    // The CONNECT request for `destination` with the peer's Basic credentials:
    //   CONNECT <authority> HTTP/1.1\r\nHost: <authority>\r\nProxy-Authorization: Basic <token>\r\n\r\n
    // authority = host ":" port, an IPv6 address in brackets. Refused with GuardError::invalidProfile:
    // an address of the wrong size, a host name that is not 1 to 253 bytes of letters, digits, "-"
    // and "." forming labels of 1 to 63 bytes that neither start nor end with "-" (one final "."
    // is allowed), destination port 0, a missing or empty "username" option, a user name with ":",
    // a user name or password with a control character (CR, LF, NUL and the rest of C0, DEL), and
    // a peer port outside 1 to 65535.
    static Bytes connectRequest(const TunnelProfile::Peer& peer, const Destination& destination);

    // Connects (failing at once when the gateway is unreachable, whatever the options say), writes the
    // request and reads the response head. Any failure cancels the socket, after which the stream is
    // unusable. Failures: the socket's own
    // errors, "HTTP_PROXY_CONNECT_RESPONSE" (closed before the end of the head, or a head of 16384 bytes
    // or more), "HTTP_PROXY_CONNECT_REJECTED" (any status but 200 on HTTP/1.0 or HTTP/1.1),
    // "PROBE_TIMEOUT" (no complete head 12 s after the request), and rt::CancellationError when
    // cancel() came first. Only once: a second start is GuardError::busy and changes nothing.
    rt::Awaitable<void> start(StartOptions options = {}) override;

    // Up to `maximum` bytes of the tunnel: first what followed the response head, then one socket read
    // with `timeout` (a time-out leaves the stream usable). `ended` is true only when the gateway has
    // closed its side and nothing is held back any more. maximum outside 1 to 65,536:
    // GuardError::invalidProfile.
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;

    // Writes on the socket directly; `end` closes the sending side after the bytes.
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;

    // Answers the socket's pending start.
    void finish(std::exception_ptr error) override;
    // Fails a pending start and every later operation; any thread, any number of times.
    void cancel() noexcept override;

    const AppleStreamPtr& socket() const noexcept { return socket_; }

private:
    rt::Awaitable<void> exchange();
    void abandon() noexcept;

    const AppleStreamPtr socket_;
    std::atomic<bool> cancelled_{false};
    // Strand only.
    bool started_ = false;
    Bytes request_;
    Bytes remainder_;
    std::size_t remainderOffset_ = 0;
    bool ended_ = false;
};

}  // namespace tovek
