#include "StreamPorts.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
        case StreamPortKind::tcpEcho: std::thread(acceptLoop, fd, &echo).detach(); break;
        case StreamPortKind::tcpSink: std::thread(acceptLoop, fd, &sink).detach(); break;
        case StreamPortKind::udpEcho: std::thread(udpEcho, fd).detach(); break;
    }
    return bound;
}

}  // namespace tovek::testpeers
