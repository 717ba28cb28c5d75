/*
 * Forwards TCP streams and UDP datagrams between clients and servers while commands delay, hold,
 * discard or reset them. `run` does it all in one loop: it polls, lets the ready sockets' actions
 * queue what they read in a `Direction` with a due time, then has `writeTcp` and `sendUdp` send
 * what is due. `command` changes the mode, the delay and the flags of open flows, which the next
 * reads and writes obey. Nothing is locked, so `command` must run on the loop's thread or before
 * `run`. A TCP flow that ends is only marked dead and is removed at the end of the round, because
 * the round's actions hold references to it.
 */
#include "FaultRelay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace tovek::testpeers {
namespace {

// The most one TCP read takes. The queue limit is checked before reading, so a queue can pass it
// by less than one piece.
constexpr std::size_t pieceSize = 64 * 1024;
// A TCP direction stops reading its source while this much waits; datagrams past it are thrown away.
constexpr std::size_t tcpQueueLimit = 1 << 20;
// Counted for each flow and direction, and checked before a datagram is added, so the last one may
// overshoot it.
constexpr std::size_t udpQueueLimit = 4 << 20;
constexpr auto udpIdleLimit = std::chrono::seconds(300);

// An interrupted call counts as not ready; a later round or pass tries again.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The bytes include the port, so two sockets on one client host become two flows.
std::string addressKey(const SocketAddress& address) {
    return std::string(reinterpret_cast<const char*>(&address.storage), address.length);
}

}  // namespace

// Pieces leave in arrival order and only the head's due time is tested. After the delay drops from
// 1000 ms to 0, a new piece still waits behind the older ones, so a stream is never reordered.
void FaultRelay::Direction::push(std::string bytes, Clock::time_point due) {
    queued += bytes.size();
    pieces.push_back({std::move(bytes), 0, due});
}

FaultRelay::FaultRelay(const std::vector<RelayRoute>& routes, const std::string& controlPath)
    : controlPath_(controlPath) {
    for (const auto& given : routes) {
        Route route{given, given.listen};
        // TCP and UDP share one port; when the system chooses it, the UDP side may find it taken and try again.
        for (int attempt = 0;; ++attempt) {
            // TCP is bound first, and `localEndpoint` gives the actual port that UDP must then
            // share.
            route.tcp = bindPeerSocket(given.listen, SOCK_STREAM, true);
            route.bound = localEndpoint(route.tcp);
            try {
                route.udp = bindPeerSocket(route.bound, SOCK_DGRAM, true);
                break;
            } catch (const std::runtime_error&) {
                ::close(route.tcp);
                // A fixed port gets one try, since another would ask for the same port; a
                // system-chosen one gets 21, attempts 0 to 20.
                if (given.listen.port != 0 || attempt == 20) throw;
            }
        }
        routes_.push_back(route);
    }
    ::unlink(controlPath.c_str());
    control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which is copied with it.
    if (controlPath.size() >= sizeof address.sun_path) throw std::runtime_error("control path too long");
    std::memcpy(address.sun_path, controlPath.c_str(), controlPath.size() + 1);
    if (::bind(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(control_, 16) != 0)
        throw std::runtime_error("cannot listen on " + controlPath + ": " + std::strerror(errno));
}

FaultRelay::~FaultRelay() {
    closePorts();
    for (auto& flow : tcpFlows_) {
        if (flow.client >= 0) ::close(flow.client);
        if (flow.server >= 0) ::close(flow.server);
    }
    // Flows enter this map only with an open, connected socket, so no check for -1 is needed.
    for (auto& [key, flow] : udpFlows_)
        ::close(flow.upstream);
    for (auto& [fd, line] : controlClients_)
        ::close(fd);
    ::close(control_);
    ::unlink(controlPath_.c_str());
}

std::vector<PeerEndpoint> FaultRelay::listening() const {
    std::vector<PeerEndpoint> result;
    for (const auto& route : routes_)
        result.push_back(route.bound);
    return result;
}

// Binds `bound` rather than the requested address, so a port the system chose stays the same after
// `refuse`. Sockets still open are left alone, which makes a repeated call harmless.
void FaultRelay::openPorts() {
    for (auto& route : routes_) {
        if (route.tcp < 0) route.tcp = bindPeerSocket(route.bound, SOCK_STREAM, true);
        if (route.udp < 0) route.udp = bindPeerSocket(route.bound, SOCK_DGRAM, true);
    }
}

void FaultRelay::closePorts() {
    for (auto& route : routes_) {
        if (route.tcp >= 0) ::close(route.tcp);
        if (route.udp >= 0) ::close(route.udp);
        // -1 is the closed mark: `openPorts` reopens such sockets, the poll list skips them and
        // `sendUdp` discards replies for them.
        route.tcp = route.udp = -1;
    }
}

// Parses the whole line before touching any state, so a malformed command leaves the current mode
// running. Every accepted command then goes through the same tail, which sets mode, delay, flow
// flags and listening ports together.
std::string FaultRelay::command(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    std::string_view word = line.substr(0, line.find(' '));
    // "delay 250" gives the word "delay" and the argument "250". A second space would stay in the
    // argument and make the number invalid.
    std::string_view argument = word.size() < line.size() ? line.substr(word.size() + 1) : std::string_view();
    Mode next = Mode::pass;
    std::chrono::milliseconds delay{0};
    if (word == "delay") {
        unsigned value = 0;
        auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
        // The number must use up the whole argument, so "250ms" is refused.
        if (argument.empty() || error != std::errc() || end != argument.data() + argument.size() || value > 600'000)
            return "error: delay takes a number of milliseconds up to 600000";
        delay = std::chrono::milliseconds(value);
    } else if (!argument.empty()) {
        return "error: " + std::string(word) + " takes no argument";
    } else if (word == "drop") {
        next = Mode::drop;
    } else if (word == "stall") {
        next = Mode::stall;
    } else if (word == "refuse") {
        next = Mode::refuse;
    } else if (word == "cut") {
        // TCP flows stay in the list as dead, while UDP flows are erased at once. That works
        // because control actions come last in a round, after those that refer to UDP flows.
        for (auto& flow : tcpFlows_) {
            if (flow.client >= 0) closeWithReset(flow.client);
            if (flow.server >= 0) closeWithReset(flow.server);
            flow.client = flow.server = -1;
            flow.dead = true;
        }
        for (auto& [key, flow] : udpFlows_)
            ::close(flow.upstream);
        udpFlows_.clear();
    } else if (word != "pass") {
        return "error: unknown command \"" + std::string(line) + "\"";
    }

    // Both are replaced by each command, so "drop" after "delay 250" also ends the delay. Pieces
    // already queued keep the due time they were given.
    mode_ = next;
    delay_ = delay;
    for (auto& flow : tcpFlows_) {
        // A dead flow has no server socket either, and would otherwise be connected again below.
        if (flow.dead) continue;
        // Only flows that exist now are frozen; `accept` leaves this flag false, so later ones
        // pass during a stall.
        flow.frozen = next == Mode::stall;
        flow.held = next == Mode::drop;
        if (!flow.held && flow.server < 0) connectServer(flow);  // accepted during a drop
    }
    for (auto& [key, flow] : udpFlows_) {
        flow.frozen = next == Mode::stall;
        // Datagrams already queued are lost too, as on a broken path; TCP queues are kept because
        // a stream may not lose bytes.
        if (flow.frozen || next == Mode::drop) flow.up = flow.down = {};
    }
    if (next == Mode::refuse) {
        closePorts();
    } else {
        // The mode has changed by this point, so an error here means that a port could not be
        // bound again, not that the command was ignored. The next command other than `refuse`
        // tries the closed ports again.
        try {
            openPorts();
        } catch (const std::runtime_error& error) {
            return std::string("error: ") + error.what();
        }
    }
    return "ok";
}

void FaultRelay::accept(Route& route) {
    int client = ::accept4(route.tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    // A list keeps the addresses of its elements when it grows, which the references held by this
    // round's actions rely on.
    TcpFlow& flow = tcpFlows_.emplace_back();
    flow.client = client;
    flow.to = route.given.to;
    flow.held = mode_ == Mode::drop;  // accepted and read, but the server hears of it only after the drop
    if (!flow.held) connectServer(flow);
}

// Starts a connection without waiting for it. Even one that succeeds at once is marked connecting,
// and the poll action in `run` settles the result; until then client bytes collect in `up`.
void FaultRelay::connectServer(TcpFlow& flow) {
    SocketAddress server = socketAddress(flow.to);
    flow.server = ::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (flow.server < 0 || (::connect(flow.server, server.get(), server.length) != 0 && errno != EINPROGRESS))
        return abort(flow);
    flow.connecting = true;
}

// The flow failed on one side: the other side gets a reset, as it would from the far end.
void FaultRelay::abort(TcpFlow& flow) {
    if (flow.client >= 0) closeWithReset(flow.client);
    if (flow.server >= 0) closeWithReset(flow.server);
    // Clearing the descriptors keeps a later call from closing a number the system may have
    // reused.
    flow.client = flow.server = -1;
    flow.dead = true;
}

// The orderly end, reached once both directions have been shut down, so no reset is needed.
void FaultRelay::finish(TcpFlow& flow) {
    if (flow.client >= 0) ::close(flow.client);
    if (flow.server >= 0) ::close(flow.server);
    flow.client = flow.server = -1;
    flow.dead = true;
}

// Moves at most one piece from a socket into its direction's queue. A read error resets both
// sides, while an end of stream closes only this direction.
void FaultRelay::readTcp(TcpFlow& flow, bool fromClient) {
    int fd = fromClient ? flow.client : flow.server;
    Direction& direction = fromClient ? flow.up : flow.down;
    std::string bytes(pieceSize, '\0');
    ssize_t count = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (count < 0 && wouldBlock(errno)) return;
    if (count < 0) return abort(flow);
    if (count == 0) {
        // Stops further polling for input on this side. The end is passed on by `writeTcp` after
        // the queued bytes, so a delay cannot make it overtake them.
        direction.ended = true;
        return;
    }
    bytes.resize(static_cast<std::size_t>(count));
    direction.push(std::move(bytes), Clock::now() + delay_);
}

// Called for every flow in each round, so what stays unsent here is retried without any extra
// bookkeeping.
void FaultRelay::writeTcp(TcpFlow& flow, Clock::time_point now) {
    if (flow.dead || flow.frozen || flow.held || flow.connecting || flow.server < 0) return;
    for (bool toServer : {true, false}) {
        Direction& direction = toServer ? flow.up : flow.down;
        int fd = toServer ? flow.server : flow.client;
        while (direction.dueBy(now)) {
            Piece& piece = direction.pieces.front();
            ssize_t sent = ::send(fd, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && wouldBlock(errno)) break;
            if (sent < 0) return abort(flow);
            // Sending may take part of a piece: if 40000 of 65536 bytes go out, the next call
            // starts at offset 40000 with 25536 left.
            piece.sent += static_cast<std::size_t>(sent);
            if (piece.sent < piece.bytes.size()) break;
            // The count falls by whole pieces, matching how `push` raised it; a half-sent piece
            // still counts in full against the limit.
            direction.queued -= piece.bytes.size();
            direction.pieces.pop_front();
        }
        // Passes on a half-close: the receiver sees the end after the last byte, while the
        // opposite direction can go on. `shut` makes it happen once.
        if (direction.ended && direction.pieces.empty() && !direction.shut) {
            ::shutdown(fd, SHUT_WR);
            direction.shut = true;
        }
    }
    if (flow.up.shut && flow.down.shut) finish(flow);
}

void FaultRelay::receiveUdp(std::size_t index) {
    Route& route = routes_[index];
    // At most 64 datagrams a round, so one busy port cannot keep the loop from the other sockets.
    for (int i = 0; i < 64 && route.udp >= 0; ++i) {
        SocketAddress from;
        // `recvfrom` reads this as the room available and overwrites it with the address's real
        // length, which the key and the replies then use.
        from.length = sizeof from.storage;
        std::string bytes(65536, '\0');
        ssize_t count = ::recvfrom(route.udp, bytes.data(), bytes.size(), 0, from.get(), &from.length);
        if (count < 0) return;
        // Discarded before the lookup, so a drop creates no flows and does not refresh `lastSeen`.
        if (mode_ == Mode::drop) continue;
        auto key = std::make_pair(index, addressKey(from));
        auto found = udpFlows_.find(key);
        if (found == udpFlows_.end()) {
            SocketAddress server = socketAddress(route.given.to);
            // Each client gets its own connected socket. The server sees a separate port for each,
            // and whatever arrives on that socket belongs to this client.
            int upstream = ::socket(server.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (upstream < 0) continue;
            if (::connect(upstream, server.get(), server.length) != 0) {
                ::close(upstream);
                continue;
            }
            UdpFlow flow;
            flow.route = index;
            flow.client = from;
            flow.upstream = upstream;
            found = udpFlows_.emplace(key, std::move(flow)).first;
        }
        UdpFlow& flow = found->second;
        // Refreshed even when the datagram is then thrown away, so a stalled flow with traffic
        // does not expire.
        flow.lastSeen = Clock::now();
        if (flow.frozen || flow.up.queued > udpQueueLimit) continue;
        // An empty datagram is queued as an empty piece; unlike in TCP, a count of zero does not
        // mean the end.
        bytes.resize(static_cast<std::size_t>(count));
        flow.up.push(std::move(bytes), Clock::now() + delay_);
    }
}

// Takes up to 64 replies from one client's upstream socket. It reads even when they will be
// discarded, so that stale replies do not wait in the kernel and appear after the fault is over.
void FaultRelay::receiveUpstream(UdpFlow& flow) {
    for (int i = 0; i < 64; ++i) {
        std::string bytes(65536, '\0');
        ssize_t count = ::recv(flow.upstream, bytes.data(), bytes.size(), 0);
        if (count < 0) {
            if (wouldBlock(errno)) return;
            continue;  // the server's port answered unreachable; the client hears nothing of it
        }
        flow.lastSeen = Clock::now();
        if (mode_ == Mode::drop || mode_ == Mode::refuse || flow.frozen || flow.down.queued > udpQueueLimit) continue;
        bytes.resize(static_cast<std::size_t>(count));
        flow.down.push(std::move(bytes), Clock::now() + delay_);
    }
}

// Sends whole datagrams, so `Piece::sent` plays no part. A full socket buffer leaves the datagram
// queued; other errors lose it, as UDP permits.
void FaultRelay::sendUdp(UdpFlow& flow, Clock::time_point now) {
    if (flow.frozen) return;
    while (flow.up.dueBy(now)) {
        Piece& piece = flow.up.pieces.front();
        ssize_t sent = ::send(flow.upstream, piece.bytes.data(), piece.bytes.size(), MSG_DONTWAIT);
        if (sent < 0 && wouldBlock(errno)) break;
        flow.up.queued -= piece.bytes.size();
        flow.up.pieces.pop_front();
    }
    // Replies leave through the listening socket, so the client sees them come from the address it
    // wrote to. While that port is closed, due replies are removed unsent.
    int listener = routes_[flow.route].udp;
    while (flow.down.dueBy(now)) {
        Piece& piece = flow.down.pieces.front();
        if (listener >= 0) {
            ssize_t sent = ::sendto(listener, piece.bytes.data(), piece.bytes.size(), MSG_DONTWAIT, flow.client.get(),
                                    flow.client.length);
            if (sent < 0 && wouldBlock(errno)) break;
        }
        flow.down.queued -= piece.bytes.size();
        flow.down.pieces.pop_front();
    }
}

void FaultRelay::serveControl(std::size_t index) {
    auto& [fd, line] = controlClients_[index];
    char buffer[1024];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && wouldBlock(errno)) return;
    if (count > 0) line.append(buffer, static_cast<std::size_t>(count));
    // Runs every complete line and keeps the rest: "delay 250\npa" sets the delay and leaves "pa"
    // waiting. When the peer has closed, an unfinished rest is run as a last command, so the
    // newline is optional there.
    for (auto end = line.find('\n'); end != std::string::npos || (count <= 0 && !line.empty()); end = line.find('\n')) {
        std::string_view given = std::string_view(line).substr(0, end);
        std::string answer = command(given) + "\n";
        std::fprintf(stderr, "command %.*s: %s", static_cast<int>(given.size()), given.data(), answer.c_str());
        // `given` points into this buffer, so the erase has to follow its last use.
        line.erase(0, end == std::string::npos ? line.size() : end + 1);
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);  // a short line fits the socket's buffer
    }
    // What is left has no newline; past 4096 bytes the client is dropped rather than buffered
    // further. The -1 marks the entry for removal in `run`.
    if (count <= 0 || line.size() > 4096) {
        ::close(fd);
        fd = -1;
    }
}

void FaultRelay::run() {
    std::vector<pollfd> entries;
    std::vector<std::function<void(short)>> actions;
    // Both lists are rebuilt each round from the current flags and queues, so a command or a
    // filled queue takes effect without unregistering anything.
    for (;;) {
        entries.clear();
        actions.clear();
        auto now = Clock::now();
        // Waking at least once a second lets idle UDP flows expire when no socket is active.
        auto wake = now + std::chrono::seconds(1);
        auto watch = [&](int fd, short events, std::function<void(short)> action) {
            // A socket with nothing to wait for is left out entirely, since `poll` reports hangups
            // and errors even when no event is requested. Skipping both pushes keeps `entries` and
            // `actions` at matching indexes.
            if (fd < 0 || events == 0) return;
            entries.push_back({fd, events, 0});
            actions.push_back(std::move(action));
        };
        // A queue whose head is not yet due wakes the loop when it is.
        auto dueAt = [&](const Direction& direction) {
            // An overdue head counts as due now; a negative timeout would make `poll` wait without
            // limit.
            if (!direction.pieces.empty()) wake = std::min(wake, std::max(now, direction.pieces.front().due));
        };

        for (std::size_t i = 0; i < routes_.size(); ++i) {
            watch(routes_[i].tcp, POLLIN, [this, i](short) { accept(routes_[i]); });
            watch(routes_[i].udp, POLLIN, [this, i](short) { receiveUdp(i); });
        }
        for (auto& flow : tcpFlows_) {
            bool moving = !flow.frozen && !flow.held;
            short clientEvents = 0;
            short serverEvents = 0;
            // A held flow is still read, which is how a drop takes in client bytes; a frozen or
            // full one is not, so the kernel's own buffers fill and slow the sender.
            if (!flow.frozen && !flow.up.ended && flow.up.queued < tcpQueueLimit) clientEvents |= POLLIN;
            if (!flow.frozen && !flow.connecting && !flow.down.ended && flow.down.queued < tcpQueueLimit)
                serverEvents |= POLLIN;
            // Watched whatever the other flags say, so a connection begun as a stall starts can
            // still complete.
            if (flow.connecting) serverEvents |= POLLOUT;
            if (moving && !flow.connecting) {
                if (flow.up.dueBy(now)) serverEvents |= POLLOUT;
                if (flow.down.dueBy(now)) clientEvents |= POLLOUT;
                dueAt(flow.up);
                dueAt(flow.down);
            }
            // An earlier action in this round may have aborted the flow. POLLOUT needs no branch:
            // it only wakes the loop, and `writeTcp` runs afterwards anyway.
            watch(flow.client, clientEvents, [this, &flow](short events) {
                if (!flow.dead && (events & (POLLIN | POLLHUP | POLLERR))) readTcp(flow, true);
            });
            watch(flow.server, serverEvents, [this, &flow](short events) {
                if (flow.dead || flow.server < 0) return;
                // A socket becomes writable when its connection attempt ends, whether it worked or
                // not; SO_ERROR tells which. Reading starts in a later round.
                if (flow.connecting) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(flow.server, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0) return abort(flow);  // the server refused: so is the client
                    flow.connecting = false;
                    return;
                }
                // Hangups and errors go to the read as well, where `recv` returns the remaining
                // bytes, the end or the error.
                if (events & (POLLIN | POLLHUP | POLLERR)) readTcp(flow, false);
            });
        }
        for (auto& [key, flow] : udpFlows_) {
            if (!flow.frozen) {
                dueAt(flow.up);
                dueAt(flow.down);
            }
            watch(flow.upstream, POLLIN, [this, &flow](short) { receiveUpstream(flow); });
        }

        // Commands run last in a round, so that what they close or forget is not acted on after them.
        watch(control_, POLLIN, [this](short) {
            int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) controlClients_.emplace_back(fd, std::string());
        });
        // Captures the index, not a reference: the accept action above runs earlier in the round
        // and may move the vector's elements.
        for (std::size_t i = 0; i < controlClients_.size(); ++i)
            watch(controlClients_[i].first, POLLIN, [this, i](short) { serveControl(i); });

        // Rounded up, so 0.4 ms left becomes 1 ms instead of a run of zero timeouts before the
        // piece is due.
        auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        if (::poll(entries.data(), entries.size(), static_cast<int>(timeout)) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        // Actions run in the order they were watched: listeners, TCP flows, UDP flows, then
        // control.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].revents != 0) actions[i](entries[i].revents);

        // Taken again because `poll` may have slept until a piece became due.
        now = Clock::now();
        for (auto& flow : tcpFlows_)
            writeTcp(flow, now);
        // Safe to erase here, as all actions that refer to the flows have run.
        tcpFlows_.remove_if([](const TcpFlow& flow) { return flow.dead; });
        for (auto flow = udpFlows_.begin(); flow != udpFlows_.end();) {
            sendUdp(flow->second, now);
            // Checked after sending, against the last datagram seen from either side.
            if (now - flow->second.lastSeen > udpIdleLimit) {
                ::close(flow->second.upstream);
                flow = udpFlows_.erase(flow);
            } else {
                ++flow;
            }
        }
        // Entries are removed only now, so the indexes captured above stayed valid through the
        // round.
        std::erase_if(controlClients_, [](const auto& client) { return client.first < 0; });
    }
}

}  // namespace tovek::testpeers
