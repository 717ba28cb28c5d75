// The UDP relay: an authenticated client's datagrams reassembled into UDP messages, sent from one socket per session
// and family to allowed destinations, the replies fragmented to the datagram size, idle sessions closed after 60 s.
#include "HysteriaServer.hpp"

namespace tovek::hyserver {

std::size_t Connection::datagramRoom() const {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote == nullptr || remote->max_datagram_frame_size == 0) {
        return 0;
    }
    // A short header, the longest connection id, the packet number, the AEAD tag and the frame header.
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3;
    const std::size_t room = path > overhead ? path - overhead : 0;
    return std::min<std::size_t>(room, remote->max_datagram_frame_size - 3);
}

void Connection::onDatagram(const std::uint8_t* data, std::size_t size) {
    if (!authenticated_ || !server_.options().udp) {
        return;
    }
    auto message = parseUdpMessage(data, size);
    if (!message) {
        logEvent("malformed UDP message dropped");
        return;
    }
    auto whole = reassembler_.add(std::move(*message), nowSeconds());
    if (!whole) {
        return;
    }
    auto target = server_.options().destinations.resolve(whole->address);
    if (!target) {
        logEvent("UDP message to %s dropped: not an allowed destination", whole->address.c_str());
        return;
    }
    auto& session = udpSessions_[whole->session];
    if (!session) {
        session = std::make_unique<UdpSession>();
        session->owner = this;
        session->id = whole->session;
        logEvent("UDP session %u opened", whole->session);
    }
    session->lastActive = nowSeconds();
    int& fd = target->family == AF_INET6 ? session->fd6 : session->fd4;
    if (fd < 0) {
        fd = socket(target->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        // Room for the replies that arrive while the loop serves the connection: the default buffer held
        // about a hundred, and the kernel dropped the rest of a burst.
        const int receiveRoom = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof receiveRoom);
        server_.watch(fd, EPOLLIN, session.get(), false);
    }
    sockaddr_storage address;
    const socklen_t length = toSockaddr(*target, address);
    sendto(fd, whole->payload.data(), whole->payload.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
}

void UdpSession::onEvents(std::uint32_t) {
    for (int fd : {fd4, fd6}) {
        if (fd >= 0) {
            readFrom(fd);
        }
    }
    owner->flush();
}

// A bounded number of replies a wake-up (the socket is level-triggered, so the rest wakes the loop again): a
// destination that sends faster than this loop reads would otherwise keep it here for good, and the connection's
// packets, its timers and every other client would wait behind the flood.
void UdpSession::readFrom(int fd) {
    for (int read = 0; read < 64; ++read) {
        Bytes payload(65535);
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            return;
        }
        payload.resize(static_cast<std::size_t>(n));
        lastActive = nowSeconds();
        auto fragments = fragmentUdp(id, nextPacket++, addressText(from), payload, owner->datagramRoom());
        if (fragments.empty()) {
            logEvent("UDP reply too large for the datagram size, dropped");
        }
        for (auto& fragment : fragments) {
            owner->queueDatagram(std::move(fragment));
        }
    }
}

void Connection::expireUdp(double now) {
    for (auto it = udpSessions_.begin(); it != udpSessions_.end();) {
        if (now - it->second->lastActive < 60) {
            ++it;
            continue;
        }
        for (int fd : {it->second->fd4, it->second->fd6}) {
            if (fd >= 0) {
                server_.unwatch(fd);
                close(fd);
            }
        }
        it = udpSessions_.erase(it);
    }
}

}  // namespace tovek::hyserver
