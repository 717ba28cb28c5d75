#include <gtest/gtest.h>

#include <random>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/InternetChecksum.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "KernelPackets.hpp"
#include "PacketTestSupport.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::GuardError;
using tovek::hexString;
using tovek::IPPacket;
using tovek::TCPSegment;
namespace wire = tovek::wire;

namespace {

GuardError::Kind failure(const Bytes& bytes) {
    try {
        IPPacket packet(bytes);
    } catch (const GuardError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "parsed: " << hexString(bytes);
    return GuardError::Kind::busy;
}

// The ICMPv4 checksum covers the message alone; every other protocol here has a pseudo-header.
bool icmpChecksumIsValid(const IPPacket& packet) {
    tovek::InternetChecksum sum;
    if (packet.version() == IPPacket::Version::v6) {
        sum.add(packet.source());
        sum.add(packet.destination());
        sum.addWord(packet.protocolNumber());
        sum.addWord(static_cast<std::uint16_t>(packet.payload().size()));
    }
    sum.add(packet.payload());
    return sum.sum() == 0xffff;
}

}  // namespace

TEST(IPPacket, ParsesWhatTheKernelSends) {
    struct Case {
        const char* hex;
        IPPacket::Version version;
        std::uint8_t protocol;
        std::size_t headerLength;
        std::size_t payloadLength;
        const char* source;
        const char* destination;  // socket address text, or "" for none
        bool checksum;
    };
    const Case cases[] = {
        {fixtures::v4UDPQuery, IPPacket::Version::v4, 17, 20, 37, "c0000201", "198.51.100.7:53", true},
        {fixtures::v4UDPOptions, IPPacket::Version::v4, 17, 24, 11, "c0000201", "198.51.100.7:9", true},
        {fixtures::v4SYN, IPPacket::Version::v4, 6, 20, 40, "c0000201", "198.51.100.7:80", true},
        {fixtures::v4Data, IPPacket::Version::v4, 6, 20, 38, "c0000201", "198.51.100.7:80", true},
        {fixtures::v4EchoRequest, IPPacket::Version::v4, 1, 20, 12, "c0000201", "", false},
        {fixtures::v6UDPQuery, IPPacket::Version::v6, 17, 40, 37, "20010db8000100000000000000000001",
         "[2001:db8:5::7]:53", true},
        {fixtures::v6SYN, IPPacket::Version::v6, 6, 40, 40, "20010db8000100000000000000000001", "[2001:db8:5::7]:443",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes bytes = fromHex(c.hex);
        IPPacket packet(bytes);
        EXPECT_EQ(packet.version(), c.version);
        EXPECT_EQ(packet.protocolNumber(), c.protocol);
        EXPECT_EQ(packet.header().size(), c.headerLength);
        EXPECT_EQ(packet.payload().size(), c.payloadLength);
        EXPECT_EQ(hexString(packet.source()), c.source);
        EXPECT_EQ(packet.destinationSocketAddress().value_or(""), c.destination);
        EXPECT_EQ(packet.destinationAddress().has_value(), *c.destination != 0);
        EXPECT_EQ(packet.transportChecksumIsValid(), c.checksum);
        EXPECT_EQ(packet.bytes(), bytes);
    }

    IPPacket query(fromHex(fixtures::v4UDPQuery));
    EXPECT_EQ(query.destinationAddress(), tovek::Destination::ipv4(fromHex("c6336407"), 53));
    EXPECT_EQ(query.sourcePort(), 40001);
    EXPECT_EQ(wire::load16(query.payload().data() + 4), 37);  // the UDP length
}

TEST(IPPacket, CutsBytesBeyondTheTotalLengthAndCopiesViewsOnce) {
    Bytes padded = fromHex(fixtures::v4UDPQuery);
    padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef});
    IPPacket owned(padded);
    IPPacket viewed{ByteView(padded)};
    EXPECT_EQ(owned.bytes(), fromHex(fixtures::v4UDPQuery));
    EXPECT_EQ(viewed.bytes(), owned.bytes());
    EXPECT_EQ(owned.payload().size(), 37u);
    EXPECT_TRUE(owned.transportChecksumIsValid());

    Bytes padded6 = fromHex(fixtures::v6SYN);
    padded6.push_back(0);
    EXPECT_EQ(IPPacket(padded6).bytes(), fromHex(fixtures::v6SYN));
}

TEST(IPPacket, RefusesMalformedHeaders) {
    // Every truncation of a real packet, IPv4 and IPv6.
    for (const char* hex : {fixtures::v4UDPOptions, fixtures::v4SYN, fixtures::v6UDPQuery}) {
        Bytes whole = fromHex(hex);
        for (std::size_t n = 0; n < whole.size(); ++n) {
            EXPECT_EQ(failure(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))),
                      GuardError::Kind::invalidProfile)
                << hex << " cut to " << n;
        }
    }

    const Bytes base = fromHex(fixtures::v4UDPQuery);
    auto edited = [&](auto edit, bool reseal = true) {
        Bytes b = base;
        edit(b);
        return reseal ? fixtures::resealIPv4(b) : b;
    };
    const Bytes cases[] = {
        edited([](Bytes& b) { b[0] = 0x44; }),  // IHL 4
        edited([](Bytes& b) { b[0] = 0x40; }),  // IHL 0
        edited(
            [](Bytes& b) {
                b[0] = 0x4f;
                b.resize(40);
            },
            false),                                                     // IHL 15 beyond the bytes
        edited([](Bytes& b) { wire::store16(b.data() + 2, 19); }),      // total below the header
        edited([](Bytes& b) { wire::store16(b.data() + 2, 58); }),      // total beyond the bytes
        edited([](Bytes& b) { b[11] ^= 1; }, false),                    // header checksum
        edited([](Bytes& b) { wire::store16(b.data() + 6, 0x2000); }),  // more fragments
        edited([](Bytes& b) { wire::store16(b.data() + 6, 0x0001); }),  // a fragment offset
        edited([](Bytes& b) { b[0] = 0x55; }),                          // version 5
        Bytes{0x60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c), GuardError::Kind::invalidProfile) << hexString(c);

    // DF alone is no fragment.
    EXPECT_NO_THROW(IPPacket(edited([](Bytes& b) { wire::store16(b.data() + 6, 0x4000); })));

    Bytes v6 = fromHex(fixtures::v6UDPQuery);
    wire::store16(v6.data() + 4, 38);
    EXPECT_EQ(failure(v6), GuardError::Kind::invalidProfile);
}

TEST(IPPacket, RefusesIPv6ExtensionHeadersAsUnsupported) {
    try {
        IPPacket packet(fromHex(fixtures::v6HopByHop));
        FAIL() << "parsed a hop-by-hop header";
    } catch (const GuardError& e) {
        EXPECT_EQ(e, GuardError::unsupportedProtocol("IPv6 extension header"));
    }
    Bytes base = fromHex(fixtures::v6UDPQuery);
    for (std::uint8_t next : {0, 43, 44, 50, 51, 60, 135, 139, 140, 253, 254}) {
        Bytes b = base;
        b[6] = next;
        EXPECT_EQ(failure(b), GuardError::Kind::unsupportedProtocol) << int(next);
    }
    for (std::uint8_t next : {58, 59, 132}) {
        Bytes b = base;
        b[6] = next;
        EXPECT_EQ(IPPacket(b).protocolNumber(), next);
    }
}

TEST(IPPacket, ChecksumMatchesTheWordByWordSumAtEveryLengthAndAlignment) {
    // RFC 1071, section 3: the sum of 0001 f203 f4f5 f6f7 is ddf2.
    EXPECT_EQ(IPPacket::checksum(fromHex("0001f203f4f5f6f7")), 0x220d);
    EXPECT_EQ(IPPacket::checksum(fromHex("0001f203f4f5f6")), fixtures::referenceChecksum(fromHex("0001f203f4f5f600")));
    EXPECT_EQ(IPPacket::checksum({}), 0xffff);
    const Bytes syn = fromHex(fixtures::v4SYN);
    EXPECT_EQ(IPPacket::checksum(ByteView(syn).first(20)), 0) << "a header with its checksum sums to zero";

    std::mt19937 random(7);
    Bytes big(70000);
    for (auto& b : big)
        b = static_cast<std::uint8_t>(random());
    std::fill(big.begin() + 1000, big.begin() + 9000, 0xff);  // long runs of carries
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t length : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 1500, 8193, 65535}) {
            ByteView view = ByteView(big).subspan(start, length);
            ASSERT_EQ(IPPacket::checksum(view), fixtures::referenceChecksum(view)) << start << "+" << length;
        }
    }
}

TEST(IPPacket, MetersSyntheticLoopbackSYNParses) {
    Bytes packet(40);
    std::uint8_t* p = packet.data();
    p[0] = 0x45;
    wire::store16(p + 2, 40);
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::copy_n(loopback, 4, p + 12);
    std::copy_n(loopback, 4, p + 16);
    wire::store16(p + 10, IPPacket::checksum(ByteView(packet).first(20)));
    wire::store16(p + 20, 50123);
    wire::store16(p + 22, 7890);
    wire::store32(p + 24, 1);
    p[32] = 0x50;
    p[33] = TCPSegment::syn;
    wire::store16(p + 34, 65535);
    Bytes pseudo(packet.begin() + 12, packet.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, 0, 20});
    pseudo.insert(pseudo.end(), packet.begin() + 20, packet.end());
    wire::store16(p + 36, IPPacket::checksum(pseudo));

    IPPacket parsed(packet);
    EXPECT_EQ(parsed.destinationSocketAddress(), "127.0.0.1:7890");
    EXPECT_TRUE(parsed.transportChecksumIsValid());
    EXPECT_EQ(TCPSegment(parsed.payload()).flags, TCPSegment::syn);
}

TEST(IPPacket, TransportChecksumCatchesEveryFlippedBit) {
    for (const char* hex : {fixtures::v4UDPQuery, fixtures::v4Data, fixtures::v6UDPQuery, fixtures::v6SYN}) {
        const Bytes good = fromHex(hex);
        const bool v4 = (good[0] >> 4) == 4;
        // The addresses (pseudo-header) and every transport byte.
        for (std::size_t i = v4 ? 12 : 8; i < good.size(); ++i) {
            Bytes bad = good;
            bad[i] ^= 0x10;
            if (v4) bad = fixtures::resealIPv4(bad);
            EXPECT_FALSE(IPPacket(bad).transportChecksumIsValid()) << hex << " byte " << i;
        }
    }

    Bytes v4 = fromHex(fixtures::v4UDPQuery);
    wire::store16(v4.data() + 26, 0);
    EXPECT_TRUE(IPPacket(v4).transportChecksumIsValid()) << "no UDP checksum over IPv4";
    Bytes v6 = fromHex(fixtures::v6UDPQuery);
    wire::store16(v6.data() + 46, 0);
    EXPECT_FALSE(IPPacket(v6).transportChecksumIsValid()) << "a UDP checksum is required over IPv6";

    Bytes longUDP = fromHex(fixtures::v4UDPQuery);
    wire::store16(longUDP.data() + 24, 38);
    EXPECT_FALSE(IPPacket(longUDP).transportChecksumIsValid());
    Bytes shortUDP = fromHex(fixtures::v4UDPQuery);
    wire::store16(shortUDP.data() + 24, 7);
    EXPECT_FALSE(IPPacket(shortUDP).transportChecksumIsValid());

    Bytes shortTCP = fromHex(fixtures::v4SYN);
    shortTCP.resize(39);
    wire::store16(shortTCP.data() + 2, 39);
    EXPECT_FALSE(IPPacket(fixtures::resealIPv4(shortTCP)).transportChecksumIsValid());
}

TEST(IPPacket, ReplySwapsAddressesAndFillsTheTransportChecksum) {
    for (const char* hex : {fixtures::v4UDPQuery, fixtures::v6UDPQuery}) {
        SCOPED_TRACE(hex);
        IPPacket query(fromHex(hex));
        Bytes udp = {0, 53, 0, 0, 0, 0, 0xaa, 0xbb, 'p', 'o', 'n', 'g', '!'};
        wire::store16(udp.data() + 2, *query.sourcePort());
        wire::store16(udp.data() + 4, static_cast<std::uint16_t>(udp.size()));
        Bytes bytes = query.reply(udp, 6);
        IPPacket reply(bytes);
        EXPECT_EQ(reply.version(), query.version());
        EXPECT_EQ(hexString(reply.source()), hexString(query.destination()));
        EXPECT_EQ(hexString(reply.destination()), hexString(query.source()));
        EXPECT_EQ(reply.protocolNumber(), IPPacket::udp);
        EXPECT_TRUE(reply.transportChecksumIsValid());
        EXPECT_EQ(tovek::toString(reply.payload().subspan(8)), "pong!");
        if (query.version() == IPPacket::Version::v4) {
            EXPECT_EQ(hexString(ByteView(bytes).first(10)), "45000021000000004011");
        } else {
            EXPECT_EQ(hexString(ByteView(bytes).first(8)), "60000000000d1140");
        }
    }

    // A UDP sum that comes out as zero goes on the wire as ffff.
    IPPacket query(fromHex(fixtures::v4UDPQuery));
    Bytes udp = {0, 53, 0x9c, 0x41, 0, 10, 0, 0, 0, 0};
    Bytes probe = query.reply(udp, 6);
    std::uint16_t field = wire::load16(probe.data() + 26);
    wire::store16(udp.data() + 8, field == 0xffff ? 0 : field);  // cancels the sum
    Bytes zero = query.reply(udp, 6);
    EXPECT_EQ(wire::load16(zero.data() + 26), 0xffff);
    EXPECT_TRUE(IPPacket(zero).transportChecksumIsValid());

    EXPECT_THROW(query.reply(Bytes(7), 6), GuardError);
    EXPECT_THROW(query.reply(Bytes(8), 7), GuardError);
    EXPECT_THROW(query.reply(Bytes(1), SIZE_MAX), GuardError);
    EXPECT_EQ(query.reply(Bytes(65515), 6).size(), 65535u);
    EXPECT_THROW(query.reply(Bytes(65516), 6), GuardError);
    IPPacket query6(fromHex(fixtures::v6UDPQuery));
    EXPECT_EQ(query6.reply(Bytes(65495), 6).size(), 65535u);
    EXPECT_THROW(query6.reply(Bytes(65496), 6), GuardError);
}

TEST(IPPacket, ResetAnswersTheSegmentItRefuses) {
    struct Case {
        Bytes packet;
        std::uint32_t sequence;
        std::uint32_t acknowledgement;
        std::uint8_t flags;
    };
    const Bytes syn = fromHex(fixtures::v4SYN);
    const std::uint32_t isn = wire::load32(syn.data() + 24);
    Bytes synWithData = syn;
    synWithData.insert(synWithData.end(), {'t', 'f', 'o'});  // a Fast Open SYN
    wire::store16(synWithData.data() + 2, static_cast<std::uint16_t>(synWithData.size()));
    Bytes finWithoutAck = fromHex(fixtures::v4Data);
    finWithoutAck[33] = TCPSegment::fin | TCPSegment::psh;
    const Case cases[] = {
        {syn, 0, isn + 1, TCPSegment::rst | TCPSegment::ack},
        {fixtures::resealIPv4(synWithData), 0, isn + 4, TCPSegment::rst | TCPSegment::ack},
        {fromHex(fixtures::v4Data), 1001, 0, TCPSegment::rst},
        {fromHex(fixtures::v4FIN), 1001, 0, TCPSegment::rst},
        {finWithoutAck, 0, isn + 1 + 18 + 1, TCPSegment::rst | TCPSegment::ack},
        {fromHex(fixtures::v6SYN), 0, 0x6d44e53a, TCPSegment::rst | TCPSegment::ack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexString(c.packet));
        IPPacket offending(c.packet);
        auto bytes = offending.resetTCP();
        ASSERT_TRUE(bytes.has_value());
        IPPacket reset(*bytes);
        EXPECT_EQ(hexString(reset.source()), hexString(offending.destination()));
        EXPECT_EQ(hexString(reset.destination()), hexString(offending.source()));
        EXPECT_TRUE(reset.transportChecksumIsValid());
        TCPSegment segment(reset.payload());
        EXPECT_EQ(segment.sourcePort, *offending.destinationPort());
        EXPECT_EQ(segment.destinationPort, *offending.sourcePort());
        EXPECT_EQ(segment.sequenceNumber, c.sequence);
        EXPECT_EQ(segment.acknowledgementNumber, c.acknowledgement);
        EXPECT_EQ(segment.flags, c.flags);
        EXPECT_EQ(segment.headerLength, 20);
        EXPECT_EQ(segment.window, 0);
        EXPECT_TRUE(segment.payload.empty());
    }

    Bytes rst = fromHex(fixtures::v4Data);
    rst[33] = TCPSegment::rst | TCPSegment::ack;
    EXPECT_FALSE(IPPacket(rst).resetTCP());
    EXPECT_FALSE(IPPacket(fromHex(fixtures::v4UDPQuery)).resetTCP());
    Bytes badOffset = fromHex(fixtures::v4SYN);
    badOffset[32] = 0xf0;  // 60-byte header in 40 bytes
    EXPECT_FALSE(IPPacket(badOffset).resetTCP());
}

TEST(IPPacket, PortUnreachableQuotesTheDatagram) {
    for (const char* hex : {fixtures::v4UDPQuery, fixtures::v4UDPOptions, fixtures::v6UDPQuery}) {
        SCOPED_TRACE(hex);
        IPPacket datagram(fromHex(hex));
        auto bytes = datagram.unreachableUDP();
        ASSERT_TRUE(bytes.has_value());
        IPPacket error(*bytes);
        const bool v4 = datagram.version() == IPPacket::Version::v4;
        EXPECT_EQ(error.protocolNumber(), v4 ? IPPacket::icmp : IPPacket::icmpv6);
        EXPECT_EQ(hexString(error.source()), hexString(datagram.destination()));
        EXPECT_EQ(hexString(error.destination()), hexString(datagram.source()));
        ByteView message = error.payload();
        EXPECT_EQ(message[0], v4 ? 3 : 1);
        EXPECT_EQ(message[1], v4 ? 3 : 4);
        EXPECT_EQ(hexString(message.subspan(4, 4)), "00000000");
        Bytes quoted(datagram.bytes().begin(), datagram.bytes().begin() + datagram.header().size() + 8);
        EXPECT_EQ(hexString(message.subspan(8)), hexString(quoted));
        EXPECT_TRUE(icmpChecksumIsValid(error));
    }

    auto v4With = [](const char* source, const char* destination) {
        Bytes b = fromHex(fixtures::v4UDPQuery);
        Bytes s = fromHex(source), d = fromHex(destination);
        std::copy(s.begin(), s.end(), b.begin() + 12);
        std::copy(d.begin(), d.end(), b.begin() + 16);
        return IPPacket(fixtures::resealIPv4(b));
    };
    auto v6With = [](const char* source, const char* destination) {
        Bytes b = fromHex(fixtures::v6UDPQuery);
        Bytes s = fromHex(source), d = fromHex(destination);
        std::copy(s.begin(), s.end(), b.begin() + 8);
        std::copy(d.begin(), d.end(), b.begin() + 24);
        return IPPacket(b);
    };
    const char* unicast6 = "20010db8000100000000000000000001";
    const IPPacket silent[] = {
        v4With("c0000201", "e00000fb"),  // to multicast
        v4With("c0000201", "ffffffff"),  // to the limited broadcast
        v4With("00000000", "c6336407"),  // from the unspecified address
        v4With("e0000001", "c6336407"),  // from multicast
        v4With("f0000001", "c6336407"),  // from class E
        v6With(unicast6, "ff0200000000000000000000000000fb"),
        v6With("00000000000000000000000000000000", "20010db8000500000000000000000007"),
        v6With("ff020000000000000000000000000001", "20010db8000500000000000000000007"),
    };
    for (const auto& packet : silent)
        EXPECT_FALSE(packet.unreachableUDP()) << hexString(packet.bytes());
    EXPECT_TRUE(v4With("0a000001", "0a0000ff").unreachableUDP()) << "a directed broadcast is not known here";

    EXPECT_FALSE(IPPacket(fromHex(fixtures::v4SYN)).unreachableUDP());
    Bytes shortUDP = fromHex(fixtures::v4UDPQuery);
    shortUDP.resize(27);
    wire::store16(shortUDP.data() + 2, 27);
    EXPECT_FALSE(IPPacket(fixtures::resealIPv4(shortUDP)).unreachableUDP());
}
