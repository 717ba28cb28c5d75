#include "VLESSServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "Backlog.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/VLESS/VisionWire.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::realitytest {

namespace {

constexpr std::string_view visionFlow = "xtls-rprx-vision";

void logLine(const std::string& text) { std::fprintf(stderr, "vless-server: %s\n", text.c_str()); }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Request {
    bool vision = false;
    bool datagram = false;
    Destination destination = Destination::domain("", 0);
    Bytes rest;  // what followed the header in the first message
};

enum class Parse { incomplete, done, refused };

// Parses the request header from `bytes`; refused with a reason for anything this server does not serve.
Parse parseRequest(const Bytes& bytes, const Uuid& identity, Request& request, std::string& reason) {
    std::size_t at = 0;
    auto need = [&](std::size_t count) { return bytes.size() - at >= count; };
    if (!need(18)) return Parse::incomplete;
    if (bytes[0] != 0) {
        reason = "unknown request version";
        return Parse::refused;
    }
    if (!std::equal(identity.bytes().begin(), identity.bytes().end(), bytes.begin() + 1)) {
        reason = "unknown user id";
        return Parse::refused;
    }
    at = 17;
    const std::size_t addonsLength = bytes[at++];
    if (!need(addonsLength + 4)) return Parse::incomplete;
    if (addonsLength > 0) {
        // field 1 (length-delimited): the flow name
        const std::uint8_t* addons = bytes.data() + at;
        if (addonsLength < 2 || addons[0] != 0x0A || addons[1] != addonsLength - 2) {
            reason = "malformed addons";
            return Parse::refused;
        }
        const std::string_view flow(reinterpret_cast<const char*>(addons + 2), addonsLength - 2);
        if (flow != visionFlow) {
            reason = "unknown flow";
            return Parse::refused;
        }
        request.vision = true;
    }
    at += addonsLength;
    const std::uint8_t command = bytes[at++];
    if (command != 1 && command != 2) {
        reason = "unsupported command";
        return Parse::refused;
    }
    request.datagram = command == 2;
    const auto port = static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    at += 2;
    const std::uint8_t type = bytes[at++];
    if (type == 1 || type == 3) {
        const std::size_t size = type == 1 ? 4 : 16;
        if (!need(size)) return Parse::incomplete;
        Bytes address(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        request.destination =
            type == 1 ? Destination::ipv4(std::move(address), port) : Destination::ipv6(std::move(address), port);
    } else if (type == 2) {
        if (!need(1)) return Parse::incomplete;
        const std::size_t length = bytes[at++];
        if (!need(length)) return Parse::incomplete;
        request.destination = Destination::domain(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                              bytes.begin() + static_cast<std::ptrdiff_t>(at + length)),
                                                  port);
        at += length;
    } else {
        reason = "unknown address type";
        return Parse::refused;
    }
    if (request.vision && request.datagram) {
        reason = "Vision on a UDP association";
        return Parse::refused;
    }
    request.rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return Parse::done;
}

// A socket to the destination, which must be one `destinations` allows; -1 when refused or unreachable.
int connectDestination(const Destination& destination, bool datagram, const peerdest::DestinationPolicy& destinations) {
    std::optional<peerdest::Target> target;
    const Bytes& address = destination.addressBytes();
    if (destination.kind() == Destination::Kind::domain) {
        target = destinations.resolve(destination.host(), destination.port());
    } else if (address.size() == 4 || address.size() == 16) {
        peerdest::Target numeric;
        numeric.family = address.size() == 4 ? AF_INET : AF_INET6;
        std::memcpy(numeric.address, address.data(), address.size());
        numeric.port = destination.port();
        if (destinations.allowed(numeric)) target = numeric;
    }
    if (!target) {
        logLine("refused: destination " + destination.socketAddressText() +
                " is not on loopback nor in an allowed range (or an unknown name)");
        return -1;
    }
    sockaddr_storage storage{};
    const socklen_t size = peerdest::toSockaddr(*target, storage);
    const int fd = ::socket(storage.ss_family, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
        logLine("cannot reach " + destination.socketAddressText() + ": " + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ends the TLS session as a real server does when it is done with a client: with close_notify, before the TCP
// connection goes.
void sendCloseNotify(SSL* ssl) {
    SSL_shutdown(ssl);
    ERR_clear_error();
    logLine("sent close_notify");
}

bool writeAllTLS(SSL* ssl, ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl, bytes.data() + written, bytes.size() - written, &n) != 1) return false;
        written += n;
    }
    return true;
}

// Bytes towards the client, in order; `raw` ones go on the TCP socket outside the TLS connection.
struct Segment {
    Bytes bytes;
    bool raw = false;
};

class TcpRelay {
public:
    TcpRelay(SSL* ssl, int client, int target, const Uuid& identity, bool vision)
        : ssl_(ssl), client_(client), target_(target), vision_(vision), encoder_(identity), decoder_(identity) {}

    void run(const Bytes& first) {
        // The records for the client are written to memory and go out with the raw bytes, in order, in
        // large sends rather than one write a record. Reads stay on the socket, record by record, so that
        // nothing past the last record is read once the client switches its uploads to direct.
        records_ = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl_, records_);  // the connection owns it
        if (!upload(first)) return;
        setNonBlocking(client_);
        setNonBlocking(target_);
        for (;;) {
            bool wantsWrite = false;
            if (!readClient(wantsWrite)) return;
            if (!flushTarget()) return;
            readTarget();
            if (!flushClient(wantsWrite)) return;
            if (targetEnded_ && toClient_.empty() && !endSent_ && (!downDirect_ || wire_.empty())) {
                if (downDirect_) {
                    ::shutdown(client_, SHUT_WR);
                    logLine("ended the direct download with a FIN");
                } else {
                    sendCloseNotify(ssl_);
                    if (!flushWire()) return;
                }
                endSent_ = true;
            }
            if (clientEnded_ && targetShut_ && endSent_ && wire_.empty()) return;
            if (!upDirect_ && SSL_pending(ssl_) > 0) continue;

            pollfd fds[2] = {{client_, 0, 0}, {target_, 0, 0}};
            if (!clientEnded_) fds[0].events |= POLLIN;
            if (!toClient_.empty() || !wire_.empty() || wantsWrite) fds[0].events |= POLLOUT;
            if (!targetEnded_) fds[1].events |= POLLIN;
            if (!toTarget_.empty()) fds[1].events |= POLLOUT;
            if (::poll(fds, 2, 30'000) <= 0) {
                logLine("relay idle for 30 s: giving up");
                return;
            }
        }
    }

private:
    static constexpr std::size_t high = 1 << 20;

    // Client bytes (from the TLS connection or, once direct, from the socket) towards the target.
    bool upload(ByteView bytes) {
        if (!vision_ || upDirect_) {
            toTarget_.append(bytes);
            return true;
        }
        try {
            VisionWire::Chunk chunk = decoder_.append(bytes);
            toTarget_.append(chunk.data);
            if (chunk.switchToDirect) {
                upDirect_ = true;
                logLine("vision: the client switched uploads to direct");
            } else if (decoder_.ended() && !paddingEndLogged_) {
                paddingEndLogged_ = true;
                logLine("vision: the client ended its padding");
            }
        } catch (const std::exception& error) {
            logLine(std::string("vision: bad upload framing: ") + error.what());
            return false;
        }
        return true;
    }

    bool readClient(bool& wantsWrite) {
        std::uint8_t buffer[16'384];
        while (!clientEnded_ && toTarget_.size() < high) {
            if (upDirect_) {
                // Raw bytes: as much as the socket has, up to a large read, straight into the backlog.
                const ssize_t n = ::recv(client_, rawBuffer_.data(), rawBuffer_.size(), 0);
                if (n > 0) {
                    toTarget_.append(rawBuffer_.data(), static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
                logLine(n == 0 ? "the client ended its direct upload" : "direct upload failed");
                clientEnded_ = true;
                return true;
            }
            std::size_t n = 0;
            const int ok = SSL_read_ex(ssl_, buffer, sizeof buffer, &n);
            if (ok == 1) {
                // After the block that switches to direct nothing more is read through TLS.
                if (!upload(ByteView(buffer, n))) return false;
                continue;
            }
            const int error = SSL_get_error(ssl_, ok);
            if (error == SSL_ERROR_WANT_READ) return true;
            if (error == SSL_ERROR_WANT_WRITE) {
                wantsWrite = true;
                return true;
            }
            logLine(error == SSL_ERROR_ZERO_RETURN ? "client sent close_notify"
                                                   : "client stream ended without close_notify");
            ERR_clear_error();
            clientEnded_ = true;
        }
        return true;
    }

    bool flushTarget() {
        // Sent bytes are marked off, not erased from the front of up to a megabyte.
        if (!toTarget_.sendTo(target_)) return false;
        if (clientEnded_ && toTarget_.empty() && !targetShut_) {
            ::shutdown(target_, SHUT_WR);
            targetShut_ = true;
        }
        return true;
    }

    void queueDownload(ByteView bytes) {
        if (!vision_ || encoder_.ended()) {
            if (!bytes.empty()) toClient_.push_back({Bytes(bytes.begin(), bytes.end()), downSwitchQueued_});
            return;
        }
        observer_.observe(bytes);
        for (VisionWire::Chunk& chunk : encoder_.append(bytes, observer_.isTLS13(), true)) {
            toClient_.push_back({std::move(chunk.data), downSwitchQueued_});
            if (chunk.switchToDirect) downSwitchQueued_ = true;
        }
    }

    void readTarget() {
        while (!targetEnded_ && queued() < high) {
            // Vision frames what each read brings, a record's size at most; past its framing, large reads.
            const std::size_t room = vision_ && !encoder_.ended() ? std::size_t{16'384} : rawBuffer_.size();
            std::uint8_t* buffer = rawBuffer_.data();
            const ssize_t n = ::recv(target_, buffer, room, 0);
            if (n > 0) {
                queueDownload(ByteView(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            targetEnded_ = true;
            if (vision_) {
                for (VisionWire::Chunk& chunk : encoder_.finish())
                    toClient_.push_back({std::move(chunk.data), false});
            }
        }
    }

    std::size_t queued() const {
        std::size_t total = wire_.size();
        for (const Segment& segment : toClient_)
            total += segment.bytes.size();
        return total;
    }

    // What the TLS connection wrote to memory (records, a KeyUpdate answered while reading, the
    // close_notify) joins the bytes for the client, and they go out as far as the socket takes them.
    bool flushWire() {
        wire_.takeRecords(records_);
        if (!wire_.sendTo(client_)) {
            logLine(downDirect_ ? "direct write to the client failed" : "write to the client failed");
            return false;
        }
        return true;
    }

    bool flushClient(bool& wantsWrite) {
        while (!toClient_.empty() && wire_.size() < high) {
            Segment& front = toClient_.front();
            if (front.raw) {
                if (!downDirect_) {
                    // Every record before the switch is in memory already; the raw bytes follow them.
                    wire_.takeRecords(records_);
                    downDirect_ = true;
                    logLine("vision: switched downloads to direct");
                }
                wire_.append(front.bytes);
            } else {
                if (!writeAllTLS(ssl_, front.bytes)) {
                    logLine("write to the client failed");
                    return false;
                }
                wire_.takeRecords(records_);
            }
            toClient_.pop_front();
        }
        if (!flushWire()) return false;
        wantsWrite = wantsWrite || !wire_.empty();
        return true;
    }

    SSL* ssl_;
    int client_;
    int target_;
    bool vision_;
    VisionWire::Encoder encoder_;
    VisionWire::Decoder decoder_;
    VisionWire::PeerTLS observer_;
    Backlog toTarget_;
    std::deque<Segment> toClient_;
    // The large reads' buffer, for either direction (they take turns).
    Bytes rawBuffer_ = Bytes(65'536);
    BIO* records_ = nullptr;
    Backlog wire_;
    bool upDirect_ = false;
    bool downDirect_ = false;
    bool downSwitchQueued_ = false;
    bool paddingEndLogged_ = false;
    bool clientEnded_ = false;
    bool targetEnded_ = false;
    bool targetShut_ = false;
    bool endSent_ = false;
};

// Length-framed datagrams from the client to the connected UDP socket and back, until the client ends.
void relayDatagrams(SSL* ssl, int client, int target, Bytes pending) {
    std::uint8_t buffer[65'536];
    for (;;) {
        while (pending.size() >= 2) {
            const std::size_t length = (std::size_t{pending[0]} << 8) | pending[1];
            if (pending.size() - 2 < length) break;
            ::send(target, pending.data() + 2, length, 0);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(2 + length));
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 30'000) <= 0) {
            logLine("datagram relay idle for 30 s: giving up");
            return;
        }
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) {
                logLine("the client ended the datagram association");
                ERR_clear_error();
                return;
            }
            pending.insert(pending.end(), buffer, buffer + n);
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::recv(target, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            Bytes frame = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            frame.insert(frame.end(), buffer, buffer + n);
            if (!writeAllTLS(ssl, frame)) return;
            logLine("relayed a datagram of " + std::to_string(n) + " bytes");
        }
    }
}

}  // namespace

void serveVLESS(SSL* ssl, int client, const Uuid& identity, const peerdest::DestinationPolicy& destinations) {
    Bytes header;
    Request request;
    std::string reason;
    std::uint8_t buffer[16'384];
    for (;;) {
        const Parse state = parseRequest(header, identity, request, reason);
        if (state == Parse::refused) {
            // Nothing is answered: the session just ends.
            logLine("refused: " + reason);
            sendCloseNotify(ssl);
            return;
        }
        if (state == Parse::done) break;
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) {
            logLine("the client left before its request header");
            ERR_clear_error();
            return;
        }
        header.insert(header.end(), buffer, buffer + n);
    }
    logLine(std::string("request: ") + (request.datagram ? "udp " : "tcp ") + request.destination.socketAddressText() +
            (request.vision ? " with vision" : ""));
    const int target = connectDestination(request.destination, request.datagram, destinations);
    if (target < 0) {
        sendCloseNotify(ssl);
        return;
    }
    const Bytes response = {0, 0};
    if (!writeAllTLS(ssl, response)) {
        ::close(target);
        return;
    }
    if (request.datagram) {
        relayDatagrams(ssl, client, target, std::move(request.rest));
    } else {
        TcpRelay relay(ssl, client, target, identity, request.vision);
        relay.run(request.rest);
        logLine("connection done");
    }
    ::close(target);
}

}  // namespace tovek::realitytest
