#include "GuardDomain/Packets/PacketBufferPool.hpp"

#include "GuardDomain/Packets/IPPacket.hpp"

namespace tovek {

PacketBufferPool::PacketBufferPool(std::size_t mtu) : PacketBufferPool(mtu, Limits{}) {}

PacketBufferPool::PacketBufferPool(std::size_t mtu, Limits limits)
    : packetCapacity_(headroom + (mtu == 0 ? IPPacket::maximumLength : mtu)), limits_(limits) {
    // The free lists never grow past their limits, so giving back never allocates.
    packets_.reserve(limits_.packets);
    blocks_.reserve(limits_.blocks);
}

Bytes PacketBufferPool::take(std::vector<Bytes>& kept, std::size_t capacity) {
    if (!kept.empty()) {
        Bytes buffer = std::move(kept.back());
        kept.pop_back();
        return buffer;
    }
    ++allocations_;
    Bytes buffer;
    buffer.reserve(capacity);
    return buffer;
}

Bytes PacketBufferPool::packet() { return take(packets_, packetCapacity_); }

Bytes PacketBufferPool::block() { return take(blocks_, blockSize); }

void PacketBufferPool::give(Bytes&& buffer) noexcept {
    Bytes taken = std::move(buffer);
    buffer = Bytes();
    taken.clear();
    if (taken.capacity() == packetCapacity_ && packets_.size() < limits_.packets) {
        packets_.push_back(std::move(taken));
    } else if (taken.capacity() == blockSize && blocks_.size() < limits_.blocks) {
        blocks_.push_back(std::move(taken));
    }
    // Otherwise `taken` is freed here.
}

void PacketBufferPool::trim(std::size_t packets, std::size_t blocks) noexcept {
    if (packets_.size() > packets) packets_.resize(packets);
    if (blocks_.size() > blocks) blocks_.resize(blocks);
}

}  // namespace tovek
