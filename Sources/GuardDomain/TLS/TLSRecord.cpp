#include "GuardDomain/TLS/TLSRecord.hpp"

#include "Platform/ByteOrder.hpp"

namespace tovek {

std::optional<TLSRecordHeader> TLSRecordHeader::read(ByteView bytes) noexcept {
    if (bytes.size() < tlsRecordHeaderLength) {
        return std::nullopt;
    }
    return TLSRecordHeader{
        .type = bytes[0], .versionMajor = bytes[1], .versionMinor = bytes[2], .length = wire::load16(bytes.data() + 3)};
}

void TLSRecordHeader::write(std::uint8_t* out, std::uint8_t type, std::size_t length,
                            std::uint8_t versionMinor) noexcept {
    out[0] = type;
    out[1] = 3;
    out[2] = versionMinor;
    wire::store16(out + 3, static_cast<std::uint16_t>(length));
}

}  // namespace tovek
