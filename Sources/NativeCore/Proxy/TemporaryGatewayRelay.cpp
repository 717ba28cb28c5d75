/*
 * Builds and tears down a loopback proxy whose every connection goes to one fixed gateway through
 * a front line. open checks the pair, creates an engine only for a Hysteria 2 front, wires the
 * proxy's session callback to that engine or to a refusal, and starts the engine before the proxy.
 * The relay object is made only once these starts have succeeded. A failed open and a later stop
 * both close the proxy first, then the engine.
 */
#include "NativeCore/Proxy/TemporaryGatewayRelay.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {

namespace {

// Stops what open built before the proxy listened; a plain function, so that no coroutine frame holds it.
rt::Awaitable<void> stopProxy(const std::shared_ptr<NativeLocalHTTPProxy>& proxy) {
    // The listener goes first so that no new connection is accepted after the reset; nothing is
    // awaited between the two.
    auto stop = [proxy]() -> rt::Awaitable<void> {
        proxy->stopListener();
        proxy->resetConnections();
        co_return;
    };
    co_await proxy->onProxy(std::move(stop));
}

}  // namespace

ProxyAuthority NativeTemporaryGatewayRelay::gatewayAuthority(const TunnelProfile& front,
                                                             const TunnelProfile::Peer& gateway,
                                                             const std::string& gatewayHost) {
    if (front.peer.isHTTPConnect() || !gateway.isHTTPConnect()) throw GuardError::invalidProfile();
    if (!PinnedPeers::numeric(gateway.host) && gateway.host != gatewayHost) throw GuardError::invalidProfile();
    // Going through text lets parse apply its port range and host checks: host "::1" with port
    // 8080 becomes "[::1]:8080" and comes back without brackets.
    return ProxyAuthority::parse(platform::net::bracketedHost(gateway.host) + ":" + std::to_string(gateway.port));
}

NativeTemporaryGatewayRelay::NativeTemporaryGatewayRelay(TunnelProfile front, std::uint16_t port,
                                                         std::shared_ptr<NativeLocalHTTPProxy> proxy,
                                                         std::shared_ptr<NativeTunnelEngine> transport)
    : front_(std::move(front)), port_(port), proxy_(std::move(proxy)), transport_(std::move(transport)) {}

rt::Awaitable<std::shared_ptr<NativeTemporaryGatewayRelay>> NativeTemporaryGatewayRelay::open(
    rt::any_io_executor executor, TunnelProfile front, TunnelProfile::Peer gateway, std::optional<ChinaRules> rules,
    Services services) {
    // Checked before anything is built, so a refusal here leaves nothing to close.
    const ProxyAuthority authority = gatewayAuthority(front, gateway, services.gatewayHost);

    std::shared_ptr<NativeTunnelEngine> engine;
    if (front.peer.isHysteria2()) {
        EngineRequest request;
        request.profile = front;
        request.rules = std::move(rules);
        request.emit = [](ByteView) {};  // never given packets, so it has none to send
        request.failure = [] {};
        // The engine takes the fixture's anchor itself for a front named as the fixture.
        engine = NativeTunnelEngine::create(executor, std::move(request), std::move(services.engine));
    }

    LocalHTTPProxy::Options options;
    options.fixedGateway = gateway;
    options.fixedGateway->host = authority.host;
    options.fixedGateway->port = authority.port;
    if (engine) {
        // The proxy keeps this callback, so a strong pointer would tie the engine's life to the
        // proxy's. Once the engine is gone, a connection asking for a session gets a cancellation.
        std::weak_ptr<NativeTunnelEngine> weak = engine;
        options.hysteriaSession = [weak](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
            auto transport = weak.lock();
            if (!transport) throw rt::CancellationError{};
            co_return co_await transport->businessHysteriaSession();
        };
    } else {
        // The unreachable co_return makes this lambda a coroutine, so the error comes out when the
        // result is awaited, not at the call.
        options.hysteriaSession = [](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
            throw GuardError::invalidProfile();
            co_return nullptr;
        };
    }
    options.profile = [front]() -> rt::Awaitable<TunnelProfile> { co_return front; };
    auto proxy = std::make_shared<NativeLocalHTTPProxy>(executor, std::move(options), std::move(services.proxy));

    // A catch block cannot co_await, so the error is kept and the cleanup runs after the block.
    std::exception_ptr failure;
    std::uint16_t port = 0;
    try {
        // The engine's tick must run, or sessions it replaces are never closed; the session itself opens with
        // the first relayed connection.
        if (engine) co_await engine->startForBusiness();
        port = co_await proxy->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await stopProxy(proxy);
        if (engine) co_await engine->stop();
        std::rethrow_exception(failure);
    }
    co_return std::make_shared<NativeTemporaryGatewayRelay>(std::move(front), port, std::move(proxy),
                                                            std::move(engine));
}

RelayFactory NativeTemporaryGatewayRelay::factory(Services services) {
    // The coroutine reads the services from the closure, which must therefore live until open has
    // taken its copy; the captured ones stay intact for later relays.
    return [services](TunnelProfile front, TunnelProfile::Peer gateway,
                      std::optional<ChinaRules> rules) -> rt::Awaitable<std::shared_ptr<TemporaryGatewayRelay>> {
        rt::any_io_executor executor = co_await boost::asio::this_coro::executor;
        // The caller's strand is its own: the relay's proxy and engine take strands of their own beside it.
        if (const auto* strand = executor.target<rt::Actor::Strand>()) executor = strand->get_inner_executor();
        co_return co_await open(executor, std::move(front), std::move(gateway), std::move(rules), services);
    };
}

rt::Awaitable<void> NativeTemporaryGatewayRelay::stop() {
    // The proxy closes first, so that relayed connections are reset before the engine whose
    // session carries them stops.
    co_await stopProxy(proxy_);
    if (transport_) co_await transport_->stop();
}

}  // namespace tovek
