// A TUN device inside a namespace: what the namespace routes into it is read from the descriptor as
// IP packets, and packets written to the descriptor arrive at the namespace's sockets.

#include <gtest/gtest.h>

#include <filesystem>

#include "Harness/GTest.hpp"
#include "Smoke/Sockets.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::netns::test;
using tovek::Bytes;

namespace {

class TunInNamespace : public NetnsTest {
protected:
    void buildNamespaces() override {
        ns = &run->addNamespace("tun");
        tun.emplace(ns->createTun("utun7"));
        ns->setUp("utun7");
        ns->addAddress("utun7", "192.0.2.1/24");
        ns->addAddress("utun7", "fd00:7e57::1/64");
        ns->addRoute("198.51.100.0/24", "utun7");
        ns->addRoute("fd00:7e57:1::/64", "utun7");
    }

    // The next UDP packet on the TUN to `port`, skipping the kernel's own traffic (IPv6 neighbour and
    // multicast listener messages); empty when none comes.
    Bytes nextUdpTo(std::uint16_t port) {
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto packet = tun->readPacket(500ms);
            if (!packet || packet->empty()) {
                continue;
            }
            bool four = (*packet)[0] >> 4 == 4;
            std::size_t header = four ? ((*packet)[0] & 0x0f) * 4u : 40u;
            std::uint8_t protocol = four ? (*packet)[9] : (*packet)[6];
            if (protocol == IPPROTO_UDP && packet->size() >= header + 8 &&
                ((*packet)[header + 2] << 8 | (*packet)[header + 3]) == port) {
                return *packet;
            }
        }
        return {};
    }

    Namespace* ns = nullptr;
    std::optional<Tun> tun;
};

TEST_F(TunInNamespace, DeviceExistsOnlyInItsNamespace) {
    EXPECT_EQ(tun->name(), "utun7");
    EXPECT_GE(tun->fd(), 0);
    EXPECT_NO_THROW(ns->ip({"link", "show", "utun7"}));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/utun7"));
}

TEST_F(TunInNamespace, RoutedDatagramsComeOutOfTheDescriptor) {
    struct Case {
        const char* destination;
        std::uint16_t port;
        int version;
        std::size_t addressOffset;  // of the destination address in the IP header
        std::size_t headerLength;
    };
    const Case cases[] = {
        {"198.51.100.9", 5300, 4, 16, 20},
        {"fd00:7e57:1::9", 5301, 6, 24, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const std::string payload = std::string("through utun7 to ") + c.destination;
        auto target = endpoint(c.destination, c.port);
        {
            NetnsEntry inside(*ns);
            auto socket = openSocket(target.family(), SOCK_DGRAM);
            check(static_cast<int>(
                      ::sendto(socket.fd(), payload.data(), payload.size(), 0, target.address(), target.length)),
                  "sendto");
        }
        Bytes packet = nextUdpTo(c.port);
        ASSERT_FALSE(packet.empty()) << "no datagram to port " << c.port << " on the TUN";
        EXPECT_EQ(packet[0] >> 4, c.version);
        const auto* address = target.family() == AF_INET
                                  ? reinterpret_cast<const std::uint8_t*>(
                                        &reinterpret_cast<const sockaddr_in*>(target.address())->sin_addr)
                                  : reinterpret_cast<const std::uint8_t*>(
                                        &reinterpret_cast<const sockaddr_in6*>(target.address())->sin6_addr);
        std::size_t addressLength = c.version == 4 ? 4 : 16;
        EXPECT_EQ(Bytes(packet.begin() + c.addressOffset, packet.begin() + c.addressOffset + addressLength),
                  Bytes(address, address + addressLength));
        ASSERT_EQ(packet.size(), c.headerLength + 8 + payload.size());
        EXPECT_EQ(tovek::toString({packet.data() + c.headerLength + 8, payload.size()}), payload);
    }
}

// IPv4 header checksum: one's complement of the one's-complement sum of the header's 16-bit words.
std::uint16_t ipv4Checksum(const std::uint8_t* header, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; i += 2) {
        sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

TEST_F(TunInNamespace, WrittenPacketsReachSocketsInside) {
    Socket receiver;
    {
        NetnsEntry inside(*ns);
        receiver = openSocket(AF_INET, SOCK_DGRAM);
        auto local = endpoint("192.0.2.1", 5400);
        check(::bind(receiver.fd(), local.address(), local.length), "bind");
    }
    const std::string payload = "injected through the TUN";
    Bytes packet = {0x45, 0,    0,    0,    0x12, 0x34, 0x40, 0, 64, IPPROTO_UDP, 0, 0,  // version/IHL … protocol
                    198,  51,   100,  9,    192,  0,    2,    1,                         // source, destination
                    0x15, 0x0c, 0x15, 0x18, 0,    0,    0,    0};                        // UDP 5388 -> 5400
    packet.insert(packet.end(), payload.begin(), payload.end());
    auto total = static_cast<std::uint16_t>(packet.size());
    auto udpLength = static_cast<std::uint16_t>(total - 20);
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total);
    packet[24] = static_cast<std::uint8_t>(udpLength >> 8);
    packet[25] = static_cast<std::uint8_t>(udpLength);  // UDP checksum 0: none, allowed over IPv4
    auto checksum = ipv4Checksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    tun->writePacket(packet);

    char buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(receiver.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(got, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), payload);
    char source[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source), "198.51.100.9");
    EXPECT_EQ(ntohs(from.sin_port), 5388);
}

}  // namespace
