#include "GuardDomain/Proxy/ProxyPeerStream.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"

namespace tovek {

AppleStreamPtr ProxyPeerStream::make(const rt::any_io_executor& executor, const PhysicalSelectionPtr& selection,
                                     const TunnelProfile::Peer& peer, const Destination& destination, bool datagram,
                                     const VLESSOpener& openVLESS) {
    if (peer.isHTTPConnect()) {
        if (datagram) {
            throw GuardError::unsupportedProtocol("HTTP proxy UDP");
        }
        return std::make_shared<HTTPGatewayStream>(executor, selection, peer, destination);
    }
    AppleStreamPtr vless = openVLESS ? openVLESS(executor, peer, destination, datagram)
                                     : std::make_shared<VLESSStream>(executor, selection, peer, destination, datagram);
    if (!vless) {
        throw GuardError::unsupportedProtocol("VLESS stream");
    }
    return vless;
}

}  // namespace tovek
