#pragma once

// Plain BSD-socket helpers for the harness's own tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovek::netns::test {

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline Endpoint endpoint(const std::string& ip, std::uint16_t port) {
    Endpoint result;
    if (ip.find(':') != std::string::npos) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&result.storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, ip.c_str(), &six->sin6_addr) != 1) {
            throw std::invalid_argument("bad IPv6 address " + ip);
        }
        result.length = sizeof(sockaddr_in6);
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&result.storage);
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        if (::inet_pton(AF_INET, ip.c_str(), &four->sin_addr) != 1) {
            throw std::invalid_argument("bad IPv4 address " + ip);
        }
        result.length = sizeof(sockaddr_in);
    }
    return result;
}

inline Socket openSocket(int family, int type) {
    Socket socket(::socket(family, type | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    timeval timeout{5, 0};  // a broken path must fail the test, not hang it
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return socket;
}

inline void check(int result, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// Sends `payload` from a datagram socket to `target` and returns the first datagram back, sending it again every
// 500 ms while none has come: on a busy machine one datagram may be lost. A silent peer still fails the test: after
// `deadline`, an empty reply.
inline std::string askUntilAnswered(const Socket& socket, const Endpoint& target, const std::string& payload,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        check(
            static_cast<int>(::sendto(socket.fd(), payload.data(), payload.size(), 0, target.address(), target.length)),
            "sendto");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{socket.fd(), POLLIN, 0};
        if (left.count() > 0 && ::poll(&ready, 1, static_cast<int>(std::min<long long>(500, left.count()))) > 0) {
            char reply[65536];
            const ssize_t got = ::recv(socket.fd(), reply, sizeof reply, 0);
            check(static_cast<int>(got), "recv");
            return std::string(reply, static_cast<std::size_t>(got));
        }
        if (std::chrono::steady_clock::now() >= until) return {};
    }
}

// `count` bytes of a fixed pseudo-random sequence (xorshift from `seed`): payloads whose every byte counts.
inline std::vector<std::uint8_t> pattern(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        b = static_cast<std::uint8_t>(seed);
    }
    return bytes;
}

// Sends `data` on a connected stream socket from a thread of its own while reading what comes back, then
// half-closes and reads to the end: an echo's answer, as whole as it came.
inline std::vector<std::uint8_t> exchangeWhole(const Socket& socket, const std::vector<std::uint8_t>& data) {
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n =
                ::send(socket.fd(), data.data() + sent, std::min<std::size_t>(65536, data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(socket.fd(), SHUT_WR);
    });
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    writer.join();
    return got;
}

}  // namespace tovek::netns::test
