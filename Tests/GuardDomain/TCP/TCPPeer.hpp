#pragma once

// The application's side of a connection to a TCPMachine, written by hand: it crafts the segments
// an application's TCP would send and reads back what the machine answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/TCP/TCPMachine.hpp"
#include "Platform/ByteOrder.hpp"

namespace tcptest {

using tovek::Bytes;
using tovek::ByteView;
using tovek::IPPacket;
using tovek::TCPMachine;
using tovek::TCPSegment;
using Kind = TCPMachine::Action::Kind;

constexpr std::uint8_t FIN = TCPSegment::fin;
constexpr std::uint8_t SYN = TCPSegment::syn;
constexpr std::uint8_t RST = TCPSegment::rst;
constexpr std::uint8_t PSH = TCPSegment::psh;
constexpr std::uint8_t ACK = TCPSegment::ack;
constexpr std::uint8_t URG = TCPSegment::urg;
constexpr std::uint8_t ECE = TCPSegment::ece;
constexpr std::uint8_t CWR = TCPSegment::cwr;

// A segment the machine sent, copied out of its packet.
struct Sent {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    Bytes payload;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> windowScale;
    bool sackPermitted = false;
    bool timestamps = false;
    bool checksumValid = false;
    bool has(std::uint8_t f) const { return (flags & f) == f; }
};

inline Sent decode(const Bytes& packet) {
    IPPacket ip{ByteView(packet)};
    TCPSegment s{ip.payload()};
    Sent out;
    out.seq = s.sequenceNumber;
    out.ack = s.acknowledgementNumber;
    out.flags = s.flags;
    out.window = s.window;
    out.payload.assign(s.payload.begin(), s.payload.end());
    out.mss = s.maximumSegmentSize;
    out.windowScale = s.windowScale;
    out.sackPermitted = s.sackPermitted;
    out.timestamps = s.timestamps.has_value();
    out.checksumValid = ip.transportChecksumIsValid();
    return out;
}

// The packets of an action list, decoded; upstream bytes joined; whether endUpstream/closed came.
struct Result {
    std::vector<Sent> packets;
    Bytes upstream;
    int upstreamActions = 0;
    bool endUpstream = false;
    bool closed = false;
    std::vector<Kind> kinds;
};

inline Result read(const TCPMachine::Actions& actions) {
    Result r;
    for (const auto& a : actions) {
        r.kinds.push_back(a.kind);
        switch (a.kind) {
            case Kind::packet:
                r.packets.push_back(decode(a.bytes));
                break;
            case Kind::upstream:
                r.upstream.insert(r.upstream.end(), a.bytes.begin(), a.bytes.end());
                ++r.upstreamActions;
                break;
            case Kind::endUpstream:
                r.endUpstream = true;
                break;
            case Kind::closed:
                r.closed = true;
                break;
        }
    }
    // The order the owner relies on: upstream, endUpstream, packets, closed (last).
    int rank = 0;
    for (auto k : r.kinds) {
        int next = k == Kind::upstream ? 0 : k == Kind::endUpstream ? 1 : k == Kind::packet ? 2 : 3;
        EXPECT_GE(next, rank) << "actions out of order";
        rank = next;
    }
    return r;
}

inline Bytes pattern(std::size_t count, std::size_t start = 0) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<std::uint8_t>((start + i) * 7 % 251);
    return b;
}

// Builds the application's packets: IPv4 10.0.0.2:40000 -> 198.51.100.9:80, or IPv6.
class Peer {
public:
    explicit Peer(bool v6 = false, std::uint32_t isn = 1000) : isn_(isn), seq_(isn + 1) {
        // A packet from the machine's address to the application's: its reply() is a packet of the
        // application, with the checksum filled in by the library under test's builder.
        Bytes seed;
        if (!v6) {
            seed = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 198, 51, 100, 9, 10, 0, 0, 2};
            tovek::wire::store16(seed.data() + 10, IPPacket::checksum(ByteView(seed).first(20)));
        } else {
            seed = {0x60, 0, 0, 0, 0, 20, 6, 64};
            Bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
            Bytes dst = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
            seed.insert(seed.end(), src.begin(), src.end());
            seed.insert(seed.end(), dst.begin(), dst.end());
        }
        Bytes tcp(20, 0);
        tovek::wire::store16(tcp.data(), 80);
        tovek::wire::store16(tcp.data() + 2, 40000);
        tcp[12] = 5 << 4;
        seed.insert(seed.end(), tcp.begin(), tcp.end());
        seed_.emplace(ByteView(seed));
    }

    std::uint32_t isn() const { return isn_; }
    std::uint32_t& next() { return seq_; }
    std::uint16_t window = 65535;  // as sent (before scaling)
    std::uint32_t ackNumber = 0;   // what the application acknowledges

    IPPacket segment(std::uint8_t flags, std::uint32_t sequence, std::uint32_t ack, std::uint16_t win,
                     ByteView payload = {}, ByteView options = {}) const {
        Bytes t(20 + options.size());
        tovek::wire::store16(t.data(), 40000);
        tovek::wire::store16(t.data() + 2, 80);
        tovek::wire::store32(t.data() + 4, sequence);
        tovek::wire::store32(t.data() + 8, ack);
        t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
        t[13] = flags;
        tovek::wire::store16(t.data() + 14, win);
        std::copy(options.begin(), options.end(), t.begin() + 20);
        t.insert(t.end(), payload.begin(), payload.end());
        return IPPacket(seed_->reply(t, 16));
    }

    // SYN with optional MSS and window-scale options.
    IPPacket syn(std::optional<std::uint16_t> mss = 1460, std::optional<std::uint8_t> shift = std::nullopt,
                 std::uint8_t extraFlags = 0, ByteView data = {}) const {
        Bytes options;
        if (mss)
            options.insert(options.end(),
                           {2, 4, static_cast<std::uint8_t>(*mss >> 8), static_cast<std::uint8_t>(*mss)});
        if (shift) options.insert(options.end(), {1, 3, 3, *shift});
        while (options.size() % 4)
            options.push_back(1);
        return segment(SYN | extraFlags, isn_, 0, window, data, options);
    }

    // A segment at the application's current sequence number, acknowledging ackNumber.
    IPPacket send(std::uint8_t flags, ByteView payload = {}) {
        IPPacket p = segment(flags | ACK, seq_, ackNumber, window, payload);
        seq_ += static_cast<std::uint32_t>(payload.size()) + ((flags & FIN) ? 1 : 0);
        return p;
    }
    IPPacket ack() const { return segment(ACK, seq_, ackNumber, window); }
    IPPacket ackOf(std::uint32_t ack) const { return segment(ACK, seq_, ack, window); }

private:
    std::optional<IPPacket> seed_;
    std::uint32_t isn_;
    std::uint32_t seq_;
};

// A machine and its application, connected: the handshake is done at time 0 unless told otherwise.
struct Connection {
    explicit Connection(std::uint32_t iss = 5000, std::optional<std::uint16_t> mss = 1460,
                        std::optional<std::uint8_t> shift = std::nullopt, std::size_t maximumPayload = 1460,
                        bool v6 = false, std::uint32_t clientIsn = 1000)
        : peer(v6, clientIsn), machine(peer.syn(mss, shift), iss, maximumPayload), iss(iss) {}

    Result begin(double now = 0) { return read(machine.begin(now)); }
    Result establish(double now = 0) {
        Result synAck = begin(now);
        peer.ackNumber = iss + 1;
        auto r = read(machine.receive(peer.ack(), now));
        EXPECT_EQ(machine.state(), TCPMachine::State::established);
        (void)r;
        return synAck;
    }
    // The handshake done by an application whose window is shut from its first ACK on.
    void establishWithWindowShut(double now = 0) {
        begin(now);
        peer.ackNumber = iss + 1;
        peer.window = 0;
        receive(peer.ack(), now);
    }
    Result receive(const IPPacket& p, double now = 0) { return read(machine.receive(p, now)); }
    Result remote(std::size_t count, double now = 0, std::size_t start = 0) {
        Bytes d = pattern(count, start);
        return read(machine.remoteData(d, now));
    }
    Result tick(double now) { return read(machine.tick(now)); }
    // The application acknowledges everything up to `ack` with its current window.
    Result ackTo(std::uint32_t ack, double now = 0) {
        peer.ackNumber = ack;
        return receive(peer.ack(), now);
    }

    Peer peer;
    TCPMachine machine;
    std::uint32_t iss;
};

}  // namespace tcptest
