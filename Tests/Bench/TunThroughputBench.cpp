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
#include "TunReflect.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::netns::test;
using namespace tovek::tunbench;
using tovek::Bytes;

namespace {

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
                framed.packetsPerSecond, static_cast<long long>(stats.retries), static_cast<long long>(stats.dropped));
    std::printf("ratio device/plain: %.3f\n", framed.packetsPerSecond / bare.packetsPerSecond);
    return 0;
}
