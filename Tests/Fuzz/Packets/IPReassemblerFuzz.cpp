// Feeds a sequence of packets to one reassembler. Each record of the input is
// a flags byte (bit 0: rewrite the IPv4 header checksum, so that the fuzzer
// reaches the fragment logic), a time step in eighths of a second, a 16-bit
// length and that many bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/IPReassembler.hpp"
#include "Platform/ByteOrder.hpp"

using namespace tovek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    IPReassembler reassembler;
    double now = 0;
    std::size_t position = 0;
    while (size - position >= 4) {
        std::uint8_t flags = data[position];
        now += data[position + 1] / 8.0;
        std::size_t length = wire::load16(data + position + 2);
        position += 4;
        length = std::min(length, size - position);
        Bytes packet(data + position, data + position + length);
        position += length;
        if ((flags & 1) && packet.size() >= 20 && (packet[0] >> 4) == 4) {
            std::size_t header = std::min<std::size_t>(std::size_t{packet[0] & 0x0fu} * 4, packet.size());
            wire::store16(packet.data() + 10, 0);
            wire::store16(packet.data() + 10, IPPacket::checksum(ByteView(packet).first(header)));
        }
        const Bytes original = packet;
        try {
            auto result = reassembler.accept(std::move(packet), now);
            if (result && *result != original) {
                FUZZ_CHECK(result->size() <= IPReassembler::maximumPacketLength);
                try {
                    IPPacket parsed(*result);
                    (void)parsed.transportChecksumIsValid();
                } catch (const GuardError&) {
                }
            }
        } catch (const GuardError&) {
        }
        FUZZ_CHECK(reassembler.groupCount() <= IPReassembler::maximumGroups);
        FUZZ_CHECK(reassembler.bufferedBytes() <= IPReassembler::maximumBufferedBytes);
    }
    return 0;
}
