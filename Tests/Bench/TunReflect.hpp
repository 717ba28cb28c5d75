#pragma once

// The raw limit of a TUN device, shared by the benchmarks that compare a packet path with it: UDP datagrams
// routed into the device are turned around by a reflector (plain read and write) and counted as they come back.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Harness/Netns.hpp"
#include "Platform/Bytes.hpp"
#include "Smoke/Sockets.hpp"

namespace tovek::tunbench {

using namespace std::chrono_literals;
using netns::Namespace;
using netns::NetnsEntry;
using netns::Tun;
using netns::test::check;
using netns::test::endpoint;
using netns::test::openSocket;
using netns::test::Socket;

inline double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Turns an IPv4 UDP datagram around in place (addresses and ports swapped); false for anything else.
// Swapping leaves every checksum valid: the sums are order-independent.
inline bool reflect(std::uint8_t* packet, std::size_t n) {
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
inline Reflected sendReflected(Namespace& ns, const char* source, const char* target, std::size_t size, double seconds,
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
inline Reflected rawReflected(Namespace& ns, Tun& tun, const char* source, const char* target, std::size_t size,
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

}  // namespace tovek::tunbench
