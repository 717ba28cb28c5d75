#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "Fragments.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/IPReassembler.hpp"
#include "Platform/ByteOrder.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::fromHex;
using tovek::GuardError;
using tovek::hexString;
using tovek::IPPacket;
using tovek::IPReassembler;
namespace wire = tovek::wire;
using fixtures::v4Fragment;
using fixtures::v6Fragment;

namespace {

Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

void expectDatagram(const Bytes& whole, std::size_t length) {
    IPPacket packet(whole);
    EXPECT_EQ(packet.protocolNumber(), IPPacket::udp);
    EXPECT_EQ(packet.payload().size(), 8 + length);
    EXPECT_TRUE(packet.transportChecksumIsValid());
    EXPECT_EQ(hexString(packet.payload().subspan(8)), hexString(pattern(length)));
}

}  // namespace

TEST(IPReassembler, PassesWholePacketsThroughUnchanged) {
    IPReassembler reassembler;
    for (const char* hex : {fixtures::v4UDPQuery, fixtures::v4SYN, fixtures::v6SYN, fixtures::v6HopByHop}) {
        EXPECT_EQ(reassembler.accept(fromHex(hex), 1), fromHex(hex));
    }
    // Too short to tell, or an unknown version: left to the parser.
    for (const Bytes& b : {Bytes{}, Bytes{0x45, 0}, Bytes(19, 0x45), Bytes(60, 0x70), Bytes(39, 0x60)}) {
        EXPECT_EQ(reassembler.accept(b, 1), b);
    }
    EXPECT_EQ(reassembler.groupCount(), 0u);
}

TEST(IPReassembler, JoinsTheKernelsFragmentsInAnyOrder) {
    const std::array<Bytes, 3> v4 = {fromHex(fixtures::v4Fragment0), fromHex(fixtures::v4Fragment1),
                                     fromHex(fixtures::v4Fragment2)};
    std::array<int, 3> order = {0, 1, 2};
    do {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        IPReassembler reassembler;
        EXPECT_FALSE(reassembler.accept(v4[order[0]], 5));
        EXPECT_FALSE(reassembler.accept(v4[order[1]], 6));
        auto whole = reassembler.accept(v4[order[2]], 7);
        ASSERT_TRUE(whole.has_value());
        expectDatagram(*whole, 1200);
        EXPECT_EQ(wire::load16(whole->data() + 6), 0) << "fragment fields cleared";
        EXPECT_EQ(whole->size(), 20u + 1208u);
        EXPECT_EQ(reassembler.groupCount(), 0u);
        EXPECT_EQ(reassembler.bufferedBytes(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));

    for (bool reversed : {false, true}) {
        IPReassembler reassembler;
        Bytes first = fromHex(reversed ? fixtures::v6Fragment1 : fixtures::v6Fragment0);
        Bytes second = fromHex(reversed ? fixtures::v6Fragment0 : fixtures::v6Fragment1);
        EXPECT_FALSE(reassembler.accept(first, 0));
        auto whole = reassembler.accept(second, 0);
        ASSERT_TRUE(whole.has_value());
        expectDatagram(*whole, 1400);
        EXPECT_EQ((*whole)[6], IPPacket::udp) << "the Fragment header is gone";
        EXPECT_EQ(whole->size(), 40u + 1408u);
    }
}

TEST(IPReassembler, IgnoresExactDuplicatesAndGivesUpOnConflicts) {
    {
        IPReassembler reassembler;
        EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment0), 0));
        EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment0), 0));
        EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment1), 0));
        EXPECT_TRUE(reassembler.accept(fromHex(fixtures::v4Fragment2), 0));
    }

    struct Case {
        const char* what;
        std::vector<Bytes> fragments;
        bool v6 = false;
    };
    const Case cases[] = {
        {"overlap", {v4Fragment(9, 0, true, 64), v4Fragment(9, 56, false, 16)}},
        {"same offset, other bytes",
         {v4Fragment(9, 0, true, 64), v4Fragment(9, 0, true, 64, 0x11), v4Fragment(9, 64, false, 8)}},
        {"two different ends", {v4Fragment(9, 64, false, 8), v4Fragment(9, 64, false, 16), v4Fragment(9, 0, true, 64)}},
        {"data beyond the end", {v4Fragment(9, 64, false, 8), v4Fragment(9, 72, true, 8), v4Fragment(9, 0, true, 64)}},
        {"end before data", {v4Fragment(9, 72, true, 8), v4Fragment(9, 64, false, 0), v4Fragment(9, 0, true, 64)}},
        {"beyond 65,535 bytes", {v4Fragment(9, 65512, false, 8), v4Fragment(9, 0, true, 65504)}},
        {"IPv6 overlap", {v6Fragment(9, 0, true, 64), v6Fragment(9, 8, false, 64)}, true},
        {"IPv6 beyond 65,535 bytes", {v6Fragment(9, 65480, false, 16), v6Fragment(9, 0, true, 8)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IPReassembler reassembler;
        for (const auto& fragment : c.fragments)
            EXPECT_FALSE(reassembler.accept(fragment, 0));
        EXPECT_EQ(reassembler.bufferedBytes(), 0u) << "a given-up group holds nothing";
        // Its remaining fragments are swallowed; another identification is unaffected.
        auto fragment = [&](std::uint16_t id, std::size_t offset, bool more, std::size_t length) {
            return c.v6 ? v6Fragment(id, offset, more, length) : v4Fragment(id, offset, more, length);
        };
        EXPECT_FALSE(reassembler.accept(fragment(9, 0, true, 64), 1));
        EXPECT_FALSE(reassembler.accept(fragment(9, 64, false, 8), 1));
        EXPECT_FALSE(reassembler.accept(fragment(10, 0, true, 64), 1));
        EXPECT_TRUE(reassembler.accept(fragment(10, 64, false, 8), 1));
    }

    // The largest packet that fits.
    IPReassembler reassembler;
    EXPECT_FALSE(reassembler.accept(v4Fragment(11, 0, true, 65504), 0));
    auto whole = reassembler.accept(v4Fragment(11, 65504, false, 11), 0);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 65535u);
    EXPECT_EQ(IPPacket(*whole).payload().size(), 65515u);
}

TEST(IPReassembler, ExpiresGroupsAfterThirtySeconds) {
    IPReassembler reassembler;
    EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment0), 100));
    EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment1), 120));
    EXPECT_TRUE(reassembler.accept(fromHex(fixtures::v4Fragment2), 130)) << "30 s is still in time";

    EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment0), 200));
    EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment1), 200));
    EXPECT_EQ(reassembler.accept(fromHex(fixtures::v4UDPQuery), 230.5), fromHex(fixtures::v4UDPQuery));
    EXPECT_EQ(reassembler.groupCount(), 0u) << "dropped on the next call, whatever it carries";
    EXPECT_EQ(reassembler.bufferedBytes(), 0u);
    EXPECT_FALSE(reassembler.accept(fromHex(fixtures::v4Fragment2), 231));

    // A given-up group ends with its lifetime too.
    IPReassembler again;
    EXPECT_FALSE(again.accept(v4Fragment(3, 0, true, 64), 0));
    EXPECT_FALSE(again.accept(v4Fragment(3, 8, true, 64), 0));
    EXPECT_FALSE(again.accept(v4Fragment(3, 0, true, 64), 31));
    EXPECT_TRUE(again.accept(v4Fragment(3, 64, false, 8), 31));
}

TEST(IPReassembler, EvictsTheOldestGroupBeyondSixtyFourOrOneMebibyte) {
    IPReassembler reassembler;
    for (std::uint16_t id = 0; id <= 64; ++id)
        EXPECT_FALSE(reassembler.accept(v4Fragment(id, 0, true, 64), id / 10.0));
    EXPECT_EQ(reassembler.groupCount(), 64u);
    EXPECT_TRUE(reassembler.accept(v4Fragment(1, 64, false, 8), 7));
    EXPECT_TRUE(reassembler.accept(v4Fragment(64, 64, false, 8), 7));
    EXPECT_FALSE(reassembler.accept(v4Fragment(0, 64, false, 8), 7)) << "the oldest group was evicted";

    IPReassembler large;
    const std::size_t piece = 60000;
    std::uint16_t id = 0;
    while ((id + 1) * (piece + 20) <= IPReassembler::maximumBufferedBytes) {
        EXPECT_FALSE(large.accept(v4Fragment(id, 0, true, piece), 0));
        ++id;
    }
    const std::size_t fitting = id;
    EXPECT_EQ(large.groupCount(), fitting);
    EXPECT_FALSE(large.accept(v4Fragment(id, 0, true, piece), 0));
    EXPECT_EQ(large.groupCount(), fitting) << "one in, the oldest out";
    EXPECT_LE(large.bufferedBytes(), IPReassembler::maximumBufferedBytes);
    EXPECT_FALSE(large.accept(v4Fragment(0, piece, false, 8), 0));
    EXPECT_TRUE(large.accept(v4Fragment(1, piece, false, 8), 0));
    EXPECT_TRUE(large.accept(v4Fragment(id, piece, false, 8), 0));
}

TEST(IPReassembler, RefusesMalformedFragments) {
    auto edited = [](Bytes b, auto edit, bool reseal = true) {
        edit(b);
        return reseal ? fixtures::resealIPv4(b) : b;
    };
    const Bytes v4 = fromHex(fixtures::v4Fragment1);
    const Bytes v6 = fromHex(fixtures::v6Fragment0);
    const Bytes cases[] = {
        edited(
            v4, [](Bytes& b) { b[11] ^= 1; }, false),                    // header checksum
        edited(v4, [](Bytes& b) { b[0] = 0x44; }),                       // IHL 4
        edited(v4, [](Bytes& b) { wire::store16(b.data() + 2, 573); }),  // total beyond the bytes
        edited(v4, [](Bytes& b) { wire::store16(b.data() + 2, 19); }),   // total below the header
        v4Fragment(1, 0, true, 60),                                      // not a multiple of 8
        v4Fragment(1, 8, true, 0),                                       // empty and not the last
        edited(
            v6,
            [](Bytes& b) {
                wire::store16(b.data() + 4, 7);
                b.resize(47);
            },
            false),  // Fragment header cut
        edited(
            v6, [](Bytes& b) { b.resize(600); }, false),  // payload beyond the bytes
        v6Fragment(1, 0, true, 12),
    };
    for (const auto& c : cases) {
        IPReassembler reassembler;
        try {
            reassembler.accept(c, 0);
            ADD_FAILURE() << "accepted " << hexString(ByteView(c).first(48));
        } catch (const GuardError& e) {
            EXPECT_EQ(e.kind(), GuardError::Kind::invalidProfile);
        }
    }

    // Every truncation of a real fragment either throws or is passed on to the parser; none completes.
    for (const Bytes& whole : {v4, v6}) {
        for (std::size_t n = 0; n < whole.size(); ++n) {
            IPReassembler reassembler;
            Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            try {
                auto result = reassembler.accept(cut, 0);
                if (result) {
                    EXPECT_EQ(*result, cut) << n;
                }
            } catch (const GuardError& e) {
                EXPECT_EQ(e.kind(), GuardError::Kind::invalidProfile);
            }
        }
    }
}

TEST(IPReassembler, StripsAtomicIPv6FragmentsAndLeavesOtherChainsToTheParser) {
    IPReassembler reassembler;
    auto whole = reassembler.accept(v6Fragment(5, 0, false, 16, 59), 0);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 56u);
    EXPECT_EQ(IPPacket(*whole).protocolNumber(), 59);
    EXPECT_EQ(IPPacket(*whole).payload().size(), 16u);

    // A Fragment header behind another extension header is not reassembled here.
    Bytes hopByHop = fromHex(fixtures::v6HopByHop);
    hopByHop[40] = 44;
    EXPECT_EQ(reassembler.accept(hopByHop, 0), hopByHop);
    EXPECT_THROW(IPPacket{hopByHop}, GuardError);
}
