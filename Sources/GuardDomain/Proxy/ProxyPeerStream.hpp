#pragma once

// The maker of the stream every proxied TCP flow that does not go over Hysteria 2 travels on: the core's
// per-flow relays and DNS over TCP through the line, the local HTTP proxy and the line probes hold what it
// makes as an AppleStream and never look at which kind of line is behind it. A VLESS line carries the flow
// in a VLESSStream; an "http-connect" line (a temporary IP exit) in an HTTPGatewayStream.

#include <functional>

#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// Makes the VLESS stream for a peer that is not "http-connect" (Hysteria 2 lines have their own
// session and never come here); it connects nothing. Throws what the VLESS stream's creation throws.
using VLESSOpener = std::function<AppleStreamPtr(const rt::any_io_executor& executor, const TunnelProfile::Peer& peer,
                                                 const Destination& destination, bool datagram)>;

struct ProxyPeerStream {
    // The stream for one flow to `destination` over `peer`, not yet connected; its owner starts it
    // with startWith() (the VLESS stream puts the first upload into its header, the gateway writes it
    // after the CONNECT response). "http-connect": a UDP flow (`datagram`) is
    // GuardError::unsupportedProtocol("HTTP proxy UDP"), else an HTTPGatewayStream (with its refusals).
    // Any other protocol goes to `openVLESS`, by default the VLESS stream over REALITY, TLS or plain TCP
    // as the line's options say; an opener that makes nothing is
    // GuardError::unsupportedProtocol("VLESS stream"). The gateway's and the default VLESS stream's sockets bind
    // to the interface `selection` chooses.
    static AppleStreamPtr make(const rt::any_io_executor& executor, const PhysicalSelectionPtr& selection,
                               const TunnelProfile::Peer& peer, const Destination& destination, bool datagram,
                               const VLESSOpener& openVLESS = {});
};

}  // namespace tovek
