#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "NativeCore/DNS/SharedDNSConnections.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The cancel handle of one timed DNS exchange: the resource the exchange uses now (a connection, a stream) is
// attached to it, and its timer or its caller cancels it from any thread. Attaching after the cancel cancels
// the new resource at once; an action runs at most once, outside the lock.
class DNSLease {
    // Locked: every member under lock_.
public:
    using Action = std::function<void()>;

    void attach(Action action);
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock_;
    Action action_;
    bool cancelled_ = false;
};

// The domestic resolvers, from the installation settings, each list in fallback order.
struct DomesticResolvers {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

// The DNS transports of the split DNS. Each call carries one query and returns one answer, byte for byte as the
// resolver sent it; nothing is kept between calls. Domestic resolvers are reached straight over the physical
// interface (never the tunnel, never the line), each query on a new socket whose source port the kernel picks:
// the router learns from domestic answers, so a spoofed answer must not find a fixed port to aim at.
struct SplitDNSExchange {
    // (query, resolver host, use TCP) -> the answer. Safe to run from several tasks at once.
    using Exchange = std::function<rt::Awaitable<Bytes>(Bytes query, std::string host, bool tcp)>;

    static constexpr rt::Duration udpTimeout = std::chrono::seconds(2);
    static constexpr rt::Duration domesticTCPTimeout = std::chrono::seconds(4);
    static constexpr std::size_t tcpReadChunk = 16'384;
    static constexpr std::size_t tcpReadLimit = 131'072;

    // The resolvers of the current physical path (as `selection` has it now): the IPv4 ones when it carries
    // IPv4, then the IPv6 ones when it carries IPv6.
    static std::vector<std::string> domesticServers(const PhysicalSelection& selection,
                                                    const DomesticResolvers& resolvers);

    // Asks every domestic server at once over UDP; the first valid answer wins and the rest are cancelled. When
    // none gives one, asks them over TCP one after the other. Fails with invalidProfile for a malformed query
    // (nothing sent), "DOMESTIC_DNS_UNAVAILABLE" when no server answers validly (or there is none), or the
    // cancellation of the calling task.
    static rt::Awaitable<Bytes> domestic(Bytes query, std::vector<std::string> servers, Exchange exchange);
    // UDP with a 2 s wait and TCP with `tcpTimeout` (4 s; 3 s for the split DNS flow), over the interfaces
    // `selection` chooses.
    static Exchange defaultExchange(PhysicalSelectionPtr selection, rt::Duration tcpTimeout = domesticTCPTimeout);

    // One datagram to host:53 over the physical interface `selection` chooses and the first datagram back, unchecked.
    // Fails with "DNS_TIMEOUT" after 2 s (or when the flow was cancelled under it), the flow's error, or the
    // cancellation of the calling task.
    static rt::Awaitable<Bytes> udp(PhysicalSelectionPtr selection, Bytes query, std::string host);
    // DNS over TCP (RFC 1035 framing) to host:port over the physical interface: the first message back,
    // without its length. Fails with invalidProfile for a malformed query or an answer to another question,
    // "DNS_RESPONSE" when the stream ends or brings 131,072 bytes without a message, the decoder's codes,
    // "DNS_TIMEOUT" after `timeout`, the connection's errors, or the cancellation of the calling task. Neither
    // the TC bit nor the RCODE is judged here.
    static rt::Awaitable<Bytes> tcp(PhysicalSelectionPtr selection, Bytes query, std::string host, std::uint16_t port,
                                    rt::Duration timeout);

    // How one query travels through the line; the session and profile are the caller's, used, never closed.
    struct Line {
        const TunnelProfile* profile = nullptr;
        HysteriaSessionPtr hysteria;
        // Counts the DNS bytes of the process that asked (through the line only).
        std::shared_ptr<ProcessTrafficCounter> processTraffic;
        // Makes the VLESS stream of a line (the default: as its options say); the fixture trust goes here.
        VLESSOpener openVLESS;
        // The host's selection the default line streams bind to.
        PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
    };

    // DNS over TCP to host:port through the line: a stream of the Hysteria 2 session when there is one (its
    // response header stripped), else a proxy peer stream (VLESS or HTTP CONNECT) of the profile's peer to
    // the host as a name. Failures as tcp(); GuardError.invalidProfile with neither a session nor a profile.
    static rt::Awaitable<Bytes> run(Bytes query, Line line, std::string host, std::uint16_t port, rt::Duration timeout);
    // DNS over TCP on the line's shared connections to the proxied resolver: the answer as run() gives it and
    // counts it, within `timeout` ("DNS_TIMEOUT"); the other failures are the connections' (SharedDNSConnections).
    static rt::Awaitable<Bytes> runShared(Bytes query, std::shared_ptr<SharedDNSConnections> connections,
                                          std::shared_ptr<ProcessTrafficCounter> processTraffic, rt::Duration timeout);
    // One datagram to `resolver`:53 through the line: a UDP flow of the Hysteria 2 session when there is one,
    // else a VLESS datagram stream (needs `line.profile`). The first datagram back is judged: its question
    // equal and TC clear, else "DNS_RESPONSE". Fails with "DNS_TIMEOUT" after `timeout`, the line's errors
    // unchanged, or the calling task's cancellation.
    static rt::Awaitable<Bytes> proxyUDP(Bytes query, Line line, std::string resolver, rt::Duration timeout);

    // A domestic answer to `question`: its question equal (id, exact name, type, class), TC clear, RCODE 0 or 3.
    static bool validDomestic(ByteView answer, const SplitDNS::Question& question);
};

// Until when the DNS queries of one engine skip UDP through the line: set 60 s ahead when UDP failed and TCP
// then brought a real answer (RCODE 0 or 3). Its clock is the monotonic one (uptime): a step of the wall clock
// neither prolongs nor ends the back-off. Thread-safe.
class ProxyDNSPreference {
    // Locked: every member under lock_.
public:
    using Clock = std::function<double()>;
    static constexpr double backOffSeconds = 60;

    // The default clock: monotonic seconds of the system.
    ProxyDNSPreference();
    explicit ProxyDNSPreference(Clock clock) : clock_(std::move(clock)) {}

    // Whether UDP is to be tried now: the clock has reached the back-off's end.
    bool udpDue() const;
    // UDP failed and TCP answered for real: skip UDP for the next 60 s.
    void backOff();
    double retryUDPAt() const;

private:
    const Clock clock_;
    mutable std::mutex lock_;
    double retryUDPAt_ = 0;
};

// How a proxied query chooses between UDP and TCP through the line, and checks what comes back.
struct ProxyDNSFallback {
    using Attempt = std::function<rt::Awaitable<Bytes>()>;

    // UDP when allowed and not backed off, falling back to TCP on any failure but a cancellation or an
    // authentication failure with the line (those fail the query); TCP only otherwise. Each answer must answer
    // the query's question with TC clear ("DNS_RESPONSE" otherwise). A fallback whose TCP answer has RCODE 0 or
    // 3 starts the 60 s back-off; `onFallback` runs at each fallback.
    static rt::Awaitable<Bytes> answer(Bytes query, bool udpAllowed, std::shared_ptr<ProxyDNSPreference> preference,
                                       std::function<void()> onFallback, Attempt udp, Attempt tcp);
    // Throws "DNS_RESPONSE" (or the parser's error) unless `answer` answers `question` with TC clear.
    static void check(ByteView answer, const SplitDNS::Question& question);
};

// The exchange every split DNS flow of an engine resolves its queries with: a domestic query through the domestic
// resolvers (3 s per TCP attempt, not metered), any other through the line: DNS over HTTPS through the gateway of
// an "http-connect" line (8 s); with `connections` (a line without a Hysteria 2 session) DNS over TCP on those
// shared connections (6 s), no UDP tried: a datagram through such a line is a line connection of its own, the
// handshake the shared connections save; else UDP through the line (2 s) with the TCP fallback (6 s) to the
// proxied resolver. Safe from any number of query tasks at once.
struct SplitDNSDefaultExchange {
    // The engine's shared Hysteria 2 session, borrowed per query (a "hysteria2" line only).
    using BorrowHysteria = std::function<rt::Awaitable<HysteriaSessionPtr>()>;

    static constexpr rt::Duration domesticTCPTimeout = std::chrono::seconds(3);
    static constexpr rt::Duration proxiedUDPTimeout = std::chrono::seconds(2);
    static constexpr rt::Duration proxiedTCPTimeout = std::chrono::seconds(6);
    static constexpr double gatewayTimeoutSeconds = 8;

    TunnelProfile profile;
    DomesticResolvers domesticResolvers;
    std::string proxiedResolverAddress;
    HysteriaSessionPtr hysteria;
    BorrowHysteria borrowHysteria;
    std::shared_ptr<ProxyDNSPreference> preference;
    std::shared_ptr<TransitRecorder> diagnostics;
    std::shared_ptr<ProcessTrafficCounter> processTraffic;
    std::function<void(std::int64_t)> readObserver;
    VLESSOpener openVLESS;
    TemporaryGatewayHTTP::Options gateway;
    // The host's selection the domestic questions and the default line streams bind to.
    PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
    // The engine's connections to the proxied resolver through a VLESS line; none on other lines.
    std::shared_ptr<SharedDNSConnections> connections;

    rt::Awaitable<Bytes> operator()(Bytes query, bool domestic) const;
};

}  // namespace tovek
