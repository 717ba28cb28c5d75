#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/PacketBufferPool.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/TCP/BlockQueue.hpp"
#include "GuardDomain/TCP/OutOfOrderBuffer.hpp"
#include "GuardDomain/TCP/RetransmissionTimeout.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// The user-space TCP endpoint (RFC 9293) that terminates one connection an application opened
// through the tunnel. The application is the remote TCP peer; "upstream" is the byte stream the
// owner relays to. The machine owns no thread and no clock: every call returns the actions the
// owner performs in order, and times are seconds in whatever base the owner always uses (only
// differences count; a time earlier than the last one counts as equal to it, since a wall clock
// can step back).
//
// Upload (application -> upstream): in-order data becomes `upstream` actions at once. The bytes
// count against a receive buffer of 65,535 bytes until the owner reports them written with
// consumed(); the advertised window is what is left, not scaled (a window-scale option is
// answered with shift 0), so the owner never holds more than 65,535 unwritten upload bytes; a machine told
// before begin() that its segments come large (receiveLargeSegments) takes four times that, scaled by 2.
// Out-of-order segments within the window are held (at most a window's worth, in a buffer of fixed
// size however many pieces it came in, given back by the first tick() that finds nothing held) and
// delivered when the hole is filled; each is answered with a duplicate acknowledgement, which
// starts the application's fast retransmit.
//
// Download (upstream -> application): bytes wait in a buffer of 262,144 bytes (once expandable to
// 524,288) until the application acknowledges them; they go out in segments of the negotiated
// size, within the application's (scaled) window and a NewReno congestion window, retransmitted on
// an RFC 6298 timeout with backoff and on three duplicate acknowledgements (RFC 5681's: none is
// counted while the window is zero, so the answers to our probes are not); a zero window is probed.
//
// Buffers: a machine built with the data path's PacketBufferPool builds its packets in the pool's packet
// buffers, after the pool's 4 bytes of headroom for the utun frame (an action's `headroom`), and its upstream
// chunks in them too; the owner gives each buffer back once written. Its download bytes sit in 64 KiB blocks
// (from the pool when given) taken as bytes arrive and given back as soon as they are acknowledged, so an idle
// connection holds none. The forms that append to a caller's `Actions&` keep that vector's capacity from call
// to call: on the steady path (an established connection moving data) a call allocates nothing.
//
// Closing: `closed` is always the last action of a list. A graceful close (both FINs exchanged and
// ours acknowledged) lingers 2 s so that a retransmitted FIN is acknowledged and the closing
// segment itself is not answered as flowless; `closed` then comes from tick(). A reset from the
// application closes at once and is accepted only at exactly the expected sequence number (RFC
// 5961: elsewhere in the window it earns a challenge ACK, as does a SYN once the handshake is
// done); at most 10 challenge ACKs go out in any 5 s, counted in the time the calls are given.
class TCPMachine {
public:
    struct Action {
        enum class Kind { packet, upstream, endUpstream, closed };
        Kind kind;
        Bytes bytes;  // packet: an IP packet for the application (after `headroom` bytes); upstream: stream bytes
        std::uint8_t headroom = 0;

        static Action packet(Bytes ip, std::uint8_t headroom = 0) { return {Kind::packet, std::move(ip), headroom}; }
        static Action upstream(Bytes data) { return {Kind::upstream, std::move(data)}; }
        static Action endUpstream() { return {Kind::endUpstream, {}}; }
        static Action closed() { return {Kind::closed, {}}; }
        // The IP packet of a packet action, without its headroom.
        ByteView ip() const noexcept { return ByteView(bytes).subspan(headroom); }
        friend bool operator==(const Action&, const Action&) = default;
    };
    using Actions = std::vector<Action>;

    enum class State {
        synReceived,  // the SYN is held, not yet answered
        synAckSent,   // answered, waiting for the application's ACK
        established,
        applicationClosed,  // the application's FIN arrived; download goes on
        upstreamClosed,     // upstream ended: our FIN is queued or sent; upload goes on
        closing,            // both sides ended, waiting for the ACK of our FIN
        draining,           // upstream failed: delivering what is held, then a reset
        lingering,          // closed gracefully; acknowledging stray FINs until closed
        closed,
    };

    static constexpr std::size_t receiveCapacity = 65535;
    static constexpr std::uint8_t largeReceiveShift = 2;
    static constexpr std::size_t largeReceiveCapacity = receiveCapacity << largeReceiveShift;
    static constexpr std::size_t initialDownloadLimit = 262144;
    static constexpr std::size_t expandedDownloadLimit = 524288;
    static constexpr std::uint16_t defaultSegmentSize = 536;
    static constexpr std::uint16_t minimumSegmentSize = 64;
    static constexpr int synAckRetransmissions = 5;
    static constexpr int dataRetransmissions = 8;
    static constexpr double drainSeconds = 5.0;
    static constexpr double lingerSeconds = 2.0;
    static constexpr std::size_t challengeAcksPerInterval = 10;
    static constexpr double challengeInterval = 5.0;

    // From the application's opening SYN: a TCP packet with a valid checksum whose flags hold SYN
    // and none of ACK, RST and FIN (ECN setup, PSH and URG are fine). Data on the SYN (TCP Fast
    // Open) is not taken: only the SYN is acknowledged, and the application sends the data again.
    // The segment size is the SYN's MSS option (536 without one), at least 64, capped by
    // maximumPayload. Throws GuardError.invalidProfile when the packet cannot open a connection
    // or maximumPayload is below 64.
    TCPMachine(const IPPacket& packet, std::uint32_t initialSequence, std::size_t maximumPayload,
               PacketBufferPool* pool = nullptr);
    TCPMachine(const TCPMachine&) = delete;
    TCPMachine& operator=(const TCPMachine&) = delete;
    TCPMachine(TCPMachine&&) noexcept = default;

    // Each operation in two forms: one appends its actions to `into` (kept by the caller from call to call),
    // the other returns them.
    void begin(double now, Actions& into);
    void receive(const IPPacket& packet, double now, Actions& into);
    void remoteData(ByteView data, double now, Actions& into);
    void remoteEOF(double now, Actions& into);
    void remoteFailure(double now, Actions& into);
    void consumed(std::size_t count, Actions& into);
    void tick(double now, Actions& into);
    void abort(Actions& into);

    // Answers the SYN (once): the SYN-ACK, with its retransmission armed.
    Actions begin(double now);
    // One packet of the application's connection. Segments that do not parse, belong to another
    // connection or fall outside the window are dropped (answered with an ACK where TCP says so).
    Actions receive(const IPPacket& packet, double now);
    // Queues download bytes and sends what the windows allow. Throws GuardError.server
    // ("TCP_BUFFER_LIMIT") when they do not fit within the download limit; nothing is queued then.
    Actions remoteData(ByteView data, double now);
    // Upstream has ended: our FIN follows the pending data.
    Actions remoteEOF(double now);
    // Upstream has failed: a reset at once, or, while download bytes are still unacknowledged,
    // delivery of them for up to 5 s and then the reset.
    Actions remoteFailure(double now);
    // The owner has written `count` upload bytes upstream. Throws GuardError.server
    // ("TCP_BUFFER_LIMIT") when that is more than it was given and has not yet reported.
    Actions consumed(std::size_t count);
    // Runs the timers: retransmission, zero-window probe, drain deadline, linger; gives back the
    // out-of-order buffer when nothing is held.
    Actions tick(double now);
    // Unless closed: RST+ACK at the next sequence number, then `closed`. Before begin() it
    // acknowledges the SYN, so the application sees its connection refused.
    Actions abort();
    // Closes silently and drops every queue.
    void discard();
    bool expandDownloadBuffer();
    // For a device that cuts large TCP packets at its MTU itself: new download data may leave in segments of
    // whole multiples of the segment size, up to `largest` payload bytes and what fits a pool block (never less
    // than one segment). Retransmissions and probes keep to one segment.
    void sendLargeSegments(std::size_t largest) noexcept;
    // Before begin(), for a device that hands over large segments: when the application offered window scaling,
    // the receive buffer is largeReceiveCapacity bytes, announced with shift largeReceiveShift, so a large
    // segment is in flight while the one before is written upstream. The owner then holds up to that many
    // unwritten upload bytes. Does nothing later or without scaling.
    void receiveLargeSegments() noexcept;
    // The receive buffer: receiveCapacity, or largeReceiveCapacity after receiveLargeSegments().
    std::size_t receiveBuffer() const noexcept { return capacity_; }
    // The upload bytes the owner can still hold beside this buffer (a budget it shares with other endpoints),
    // until the next call; unlimited by default. The window announced and the bytes taken from the application
    // stay within it, so a full budget slows the application's upload (its segments wait for a window and are
    // sent again) instead of handing the owner bytes it cannot keep.
    void limitReceive(std::size_t room) noexcept { sharedRoom_ = room; }
    std::size_t upstreamReceiveCapacity() const noexcept;

    State state() const noexcept;
    std::uint16_t segmentSize() const noexcept { return mss_; }
    std::uint8_t peerWindowShift() const noexcept { return peerShift_; }
    std::size_t downloadLimit() const noexcept { return downloadLimit_; }
    // The 64 KiB blocks the download bytes occupy now (none once everything is acknowledged).
    std::size_t downloadBlocks() const noexcept { return download_.blocks(); }
    // The window we would advertise now.
    std::uint16_t receiveWindow() const noexcept;
    double retransmissionTimeout() const noexcept { return rto_.current(); }
    // The sequence variables and timers in one line, for diagnostics.
    std::string describe() const;

private:
    struct Output;

    double clock(double now) noexcept;
    bool established() const noexcept { return established_; }
    std::uint32_t dataEnd() const noexcept { return bufferSeq_ + static_cast<std::uint32_t>(pending()); }
    std::size_t pending() const noexcept { return download_.size(); }
    bool finWanted() const noexcept { return upstreamEnded_ && !upstreamFailed_; }
    std::uint32_t flightSize() const noexcept;

    bool handleAck(const TCPSegment& segment, double now, Output& out);
    void handleData(const TCPSegment& segment, Output& out);
    void finishIfDone(double now, Output& out);
    void output(double now, Output& out);
    std::uint32_t sendAt(std::uint32_t sequence, std::uint32_t limit, Output& out);
    void sendControl(std::uint32_t sequence, std::uint8_t flags, Output& out);
    void sendSynAck(Output& out);
    // A segment whose payload is `length` download bytes from `offset` on, as a packet action.
    Action segment(std::uint32_t sequence, std::uint8_t flags, std::size_t offset, std::size_t length,
                   ByteView options);
    template <class Form>
    Actions collect(Form form);
    void challenge(double now, Output& out);
    void resetAndClose(Output& out);
    void close(Output& out);
    void armTimers(double now);
    void retransmissionTimeout(double now, Output& out);
    void probeZeroWindow(double now, Output& out);
    void dropAcknowledged();

    IPPacket syn_;
    PacketBufferPool* pool_;
    Bytes transport_;           // the segment being built, its capacity kept
    Actions stream_, packets_;  // the actions of the call under way, before they are ordered
    std::uint16_t localPort_;
    std::uint16_t remotePort_;
    std::uint16_t mss_;      // payload per segment we send
    std::uint16_t ourMss_;   // payload per segment we take, announced in the SYN-ACK
    std::uint32_t largest_;  // payload per packet of new download data: mss_, or a multiple for the device to cut
    std::uint8_t peerShift_ = 0;
    bool scaling_ = false;

    bool begun_ = false;
    bool established_ = false;
    bool closed_ = false;
    bool applicationEnded_ = false;  // the application's FIN was received
    bool upstreamEnded_ = false;     // remoteEOF or remoteFailure
    bool upstreamFailed_ = false;
    bool finSent_ = false;
    bool finAcked_ = false;
    std::uint32_t finSeq_ = 0;
    std::optional<double> drainDeadline_;
    std::optional<double> lingerDeadline_;
    double lastNow_ = 0;
    bool haveNow_ = false;
    std::array<double, challengeAcksPerInterval> challengeTimes_{};  // when the last challenge ACKs left
    std::size_t challengeNext_ = 0;                                  // the oldest of them, once all are used
    std::size_t challengesSent_ = 0;

    // Receive side.
    std::uint32_t irs_;
    std::uint32_t rcvNxt_;
    std::size_t unconsumed_ = 0;
    std::size_t capacity_ = receiveCapacity;  // the receive buffer
    std::size_t sharedRoom_ = SIZE_MAX;       // limitReceive's, less what was taken since
    std::size_t receiveRoom() const noexcept { return std::min(capacity_ - unconsumed_, sharedRoom_); }
    std::uint8_t ourShift_ = 0;             // the shift of the windows we advertise
    std::uint32_t advertisedEdge_;          // rcvNxt + window in the last segment we sent
    OutOfOrderBuffer outOfOrder_;           // bytes beyond a hole, within the window
    std::optional<std::uint32_t> heldFin_;  // the sequence number of a FIN that came beyond a hole
    void holdOutOfOrder(std::uint32_t sequence, ByteView data, bool fin);
    void deliver(ByteView data, bool fin, Output& out);
    void deliverHeld(Output& out);
    void accept(ByteView data, Output& out);
    void acceptFin(Output& out);

    // Send side. snd.nxt may be wound back to snd.una after a timeout; sndMax_ is the highest sent.
    std::uint32_t iss_;
    std::uint32_t sndUna_;
    std::uint32_t sndNxt_;
    std::uint32_t sndMax_;
    std::uint32_t sndWnd_;
    std::uint32_t maxSndWnd_;
    std::uint32_t sndWl1_ = 0;
    std::uint32_t sndWl2_ = 0;
    BlockQueue download_;  // download bytes from bufferSeq_ on
    std::uint32_t bufferSeq_;
    std::size_t downloadLimit_ = initialDownloadLimit;

    // Congestion control (RFC 5681 with the NewReno recovery of RFC 6582).
    std::uint32_t cwnd_;
    std::uint32_t ssthresh_ = 0xffffffffu;
    int duplicateAcks_ = 0;
    bool recovering_ = false;
    std::uint32_t recover_;

    // Timers.
    RetransmissionTimeout rto_;
    std::optional<double> rtxDeadline_;
    int retries_ = 0;
    std::optional<double> persistDeadline_;
    double persistInterval_ = RetransmissionTimeout::initial;
    int probes_ = 0;
    std::optional<std::uint32_t> timedSeq_;  // the segment being timed for an RTT sample
    double timedAt_ = 0;
};

}  // namespace tovek
