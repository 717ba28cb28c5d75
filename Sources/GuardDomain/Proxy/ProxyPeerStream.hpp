#pragma once

// The one stream every proxied TCP flow that does not go over Hysteria 2 travels on: the core's
// per-flow relays and DNS over TCP through the line, the local HTTP proxy and the line probes
// all use these four operations and never look at which kind of line is behind them. A VLESS
// line carries the flow in a VLESSStream; an "http-connect" line (a temporary IP exit) in an
// HTTPGatewayStream. Both are AppleStreams; this picks one for the line and keeps the flow's
// four operations.
//
// Copies share the same underlying stream.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// Makes the VLESS stream for a peer that is not "http-connect" (Hysteria 2 lines have their own
// session and never come here); it connects nothing. Throws what the VLESS stream's creation throws.
using VLESSOpener = std::function<AppleStreamPtr(const rt::any_io_executor& executor, const TunnelProfile::Peer& peer,
                                                 const Destination& destination, bool datagram)>;

class ProxyPeerStream {
public:
    // The stream for one flow to `destination` over `peer`, not yet connected. "http-connect":
    // a UDP flow (`datagram`) is GuardError::unsupportedProtocol("HTTP proxy UDP"), else an
    // HTTPGatewayStream (with its refusals). Any other protocol goes to `openVLESS`, by default the
    // VLESS stream over REALITY, TLS or plain TCP as the line's options say.
    ProxyPeerStream(const rt::any_io_executor& executor, const TunnelProfile::Peer& peer,
                    const Destination& destination, bool datagram, const VLESSOpener& openVLESS = {});
    // Over a stream the caller made (GuardError::invalidProfile when empty).
    explicit ProxyPeerStream(std::shared_ptr<HTTPGatewayStream> gateway);
    explicit ProxyPeerStream(AppleStreamPtr vless);

    // Connects and, once the line carries the flow, sends the first upload if there is one (the
    // VLESS stream puts it into its header; the gateway writes it after the CONNECT response,
    // without ending the stream). A failure cancels the stream.
    rt::Awaitable<void> start(InitialUpload initialUpload = {});
    // `end` closes the sending side after the bytes.
    rt::Awaitable<void> send(Bytes bytes, bool end = false);
    // 1 to `maximum` bytes, or the end (bytes may then be empty).
    rt::Awaitable<StreamChunk> receive(std::size_t maximum);
    // Makes a pending start and every pending and later operation fail; never waits, any thread.
    void cancel() noexcept;

    bool isHTTPConnect() const noexcept { return httpConnect_; }
    const AppleStreamPtr& stream() const noexcept { return stream_; }

private:
    ProxyPeerStream(AppleStreamPtr stream, bool httpConnect);

    AppleStreamPtr stream_;
    bool httpConnect_ = false;
};

}  // namespace tovek
