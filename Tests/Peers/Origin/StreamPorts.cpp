#include "StreamPorts.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "OriginRoutes.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Digest.hpp"

namespace tovek::testpeers {
namespace {

void echo(int fd) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        for (ssize_t sent = 0; sent < count;) {
            ssize_t wrote = ::send(fd, buffer + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
            if (wrote <= 0) {
                ::close(fd);
                return;
            }
            sent += wrote;
        }
    }
    ::close(fd);
}

void sink(int fd) {
    char buffer[64 * 1024];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

// One chaos transfer (see StreamPorts.hpp). Every wait is bounded, so a client that goes quiet costs a thread
// for at most a minute.
void chaos(int fd) {
    constexpr int quietLimitMs = 60'000;
    std::string request;
    for (char c = 0; request.size() < 128 && ::recv(fd, &c, 1, 0) == 1 && c != '\n';)
        request += c;
    std::istringstream words(request);
    std::string kind;
    std::uint64_t upload = 0, download = 0, at = 0, ms = 0;
    if (!(words >> kind >> upload >> download >> at >> ms) ||
        (kind != "whole" && kind != "stall" && kind != "close" && kind != "half-close" && kind != "reset")) {
        closeWithReset(fd);
        return;
    }
    at = std::min(at, download);
    const bool acts = kind != "whole";
    crypto::Hasher digest(crypto::HashAlgorithm::sha256);
    Bytes tail;  // the digest, once the upload has ended
    std::size_t tailSent = 0;
    std::uint64_t sent = 0, received = 0;
    bool reading = upload > 0, acted = false;
    if (!reading) tail = digest.finish();
    std::array<std::uint8_t, 65'536> buffer{};
    for (;;) {
        if (acts && !acted && sent == at) {
            acted = true;
            if (kind == "stall") {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            } else if (kind == "close") {
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
                return;
            } else if (kind == "reset") {
                closeWithReset(fd);
                return;
            } else {
                ::shutdown(fd, SHUT_WR);
                for (std::size_t read = 0; read < 1'000;) {
                    pollfd entry{fd, POLLIN, 0};
                    if (::poll(&entry, 1, quietLimitMs) != 1) break;
                    const ssize_t n = ::recv(fd, buffer.data(), std::min<std::size_t>(1'000 - read, buffer.size()), 0);
                    if (n <= 0) break;
                    read += static_cast<std::size_t>(n);
                }
                closeWithReset(fd);
                return;
            }
        }
        const std::uint64_t writeLimit = acts && !acted ? at : download;
        const bool writing = sent < writeLimit || (!reading && sent == download && tailSent < tail.size());
        if (!reading && sent == download && tailSent == tail.size()) break;
        pollfd entry{fd, static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, quietLimitMs) != 1 || (entry.revents & (POLLERR | POLLNVAL))) break;
        if (reading && (entry.revents & (POLLIN | POLLHUP))) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upload - received));
            const ssize_t n = ::recv(fd, buffer.data(), size, MSG_DONTWAIT);
            if (n > 0) {
                digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
                received += static_cast<std::uint64_t>(n);
            }
            if (n == 0 || received == upload) {
                reading = false;
                tail = digest.finish();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        if ((entry.revents & POLLOUT) && writing) {
            ssize_t n = 0;
            if (sent < writeLimit) {
                const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), writeLimit - sent));
                for (std::size_t i = 0; i < size; ++i)
                    buffer[i] = static_cast<std::uint8_t>(originPatternByte(sent + i));
                n = ::send(fd, buffer.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::uint64_t>(n);
            } else {
                n = ::send(fd, tail.data() + tailSent, tail.size() - tailSent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) tailSent += static_cast<std::size_t>(n);
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
    }
    ::close(fd);
}

void acceptLoop(int listener, void (*serve)(int)) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::thread(serve, fd).detach();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: no busy loop
        }
    }
}

void udpEcho(int fd) {
    char buffer[65536];
    for (;;) {
        SocketAddress from;
        from.length = sizeof from.storage;
        ssize_t count = ::recvfrom(fd, buffer, sizeof buffer, 0, from.get(), &from.length);
        if (count >= 0) ::sendto(fd, buffer, static_cast<std::size_t>(count), 0, from.get(), from.length);
    }
}

}  // namespace

PeerEndpoint startStreamPort(StreamPortKind kind, const PeerEndpoint& endpoint) {
    int fd = bindPeerSocket(endpoint, kind == StreamPortKind::udpEcho ? SOCK_DGRAM : SOCK_STREAM);
    PeerEndpoint bound = localEndpoint(fd);
    switch (kind) {
        case StreamPortKind::tcpEcho:
            std::thread(acceptLoop, fd, &echo).detach();
            break;
        case StreamPortKind::tcpSink:
            std::thread(acceptLoop, fd, &sink).detach();
            break;
        case StreamPortKind::udpEcho:
            std::thread(udpEcho, fd).detach();
            break;
        case StreamPortKind::tcpChaos:
            std::thread(acceptLoop, fd, &chaos).detach();
            break;
    }
    return bound;
}

}  // namespace tovek::testpeers
