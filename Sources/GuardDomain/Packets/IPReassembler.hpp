#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek {

// Reassembles IPv4 and IPv6 fragments before packets are parsed.
//
// A group is keyed by (source, destination, protocol, identification) for
// IPv4 and (source, destination, identification) for IPv6, where only a
// Fragment header directly after the fixed header is recognised (anything
// else passes through and is refused by the parser). A group is given up
// silently when fragments overlap (exact duplicates are ignored), disagree
// about the end, or the packet would exceed 65,535 bytes; its later
// fragments are swallowed until it expires. Groups live 30 s from their first
// fragment; at most 64 groups and 1 MiB of heap are held for them, beyond
// which the oldest groups are evicted. The mebibyte is what the groups really
// allocate (their bytes, each piece's record and the slack of growing buffers),
// not the data they carry: a peer sending 8-byte fragments fills it with
// fewer bytes, never with more memory.
//
// The reassembled packet has no fragment fields left: IPv4 flags and offset
// zero with total length and checksum rewritten; IPv6 without the Fragment
// header, next header and payload length rewritten. An atomic IPv6 fragment
// (offset 0, no more fragments) comes back with its Fragment header removed.
class IPReassembler {
public:
    static constexpr double groupLifetime = 30;
    static constexpr std::size_t maximumGroups = 64;
    static constexpr std::size_t maximumBufferedBytes = 1 << 20;
    static constexpr std::size_t maximumPacketLength = 65535;

    IPReassembler() = default;

    // Takes one raw packet and the uptime in seconds. Returns the packet
    // itself when it is no fragment, nothing while its packet is incomplete
    // or its group was given up, and the whole packet when it completes.
    // Throws GuardError.invalidProfile for a malformed fragment: a broken
    // IPv4 header, a truncated Fragment header, or a fragment that is not
    // the last one with a length that is zero or not a multiple of 8.
    std::optional<Bytes> accept(Bytes packet, double now);

    std::size_t groupCount() const noexcept { return groups_.size(); }
    // The heap the groups hold for their fragments, at most
    // maximumBufferedBytes; the group records themselves (at most 64) aside.
    std::size_t bufferedBytes() const noexcept { return buffered_; }

private:
    struct Key {
        std::array<std::uint8_t, 16> source{};
        std::array<std::uint8_t, 16> destination{};
        std::uint32_t identification = 0;
        std::uint8_t protocol = 0;
        std::uint8_t version = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    // A fragment's data: where it goes in the packet, and where its bytes lie
    // in the group's buffer. One small record, not a buffer of its own.
    struct Piece {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t position;
        std::uint32_t end() const noexcept { return offset + length; }
    };
    struct Group {
        Key key;
        double created = 0;
        bool givenUp = false;
        Bytes header;                      // the header of the first fragment, once it came
        std::uint8_t nextHeader = 0;       // IPv6: the protocol after the Fragment header of the first fragment
        std::optional<std::uint32_t> end;  // the data length, once the last fragment came
        std::vector<Piece> pieces;         // sorted by offset, never overlapping
        Bytes data;                        // the pieces' bytes, in the order they came
        std::size_t received = 0;          // data bytes in pieces
        // What the group has allocated, by capacity.
        std::size_t heapBytes() const noexcept {
            return header.capacity() + data.capacity() + pieces.capacity() * sizeof(Piece);
        }
    };
    struct Fragment {
        Key key;
        std::uint32_t offset;
        bool more;
        std::size_t headerLength;  // the bytes in front of the fragment data
        std::size_t dataStart;
        std::size_t dataEnd;
        std::uint8_t nextHeader;
    };

    std::optional<Bytes> insert(const Bytes& packet, const Fragment& fragment, double now);
    std::size_t groupFor(const Key& key, double now);
    void giveUp(Group& group) noexcept;
    void expire(double now) noexcept;
    void evictFor(std::size_t incoming, std::size_t& keep) noexcept;
    void remove(std::size_t index) noexcept;
    static Bytes assemble(const Group& group);

    std::vector<Group> groups_;  // oldest first
    std::size_t buffered_ = 0;
};

}  // namespace tovek
