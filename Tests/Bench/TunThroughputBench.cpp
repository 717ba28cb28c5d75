// Loopback TUN throughput: the kernel's TCP in a namespace echoed through our TCP machine, against
// the raw rate at which the same TUN device carries packets out and back (UDP datagrams of the same
// size reflected by swapping their addresses and ports, with no TCP in between). Needs root.

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Harness/Netns.hpp"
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

// Raw TUN: reflect every IPv4 UDP datagram back to its sender for `seconds`; returns payload
// bytes per second that went out through the TUN and back in.
double rawRate(Namespace& ns, Tun& tun, double seconds) {
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> reflected{0};
    std::thread reflector([&] {
        Bytes buffer(65536);
        while (running) {
            pollfd pfd{tun.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 5) <= 0) continue;
            ssize_t n = ::read(tun.fd(), buffer.data(), buffer.size());
            if (n < 28 || (buffer[0] >> 4) != 4 || buffer[9] != 17) continue;
            std::size_t h = (buffer[0] & 0x0f) * 4u;
            for (int i = 0; i < 4; ++i)
                std::swap(buffer[12 + i], buffer[16 + i]);
            std::swap(buffer[h], buffer[h + 2]);
            std::swap(buffer[h + 1], buffer[h + 3]);
            // Swapping leaves every checksum valid: the sums are order-independent.
            if (::write(tun.fd(), buffer.data(), static_cast<std::size_t>(n)) == n) reflected += n - h - 8;
        }
    });
    Socket socket;
    {
        NetnsEntry inside(ns);
        socket = openSocket(AF_INET, SOCK_DGRAM);
        auto local = endpoint("10.77.0.1", 9000);
        check(::bind(socket.fd(), local.address(), local.length), "bind");
        auto target = endpoint("198.51.100.9", 9000);
        check(::connect(socket.fd(), target.address(), target.length), "connect");
    }
    Bytes datagram(1460, 0x42), sink(65536);
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        while (running) {
            ssize_t n = ::recv(socket.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
            if (n > 0) {
                received += static_cast<std::uint64_t>(n);
            } else {
                std::this_thread::sleep_for(50us);
            }
        }
    });
    auto start = std::chrono::steady_clock::now();
    // As fast as the socket takes them; what the kernel drops on the way does not count.
    while (since(start) < seconds) {
        if (::send(socket.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) std::this_thread::yield();
    }
    double took = since(start);
    running = false;
    reflector.join();
    reader.join();
    return static_cast<double>(received.load()) / took;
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
    return 0;
}
