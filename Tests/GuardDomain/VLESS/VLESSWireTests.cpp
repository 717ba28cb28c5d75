#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/VLESS/VLESSWire.hpp"
#include "VLESSTestSupport.hpp"

namespace tovek {
namespace {

using vlesstest::concat;
using vlesstest::expectInvalidProfile;
using vlesstest::expectServerCode;

using VLESSWire::Destination;

const Uuid identity = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

Bytes idBytes() { return Bytes(identity.bytes().begin(), identity.bytes().end()); }

TEST(VLESSRequest, ByteLayouts) {
    const Bytes vision = concat({{18, 0x0A, 0x10}, toBytes("xtls-rprx-vision")});
    struct Case {
        const char* name;
        Destination destination;
        bool datagram;
        bool vision;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"ipv4 tcp", Destination::ipv4({10, 0, 0, 1}, 443), false, false,
         concat({{0}, idBytes(), {0, 1, 0x01, 0xBB, 1, 10, 0, 0, 1}})},
        {"ipv4 tcp vision", Destination::ipv4({10, 0, 0, 1}, 443), false, true,
         concat({{0}, idBytes(), vision, {1, 0x01, 0xBB, 1, 10, 0, 0, 1}})},
        {"ipv4 udp", Destination::ipv4({10, 0, 0, 1}, 53), true, false,
         concat({{0}, idBytes(), {0, 2, 0x00, 0x35, 1, 10, 0, 0, 1}})},
        {"ipv6 tcp", Destination::ipv6(fromHex("20010db8000000000000000000000001"), 65535), false, false,
         concat({{0}, idBytes(), {0, 1, 0xFF, 0xFF, 3}, fromHex("20010db8000000000000000000000001")})},
        {"domain tcp", Destination::domain("example.com", 80), false, false,
         concat({{0}, idBytes(), {0, 1, 0x00, 0x50, 2, 11}, toBytes("example.com")})},
        {"domain udp vision flag kept", Destination::domain("a", 1), true, true,
         concat({{0}, idBytes(), vision, {2, 0x00, 0x01, 2, 1, 'a'}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hexString(VLESSWire::request(identity, c.destination, c.datagram, c.vision)), hexString(c.expected));
    }
    EXPECT_EQ(VLESSWire::request(identity, cases[0].destination, false, false).size(), 26u);
    EXPECT_EQ(VLESSWire::request(identity, cases[0].destination, false, true).size(), 44u);
}

TEST(VLESSRequest, HostNameBoundsAndCharacters) {
    Bytes longest = VLESSWire::request(identity, Destination::domain(std::string(255, 'a'), 443), false, false);
    ASSERT_EQ(longest.size(), 1u + 16 + 1 + 1 + 2 + 1 + 1 + 255);
    EXPECT_EQ(longest[22], 255);
    // The printable edges pass byte for byte.
    Bytes edges = VLESSWire::request(identity, Destination::domain("!~", 1), false, false);
    EXPECT_EQ(hexString(ByteView(edges).last(3)), "02217e");

    const std::vector<std::string> refused = {
        "",
        std::string(256, 'a'),
        "exa mple.com",
        "tab\there",
        "del\x7f",
        "nul" + std::string(1, '\0'),
        "\xe4\xbe\x8b\xe5\xad\x90.com",  // non-ASCII
    };
    for (const auto& host : refused) {
        SCOPED_TRACE(hexString(asBytes(host)));
        expectInvalidProfile([&] { VLESSWire::request(identity, Destination::domain(host, 443), false, false); });
    }
}

TEST(VLESSRequest, RefusesWrongAddressSizesAndPortZero) {
    const std::vector<Destination> refused = {
        Destination::ipv4({10, 0, 0}, 443),  Destination::ipv4({10, 0, 0, 1, 2}, 443),
        Destination::ipv4({}, 443),          Destination::ipv6(Bytes(15, 0), 443),
        Destination::ipv6(Bytes(4, 1), 443), Destination::ipv4({10, 0, 0, 1}, 0),
        Destination::ipv6(Bytes(16, 0), 0),  Destination::domain("example.com", 0),
    };
    for (const auto& destination : refused) {
        SCOPED_TRACE(destination.socketAddressText());
        for (bool datagram : {false, true}) {
            expectInvalidProfile([&] { VLESSWire::request(identity, destination, datagram, false); });
        }
    }
}

TEST(VLESSDatagram, LengthFraming) {
    EXPECT_EQ(VLESSWire::datagram({}), (Bytes{0, 0}));
    EXPECT_EQ(VLESSWire::datagram(Bytes{7, 8, 9}), (Bytes{0, 3, 7, 8, 9}));
    Bytes largest = VLESSWire::datagram(Bytes(65535, 0xAB));
    ASSERT_EQ(largest.size(), 65537u);
    EXPECT_EQ(largest[0], 0xFF);
    EXPECT_EQ(largest[1], 0xFF);
    EXPECT_EQ(largest.back(), 0xAB);
    expectInvalidProfile([] { VLESSWire::datagram(Bytes(65536, 0)); });
}

// A response header with three addon bytes, which the decoder must skip unread.
const Bytes responseHeader = {0, 3, 0xAA, 0xBB, 0xCC};

TEST(VLESSResponse, StreamModeInEverySplit) {
    const Bytes payload = toBytes("HTTP/1.1 200 OK\r\n\r\nhello");
    const Bytes wire = concat({responseHeader, payload});
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        VLESSWire::ResponseDecoder decoder(false);
        Bytes received;
        for (auto part : {ByteView(wire).first(cut), ByteView(wire).subspan(cut)}) {
            auto blocks = decoder.append(part);
            ASSERT_LE(blocks.size(), 1u);
            for (auto& block : blocks) {
                EXPECT_FALSE(block.empty());
                received.insert(received.end(), block.begin(), block.end());
            }
            if (decoder.ready()) {
                EXPECT_EQ(decoder.bufferedCount(), 0u) << "stream bytes must not linger once the header is read";
            }
        }
        EXPECT_TRUE(decoder.ready());
        EXPECT_EQ(received, payload);
    }
}

TEST(VLESSResponse, OneByteAtATime) {
    VLESSWire::ResponseDecoder decoder(false);
    for (std::size_t i = 0; i < responseHeader.size(); ++i) {
        EXPECT_TRUE(decoder.append(ByteView(responseHeader).subspan(i, 1)).empty()) << i;
        EXPECT_EQ(decoder.ready(), i + 1 == responseHeader.size());
    }
    for (std::uint8_t byte : {std::uint8_t{'x'}, std::uint8_t{'y'}}) {
        auto blocks = decoder.append(Bytes{byte});
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0], Bytes{byte});
    }
    EXPECT_TRUE(decoder.append({}).empty());
}

TEST(VLESSResponse, VersionCheckedOnceTwoBytesArrive) {
    VLESSWire::ResponseDecoder decoder(false);
    EXPECT_TRUE(decoder.append(Bytes{1}).empty());
    expectServerCode([&] { decoder.append(Bytes{0}); }, "VLESS_RESPONSE_VERSION");
    // A failure does not reset the decoder: the stream stays refused.
    expectServerCode([&] { decoder.append(Bytes{'x'}); }, "VLESS_RESPONSE_VERSION");
    EXPECT_FALSE(decoder.ready());

    VLESSWire::ResponseDecoder datagrams(true);
    expectServerCode([&] { datagrams.append(Bytes{0xFF, 0, 0, 0}); }, "VLESS_RESPONSE_VERSION");
}

TEST(VLESSResponse, DatagramFramesInEverySplit) {
    const std::vector<Bytes> datagrams = {toBytes("first"), {}, Bytes(300, 0x5A), toBytes("z")};
    Bytes wire = {0, 0};  // header without addons
    for (const auto& datagram : datagrams)
        wire = concat({wire, VLESSWire::datagram(datagram)});

    for (std::size_t a = 0; a <= wire.size(); ++a) {
        for (std::size_t b = a; b <= wire.size(); b += 7) {
            VLESSWire::ResponseDecoder decoder(true);
            std::vector<Bytes> received;
            for (auto part : {ByteView(wire).first(a), ByteView(wire).subspan(a, b - a), ByteView(wire).subspan(b)}) {
                for (auto& block : decoder.append(part))
                    received.push_back(std::move(block));
            }
            ASSERT_EQ(received, datagrams) << "cuts " << a << ", " << b;
            EXPECT_EQ(decoder.bufferedCount(), 0u);
        }
    }
}

TEST(VLESSResponse, PartialFrameWaitsForTheRest) {
    VLESSWire::ResponseDecoder decoder(true);
    Bytes third = VLESSWire::datagram(toBytes("third"));
    Bytes wire = concat({{0, 0},
                         VLESSWire::datagram(toBytes("one")),
                         VLESSWire::datagram(toBytes("two")),
                         Bytes(third.begin(), third.begin() + 4)});
    auto blocks = decoder.append(wire);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], toBytes("one"));
    EXPECT_EQ(blocks[1], toBytes("two"));
    EXPECT_EQ(decoder.bufferedCount(), 4u);
    blocks = decoder.append(ByteView(third).subspan(4));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], toBytes("third"));
}

TEST(VLESSResponse, BufferLimit) {
    {
        VLESSWire::ResponseDecoder decoder(false);
        expectServerCode([&] { decoder.append(Bytes(VLESSWire::responseBufferLimit + 1, 0)); }, "VLESS_BUFFER_LIMIT");
        EXPECT_EQ(decoder.bufferedCount(), 0u);
        EXPECT_FALSE(decoder.ready());
    }
    {
        VLESSWire::ResponseDecoder decoder(false);
        auto blocks = decoder.append(Bytes(VLESSWire::responseBufferLimit, 0));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].size(), VLESSWire::responseBufferLimit - 2);
    }
    {
        // Held bytes of a partial frame count against the limit; the failing call adds nothing.
        VLESSWire::ResponseDecoder decoder(true);
        EXPECT_TRUE(decoder.append(Bytes{0, 0, 0, 5, 'a'}).empty());
        EXPECT_EQ(decoder.bufferedCount(), 3u);
        expectServerCode([&] { decoder.append(Bytes(VLESSWire::responseBufferLimit - 2, 1)); }, "VLESS_BUFFER_LIMIT");
        EXPECT_EQ(decoder.bufferedCount(), 3u);
        auto blocks = decoder.append(toBytes("bcde"));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0], toBytes("abcde"));
    }
}

}  // namespace
}  // namespace tovek
