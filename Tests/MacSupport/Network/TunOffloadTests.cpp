#include <gtest/gtest.h>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "MacSupport/Network/TunOffload.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/ByteOrder.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::IPPacket;
using tovek::fixtures::macErrorCode;
namespace TunOffload = tovek::TunOffload;
using Header = TunOffload::Header;

namespace {

// A whole packet from 198.51.100.9 (or 2001:db8::9) to 10.88.0.1 (fd00::1) of `transport` bytes of `protocol`,
// the first 20 a TCP header of `tcpHeader` bytes (UDP: an 8-byte header), its checksums right.
Bytes packet(int version, std::uint8_t protocol, std::size_t transport, std::size_t tcpHeader = 20) {
    Bytes seed;
    if (version == 4) {
        seed = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, protocol, 0, 0, 10, 88, 0, 1, 198, 51, 100, 9};
        tovek::wire::store16(seed.data() + 2, static_cast<std::uint16_t>(20 + 20));
        tovek::wire::store16(seed.data() + 10, IPPacket::checksum(seed));
    } else {
        seed = {0x60, 0, 0, 0, 0, 20, protocol, 64};
        const Bytes from{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const Bytes to{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
        seed.insert(seed.end(), from.begin(), from.end());
        seed.insert(seed.end(), to.begin(), to.end());
    }
    seed.resize(seed.size() + 20, 0);
    if (protocol == IPPacket::udp) seed[seed.size() - 15] = 20;  // the UDP length
    Bytes body(transport);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    if (protocol == IPPacket::tcp) {
        body[12] = static_cast<std::uint8_t>((tcpHeader / 4) << 4);
    } else {
        tovek::wire::store16(body.data() + 4, static_cast<std::uint16_t>(transport));
    }
    return IPPacket(seed).reply(body, protocol == IPPacket::tcp ? 16 : 6);
}

bool checksumsHold(const Bytes& bytes) {
    if ((bytes[0] >> 4) == 4 && IPPacket::checksum(ByteView(bytes).first(20)) != 0) return false;
    return IPPacket(bytes).transportChecksumIsValid();
}

std::size_t ipHeader(const Bytes& bytes) { return (bytes[0] >> 4) == 4 ? 20 : 40; }

}  // namespace

// What the kernel hands over with checksum offload: the checksum field holds the pseudo-header's sum and the
// header says where the sum over the rest goes; a TSO segment's IPv4 header may carry a stale checksum too.
TEST(TunOffload, APartialChecksumIsCompletedAndASegmentsIPv4HeaderChecked) {
    struct Case {
        const char* name;
        int version;
        std::uint8_t protocol;
        std::size_t transport;
        std::uint8_t gsoType;
    };
    const Case cases[] = {
        {"TCP over IPv4, odd length", 4, IPPacket::tcp, 1001, Header::gsoNone},
        {"TCP over IPv6", 6, IPPacket::tcp, 1440, Header::gsoNone},
        {"UDP over IPv4", 4, IPPacket::udp, 300, Header::gsoNone},
        {"UDP over IPv6", 6, IPPacket::udp, 77, Header::gsoNone},
        {"TSO segment over IPv4", 4, IPPacket::tcp, 20 + 44 * 1460, Header::gsoTCPv4},
        {"TSO segment over IPv6", 6, IPPacket::tcp, 20 + 45 * 1440, Header::gsoTCPv6},
    };
    for (const auto& c : cases) {
        Bytes bytes = packet(c.version, c.protocol, c.transport);
        const std::size_t start = ipHeader(bytes);
        const std::uint16_t offset = c.protocol == IPPacket::tcp ? 16 : 6;
        // The field as the kernel leaves it: the sum of the pseudo-header alone.
        Bytes pseudo = bytes;
        tovek::wire::store16(pseudo.data() + start + offset, 0);
        const std::uint16_t rest = IPPacket::checksum(ByteView(pseudo).subspan(start));  // ~sum(rest)
        const std::uint16_t whole = tovek::wire::load16(bytes.data() + start + offset);  // ~(pseudo + rest)
        // pseudo = ~whole - ~rest in ones' complement: add ~whole and rest.
        std::uint32_t sum = static_cast<std::uint16_t>(~whole) + std::uint32_t{rest};
        sum = (sum & 0xffff) + (sum >> 16);
        tovek::wire::store16(pseudo.data() + start + offset, static_cast<std::uint16_t>(sum));
        if (c.gsoType == Header::gsoTCPv4) tovek::wire::store16(pseudo.data() + 10, 0x1234);
        ASSERT_FALSE(checksumsHold(pseudo)) << c.name;
        const Header header{.flags = Header::needsChecksum,
                            .gsoType = c.gsoType,
                            .headerLength = static_cast<std::uint16_t>(start + 20),
                            .gsoSize = 1400,
                            .checksumStart = static_cast<std::uint16_t>(start),
                            .checksumOffset = offset};
        Bytes completed = pseudo;
        TunOffload::complete(header, completed);
        EXPECT_TRUE(checksumsHold(completed)) << c.name;
        EXPECT_EQ(completed, bytes) << c.name;
    }
}

TEST(TunOffload, AHeaderWhoseChecksumLiesOutsideItsPacketIsRefused) {
    const Bytes bytes = packet(4, IPPacket::tcp, 100);
    const std::uint16_t starts[][2] = {{120, 0}, {110, 16}, {119, 0}, {20, 99}};
    for (const auto& [start, offset] : starts) {
        Bytes copy = bytes;
        const Header header{.flags = Header::needsChecksum, .checksumStart = start, .checksumOffset = offset};
        EXPECT_EQ(macErrorCode([&] { TunOffload::complete(header, copy); }), "UTUN_FRAME") << start << "+" << offset;
    }
    Bytes copy = bytes;
    EXPECT_NO_THROW(TunOffload::complete(Header{}, copy));
    EXPECT_EQ(copy, bytes);
}

// A large TCP packet of the engine leaves as one segment the kernel cuts at the MTU, its checksum field the
// pseudo-header's sum, which the kernel's completion over the segment turns back into the engine's checksum.
TEST(TunOffload, ATCPPacketBeyondTheMTUGoesOutAsOneSegmentToCut) {
    struct Case {
        const char* name;
        Bytes packet;
        Header header;  // the header expected; an empty one: written as it is
    };
    const Case cases[] = {
        {"TCP over IPv4 within the MTU", packet(4, IPPacket::tcp, 1480), {}},
        {"TCP over IPv4",
         packet(4, IPPacket::tcp, 20 + 44 * 1460),
         {Header::needsChecksum, Header::gsoTCPv4, 40, 1460, 20, 16}},
        {"TCP over IPv6",
         packet(6, IPPacket::tcp, 20 + 3 * 1440),
         {Header::needsChecksum, Header::gsoTCPv6, 60, 1440, 40, 16}},
        {"TCP over IPv4 with 12 bytes of options",
         packet(4, IPPacket::tcp, 32 + 2 * 1448, 32),
         {Header::needsChecksum, Header::gsoTCPv4, 52, 1448, 20, 16}},
        {"UDP over IPv4", packet(4, IPPacket::udp, 4000), {}},
    };
    for (const auto& c : cases) {
        const auto out = TunOffload::outbound(c.packet, 1500);
        EXPECT_EQ(out.header, c.header) << c.name;
        if (c.header.gsoType == Header::gsoNone) {
            EXPECT_EQ(out.checksumAt, 0u) << c.name;
            continue;
        }
        ASSERT_EQ(out.checksumAt, std::size_t{c.header.checksumStart} + 16) << c.name;
        Bytes written = c.packet;
        tovek::wire::store16(written.data() + out.checksumAt, out.pseudoSum);
        TunOffload::complete(out.header, written);
        EXPECT_EQ(written, c.packet) << c.name;
    }
}

TEST(TunOffload, TheHeaderRoundTripsInTheDevicesByteOrder) {
    const Header header{Header::needsChecksum, Header::gsoTCPv6, 60, 1440, 40, 16};
    std::uint8_t bytes[TunOffload::headerSize];
    header.store(bytes);
    EXPECT_EQ(Header::parse(bytes), header);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 4);
}
