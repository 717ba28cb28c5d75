// The server's UDP socket (receive and segmentation offload where the kernel has them), its one epoll loop, the
// connections by connection id, and the retirement of closed connections at the end of each batch.
#include "HysteriaServer.hpp"

namespace tovek::hyserver {

// Connections hold a reference to this server, so they go first, while its credentials and
// descriptors still exist. The checks cover a start() that stopped halfway.
Server::~Server() {
    for (Connection* connection : all_) {
        delete connection;
    }
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
    if (socket_ >= 0) {
        close(socket_);
    }
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

// Each step that returns false leaves what it has made to the destructor. The LISTENING line is
// printed after the bind, so a reader of stdout can send as soon as it sees it.
bool Server::start() {
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
        gnutls_certificate_set_x509_key_file(credentials_, options_.cert.c_str(), options_.key.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
        logEvent("cannot load the certificate and key");
        return false;
    }
    std::string host = options_.listenHost;
    sockaddr_storage address{};
    if (!host.empty() && host.front() == '[') {
        // Drops the brackets of an IPv6 literal: "[::1]" has 5 characters, and substr(1, 3) leaves
        // "::1".
        host = host.substr(1, host.size() - 2);
    }
    // Two views of the same storage. The family is set only once the text has parsed, and
    // `address.ss_family` reads it back for socket().
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(options_.listenPort);
        localLength_ = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(options_.listenPort);
        localLength_ = sizeof(sockaddr_in6);
    } else {
        logEvent("the listen address must be numeric");
        return false;
    }
    socket_ = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), localLength_) != 0) {
        logEvent("cannot bind the listen address: %s", std::strerror(errno));
        return false;
    }
    // Reads the bound address back, because with port 0 the kernel picks the port and the
    // LISTENING line must name the real one.
    localLength_ = sizeof local_;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
    // Coalesced runs of packets where the kernel has it; the room for the bursts between two reads.
    const int coalesce = 1;
    // The result is ignored on purpose of fallback: without the option datagrams come singly and
    // coalescedSegment returns their full length.
    setsockopt(socket_, SOL_UDP, UDP_GRO, &coalesce, sizeof coalesce);
    const int receiveRoom = 4 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof receiveRoom);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // Registers the server itself as a PollTarget, so run() reaches onEvents through the same
    // pointer cast as for other descriptors.
    watch(socket_, EPOLLIN, this, false);
    std::printf("LISTENING %s\n", addressText(local_).c_str());
    std::fflush(stdout);
    logEvent("listening on %s (UDP relay %s%s)", addressText(local_).c_str(), options_.udp ? "on" : "off",
             options_.rejectAuth ? ", refusing every credential" : "");
    return true;
}

// epoll stores the bare pointer, so `target` must outlive the registration and any event already
// fetched for it.
void Server::watch(int fd, std::uint32_t events, PollTarget* target, bool modify) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = target;
    epoll_ctl(epoll_, modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

// `data` may hold several packets, each `segment` bytes long except perhaps the last; a segment of
// 0 means one packet. Send errors are not reported, and QUIC's loss recovery treats such packets
// as lost.
void Server::send(const sockaddr_storage& to, socklen_t toLength, const std::uint8_t* data, std::size_t size,
                  std::size_t segment) {
    if (segment == 0 || size <= segment) {
        sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
        return;
    }
    if (segmentationWorks_) {
        iovec vector{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_storage*>(&to);
        message.msg_namelen = toLength;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segmentSize = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
        // These three errors are taken to mean that offload is unusable. Any other failure counts
        // as loss, and the packets are not tried again one by one.
        if (sendmsg(socket_, &message, 0) >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) return;
        // Stays off for later calls; this buffer falls through to the loop below, so its packets
        // still go out.
        segmentationWorks_ = false;
        logEvent("no UDP segmentation offload: sending packet by packet");
    }
    // 3000 bytes with a segment of 1200 go out as 1200, 1200 and 600.
    for (std::size_t offset = 0; offset < size; offset += segment) {
        sendto(socket_, data + offset, std::min(segment, size - offset), 0, reinterpret_cast<const sockaddr*>(&to),
               toLength);
    }
}

void Server::onEvents(std::uint32_t) {
    // Up to 64 datagrams a call, at most 64 calls a wake-up, so that one busy client cannot hold the loop.
    constexpr std::size_t batch = 64;
    constexpr std::size_t datagramRoom = 65536;  // any UDP datagram whole
    // 64 × 65536 bytes, 4 MiB, allocated once and reused. Each recvmmsg overwrites it, so packet
    // data is valid only while its batch is being handled.
    static std::vector<std::uint8_t> buffers(batch * datagramRoom);
    std::array<mmsghdr, batch> messages{};
    std::array<iovec, batch> vectors{};
    std::array<sockaddr_storage, batch> sources{};
    // With receive offload a run of equal packets comes as one datagram, and the kernel says where it splits.
    using Control = std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>;
    alignas(cmsghdr) std::array<Control, batch> controls{};
    // A destructor, so that every return below still runs afterReads, once the packets of all the
    // calls have been handed over.
    struct BatchEnd {
        std::vector<Connection*>& read;
        ~BatchEnd() {
            for (Connection* connection : read)
                connection->afterReads();
            read.clear();
        }
    } batchEnd{read_};
    for (int call = 0; call < 64; ++call) {
        // Set up again for each call, because the kernel overwrites the name length, control
        // length and flags.
        for (std::size_t i = 0; i < batch; ++i) {
            vectors[i] = {buffers.data() + i * datagramRoom, datagramRoom};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof sources[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
        const int count = recvmmsg(socket_, messages.data(), batch, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* datagram = buffers.data() + static_cast<std::size_t>(i) * datagramRoom;
            const auto length = static_cast<std::size_t>(messages[i].msg_len);
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                continue;
            }
            const std::size_t segment = coalescedSegment(messages[i].msg_hdr, length);
            // Splits a coalesced run back into packets: 2500 bytes with a segment of 1200 give
            // 1200, 1200 and 100. The segment is never 0, so the loop advances.
            for (std::size_t offset = 0; offset < length; offset += segment) {
                onDatagram(datagram + offset, std::min(segment, length - offset), sources[i],
                           messages[i].msg_hdr.msg_namelen);
            }
        }
        // A batch that is not full means the queue was drained, which saves a call that would find
        // nothing.
        if (static_cast<std::size_t>(count) < batch) {
            return;
        }
    }
}

std::size_t Server::coalescedSegment(const msghdr& message, std::size_t length) {
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
            if (segment > 0) return static_cast<std::size_t>(segment);
        }
    }
    // Without a usable kernel value the datagram is one packet; the minimum of 1 keeps the step in
    // onEvents above zero.
    return std::max<std::size_t>(length, 1);
}

void Server::onDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from,
                        socklen_t fromLength) {
    ngtcp2_version_cid vc{};
    // Short-header packets do not carry the length of their connection id, so 18 is assumed for
    // them; ids in `connections_` must have that length for such packets to be found.
    if (size == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, size, 18) != 0) {
        return;
    }
    if (auto it = connections_.find(cidKey(vc.dcid, vc.dcidlen)); it != connections_.end()) {
        it->second->onPacket(data, size, from, fromLength);
    } else {
        accept(data, size, from, fromLength);
    }
}

void Server::accept(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength) {
    ngtcp2_pkt_hd header{};
    // ngtcp2 accepts only a packet that can open a connection; others with an unknown id are
    // dropped without a reply.
    if (ngtcp2_accept(&header, data, size) != 0) {
        return;
    }
    // Owned by the unique_ptr until init succeeds, so a failed setup frees it on return.
    auto connection = std::make_unique<Connection>(*this, from, fromLength);
    if (!connection->init(header)) {
        logEvent("cannot set up a connection");
        return;
    }
    Connection* raw = connection.release();
    // Ownership passes to `all_`, and only then is the opening packet fed in, since it also
    // carries the first handshake data.
    all_.insert(raw);
    raw->onPacket(data, size, from, fromLength);
}

// Apart from the destructor, the one place here where connections are deleted. Each leaves `all_`
// first, so the loops in run() never meet a freed pointer.
void Server::reap() {
    for (Connection* connection : retired_) {
        all_.erase(connection);
        delete connection;
    }
    retired_.clear();
    graveyard_.clear();
}

// Each round sleeps until the earliest connection timer, handles events, then runs the timers that
// are due. Retired connections are deleted between these steps, not inside them.
void Server::run() {
    epoll_event events[64];
    double lastSweep = nowSeconds();
    while (!stopRequested) {
        ngtcp2_tstamp next = UINT64_MAX;
        for (Connection* connection : all_) {
            next = std::min(next, connection->expiry());
        }
        const ngtcp2_tstamp now = nowNs();
        int timeout = 1000;
        if (next != UINT64_MAX) {
            // Adds a millisecond so that rounding down does not wake the loop early: 2,500,000 ns
            // gives 2 + 1 = 3 ms. The cap of 1000 lets the stop flag and the sweep be checked
            // about once a second.
            timeout = next <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - now) / 1000000 + 1, 1000));
        }
        // A signal makes this return -1; the event loop is then skipped, and `stopRequested` is
        // tested on the next round.
        int count = epoll_wait(epoll_, events, 64, timeout);
        for (int i = 0; i < count; ++i) {
            static_cast<PollTarget*>(events[i].data.ptr)->onEvents(events[i].events);
        }
        // Only after the whole batch, since a later event in it may still point at something an
        // earlier one retired. It also keeps retired connections out of the timer pass.
        reap();
        const ngtcp2_tstamp after = nowNs();
        // Walks `all_` itself, so onTimer must not add or remove members; removal is left to the
        // reap() that follows.
        for (Connection* connection : all_) {
            if (connection->expiry() <= after) {
                connection->onTimer();
            }
        }
        reap();
        // Checked after each wake-up, so UDP state is swept a little over every 5 seconds, even
        // when no traffic arrives.
        if (nowSeconds() - lastSweep > 5) {
            lastSweep = nowSeconds();
            for (Connection* connection : all_) {
                connection->expireUdp(lastSweep);
            }
        }
    }
}

}  // namespace tovek::hyserver
