#include <gtest/gtest.h>

#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;
namespace wire = tovek::HysteriaWire;

namespace {

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

Bytes datagramBytes(std::uint32_t session, std::uint16_t packet, std::uint8_t fragment, std::uint8_t count,
                    std::string address, Bytes payload) {
    return wire::Datagram{session, packet, fragment, count, std::move(address), std::move(payload)}.encode();
}

}  // namespace

TEST(HysteriaWireAddress, TheRuleAcceptsHostPortAndBracketedIPv6Only) {
    struct Case {
        std::string address;
        bool valid;
    };
    const Case cases[] = {
        {"1.2.3.4:443", true},
        {"[::1]:53", true},
        {"[2001:db8::1]:443", true},
        {"example.com:65535", true},
        {"10.0.0.1:053", true},
        {"a:1", true},
        {"1.2.3.4:0", false},
        {":443", false},
        {"1.2.3.4", false},
        {"exa mple.com:80", false},
        {"host:65536", false},
        {"host:", false},
        {"host:+53", false},
        {"host:8a", false},
        {"h\xc3\xa9llo:80", false},
        {"tab\t:80", false},
        {"", false},
        {std::string(2043, 'a') + ":1234", true},
        {std::string(2044, 'a') + ":1234", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire::isValidAddress(c.address), c.valid) << c.address.substr(0, 40);
}

TEST(HysteriaWireTCPRequest, CarriesTypeAddressAndPadding) {
    EXPECT_EQ(hexString(wire::tcpRequest("1.2.3.4:443")), "44010b" + hexString(asBytes("1.2.3.4:443")) + "00");
    const Bytes padding(4096, 0x55);
    const Bytes withPadding = wire::tcpRequest("[::1]:53", padding);
    EXPECT_EQ(hexString(ByteView(withPadding).first(11)), "440108" + hexString(asBytes("[::1]:53")));
    EXPECT_EQ(hexString(ByteView(withPadding).subspan(11, 2)), "5000");
    EXPECT_EQ(withPadding.size(), 13u + 4096u);
    EXPECT_EQ(thrownCode([] { wire::tcpRequest("1.2.3.4:443", Bytes(4097)); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::tcpRequest("1.2.3.4:0"); }), "invalidProfile");
}

TEST(HysteriaWireTCPResponse, ReadsTheResponseInAnySplitAndPassesTheRelayedBytes) {
    const Bytes response = fromHex("00 05 68656c6c6f 03 aabbcc 7172");  // message "hello", 3 padding bytes, data "qr"
    for (std::size_t split = 0; split <= response.size(); ++split) {
        wire::TCPResponseDecoder decoder;
        Bytes relayed = decoder.append(ByteView(response).first(split));
        const Bytes rest = decoder.append(ByteView(response).subspan(split));
        relayed.insert(relayed.end(), rest.begin(), rest.end());
        EXPECT_EQ(hexString(relayed), "7172") << split;
        EXPECT_TRUE(decoder.hasAcceptedResponse());
    }
    // One byte at a time: nothing until the last padding byte, then the data, then pass-through.
    wire::TCPResponseDecoder decoder;
    const Bytes head = fromHex("00 01 21 02 0000");
    for (std::size_t i = 0; i + 1 < head.size(); ++i) {
        EXPECT_TRUE(decoder.append(ByteView(head).subspan(i, 1)).empty());
        EXPECT_FALSE(decoder.hasAcceptedResponse());
    }
    EXPECT_TRUE(decoder.append(ByteView(head).last(1)).empty());
    EXPECT_TRUE(decoder.hasAcceptedResponse());
    EXPECT_EQ(hexString(decoder.append(fromHex("0102"))), "0102");
}

TEST(HysteriaWireTCPResponse, DataAfterTheResponseIsNeverCountedAgainstTheBufferLimit) {
    Bytes chunk = fromHex("00 00 00");
    const Bytes data = pattern(200000);
    chunk.insert(chunk.end(), data.begin(), data.end());
    wire::TCPResponseDecoder decoder;
    EXPECT_EQ(decoder.append(chunk), data);
}

TEST(HysteriaWireTCPResponse, RefusesRejectionsAndOversizedFieldsAsSoonAsTheyAreKnown) {
    struct Case {
        const char* name;
        const char* hex;
        const char* code;
    };
    const Case cases[] = {
        {"status 1 alone", "01", "HY2_DESTINATION_REJECTED"},
        {"status 0xff with message", "ff0568656c6c6f00", "HY2_DESTINATION_REJECTED"},
        {"message 2049", "004801", "HY2_HEADER_LIMIT"},
        {"message length in 8 bytes", "00c000000000000801", "HY2_HEADER_LIMIT"},
        {"padding 4097", "00005001", "HY2_HEADER_LIMIT"},
    };
    for (const auto& c : cases) {
        wire::TCPResponseDecoder decoder;
        EXPECT_EQ(thrownCode([&] { decoder.append(fromHex(c.hex)); }), c.code) << c.name;
        // A failed decoder stays failed.
        EXPECT_EQ(thrownCode([&] { decoder.append(fromHex("00")); }), c.code) << c.name;
        EXPECT_FALSE(decoder.hasAcceptedResponse());
    }
    wire::TCPResponseDecoder limits;  // 2048 and 4096 themselves are allowed
    Bytes atLimits = fromHex("00 4800");
    atLimits.resize(atLimits.size() + 2048, 'm');
    const Bytes paddingLength = fromHex("5000");
    atLimits.insert(atLimits.end(), paddingLength.begin(), paddingLength.end());
    atLimits.resize(atLimits.size() + 4096, 'p');
    EXPECT_TRUE(limits.append(atLimits).empty());
    EXPECT_TRUE(limits.hasAcceptedResponse());
}

TEST(HysteriaWireDatagram, EncodesAndDecodesEveryField) {
    const wire::Datagram datagram{0xA1B2C3D4, 0x0102, 1, 3, "[2001:db8::1]:443", fromHex("deadbeef")};
    const Bytes encoded = datagram.encode();
    EXPECT_EQ(hexString(encoded),
              "a1b2c3d4010201031"
              "1" +
                  hexString(asBytes("[2001:db8::1]:443")) + "deadbeef");
    EXPECT_EQ(wire::Datagram::decode(encoded), datagram);
    const wire::Datagram empty{7, 0, 0, 1, "a:1", {}};
    EXPECT_EQ(wire::Datagram::decode(empty.encode()), empty);
    const wire::Datagram largest{1, 2, 0, 1, std::string(2043, 'h') + ":9999", pattern(65507)};
    EXPECT_EQ(largest.encode().size(), 8u + 2 + 2048 + 65507);
    EXPECT_EQ(wire::Datagram::decode(largest.encode()), largest);
}

TEST(HysteriaWireDatagram, RefusesEveryBoundOnBothSides) {
    EXPECT_EQ(thrownCode([] { wire::Datagram{1, 1, 0, 0, "a:1", {}}.encode(); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::Datagram{1, 1, 2, 2, "a:1", {}}.encode(); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::Datagram{1, 1, 0, 1, "a:0", {}}.encode(); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::Datagram{1, 1, 0, 1, "a:1", Bytes(65508)}.encode(); }), "invalidProfile");

    const std::string header = "00000001 0002";
    struct Case {
        const char* name;
        std::string hex;
    };
    const Case cases[] = {
        {"eight bytes", "0000000100020001"},
        {"count 0", header + "0000 03 613a31"},
        {"fragment equals count", header + "0202 03 613a31"},
        {"address length cut", header + "0001 40"},
        {"address past the end", header + "0001 05 613a31"},
        {"address length 2049", header + "0001 4801" + std::string(2 * 2049, '6')},
        {"address without port", header + "0001 03 616263"},
        {"address with a space", header + "0001 05 6120 3a31 31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownCode([&] { wire::Datagram::decode(fromHex(c.hex)); }), "invalidProfile") << c.name;
    }
    Bytes payloadTooLong = fromHex(header + "0001 03 613a31");
    payloadTooLong.resize(payloadTooLong.size() + 65508);
    EXPECT_EQ(thrownCode([&] { wire::Datagram::decode(payloadTooLong); }), "invalidProfile");
    Bytes tooLong = fromHex(header + "0001 03 613a31");
    tooLong.resize(67601);
    EXPECT_EQ(thrownCode([&] { wire::Datagram::decode(tooLong); }), "invalidProfile");
}

TEST(HysteriaWireFragments, SplitsByTheRoomLeftUnderTheMaximumSize) {
    const Bytes payload = pattern(3000);
    const auto pieces = wire::fragments(9, 77, "1.2.3.4:53", payload, 1150);
    ASSERT_EQ(pieces.size(), 3u);
    Bytes joined;
    const std::size_t sizes[] = {1131, 1131, 738};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), 1150u);
        const auto datagram = wire::Datagram::decode(pieces[i]);
        EXPECT_EQ(datagram.fragment, i);
        EXPECT_EQ(datagram.fragmentCount, 3);
        EXPECT_EQ(datagram.session, 9u);
        EXPECT_EQ(datagram.packet, 77);
        EXPECT_EQ(datagram.payload.size(), sizes[i]);
        joined.insert(joined.end(), datagram.payload.begin(), datagram.payload.end());
    }
    EXPECT_EQ(joined, payload);

    const auto empty = wire::fragments(1, 1, "a:1", {}, 13);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(wire::Datagram::decode(empty[0]).payload.size(), 0u);
    EXPECT_EQ(wire::fragments(1, 1, "a:1", pattern(255), 13).size(), 255u);  // one byte of room each

    EXPECT_EQ(thrownCode([] { wire::fragments(1, 1, "a:1", pattern(256), 13); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::fragments(1, 1, "1.2.3.4:53", pattern(10), 19); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::fragments(1, 1, "1.2.3.4:53", {}, 19); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::fragments(1, 1, "1.2.3.4:53", pattern(65508), 1150); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::fragments(1, 1, "1.2.3.4:53", {}, 0); }), "invalidProfile");
    EXPECT_EQ(thrownCode([] { wire::fragments(1, 1, "1.2.3.4", {}, 1150); }), "invalidProfile");
}

class ReassemblerTest : public ::testing::Test {
protected:
    // Fragments of one payload for 1.2.3.4:53 with four payload bytes of room each.
    std::vector<Bytes> pieces(std::uint32_t session, std::uint16_t packet, const Bytes& payload) {
        return wire::fragments(session, packet, "1.2.3.4:53", payload, 19 + 4);
    }
    wire::Reassembler reassembler;
};

TEST_F(ReassemblerTest, JoinsFragmentsInFragmentOrderWhateverTheArrivalOrder) {
    const Bytes payload = pattern(12);
    const auto parts = pieces(5, 6, payload);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(reassembler.append(parts[2], 100), std::nullopt);
    EXPECT_EQ(reassembler.append(parts[0], 100.5), std::nullopt);
    const auto whole = reassembler.append(parts[1], 101);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, (wire::Datagram{5, 6, 0, 1, "1.2.3.4:53", payload}));
    EXPECT_EQ(reassembler.pendingCount(), 0u);

    const Bytes single = datagramBytes(1, 2, 0, 1, "a:1", fromHex("01"));
    EXPECT_EQ(reassembler.append(single, 0), wire::Datagram::decode(single));
}

TEST_F(ReassemblerTest, HoldsAtMostSixteenGroupsForThreeSecondsFromTheirFirstFragment) {
    for (std::uint16_t packet = 0; packet < 16; ++packet) {
        EXPECT_EQ(reassembler.append(pieces(1, packet, pattern(8))[0], 10), std::nullopt);
    }
    const auto late = pieces(1, 99, pattern(8));
    EXPECT_EQ(reassembler.append(late[0], 12.9), std::nullopt);  // a 17th group is dropped
    EXPECT_EQ(reassembler.pendingCount(), 16u);
    EXPECT_TRUE(reassembler.append(pieces(1, 3, pattern(8))[1], 12.9));  // the older groups stay
    EXPECT_EQ(reassembler.append(late[0], 13), std::nullopt);            // the rest expired at 13
    EXPECT_EQ(reassembler.pendingCount(), 1u);
    EXPECT_TRUE(reassembler.append(late[1], 15.9));
    // A group is discarded 3 s after its first fragment; the late fragment starts anew.
    const auto slow = pieces(2, 1, pattern(8));
    EXPECT_EQ(reassembler.append(slow[0], 20), std::nullopt);
    EXPECT_EQ(reassembler.append(slow[1], 23), std::nullopt);
    EXPECT_EQ(reassembler.pendingCount(), 1u);
    EXPECT_TRUE(reassembler.append(slow[0], 25.9));
}

TEST_F(ReassemblerTest, DropsGroupsThatDisagreeWithThemselves) {
    const auto parts = pieces(3, 4, pattern(12));
    // An identical repeat is ignored.
    EXPECT_EQ(reassembler.append(parts[0], 0), std::nullopt);
    EXPECT_EQ(reassembler.append(parts[0], 0), std::nullopt);
    EXPECT_EQ(reassembler.append(parts[1], 0), std::nullopt);
    EXPECT_TRUE(reassembler.append(parts[2], 0));

    struct Case {
        const char* name;
        Bytes intruder;
    };
    const Case cases[] = {
        {"different bytes", datagramBytes(3, 4, 0, 3, "1.2.3.4:53", fromHex("ffffffff"))},
        {"different address", datagramBytes(3, 4, 1, 3, "1.2.3.4:54", pattern(4, 4 * 7))},
        {"different count", datagramBytes(3, 4, 1, 4, "1.2.3.4:53", pattern(4, 4 * 7))},
    };
    for (const auto& c : cases) {
        wire::Reassembler fresh;
        EXPECT_EQ(fresh.append(parts[0], 0), std::nullopt) << c.name;
        EXPECT_EQ(fresh.append(c.intruder, 0), std::nullopt) << c.name;
        EXPECT_EQ(fresh.pendingCount(), 0u) << c.name;
        EXPECT_EQ(fresh.append(parts[1], 0), std::nullopt) << c.name;
        EXPECT_EQ(fresh.append(parts[2], 0), std::nullopt) << c.name;  // fragment 0 is gone with the group
    }
    // A group whose pieces add up to more than 65507 bytes is dropped.
    wire::Reassembler big;
    EXPECT_EQ(big.append(datagramBytes(1, 1, 0, 2, "a:1", pattern(40000)), 0), std::nullopt);
    EXPECT_EQ(big.append(datagramBytes(1, 1, 1, 2, "a:1", pattern(40000)), 0), std::nullopt);
    EXPECT_EQ(big.pendingCount(), 0u);
}

TEST_F(ReassemblerTest, AMalformedDatagramThrowsAfterExpiryRan) {
    EXPECT_EQ(reassembler.append(pieces(1, 1, pattern(8))[0], 0), std::nullopt);
    EXPECT_EQ(thrownCode([&] { reassembler.append(fromHex("0001"), 5); }), "invalidProfile");
    EXPECT_EQ(reassembler.pendingCount(), 0u);
}

TEST(HysteriaWireSameAddress, ComparesPortsAsTextAndHostsAsAddresses) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"example.com:443", "example.com:443", true},
        {"[::1]:53", "[0:0::1]:53", true},
        {"[::ffff:1.2.3.4]:53", "[::ffff:0102:0304]:53", true},
        {"10.0.0.1:53", "10.0.0.1:053", false},
        {"10.0.0.1:53", "10.0.0.2:53", false},
        {"example.com:443", "EXAMPLE.com:443", false},
        {"localhost:53", "127.0.0.1:53", false},
        {"[::1]:53", "::1:53", true},
        {"1.2.3.4:53", "[::ffff:1.2.3.4]:53", false},
        {":53", ":53", true},
        {":53", "[:]:53", false},
        {"nocolon", "nocolon2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::sameAddress(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(wire::sameAddress(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}
