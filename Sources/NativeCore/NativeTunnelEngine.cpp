/*
 * Builds a flow key from a parsed packet and hashes it for the flow tables. Only the first
 * addressLength bytes of each address enter the hash, the same bytes equality compares, so equal
 * keys hash alike.
 */
#include "NativeCore/NativeTunnelEngine.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "NativeCore/SharedHysteriaSession.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

// The engine shares the line's real session.
static_assert(ShareableHysteriaSession<HysteriaSession>);

FlowKey::FlowKey(const IPPacket& packet) {
    const ByteView payload = packet.payload();
    // Checked before the ports are read, since both loads together need four bytes.
    if (payload.size() < 4) {
        throw GuardError::invalidProfile();
    }
    const ByteView from = packet.source();
    const ByteView to = packet.destination();
    // Kept with the key because an IPv4 address fills only the first 4 of 16 bytes; the rest stay
    // zero.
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
    state ^= word + 0x9e3779b97f4a7c15ULL + (state << 6) + (state >> 2);
    state ^= state >> 31;
    state *= 0xbf58476d1ce4e5b9ULL;
    return state ^ (state >> 29);
}

// Reads four bytes a step, so length must be a multiple of 4: one round for IPv4, four for IPv6.
std::uint64_t words(std::uint64_t state, const std::uint8_t* bytes, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; i += 4) {
        state = mix(state, wire::load32(bytes + i));
    }
    return state;
}

}  // namespace

std::size_t FlowKey::Hash::operator()(const FlowKey& key) const noexcept {
    std::uint64_t state = key.addressLength;
    state = words(state, key.source.data(), key.addressLength);
    state = words(state, key.destination.data(), key.addressLength);
    // The three values occupy separate bits: ports 1 and 2 with protocol 6 pack to 0x01000206.
    state = mix(state, (std::uint64_t{key.sourcePort} << 24) | (std::uint64_t{key.destinationPort} << 8) | key.proto);
    return static_cast<std::size_t>(state);
}

}  // namespace tovek
