#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/IPReassembler.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Routing/SplitRouter.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "NativeCore/DNS/ProxyDNSFallback.hpp"
#include "NativeCore/DNS/SplitDNSFlow.hpp"
#include "NativeCore/Engine/DNSWaitingRoom.hpp"
#include "NativeCore/Engine/NativeFlow.hpp"
#include "NativeCore/Engine/SharedHysteriaSession.hpp"
#include "NativeCore/Services/CoreServices.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The key of the engine's flow tables: the five-tuple of packets coming from the Mac, directional and never
// normalised, so a flow is always looked up with the key of its application's packets; TCP and UDP between the
// same ends are distinct flows. The addresses live in fixed arrays with a length, so building a key and looking
// it up allocate nothing.
struct FlowKey {
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    std::uint8_t addressLength = 0;  // 4 or 16
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint8_t proto = 0;

    // From a parsed packet: its addresses and protocol, and the ports in the first four transport bytes. Throws
    // GuardError.invalidProfile when the payload is shorter than that.
    explicit FlowKey(const IPPacket& packet);
    FlowKey() = default;

    ByteView sourceAddress() const noexcept { return ByteView(source.data(), addressLength); }
    ByteView destinationAddress() const noexcept { return ByteView(destination.data(), addressLength); }

    friend bool operator==(const FlowKey& a, const FlowKey& b) noexcept {
        return a.addressLength == b.addressLength && a.sourcePort == b.sourcePort &&
               a.destinationPort == b.destinationPort && a.proto == b.proto &&
               std::memcmp(a.source.data(), b.source.data(), a.addressLength) == 0 &&
               std::memcmp(a.destination.data(), b.destination.data(), a.addressLength) == 0;
    }

    // Combines the five fields in field order. The tables hold at most a few hundred keys of the Mac's own
    // connections, which no remote party chooses, so a fast mix suffices.
    struct Hash {
        std::size_t operator()(const FlowKey& key) const noexcept;
    };
};

// What an engine takes besides its line: the installation's resolvers for the split DNS, the public resolvers
// its exit family probes and its witness names (the host context's), the host's physical interface selection
// every connection it opens over the physical network binds to, and the makers of the connections it opens
// (the defaults are the real ones). A line whose server name is the reserved fixture host
// gets the certificate installed in `fixtureTrust` (the host's) as the extra anchor of its streams: in
// hysteriaTrustAnchor and, unless an opener is given, in the VLESS streams' options.
struct EngineSettings {
    DomesticResolvers domesticResolvers{{"223.5.5.5", "119.29.29.29"}, {"2400:3200::1", "2400:3200:baba::1"}};
    std::string proxiedResolverAddress = "8.8.8.8";
    TemporaryGatewayHTTP::Options gateway;
    PublicResolvers publicResolvers;
    PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
    VLESSOpener openVLESS;
    std::optional<Bytes> hysteriaTrustAnchor;
    std::shared_ptr<const LocalFixtureTrust> fixtureTrust;
    FlowServices::DirectTCP directTCP;
    FlowServices::DirectUDP directUDP;
    // Returns the heap the flows freed to the system once they are all gone (glibc's malloc_trim when empty).
    std::function<void()> giveBackMemory;
    // The bytes all flows' queued upload and UDP packets may hold together (PacketQueueBudget's).
    std::int64_t queueBudget = PacketQueueBudget::engineLimit;
};

// The core's user-space packet engine for one line. It takes the IP packets the core host reads from the utun,
// reassembles and checks them, hands each to the flow of its key or admits a new flow within fixed limits (512
// relayed TCP, 128 relayed UDP and 64 DNS flows), and answers what it refuses with a TCP reset or an ICMP port
// unreachable. A lookup beyond the 64 DNS flows waits for one to end (DNSWaitingRoom) and is refused only when
// the waiting room is full. Relayed flows go direct or through the line as the router says (every flow through the line
// without rules); flows to port 53 are answered by the split DNS. Every packet toward the utun leaves through
// the creator's `emit`, synchronously and in order, from the engine's strand.
//
// One strand holds everything of the data path: the engine, its flows, their mailboxes and tasks, the DNS
// flows and the shared Hysteria 2 session's bookkeeping. Line streams keep strands of their own under the same
// executor. The tick (every 0.1 s of the continuous clock, armed by start()) watches the shared session, closes
// drained ones, ends idle flows and runs the TCP timers. Idleness is measured on the continuous clock, so sleep
// counts as idle and a step of the wall clock does nothing. An established TCP connection, which both ends may
// still hold without a word for hours (ssh, database pools, IMAP IDLE), lives 7,440 s idle as RFC 5382 asks of
// a NAT; only while the TCP table is over its pressure mark (three quarters of its limit) are the established
// ones idle for more than 120 s reset, the idlest first, until it is back at the mark. Every other TCP flow and
// every DNS flow ends after 120 s, a UDP flow after 30 s.
//
//     auto engine = NativeTunnelEngine::create(executor, std::move(request), settings);
//     co_await engine->start();
//     co_await engine->input(std::move(packets));   // a batch read from the utun, admitted in order
//     co_await engine->stop();
class NativeTunnelEngine final : public RecoveryEngine,
                                 public rt::Actor,
                                 public std::enable_shared_from_this<NativeTunnelEngine> {
    // Actor: its state, its flows and their mailboxes' consumers only on its strand.
public:
    static constexpr std::size_t tcpLimit = 512;
    static constexpr std::size_t udpLimit = 128;
    static constexpr std::size_t dnsLimit = 64;
    // How many flows may be connecting their upstream at once. A permit is held for the whole dial of one flow
    // (acquire, start, release exactly once), not for the flow's life; the others wait first in first out.
    static constexpr std::int64_t connectingLimit = 32;
    // The most packets a reader hands over in one batch.
    static constexpr std::size_t maximumBatch = 64;
    // A TCP flow that is not established, and an established one while the table is over its pressure mark.
    static constexpr double tcpIdleSeconds = 120;
    // RFC 5382's least established-connection idle time-out: 2 hours 4 minutes.
    static constexpr double establishedIdleSeconds = 7'440;
    static constexpr std::size_t tcpPressureMark = tcpLimit * 3 / 4;
    static constexpr double udpIdleSeconds = 30;
    static constexpr double reclaimIdleSeconds = 30;
    static constexpr rt::Duration tickPeriod = std::chrono::milliseconds(100);
    // How long the flow tables stay empty, after holding flows, before the engine gives their memory back.
    static constexpr double giveBackSeconds = 3;

    // Throws what NativeCapabilities::validate throws, GuardError.invalidProfile for a peer port outside 0 …
    // 65,535 or an MTU outside 1,280 … 9,000, and GuardError.missingRules for a "rules" line without rules.
    static std::shared_ptr<NativeTunnelEngine> create(const rt::any_io_executor& executor, EngineRequest request,
                                                      EngineSettings settings = {});
    // The core host's engine factory: engines on `executor` with `settings`.
    static EngineFactory factory(rt::any_io_executor executor, EngineSettings settings);

    // ---- RecoveryEngine ----
    rt::Awaitable<void> input(Bytes packet) override;
    rt::Awaitable<void> input(std::vector<Bytes> packets) override;
    // Each packet's place takes an empty buffer of the strand's pool (room for headroom + MTU bytes); empty
    // buffers (a reader's unused ones) are no packets and come back as they went.
    rt::Awaitable<std::vector<Bytes>> inputBatch(std::vector<Bytes> packets) override;
    rt::Awaitable<void> start() override;
    rt::Awaitable<std::vector<Bytes>> resetPackets() override;
    // The shared connections to the proxied resolver are ended, their queries in flight asked again over the new
    // path.
    rt::Awaitable<void> physicalPathChanged() override;
    rt::Awaitable<void> stop() override;
    // Expires once every flow of the engine, and every task still holding one, has ended. stop() cancels them;
    // their tasks finish on the strand after it returns, so whoever ends the runtime next waits for this.
    std::weak_ptr<const void> flowsInUse() const noexcept { return services_; }
    std::shared_ptr<DiagnosticWitness> witness() const override { return witness_; }

    rt::Awaitable<void> startForBusiness() override;
    rt::Awaitable<HysteriaSessionPtr> businessHysteriaSession() override;
    rt::Awaitable<HysteriaSessionPtr> proxyHysteriaSession() override;
    rt::Awaitable<void> adoptVerified(HysteriaSessionPtr session) override;
    rt::Awaitable<std::optional<TransitSnapshot>> trafficSnapshot() override;
    const std::shared_ptr<TransitRecorder>& diagnostics() const noexcept { return diagnostics_; }

    // One housekeeping pass, as the timer runs it (tests drive it on a manual clock).
    rt::Awaitable<void> tickNow();
    struct Counts {
        std::size_t tcp = 0;
        std::size_t udp = 0;
        std::size_t dns = 0;
        std::size_t ready = 0;  // relayed flows whose upstream is connected
        bool stopped = false;
    };
    rt::Awaitable<Counts> counts();

private:
    struct Private {};

public:
    NativeTunnelEngine(Private, const rt::any_io_executor& executor, EngineRequest request, EngineSettings settings);

private:
    using FlowTable = std::unordered_map<FlowKey, std::shared_ptr<NativeFlow>, FlowKey::Hash>;
    using DNSTable = std::unordered_map<FlowKey, std::shared_ptr<SplitDNSFlow>, FlowKey::Hash>;
    enum class Kind { tcp, udp, dns };

    // Admission, on the strand.
    rt::Awaitable<void> admitOnStrand(Bytes packet);
    rt::Awaitable<void> admitBatchOnStrand(std::vector<Bytes> packets);
    rt::Awaitable<std::vector<Bytes>> exchangeBatchOnStrand(std::vector<Bytes> packets);
    // With `lend`, empty buffers are no packets, and each packet's place takes an empty buffer of the pool.
    void admitBatch(std::vector<Bytes>& packets, bool lend);
    void admit(Bytes packet);
    // Steps 8 and 9: true when an existing flow took the packet (or it ended there).
    bool deliverToExisting(const FlowKey& key, IPPacket& packet, bool& consumed);
    void reject(const IPPacket& packet);
    bool atLimit(Kind kind) const noexcept;
    void createDNSFlow(const FlowKey& key, IPPacket packet);
    void createRelayedFlow(const FlowKey& key, IPPacket packet, bool direct);
    static rt::Awaitable<void> startFlow(std::shared_ptr<NativeTunnelEngine> engine, std::shared_ptr<NativeFlow> flow,
                                         FlowKey key, bool direct);
    static rt::Awaitable<void> startDNSFlow(std::weak_ptr<NativeTunnelEngine> weak, std::shared_ptr<SplitDNSFlow> flow,
                                            FlowKey key);
    static rt::Awaitable<HysteriaSessionPtr> borrowFor(std::weak_ptr<NativeTunnelEngine> weak);
    static rt::Awaitable<void> teachRouter(std::weak_ptr<NativeTunnelEngine> weak, SplitDNS::Question question,
                                           Bytes answer, bool pin);
    SplitDNSFlow::Exchange dnsExchange(std::shared_ptr<ProcessTrafficCounter> processTraffic);
    std::optional<std::function<void()>> diagnosticRead(const IPPacket& packet, const FlowKey& key) const;

    // Housekeeping, on the strand.
    void tick();
    // After the tables stayed empty for giveBackSeconds: the pool's buffers and the heap's free pages go back.
    void giveBackWhenEmpty(double now);
    void reclaimInactive(std::uint8_t protocolNumber, bool virtualDNS);
    // Resets the application's side of an idle flow to make room, counted as idleReclaimed.
    void reclaim(const FlowKey& key, const std::shared_ptr<NativeFlow>& flow);
    // Resets the idlest of `idle` (established TCP flows idle beyond tcpIdleSeconds) while the TCP table is over
    // its pressure mark.
    void relievePressure(std::vector<std::pair<FlowKey, std::shared_ptr<NativeFlow>>>& idle);
    void remove(const FlowKey& key, const std::shared_ptr<NativeFlow>& flow);
    void removeDNS(const FlowKey& key, const std::shared_ptr<SplitDNSFlow>& flow);
    void remove(const FlowKey& key, const Uuid& id);
    void removeDNS(const FlowKey& key, const Uuid& id);
    void recordFlows();
    // Opens flows for waiting lookups while the table has room, in their order, after letting go of those past
    // their wait; a removal schedules it in a turn of its own.
    void scheduleWaitingDNS();
    void admitWaitingDNS();
    static rt::Awaitable<void> tickLoop(std::weak_ptr<NativeTunnelEngine> weak);
    rt::Awaitable<void> startOnStrand();
    rt::Awaitable<void> stopOnStrand();
    rt::Awaitable<HysteriaSessionPtr> borrowOnStrand();
    static double routerNow();

    const rt::any_io_executor executor_;
    TunnelProfile profile_;
    const EngineSettings settings_;
    std::shared_ptr<TransitRecorder> diagnostics_;
    std::shared_ptr<FlowServices> services_;
    const std::function<void()> failure_;
    rt::FifoSemaphore starts_{connectingLimit};
    std::shared_ptr<ProxyDNSPreference> dnsPreference_;
    // The proxied resolver's shared connections through a VLESS line (none through Hysteria 2 or HTTP CONNECT).
    std::shared_ptr<SharedDNSConnections> dnsConnections_;
    std::shared_ptr<ProcessTrafficMeter> processUsage_;
    std::shared_ptr<DiagnosticWitness> witness_;
    std::shared_ptr<ProxyReadActivity> proxyActivity_;
    IPReassembler fragments_;
    std::size_t tcpCount_ = 0;
    std::size_t udpCount_ = 0;
    FlowTable flows_;
    DNSTable dnsFlows_;
    DNSWaitingRoom dnsWaiting_;
    bool waitingScheduled_ = false;
    std::optional<ChinaRules> rules_;
    std::optional<SplitRouter> router_;
    rt::Task<> timer_;
    bool stopped_ = false;
    bool started_ = false;
    bool holdsFlowMemory_ = false;      // flows were held since the last give-back
    std::optional<double> emptySince_;  // when the tables were last found empty, on the continuous clock
    bool demandMode_ = false;
    std::optional<SharedHysteriaSession<HysteriaSession>> hysteria_;
};

}  // namespace tovek
