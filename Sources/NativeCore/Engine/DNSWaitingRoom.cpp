/*
 * Queues packets in a deque and keeps bytes_ equal to the summed cost of its entries: admit adds a
 * cost, expire and next subtract it before the entry goes, and clear zeroes it.
 */
#include "NativeCore/Engine/DNSWaitingRoom.hpp"

namespace tovek {

std::size_t DNSWaitingRoom::cost(const IPPacket& packet) noexcept { return packet.bytes().size() + sizeof(Waiting); }

bool DNSWaitingRoom::admit(const IPPacket& packet, rt::Instant now) {
    const std::size_t size = cost(packet);
    // Comparing with the room left cannot overflow, as bytes_ + size could; bytes_ never exceeds
    // byteBudget, so the subtraction does not wrap.
    if (size > byteBudget - bytes_) {
        return false;
    }
    waiting_.push_back(Waiting{IPPacket(ByteView(packet.bytes())), now + waitLimit});
    bytes_ += size;
    return true;
}

std::size_t DNSWaitingRoom::expire(rt::Instant now) {
    std::size_t expired = 0;
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
        bytes_ -= cost(waiting_.front().packet);
        waiting_.pop_front();
        ++expired;
    }
    return expired;
}

std::optional<IPPacket> DNSWaitingRoom::next() {
    if (waiting_.empty()) {
        return std::nullopt;
    }
    bytes_ -= cost(waiting_.front().packet);
    std::optional<IPPacket> packet(std::move(waiting_.front().packet));
    waiting_.pop_front();
    return packet;
}

void DNSWaitingRoom::clear() noexcept {
    waiting_.clear();
    bytes_ = 0;
}

}  // namespace tovek
