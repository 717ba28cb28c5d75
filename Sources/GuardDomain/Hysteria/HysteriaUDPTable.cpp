#include "GuardDomain/Hysteria/HysteriaUDPTable.hpp"

#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

void HysteriaUDPTable::add(std::uint32_t id, std::string destination, Deliver deliver) {
    if (receivers_.size() >= maximumReceivers || receivers_.contains(id)) {
        throw GuardError::server(code::HY2_UDP_UNAVAILABLE);
    }
    receivers_.emplace(id, Receiver{std::move(destination), std::move(deliver)});
}

const HysteriaUDPTable::Receiver* HysteriaUDPTable::find(std::uint32_t id) const {
    auto found = receivers_.find(id);
    return found == receivers_.end() ? nullptr : &found->second;
}

std::optional<HysteriaUDPTable::Delivery> HysteriaUDPTable::accept(ByteView datagram, double now,
                                                                   HysteriaDatagramCounters& counters) {
    counters.received += 1;
    std::optional<HysteriaWire::Datagram> whole;
    try {
        whole = reassembler_.append(datagram, now);
    } catch (const GuardError&) {
        counters.malformed += 1;
        return std::nullopt;
    }
    if (!whole) {
        return std::nullopt;
    }
    const Receiver* receiver = find(whole->session);
    if (receiver == nullptr || !HysteriaWire::sameAddress(receiver->destination, whole->address)) {
        counters.unknownSession += 1;
        return std::nullopt;
    }
    return Delivery{receiver->deliver, std::move(whole->payload)};
}

}  // namespace tovek
