#pragma once

// Loopback peers for the VLESS stream's integration tests: TCP and UDP echo targets, an inner TLS 1.3 echo
// target with its own throw-away certificate authority, child processes stopped by pid, and the transfer
// helpers that drive a VLESSStream.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "Harness/Command.hpp"
#include "Harness/TestPki.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::vlesstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline sockaddr_in loopbackAddress(std::uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A bound loopback socket of `type`; port receives its port.
inline int boundSocket(int type, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address = loopbackAddress();
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

inline bool accepting(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline std::uint16_t freePort() {
    std::uint16_t port = 0;
    ::close(boundSocket(SOCK_STREAM, port));
    return port;
}

inline Bytes localhostV4() { return {127, 0, 0, 1}; }

// A child process of the test, stopped (its whole group) by pid when the test ends.
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid > 0) netns::stopProcessGroup(pid, 2s);
        pid = -1;
    }
};

// A new directory for each call: two objects of one test with the same name (two PKIs for "vless.test") must
// not share, and so overwrite, each other's files.
inline fs::path scratch(const std::string& name) {
    static std::atomic<unsigned> made{0};
    fs::path dir = fs::temp_directory_path() /
                   ("tovek-vless-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    fs::create_directories(dir);
    return dir;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The harness's test CA (a leaf for `name` signed by it, with the name as a subject alternative name).
using netns::TestPki;

// Accepts connections on a thread and serves each on its own thread until the listener is shut.
class Listener {
public:
    template <class Serve>
    explicit Listener(Serve serve) {
        listener_ = boundSocket(SOCK_STREAM, port);
        ::listen(listener_, 16);
        thread_ = std::thread([this, serve] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread(serve, fd).detach();
            }
        });
    }
    ~Listener() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

private:
    int listener_ = -1;
    std::thread thread_;
};

// Echoes every connection until the client ends its side, then ends its own.
inline void echoPlain(int fd) {
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Echoes every datagram back to its sender.
class UdpEcho {
public:
    UdpEcho() {
        fd_ = boundSocket(SOCK_DGRAM, port);
        thread_ = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_storage from{};
                socklen_t size = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n >= 0)
                    ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                             size);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `body` on a fresh runtime and returns its result.
template <class T>
T runOn(rt::Runtime& runtime, rt::Awaitable<T> body) {
    return rt::blockOn(runtime, std::move(body));
}

// Sends the payload in pieces and ends the upload, while reading the download until its end.
inline rt::Awaitable<Bytes> echoThrough(VLESSStream& stream, const Bytes& payload, std::size_t piece = 50'000) {
    auto upload = [&]() -> rt::Awaitable<void> {
        for (std::size_t offset = 0; offset < payload.size(); offset += piece) {
            const std::size_t n = std::min(piece, payload.size() - offset);
            co_await stream.send(Bytes(payload.begin() + offset, payload.begin() + offset + n), false);
        }
        co_await stream.send({}, true);
    };
    auto download = [&]() -> rt::Awaitable<Bytes> {
        Bytes received;
        for (;;) {
            StreamChunk chunk = co_await stream.receive(65'536);
            received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.ended) co_return received;
        }
    };
    auto [sent, received] = co_await rt::all(upload(), download());
    (void)sent;
    co_return received;
}

// One datagram out, its echo back.
inline rt::Awaitable<std::vector<Bytes>> datagramsThrough(VLESSStream& stream, const std::vector<Bytes>& datagrams) {
    std::vector<Bytes> echoed;
    for (const Bytes& datagram : datagrams) {
        co_await stream.send(datagram, false);
        StreamChunk chunk = co_await rt::withTimeout(5s, stream.receive(65'536));
        echoed.push_back(chunk.bytes);
    }
    co_return echoed;
}

}  // namespace tovek::vlesstest
