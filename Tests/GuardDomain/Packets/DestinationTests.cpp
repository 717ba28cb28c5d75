#include <gtest/gtest.h>

#include "GuardDomain/Packets/Destination.hpp"

using tovek::Destination;
using tovek::fromHex;
using tovek::ipAddressText;

TEST(Destination, WritesAddressesInCanonicalForm) {
    struct Case {
        const char* hex;
        const char* text;
    };
    const Case cases[] = {
        {"c6336407", "198.51.100.7"},
        {"00000000", "0.0.0.0"},
        {"ffffffff", "255.255.255.255"},
        {"20010db8000000000000000000000001", "2001:db8::1"},
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000000000000001", "::1"},
        {"00010000000000000000000000000000", "1::"},
        {"20010db8000000000001000000000001", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"20010000000000010000000000000001", "2001:0:0:1::1"},         // the longer run
        {"20010db8000000010001000100010001", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"20010DB8ABCD0012000000000000000A", "2001:db8:abcd:12::a"},
        {"00000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
        {"fe800000000000004df9d078ab988c01", "fe80::4df9:d078:ab98:8c01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipAddressText(fromHex(c.hex)), c.text) << c.hex;
    EXPECT_FALSE(ipAddressText(fromHex("0102030405")));
}

TEST(Destination, SocketAddressTextBracketsIPv6) {
    EXPECT_EQ(Destination::ipv4(fromHex("7f000001"), 8080).socketAddressText(), "127.0.0.1:8080");
    EXPECT_EQ(Destination::ipv6(fromHex("20010db8000500000000000000000007"), 443).socketAddressText(),
              "[2001:db8:5::7]:443");
    EXPECT_EQ(Destination::domain("example.com", 80).socketAddressText(), "example.com:80");
    EXPECT_EQ(Destination::address(fromHex("7f000001"), 1), Destination::ipv4(fromHex("7f000001"), 1));
    EXPECT_EQ(Destination::address(fromHex("7f00000102"), 1), std::nullopt);
    EXPECT_NE(Destination::ipv4(fromHex("7f000001"), 1), Destination::ipv4(fromHex("7f000001"), 2));
}
