#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// The counters of a Hysteria 2 session's datagram path.
struct HysteriaDatagramCounters {
    std::uint64_t sent = 0;                 // fragments whose send completed without error
    std::uint64_t received = 0;             // datagrams taken from the datagram flow
    std::uint64_t malformed = 0;            // received datagrams that did not decode
    std::uint64_t unknownSession = 0;       // whole datagrams no receiver claimed (id unknown, or another address)
    std::uint64_t dropped = 0;              // received datagrams the connection dropped unread (its inbox was full)
    std::optional<std::uint64_t> streamID;  // QUIC datagrams belong to no stream: none
    std::size_t maximumSize = 0;            // usable datagram frame size when the flow opened
    friend bool operator==(const HysteriaDatagramCounters&, const HysteriaDatagramCounters&) = default;
};

// The UDP flows registered on one session, by their session id, with the reassembly of what the
// server sends back. A value guarded by the session; delivery happens outside it (see accept).
class HysteriaUDPTable {
public:
    static constexpr std::size_t maximumReceivers = 192;

    using Deliver = std::function<void(Bytes payload)>;
    struct Receiver {
        std::string destination;  // host:port the flow talks to
        Deliver deliver;
    };
    struct Delivery {
        Deliver deliver;
        Bytes payload;
    };

    // Throws GuardError::server "HY2_UDP_UNAVAILABLE" when the table is full or the id is taken.
    void add(std::uint32_t id, std::string destination, Deliver deliver);
    void remove(std::uint32_t id) noexcept { receivers_.erase(id); }
    void clear() noexcept { receivers_.clear(); }
    const Receiver* find(std::uint32_t id) const;
    std::size_t size() const noexcept { return receivers_.size(); }

    // One datagram from the flow at wall-clock time now (seconds): counts it, reassembles it, and
    // returns the call to make when a whole datagram reached a receiver of its id and address.
    std::optional<Delivery> accept(ByteView datagram, double now, HysteriaDatagramCounters& counters);

private:
    std::map<std::uint32_t, Receiver> receivers_;
    HysteriaWire::Reassembler reassembler_;
};

}  // namespace tovek
