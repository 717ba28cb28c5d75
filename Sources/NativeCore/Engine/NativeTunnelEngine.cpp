/*
 * Takes raw IP packets from the tunnel, finds or opens the flow that belongs to each, and retires
 * flows when they end, fall idle or stand in the way of new ones. A packet passes reassembly,
 * parsing and checksum tests, is offered to an existing flow, and otherwise is routed, checked
 * against the limit of its kind and given a new flow. The flow tables, counts, waiting lookups and
 * router belong to the engine's strand: the coroutines that change them hop there through onActor,
 * and the flows' closed callbacks post back to it. A periodic tick drives timers, idle limits and
 * the return of memory. Once stopped_ is set, admission, ticking and borrowing a session end
 * early.
 */
#include "NativeCore/Engine/NativeTunnelEngine.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/Plan/NativeCapabilities.hpp"
#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "NativeCore/Engine/SharedHysteriaSession.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek {

// The engine shares the line's real session.
static_assert(ShareableHysteriaSession<HysteriaSession>);

// TCP and UDP both begin with the source and destination ports, so four payload bytes are enough
// for either; a shorter payload throws, and admit counts it as invalid. Bytes C0 00 00 35 give
// source port 49152 and destination port 53.
FlowKey::FlowKey(const IPPacket& packet) {
    const ByteView payload = packet.payload();
    if (payload.size() < 4) {
        throw GuardError::invalidProfile();
    }
    const ByteView from = packet.source();
    const ByteView to = packet.destination();
    // Tells how many bytes of the two address arrays count: 4 for IPv4, 16 for IPv6. The hash and
    // the address copies below rely on both addresses of a packet having the same length.
    addressLength = static_cast<std::uint8_t>(from.size());
    std::memcpy(source.data(), from.data(), from.size());
    std::memcpy(destination.data(), to.data(), to.size());
    sourcePort = wire::load16(payload.data());
    destinationPort = wire::load16(payload.data() + 2);
    proto = packet.protocolNumber();
}

namespace {

// One round of a 64-bit multiply-xorshift mix (as in splitmix64's finaliser) over a word folded in.
std::uint64_t mix(std::uint64_t state, std::uint64_t word) noexcept {
    // The shifted copies of the state make the result depend on the order of the words. A plain
    // XOR would give a connection and its mirror image, with source and destination swapped, the
    // same hash.
    state ^= word + 0x9e3779b97f4a7c15ULL + (state << 6) + (state >> 2);
    state ^= state >> 31;
    state *= 0xbf58476d1ce4e5b9ULL;
    return state ^ (state >> 29);
}

// Reads four bytes a step, so the length must be a multiple of four or the last load runs past the
// end. An IPv4 address takes one round, an IPv6 address four.
std::uint64_t words(std::uint64_t state, const std::uint8_t* bytes, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; i += 4) {
        state = mix(state, wire::load32(bytes + i));
    }
    return state;
}

}  // namespace

// Seeds the state with the address length and folds in just the bytes in use, so whatever lies
// behind a 4-byte address has no influence on the hash.
std::size_t FlowKey::Hash::operator()(const FlowKey& key) const noexcept {
    std::uint64_t state = key.addressLength;
    state = words(state, key.source.data(), key.addressLength);
    state = words(state, key.destination.data(), key.addressLength);
    // The three fields take separate bits: protocol in 0 to 7, destination port in 8 to 23, source
    // port in 24 to 39. Source 49152, destination 53 and UDP (17) pack to 0xC000003511, so no two
    // combinations share a word.
    state = mix(state, (std::uint64_t{key.sourcePort} << 24) | (std::uint64_t{key.destinationPort} << 8) | key.proto);
    return static_cast<std::size_t>(state);
}

}  // namespace tovek

namespace tovek {

namespace {

std::uint32_t random32() {
    const Bytes bytes = crypto::randomBytes(4);
    return wire::load32(bytes.data());
}

// The origin of this clock has no meaning of its own, so the values are good for comparing with
// one another and not as a time of day.
double continuousSeconds() {
    return std::chrono::duration<double>(rt::now(rt::ClockKind::continuous).sinceOrigin).count();
}

// The certificate of a local test line reaches the line streams only when the line's server name is the reserved
// fixture host, so every real line keeps the system's trust alone. Settings that name their own anchor or VLESS
// opener keep them.
EngineSettings withFixtureTrust(EngineSettings settings, const TunnelProfile::Peer& peer) {
    const auto anchor = LocalFixtureTrust::anchor(settings.fixtureTrust, peer);
    if (!anchor) return settings;
    if (!settings.hysteriaTrustAnchor) settings.hysteriaTrustAnchor = anchor;
    if (!settings.openVLESS) {
        const VLESSStream::Options options{.extraAnchorPem =
                                               LocalFixtureTrust::anchorPem(settings.fixtureTrust, peer).value_or("")};
        // The opener is stored in the settings and called long after this function has returned,
        // so it holds copies of the options and of the physical setting, not references.
        settings.openVLESS = [options, physical = settings.physical](
                                 const rt::any_io_executor& executor, const TunnelProfile::Peer& line,
                                 const Destination& destination, bool datagram) -> AppleStreamPtr {
            return std::make_shared<VLESSStream>(executor, physical, line, destination, datagram, options);
        };
    }
    return settings;
}

}  // namespace

// ---- construction ----

std::shared_ptr<NativeTunnelEngine> NativeTunnelEngine::create(const rt::any_io_executor& executor,
                                                               EngineRequest request, EngineSettings settings) {
    // The engine has to be owned by a shared_ptr from the start: its tasks and callbacks are built
    // on shared_from_this and weak_from_this, which do not work on an object held in another way.
    return std::make_shared<NativeTunnelEngine>(Private{}, executor, std::move(request), std::move(settings));
}

EngineFactory NativeTunnelEngine::factory(rt::any_io_executor executor, EngineSettings settings) {
    // Both captures are copies, and create copies the settings once more, so one factory can be
    // called repeatedly and each engine starts from the same settings.
    return [executor, settings](EngineRequest request) -> std::shared_ptr<RecoveryEngine> {
        return create(executor, std::move(request), settings);
    };
}

// settings_ is initialised from profile_.peer, so profile_ has to stay declared before settings_
// in the class: members are initialised in the order of their declaration, not of this list. The
// rules, the emit callback and largeSegments are taken from the request later, in the body.
NativeTunnelEngine::NativeTunnelEngine(Private, const rt::any_io_executor& executor, EngineRequest request,
                                       EngineSettings settings)
    : rt::Actor(executor),
      executor_(rt::innerExecutor(executor)),
      profile_(std::move(request.profile)),
      settings_(withFixtureTrust(std::move(settings), profile_.peer)),
      failure_(std::move(request.failure)),
      dnsPreference_(std::make_shared<ProxyDNSPreference>()),
      processUsage_(std::move(request.processUsage)),
      witness_(std::move(request.witness)),
      proxyActivity_(std::move(request.proxyActivity)) {
    NativeCapabilities::validate(profile_);
    // The port goes on the wire as 16 bits and a segment's payload is the MTU less its headers: values a
    // narrowing cast or a negative payload would otherwise turn into another port or a broken endpoint.
    if (profile_.peer.port < 0 || profile_.peer.port > 65'535 || profile_.mtu < 1'280 || profile_.mtu > 9'000) {
        throw GuardError::invalidProfile();
    }
    // A router exists in this mode alone. Without one, admit works out direct as false, so relayed
    // flows go through the line. Rules mode without rules is refused here rather than silently
    // sending everything one way.
    if (profile_.route.mode == "rules") {
        if (!request.rules) {
            throw GuardError::missingRules();
        }
        rules_ = std::move(request.rules);
        router_.emplace(*rules_);
    }
    diagnostics_ =
        std::make_shared<TransitRecorder>(TransitRecorder::modeOfRoute(profile_.route.mode), profile_.peer.protocol);

    // The services are shared with the flows, which may outlive the engine for a moment. What is
    // put in them therefore captures the parts it needs and not the engine itself.
    services_ = std::make_shared<FlowServices>();
    services_->strand = rt::any_io_executor(strand());
    services_->executor = executor_;
    services_->profile = profile_;
    services_->diagnostics = diagnostics_;
    services_->largeSegments = request.largeSegments;
    // Every packet toward the application passes here and is counted before it is handed on. With
    // no output set it is still counted and then dropped.
    services_->emit = [recorder = diagnostics_, out = std::move(request.emit)](ByteView packet) {
        recorder->add(
            {{TransitMetric::packetsOut, 1}, {TransitMetric::bytesOut, static_cast<std::int64_t>(packet.size())}});
        if (out) out(packet);
    };
    services_->queueBudget = std::make_shared<PacketQueueBudget>(settings_.queueBudget);
    services_->expansionBudget = std::make_shared<DownloadExpansionBudget>();
    services_->exitFamily = std::make_shared<ExitAddressFamily>(
        executor_, ExitAddressFamily::Destinations::of(settings_.publicResolvers), settings_.physical);
    services_->pool = std::make_unique<PacketBufferPool>(static_cast<std::size_t>(profile_.mtu));
    services_->directTCP =
        settings_.directTCP
            ? settings_.directTCP
            : FlowServices::DirectTCP(
                  [physical = settings_.physical](const rt::any_io_executor& on, std::string host, std::uint16_t port) {
                      return AppleStreamPtr(TcpStream::physical(on, physical, std::move(host), port));
                  });
    services_->directUDP =
        settings_.directUDP
            ? settings_.directUDP
            : FlowServices::DirectUDP(
                  [physical = settings_.physical](const rt::any_io_executor& on, std::string host, std::uint16_t port) {
                      return AppleDatagramFlowPtr(UdpStream::physical(on, physical, std::move(host), port));
                  });
    // Other lines leave dnsConnections_ null, which is why physicalPathChanged and stop test it
    // before use.
    if (!profile_.peer.isHysteria2() && !profile_.peer.isHTTPConnect()) {
        // Opened at the first proxied query, on the engine's strand.
        dnsConnections_ = SharedDNSConnections::create(
            services_->strand,
            SharedDNSConnections::throughLine(settings_.physical, profile_.peer, settings_.proxiedResolverAddress, 53,
                                              settings_.openVLESS));
    }

    if (profile_.peer.isHysteria2()) {
        // The session factory is kept and may run again for a later session, so it works from
        // copies of the peer, the anchor and the executor.
        const TunnelProfile::Peer peer = profile_.peer;
        const std::optional<Bytes> anchor = settings_.hysteriaTrustAnchor;
        const rt::any_io_executor on = executor_;
        hysteria_.emplace(services_->strand, [peer, anchor, on, physical = settings_.physical] {
            std::string serverName = peer.option("sni");
            if (serverName.empty()) serverName = peer.host;
            // The cast keeps the port's value because the constructor has already refused anything
            // outside 0 to 65535.
            return HysteriaSession::create(on, physical, peer.host, static_cast<std::uint16_t>(peer.port), serverName,
                                           peer.credential, anchor);
        });
    }
    // Room for the full limits is taken once, so opening flows within them does not force a rehash
    // in the middle of traffic.
    flows_.reserve(tcpLimit + udpLimit);
    dnsFlows_.reserve(dnsLimit);
    services_->heldAcks.reserve(maximumBatch);
}

// The path lookup in admit and the learn and pinFallback calls in teachRouter all take their time
// from here. They must stay on one clock, or the age of a learned answer could not be judged.
double NativeTunnelEngine::routerNow() { return continuousSeconds(); }

// ---- admission ----

rt::Awaitable<void> NativeTunnelEngine::input(Bytes packet) { co_await onActor(admitOnStrand(std::move(packet))); }

rt::Awaitable<void> NativeTunnelEngine::input(std::vector<Bytes> packets) {
    co_await onActor(admitBatchOnStrand(std::move(packets)));
}

rt::Awaitable<void> NativeTunnelEngine::admitOnStrand(Bytes packet) {
    // Keeps the engine alive until the coroutine has finished, even if its owner lets go of it in
    // the meantime. The other strand coroutines that begin this way do so for the same reason.
    auto self = shared_from_this();
    admit(std::move(packet));
    co_return;
}

rt::Awaitable<std::vector<Bytes>> NativeTunnelEngine::inputBatch(std::vector<Bytes> packets) {
    co_return co_await onActor(exchangeBatchOnStrand(std::move(packets)));
}

rt::Awaitable<void> NativeTunnelEngine::admitBatchOnStrand(std::vector<Bytes> packets) {
    auto self = shared_from_this();
    admitBatch(packets, false);
    co_return;
}

rt::Awaitable<std::vector<Bytes>> NativeTunnelEngine::exchangeBatchOnStrand(std::vector<Bytes> packets) {
    auto self = shared_from_this();
    admitBatch(packets, true);
    co_return std::move(packets);
}

// With lend set, the vector goes back to the reader with its size and positions unchanged. Of
// three slots whose middle one is empty, the first and third are admitted and refilled from the
// pool, while the middle one keeps the buffer it had. Without lend the slots are left moved from.
void NativeTunnelEngine::admitBatch(std::vector<Bytes>& packets, bool lend) {
    // The acknowledgements the batch held back go out however its admission ends.
    struct Batch {
        FlowServices& services;
        explicit Batch(FlowServices& s) : services(s) { services.batching = true; }
        ~Batch() {
            // The flag falls before the flush, so that an acknowledgement produced from here on
            // goes out directly and is not held for a flush that has already happened.
            services.batching = false;
            services.flushHeldAcks();
        }
    } batch(*services_);
    for (auto& packet : packets) {
        if (lend && packet.empty()) continue;  // a buffer the reader did not fill this time
        admit(std::move(packet));
        if (lend) packet = services_->pool->packet();
    }
}

// Returns true when the packet is finished with, including when it was bad, and false when the
// caller may open a new flow for it. consumed ends with the same value as the result. On false, no
// flow this function found is left under the key, since a stopped or unwilling one has been
// removed.
bool NativeTunnelEngine::deliverToExisting(const FlowKey& key, IPPacket& packet, bool& consumed) {
    consumed = false;
    if (auto found = flows_.find(key); found != flows_.end()) {
        // A copy of the pointer, because remove erases the table entry and would otherwise destroy
        // the flow while it is still being used here.
        const std::shared_ptr<NativeFlow> flow = found->second;
        // The move is an offer, not yet a transfer. After stoppedBefore the packet is still whole,
        // and the caller goes on to parse and admit it.
        switch (flow->input(std::move(packet))) {
            case NativeFlow::Input::taken:
                consumed = true;
                return true;
            case NativeFlow::Input::stoppedByThis:
                // This very packet ended the flow and has had its answer: it is not admitted again.
                remove(key, flow);
                consumed = true;
                return true;
            case NativeFlow::Input::stoppedBefore:
                remove(key, flow);
                return false;
        }
    }
    if (auto found = dnsFlows_.find(key); found != dnsFlows_.end()) {
        const std::shared_ptr<SplitDNSFlow> flow = found->second;
        bool taken = false;
        try {
            taken = flow->input(packet);
        } catch (...) {
            // A packet the DNS flow chokes on is counted and swallowed, and the flow stays in the
            // table. Returning false instead would have the caller open a second flow with the
            // same bad packet.
            diagnostics_->add(TransitMetric::invalidPacket, 1);
            consumed = true;
            return true;
        }
        if (taken) {
            consumed = true;
            return true;
        }
        // A flow that declines the packet is done, so its entry makes way for a successor under
        // the same key. The removal may also schedule a turn for the lookups that wait.
        removeDNS(key, flow);
    }
    return false;
}

// Packets that cannot be read are counted as invalid. Those of another protocol or with a wrong
// checksum are dropped without an answer, while a readable packet that is refused gets one from
// reject. Tests of the packet itself come before the table lookup, so a damaged packet does not
// reach a live flow.
void NativeTunnelEngine::admit(Bytes raw) {
    if (stopped_) {
        return;
    }
    diagnostics_->add({{TransitMetric::packetsIn, 1}, {TransitMetric::bytesIn, static_cast<std::int64_t>(raw.size())}});
    std::optional<Bytes> whole;
    try {
        whole = fragments_.accept(std::move(raw), NativeFlow::uptimeNow());
    } catch (...) {
        diagnostics_->add(TransitMetric::invalidPacket, 1);
        return;
    }
    // No value and no exception means there is no whole packet to go on with yet, as when a
    // fragment still waits for its others.
    if (!whole) {
        return;
    }
    std::optional<IPPacket> parsed;
    try {
        parsed.emplace(std::move(*whole));
    } catch (...) {
        diagnostics_->add(TransitMetric::invalidPacket, 1);
        return;
    }
    IPPacket& packet = *parsed;
    const std::uint8_t protocol = packet.protocolNumber();
    // ICMP and the rest end here, having left a trace only in the packetsIn and bytesIn counts.
    if (protocol != IPPacket::tcp && protocol != IPPacket::udp) {
        return;
    }
    const ByteView payload = packet.payload();
    if (protocol == IPPacket::udp) {
        if (payload.size() < 8) return;
        // The checksum is at offset 6 of the 8-byte UDP header, which the size test above
        // guarantees. In IPv4 a zero there means the sender computed none, so it is accepted
        // unchecked. IPv6 has no such general exception, and a zero goes through the test like any
        // other value.
        const bool unverified = packet.version() == IPPacket::Version::v4 && wire::load16(payload.data() + 6) == 0;
        if (!unverified && !packet.transportChecksumIsValid()) return;
    } else if (!packet.transportChecksumIsValid()) {
        return;
    }
    FlowKey key;
    try {
        key = FlowKey(packet);
    } catch (...) {
        diagnostics_->add(TransitMetric::invalidPacket, 1);
        return;
    }
    bool consumed = false;
    if (deliverToExisting(key, packet, consumed)) {
        return;
    }
    if (protocol == IPPacket::tcp) {
        const auto segment = TCPSegment::parse(packet.payload());
        if (!segment) {
            diagnostics_->add(TransitMetric::invalidPacket, 1);
            return;
        }
        // No flow has this key, so only a segment that opens a connection may pass. The mask keeps
        // FIN, SYN, RST and ACK and ignores the rest: a SYN with both ECN bits, 0xC2, becomes 0x02
        // and passes, while SYN with ACK stays 0x12 and is refused. The refusal lets the
        // application drop a connection the engine does not know.
        if ((segment->flags & 0x17) != TCPSegment::syn) {
            reject(packet);
            return;
        }
    }
    // Port 53 decides this for TCP and UDP alike and whatever the address. It outranks the route:
    // a lookup toward a direct address still becomes a DNS flow, and the UDP refusals below do not
    // touch it.
    const bool dns = key.destinationPort == 53;
    const bool direct = router_ && router_->path(key.destinationAddress(), routerNow()) == SplitRouter::Path::direct;
    if (protocol == IPPacket::udp && !direct && !dns) {
        // A line that carries no UDP answers at once, as a closed port does, instead of letting the
        // application wait for its own time-out: "udp" off, Vision's QUIC, and an HTTP CONNECT line.
        const bool refused = profile_.peer.option("udp") == "0" ||
                             (profile_.peer.option("flow") == "xtls-rprx-vision" && key.destinationPort == 443) ||
                             profile_.peer.isHTTPConnect();
        if (refused) {
            diagnostics_->add(TransitMetric::udpBlocked, 1);
            reject(packet);
            return;
        }
    }
    const Kind kind = dns ? Kind::dns : protocol == IPPacket::tcp ? Kind::tcp : Kind::udp;
    // The table is searched for removable flows only when the kind is full, so a normal admission
    // does not pay for a walk through it.
    if (atLimit(kind)) {
        reclaimInactive(protocol, dns);
        if (stopped_) {
            return;
        }
        // Reclaiming emits packets and tears flows down, so neither the stop flag nor the answer
        // of the first lookup is taken for granted afterwards.
        if (deliverToExisting(key, packet, consumed)) {
            return;
        }
    }
    if (dns && (atLimit(kind) || !dnsWaiting_.empty())) {
        // A lookup beyond the cap, or behind others still waiting, waits its turn for a flow to end; only a full
        // waiting room refuses it.
        if (!dnsWaiting_.admit(packet, rt::now())) {
            diagnostics_->add(TransitMetric::flowLimit, 1);
            reject(packet);
        }
        // Also runs after a refusal, since the scheduled turn first expires lookups that have
        // waited too long and so can make room for the next.
        scheduleWaitingDNS();
        return;
    }
    // A DNS packet at its limit has already returned above, so this refuses relayed TCP and UDP
    // flows.
    if (atLimit(kind)) {
        diagnostics_->add(TransitMetric::flowLimit, 1);
        reject(packet);
        return;
    }
    if (dns) {
        createDNSFlow(key, std::move(packet));
    } else {
        createRelayedFlow(key, std::move(packet), direct);
    }
}

// The TCP and UDP counts are cached values, right only because recordFlows follows each change of
// flows_. Reaching the limit counts as full: with a limit of 100, the hundredth flow opens and the
// next one is refused.
bool NativeTunnelEngine::atLimit(Kind kind) const noexcept {
    switch (kind) {
        case Kind::dns:
            return dnsFlows_.size() >= dnsLimit;
        case Kind::tcp:
            return tcpCount_ >= tcpLimit;
        case Kind::udp:
            return udpCount_ >= udpLimit;
    }
    return false;
}

// A TCP packet gets a reset if one can be built; otherwise control falls through to the
// unreachable message. Errors are swallowed, because a refusal that cannot be sent has nobody to
// report to and must not interrupt the admission of the packets after it.
void NativeTunnelEngine::reject(const IPPacket& packet) {
    if (packet.protocolNumber() == IPPacket::tcp) {
        try {
            if (auto reset = packet.resetTCP()) {
                services_->emit(*reset);
                diagnostics_->add(TransitMetric::tcpReset, 1);
                return;
            }
        } catch (...) {
        }
    }
    try {
        if (auto unreachable = packet.unreachableUDP()) {
            services_->emit(*unreachable);
            diagnostics_->add(TransitMetric::udpRejected, 1);
        }
    } catch (...) {
    }
}

// ---- creating flows ----

SplitDNSFlow::Exchange NativeTunnelEngine::dnsExchange(std::shared_ptr<ProcessTrafficCounter> processTraffic) {
    // One exchange object serves all queries of a DNS flow. The returned closure owns it, so it
    // lives as long as the flow keeps the closure.
    auto exchange = std::make_shared<SplitDNSDefaultExchange>();
    exchange->profile = profile_;
    exchange->domesticResolvers = settings_.domesticResolvers;
    exchange->proxiedResolverAddress = settings_.proxiedResolverAddress;
    if (profile_.peer.isHysteria2()) {
        // The engine owns the DNS flow, and the flow owns this exchange. A strong pointer back
        // would close a circle in which none of them is freed.
        std::weak_ptr<NativeTunnelEngine> weak = weak_from_this();
        exchange->borrowHysteria = [weak] { return borrowFor(weak); };
    }
    // The preference, the recorder and the shared connections are the engine's own, so DNS flows
    // opened one after another work with the same ones.
    exchange->preference = dnsPreference_;
    exchange->diagnostics = diagnostics_;
    exchange->processTraffic = std::move(processTraffic);
    if (proxyActivity_) exchange->readObserver = proxyActivity_->observer();
    exchange->openVLESS = settings_.openVLESS;
    exchange->gateway = settings_.gateway;
    exchange->physical = settings_.physical;
    exchange->connections = dnsConnections_;
    return [exchange](Bytes query, bool domestic) { return (*exchange)(std::move(query), domestic); };
}

rt::Awaitable<HysteriaSessionPtr> NativeTunnelEngine::borrowFor(std::weak_ptr<NativeTunnelEngine> weak) {
    // The locked pointer stays in the coroutine's frame, so the engine cannot go away while the
    // session is being opened. An engine already gone is reported as a cancellation, not as a
    // failure of the line.
    auto engine = weak.lock();
    if (!engine) throw rt::CancellationError{};
    co_return co_await engine->businessHysteriaSession();
}

// Passes a DNS answer to the router, so that later path lookups can use it. With the engine gone,
// a pin ends quietly while a learn is cancelled; a stopped engine cancels both. Without a router
// there is nothing to teach, and that counts as success.
rt::Awaitable<void> NativeTunnelEngine::teachRouter(std::weak_ptr<NativeTunnelEngine> weak, SplitDNS::Question question,
                                                    Bytes answer, bool pin) {
    // On the strand: the DNS flows' query tasks run there.
    auto engine = weak.lock();
    if (!engine) {
        if (pin) co_return;
        throw rt::CancellationError{};
    }
    if (engine->stopped_) throw rt::CancellationError{};
    if (!engine->router_) co_return;
    if (pin) {
        engine->router_->pinFallback(question, answer, routerNow());
    } else {
        engine->router_->learn(question, answer, routerNow());
    }
}

// The caller must have made sure that no live flow has this key, since the table entry is
// overwritten without stopping what was there. If the flow cannot be built, the packet is counted
// as invalid and the table stays as it was, so callers have to look the key up to learn the
// outcome.
void NativeTunnelEngine::createDNSFlow(const FlowKey& key, IPPacket packet) {
    std::weak_ptr<NativeTunnelEngine> weak = weak_from_this();
    const Uuid id = Uuid::random();
    std::shared_ptr<ProcessTrafficCounter> processTraffic = processUsage_ ? processUsage_->open(packet) : nullptr;
    SplitDNSFlow::Callbacks callbacks;
    callbacks.emit = [services = services_](Bytes reply) { services->emit(reply); };
    const rt::any_io_executor strand = services_->strand;
    // A flow can report its end while the engine is walking a table or is inside a call to that
    // flow, so the removal waits for a turn of its own. The callback carries the id rather than
    // the flow: that avoids a flow owning itself, and a newer flow under the same key is left
    // alone.
    callbacks.closed = [weak, key, id, strand] {
        boost::asio::post(strand, [weak, key, id] {
            if (auto engine = weak.lock()) engine->removeDNS(key, id);
        });
    };
    callbacks.learned = [weak](SplitDNS::Question question, Bytes answer) {
        return teachRouter(weak, std::move(question), std::move(answer), false);
    };
    callbacks.pinIPv4 = [weak](SplitDNS::Question question, Bytes answer) {
        return teachRouter(weak, std::move(question), std::move(answer), true);
    };
    callbacks.ipv4Only = [family = services_->exitFamily, profile = profile_]() -> rt::Awaitable<bool> {
        return family->ipv4Only(profile);
    };
    std::shared_ptr<SplitDNSFlow> flow;
    try {
        flow = SplitDNSFlow::create(strand, id, std::move(packet), rules_, dnsExchange(std::move(processTraffic)),
                                    std::move(callbacks), diagnostics_, proxyActivity_);
    } catch (...) {
        diagnostics_->add(TransitMetric::invalidPacket, 1);
        return;
    }
    dnsFlows_[key] = flow;
    recordFlows();
    rt::detach(strand, startDNSFlow(weak, flow, key));
}

rt::Awaitable<void> NativeTunnelEngine::startDNSFlow(std::weak_ptr<NativeTunnelEngine> weak,
                                                     std::shared_ptr<SplitDNSFlow> flow, FlowKey key) {
    // A start that throws would leave a dead entry holding a slot. Stopping and removing the flow
    // frees the slot, and the removal lets a waiting lookup have it.
    bool failed = false;
    try {
        flow->start();
    } catch (...) {
        failed = true;
    }
    if (failed) {
        flow->stop();
        if (auto engine = weak.lock()) engine->removeDNS(key, flow);
    }
    co_return;
}

// Gives an observer only to an IPv4 TCP connection on port 443 whose destination is one of the
// configured public resolvers, and only when the engine has a witness. Any other flow gets
// nullopt. The source address and port go into the observation, so that one connection can be told
// from another.
std::optional<std::function<void()>> NativeTunnelEngine::diagnosticRead(const IPPacket& packet,
                                                                        const FlowKey& key) const {
    if (!witness_ || key.proto != IPPacket::tcp || key.destinationPort != 443 || key.addressLength != 4) {
        return std::nullopt;
    }
    const auto destination = ipAddressText(packet.destination());
    if (!destination) return std::nullopt;
    for (const DiagnosticResolver& resolver : DiagnosticResolver::allCases(settings_.publicResolvers)) {
        if (resolver.rawValue() == *destination) {
            const auto source = ipAddressText(packet.source());
            return witness_->observe(DiagnosticSocket(resolver, source.value_or(""), key.sourcePort, false));
        }
    }
    return std::nullopt;
}

// Builds the flow's setup, puts the flow in the table, feeds it the SYN and starts it in a task.
// Everything that reads the packet has to come before NativeFlow::create, which takes it over. As
// with DNS flows, an exception leaves the table untouched and is counted as an invalid packet.
void NativeTunnelEngine::createRelayedFlow(const FlowKey& key, IPPacket packet, bool direct) {
    std::weak_ptr<NativeTunnelEngine> weak = weak_from_this();
    NativeFlow::Setup setup;
    setup.id = Uuid::random();
    setup.direct = direct;
    setup.initialSequence = random32();
    // Zero is left out as an id by drawing again, which on average happens once in about four
    // billion flows.
    do {
        setup.udpID = random32();
    } while (setup.udpID == 0);
    const bool udp = key.proto != IPPacket::tcp;
    std::shared_ptr<NativeFlow> flow;
    try {
        // A direct flow keeps these fields at their defaults: it needs no line stream, and its
        // traffic is not charged to a process counter or tied to a business request.
        if (!direct) {
            if (profile_.peer.isHysteria2()) {
                // The session is not borrowed yet; the flow calls this when it needs one. The weak
                // capture keeps flow and engine from owning each other.
                setup.borrowHysteria = [weak] { return borrowFor(weak); };
            } else {
                auto destination = packet.destinationAddress();
                if (!destination) throw GuardError::invalidProfile();
                setup.vless = ProxyPeerStream::make(executor_, settings_.physical, profile_.peer, *destination, udp,
                                                    settings_.openVLESS);
            }
            setup.familyPending = ExitAddressFamily::internetIPv6(packet.destination());
            if (processUsage_) setup.processTraffic = processUsage_->open(packet);
            if (proxyActivity_) setup.request = proxyActivity_->request();
            setup.diagnosticRead = diagnosticRead(packet, key);
        }
        if (proxyActivity_) setup.proxyRead = proxyActivity_->observer();
        const Uuid id = setup.id;
        const rt::any_io_executor strand = services_->strand;
        setup.closed = [weak, key, id, strand] {
            boost::asio::post(strand, [weak, key, id] {
                if (auto engine = weak.lock()) engine->remove(key, id);
            });
        };
        flow = NativeFlow::create(services_, std::move(packet), std::move(setup));
    } catch (...) {
        diagnostics_->add(TransitMetric::invalidPacket, 1);
        return;
    }
    flows_[key] = flow;
    recordFlows();
    const TransitMetric route = direct ? (udp ? TransitMetric::directUDP : TransitMetric::directTCP)
                                       : (udp ? TransitMetric::proxyUDP : TransitMetric::proxyTCP);
    diagnostics_->add({{TransitMetric::flowsOpened, 1}, {route, 1}});
    // create has moved the packet into the flow, so the flow is given a copy of its own. The
    // result can be ignored: should the SYN end the flow, the next tick or the next packet with
    // this key removes it.
    if (!udp) {
        // The SYN: a flow through the line answers it now; a direct one once its connection is up.
        (void)flow->input(IPPacket(flow->packet()));
    }
    // Unlike the callbacks, the start task holds the engine strongly, because startFlow uses its
    // budget, its counters and its table right up to the end.
    rt::detach(services_->strand, startFlow(shared_from_this(), flow, key, direct));
}

rt::Awaitable<void> NativeTunnelEngine::startFlow(std::shared_ptr<NativeTunnelEngine> engine,
                                                  std::shared_ptr<NativeFlow> flow, FlowKey key, bool direct) {
    std::exception_ptr error;
    try {
        const bool acquired = co_await engine->starts_.acquire();
        if (!acquired) throw rt::CancellationError{};
        // The error is parked so that the budget slot is released exactly once, whether the start
        // succeeds or throws. Only then is it thrown on to the handling below.
        std::exception_ptr started;
        try {
            co_await flow->start();
        } catch (...) {
            started = std::current_exception();
        }
        engine->starts_.release();
        if (started) std::rethrow_exception(started);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // A start cut short by the engine's own stop says nothing about the line, so it is not counted
    // as a start failure.
    if (engine->stopped_) {
        flow->fail();
        engine->remove(key, flow);
        co_return;
    }
    // This test has to come before flow->fail() below, which stops the flow: after it, the start
    // error would no longer reach the request. A flow that had already stopped by itself does not
    // report one.
    if (!flow->isStopped() && flow->request()) {
        flow->request()->failed(error, true);
    }
    if (direct) {
        engine->diagnostics_->add({{TransitMetric::flowStartFailed, 1}, {TransitMetric::directStartFailed, 1}});
    } else if (ConnectionHealthPolicy::failure(error) == ConnectionHealthPolicy::Failure::authentication) {
        engine->diagnostics_->add({{TransitMetric::flowStartFailed, 1},
                                   {TransitMetric::peerAuthenticationFailed, 1},
                                   {TransitMetric::proxyStartFailed, 1}});
    } else {
        engine->diagnostics_->add({{TransitMetric::flowStartFailed, 1}, {TransitMetric::proxyStartFailed, 1}});
    }
    flow->fail();
    engine->remove(key, flow);
}

// ---- removal and counts ----

void NativeTunnelEngine::recordFlows() {
    // Recounts the whole table rather than adjusting a number, so the counts cannot drift from it,
    // at the price of one walk per change. With five flows of which three are TCP, the UDP count
    // is the remaining two.
    std::size_t tcp = 0;
    for (const auto& entry : flows_) {
        if (entry.first.proto == IPPacket::tcp) ++tcp;
    }
    tcpCount_ = tcp;
    udpCount_ = flows_.size() - tcp;
    diagnostics_->flows(static_cast<std::int64_t>(tcpCount_), static_cast<std::int64_t>(udpCount_),
                        static_cast<std::int64_t>(dnsFlows_.size()));
}

void NativeTunnelEngine::remove(const FlowKey& key, const std::shared_ptr<NativeFlow>& flow) {
    auto found = flows_.find(key);
    // The caller's flow may already be gone and a new one stored under the same key. Comparing the
    // pointers makes a late or repeated removal do nothing instead of dropping the newcomer.
    if (found == flows_.end() || found->second != flow) return;
    flows_.erase(found);
    recordFlows();
}

void NativeTunnelEngine::removeDNS(const FlowKey& key, const std::shared_ptr<SplitDNSFlow>& flow) {
    auto found = dnsFlows_.find(key);
    if (found == dnsFlows_.end() || found->second != flow) return;
    dnsFlows_.erase(found);
    recordFlows();
    // The freed slot may be what a waiting lookup needs. Leaving this out would keep it waiting
    // until the next tick.
    scheduleWaitingDNS();
}

void NativeTunnelEngine::remove(const FlowKey& key, const Uuid& id) {
    auto found = flows_.find(key);
    // For the posted callbacks, which know the flow only by its id. The id does the work of the
    // pointer comparison above: the same key with another id is a successor and stays.
    if (found == flows_.end() || found->second->id() != id) return;
    flows_.erase(found);
    recordFlows();
}

void NativeTunnelEngine::removeDNS(const FlowKey& key, const Uuid& id) {
    auto found = dnsFlows_.find(key);
    if (found == dnsFlows_.end() || found->second->id() != id) return;
    dnsFlows_.erase(found);
    recordFlows();
    scheduleWaitingDNS();
}

void NativeTunnelEngine::scheduleWaitingDNS() {
    // waitingScheduled_ is set both while a turn is pending and while admitWaitingDNS runs, so a
    // burst of removals leads to one turn and not to one for each.
    if (dnsWaiting_.empty() || waitingScheduled_ || stopped_) return;
    // In a turn of its own: a removal happens in the middle of admissions and housekeeping, which must not find
    // the table changed under them.
    waitingScheduled_ = true;
    // A task, not a bare handler: the waits are read on the runtime's clock.
    rt::detach(services_->strand, [](std::weak_ptr<NativeTunnelEngine> weak) -> rt::Awaitable<void> {
        // The weak pointer is a parameter and not a capture, because parameters are copied into
        // the coroutine's frame, while captures would vanish with the temporary lambda at the end
        // of the statement.
        if (auto engine = weak.lock()) engine->admitWaitingDNS();
        co_return;
    }(weak_from_this()));
}

void NativeTunnelEngine::admitWaitingDNS() {
    waitingScheduled_ = true;  // removals below need no turn of their own: this loop sees the slots they free
    // Expired lookups leave before any slot is given out, so that no flow is opened for a query
    // whose sender has probably moved on. They count as refused by the flow limit.
    if (const std::size_t expired = dnsWaiting_.expire(rt::now())) {
        diagnostics_->add(TransitMetric::flowLimit, static_cast<std::int64_t>(expired));
    }
    while (!stopped_) {
        const IPPacket* front = dnsWaiting_.front();
        if (!front) break;
        const FlowKey key(*front);  // every waiting packet was admitted with its key
        const bool flowExists = dnsFlows_.contains(key);
        // A lookup whose flow exists needs no slot and goes on even when the table is full.
        // Otherwise the loop ends and leaves the packet at the front, so the order of arrival is
        // kept.
        if (!flowExists && atLimit(Kind::dns)) break;
        // Taking the packet out ends the use of front, which pointed into the waiting room; the
        // key is a copy made before. A front was found, so next has a packet to give.
        IPPacket packet = std::move(*dnsWaiting_.next());
        if (flowExists) {
            // A retransmitted SYN of a connection a waiting SYN has opened: that flow answers the first.
            if (key.proto == IPPacket::tcp) continue;
            bool consumed = false;
            if (deliverToExisting(key, packet, consumed)) continue;
            // The flow had stopped and is gone: its slot opens the new one.
        }
        createDNSFlow(key, std::move(packet));
        // Creation can fail without an exception, so the table is asked whether the flow is there
        // before other queries are gathered for it.
        if (key.proto != IPPacket::udp || !dnsFlows_.contains(key)) continue;
        // The socket's other queries (a resolver's A and AAAA) go to its new flow now rather than each waiting
        // for a slot of its own.
        for (IPPacket& more : dnsWaiting_.takeAll([&](const IPPacket& waiting) { return FlowKey(waiting) == key; })) {
            bool consumed = false;
            if (!deliverToExisting(key, more, consumed)) break;
        }
    }
    waitingScheduled_ = false;
}

// Makes room for one more flow of a kind that is full. Relayed flows are given up if they have
// stopped, are lingering after a close, or have been idle for reclaimIdleSeconds; busy ones are
// left alone.
void NativeTunnelEngine::reclaimInactive(std::uint8_t protocolNumber, bool virtualDNS) {
    const double now = NativeFlow::activityNow();
    if (!virtualDNS) {
        const bool tcp = protocolNumber == IPPacket::tcp;
        // Works on a copy because remove changes flows_, which would invalidate the iterator of a
        // loop over the table itself.
        std::vector<std::pair<FlowKey, std::shared_ptr<NativeFlow>>> snapshot;
        snapshot.reserve(flows_.size());
        for (const auto& entry : flows_) {
            if ((entry.first.proto == IPPacket::tcp) == tcp) snapshot.push_back(entry);
        }
        for (auto& [key, flow] : snapshot) {
            // With the table exactly full, one removal ends the loop, so no more flows are given
            // up than the new one needs.
            if (tcp ? tcpCount_ < tcpLimit : udpCount_ < udpLimit) break;
            if (flow->isStopped()) {
                remove(key, flow);
            } else if (flow->isLingering()) {
                // Closed gracefully and only acknowledging a stray FIN: as good as finished, and a burst of short
                // connections must not fill the table with them.
                flow->stop();
                remove(key, flow);
            } else if (now - flow->lastActivity() >= reclaimIdleSeconds) {
                // This connection is still open for the application, so it ends with a reset or a
                // port-unreachable, unlike the finished ones above, which stop silently.
                reclaim(key, flow);
            }
        }
        return;
    }
    // For DNS only flows that have already stopped are cleared away. A lookup in progress is not
    // cut off, since a new one can wait for its slot.
    std::vector<std::pair<FlowKey, std::shared_ptr<SplitDNSFlow>>> snapshot(dnsFlows_.begin(), dnsFlows_.end());
    for (auto& [key, flow] : snapshot) {
        if (dnsFlows_.size() < dnsLimit) break;
        if (flow->isStopped()) removeDNS(key, flow);
    }
}

void NativeTunnelEngine::reclaim(const FlowKey& key, const std::shared_ptr<NativeFlow>& flow) {
    diagnostics_->add(TransitMetric::idleReclaimed, 1);
    // Failing the flow may also bring its closed callback, whose posted removal comes later and
    // finds nothing left to do.
    flow->fail();
    remove(key, flow);
}

// Ends the flows that have been idle longest until the TCP count is back at the pressure mark.
// With the count ten above the mark and thirty candidates, the ten longest idle go and twenty
// stay. If there are too few candidates, the count simply remains above it.
void NativeTunnelEngine::relievePressure(std::vector<std::pair<FlowKey, std::shared_ptr<NativeFlow>>>& idle) {
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a.second->lastActivity() < b.second->lastActivity(); });
    for (auto& [key, flow] : idle) {
        if (tcpCount_ <= tcpPressureMark) break;
        if (flow->isStopped()) {
            remove(key, flow);
            continue;
        }
        if (flow->request()) {
            flow->request()->failed(std::make_exception_ptr(GuardError::server(code::BUSINESS_IDLE_TIMEOUT)), false);
        }
        reclaim(key, flow);
    }
}

// ---- tick ----

rt::Awaitable<void> NativeTunnelEngine::tickNow() {
    co_await onActor([this]() -> rt::Awaitable<void> {
        tick();
        co_return;
    });
}

// Housekeeping in a fixed order: the line's session, relayed flows, crowding, DNS flows, waiting
// lookups, then memory. Memory comes last so that it sees the tables as the earlier steps have
// left them.
void NativeTunnelEngine::tick() {
    if (stopped_) {
        return;
    }
    if (hysteria_) {
        // reportLoss is the left operand, so it is called even when there is no failure callback
        // to inform.
        if (hysteria_->reportLoss() && failure_) failure_();
        hysteria_->closeIdleDraining();
    }
    // Two clocks, not to be mixed: idle time is measured on the one that counts sleep, while the
    // TCP endpoints' timers run on the monotonic one.
    const double now = NativeFlow::activityNow();
    const double uptime = NativeFlow::uptimeNow();
    // The copy allows removal during the loop, and its shared pointers keep a removed flow alive
    // until the tick is over.
    std::vector<std::pair<FlowKey, std::shared_ptr<NativeFlow>>> relayed(flows_.begin(), flows_.end());
    // Established flows past the short limit, gathered only while the table is crowded.
    const bool crowded = tcpCount_ > tcpPressureMark;
    std::vector<std::pair<FlowKey, std::shared_ptr<NativeFlow>>> pressed;
    for (auto& [key, flow] : relayed) {
        if (flow->isStopped()) {
            remove(key, flow);
            continue;
        }
        const bool established = flow->tcpState() == TCPMachine::State::established;
        const double idle = now - flow->lastActivity();
        // UDP, established TCP and TCP in any other state each have their own limit. Being exactly
        // at the limit is still allowed, as the test below asks for more.
        const double limit = !flow->isTCP() ? udpIdleSeconds : established ? establishedIdleSeconds : tcpIdleSeconds;
        if (idle > limit) {
            if (flow->request()) {
                flow->request()->failed(std::make_exception_ptr(GuardError::server(code::BUSINESS_IDLE_TIMEOUT)),
                                        false);
            }
            flow->stop();
            remove(key, flow);
            continue;
        }
        if (flow->isTCP()) {
            try {
                flow->tick(uptime);
            } catch (...) {
                // An endpoint that throws costs only its own flow; the loop carries on with the
                // others and the removal follows just below.
                flow->stop();
            }
            if (flow->isStopped()) {
                remove(key, flow);
            } else if (crowded && idle > tcpIdleSeconds && flow->tcpState() == TCPMachine::State::established) {
                // The state is read again because the timers run just before may have changed it.
                // These flows are within their normal limit and are given up only if the table is
                // still crowded after this loop.
                pressed.emplace_back(key, flow);
            }
        }
    }
    if (!pressed.empty()) relievePressure(pressed);
    std::vector<std::pair<FlowKey, std::shared_ptr<SplitDNSFlow>>> dns(dnsFlows_.begin(), dnsFlows_.end());
    for (auto& [key, flow] : dns) {
        if (flow->isStopped()) {
            removeDNS(key, flow);
        } else if (now - flow->lastActivity() > SplitDNSFlow::idleSeconds) {
            flow->stop();
            removeDNS(key, flow);
        } else if (flow->isTCP()) {
            try {
                flow->tick();
            } catch (...) {
                flow->stop();
            }
            if (flow->isStopped()) removeDNS(key, flow);
        }
    }
    // Lookups that have waited past their try are let go even while no flow ends.
    if (!dnsWaiting_.empty() && !waitingScheduled_) admitWaitingDNS();
    services_->pool->trim(PacketBufferPool::Limits{}.packets / 4, 2);
    giveBackWhenEmpty(now);
}

// The flows' buffers and state are freed as they end, but glibc keeps freed chunks in its arenas (one per thread
// that allocated), and only the top of each returns to the system by itself: the pages under the high-water mark
// of a busy spell stay resident. malloc_trim releases the free pages of every arena. It walks the heap, so it
// runs once per quiet spell, when the last flow has been gone a while, not after every flow.
void NativeTunnelEngine::giveBackWhenEmpty(double now) {
    // holdsFlowMemory_ says flows have been seen since the last release, and emptySince_ marks the
    // start of the quiet spell. If a tick at second 100 first finds both tables empty, memory is
    // given back at the first tick from 100 plus giveBackSeconds on. A flow present at a tick in
    // between starts the wait anew.
    if (!flows_.empty() || !dnsFlows_.empty()) {
        holdsFlowMemory_ = true;
        emptySince_.reset();
        return;
    }
    if (!holdsFlowMemory_) return;
    if (!emptySince_) emptySince_ = now;
    if (now - *emptySince_ < giveBackSeconds) return;
    // Cleared before the release, so the following ticks of the same quiet spell return early and
    // do not walk the heap again.
    holdsFlowMemory_ = false;
    emptySince_.reset();
    // The pool goes first: the buffers it frees become part of what the heap can then return to
    // the system.
    services_->pool->trim();
    if (settings_.giveBackMemory) {
        settings_.giveBackMemory();
    } else {
        ::malloc_trim(0);
    }
}

rt::Awaitable<void> NativeTunnelEngine::tickLoop(std::weak_ptr<NativeTunnelEngine> weak) {
    for (;;) {
        co_await rt::sleepFor(tickPeriod, rt::ClockKind::continuous);
        // The engine is locked only after the sleep and let go at the end of the round, so the
        // loop does not keep it alive in between. It ends at the first wake-up that finds the
        // engine gone or stopped.
        auto engine = weak.lock();
        if (!engine || engine->stopped_) co_return;
        engine->tick();
    }
}

// ---- lifecycle ----

rt::Awaitable<void> NativeTunnelEngine::start() { co_await onActor(startOnStrand()); }

rt::Awaitable<void> NativeTunnelEngine::startForBusiness() {
    co_await onActor([this]() -> rt::Awaitable<void> {
        // Has to be set before start runs, which then skips opening the Hysteria session. The
        // first flow or lookup that borrows one opens it instead.
        demandMode_ = true;
        co_return;
    });
    co_await start();
}

rt::Awaitable<void> NativeTunnelEngine::startOnStrand() {
    auto self = shared_from_this();
    if (stopped_) throw rt::CancellationError{};
    // A second start after a successful one does nothing, so there is a single tick loop.
    if (started_) co_return;
    if (!demandMode_ && hysteria_) {
        // Outside demand mode the session is opened here, and a line that cannot be reached makes
        // start itself fail.
        co_await borrowOnStrand();
    }
    // The strand was free for other work during the wait above, so a stop may have come in.
    // Without this second test the tick timer would be started on a stopped engine.
    if (stopped_) throw rt::CancellationError{};
    started_ = true;
    timer_ = rt::spawnIsolated(services_->strand, tickLoop(weak_from_this()));
}

rt::Awaitable<HysteriaSessionPtr> NativeTunnelEngine::businessHysteriaSession() {
    co_return co_await onActor(borrowOnStrand());
}

rt::Awaitable<HysteriaSessionPtr> NativeTunnelEngine::borrowOnStrand() {
    auto self = shared_from_this();
    // A stopped engine and a line without Hysteria 2 look the same to the caller: both are a
    // cancellation.
    if (stopped_ || !hysteria_) throw rt::CancellationError{};
    co_return co_await hysteria_->borrow();
}

rt::Awaitable<HysteriaSessionPtr> NativeTunnelEngine::proxyHysteriaSession() {
    co_return co_await onActor([this]() -> rt::Awaitable<HysteriaSessionPtr> {
        // Answers null where borrowing would throw, so a caller can ask for the session without
        // handling a cancellation.
        co_return (stopped_ || !hysteria_) ? nullptr : hysteria_->current();
    });
}

rt::Awaitable<void> NativeTunnelEngine::adoptVerified(HysteriaSessionPtr session) {
    auto adopt = [this, session = std::move(session)]() -> rt::Awaitable<void> {
        // If the engine has stopped, has no Hysteria line or was given null, the session is not
        // adopted and the caller is not told.
        if (!stopped_ && hysteria_ && session) hysteria_->adopt(session);
        co_return;
    };
    co_await onActor(std::move(adopt));
}

rt::Awaitable<std::optional<TransitSnapshot>> NativeTunnelEngine::trafficSnapshot() {
    // Needs no hop to the strand, as the recorder may be used from any thread.
    co_return diagnostics_->snapshot();
}

rt::Awaitable<NativeTunnelEngine::Counts> NativeTunnelEngine::counts() {
    // The numbers are read in one turn on the strand, so they describe the same moment and agree
    // with each other.
    co_return co_await onActor([this]() -> rt::Awaitable<Counts> {
        std::size_t ready = 0;
        for (const auto& entry : flows_)
            ready += entry.second->isReady() ? 1 : 0;
        co_return Counts{tcpCount_, udpCount_, dnsFlows_.size(), ready, stopped_};
    });
}

rt::Awaitable<void> NativeTunnelEngine::physicalPathChanged() {
    if (dnsConnections_) dnsConnections_->pathChanged();
    co_return;
}

rt::Awaitable<std::vector<Bytes>> NativeTunnelEngine::resetPackets() {
    co_return co_await onActor([this]() -> rt::Awaitable<std::vector<Bytes>> {
        // Set before the resets are gathered, so that no new flow is admitted whose reset would be
        // missing. The packets are returned and not emitted, and the flows stay in the table: stop
        // still has to follow to close their upstreams.
        stopped_ = true;
        std::vector<Bytes> resets;
        for (auto& entry : flows_) {
            if (auto reset = entry.second->resetPacket()) resets.push_back(std::move(*reset));
        }
        co_return resets;
    });
}

rt::Awaitable<void> NativeTunnelEngine::stop() { co_await onActor(stopOnStrand()); }

rt::Awaitable<void> NativeTunnelEngine::stopOnStrand() {
    auto self = shared_from_this();
    co_await services_->exitFamily->cancel();
    stopped_ = true;
    if (timer_) {
        timer_.cancel();
        timer_ = {};
    }
    if (hysteria_) {
        // Closes the draining and the current session and cancels the attempt, whose end is awaited.
        rt::Task<HysteriaSessionPtr> attempt = hysteria_->stop();
        // Waiting here means that no connection attempt of the line is still running when stop
        // returns.
        if (attempt) co_await attempt.wait();
    }
    starts_.stop();
    if (dnsConnections_) dnsConnections_->close();
    std::vector<std::shared_ptr<NativeFlow>> relayed;
    relayed.reserve(flows_.size());
    for (auto& entry : flows_)
        relayed.push_back(entry.second);
    std::vector<std::shared_ptr<SplitDNSFlow>> dns;
    dns.reserve(dnsFlows_.size());
    for (auto& entry : dnsFlows_)
        dns.push_back(entry.second);
    // The tables are emptied before the flows are stopped, with the copies above keeping the flows
    // alive. The removals their closed callbacks post then find nothing, and no waiting lookup is
    // left to claim a freed slot.
    flows_.clear();
    dnsFlows_.clear();
    dnsWaiting_.clear();
    recordFlows();
    for (auto& flow : relayed)
        flow->stop();
    for (auto& flow : dns)
        flow->stop();
    for (auto& flow : relayed) {
        // Awaited only after all flows have been stopped, so one slow writer does not delay the
        // end of the others. The engine's stop finishes when the last of these writers has.
        if (rt::Task<> writer = flow->takeClosingWriter()) co_await writer.wait();
    }
}

}  // namespace tovek
