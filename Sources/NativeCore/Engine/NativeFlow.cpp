/*
 * Carries one application flow between IP packets and an upstream connection. Packets enter
 * through input(): TCP segments go to the endpoint tcp_, whose actions perform() turns into
 * outgoing packets, queued uploads or the end of the flow, while datagrams go through a mailbox to
 * sendUDP(). start() must connect the upstream before uploads leave; it then opens readiness_ and,
 * where there is something to read, spawns the loop that feeds downloads back. State is shared on
 * one strand, and stop() can run during a suspension, so stopped_ is tested again after awaits.
 * fail() answers the application with a reset or an unreachable message, then stops.
 */
#include "NativeCore/Engine/NativeFlow.hpp"

#include <algorithm>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

// The view given to emit starts after the headroom and points into the buffer, so the buffer may
// return to the pool only once emit is done. Without a pool it is not moved from and stays with
// the caller.
void FlowServices::emitPooled(Bytes&& buffer, std::size_t headroom) {
    emit(ByteView(buffer).subspan(headroom));
    if (pool) {
        pool->give(std::move(buffer));
    }
}

void FlowServices::flushHeldAcks() {
    // A flow's flush may stop nothing and list nothing anew: the list is stable while it is walked.
    for (const auto& flow : heldAcks)
        flow->flushHeldAck();
    // The list's shared pointers are dropped only here, so a flow that stopped after it was listed
    // is still alive when its turn comes.
    heldAcks.clear();
}

namespace {

// The acknowledgement number of a TCP segment without payload whose only flag is ACK (what the endpoint
// sends to acknowledge data or to announce its window), or none for any other packet.
std::optional<std::uint32_t> bareAcknowledgement(ByteView ip) {
    if (ip.empty()) return std::nullopt;
    std::size_t header = 0;
    std::size_t total = 0;
    if ((ip[0] >> 4) == 4) {
        if (ip.size() < 20 || ip[9] != IPPacket::tcp) return std::nullopt;
        // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP
        // options make it larger.
        header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        total = wire::load16(ip.data() + 2);
    } else if ((ip[0] >> 4) == 6) {
        // Only a TCP header directly after the fixed IPv6 header is recognised; a packet with
        // extension headers gives none and is sent without being held.
        if (ip.size() < 40 || ip[6] != IPPacket::tcp) return std::nullopt;
        header = 40;
        // The IPv6 length field leaves out the 40-byte header, unlike the IPv4 total length, so it
        // is added: a bare 20-byte TCP header gives 40 + 20 = 60.
        total = 40 + std::size_t{wire::load16(ip.data() + 4)};
    } else {
        return std::nullopt;
    }
    if (total != ip.size() || ip.size() < header + 20) return std::nullopt;
    const std::uint8_t* tcp = ip.data() + header;
    const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    // Headers that fill the whole packet leave no payload. The flags byte must equal ACK exactly,
    // so SYN-ACK, FIN-ACK and resets do not match and are never held back or superseded.
    if (header + tcpHeader != total || tcp[13] != TCPSegment::ack) return std::nullopt;
    return wire::load32(tcp + 8);
}

double seconds(rt::ClockKind clock) { return std::chrono::duration<double>(rt::now(clock).sinceOrigin).count(); }

// The IP and TCP headers without options: what a full segment adds to its payload.
std::size_t headerBytes(const IPPacket& packet) { return packet.version() == IPPacket::Version::v4 ? 40 : 60; }

}  // namespace

// Stamps lastActivity_, while the endpoint's begin, receive and remoteData are given uptimeNow().
// The two read different clocks, so their values must not be compared with each other.
double NativeFlow::activityNow() { return seconds(rt::ClockKind::continuous); }

double NativeFlow::uptimeNow() { return seconds(rt::ClockKind::monotonic); }

// The flow must be owned by a shared_ptr from the start, because its callbacks and coroutines rely
// on weak_from_this() and shared_from_this().
std::shared_ptr<NativeFlow> NativeFlow::create(std::shared_ptr<FlowServices> services, IPPacket packet, Setup setup) {
    return std::shared_ptr<NativeFlow>(new NativeFlow(std::move(services), std::move(packet), std::move(setup)));
}

NativeFlow::NativeFlow(std::shared_ptr<FlowServices> services, IPPacket packet, Setup setup)
    : services_(std::move(services)),
      id_(setup.id),
      packet_(std::move(packet)),
      closed_(std::move(setup.closed)),
      vless_(std::move(setup.vless)),
      direct_(setup.direct),
      familyPending_(setup.familyPending),
      borrowHysteria_(std::move(setup.borrowHysteria)),
      udpID_(setup.udpID),
      lastActivity_(activityNow()),
      processTraffic_(std::move(setup.processTraffic)),
      request_(std::move(setup.request)),
      diagnosticRead_(std::move(setup.diagnosticRead)),
      proxyRead_(std::move(setup.proxyRead)) {
    // An empty tcp_ marks a datagram flow everywhere below: any protocol other than TCP takes the
    // UDP paths.
    if (packet_.protocolNumber() == IPPacket::tcp) {
        const auto mtu = static_cast<std::size_t>(services_->profile.mtu);
        // The largest payload that fits one packet: with an MTU of 1500 it is 1460 bytes over IPv4
        // and 1440 over IPv6.
        const std::size_t payload = mtu - headerBytes(packet_);
        tcp_.emplace(packet_, setup.initialSequence, payload, services_->pool.get());
        // The device cuts at the MTU, so only a flow whose segments fill the MTU may hand it large ones.
        if (services_->largeSegments && tcp_->segmentSize() == payload) {
            tcp_->sendLargeSegments(IPPacket::maximumLength);
        }
        // Its segments come in large too: a buffer of several, so one is in flight while the last is written.
        if (services_->largeSegments) tcp_->receiveLargeSegments();
    }
}

NativeFlow::~NativeFlow() {
    if (inbox_) {
        inbox_->close();
    }
}

bool NativeFlow::isLingering() const noexcept { return tcp_ && tcp_->state() == TCPMachine::State::lingering; }

std::optional<TCPMachine::State> NativeFlow::tcpState() const noexcept {
    if (!tcp_) return std::nullopt;
    return tcp_->state();
}

// Runs one endpoint call, then carries out the actions it listed, in order. The list is borrowed
// from actions_ so its storage is reused between calls. If the operation throws, its partial list
// is discarded, nothing of it is performed, and the exception reaches the caller.
template <class Operation>
void NativeFlow::drive(Operation operation) {
    TCPMachine::Actions actions = std::move(actions_);
    actions.clear();
    // The endpoint takes no upload the engine's shared budget could not queue: a full budget closes windows
    // (the application slows down) rather than refusing a chunk, which would reset the flow. The budget is only
    // drawn on from this strand, so nothing takes the room between this and the enqueue.
    if (tcp_) tcp_->limitReceive(static_cast<std::size_t>(services_->queueBudget->available()));
    try {
        operation(actions);
    } catch (...) {
        actions.clear();
        actions_ = std::move(actions);
        throw;
    }
    perform(actions);
    actions.clear();
    // A call made while performing (a reset from fail()) may have taken a list of its own: keep the larger.
    if (actions.capacity() >= actions_.capacity()) {
        actions_ = std::move(actions);
    }
}

void NativeFlow::perform(TCPMachine::Actions& actions) {
    for (auto& action : actions) {
        // An earlier action can end the flow, for instance an upload that is refused; what remains
        // in the list is then dropped.
        if (stopped_) {
            return;
        }
        switch (action.kind) {
            case TCPMachine::Action::Kind::packet:
                emitSegment(std::move(action.bytes), action.headroom);
                break;
            case TCPMachine::Action::Kind::upstream:
                // After a read failure, or when the write queue refuses the chunk, the bytes
                // cannot reach the upstream. The flow is reset rather than continued with a gap in
                // its stream.
                if (readFailurePending_ || !enqueueUpload(std::move(action.bytes), false)) {
                    fail();
                    return;
                }
                break;
            case TCPMachine::Action::Kind::endUpstream:
                if (!enqueueUpload(std::nullopt, true)) {
                    fail();
                    return;
                }
                break;
            case TCPMachine::Action::Kind::closed:
                stop();
                return;
        }
    }
}

// While batching, holds back at most one bare acknowledgement; anything else sends the held one
// first, so packet order is kept. For example, ACK 1000 followed by ACK 2000 leaves only 2000
// held, and a data segment then goes out after it. A second ACK 2000 instead pushes the first one
// out and is held in its place.
void NativeFlow::emitSegment(Bytes&& buffer, std::size_t headroom) {
    if (services_->batching) {
        if (const auto number = bareAcknowledgement(ByteView(buffer).subspan(headroom))) {
            if (ackHeld_ && *number != heldAckNumber_) {
                // Superseded: the later acknowledgement covers it and carries the current window.
                if (services_->pool) services_->pool->give(std::move(heldAck_));
                ackHeld_ = false;
            }
            // A repeated number is a duplicate acknowledgement, which the sender counts toward a fast
            // retransmit: each one goes out.
            sendHeldAck();
            heldAck_ = std::move(buffer);
            heldAckHeadroom_ = headroom;
            heldAckNumber_ = *number;
            ackHeld_ = true;
            // The mark stays set when the held packet leaves early, so the flow is listed at most
            // once until flushHeldAck() clears it.
            if (!ackListed_) {
                ackListed_ = true;
                services_->heldAcks.push_back(shared_from_this());
            }
            return;
        }
    }
    sendHeldAck();
    services_->emitPooled(std::move(buffer), headroom);
}

void NativeFlow::sendHeldAck() {
    if (!ackHeld_) return;
    ackHeld_ = false;
    services_->emitPooled(std::move(heldAck_), heldAckHeadroom_);
    // Without a pool emitPooled leaves the bytes in place, so this releases them; with one it
    // resets the moved-from buffer.
    heldAck_ = Bytes();
}

void NativeFlow::flushHeldAck() {
    ackListed_ = false;
    sendHeldAck();
}

bool NativeFlow::enqueueUpload(std::optional<Bytes> data, bool end) {
    if (!writer_) {
        // The flow owns the writer, which keeps this callback. A strong capture would form a cycle
        // and keep both alive, so the callback locks the flow only when a chunk is due.
        std::weak_ptr<NativeFlow> weak = weak_from_this();
        auto consume = [weak](Bytes chunk, bool last) { return writeChunk(weak, std::move(chunk), last); };
        // The endpoint builds upload chunks in the strand's pool buffers: they go back once joined into a write.
        TCPWriteMailbox::Recycle recycle;
        if (services_->pool) {
            recycle = [services = std::weak_ptr<FlowServices>(services_)](Bytes&& buffer) {
                if (auto shared = services.lock()) shared->pool->give(std::move(buffer));
            };
        }
        const auto limit = static_cast<std::int64_t>(tcp_ ? tcp_->receiveBuffer() : TCPMachine::receiveCapacity);
        writer_ = TCPWriteMailbox::create(services_->queueBudget, std::move(consume), services_->strand,
                                          std::move(recycle), limit);
    }
    return writer_->enqueue(std::move(data), end);
}

void NativeFlow::wakeReader() { readable_.wakeAll(); }

// Tells the caller whether the flow had stopped before this packet, was stopped by handling it, or
// goes on. A datagram is queued for process(); a TCP segment is handled to the end before the call
// returns.
NativeFlow::Input NativeFlow::input(IPPacket&& packet) {
    if (stopped_) {
        return Input::stoppedBefore;
    }
    lastActivity_ = activityNow();
    if (!tcp_) {
        if (!mailbox_) {
            std::weak_ptr<NativeFlow> weak = weak_from_this();
            auto consume = [weak](IPPacket datagram) { return consumeDatagram(weak, std::move(datagram)); };
            mailbox_ = PacketMailbox::create(services_->queueBudget, std::move(consume), services_->strand);
        }
        // A datagram the mailbox refuses ends the whole flow, and fail() answers with an
        // unreachable message built from the opening packet.
        if (!mailbox_->enqueue(std::move(packet))) {
            services_->diagnostics->add(TransitMetric::packetQueueFull, 1);
            fail();
        }
        return stopped_ ? Input::stoppedByThis : Input::taken;
    }
    // The opening SYN and its retransmissions are swallowed here, so the application sees no
    // handshake until start() begins the endpoint. Other TCP flows are answered at once, and their
    // uploads wait in sendTCP() for the upstream.
    if (familyPending_ || (direct_ && !ready_)) {
        // Nothing is answered before the upstream is up: only the application's reset ends the wait.
        const auto segment = TCPSegment::parse(packet.payload());
        if (segment && segment->has(TCPSegment::rst)) {
            stop();
            return Input::stoppedByThis;
        }
        return Input::taken;
    }
    try {
        const double now = uptimeNow();
        if (begun_) {
            drive([&](TCPMachine::Actions& into) { tcp_->receive(packet, now, into); });
        } else {
            // The endpoint was built from packet_ in the constructor, so the first call only
            // starts it and the packet passed in is not given to it. begun_ is shared with
            // start(), so whichever comes first begins the endpoint and the other does not repeat
            // it.
            begun_ = true;
            drive([&](TCPMachine::Actions& into) { tcp_->begin(now, into); });
        }
    } catch (...) {
        services_->diagnostics->add(TransitMetric::writeFailed, 1);
        fail();
    }
    // The endpoint keeps nothing of the segment: its buffer serves the next read.
    if (services_->pool) services_->pool->give(std::move(packet).release());
    // An acknowledgement may have freed room for download data, so a reader parked in readOnce()
    // measures the capacity again.
    wakeReader();
    return stopped_ ? Input::stoppedByThis : Input::taken;
}

void NativeFlow::tick(double now) {
    if (stopped_ || !tcp_) {
        return;
    }
    drive([&](TCPMachine::Actions& into) {
        tcp_->tick(now, into);
        // A window the shared budget closed reopens once the budget has room again, announced as a write
        // upstream would announce it: without it the application would wait for its own window probes.
        tcp_->consumed(0, into);
    });
}

// ---- start ----

rt::Awaitable<void> NativeFlow::start() {
    auto self = shared_from_this();
    if (stopped_) {
        throw rt::CancellationError{};
    }
    if (familyPending_ && services_->exitFamily) {
        TunnelProfile profile = services_->profile;
        const bool ipv4Only = co_await services_->exitFamily->ipv4Only(std::move(profile));
        if (stopped_ || rt::isCancelled()) {
            throw rt::CancellationError{};
        }
        if (ipv4Only) {
            // The application falls back to IPv4 at the reset; no line connection is tried.
            fail();
            co_return;
        }
        // Cleared before the endpoint begins: while it is set, input() swallows TCP segments other
        // than a reset, so the handshake could not complete.
        familyPending_ = false;
        if (tcp_ && !begun_) {
            begun_ = true;
            const double now = uptimeNow();
            drive([&](TCPMachine::Actions& into) { tcp_->begin(now, into); });
        }
    }
    if (request_) {
        request_->demand();
    }
    if (borrowHysteria_) {
        hysteria_ = co_await borrowHysteria_();
    }
    if (stopped_) {
        throw rt::CancellationError{};
    }
    co_await connect();
    // stop() may have run before connect() stored its connection and so found nothing to cancel;
    // whatever exists now is cancelled here.
    if (stopped_) {
        if (stream_) stream_->cancel();
        if (vless_) vless_->cancel();
        if (datagrams_) datagrams_->cancel();
        throw rt::CancellationError{};
    }
    // Set before the gate opens, so tasks resumed by open() already see the flow as ready, and
    // process() sends datagrams directly from here on.
    ready_ = true;
    readiness_.open();
    if (tcp_) {
        if (!begun_) {
            begun_ = true;
            const double now = uptimeNow();
            drive([&](TCPMachine::Actions& into) { tcp_->begin(now, into); });
        }
    } else {
        co_await sendUDP(packet_);
        // Moved to a local list because stop(), which can run while a send is suspended, clears
        // earlyPackets_ and would invalidate the iteration.
        std::vector<IPPacket> early = std::move(earlyPackets_);
        earlyPackets_.clear();
        earlyBytes_ = 0;
        for (const IPPacket& datagram : early) {
            if (stopped_) break;
            co_await sendUDP(datagram);
        }
    }
    // A Hysteria datagram flow has none of the three and needs no reader: its payloads are pushed
    // through inbox_.
    if (!stopped_ && (stream_ || vless_ || datagrams_)) {
        reader_ = rt::spawn(services_->strand, readLoop(weak_from_this()));
    }
}

namespace {

// The first-upload provider's body, on the flow's strand.
rt::Awaitable<std::optional<Bytes>> takeFirstUpload(std::weak_ptr<NativeFlow> weak,
                                                    std::function<std::optional<Bytes>(NativeFlow&)> take) {
    auto flow = weak.lock();
    if (!flow) co_return std::nullopt;
    co_return take(*flow);
}

}  // namespace

// Picks the upstream in a fixed order: direct, then a borrowed Hysteria session, then VLESS. With
// none of them, or with a destination that cannot be read from the opening packet, it throws
// invalidProfile.
rt::Awaitable<void> NativeFlow::connect() {
    const StartOptions ready{.waitUntilReady = true, .failWhenUnreachable = true};
    if (direct_) {
        const auto host = ipAddressText(packet_.destination());
        const auto port = packet_.destinationPort();
        if (!host || !port) {
            throw GuardError::invalidProfile();
        }
        if (tcp_) {
            // Stored before start() is awaited, so stop() can cancel a dial that is still in
            // progress.
            stream_ = services_->directTCP(services_->executor, *host, *port);
            co_await stream_->start(ready);
        } else {
            datagrams_ = services_->directUDP(services_->executor, *host, *port);
            co_await datagrams_->start(ready);
        }
        co_return;
    }
    if (hysteria_) {
        auto destination = packet_.destinationSocketAddress();
        if (!destination) {
            throw GuardError::invalidProfile();
        }
        if (tcp_) {
            stream_ = co_await hysteria_->openTCP(std::move(*destination));
            // During the await stream_ was not yet set, so a stop() that ran then could not cancel
            // this stream.
            if (stopped_) stream_->cancel();
        } else {
            std::weak_ptr<NativeFlow> weak = weak_from_this();
            // The session's callback only pushes into the inbox, which is given the strand, and
            // the inbox's handler calls deliverUDP(). Both callbacks hold weak references, so a
            // payload that arrives after the flow is gone is dropped.
            inbox_ = DatagramInbox::create(services_->strand, [weak](Bytes payload) {
                if (auto flow = weak.lock()) flow->deliverUDP(payload);
            });
            std::weak_ptr<DatagramInbox> inbox = inbox_;
            hysteria_->registerUDP(udpID_, std::move(*destination), [inbox](Bytes payload) {
                if (auto open = inbox.lock()) open->push(std::move(payload));
            });
        }
        co_return;
    }
    if (vless_) {
        InitialUpload first;
        if (tcp_) {
            std::weak_ptr<NativeFlow> weak = weak_from_this();
            const rt::any_io_executor strand = services_->strand;
            // Lets the VLESS start ask for the first upload chunk so it can travel with the
            // handshake. The lookup is run on the flow's strand because it reads and marks the
            // state that sendTCP() shares.
            first = [weak, strand]() -> rt::Awaitable<std::optional<Bytes>> {
                auto take = [](NativeFlow& flow) -> std::optional<Bytes> {
                    // The chunk is handed out at most once, and only before the flow is ready;
                    // after that sendTCP() sends it itself. Nothing parked yet, or an empty chunk,
                    // gives no first upload.
                    if (flow.stopped_ || flow.ready_ || flow.initialUploadTaken_ || !flow.initialUpload_ ||
                        flow.initialUpload_->empty()) {
                        return std::nullopt;
                    }
                    flow.initialUploadTaken_ = true;
                    return flow.initialUpload_;
                };
                return rt::detail::runChild(strand, takeFirstUpload(weak, take));
            };
        }
        co_await vless_->startWith(std::move(first));
        co_return;
    }
    throw GuardError::invalidProfile();
}

// ---- upload ----

rt::Awaitable<void> NativeFlow::writeChunk(std::weak_ptr<NativeFlow> weak, Bytes chunk, bool end) {
    auto flow = weak.lock();
    if (!flow) co_return;
    co_await flow->sendTCP(std::move(chunk), end);
}

// Sends one upload chunk, then the end if asked. Before the flow is ready it parks a copy of the
// chunk for the handshake and waits. If a 517-byte chunk went with the handshake, handshakeTookIt
// skips the send, but the 517 bytes still count as traffic and are still reported to the endpoint
// as consumed.
rt::Awaitable<void> NativeFlow::sendTCP(Bytes chunk, bool end) {
    auto self = shared_from_this();
    if (request_ && !chunk.empty()) {
        request_->sent(static_cast<std::int64_t>(chunk.size()));
    }
    bool handshakeTookIt = false;
    if (!ready_ && !stopped_) {
        initialUpload_ = chunk;
        bool go = false;
        try {
            co_await readiness_.wait();
            go = true;
        } catch (...) {
            go = false;
        }
        // Read before the flag is reset below, since it alone tells whether the parked bytes have
        // already left.
        handshakeTookIt = initialUploadTaken_;
        initialUpload_.reset();
        initialUploadTaken_ = false;
        if (!go) {
            co_return;
        }
    }
    if (stopped_) {
        co_return;
    }
    std::exception_ptr error;
    try {
        if (!chunk.empty()) {
            // Taken before the move, which leaves the chunk's size unspecified; the traffic count
            // and consumed() need it afterwards.
            const std::size_t count = chunk.size();
            if (!handshakeTookIt) {
                if (vless_) {
                    co_await vless_->send(std::move(chunk), false);
                } else if (stream_) {
                    co_await stream_->send(std::move(chunk), false);
                }
            }
            if (processTraffic_) {
                processTraffic_->add(static_cast<std::int64_t>(count), 0);
            }
            if (!stopped_ && tcp_) {
                // Reported only after the send finishes, so a slow upstream holds the
                // application's window back instead of letting uploads pile up.
                drive([&](TCPMachine::Actions& into) { tcp_->consumed(count, into); });
            }
        }
        if (end && !stopped_) {
            Bytes none;
            if (vless_) {
                co_await vless_->send(std::move(none), true);
            } else if (stream_) {
                co_await stream_->send(std::move(none), true);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A failed read cancels the upstream, which can make a pending write fail too. That error is
    // ignored, because readFailed() has already reported the failure and handed the ending to the
    // endpoint.
    if (error && !stopped_ && !readFailurePending_) {
        if (request_) request_->failed(error, false);
        services_->diagnostics->add(TransitMetric::writeFailed, 1);
        fail();
    }
}

// ---- download ----

rt::Awaitable<void> NativeFlow::readLoop(std::weak_ptr<NativeFlow> weak) {
    for (;;) {
        // The strong reference lasts for one round: it keeps the flow alive while readOnce() is
        // suspended, and is taken anew before the next read.
        auto flow = weak.lock();
        if (!flow || flow->stopped_ || rt::isCancelled()) {
            co_return;
        }
        const bool more = co_await flow->readOnce();
        if (!more) {
            co_return;
        }
    }
}

// Reads one chunk and passes it toward the application; true asks the loop to call again. For TCP
// the request never exceeds what the endpoint can take, so with room for 3000 bytes it asks for
// 3000 or readLimit, whichever is smaller.
rt::Awaitable<bool> NativeFlow::readOnce() {
    std::size_t size = readLimit;
    if (tcp_) {
        // With no room left, a larger buffer from the shared budget is tried before the reader
        // settles down to wait.
        if (tcp_->upstreamReceiveCapacity() == 0 && !expanded_) {
            services_->expansionBudget->tryExpand(*tcp_, expanded_);
        }
        const std::size_t capacity = tcp_->upstreamReceiveCapacity();
        if (capacity == 0) {
            try {
                co_await readable_.wait();
            } catch (...) {
                co_return false;
            }
            // Nothing was read; returning true makes the loop measure the capacity afresh, since a
            // wake-up does not promise room.
            co_return true;
        }
        size = std::min(capacity, readLimit);
    }
    std::exception_ptr error;
    try {
        StreamChunk chunk;
        if (vless_) {
            chunk = co_await vless_->receive(size);
        } else if (datagrams_) {
            chunk.bytes = co_await datagrams_->receiveMessage();
        } else if (stream_) {
            chunk = co_await stream_->receive(size);
        } else {
            co_return false;
        }
        if (stopped_) {
            co_return false;
        }
        std::optional<Bytes> data;
        if (tcp_ || !chunk.ended || !chunk.bytes.empty()) {
            // The end of a line's datagram stream is no datagram: an empty one toward the application would be.
            data = std::move(chunk.bytes);
        }
        if (data) {
            lastActivity_ = activityNow();
            if (tcp_) {
                const auto count = static_cast<std::int64_t>(data->size());
                if (!direct_) {
                    if (request_) request_->received(count);
                    if (proxyRead_) proxyRead_(count);
                    if (count > 0 && diagnosticRead_) {
                        // Moved out and reset before the call, so the record runs once, at the
                        // first read that brings bytes.
                        auto record = std::move(*diagnosticRead_);
                        diagnosticRead_.reset();
                        record();
                    }
                }
                if (processTraffic_) processTraffic_->add(0, count);
                const double now = uptimeNow();
                drive([&](TCPMachine::Actions& into) { tcp_->remoteData(*data, now, into); });
            } else {
                deliverUDP(*data);
            }
        }
        // Checked after the data, because one chunk can carry both the last bytes and the end. TCP
        // passes the end on to the endpoint, which may still have data to deliver; a datagram flow
        // simply stops.
        if (chunk.ended && !datagrams_) {
            if (tcp_) {
                const double now = uptimeNow();
                drive([&](TCPMachine::Actions& into) { tcp_->remoteEOF(now, into); });
            } else {
                stop();
            }
            co_return false;
        }
        co_return true;
    } catch (...) {
        error = std::current_exception();
    }
    readFailed(error);
    co_return false;
}

// A TCP flow is not stopped at once: its upload side is shut down and the endpoint's actions for
// remoteFailure() decide how it ends. A datagram flow, or one already cancelled, goes straight to
// fail().
void NativeFlow::readFailed(std::exception_ptr error) {
    if (stopped_ || rt::isCancelled()) {
        fail();
        return;
    }
    if (request_) request_->failed(error, false);
    services_->diagnostics->add(TransitMetric::readFailed, 1);
    if (!tcp_) {
        fail();
        return;
    }
    // Set before anything is cancelled, so perform() refuses further uploads and sendTCP() ignores
    // the write errors that the cancellation causes.
    readFailurePending_ = true;
    if (writer_) {
        closingWriter_ = writer_->stop();
    }
    if (stream_) stream_->cancel();
    if (vless_) vless_->cancel();
    try {
        const double now = uptimeNow();
        drive([&](TCPMachine::Actions& into) { tcp_->remoteFailure(now, into); });
    } catch (...) {
        fail();
    }
}

// ---- UDP ----

rt::Awaitable<void> NativeFlow::consumeDatagram(std::weak_ptr<NativeFlow> weak, IPPacket packet) {
    auto flow = weak.lock();
    if (!flow) co_return;
    std::exception_ptr error;
    try {
        co_await flow->process(std::move(packet));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (!flow->stopped_) {
            if (flow->request_) flow->request_->failed(error, false);
            flow->services_->diagnostics->add(TransitMetric::writeFailed, 1);
        }
        flow->fail();
    }
}

rt::Awaitable<void> NativeFlow::process(IPPacket packet) {
    if (stopped_) {
        co_return;
    }
    lastActivity_ = activityNow();
    if (ready_) {
        co_await sendUDP(packet);
        co_return;
    }
    const auto length = static_cast<std::int64_t>(packet.payload().size());
    // Until the upstream is ready, datagrams are kept within a count and a byte limit, the bytes
    // including the 8-byte UDP header. One that would pass either limit is dropped and the flow
    // continues, since UDP promises no delivery.
    if (earlyPackets_.size() < earlyPacketLimit && earlyBytes_ + length <= earlyByteLimit) {
        earlyPackets_.push_back(std::move(packet));
        earlyBytes_ += length;
    }
}

rt::Awaitable<void> NativeFlow::sendUDP(const IPPacket& packet) {
    const ByteView payload = packet.payload();
    // The UDP length field covers header and data and must match the IP payload exactly: 40 there
    // means 32 bytes of data. A mismatch throws, and consumeDatagram() then fails the flow.
    if (payload.size() < 8 || wire::load16(payload.data() + 4) != payload.size()) {
        throw GuardError::invalidProfile();
    }
    Bytes datagram(payload.begin() + 8, payload.end());
    const auto count = static_cast<std::int64_t>(datagram.size());
    if (request_) request_->sent(count);
    if (direct_ && datagrams_) {
        co_await datagrams_->sendMessage(std::move(datagram));
    } else if (hysteria_) {
        co_await hysteria_->sendUDP(udpID_, std::move(datagram));
    } else if (vless_) {
        co_await vless_->send(std::move(datagram), false);
    }
    if (processTraffic_) processTraffic_->add(count, 0);
}

void NativeFlow::deliverUDP(ByteView payload) {
    if (stopped_ || payload.size() > udpPayloadLimit) {
        return;
    }
    lastActivity_ = activityNow();
    const auto count = static_cast<std::int64_t>(payload.size());
    if (!direct_) {
        if (request_) request_->received(count);
        if (proxyRead_) proxyRead_(count);
    }
    if (processTraffic_) processTraffic_->add(0, count);
    const ByteView first = packet_.payload();
    Bytes transport(8 + payload.size());
    // The reply's ports are those of the opening packet, swapped: a query from 53124 to 53 is
    // answered from 53 to 53124.
    wire::store16(transport.data(), wire::load16(first.data() + 2));
    wire::store16(transport.data() + 2, wire::load16(first.data()));
    wire::store16(transport.data() + 4, static_cast<std::uint16_t>(transport.size()));
    std::copy(payload.begin(), payload.end(), transport.begin() + 8);
    Bytes out = services_->pool ? services_->pool->packet() : Bytes{};
    try {
        // The last argument is the offset of the UDP checksum, whose two bytes are still zero
        // here. A reply that cannot be built is dropped without ending the flow.
        packet_.replyInto(out, PacketBufferPool::headroom, transport, 6);
    } catch (const GuardError&) {
        return;
    }
    services_->emitPooled(std::move(out), PacketBufferPool::headroom);
}

// ---- end ----

void NativeFlow::stop() {
    if (stopped_) {
        return;
    }
    // Set before any teardown, so a callback that leads back to stop() or fail() returns at once.
    stopped_ = true;
    // What the endpoint answered before it stopped still goes out, in order.
    sendHeldAck();
    if (reader_) {
        reader_.cancel();
        reader_ = {};
    }
    if (stream_) stream_->cancel();
    if (vless_) vless_->cancel();
    if (datagrams_) datagrams_->cancel();
    if (request_) request_->cancel();
    if (mailbox_) {
        mailbox_->stop();
        mailbox_.reset();
    }
    if (writer_) {
        // After a read failure the writer was already stopped and its task stored. An empty task
        // from this second stop must not overwrite that one.
        if (rt::Task<> worker = writer_->stop()) closingWriter_ = std::move(worker);
        writer_.reset();
    }
    // Releases an upload waiting in sendTCP() for a connection that will not come; it then returns
    // without sending.
    if (!ready_) readiness_.fail(std::make_exception_ptr(rt::CancellationError{}));
    wakeReader();
    if (tcp_) tcp_->discard();
    if (expanded_) services_->expansionBudget->flowStopped(expanded_);
    earlyPackets_.clear();
    earlyBytes_ = 0;
    if (inbox_) inbox_->close();
    if (closed_) closed_();
    if (hysteria_ && !tcp_) {
        // The session stops delivering to the flow; unregistering is synchronous and takes the session's lock.
        hysteria_->unregisterUDP(udpID_);
    }
}

void NativeFlow::fail() {
    if (stopped_) {
        return;
    }
    if (tcp_) {
        // A list of its own, because fail() can be called from perform() while that is still
        // walking the list drive() took. Only packets are sent from it, as stop() below does the
        // rest of the ending. If abort() throws, the flow stops without a reset.
        TCPMachine::Actions actions;
        try {
            tcp_->abort(actions);
        } catch (...) {
            actions.clear();
        }
        for (auto& action : actions) {
            if (action.kind == TCPMachine::Action::Kind::packet) {
                emitSegment(std::move(action.bytes), action.headroom);
            }
        }
    } else if (auto unreachable = packet_.unreachableUDP()) {
        services_->emit(*unreachable);
        services_->diagnostics->add(TransitMetric::udpRejected, 1);
    }
    stop();
}

// Builds the reset and returns a copy without its headroom instead of emitting it. The endpoint is
// aborted, but stop() is not called here, so the flow's connections and callbacks are left as they
// were.
std::optional<Bytes> NativeFlow::resetPacket() {
    if (stopped_ || !tcp_) {
        return std::nullopt;
    }
    TCPMachine::Actions actions;
    try {
        tcp_->abort(actions);
    } catch (...) {
        return std::nullopt;
    }
    for (const auto& action : actions) {
        if (action.kind == TCPMachine::Action::Kind::packet) {
            const ByteView ip = action.ip();
            return Bytes(ip.begin(), ip.end());
        }
    }
    return std::nullopt;
}

// Hands the stopped writer's task to the caller, who then owns it; a later call gets an empty task
// unless another writer has been stopped since.
rt::Task<> NativeFlow::takeClosingWriter() {
    rt::Task<> worker = std::move(closingWriter_);
    closingWriter_ = {};
    return worker;
}

}  // namespace tovek
