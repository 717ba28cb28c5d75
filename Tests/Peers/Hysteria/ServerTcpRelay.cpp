// The TCP relay: an authenticated client's TCP request stream, its destination checked against the allowed ones
// and connected, bytes moved both ways within the stream window, and the FIN or reset passed on.
#include "HysteriaServer.hpp"

namespace tovek::hyserver {

void Connection::startProxy(std::int64_t id, const std::uint8_t* rest, std::size_t size, bool fin) {
    auto stream = std::make_unique<ProxyStream>();
    stream->owner = this;
    stream->id = id;
    ProxyStream& ref = *stream;
    // The map owns the stream through a pointer, so its address stays the same while other entries
    // come and go. ngtcp2 and the epoll registration both keep that address.
    proxies_[id] = std::move(stream);
    ngtcp2_conn_set_stream_user_data(conn_, id, &ref);
    proxyData(ref, rest, size, fin);
}

// Collects the request until it parses, then connects and treats the rest as payload. Credit for
// payload is returned only when the destination takes it or when it is discarded.
void Connection::proxyData(ProxyStream& stream, const std::uint8_t* data, std::size_t size, bool fin) {
    stream.clientFin = stream.clientFin || fin;
    if (!stream.requestParsed) {
        stream.pendingRequest.insert(stream.pendingRequest.end(), data, data + size);
        TcpRequestParse parse = parseTcpRequestBody(stream.pendingRequest.data(), stream.pendingRequest.size());
        // An incomplete request on a finished stream can never become complete, so it is refused
        // like a malformed one.
        if (parse.state == TcpRequestParse::State::malformed ||
            (parse.state == TcpRequestParse::State::incomplete && fin)) {
            logEvent("malformed TCP request on stream %lld", static_cast<long long>(stream.id));
            ngtcp2_conn_shutdown_stream(conn_, 0, stream.id, h3RequestRejected);
            return;
        }
        if (parse.state == TcpRequestParse::State::incomplete) {
            return;
        }
        stream.requestParsed = true;
        // If 60 bytes arrived and the request took 40, those 40 are credited now and the other 20
        // wait in toDestination.
        consumed(stream.id, parse.consumed);
        stream.toDestination.assign(stream.pendingRequest.begin() + static_cast<std::ptrdiff_t>(parse.consumed),
                                    stream.pendingRequest.end());
        stream.pendingRequest.clear();
        auto target = server_.options().destinations.resolve(parse.address);
        if (!target) {
            logEvent("TCP request to %s refused: not an allowed destination", parse.address.c_str());
            stream.queueOut(tcpResponse(false, "destination not allowed", 0));
            // No socket was opened, but marking the end makes writePackets send a FIN after the
            // refusal.
            stream.destinationEof = true;
            return;
        }
        stream.fd = socket(target->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        const socklen_t length = toSockaddr(*target, address);
        // A non-blocking connect normally reports EINPROGRESS. An immediate success takes the same
        // path, and onEvents handles both.
        if (stream.fd < 0 ||
            (connect(stream.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)) {
            logEvent("TCP connect to %s failed: %s", parse.address.c_str(), std::strerror(errno));
            if (stream.fd >= 0) {
                close(stream.fd);
                stream.fd = -1;
            }
            stream.queueOut(tcpResponse(false, "connect failed", 0));
            stream.destinationEof = true;
            return;
        }
        logEvent("TCP stream %lld to %s", static_cast<long long>(stream.id), parse.address.c_str());
        // The socket turns writable once the connect has succeeded or failed; onEvents finds out
        // which.
        stream.interest = EPOLLOUT;
        server_.watch(stream.fd, stream.interest, &stream, false);
        return;
    }
    if (stream.fd < 0) {
        // Without this credit, discarded bytes would use up the connection's window for all the
        // other streams.
        consumed(stream.id, size);  // destination gone: discard
        return;
    }
    stream.toDestination.insert(stream.toDestination.end(), data, data + size);
    // Before the connect finishes the bytes just wait, and onEvents sends them. Afterwards only
    // the ID is noted, once however many packets arrive, so afterReads can send them together.
    if (stream.connected) {
        writesDue_.insert(stream.id);
    }
}

void Connection::afterReads() {
    for (const std::int64_t id : writesDue_) {
        // IDs are looked up again because the stream may have closed since it was noted.
        const auto it = proxies_.find(id);
        if (it != proxies_.end()) streamWritable(*it->second);
    }
    writesDue_.clear();
    flush();
}

// Moves bytes between the destination socket and the stream buffers and updates the epoll interest.
void Connection::streamWritable(ProxyStream& stream) {
    if (stream.fd < 0 || !stream.connected) {
        return;
    }
    // Sent bytes are marked off and the buffer emptied once all are sent: erasing the front after every
    // partial send moved the whole backlog each time.
    while (stream.toDestinationSent < stream.toDestination.size()) {
        // MSG_NOSIGNAL turns a write to a closed destination into an EPIPE error; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = ::send(stream.fd, stream.toDestination.data() + stream.toDestinationSent,
                                 stream.toDestination.size() - stream.toDestinationSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            closeProxy(stream, h3NoError);
            return;
        }
        stream.toDestinationSent += static_cast<std::size_t>(n);
        consumed(stream.id, static_cast<std::size_t>(n));
    }
    if (stream.toDestinationSent == stream.toDestination.size()) {
        stream.toDestination.clear();
        stream.toDestinationSent = 0;
    } else if (stream.toDestinationSent >= relayChunk && stream.toDestinationSent * 2 >= stream.toDestination.size()) {
        // Half of the buffer sent: the rest moves to the front, once for at least as many bytes as it holds.
        stream.toDestination.erase(
            stream.toDestination.begin(),
            stream.toDestination.begin() + static_cast<std::ptrdiff_t>(stream.toDestinationSent));
        stream.toDestinationSent = 0;
    }
    // The client's FIN is passed on only after its last byte. This closes one direction, so the
    // destination can still answer.
    if (stream.toDestination.empty() && stream.clientFin && !stream.destinationShutDown) {
        shutdown(stream.fd, SHUT_WR);
        stream.destinationShutDown = true;
    }
    // EPOLLOUT is wanted only while bytes are waiting. EPOLLIN is dropped once streamWindow bytes
    // are unacknowledged, and ackedStreamData brings it back through this method.
    std::uint32_t interest = 0;
    if (!stream.toDestination.empty()) {
        interest |= EPOLLOUT;
    }
    if (!stream.destinationEof && stream.outEnd - stream.outBase < streamWindow) {
        interest |= EPOLLIN;
    }
    if (interest != stream.interest) {
        stream.interest = interest;
        server_.watch(stream.fd, interest, &stream, true);
    }
}

// The first event settles the connect; later ones move data. The stream object must outlive the
// calls at the end, and it does when streamWritable closes it, because closeProxy leaves the map
// entry alone.
void ProxyStream::onEvents(std::uint32_t events) {
    Connection& connection = *owner;
    if (!connected) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            logEvent("TCP connect failed: %s", std::strerror(error));
            connection.server().unwatch(fd);
            close(fd);
            fd = -1;
            queueOut(tcpResponse(false, "connect failed", 0));
            destinationEof = true;
            connection.flush();
            return;
        }
        connected = true;
        // Queued before any read, so the response precedes the destination's first byte on the
        // stream.
        queueOut(tcpResponse(true, "", 0));
    }
    // Hang-ups and errors are read too: recv first yields what is still buffered and then reports
    // the end.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !destinationEof) {
        destinationEof = !readDestination();
    }
    connection.streamWritable(*this);
    connection.flush();
}

// Returns false at the end of the data or on a read error; both then end the client's stream with
// a FIN. The window is checked before each read, so the buffer can pass it by less than one
// relayChunk.
bool ProxyStream::readDestination() {
    // One read a wake-up left the socket's backlog for later wake-ups, each with its own flush.
    while (outEnd - outBase < streamWindow) {
        OutChunk chunk{std::make_unique_for_overwrite<std::uint8_t[]>(relayChunk), 0};
        const ssize_t n = recv(fd, chunk.data.get(), relayChunk, 0);
        if (n > 0) {
            chunk.size = static_cast<std::size_t>(n);
            queueOut(std::move(chunk));
            if (static_cast<std::size_t>(n) < relayChunk) return true;  // the socket is drained
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // n of 0 is the destination's end and gives false, while an empty socket gives true.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Can be called again without harm to the socket, since fd becomes -1. A resetCode of 0 leaves the
// QUIC stream alone. The map entry is left to the caller.
void Connection::closeProxy(ProxyStream& stream, std::uint64_t resetCode) {
    if (stream.fd >= 0) {
        // Unwatched before the close, because the number may be given to a new socket straight
        // afterwards.
        server_.unwatch(stream.fd);
        close(stream.fd);
        stream.fd = -1;
    }
    if (resetCode != 0) {
        ngtcp2_conn_shutdown_stream(conn_, 0, stream.id, resetCode);
    }
}

}  // namespace tovek::hyserver
