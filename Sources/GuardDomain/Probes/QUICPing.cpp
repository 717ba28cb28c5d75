#include "GuardDomain/Probes/QUICPing.hpp"

#include <algorithm>

#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek {
namespace {

constexpr std::uint32_t quicVersion1 = 0x00000001;
constexpr std::uint32_t quicVersion2 = 0x6b3343cf;
constexpr std::size_t maximumIDLength = 20;

bool sameID(ByteView datagram, std::size_t offset, std::size_t length, const std::array<std::uint8_t, 8>& id) {
    return length == id.size() && std::equal(id.begin(), id.end(), datagram.begin() + offset);
}

}  // namespace

QUICPing::QUICPing() {
    crypto::fillRandom(destinationID_);
    crypto::fillRandom(sourceID_);
}

Bytes QUICPing::request() const {
    Bytes packet(requestLength, 0);
    packet[0] = 0xC0;  // long header, fixed bit, Initial
    packet[1] = packet[2] = packet[3] = packet[4] = 0x0a;
    packet[5] = static_cast<std::uint8_t>(destinationID_.size());
    std::copy(destinationID_.begin(), destinationID_.end(), packet.begin() + 6);
    packet[14] = static_cast<std::uint8_t>(sourceID_.size());
    std::copy(sourceID_.begin(), sourceID_.end(), packet.begin() + 15);
    return packet;
}

bool QUICPing::accepts(ByteView datagram) const noexcept {
    const std::size_t size = datagram.size();
    if (size <= 6) {
        return false;
    }
    if ((datagram[0] & 0x80) == 0 || wire::load32(datagram, 1) != 0) {
        return false;
    }
    std::size_t d = datagram[5];
    if (d > maximumIDLength || 6 + d >= size || !sameID(datagram, 6, d, sourceID_)) {
        return false;
    }
    std::size_t s = datagram[6 + d];
    if (s > maximumIDLength || 7 + d + s >= size || !sameID(datagram, 7 + d, s, destinationID_)) {
        return false;
    }
    std::size_t listed = size - (7 + d + s);
    if (listed % 4 != 0) {
        return false;
    }
    bool offersKnown = false;
    for (std::size_t offset = 7 + d + s; offset < size; offset += 4) {
        std::uint32_t version = wire::load32(datagram, offset);
        if (version == probeVersion) {
            return false;
        }
        offersKnown = offersKnown || version == quicVersion1 || version == quicVersion2;
    }
    return offersKnown;
}

}  // namespace tovek
