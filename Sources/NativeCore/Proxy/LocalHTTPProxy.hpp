#pragma once

// The core's loopback HTTP proxy: a listener on 127.0.0.1 (a port the kernel picks) whose every connection
// becomes one upstream byte stream, direct over the physical interface for destinations the China rules match,
// else through the running line (the engine's shared Hysteria 2 session, or a VLESS or HTTP CONNECT stream of
// its own). With a fixed gateway it is the temporary exit's relay: nothing is parsed and every connection goes
// to the gateway through the line.
//
// Only the session's user and root are served: a connection whose client socket another user owns (or that is
// gone before its owner is known) is closed before a byte is read or written, and counted nowhere.
//
// A connection fails as idle only when no byte has moved either way for `idleTimeout`: a download the client
// listens to in silence, or an upload to a silent server, lives as long as bytes flow.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "NativeCore/Proxy/DomesticHostLookup.hpp"
#include "NativeCore/Proxy/LocalHTTPProxyRequest.hpp"
#include "NativeCore/Services/CoreServices.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/OneShot.hpp"

namespace tovek {

class ExitAddressFamily;
class ProcessTrafficCounter;
class ProxyBusinessRequest;

class NativeLocalHTTPProxy final : public LocalHTTPProxy, public std::enable_shared_from_this<NativeLocalHTTPProxy> {
public:
    static constexpr std::size_t maximumConnections = 512;
    static constexpr std::size_t maximumCachedAnswers = 256;
    static constexpr std::size_t maximumLookups = 128;
    static constexpr double maximumCacheSeconds = 60;
    static constexpr rt::Duration headReadTimeout = std::chrono::seconds(10);
    static constexpr rt::Duration idleTimeout = std::chrono::seconds(120);
    static constexpr rt::Duration dialStagger = std::chrono::milliseconds(250);
    static constexpr std::size_t headReadPiece = 16'384;

    // The uid owning the client socket 127.0.0.1:clientPort -> 127.0.0.1:proxyPort; none when there is none.
    using OwnerLookup = std::function<std::optional<std::uint32_t>(std::uint16_t clientPort, std::uint16_t proxyPort)>;
    // A started direct TCP stream to an address text and port over the physical interface.
    using DirectDial = std::function<rt::Awaitable<AppleStreamPtr>(std::string address, std::uint16_t port)>;

    // What the core host does not pass: the defaults are the real ones.
    struct Services {
        // The domestic DNS exchange of direct lookups; default: the domestic resolvers below, over UDP and TCP.
        DomesticHostLookup::Exchange exchange;
        DomesticResolvers domesticResolvers = EngineSettings{}.domesticResolvers;
        // The VLESS streams of line upstreams; default: the line's VLESS stream, which trusts the certificate
        // installed in `fixtureTrust` (the host's) for a line whose server name is the fixture's.
        VLESSOpener openVLESS;
        std::shared_ptr<const LocalFixtureTrust> fixtureTrust;
        // The public resolvers its exit family probes and its witness names (the host context's); default: the
        // shipped ones.
        PublicResolvers publicResolvers;
        // The host's physical interface selection its direct dials, domestic lookups, exit family probes and
        // default line streams bind to.
        PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
        // Default: the kernel's socket diagnostics.
        OwnerLookup owner;
        // Default: TcpStream::physical started ready, failing at once when unreachable.
        DirectDial dial;
    };

    NativeLocalHTTPProxy(const rt::any_io_executor& executor, Options options, Services services);
    NativeLocalHTTPProxy(const rt::any_io_executor& executor, Options options)
        : NativeLocalHTTPProxy(executor, std::move(options), Services()) {}
    ~NativeLocalHTTPProxy() override;

    // The factory the core host takes.
    static ProxyFactory factory(Services services);
    static ProxyFactory factory() { return factory(Services()); }

    rt::Awaitable<std::uint16_t> start() override;
    rt::Awaitable<void> retireProxyFlows() override;

    TransitRecorder& counts() override { return counts_; }
    std::size_t connectionCount() const override { return connections_.size(); }
    std::uint16_t diagnosticListenerPort() const override;
    void physicalPathChanged() override;
    void resetConnections() override;
    void stopListener() override;

    // On its strand: the ids of the connections that go through the line, and the cached direct answers.
    std::size_t proxiedCount() const { return proxiedIDs_.size(); }
    std::size_t cachedAnswerCount() const { return directCache_.size(); }

private:
    struct Listener;
    struct Relay;
    struct LookupKey {
        std::string host;
        std::uint16_t type = 0;
        friend auto operator<=>(const LookupKey&, const LookupKey&) = default;
    };
    struct Cached {
        DomesticHostLookup::Answer answer;
        rt::Instant expires;
    };
    using Delivery = rt::OneShot<DomesticHostLookup::Answer>;
    struct Lookup {
        Uuid id;
        rt::Task<void> task;
        std::map<Uuid, Delivery> waiters;
    };

    void accept(int fd, std::uint16_t clientPort);
    void finished(const Uuid& id);
    rt::Awaitable<void> serve(AppleStreamPtr client, Uuid id, std::uint16_t clientPort);
    rt::Awaitable<ProxyRequest> parseRequest(AppleStream& client);
    // A connection that ended in failure: counted, and an authentication failure of the line noted.
    void startFailed(const Uuid& id, const std::exception_ptr& error);
    // The witness's recorder of a self-check probe's socket; none for any other target or outside a round.
    std::optional<std::function<void()>> witnessRecorder(const ProxyAuthority& target, std::uint16_t clientPort) const;
    // The 502 reply (none for a relay), then the client closed.
    rt::Awaitable<void> refuse(AppleStreamPtr client);
    // The upstream of one connection, started, and whether it goes through the line.
    struct Upstream {
        AppleStreamPtr stream;
        bool proxied = false;
    };
    rt::Awaitable<Upstream> upstream(const ProxyAuthority& target, const Uuid& id,
                                     std::shared_ptr<ProxyBusinessRequest> request);
    rt::Awaitable<AppleStreamPtr> directStream(ProxyAuthority target);
    rt::Awaitable<std::vector<std::string>> addresses(LookupKey key);
    void finish(const LookupKey& key, const Uuid& id, std::exception_ptr error,
                std::optional<DomesticHostLookup::Answer> answer);
    static rt::Awaitable<AppleStreamPtr> connect(DirectDial dial, std::vector<std::string> hosts, std::uint16_t port);
    bool served(std::uint16_t clientPort) const;

    const Options options_;
    Services services_;
    TransitRecorder counts_;
    std::shared_ptr<Listener> listener_;
    std::uint16_t port_ = 0;
    std::set<Uuid> proxiedIDs_;
    std::map<Uuid, AppleStreamPtr> connections_;
    std::map<Uuid, rt::Task<void>> tasks_;
    std::map<LookupKey, Cached> directCache_;
    std::map<LookupKey, Lookup> directLookups_;
    std::shared_ptr<ExitAddressFamily> exitFamily_;
    Uuid pathEpoch_;
};

}  // namespace tovek
