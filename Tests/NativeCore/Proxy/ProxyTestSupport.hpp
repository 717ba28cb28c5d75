#pragma once

// Loopback peers for the local proxy's tests: raw clients, a listening socket and an origin that keeps what it
// was sent.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace proxytest {

using namespace std::chrono_literals;

inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the peer sends until it closes, or until `limit` of silence.
inline std::string readUntilClosed(int fd, std::chrono::milliseconds limit = 5s) {
    std::string out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out + "<silent>";
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads until `want` bytes have come (or the peer closed, or 5 s of silence).
inline std::string readBytes(int fd, std::size_t want) {
    std::string out;
    char buffer[65536];
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// A listening TCP socket on 127.0.0.1 and a port the kernel picks.
struct LoopbackListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    LoopbackListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 64);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
};

// A loopback origin: it keeps each connection's bytes up to the client's first pause of 300 ms, then sends
// `reply` and ends its side.
class Origin {
public:
    explicit Origin(std::string reply) : reply_(std::move(reply)) {
        port = listener_.port;
        thread_ = std::thread([this] { run(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    std::uint16_t port = 0;

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::string got;
            char buffer[65536];
            for (;;) {
                pollfd q{client, POLLIN, 0};
                if (::poll(&q, 1, 300) <= 0) break;  // the request is over once the client pauses
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard guard(lock_);
                requests_.push_back(got);
            }
            sendAll(client, reply_);
            ::shutdown(client, SHUT_WR);
            readUntilClosed(client, 2s);
            ::close(client);
        }
    }
    LoopbackListener listener_;
    const int fd_ = listener_.fd;
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

}  // namespace proxytest
