#pragma once

// The relay of a temporary exit: a loopback proxy (NativeLocalHTTPProxy with a fixed gateway) that carries every
// connection, unparsed, to the exit's HTTP CONNECT gateway through the running line in front of it. The core host
// then reaches the exit's peer at the relay's port instead of the gateway's own address, so the exit's
// credentials never cross the physical network in clear.
//
// A Hysteria 2 front gets a packet engine of its own, only to hold the shared session the relayed streams run on.
// The engine is started for business (no session at start, the first relayed connection opens it) so its tick
// runs: sessions replaced after a slow re-authentication are closed once drained instead of living as long as
// the relay. Other fronts are dialled by the proxy itself, one stream per connection.
//
// The relay's only client is the core itself, so only root's sockets are served.
//
//     auto relay = co_await NativeTemporaryGatewayRelay::open(executor, front, gateway, rules);
//     profile.throughLocalGateway(relay->port());
//     co_await relay->stop();

#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/LocalHTTPProxyRequest.hpp"
#include "NativeCore/Services/CoreServices.hpp"

namespace tovek {

class NativeTemporaryGatewayRelay final : public TemporaryGatewayRelay {
public:
    // What the relay is built with: the program passes its context's gateway host and fixture trust; the other
    // defaults are the real ones.
    struct Services {
        // The front engine's (a Hysteria 2 front's) settings. Without a trust anchor, a front whose server name is
        // the local fixture's trusts the certificate in its fixture trust (the host's); the proxy's likewise.
        EngineSettings engine;
        // The relay proxy's streams: the VLESS opener of a test line, the owner lookup.
        NativeLocalHTTPProxy::Services proxy;
        // The gateway host name accepted besides numeric addresses: the host context's temporaryGatewayHost.
        std::string gatewayHost{temporaryGatewayHost};
    };

    // The gateway's authority, "[v6]:port" for an IPv6 literal. GuardError.invalidProfile for a front that is
    // "http-connect", a gateway that is not, a gateway host that is neither numeric nor `gatewayHost`, or a port
    // outside 1 to 65,535.
    static ProxyAuthority gatewayAuthority(const TunnelProfile& front, const TunnelProfile::Peer& gateway,
                                           const std::string& gatewayHost);

    // Checks the pair, builds the front's engine (Hysteria 2 only) and starts the proxy; on any failure what was
    // built is closed again and the error comes back.
    static rt::Awaitable<std::shared_ptr<NativeTemporaryGatewayRelay>> open(rt::any_io_executor executor,
                                                                            TunnelProfile front,
                                                                            TunnelProfile::Peer gateway,
                                                                            std::optional<ChinaRules> rules,
                                                                            Services services);
    // The core host's relay factory: relays with `services` on the executor of the task that opens them (the
    // core host's).
    static RelayFactory factory(Services services);
    static RelayFactory factory() { return factory(Services()); }

    NativeTemporaryGatewayRelay(TunnelProfile front, std::uint16_t port, std::shared_ptr<NativeLocalHTTPProxy> proxy,
                                std::shared_ptr<NativeTunnelEngine> transport);

    const TunnelProfile& front() const override { return front_; }
    std::uint16_t port() const override { return port_; }
    rt::Awaitable<void> stop() override;

    const std::shared_ptr<NativeLocalHTTPProxy>& proxy() const noexcept { return proxy_; }
    // The Hysteria 2 front's engine; none for other fronts.
    const std::shared_ptr<NativeTunnelEngine>& transport() const noexcept { return transport_; }

private:
    const TunnelProfile front_;
    const std::uint16_t port_;
    std::shared_ptr<NativeLocalHTTPProxy> proxy_;
    std::shared_ptr<NativeTunnelEngine> transport_;
};

}  // namespace tovek
