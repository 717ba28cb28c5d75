#include "GuardDomain/Packets/IPReassembler.hpp"

#include <algorithm>
#include <cstdint>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/InternetChecksum.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

namespace {

constexpr std::uint8_t fragmentHeader = 44;

}  // namespace

std::optional<Bytes> IPReassembler::accept(Bytes packet, double now) {
    expire(now);
    if (packet.empty()) return packet;
    const std::uint8_t* p = packet.data();
    Fragment fragment{};

    if ((p[0] >> 4) == 4) {
        if (packet.size() < 20) return packet;
        std::uint16_t flagsOffset = wire::load16(p + 6);
        fragment.more = (flagsOffset & 0x2000) != 0;
        fragment.offset = static_cast<std::uint32_t>(flagsOffset & 0x1fff) * 8;
        if (!fragment.more && fragment.offset == 0) return packet;

        std::size_t headerLength = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        if (headerLength < 20 || headerLength > packet.size()) throw GuardError::invalidProfile();
        std::size_t total = wire::load16(p + 2);
        if (total < headerLength || total > packet.size()) throw GuardError::invalidProfile();
        InternetChecksum sum;
        sum.add(ByteView(packet).first(headerLength));
        if (sum.sum() != 0xffff) throw GuardError::invalidProfile();

        std::copy_n(p + 12, 4, fragment.key.source.begin());
        std::copy_n(p + 16, 4, fragment.key.destination.begin());
        fragment.key.identification = wire::load16(p + 4);
        fragment.key.protocol = p[9];
        fragment.key.version = 4;
        fragment.headerLength = headerLength;
        fragment.dataStart = headerLength;
        fragment.dataEnd = total;
    } else if ((p[0] >> 4) == 6) {
        if (packet.size() < 40 || p[6] != fragmentHeader) return packet;
        std::size_t total = 40 + std::size_t{wire::load16(p + 4)};
        if (total > packet.size() || total < 48) throw GuardError::invalidProfile();
        const std::uint8_t* f = p + 40;
        std::uint16_t offsetFlags = wire::load16(f + 2);
        fragment.offset = offsetFlags & 0xfff8u;
        fragment.more = (offsetFlags & 1) != 0;
        fragment.nextHeader = f[0];
        if (fragment.offset == 0 && !fragment.more) {
            // An atomic fragment: the packet is whole, only the header goes.
            packet.erase(packet.begin() + static_cast<std::ptrdiff_t>(total), packet.end());
            packet.erase(packet.begin() + 40, packet.begin() + 48);
            packet[6] = fragment.nextHeader;
            wire::store16(packet.data() + 4, static_cast<std::uint16_t>(total - 48));
            return packet;
        }
        std::copy_n(p + 8, 16, fragment.key.source.begin());
        std::copy_n(p + 24, 16, fragment.key.destination.begin());
        fragment.key.identification = wire::load32(f + 4);
        fragment.key.version = 6;
        fragment.headerLength = 40;
        fragment.dataStart = 48;
        fragment.dataEnd = total;
    } else {
        return packet;
    }

    std::size_t length = fragment.dataEnd - fragment.dataStart;
    if (fragment.more && (length == 0 || length % 8 != 0)) throw GuardError::invalidProfile();
    return insert(packet, fragment, now);
}

std::optional<Bytes> IPReassembler::insert(const Bytes& packet, const Fragment& fragment, double now) {
    std::size_t index = groupFor(fragment.key, now);
    Group* group = &groups_[index];
    if (group->givenUp) return std::nullopt;

    const std::uint32_t start = fragment.offset;
    const std::uint32_t length = static_cast<std::uint32_t>(fragment.dataEnd - fragment.dataStart);
    const std::uint32_t end = start + length;
    if (fragment.headerLength + end > maximumPacketLength) {
        giveUp(*group);
        return std::nullopt;
    }
    if (!fragment.more) {
        bool beyond = !group->pieces.empty() && group->pieces.back().end() > end;
        if ((group->end && *group->end != end) || beyond) {
            giveUp(*group);
            return std::nullopt;
        }
        group->end = end;
    } else if (group->end && end > *group->end) {
        giveUp(*group);
        return std::nullopt;
    }

    if (length > 0) {
        ByteView data = ByteView(packet).subspan(fragment.dataStart, length);
        auto& pieces = group->pieces;
        auto next = std::lower_bound(pieces.begin(), pieces.end(), start,
                                     [](const Piece& piece, std::uint32_t offset) { return piece.offset < offset; });
        if (next != pieces.end() && next->offset == start && next->length == length &&
            std::equal(data.begin(), data.end(), group->data.begin() + next->position)) {
            return std::nullopt;  // a duplicate
        }
        bool overlapsNext = next != pieces.end() && next->offset < end;
        bool overlapsPrevious = next != pieces.begin() && std::prev(next)->end() > start;
        if (overlapsNext || overlapsPrevious) {
            giveUp(*group);
            return std::nullopt;
        }

        // The buffers grow here, so that what they will hold is known before room is made for it: by doubling,
        // but never beyond what the packet can still bring once its end is known.
        auto grown = [](std::size_t capacity, std::size_t needed, std::size_t limit) {
            return needed <= capacity ? capacity : std::max(needed, std::min(2 * capacity, limit));
        };
        const std::size_t dataCapacity =
            grown(group->data.capacity(), group->data.size() + length, group->end.value_or(maximumPacketLength));
        const std::size_t pieceCapacity = grown(pieces.capacity(), pieces.size() + 1, SIZE_MAX);
        const std::size_t headerBytes = start == 0 ? fragment.headerLength : 0;
        const std::size_t position = static_cast<std::size_t>(next - pieces.begin());
        evictFor(
            (dataCapacity - group->data.capacity()) + (pieceCapacity - pieces.capacity()) * sizeof(Piece) + headerBytes,
            index);
        group = &groups_[index];
        const std::size_t before = group->heapBytes();
        group->data.reserve(dataCapacity);
        group->pieces.reserve(pieceCapacity);
        group->pieces.insert(group->pieces.begin() + static_cast<std::ptrdiff_t>(position),
                             Piece{start, length, static_cast<std::uint32_t>(group->data.size())});
        group->data.insert(group->data.end(), data.begin(), data.end());
        group->received += length;
        if (start == 0) {
            group->header.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(fragment.headerLength));
            group->nextHeader = fragment.nextHeader;
        }
        buffered_ += group->heapBytes() - before;
        evictFor(0, index);  // should the library have allocated more than it was asked for
        group = &groups_[index];
    }

    if (!group->end || group->header.empty() || group->received != *group->end) return std::nullopt;
    if (group->header.size() + *group->end > maximumPacketLength) {
        giveUp(*group);
        return std::nullopt;
    }
    Bytes whole = assemble(*group);
    remove(index);
    return whole;
}

Bytes IPReassembler::assemble(const Group& group) {
    Bytes out;
    out.reserve(group.header.size() + group.received);
    out.insert(out.end(), group.header.begin(), group.header.end());
    for (const auto& piece : group.pieces) {
        const auto from = group.data.begin() + static_cast<std::ptrdiff_t>(piece.position);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(piece.length));
    }
    std::uint8_t* h = out.data();
    if (group.key.version == 4) {
        wire::store16(h + 2, static_cast<std::uint16_t>(out.size()));
        wire::store16(h + 6, 0);
        wire::store16(h + 10, 0);
        InternetChecksum sum;
        sum.add(ByteView(out).first(group.header.size()));
        wire::store16(h + 10, sum.finish());
    } else {
        wire::store16(h + 4, static_cast<std::uint16_t>(group.received));
        h[6] = group.nextHeader;
    }
    return out;
}

std::size_t IPReassembler::groupFor(const Key& key, double now) {
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        if (groups_[i].key == key) return i;
    }
    if (groups_.size() >= maximumGroups) remove(0);
    Group group;
    group.key = key;
    group.created = now;
    groups_.push_back(std::move(group));
    return groups_.size() - 1;
}

void IPReassembler::giveUp(Group& group) noexcept {
    buffered_ -= group.heapBytes();
    group.givenUp = true;
    // Swapped out rather than shrunk: only that is sure to free them.
    std::vector<Piece>().swap(group.pieces);
    Bytes().swap(group.data);
    Bytes().swap(group.header);
    group.received = 0;
}

void IPReassembler::expire(double now) noexcept {
    for (std::size_t i = groups_.size(); i-- > 0;) {
        if (now - groups_[i].created > groupLifetime) remove(i);
    }
}

// Makes room for incoming bytes by evicting the oldest groups other than keep.
void IPReassembler::evictFor(std::size_t incoming, std::size_t& keep) noexcept {
    std::size_t i = 0;
    while (buffered_ + incoming > maximumBufferedBytes && i < groups_.size()) {
        if (i == keep) {
            ++i;
            continue;
        }
        remove(i);
        if (i < keep) --keep;
    }
}

void IPReassembler::remove(std::size_t index) noexcept {
    buffered_ -= groups_[index].heapBytes();
    groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace tovek
