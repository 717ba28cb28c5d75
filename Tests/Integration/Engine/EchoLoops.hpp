#pragma once

// The serving loops of the engine tests' echo servers, each on a thread of its own until `stop` is set: a
// stream connection's bytes back to it until its end (the descriptor is closed then), and every datagram back
// to its sender.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tovek::netns::test {

// Whether `fd` has something to read within 50 ms.
inline bool readableSoon(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 50) > 0;
}

inline void echoStream(int fd, const std::atomic<bool>& stop) {
    std::uint8_t buffer[65536];
    while (!stop) {
        if (!readableSoon(fd)) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t m = ::send(fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0) break;
            sent += m;
        }
    }
    ::close(fd);
}

inline void echoDatagrams(int fd, const std::atomic<bool>& stop) {
    std::uint8_t buffer[65536];
    while (!stop) {
        if (!readableSoon(fd)) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

}  // namespace tovek::netns::test
