#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/TLS/RealityConnection.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// One REALITY TLS 1.3 connection to a VLESS line, as the VLESS session uses it: a byte stream over
// a TCP byte stream. The handshake is bounded by a deadline (15 s, connect included) and tied to
// the caller's cancellation; sends and receives are forwarded to the connection; and two one-way
// switches of the Vision flow hand a direction over to the raw TCP stream. Holds no mutable state
// of its own and may be used from any task; releasing it cancels the socket.
class RealityStream final : public AppleStream {
public:
    static constexpr std::chrono::seconds handshakeDeadline{15};

    // socket: a not yet started TCP stream to the line (bound to the physical
    // interface by its maker). publicKey must be 32 bytes (else invalidProfile);
    // profile is any spelling ClientHelloProfile::name accepts (else
    // unsupportedProtocol "TLS fingerprint"). Nothing is started.
    RealityStream(const rt::any_io_executor& executor, AppleStreamPtr socket, std::string serverName, Bytes publicKey,
                  std::string shortID, std::string_view profile, rt::Duration deadline = handshakeDeadline);
    // The stream over a new TCP connection to host and port on the physical interface.
    static std::shared_ptr<RealityStream> make(const rt::any_io_executor& executor,
                                               const PhysicalSelectionPtr& selection, const std::string& host,
                                               std::uint16_t port, std::string serverName, Bytes publicKey,
                                               std::string shortID, std::string_view profile);
    ~RealityStream() override;
    RealityStream(const RealityStream&) = delete;
    RealityStream& operator=(const RealityStream&) = delete;

    // The handshake (the socket's start with options.failWhenUnreachable included); returns once it is
    // over, whatever waitUntilReady says. Fails with the socket's errors, the connection's "TLS_*"
    // codes, "REALITY_CANCELLED_<phase>" when the deadline cut it short, rt::CancellationError when the
    // caller or cancel() did; busy when started before.
    rt::Awaitable<void> start(StartOptions options = {}) override;
    // Synchronous, from any thread: cancels the socket at once (which answers its pending start) and
    // queues the connection's close on its strand.
    void cancel() noexcept override;
    // Answers the socket's pending start.
    void finish(std::exception_ptr error) override;
    // Protected records (or raw bytes after the direct write switch); `end` sends close_notify, then
    // the FIN. Before the handshake, after close or after the end: "REALITY_STREAM_CLOSED".
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;
    // See AppleStream; before the handshake, or while another receive runs: "REALITY_READ_STATE"; a bad
    // record fails with its "TLS_*" code and closes the connection. The end is the server's
    // close_notify (or, after the direct read switch, TCP's end); a receive after close_notify reads
    // on, and TCP's end without one is "TLS_TRUNCATED_STREAM".
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    // The application data of every whole record already here, up to 64 KiB.
    rt::Awaitable<StreamChunk> receive() { return receive(maximumReceive); }
    // Fail with "VISION_DIRECT_READ_STATE" / "VISION_DIRECT_WRITE_STATE" when the
    // connection is not ready, closed, or busy in that direction.
    rt::Awaitable<void> enableDirectRead();
    rt::Awaitable<void> enableDirectWrite();

    const std::shared_ptr<RealityConnection>& connection() const noexcept { return state_; }

private:
    AppleStreamPtr socket_;
    std::shared_ptr<RealityConnection> state_;
    rt::Duration deadline_;
};

}  // namespace tovek
