/*
 * Turns endpoint text into socket addresses and back, and opens, names and resets the sockets that
 * use them. On the way in, text passes through parsePeerEndpoint, then socketAddress, then
 * bindPeerSocket; on the way out, localEndpoint and remoteEndpoint ask the kernel and share
 * peerEndpoint for the conversion. The family is not stored anywhere: a colon in the address text
 * means IPv6. Host names are not resolved, since inet_pton decides what counts as an address. A
 * descriptor returned by bindPeerSocket belongs to the caller.
 */
#include "PeerSockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace tovek::testpeers {

std::string PeerEndpoint::text() const { return (ipv6() ? "[" + address + "]" : address) + ":" + std::to_string(port); }

std::optional<PeerEndpoint> parsePeerEndpoint(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        // For "[::1]:80" the match is at 4, so the host is the 3 characters from 1, "::1", and the
        // port starts at 6, "80".
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be digits: "80x" stops early and fails. 70000 fits an unsigned but fails
    // the range check, while 0 passes, which bindPeerSocket needs for a system-chosen port.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    PeerEndpoint endpoint{std::string(host), static_cast<std::uint16_t>(value)};
    // Scratch space for a validity check; the 16 bytes of an IPv6 address also hold an IPv4 one.
    unsigned char probe[sizeof(in6_addr)];
    if (::inet_pton(endpoint.ipv6() ? AF_INET6 : AF_INET, endpoint.address.c_str(), probe) != 1) return std::nullopt;
    return endpoint;
}

SocketAddress socketAddress(const PeerEndpoint& endpoint) {
    SocketAddress result;
    bool parsed = false;
    if (endpoint.ipv6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port);
        parsed = ::inet_pton(AF_INET6, endpoint.address.c_str(), &in6->sin6_addr) == 1;
        result.length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&result.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(endpoint.port);
        parsed = ::inet_pton(AF_INET, endpoint.address.c_str(), &in4->sin_addr) == 1;
        result.length = sizeof *in4;
    }
    if (!parsed) throw std::runtime_error("not a numeric address: " + endpoint.address);
    return result;
}

PeerEndpoint peerEndpoint(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        }
        return {text, ntohs(in6->sin6_port)};
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return {text, ntohs(in4->sin_port)};
}

PeerEndpoint localEndpoint(int fd) {
    SocketAddress address;
    // The length goes in as the buffer's capacity and comes back as the size of the address.
    address.length = sizeof address.storage;
    ::getsockname(fd, address.get(), &address.length);
    return peerEndpoint(address.get());
}

PeerEndpoint remoteEndpoint(int fd) {
    SocketAddress address;
    address.length = sizeof address.storage;
    ::getpeername(fd, address.get(), &address.length);
    return peerEndpoint(address.get());
}

int bindPeerSocket(const PeerEndpoint& endpoint, int type, bool nonBlocking) {
    SocketAddress address = socketAddress(endpoint);
    int fd = ::socket(address.storage.ss_family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Has to precede bind, because the option cannot be changed on a bound socket.
    if (endpoint.ipv6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, address.get(), address.length) != 0 || (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
        // The text is taken before close, which may overwrite errno.
        std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot bind " + endpoint.text() + ": " + reason);
    }
    return fd;
}

void closeWithReset(int fd) noexcept {
    // Lingering switched on with a zero timeout makes close discard unsent data and send RST.
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

}  // namespace tovek::testpeers
