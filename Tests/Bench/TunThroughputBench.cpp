// Loopback TUN throughput: the kernel's TCP in a namespace echoed through our TCP machine, against
// the raw rate at which the same TUN device carries packets out and back (UDP datagrams of the same
// size reflected by swapping their addresses and ports, with no TCP in between). Then packets per
// second reflected through the core's tunnel device (UTunDevice::readPacket and writePacket, with its
// frame and write queue) against plain read and write on a TUN descriptor of the same kind, set up
// alike in the same namespace. Needs root.

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "Harness/Netns.hpp"
#include "MacSupport/Network/UTunDevice.hpp"
#include "Smoke/Sockets.hpp"
#include "TCP/TunDriver.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::netns::test;
using tovek::Bytes;

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Turns an IPv4 UDP datagram around in place (addresses and ports swapped); false for anything else.
// Swapping leaves every checksum valid: the sums are order-independent.
bool reflect(std::uint8_t* packet, std::size_t n) {
    if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) return false;
    std::size_t h = (packet[0] & 0x0f) * 4u;
    for (int i = 0; i < 4; ++i)
        std::swap(packet[12 + i], packet[16 + i]);
    std::swap(packet[h], packet[h + 2]);
    std::swap(packet[h + 1], packet[h + 3]);
    return true;
}

struct Reflected {
    double bytesPerSecond = 0;
    double packetsPerSecond = 0;
};

// Sends `size`-byte UDP datagrams from `source` to `target` (routed into a TUN whose reflector turns
// them around) as fast as the socket takes them for `seconds`; what came back, per second. What the
// kernel drops on the way does not count.
Reflected sendReflected(Namespace& ns, const char* source, const char* target, std::size_t size, double seconds,
                        std::atomic<bool>& running) {
    Socket socket;
    {
        NetnsEntry inside(ns);
        socket = openSocket(AF_INET, SOCK_DGRAM);
        auto local = endpoint(source, 9000);
        check(::bind(socket.fd(), local.address(), local.length), "bind");
        auto remote = endpoint(target, 9000);
        check(::connect(socket.fd(), remote.address(), remote.length), "connect");
    }
    Bytes datagram(size, 0x42), sink(65536);
    std::atomic<std::uint64_t> received{0}, packets{0};
    std::thread reader([&] {
        while (running) {
            ssize_t n = ::recv(socket.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
            if (n > 0) {
                received += static_cast<std::uint64_t>(n);
                ++packets;
            } else {
                std::this_thread::sleep_for(50us);
            }
        }
    });
    auto start = std::chrono::steady_clock::now();
    while (since(start) < seconds) {
        if (::send(socket.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) std::this_thread::yield();
    }
    double took = since(start);
    std::this_thread::sleep_for(20ms);
    running = false;
    reader.join();
    return {static_cast<double>(received.load()) / took, static_cast<double>(packets.load()) / took};
}

// Raw TUN: reflect every IPv4 UDP datagram back to its sender with plain read and write.
Reflected rawReflected(Namespace& ns, Tun& tun, const char* source, const char* target, std::size_t size,
                       double seconds) {
    std::atomic<bool> running{true};
    std::thread reflector([&] {
        Bytes buffer(65536);
        while (running) {
            pollfd pfd{tun.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 5) <= 0) continue;
            ssize_t n = ::read(tun.fd(), buffer.data(), buffer.size());
            if (n > 0 && reflect(buffer.data(), static_cast<std::size_t>(n))) {
                (void)::write(tun.fd(), buffer.data(), static_cast<std::size_t>(n));
            }
        }
    });
    auto result = sendReflected(ns, source, target, size, seconds, running);
    reflector.join();
    return result;
}

// The same through the core's tunnel device.
Reflected deviceReflected(Namespace& ns, tovek::UTunDevice& device, const char* source, const char* target,
                          std::size_t size, double seconds) {
    std::atomic<bool> running{true};
    std::thread reflector([&] {
        while (running) {
            auto packet = device.readPacket();
            if (packet && reflect(packet->data(), packet->size())) device.writePacket(*packet);
        }
    });
    auto result = sendReflected(ns, source, target, size, seconds, running);
    reflector.join();
    return result;
}

// Raw TUN: payload bytes per second that went out through the TUN and back in.
double rawRate(Namespace& ns, Tun& tun, double seconds) {
    return rawReflected(ns, tun, "10.77.0.1", "198.51.100.9", 1460, seconds).bytesPerSecond;
}

// Kernel TCP echoed through the machine: payload bytes per second in each direction.
double machineRate(Namespace& ns, Tun& tun, std::size_t bytes) {
    tovek::tcptest::TunDriver driver(tun.fd(),
                                     [](std::uint16_t) { return std::make_unique<tovek::tcptest::EchoService>(); });
    driver.start();
    Socket s;
    {
        NetnsEntry inside(ns);
        s = openSocket(AF_INET, SOCK_STREAM);
        auto target = endpoint("198.51.100.9", 7000);
        check(::connect(s.fd(), target.address(), target.length), "connect");
    }
    Bytes data(bytes, 0x61), buffer(1 << 16);
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(s.fd(), data.data() + sent, std::min<std::size_t>(1 << 16, data.size() - sent), 0);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::recv(s.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    double took = since(start);
    writer.join();
    driver.stop();
    if (got < bytes) std::fprintf(stderr, "echo stopped after %zu of %zu bytes\n", got, bytes);
    return static_cast<double>(got) / took;
}

}  // namespace

int main() {
    if (auto reason = netnsUnavailableReason()) {
        std::fprintf(stderr, "needs network namespaces: %s\n", reason->c_str());
        return 1;
    }
    NetnsRun run;
    auto& ns = run.addNamespace("bench");
    Tun tun = ns.createTun("utun7");
    ns.setUp("utun7");
    ns.addAddress("utun7", "10.77.0.1/24");
    ns.addRoute("198.51.100.0/24", "utun7");

    const double raw = rawRate(ns, tun, 3.0);
    const double tcp = machineRate(ns, tun, 256u << 20);
    std::printf("raw TUN out-and-back (UDP, 1460-byte payloads): %.1f MB/s\n", raw / 1e6);
    std::printf("kernel TCP through the TCP machine (echo, per direction): %.1f MB/s\n", tcp / 1e6);
    std::printf("ratio machine/raw: %.3f\n", tcp / raw);

    // Small datagrams, so the per-packet cost shows: the device's read and write against the plain ones.
    Tun plain = ns.createTun("utun8");
    ns.setUp("utun8");
    ns.addAddress("utun8", "10.78.0.1/24");
    ns.addRoute("198.51.101.0/24", "utun8");
    std::optional<tovek::UTunDevice> device;
    {
        NetnsEntry inside(ns);
        device.emplace();
    }
    ns.setUp(device->name());
    ns.addAddress(device->name(), "10.79.0.1/24");
    ns.addRoute("198.51.102.0/24", device->name());
    const auto bare = rawReflected(ns, plain, "10.78.0.1", "198.51.101.9", 64, 3.0);
    const auto framed = deviceReflected(ns, *device, "10.79.0.1", "198.51.102.9", 64, 3.0);
    const auto stats = device->writeStatistics();
    std::printf("plain TUN read+write (64-byte UDP payloads): %.0f packets/s\n", bare.packetsPerSecond);
    std::printf("UTunDevice readPacket+writePacket (same): %.0f packets/s (write queue: %lld retries, %lld dropped)\n",
                framed.packetsPerSecond, static_cast<long long>(stats.retries),
                static_cast<long long>(stats.dropped));
    std::printf("ratio device/plain: %.3f\n", framed.packetsPerSecond / bare.packetsPerSecond);
    return 0;
}
