#pragma once

// One proxied TCP connection, or one UDP association, to a destination through a VLESS line: an AppleStream
// over an AppleStream transport. The transport comes from the line's options: REALITY TLS 1.3 (with the Vision
// flow when the line asks for it), the platform TLS client, or plain TCP. The stream sends the request header
// together with the first payload and then offers ordered sends with an end of upload, receives of at most a
// maximum, and cancel. The protocol state lives in a private actor, one per stream.
//
// The stream applies no time-outs of its own: connecting is bounded by the transports, and reads wait until
// data, the end of the download, an error, cancellation or the caller's time-out (passed to the transport's
// reads).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/TLS/RealityStream.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class VLESSSession;

class VLESSStream final : public AppleStream {
public:
    // Sends waiting for the write slot behind the one that holds it.
    static constexpr std::size_t writeWaiterLimit = 64;
    // The largest first payload a start carries next to the header.
    static constexpr std::size_t initialUploadLimit = 65'536;
    // First-payload pieces handed to the Vision encoder, one TLS record's worth each.
    static constexpr std::size_t initialPieceSize = 16'384;

    // What switched to direct copy; each becomes true at most once, and only over REALITY.
    struct Statistics {
        bool directRead = false;   // downloads bypass the outer TLS
        bool directWrite = false;  // uploads bypass the outer TLS
        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    struct Options {
        // One more certificate (PEM) the platform TLS transport trusts besides the system's roots, for a line
        // with its own certificate authority. Certificate checks stay on.
        std::optional<std::string> extraAnchorPem;
    };

    // Builds the stream for `peer`, connecting nothing. Throws GuardError: unsupportedProtocol "VLESS security"
    // for a security other than "none", "tls" and "reality", unsupportedProtocol "Vision with platform TLS" for
    // the Vision flow without REALITY, invalidProfile for a credential that is not a UUID, a port outside
    // 1...65,535 or a REALITY public key ("pbk") that is missing or not 32 bytes of URL-safe base64; the
    // ClientHello profile's own failures.
    // Its socket binds to the physical interface `selection` chooses.
    VLESSStream(const rt::any_io_executor& executor, const PhysicalSelectionPtr& selection,
                const TunnelProfile::Peer& peer, Destination destination, bool datagram, const Options& options = {});

    // A stream over a transport the caller made (not yet started), for relays and tests
    // (GuardError::invalidProfile when empty). The Vision direct switches need a RealityStream transport;
    // `vision` over any other keeps the framing without them.
    VLESSStream(const rt::any_io_executor& executor, AppleStreamPtr transport, const Uuid& identity,
                Destination destination, bool datagram, bool vision);

    // Releasing the stream cancels its transport.
    ~VLESSStream() override;
    VLESSStream(const VLESSStream&) = delete;
    VLESSStream& operator=(const VLESSStream&) = delete;

    // Starts the transport (with its options) and writes the request header with the first payload that
    // `first` gives, at most initialUploadLimit bytes (else invalidProfile; none on a UDP association);
    // returns once the header is written, whatever waitUntilReady says. Busy when started before or closed.
    rt::Awaitable<void> startWith(InitialUpload first, StartOptions options = {}) override;
    // startWith() with the header alone.
    rt::Awaitable<void> start(StartOptions options = {}) override;
    // startWith() with the transport's default options.
    rt::Awaitable<void> start(InitialUpload first) { return startWith(std::move(first)); }
    // One send is one datagram on a UDP association (where end sends nothing). Before the start:
    // "VLESS_NOT_READY"; more than writeWaiterLimit waiting: "VLESS_WRITE_LIMIT".
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;
    // 1 to maximum bytes (1...65,536), or a datagram of at most maximum bytes; ended: nothing more will come.
    // While another receive runs or before the start: "VLESS_READ_STATE". Any failure closes the stream.
    rt::Awaitable<StreamChunk> receive(std::size_t maximum = AppleStream::maximumReceive,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    // Answers the transport's pending start.
    void finish(std::exception_ptr error) override;
    // Synchronous, never blocks, from any thread: pending and later operations fail.
    void cancel() noexcept override;
    rt::Awaitable<Statistics> statistics();

    bool usesReality() const noexcept { return reality_ != nullptr; }
    bool usesVision() const noexcept;

private:
    AppleStreamPtr transport_;
    // The transport again when it is REALITY, for the Vision direct switches; else empty.
    std::shared_ptr<RealityStream> reality_;
    std::shared_ptr<VLESSSession> session_;
};

}  // namespace tovek
