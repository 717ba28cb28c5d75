#pragma once

// Addresses and sockets of the test peers that run as programs: "ADDR:PORT" and "[v6]:PORT" on their command
// lines, listening TCP and UDP sockets of either family (an IPv6 socket takes IPv6 only, so "[::]:P" and
// "0.0.0.0:P" can both be bound), and the address a peer came from, IPv4-mapped addresses shown as IPv4.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::testpeers {

struct PeerEndpoint {
    std::string address;  // numeric IPv4 or IPv6 text, no brackets
    std::uint16_t port = 0;

    bool ipv6() const noexcept { return address.find(':') != std::string::npos; }
    // "127.0.0.1:80", "[::1]:80".
    std::string text() const;
    bool operator==(const PeerEndpoint&) const = default;
};

// "ADDR:PORT" or "[v6]:PORT" with a numeric address; nullopt for anything else.
std::optional<PeerEndpoint> parsePeerEndpoint(std::string_view text);

// A socket address and its length.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
};
SocketAddress socketAddress(const PeerEndpoint& endpoint);
PeerEndpoint peerEndpoint(const sockaddr* address);
// The local and the remote address of a connected socket.
PeerEndpoint localEndpoint(int fd);
PeerEndpoint remoteEndpoint(int fd);

// A bound socket of `type` (SOCK_STREAM listening, or SOCK_DGRAM) at `endpoint` (port 0: the system chooses),
// close-on-exec, with SO_REUSEADDR. Throws std::runtime_error naming the endpoint.
int bindPeerSocket(const PeerEndpoint& endpoint, int type, bool nonBlocking = false);

// Closes a connected TCP socket with a reset instead of a FIN.
void closeWithReset(int fd) noexcept;

}  // namespace tovek::testpeers
