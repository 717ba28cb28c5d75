#include "NativeCore/DNSWaitingRoom.hpp"

namespace tovek {

bool DNSWaitingRoom::admit(IPPacket& packet, rt::Instant now) {
    const std::size_t size = packet.bytes().size();
    if (size > byteBudget - bytes_) {
        return false;
    }
    bytes_ += size;
    waiting_.push_back(Waiting{std::move(packet), now + waitLimit});
    return true;
}

std::size_t DNSWaitingRoom::expire(rt::Instant now) {
    std::size_t expired = 0;
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
        bytes_ -= waiting_.front().packet.bytes().size();
        waiting_.pop_front();
        ++expired;
    }
    return expired;
}

std::optional<IPPacket> DNSWaitingRoom::next() {
    if (waiting_.empty()) {
        return std::nullopt;
    }
    std::optional<IPPacket> packet(std::move(waiting_.front().packet));
    bytes_ -= packet->bytes().size();
    waiting_.pop_front();
    return packet;
}

void DNSWaitingRoom::clear() noexcept {
    waiting_.clear();
    bytes_ = 0;
}

}  // namespace tovek
