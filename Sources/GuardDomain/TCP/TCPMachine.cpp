#include "GuardDomain/TCP/TCPMachine.hpp"

#include <algorithm>
#include <cmath>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TCP/SequenceSpace.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

namespace {

constexpr std::uint8_t FIN = TCPSegment::fin;
constexpr std::uint8_t SYN = TCPSegment::syn;
constexpr std::uint8_t RST = TCPSegment::rst;
constexpr std::uint8_t PSH = TCPSegment::psh;
constexpr std::uint8_t ACK = TCPSegment::ack;

// The largest payload that still fits one IPv6 packet of 65,535 bytes with a 20-byte TCP header.
constexpr std::size_t largestSegment = 65535 - 40 - 20;

GuardError bufferLimit() { return GuardError::server(code::TCP_BUFFER_LIMIT); }

bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

// Actions gathered during one call, put in the order the owner relies on when it is handed out.
// The two lists are the machine's own, kept from call to call.
struct TCPMachine::Output {
    Actions& stream;  // upstream and endUpstream
    Actions& packets;
    bool closed = false;
    bool ackNeeded = false;

    Output(Actions& streamActions, Actions& packetActions) : stream(streamActions), packets(packetActions) {
        stream.clear();
        packets.clear();
    }
    void finish(Actions& into) {
        for (auto& a : stream)
            into.push_back(std::move(a));
        for (auto& p : packets)
            into.push_back(std::move(p));
        if (closed) into.push_back(Action::closed());
        stream.clear();
        packets.clear();
    }
};

template <class Form>
TCPMachine::Actions TCPMachine::collect(Form form) {
    Actions actions;
    form(actions);
    return actions;
}

TCPMachine::TCPMachine(const IPPacket& packet, std::uint32_t initialSequence, std::size_t maximumPayload,
                       PacketBufferPool* pool)
    : syn_(packet), pool_(pool), download_(pool) {
    if (packet.protocolNumber() != IPPacket::tcp || !packet.transportChecksumIsValid()) {
        throw GuardError::invalidProfile();
    }
    auto segment = TCPSegment::parse(packet.payload());
    if (!segment || (segment->flags & (FIN | SYN | RST | ACK)) != SYN) throw GuardError::invalidProfile();
    if (maximumPayload < minimumSegmentSize) throw GuardError::invalidProfile();

    const std::size_t cap = std::min(maximumPayload, largestSegment);
    const std::size_t offered = segment->maximumSegmentSize.value_or(defaultSegmentSize);
    mss_ = static_cast<std::uint16_t>(std::min(std::max<std::size_t>(offered, minimumSegmentSize), cap));
    ourMss_ = static_cast<std::uint16_t>(cap);
    largest_ = mss_;
    if (segment->windowScale) {
        scaling_ = true;
        peerShift_ = std::min<std::uint8_t>(*segment->windowScale, 14);
    }
    localPort_ = segment->destinationPort;
    remotePort_ = segment->sourcePort;
    irs_ = segment->sequenceNumber;
    rcvNxt_ = irs_ + 1;
    advertisedEdge_ = rcvNxt_;
    iss_ = initialSequence;
    sndUna_ = sndNxt_ = sndMax_ = iss_;
    bufferSeq_ = iss_ + 1;
    recover_ = iss_;
    sndWnd_ = maxSndWnd_ = segment->window;  // a SYN's window is never scaled
    sndWl1_ = irs_;
    cwnd_ = std::min<std::uint32_t>(10u * mss_, std::max<std::uint32_t>(2u * mss_, 14600));
}

void TCPMachine::sendLargeSegments(std::size_t largest) noexcept {
    const std::size_t room = PacketBufferPool::blockSize - PacketBufferPool::headroom - syn_.header().size() - 20;
    const std::size_t segments = std::min(largest, room) / mss_;
    largest_ = static_cast<std::uint32_t>(std::max<std::size_t>(segments, 1) * mss_);
}

void TCPMachine::receiveLargeSegments() noexcept {
    if (begun_ || !scaling_) return;
    ourShift_ = largeReceiveShift;
    capacity_ = receiveCapacity << largeReceiveShift;
}

double TCPMachine::clock(double now) noexcept {
    if (std::isfinite(now) && (!haveNow_ || now > lastNow_)) {
        lastNow_ = now;
        haveNow_ = true;
    }
    return lastNow_;
}

std::uint32_t TCPMachine::flightSize() const noexcept { return seq::distance(sndUna_, sndMax_); }

std::uint16_t TCPMachine::receiveWindow() const noexcept {
    if (closed_) return 0;
    return static_cast<std::uint16_t>(receiveRoom() >> ourShift_);
}

std::size_t TCPMachine::upstreamReceiveCapacity() const noexcept { return closed_ ? 0 : downloadLimit_ - pending(); }

TCPMachine::State TCPMachine::state() const noexcept {
    if (closed_) return State::closed;
    if (!begun_) return State::synReceived;
    if (!established_) return State::synAckSent;
    if (lingerDeadline_) return State::lingering;
    if (upstreamFailed_) return State::draining;
    if (applicationEnded_ && upstreamEnded_) return State::closing;
    if (applicationEnded_) return State::applicationClosed;
    if (upstreamEnded_) return State::upstreamClosed;
    return State::established;
}

std::string TCPMachine::describe() const {
    auto rel = [this](std::uint32_t x) { return std::to_string(seq::distance(iss_, x)); };
    std::string text =
        "state " + std::to_string(static_cast<int>(state())) + " una " + rel(sndUna_) + " nxt " + rel(sndNxt_) +
        " max " + rel(sndMax_) + " end " + rel(dataEnd()) + " wnd " + std::to_string(sndWnd_) + " cwnd " +
        std::to_string(cwnd_) + " ssthresh " + std::to_string(ssthresh_) + " dup " + std::to_string(duplicateAcks_) +
        (recovering_ ? " recovering" : "") + " rto " + std::to_string(rto_.current()) + " retries " +
        std::to_string(retries_) + " rcv " + std::to_string(seq::distance(irs_, rcvNxt_)) + " unconsumed " +
        std::to_string(unconsumed_) + " held " + std::to_string(outOfOrder_.heldBytes());
    if (rtxDeadline_) text += " rtx@" + std::to_string(*rtxDeadline_ - lastNow_);
    if (persistDeadline_) text += " persist@" + std::to_string(*persistDeadline_ - lastNow_);
    return text;
}

bool TCPMachine::expandDownloadBuffer() {
    if (closed_ || downloadLimit_ != initialDownloadLimit) return false;
    downloadLimit_ = expandedDownloadLimit;
    return true;
}

// ---- segments out ----

TCPMachine::Action TCPMachine::segment(std::uint32_t sequence, std::uint8_t flags, std::size_t offset,
                                       std::size_t length, ByteView options) {
    const std::size_t headerLength = 20 + options.size();
    transport_.resize(headerLength + length);
    std::uint8_t* h = transport_.data();
    std::fill_n(h, 20, std::uint8_t{0});
    wire::store16(h, localPort_);
    wire::store16(h + 2, remotePort_);
    wire::store32(h + 4, sequence);
    wire::store32(h + 8, (flags & ACK) ? rcvNxt_ : 0);
    h[12] = static_cast<std::uint8_t>((headerLength / 4) << 4);
    h[13] = flags;
    // A SYN's window is never scaled.
    const std::uint16_t window = (flags & RST)   ? 0
                                 : (flags & SYN) ? static_cast<std::uint16_t>(std::min(receiveRoom(), receiveCapacity))
                                                 : receiveWindow();
    wire::store16(h + 14, window);
    std::copy(options.begin(), options.end(), h + 20);
    if (length > 0) download_.copyOut(offset, length, h + headerLength);
    const std::uint32_t edge = (flags & SYN) ? window : std::uint32_t{window} << ourShift_;
    if ((flags & (ACK | RST)) == ACK) advertisedEdge_ = seq::max(advertisedEdge_, rcvNxt_ + edge);
    const std::size_t headroom = pool_ ? PacketBufferPool::headroom : 0;
    Bytes packet;
    if (pool_) packet = length > mss_ ? pool_->block() : pool_->packet();
    syn_.replyInto(packet, headroom, transport_, 16);
    // A flow keeps a segment's room from call to call, but not a large segment's.
    if (length > mss_) Bytes().swap(transport_);
    return Action::packet(std::move(packet), static_cast<std::uint8_t>(headroom));
}

// Bare ACKs and resets carry snd.max, never a wound-back snd.nxt: an application that already has
// those bytes discards a bare segment from before its rcv.nxt unread, acknowledgement and all.
void TCPMachine::sendControl(std::uint32_t sequence, std::uint8_t flags, Output& out) {
    out.packets.push_back(segment(sequence, flags, 0, 0, {}));
    if (flags & ACK) out.ackNeeded = false;
}

void TCPMachine::sendSynAck(Output& out) {
    // MSS: what fits our side; window scale: accepted for the application's window, ours 0 but for a large buffer.
    std::uint8_t options[8] = {
        2, 4, static_cast<std::uint8_t>(ourMss_ >> 8), static_cast<std::uint8_t>(ourMss_), 1, 3, 3, ourShift_};
    ByteView view(options, scaling_ ? 8 : 4);
    out.packets.push_back(segment(iss_, SYN | ACK, 0, 0, view));
    out.ackNeeded = false;
}

std::uint32_t TCPMachine::sendAt(std::uint32_t sequence, std::uint32_t limit, Output& out) {
    if (!established_ || seq::lt(sequence, bufferSeq_)) return 0;
    const std::size_t offset = seq::distance(bufferSeq_, sequence);
    const std::size_t available = offset <= pending() ? pending() - offset : 0;
    const std::size_t length = std::min<std::size_t>({largest_, limit, available});
    const bool fin = finWanted() && offset + length == pending() && offset <= pending();
    if (length == 0 && !fin) return 0;
    std::uint8_t flags = ACK;
    if (length > 0 && offset + length == pending()) flags |= PSH;
    if (fin) flags |= FIN;
    out.packets.push_back(segment(sequence, flags, offset, length, {}));
    out.ackNeeded = false;
    if (fin && !finSent_) {
        finSent_ = true;
        finSeq_ = dataEnd();
    }
    const auto used = static_cast<std::uint32_t>(length + (fin ? 1 : 0));
    sndMax_ = seq::max(sndMax_, sequence + used);
    return used;
}

void TCPMachine::output(double now, Output& out) {
    if (closed_ || !established_ || lingerDeadline_) return;
    for (;;) {
        if (seq::lt(sndNxt_, dataEnd())) {
            const std::uint32_t edge = sndUna_ + std::min(sndWnd_, cwnd_);
            if (!seq::gt(edge, sndNxt_)) return;
            const bool fresh = sndNxt_ == sndMax_;
            const std::uint32_t used = sendAt(sndNxt_, seq::distance(sndNxt_, edge), out);
            if (used == 0) return;
            if (fresh && !timedSeq_) {
                timedSeq_ = sndNxt_;
                timedAt_ = now;
            }
            sndNxt_ += used;
        } else if (finWanted() && sndNxt_ == dataEnd()) {
            // A FIN needs no window.
            sndNxt_ += sendAt(sndNxt_, 0, out);
            return;
        } else {
            return;
        }
    }
}

void TCPMachine::close(Output& out) {
    closed_ = true;
    out.closed = true;
    out.ackNeeded = false;
    download_.clear();
    outOfOrder_.clear();
    heldFin_.reset();
    rtxDeadline_.reset();
    persistDeadline_.reset();
    drainDeadline_.reset();
    lingerDeadline_.reset();
}

void TCPMachine::resetAndClose(Output& out) {
    sendControl(sndMax_, RST | ACK, out);
    close(out);
}

// ---- timers ----

void TCPMachine::armTimers(double now) {
    if (closed_ || lingerDeadline_) {
        rtxDeadline_.reset();
        persistDeadline_.reset();
        return;
    }
    const bool inFlight = established_ ? seq::gt(sndNxt_, sndUna_) : begun_;
    if (inFlight) {
        persistDeadline_.reset();
        if (!rtxDeadline_) rtxDeadline_ = now + rto_.current();
        return;
    }
    rtxDeadline_.reset();
    const bool blocked = established_ && seq::lt(sndNxt_, dataEnd()) && sndWnd_ == 0;
    if (!blocked) {
        persistDeadline_.reset();
    } else if (!persistDeadline_) {
        persistDeadline_ = now + persistInterval_;
    }
}

void TCPMachine::retransmissionTimeout(double now, Output& out) {
    (void)now;
    const int limit = established_ ? dataRetransmissions : synAckRetransmissions;
    if (retries_ >= limit) {
        resetAndClose(out);
        return;
    }
    ++retries_;
    rto_.backOff();
    timedSeq_.reset();  // Karn: nothing sent twice is timed
    rtxDeadline_.reset();
    if (!established_) {
        sendSynAck(out);
        return;
    }
    if (retries_ == 1) ssthresh_ = std::max<std::uint32_t>(flightSize() / 2, 2u * mss_);
    cwnd_ = mss_;
    recovering_ = false;
    recover_ = sndMax_;
    duplicateAcks_ = 0;
    // Go back to the first unacknowledged byte and resend it whatever the window says.
    sndNxt_ = sndUna_;
    sndNxt_ += sendAt(sndUna_, mss_, out);
}

void TCPMachine::probeZeroWindow(double now, Output& out) {
    (void)now;
    if (probes_ >= dataRetransmissions) {
        resetAndClose(out);
        return;
    }
    ++probes_;
    // One byte of new data beyond the closed window: taken if the window has reopened meanwhile,
    // answered with the current window otherwise. snd.nxt stays, so it is not a retransmission.
    sendAt(sndUna_, 1, out);
    persistInterval_ = std::min(persistInterval_ * 2, RetransmissionTimeout::maximum);
    persistDeadline_.reset();
}

// ---- segments in ----

void TCPMachine::dropAcknowledged() {
    if (!seq::gt(sndUna_, bufferSeq_)) return;
    const std::size_t count = std::min<std::size_t>(seq::distance(bufferSeq_, sndUna_), pending());
    download_.drop(count);
    bufferSeq_ += static_cast<std::uint32_t>(count);
}

// Returns false when the segment is to be dropped without looking at its data.
bool TCPMachine::handleAck(const TCPSegment& segment, double now, Output& out) {
    const std::uint32_t ack = segment.acknowledgementNumber;
    const std::uint32_t window = std::uint32_t{segment.window} << peerShift_;
    if (!established_) {
        if (ack != iss_ + 1) {
            sendControl(ack, RST, out);
            return false;
        }
        established_ = true;
        if (timedSeq_) rto_.sample(now - timedAt_);
        timedSeq_.reset();
        rto_.clearBackoff();
        retries_ = 0;
        sndUna_ = sndNxt_ = ack;
        rtxDeadline_.reset();
        sndWnd_ = window;
        maxSndWnd_ = std::max(maxSndWnd_, window);
        sndWl1_ = segment.sequenceNumber;
        sndWl2_ = ack;
        return true;
    }
    if (seq::gt(ack, sndMax_)) {
        out.ackNeeded = true;
        return false;
    }
    probes_ = 0;  // the application answers
    if (seq::gt(ack, sndUna_)) {
        const std::uint32_t acked = seq::distance(sndUna_, ack);
        if (timedSeq_ && seq::gt(ack, *timedSeq_)) {
            rto_.sample(now - timedAt_);
            timedSeq_.reset();
        }
        rto_.clearBackoff();
        retries_ = 0;
        sndUna_ = ack;
        if (seq::lt(sndNxt_, ack)) sndNxt_ = ack;
        dropAcknowledged();
        if (finSent_ && seq::gt(ack, finSeq_)) finAcked_ = true;
        if (recovering_) {
            if (seq::ge(ack, recover_)) {
                cwnd_ = std::min(ssthresh_, std::max<std::uint32_t>(flightSize(), mss_) + mss_);
                recovering_ = false;
            } else {
                // A partial acknowledgement: the next hole is lost too.
                sendAt(sndUna_, mss_, out);
                timedSeq_.reset();
                cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + mss_;
            }
        } else if (cwnd_ < ssthresh_) {
            cwnd_ += std::min<std::uint32_t>(acked, mss_);
        } else {
            cwnd_ += std::max<std::uint32_t>(1, std::uint32_t{mss_} * mss_ / cwnd_);
        }
        duplicateAcks_ = 0;
        rtxDeadline_.reset();  // restarted below while data is still outstanding
    } else if (ack == sndUna_) {
        // A duplicate as congestion control counts it: no data, no SYN or FIN, the window unchanged,
        // and data outstanding. Not while the window is zero: the application's answers to our
        // probes look exactly like that (a probe raises snd.max), and a closed window takes no
        // retransmission anyway; the probe byte is not outstanding data, snd.nxt stays before it.
        const bool duplicate = segment.payload.empty() && !(segment.flags & (SYN | FIN)) && window == sndWnd_ &&
                               sndWnd_ > 0 && seq::gt(sndNxt_, sndUna_);
        if (duplicate) {
            ++duplicateAcks_;
            if (duplicateAcks_ == 3 && !recovering_ && seq::ge(ack, recover_)) {
                recover_ = sndMax_;
                ssthresh_ = std::max<std::uint32_t>(flightSize() / 2, 2u * mss_);
                sendAt(sndUna_, mss_, out);
                timedSeq_.reset();
                cwnd_ = ssthresh_ + 3u * mss_;
                recovering_ = true;
            } else if (recovering_ && duplicateAcks_ > 3) {
                cwnd_ += mss_;
            }
        }
    }
    if (seq::lt(sndWl1_, segment.sequenceNumber) || (sndWl1_ == segment.sequenceNumber && seq::le(sndWl2_, ack))) {
        if (sndWnd_ == 0 && window > 0) persistInterval_ = rto_.current();
        sndWnd_ = window;
        maxSndWnd_ = std::max(maxSndWnd_, window);
        sndWl1_ = segment.sequenceNumber;
        sndWl2_ = ack;
    }
    return true;
}

void TCPMachine::handleData(const TCPSegment& segment, Output& out) {
    ByteView data = segment.payload;
    bool fin = segment.has(TCPSegment::fin);
    if (applicationEnded_) {
        if (!data.empty() || fin) out.ackNeeded = true;
        return;
    }
    std::uint32_t sequence = segment.sequenceNumber;
    if (seq::lt(sequence, rcvNxt_)) {
        const std::uint32_t skip = seq::distance(sequence, rcvNxt_);
        if (skip >= data.size() + (fin ? 1 : 0)) {
            if (!data.empty() || fin) out.ackNeeded = true;
            return;
        }
        data = data.subspan(std::min<std::size_t>(skip, data.size()));
        sequence = rcvNxt_;
    }
    if (sequence != rcvNxt_) {
        holdOutOfOrder(sequence, data, fin);
        out.ackNeeded = true;  // the duplicate ACK tells the application where the hole is
        return;
    }
    const std::uint32_t from = rcvNxt_;
    deliver(data, fin, out);
    outOfOrder_.forget(from, seq::distance(from, rcvNxt_));
    deliverHeld(out);
    if (!data.empty() || fin) out.ackNeeded = true;
}

// In-order bytes go upstream as far as the window takes them; the FIN only when all were taken.
void TCPMachine::deliver(ByteView data, bool fin, Output& out) {
    const std::size_t take = std::min(receiveRoom(), data.size());
    if (take > 0) accept(data.first(take), out);
    if (fin && take == data.size()) acceptFin(out);
}

// What a filled hole was holding back follows in order, up to a FIN held beyond it.
void TCPMachine::deliverHeld(Output& out) {
    if (!applicationEnded_) {
        if (heldFin_ && seq::lt(*heldFin_, rcvNxt_)) heldFin_.reset();  // data went on past it
        std::size_t limit = receiveRoom();
        if (heldFin_) limit = std::min<std::size_t>(limit, seq::distance(rcvNxt_, *heldFin_));
        Bytes held = outOfOrder_.take(rcvNxt_, limit);
        if (!held.empty()) accept(held, out);
        if (heldFin_ && *heldFin_ == rcvNxt_) acceptFin(out);
    }
    if (applicationEnded_) {
        outOfOrder_.clear();
        heldFin_.reset();
    }
}

void TCPMachine::accept(ByteView data, Output& out) {
    rcvNxt_ += static_cast<std::uint32_t>(data.size());
    unconsumed_ += data.size();
    if (sharedRoom_ != SIZE_MAX) sharedRoom_ -= std::min(sharedRoom_, data.size());
    Bytes chunk;
    if (pool_) chunk = data.size() <= pool_->packetCapacity() ? pool_->packet() : pool_->block();
    chunk.assign(data.begin(), data.end());
    out.stream.push_back(Action::upstream(std::move(chunk)));
}

void TCPMachine::acceptFin(Output& out) {
    rcvNxt_ += 1;
    applicationEnded_ = true;
    out.stream.push_back(Action::endUpstream());
}

void TCPMachine::holdOutOfOrder(std::uint32_t sequence, ByteView data, bool fin) {
    // Only what lies inside the window (and the buffer's span): the buffer then never holds more than a window.
    const std::size_t window = std::min(receiveRoom(), OutOfOrderBuffer::span - 1);
    const std::size_t offset = seq::distance(rcvNxt_, sequence);
    if (offset >= window) return;
    if (data.size() > window - offset) {
        data = data.first(window - offset);
        fin = false;
    }
    outOfOrder_.hold(sequence, data);
    const std::uint32_t finSequence = sequence + static_cast<std::uint32_t>(data.size());
    if (fin && (!heldFin_ || seq::lt(finSequence, *heldFin_))) heldFin_ = finSequence;
}

void TCPMachine::finishIfDone(double now, Output& out) {
    if (closed_ || lingerDeadline_) return;
    if (upstreamFailed_) {
        if (pending() == 0) resetAndClose(out);
        return;
    }
    if (applicationEnded_ && finAcked_) lingerDeadline_ = now + lingerSeconds;
}

// A reset or SYN that may be forged is answered with an ACK, so that the real application, which
// sees our rcv.nxt in it, can send its reset again where it is taken. Each one costs a packet, so
// only so many go out in any interval; the rest are dropped unanswered.
void TCPMachine::challenge(double now, Output& out) {
    double& oldest = challengeTimes_[challengeNext_];  // of the last ones sent, once there are enough
    if (challengesSent_ == challengeAcksPerInterval && now - oldest < challengeInterval) return;
    oldest = now;
    challengeNext_ = (challengeNext_ + 1) % challengeAcksPerInterval;
    if (challengesSent_ < challengeAcksPerInterval) ++challengesSent_;
    out.ackNeeded = true;
}

void TCPMachine::receive(const IPPacket& packet, double now, Actions& into) {
    now = clock(now);
    if (closed_ || packet.protocolNumber() != IPPacket::tcp) return;
    auto parsed = TCPSegment::parse(packet.payload());
    if (!parsed || parsed->sourcePort != remotePort_ || parsed->destinationPort != localPort_ ||
        !sameBytes(packet.source(), syn_.source()) || !sameBytes(packet.destination(), syn_.destination())) {
        return;
    }
    const TCPSegment& s = *parsed;
    Output out(stream_, packets_);
    if (!begun_) {
        // Nothing is answered before begin(); a reset of the SYN still ends the connection.
        if (s.has(TCPSegment::rst) && s.sequenceNumber == rcvNxt_) close(out);
        out.finish(into);
        return;
    }
    if (lingerDeadline_) {
        if (s.has(TCPSegment::rst)) {
            if (s.sequenceNumber == rcvNxt_) close(out);
        } else if (s.has(TCPSegment::syn)) {
            challenge(now, out);
            if (out.ackNeeded) sendControl(sndMax_, ACK, out);
        } else if (s.sequenceLength() > 0) {
            sendControl(sndMax_, ACK, out);  // our ACK of the FIN was lost
        }
        out.finish(into);
        return;
    }
    if (s.has(TCPSegment::syn)) {
        if (!established_ && s.sequenceNumber == irs_ && !(s.flags & (ACK | RST))) {
            timedSeq_.reset();
            sendSynAck(out);  // the SYN-ACK was lost: answer the repeated SYN again
        } else if (!s.has(TCPSegment::rst)) {
            challenge(now, out);
        }
    } else {
        const std::uint32_t window = static_cast<std::uint32_t>(capacity_ - unconsumed_);
        const std::uint32_t length = s.sequenceLength();
        bool acceptable;
        if (length == 0 || (s.payload.empty() && s.sequenceNumber == rcvNxt_)) {
            // Up to and including the right edge: an application that filled our window and lost a
            // segment before it sends its ACKs from exactly there, and they carry our acknowledgements.
            // A bare FIN takes no buffer, so it is taken at the expected number even into a zero window.
            acceptable = seq::ge(s.sequenceNumber, rcvNxt_) &&
                         seq::le(s.sequenceNumber, seq::max(advertisedEdge_, rcvNxt_ + window));
        } else {
            acceptable = window > 0 && (seq::inWindow(s.sequenceNumber, rcvNxt_, window) ||
                                        seq::inWindow(s.sequenceNumber + length - 1, rcvNxt_, window));
        }
        if (!acceptable) {
            if (!s.has(TCPSegment::rst)) out.ackNeeded = true;
        } else if (s.has(TCPSegment::rst)) {
            if (s.sequenceNumber == rcvNxt_) {
                close(out);
            } else {
                challenge(now, out);  // in the window but not where expected
            }
        } else if (s.has(TCPSegment::ack) && handleAck(s, now, out)) {
            handleData(s, out);
            finishIfDone(now, out);
            output(now, out);
        }
    }
    if (out.ackNeeded && !closed_) sendControl(sndMax_, ACK, out);
    armTimers(now);
    out.finish(into);
}

// ---- owner calls ----

void TCPMachine::begin(double now, Actions& into) {
    now = clock(now);
    if (closed_ || begun_) return;
    Output out(stream_, packets_);
    begun_ = true;
    sndNxt_ = sndMax_ = iss_ + 1;
    sendSynAck(out);
    timedSeq_ = iss_;
    timedAt_ = now;
    armTimers(now);
    out.finish(into);
}

void TCPMachine::remoteData(ByteView data, double now, Actions& into) {
    now = clock(now);
    if (closed_ || upstreamEnded_) return;
    if (data.size() > downloadLimit_ - pending()) throw bufferLimit();
    if (data.empty()) return;
    download_.append(data);
    Output out(stream_, packets_);
    output(now, out);
    armTimers(now);
    out.finish(into);
}

void TCPMachine::remoteEOF(double now, Actions& into) {
    now = clock(now);
    if (closed_ || upstreamEnded_) return;
    upstreamEnded_ = true;
    Output out(stream_, packets_);
    output(now, out);
    armTimers(now);
    out.finish(into);
}

void TCPMachine::remoteFailure(double now, Actions& into) {
    now = clock(now);
    if (closed_) return;
    Output out(stream_, packets_);
    upstreamEnded_ = true;
    upstreamFailed_ = true;
    if (!begun_ || pending() == 0) {
        resetAndClose(out);
        out.finish(into);
        return;
    }
    if (!drainDeadline_) drainDeadline_ = now + drainSeconds;
    output(now, out);
    armTimers(now);
    out.finish(into);
}

void TCPMachine::consumed(std::size_t count, Actions& into) {
    if (closed_) return;
    if (count > unconsumed_) throw bufferLimit();
    const std::uint32_t before = seq::gt(advertisedEdge_, rcvNxt_) ? seq::distance(rcvNxt_, advertisedEdge_) : 0;
    unconsumed_ -= count;
    Output out(stream_, packets_);
    if (!established_ || applicationEnded_ || lingerDeadline_) return;
    const std::uint32_t after = std::uint32_t{receiveWindow()} << ourShift_;
    if (after > before) {
        const std::uint32_t growth = after - before;
        // Announced when it matters to the sender and is no silly window: a segment more, half the
        // buffer more, or a window that could not take one segment and now can.
        if (growth >= mss_ || growth >= capacity_ / 2 || (before < mss_ && after >= mss_)) {
            sendControl(sndMax_, ACK, out);
        }
    }
    out.finish(into);
}

void TCPMachine::tick(double now, Actions& into) {
    now = clock(now);
    if (closed_ || !begun_) return;
    outOfOrder_.releaseIfEmpty();
    Output out(stream_, packets_);
    if (lingerDeadline_) {
        if (now >= *lingerDeadline_) close(out);
        out.finish(into);
        return;
    }
    if (drainDeadline_ && now >= *drainDeadline_) {
        resetAndClose(out);
        out.finish(into);
        return;
    }
    if (rtxDeadline_ && now >= *rtxDeadline_) {
        retransmissionTimeout(now, out);
    } else if (persistDeadline_ && now >= *persistDeadline_) {
        probeZeroWindow(now, out);
    }
    armTimers(now);
    out.finish(into);
}

void TCPMachine::abort(Actions& into) {
    if (closed_) return;
    Output out(stream_, packets_);
    resetAndClose(out);
    out.finish(into);
}

void TCPMachine::discard() {
    Output ignored(stream_, packets_);
    close(ignored);
    unconsumed_ = 0;
}

TCPMachine::Actions TCPMachine::begin(double now) {
    return collect([&](Actions& into) { begin(now, into); });
}
TCPMachine::Actions TCPMachine::receive(const IPPacket& packet, double now) {
    return collect([&](Actions& into) { receive(packet, now, into); });
}
TCPMachine::Actions TCPMachine::remoteData(ByteView data, double now) {
    return collect([&](Actions& into) { remoteData(data, now, into); });
}
TCPMachine::Actions TCPMachine::remoteEOF(double now) {
    return collect([&](Actions& into) { remoteEOF(now, into); });
}
TCPMachine::Actions TCPMachine::remoteFailure(double now) {
    return collect([&](Actions& into) { remoteFailure(now, into); });
}
TCPMachine::Actions TCPMachine::consumed(std::size_t count) {
    return collect([&](Actions& into) { consumed(count, into); });
}
TCPMachine::Actions TCPMachine::tick(double now) {
    return collect([&](Actions& into) { tick(now, into); });
}
TCPMachine::Actions TCPMachine::abort() {
    return collect([&](Actions& into) { abort(into); });
}

}  // namespace tovek
