// The tunnel device against the kernel in a namespace: what ping sends through it reaches readPacket, what
// writePacket sends reaches ping, and deleting the device ends the reader with the Darwin code of a device gone.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "Harness/GTest.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/UTunDevice.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using tovek::Bytes;
using tovek::MacError;
using tovek::UTunDevice;

namespace {

// The device tests let the test process play the far side of a tunnel: ping sends into the
// interface, the test reads the packet, turns it into a reply and writes it back. The packet
// helpers build a reply that the kernel and ping accept, and readFailure polls a device until it
// reports an error. The fixture creates the device inside a namespace and then uses it from
// outside through its descriptor. The last two tests set up their own namespace because they need
// two devices or a process without root rights.
std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += (data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word padded with zero: 0x12 adds 0x1200.
    if (length % 2) sum += data[length - 1] << 8;
    // One fold can carry again: 0x2fffe becomes 0x10000 and then 1, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

bool isEchoRequest(const Bytes& packet) {
    // 28 bytes are the shortest IPv4 header plus the 8 of ICMP. The low nibble of the first byte
    // gives the header length in 4-byte words, so 0x45 puts the ICMP type at offset 20. The size
    // test comes first to guard the indexing.
    return packet.size() >= 28 && packet[0] >> 4 == 4 && packet[9] == 1 && packet[(packet[0] & 0x0f) * 4u] == 8;
}

// The echo reply to an IPv4 echo request: addresses swapped, type 0, the ICMP checksum made anew.
Bytes echoReply(Bytes packet) {
    const std::size_t header = (packet[0] & 0x0f) * 4u;
    // Source is at 12 to 15, destination at 16 to 19. The IPv4 header checksum stays valid because
    // a sum does not depend on the order of its words.
    for (int i = 0; i < 4; ++i)
        std::swap(packet[12 + i], packet[16 + i]);
    packet[header] = 0;
    // The field is part of the summed range and must be zero while the new value is computed.
    packet[header + 2] = packet[header + 3] = 0;
    const auto sum = checksum(packet.data() + header, packet.size() - header);
    packet[header + 2] = static_cast<std::uint8_t>(sum >> 8);
    packet[header + 3] = static_cast<std::uint8_t>(sum);
    return packet;
}

// Packets and empty reads are skipped until an error comes. The bound is checked between reads, so
// the last read may overrun it; "none" means no error was seen.
std::string readFailure(UTunDevice& device, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            (void)device.readPacket();
        } catch (const MacError& error) {
            return error.traceCode();
        }
    }
    return "none";
}

class UTunDeviceInNamespace : public NetnsTest {
protected:
    void buildNamespaces() override {
        ns = &run->addNamespace("utun");
        NetnsEntry inside(*ns);
        device.emplace();
    }

    // Points into the run, which owns the namespace.
    Namespace* ns = nullptr;
    std::optional<UTunDevice> device;
};

TEST_F(UTunDeviceInNamespace, PingReachesTheReaderAndTheWrittenReplyReachesPing) {
    ASSERT_TRUE(device->name().starts_with("utun")) << device->name();
    // Nothing to read while the device is down: none after the wait, no error.
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->readPacket().has_value());
    // The empty read really waited, so the polling loops here do not spin.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);

    ns->setUp(device->name());
    ns->addAddress(device->name(), "10.77.0.1/24");

    auto& ping = ns->spawn({"ping", "-n", "-c", "1", "-W", "5", "-I", device->name(), "10.77.0.9"});
    std::optional<Bytes> request;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        auto packet = device->readPacket();
        // The kernel may send packets of its own once the device is up, such as IPv6 neighbour
        // discovery, so others are skipped.
        if (packet && isEchoRequest(*packet)) {
            request = packet;
            break;
        }
    }
    ASSERT_TRUE(request.has_value()) << ping.output();
    device->writePacket(echoReply(*request));
    ASSERT_TRUE(eventually([&] { return !ping.running(); })) << ping.output();
    ASSERT_TRUE(ping.exitStatus().has_value());
    // Ping exits with 0 only if it got a reply, which confirms the swapped addresses and the new
    // checksum.
    EXPECT_TRUE(WIFEXITED(*ping.exitStatus()) && WEXITSTATUS(*ping.exitStatus()) == 0) << ping.output();
    EXPECT_EQ(device->writeStatistics(), tovek::PacketWriteQueue::Statistics{});

    // What cannot be framed is dropped without a count.
    device->writePacket(Bytes{});
    // The high nibble is 5, neither IPv4 nor IPv6; the empty packet has no version at all.
    device->writePacket(Bytes{0x50, 0, 0});
    EXPECT_EQ(device->writeStatistics(), tovek::PacketWriteQueue::Statistics{});
}

TEST_F(UTunDeviceInNamespace, DeletingTheDeviceEndsTheReaderWithDeviceGone) {
    ns->setUp(device->name());
    ns->ip({"link", "del", device->name()});
    // 6 is ENXIO. The descriptor is still open here, which sets this case apart from a closed
    // device.
    EXPECT_EQ(readFailure(*device, 2s), "UTUN_READ_ERRNO_6");
}

TEST_F(UTunDeviceInNamespace, CloseIsIdempotentAndLaterReadsAreDisconnected) {
    // Copied first, since the name is needed after the close.
    const std::string name = device->name();
    device->close();
    device->close();
    EXPECT_EQ(readFailure(*device, 1s), "IPC_DISCONNECTED");
    // The device was never persistent: it went with its descriptor.
    EXPECT_TRUE(eventually([&] { return ns->run({"ip", "link", "show", name}).exitCode != 0; }, 2s));
}

TEST(UTunDevice, EachDeviceGetsItsOwnUnit) {
    TOVEK_REQUIRE_NETNS();
    NetnsRun run;
    auto& ns = run.addNamespace("units");
    NetnsEntry inside(ns);
    // Both devices are open together, so the second must take the next unit. Names are counted per
    // namespace, so a fresh one starts at utun0.
    UTunDevice first;
    UTunDevice second;
    EXPECT_EQ(first.name(), "utun0");
    EXPECT_EQ(second.name(), "utun1");
}

TEST(UTunDevice, OnlyRootMayOpenOne) {
    TOVEK_REQUIRE_NETNS();
    NetnsRun run;
    auto& ns = run.addNamespace("user");
    // The changed user and namespace end with the child. It leaves through _exit, so its copies of
    // the run and the test state are not torn down a second time.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Entering the namespace needs root rights, so it precedes the drop to another user. Exit
        // status 3 means the drop failed, 2 that the device opened, 1 another error.
        NetnsEntry inside(ns);
        if (::seteuid(65534) != 0) ::_exit(3);
        try {
            UTunDevice device;
        } catch (const MacError& error) {
            ::_exit(error.code() == "ADMIN_REQUIRED" ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Finding lo shows that the listing works, so the missing utun in the next check means
    // something.
    EXPECT_NE(ns.run({"ip", "-o", "link", "show"}).out.find("lo"), std::string::npos);
    EXPECT_EQ(ns.run({"ip", "-o", "link", "show"}).out.find("utun"), std::string::npos);
}

}  // namespace
