#include "GuardDomain/Packets/TCPSegment.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

TCPSegment::TCPSegment(ByteView transport) {
    if (!decode(transport)) throw GuardError::invalidProfile();
}

std::optional<TCPSegment> TCPSegment::parse(ByteView transport) noexcept {
    TCPSegment segment;
    if (!segment.decode(transport)) return std::nullopt;
    return segment;
}

bool TCPSegment::decode(ByteView transport) noexcept {
    if (transport.size() < minimumHeaderLength) return false;
    const std::uint8_t* p = transport.data();
    std::size_t length = static_cast<std::size_t>(p[12] >> 4) * 4;
    if (length < minimumHeaderLength || length > transport.size()) return false;

    sourcePort = wire::load16(p);
    destinationPort = wire::load16(p + 2);
    sequenceNumber = wire::load32(p + 4);
    acknowledgementNumber = wire::load32(p + 8);
    headerLength = static_cast<std::uint8_t>(length);
    flags = p[13];
    window = wire::load16(p + 14);
    checksum = wire::load16(p + 16);
    urgentPointer = wire::load16(p + 18);

    std::size_t i = minimumHeaderLength;
    while (i < length) {
        std::uint8_t kind = p[i];
        if (kind == 0) break;  // end of option list
        if (kind == 1) {       // no-operation
            ++i;
            continue;
        }
        if (i + 1 >= length) return false;
        std::size_t size = p[i + 1];
        if (size < 2 || i + size > length) return false;
        const std::uint8_t* value = p + i + 2;
        switch (kind) {
            case 2:
                if (size == 4) maximumSegmentSize = wire::load16(value);
                break;
            case 3:
                if (size == 3) windowScale = value[0];
                break;
            case 4:
                if (size == 2) sackPermitted = true;
                break;
            case 8:
                if (size == 10) timestamps = Timestamps{wire::load32(value), wire::load32(value + 4)};
                break;
            default:
                break;
        }
        i += size;
    }

    payload = transport.subspan(length);
    return true;
}

}  // namespace tovek
