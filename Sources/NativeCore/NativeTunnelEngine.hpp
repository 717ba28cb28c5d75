#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "Platform/Bytes.hpp"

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

}  // namespace tovek
