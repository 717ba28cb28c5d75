// The kernel's own stack as the peer: packets it sends through a TUN device in
// a private network namespace are parsed and answered here, and the sockets
// that sent them show whether the kernel accepted the answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/IPReassembler.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "Platform/ByteOrder.hpp"

using tovek::Bytes;
using tovek::ByteView;
using tovek::IPPacket;
using tovek::TCPSegment;
namespace wire = tovek::wire;

namespace {

constexpr const char* local4 = "192.0.2.1";
constexpr const char* remote4 = "198.51.100.7";
constexpr const char* local6 = "2001:db8:1::1";
constexpr const char* remote6 = "2001:db8:5::7";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

Endpoint endpoint(const char* address, std::uint16_t port) {
    Endpoint e;
    if (std::strchr(address, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        e.length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address, &a->sin_addr);
        e.length = sizeof *a;
    }
    return e;
}

class KernelPeer : public testing::Test {
protected:
    void SetUp() override {
        const char* ci = std::getenv("CI");
        const bool mustRun = ci && std::string(ci) == "true";
        std::string problem;
        if (geteuid() != 0) problem = "needs root for a network namespace and a TUN device";
        if (problem.empty()) {
            original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0)
                problem = std::string("unshare: ") + std::strerror(errno);
        }
        if (problem.empty()) problem = openTun();
        if (!problem.empty()) {
            if (mustRun) FAIL() << problem;
            GTEST_SKIP() << problem;
        }
    }

    void TearDown() override {
        if (tun_ >= 0) ::close(tun_);
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
    }

    std::string openTun() {
        tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (tun_ < 0) return std::string("/dev/net/tun: ") + std::strerror(errno);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "tvk0", IFNAMSIZ - 1);
        if (::ioctl(tun_, TUNSETIFF, &request) != 0) return std::string("TUNSETIFF: ") + std::strerror(errno);
        const char* setup =
            "ip link set lo up && ip link set tvk0 mtu 1280 up && ip addr add 192.0.2.1/24 dev tvk0 && "
            "ip route add 198.51.100.0/24 dev tvk0 mtu lock 576 && "
            "ip -6 addr add 2001:db8:1::1/64 dev tvk0 nodad && ip -6 route add 2001:db8:5::/48 dev tvk0";
        if (std::system(setup) != 0) return "configuring the TUN device with ip failed";
        return {};
    }

    // The next packet from the kernel that parses and satisfies the test.
    std::optional<IPPacket> next(const std::function<bool(const IPPacket&)>& wanted) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            auto raw = read(deadline);
            if (!raw) break;
            try {
                IPPacket packet(std::move(*raw));
                if (wanted(packet)) return packet;
            } catch (const std::exception&) {
                // Router solicitations and MLD reports carry extension headers: not ours.
            }
        }
        return std::nullopt;
    }

    std::optional<Bytes> read(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{tun_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            Bytes buffer(65536);
            ssize_t n = ::read(tun_, buffer.data(), buffer.size());
            if (n > 0) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
        }
    }

    void write(const Bytes& packet) {
        ASSERT_EQ(::write(tun_, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()))
            << std::strerror(errno);
    }

    static std::function<bool(const IPPacket&)> to(std::uint8_t protocol, std::uint16_t port) {
        return [=](const IPPacket& p) { return p.protocolNumber() == protocol && p.destinationPort() == port; };
    }

    static bool waitFor(int fd, short events) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 3000) == 1;
    }

    static int socketError(int fd) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        return error;
    }

    // A socket of the given type bound to the local address and connecting to the remote one.
    static int connecting(int type, const char* local, const char* remote, std::uint16_t port) {
        Endpoint from = endpoint(local, 0), toward = endpoint(remote, port);
        int fd = ::socket(from.storage.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from.storage), from.length);
        ::connect(fd, reinterpret_cast<sockaddr*>(&toward.storage), toward.length);
        return fd;
    }

    int original_ = -1;
    int tun_ = -1;
};

}  // namespace

TEST_F(KernelPeer, ConnectionIsRefusedByTheReset) {
    for (auto [local, remote] : {std::pair{local4, remote4}, std::pair{local6, remote6}}) {
        SCOPED_TRACE(remote);
        Fd socket(connecting(SOCK_STREAM, local, remote, 80));
        auto syn = next(to(IPPacket::tcp, 80));
        ASSERT_TRUE(syn.has_value());
        auto reset = syn->resetTCP();
        ASSERT_TRUE(reset.has_value());
        write(*reset);
        ASSERT_TRUE(waitFor(socket.get(), POLLOUT));
        EXPECT_EQ(socketError(socket.get()), ECONNREFUSED);
    }
}

TEST_F(KernelPeer, DatagramSocketSeesThePortUnreachable) {
    for (auto [local, remote] : {std::pair{local4, remote4}, std::pair{local6, remote6}}) {
        SCOPED_TRACE(remote);
        Fd socket(connecting(SOCK_DGRAM, local, remote, 53));
        ASSERT_EQ(::send(socket.get(), "query", 5, 0), 5);
        auto datagram = next(to(IPPacket::udp, 53));
        ASSERT_TRUE(datagram.has_value());
        EXPECT_TRUE(datagram->transportChecksumIsValid());
        auto error = datagram->unreachableUDP();
        ASSERT_TRUE(error.has_value());
        write(*error);
        ASSERT_TRUE(waitFor(socket.get(), POLLIN | POLLERR));
        char buffer[16];
        EXPECT_EQ(::recv(socket.get(), buffer, sizeof buffer, 0), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
}

TEST_F(KernelPeer, AcceptsRepliesBuiltAroundItsPackets) {
    for (auto [local, remote] : {std::pair{local4, remote4}, std::pair{local6, remote6}}) {
        SCOPED_TRACE(remote);
        // UDP: the kernel verifies the checksum before it delivers.
        Fd udp(connecting(SOCK_DGRAM, local, remote, 53));
        ASSERT_EQ(::send(udp.get(), "ping", 4, 0), 4);
        auto query = next(to(IPPacket::udp, 53));
        ASSERT_TRUE(query.has_value());
        Bytes answer = {0, 53, 0, 0, 0, 13, 0, 0, 'p', 'o', 'n', 'g', '!'};
        wire::store16(answer.data() + 2, *query->sourcePort());
        write(query->reply(answer, 6));
        ASSERT_TRUE(waitFor(udp.get(), POLLIN));
        char buffer[16] = {};
        EXPECT_EQ(::recv(udp.get(), buffer, sizeof buffer, 0), 5);
        EXPECT_STREQ(buffer, "pong!");

        // TCP: a SYN-ACK built with reply() completes the handshake.
        Fd tcp(connecting(SOCK_STREAM, local, remote, 443));
        auto syn = next(to(IPPacket::tcp, 443));
        ASSERT_TRUE(syn.has_value());
        TCPSegment offered(syn->payload());
        Bytes synAck(24, 0);
        wire::store16(synAck.data(), 443);
        wire::store16(synAck.data() + 2, offered.sourcePort);
        wire::store32(synAck.data() + 4, 77777);
        wire::store32(synAck.data() + 8, offered.sequenceNumber + 1);
        synAck[12] = 6 << 4;
        synAck[13] = TCPSegment::syn | TCPSegment::ack;
        wire::store16(synAck.data() + 14, 65535);
        synAck[20] = 2;  // MSS 1200
        synAck[21] = 4;
        wire::store16(synAck.data() + 22, 1200);
        write(syn->reply(synAck, 16));
        ASSERT_TRUE(waitFor(tcp.get(), POLLOUT));
        EXPECT_EQ(socketError(tcp.get()), 0);
        auto ack = next(to(IPPacket::tcp, 443));
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(TCPSegment(ack->payload()).acknowledgementNumber, 77778u);
    }
}

TEST_F(KernelPeer, FragmentsOfLargeDatagramsReassemble) {
    for (auto [local, remote] : {std::pair{local4, remote4}, std::pair{local6, remote6}}) {
        SCOPED_TRACE(remote);
        Fd udp(connecting(SOCK_DGRAM, local, remote, 9999));
        int dontFragment = IP_PMTUDISC_DONT;
        if (std::strchr(remote, ':') == nullptr) {
            ::setsockopt(udp.get(), IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment);
        }
        Bytes data(3000);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_EQ(::send(udp.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

        tovek::IPReassembler reassembler;
        std::optional<IPPacket> whole;
        int fragments = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!whole) {
            auto raw = read(deadline);
            ASSERT_TRUE(raw.has_value()) << "after " << fragments << " fragments";
            bool fragment = ((*raw)[0] >> 4) == 4 ? (wire::load16(raw->data() + 6) & 0x3fff) != 0 : (*raw)[6] == 44;
            if (!fragment) continue;
            ++fragments;
            auto result = reassembler.accept(std::move(*raw), 1);
            if (result) whole.emplace(std::move(*result));
        }
        EXPECT_GE(fragments, 2);
        EXPECT_TRUE(whole->transportChecksumIsValid());
        EXPECT_EQ(Bytes(whole->payload().begin() + 8, whole->payload().end()), data);
    }
}
