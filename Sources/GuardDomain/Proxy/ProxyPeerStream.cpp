#include "GuardDomain/Proxy/ProxyPeerStream.hpp"

#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"

namespace tovek {
namespace {

AppleStreamPtr open(const rt::any_io_executor& executor, const TunnelProfile::Peer& peer,
                    const Destination& destination, bool datagram, const VLESSOpener& openVLESS) {
    if (peer.isHTTPConnect()) {
        if (datagram) {
            throw GuardError::unsupportedProtocol("HTTP proxy UDP");
        }
        return std::make_shared<HTTPGatewayStream>(executor, peer, destination);
    }
    AppleStreamPtr vless = openVLESS ? openVLESS(executor, peer, destination, datagram)
                                     : std::make_shared<VLESSStream>(executor, peer, destination, datagram);
    if (!vless) {
        throw GuardError::unsupportedProtocol("VLESS stream");
    }
    return vless;
}

}  // namespace

ProxyPeerStream::ProxyPeerStream(AppleStreamPtr stream, bool httpConnect)
    : stream_(std::move(stream)), httpConnect_(httpConnect) {
    if (!stream_) {
        throw GuardError::invalidProfile();
    }
}

ProxyPeerStream::ProxyPeerStream(const rt::any_io_executor& executor, const TunnelProfile::Peer& peer,
                                 const Destination& destination, bool datagram, const VLESSOpener& openVLESS)
    : ProxyPeerStream(open(executor, peer, destination, datagram, openVLESS), peer.isHTTPConnect()) {}

ProxyPeerStream::ProxyPeerStream(std::shared_ptr<HTTPGatewayStream> gateway)
    : ProxyPeerStream(std::move(gateway), true) {}

ProxyPeerStream::ProxyPeerStream(AppleStreamPtr vless) : ProxyPeerStream(std::move(vless), false) {}

rt::Awaitable<void> ProxyPeerStream::start(InitialUpload initialUpload) {
    AppleStreamPtr stream = stream_;
    co_await stream->startWith(std::move(initialUpload));
}

rt::Awaitable<void> ProxyPeerStream::send(Bytes bytes, bool end) {
    AppleStreamPtr stream = stream_;
    co_await stream->send(std::move(bytes), end);
}

rt::Awaitable<StreamChunk> ProxyPeerStream::receive(std::size_t maximum) {
    AppleStreamPtr stream = stream_;
    co_return co_await stream->receive(maximum);
}

void ProxyPeerStream::cancel() noexcept { stream_->cancel(); }

}  // namespace tovek
