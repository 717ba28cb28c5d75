#include "NativeCore/Proxy/LocalHTTPProxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "CNative/SocketSnapshot.h"
#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "NativeCore/DNS/ProxyDNSFallback.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Runtime/TaskGroup.hpp"

namespace tovek {

namespace {

constexpr std::string_view connectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// The zero length makes the reply complete as it stands, so a client need not wait for a body
// before the connection closes.
constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes errno as a value, so a caller that must close a descriptor first has to save errno before
// doing so.
GuardError listenFailure(int linuxErrno) {
    return GuardError::server(code::LOCAL_PROXY_LISTEN,
                              PlatformCause{PlatformCause::Domain::posix, platform::darwinErrno(linuxErrno)});
}

std::optional<std::uint32_t> kernelOwner(std::uint16_t clientPort, std::uint16_t proxyPort) {
    static constexpr std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::uint32_t uid = 0;
    if (tv_tcp4_socket_owner(loopback, clientPort, loopback, proxyPort, &uid) != 0) return std::nullopt;
    return uid;
}

// Returns only a stream whose start has finished. The address and the selection are taken by
// value, because the coroutine may outlive the caller's arguments.
rt::Awaitable<AppleStreamPtr> physicalDial(PhysicalSelectionPtr selection, std::string address, std::uint16_t port) {
    auto executor = co_await boost::asio::this_coro::executor;
    AppleStreamPtr stream = TcpStream::physical(executor, selection, std::move(address), port);
    try {
        co_await stream->start({.waitUntilReady = true, .failWhenUnreachable = true});
    } catch (...) {
        // The stream was made here and nobody else will get it, so a failed start has to end it
        // before the error goes on.
        stream->cancel();
        throw;
    }
    co_return stream;
}

// The VLESS streams of lines, trusting the local fixture's certificate only for a line named as the fixture.
VLESSOpener lineStreams(std::shared_ptr<const LocalFixtureTrust> trust, PhysicalSelectionPtr physical) {
    return [trust = std::move(trust), physical = std::move(physical)](
               const rt::any_io_executor& executor, const TunnelProfile::Peer& peer, const Destination& destination,
               bool datagram) -> AppleStreamPtr {
        VLESSStream::Options options;
        if (auto pem = LocalFixtureTrust::anchorPem(trust, peer)) options.extraAnchorPem = std::move(*pem);
        return std::make_shared<VLESSStream>(executor, physical, peer, destination, datagram, options);
    };
}

// Plain functions, so that the profile copies the calls take are made outside the calling coroutine's frame.
rt::Awaitable<bool> askIPv4Only(ExitAddressFamily& family, const TunnelProfile& profile) {
    return family.ipv4Only(profile);
}
rt::Awaitable<std::shared_ptr<HysteriaSession>> borrow(
    const std::function<rt::Awaitable<std::shared_ptr<HysteriaSession>>(TunnelProfile)>& lend,
    const TunnelProfile& profile) {
    return lend(profile);
}

// When a byte last moved either way on one connection, on the monotonic clock.
class IdleClock {
    // Atomic: one relaxed time stamp, touched by both directions of a connection.
public:
    // The clock starts when the Relay is made, before the head is read, so a connection on which
    // nothing ever moves still reaches the idle limit.
    IdleClock() : last_(rt::now().sinceOrigin.count()) {}
    // Relaxed order is enough: the stamp stands alone and no other data is published through it.
    void touch() { last_.store(rt::now().sinceOrigin.count(), std::memory_order_relaxed); }
    rt::Instant last() const {
        return rt::Instant{rt::ClockKind::monotonic, rt::Duration(last_.load(std::memory_order_relaxed))};
    }

private:
    std::atomic<rt::Duration::rep> last_;
};

}  // namespace

// The listening socket and the task that accepts on it.
struct NativeLocalHTTPProxy::Listener {
    explicit Listener(const rt::any_io_executor& executor) : acceptor(executor) {}
    boost::asio::ip::tcp::acceptor acceptor;
    // The loop's coroutine holds a shared pointer to the Listener that holds this task, so the
    // loop has to be cancelled before the two can go.
    rt::Task<void> loop;
};

NativeLocalHTTPProxy::NativeLocalHTTPProxy(const rt::any_io_executor& executor, Options options, Services services)
    : LocalHTTPProxy(executor),
      options_(std::move(options)),
      services_(std::move(services)),
      counts_(RoutingMode::global, "vless"),
      exitFamily_(std::make_shared<ExitAddressFamily>(
          executor, ExitAddressFamily::Destinations::of(services_.publicResolvers), services_.physical)),
      pathEpoch_(Uuid::random()) {
    // Each service left empty gets its default here, so later code calls them without a check.
    // This default dereferences services_.physical at once, so that must be set whenever no
    // exchange is given. The server list is worked out once and then used for each query.
    if (!services_.exchange) {
        auto servers = SplitDNSExchange::domesticServers(*services_.physical, services_.domesticResolvers);
        services_.exchange = [servers, physical = services_.physical](Bytes query) -> rt::Awaitable<Bytes> {
            co_return co_await SplitDNSExchange::domestic(std::move(query), servers,
                                                          SplitDNSExchange::defaultExchange(physical));
        };
    }
    if (!services_.owner) services_.owner = kernelOwner;
    if (!services_.openVLESS) services_.openVLESS = lineStreams(services_.fixtureTrust, services_.physical);
    if (!services_.dial) {
        // Captures the selection itself and not the proxy, so a dial still under way does not
        // depend on the proxy being alive.
        services_.dial = [physical = services_.physical](std::string address, std::uint16_t port) {
            return physicalDial(physical, std::move(address), port);
        };
    }
}

// A connection's task holds a strong reference while serve runs, so this is reached only once no
// such serve is under way. The accept loop and the lookups hold weak references and find the proxy
// gone.
NativeLocalHTTPProxy::~NativeLocalHTTPProxy() {
    if (listener_) {
        listener_->loop.cancel();
        boost::system::error_code ignored;
        listener_->acceptor.close(ignored);
    }
    for (auto& [id, task] : tasks_)
        task.cancel();
    for (auto& [id, stream] : connections_)
        stream->cancel();
}

ProxyFactory NativeLocalHTTPProxy::factory(Services services) {
    return [services](rt::any_io_executor executor, Options options) -> std::shared_ptr<LocalHTTPProxy> {
        return std::make_shared<NativeLocalHTTPProxy>(executor, std::move(options), services);
    };
}

// port_ keeps its old value after stopListener, so the listener decides whether there is a port to
// report; 0 means none.
std::uint16_t NativeLocalHTTPProxy::diagnosticListenerPort() const { return listener_ ? port_ : 0; }

rt::Awaitable<std::uint16_t> NativeLocalHTTPProxy::start() {
    co_return co_await onProxy([this]() -> rt::Awaitable<std::uint16_t> {
        // A second start while listening is refused. After stopListener it may be called again,
        // and the port will then usually differ.
        if (listener_) throw GuardError::busy();
        // Opening, binding and listening are one step here, so any of them failing is the failed state.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw listenFailure(errno);
        // The port stays zero, which asks the kernel for any free one; getsockname below reads
        // back which it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            // Saved first, because close may overwrite errno and the real cause would be lost.
            const int error = errno;
            ::close(fd);
            throw listenFailure(error);
        }
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_port == 0) {
            ::close(fd);
            throw GuardError::server(code::LOCAL_PROXY_PORT);
        }
        auto listener = std::make_shared<Listener>(strand());
        // From here the acceptor owns the descriptor and closes it, which is why the failures
        // above close it by hand.
        listener->acceptor.assign(boost::asio::ip::tcp::v4(), fd);
        port_ = ntohs(address.sin_port);
        // Set before the loop starts, because accept drops any client while listener_ is empty.
        listener_ = listener;

        // The loop must not keep the proxy alive, or dropping the last outside reference would
        // never stop it. It locks the pointer once for each client and ends when that fails.
        std::weak_ptr<NativeLocalHTTPProxy> weak = weak_from_this();
        listener->loop = rt::spawn(strand(), [weak, listener]() -> rt::Awaitable<void> {
            const int listening = listener->acceptor.native_handle();
            for (;;) {
                // Waits only for readiness and leaves the accepting to accept4, which sets the
                // descriptor flags in the same call and gives the peer's address for the check
                // below.
                co_await rt::cancellable(
                    listener->acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read, boost::asio::deferred));
                // One wake-up may stand for several queued clients, so they are taken until
                // accept4 has no more. The listening socket is non-blocking, so the last call
                // returns instead of stalling the strand.
                for (;;) {
                    sockaddr_in peer{};
                    // accept4 overwrites the length, so it is set afresh for each client.
                    socklen_t peerLength = sizeof peer;
                    const int client = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (client < 0) break;  // EAGAIN, or a connection gone before it was taken
                    // The owner lookup, the meter and the witness name the client as 127.0.0.1 and its port: a
                    // client bound to another loopback address could borrow the port of another user's socket.
                    if (peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) {
                        ::close(client);
                        continue;
                    }
                    auto proxy = weak.lock();
                    if (!proxy) {
                        ::close(client);
                        co_return;
                    }
                    proxy->accept(client, ntohs(peer.sin_port));
                }
            }
        });
        co_return port_;
    });
}

// Ends only the accepting; connections already taken run on. Without a listener it does nothing,
// so it may be called twice.
void NativeLocalHTTPProxy::stopListener() {
    if (!listener_) return;
    listener_->loop.cancel();
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_.reset();
}

// Takes ownership of fd in every case: it is closed here when the proxy is not listening or is
// full, and otherwise goes to the stream. A connection counts towards the limit until finished or
// resetConnections removes it.
void NativeLocalHTTPProxy::accept(int fd, std::uint16_t clientPort) {
    if (!listener_ || connections_.size() >= maximumConnections) {
        ::close(fd);
        return;
    }
    const Uuid id = Uuid::random();
    auto stream = std::make_shared<AcceptedStream>(strand(), fd);
    // Entered before the task is spawned, so that finished, which the task calls at its end, has a
    // stream to cancel and remove.
    connections_[id] = stream;
    std::weak_ptr<NativeLocalHTTPProxy> weak = weak_from_this();
    // The stream is captured strongly and the proxy weakly. The first lock keeps the proxy alive
    // for the whole of serve; the second is a new lock, because that reference is gone by then.
    tasks_[id] = rt::spawn(strand(), [weak, stream, id, clientPort]() -> rt::Awaitable<void> {
        if (auto proxy = weak.lock()) co_await proxy->serve(stream, id, clientPort);
        if (auto proxy = weak.lock()) proxy->finished(id);
    });
}

// Serves root and the configured user, and refuses when the owner is unknown. With ownerUID 501,
// clients of users 501 and 0 pass and one of user 502 does not; with no ownerUID set, only user 0
// passes.
bool NativeLocalHTTPProxy::served(std::uint16_t clientPort) const {
    const std::optional<std::uint32_t> owner = services_.owner(clientPort, port_);
    return owner && (*owner == 0 || (options_.ownerUID && *owner == *options_.ownerUID));
}

// May run after retireProxyFlows or resetConnections has already removed some of these entries; a
// missing id is passed over.
void NativeLocalHTTPProxy::finished(const Uuid& id) {
    proxiedIDs_.erase(id);
    if (auto found = connections_.find(id); found != connections_.end()) {
        found->second->cancel();
        connections_.erase(found);
    }
    tasks_.erase(id);
}

// Collects pieces until headEnd finds the end of the head, then parses the whole buffer, so bytes
// that arrived behind the head are not lost but passed to parse with it.
rt::Awaitable<ProxyRequest> NativeLocalHTTPProxy::parseRequest(AppleStream& client) {
    // One deadline for the whole head: a client trickling a byte at a time must not hold a connection longer.
    const rt::Instant deadline = rt::now() + headReadTimeout;
    Bytes buffer;
    for (;;) {
        // Each read gets only what remains of the one deadline: if earlier reads used three
        // seconds, this one may wait three seconds less than the full headReadTimeout.
        const rt::Duration left = deadline - rt::now();
        if (left <= rt::Duration::zero()) throw GuardError::server(code::STREAM_READ_TIMEOUT);
        StreamChunk chunk = co_await client.receive(headReadPiece, left);
        buffer.insert(buffer.end(), chunk.bytes.begin(), chunk.bytes.end());
        // Checked before the end of the head is sought, so a buffer over the limit is refused even
        // if it holds a whole head, and so is a client that ends its side along with the head.
        if (buffer.size() > ProxyRequest::maximumHead || chunk.ended) throw GuardError::invalidProfile();
        if (const auto end = ProxyRequest::headEnd(buffer)) co_return ProxyRequest::parse(buffer, *end);
    }
}

// One connection's relay, held behind a pointer so that the coroutine frames stay small (GCC 12 pairs the
// allocation of a frame holding whole records with a mismatched delete, a false -Wmismatched-new-delete).
struct NativeLocalHTTPProxy::Relay {
    AppleStreamPtr client;
    AppleStreamPtr line;
    // False until upstream has answered, and it stays false for a direct connection. Download uses
    // it to decide whether response bytes tell anything about the line.
    bool proxied = false;
    // Reported to only for a connection through the line.
    std::shared_ptr<ProxyBusinessRequest> request;
    std::shared_ptr<ProcessTrafficCounter> usage;
    ProxyReadActivity::ReadObserver observer;
    // A self-check probe's socket, recorded once with the first response bytes through the line.
    std::optional<DiagnosticWitness::Recorder> witnessed;
    // Points at the proxy's own counts_, so a Relay may be used only while the proxy lives; serve
    // runs under a strong reference that sees to this.
    TransitRecorder* counts = nullptr;
    // A plain request's body still to come; the upload ends with it.
    std::optional<ProxyRequestBody> body;
    IdleClock idle;

    // Copies client bytes to the upstream until the client ends, the body is whole or the task is
    // cancelled. The returned number carries nothing; run only counts that a direction ended.
    static rt::Awaitable<int> upload(std::shared_ptr<Relay> relay) {
        Relay& r = *relay;
        for (;;) {
            if (rt::isCancelled()) co_return 0;
            StreamChunk chunk;
            try {
                chunk = co_await r.client->receive(AppleStream::maximumReceive);
            } catch (...) {
                // A failed read from the client says nothing about the line, so the business
                // request is cancelled here and not marked failed.
                if (r.request) r.request->cancel();
                throw;
            }
            r.idle.touch();
            const bool end = chunk.ended;
            // Only what take returns goes upstream, and the counts below are of those bytes, not
            // of all that was read.
            if (r.body) chunk.bytes = r.body->take(chunk.bytes);
            // Once the request's body is whole the upload stops; the upstream's side stays open (a server may read
            // a half-close as the client giving up) and "Connection: close" ends the exchange.
            const bool whole = r.body && r.body->complete();
            // The size is taken now because send is given the bytes by move.
            const auto n = static_cast<std::int64_t>(chunk.bytes.size());
            // Reported before the send, while the meter and the counts wait until it succeeds. If
            // a chunk of 1000 bytes fails to send, the request has seen 1000 and the other two
            // have seen nothing.
            if (r.request) r.request->sent(n);
            try {
                // Passes the client's end on with its last bytes, which is the only way the
                // upstream learns of it from here.
                co_await r.line->send(std::move(chunk.bytes), end);
            } catch (...) {
                if (r.request) r.request->failed(std::current_exception(), false);
                throw;
            }
            r.idle.touch();
            if (r.usage) r.usage->add(n, 0);
            r.counts->add(TransitMetric::bytesIn, n);
            if (end || whole || rt::isCancelled()) co_return 0;
        }
    }

    // Copies upstream bytes to the client until the upstream ends. A failed read from the line
    // fails the business request, but a failed write to the client does not, since the line did
    // its part.
    static rt::Awaitable<int> download(std::shared_ptr<Relay> relay) {
        Relay& r = *relay;
        for (;;) {
            if (rt::isCancelled()) co_return 0;
            StreamChunk chunk;
            try {
                chunk = co_await r.line->receive(AppleStream::maximumReceive);
            } catch (...) {
                if (r.request) r.request->failed(std::current_exception(), false);
                throw;
            }
            r.idle.touch();
            const auto n = static_cast<std::int64_t>(chunk.bytes.size());
            if (r.proxied) {
                // An empty chunk that only marks the end is no answer, so it does not count as the
                // probe's first response.
                if (n > 0 && r.witnessed) {
                    (*r.witnessed)();
                    r.witnessed.reset();
                }
                if (r.request) r.request->received(n);
                if (r.observer) r.observer(n);
            }
            co_await r.client->send(std::move(chunk.bytes), chunk.ended);
            r.idle.touch();
            if (r.usage) r.usage->add(0, n);
            r.counts->add(TransitMetric::bytesOut, n);
            if (chunk.ended || rt::isCancelled()) co_return 0;
        }
    }

    // Fails once no byte has moved either way for idleTimeout; never ends otherwise.
    static rt::Awaitable<int> idleWatch(std::shared_ptr<Relay> relay) {
        for (;;) {
            // Worked out anew after each sleep, so traffic need not wake this task. With a limit T
            // and the last byte at T/2, the watch wakes at T, finds the deadline now at 1.5T and
            // sleeps again.
            const rt::Instant deadline = relay->idle.last() + idleTimeout;
            if (rt::now() >= deadline) {
                const GuardError timeout = GuardError::server(code::STREAM_READ_TIMEOUT);
                if (relay->request) relay->request->failed(timeout, false);
                throw timeout;
            }
            co_await rt::sleepUntil(deadline);
        }
    }

    // Both directions to their ends; the first failure cancels the rest and comes back.
    static rt::Awaitable<void> run(std::shared_ptr<Relay> relay, bool uploadDone) {
        // The lambda is moved into the task group and holds the relay itself, so the relay lasts
        // as long as the group needs it.
        auto body = [relay, uploadDone](rt::TaskGroup<int>& group) -> rt::Awaitable<int> {
            if (!uploadDone) group.add(upload(relay));
            group.add(download(relay));
            group.add(idleWatch(relay));
            // Two ends are needed, one for each direction. An upload that is not started counts as
            // ended already, so then the download alone is enough.
            int ended = uploadDone ? 1 : 0;
            while (co_await group.next()) {
                // Returns at two instead of draining the group, because the idle watch never ends
                // by itself; leaving the group cancels it. A failure in any of them is thrown by
                // next and leaves at once.
                if (++ended == 2) co_return 0;
            }
            co_return 0;
        };
        co_await rt::withTaskGroup<int>(std::move(body));
    }
};

// Also reached through endWith, so the count takes in flows that fail while relaying, not only
// those that never got a route.
void NativeLocalHTTPProxy::startFailed(const Uuid& id, const std::exception_ptr& error) {
    counts_.add(TransitMetric::flowStartFailed, 1);
    // A flow that was not put on the line, or was retired from it, cannot tell of the peer's
    // authentication.
    if (!proxiedIDs_.contains(id)) return;
    // An exception_ptr can be looked into only by throwing it again. One not derived from
    // std::exception is counted above and not classified.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (ConnectionHealthPolicy::failure(e) == ConnectionHealthPolicy::Failure::authentication)
            counts_.add(TransitMetric::peerAuthenticationFailed, 1);
    } catch (...) {
    }
}

// The connection self-check's DNS-over-HTTPS probes come as CONNECT to port 443 of a diagnostic resolver's address.
std::optional<DiagnosticWitness::Recorder> NativeLocalHTTPProxy::witnessRecorder(const ProxyAuthority& target,
                                                                                 std::uint16_t clientPort) const {
    if (target.port != 443) return std::nullopt;
    for (const DiagnosticResolver& resolver : DiagnosticResolver::allCases(services_.publicResolvers)) {
        // The host is compared as text, so an address spelled in another way is not taken for a
        // probe. The client's port tells this probe's socket from others to the same resolver.
        if (resolver.rawValue() == target.host)
            return options_.witness->observe(DiagnosticSocket(resolver, "127.0.0.1", clientPort, true));
    }
    return std::nullopt;
}

// Behind a fixed gateway the client has not been read as HTTP, so it gets no 502 and is just
// closed. A reply that cannot be sent is ignored, as the client is closed either way.
rt::Awaitable<void> NativeLocalHTTPProxy::refuse(AppleStreamPtr client) {
    if (!options_.fixedGateway) {
        try {
            Bytes reply = bytesOf(badGateway);
            co_await client->send(std::move(reply));
        } catch (...) {
        }
    }
    client->cancel();
}

rt::Awaitable<void> NativeLocalHTTPProxy::serve(AppleStreamPtr client, Uuid id, std::uint16_t clientPort) {
    // The owner is asked before anything is read, written or counted.
    auto ask = [this, clientPort](const rt::CancelFlag&) { return served(clientPort); };
    // The lookup goes through runBlocking because it is a plain synchronous call. A client that is
    // not served is closed without any reply, not even a 502.
    if (!co_await rt::runBlocking(ask)) {
        client->cancel();
        co_return;
    }
    auto relay = std::make_shared<Relay>();
    relay->client = client;
    relay->counts = &counts_;
    // Kept aside until the route is known, since a direct connection is not charged to the
    // client's counter.
    std::shared_ptr<ProcessTrafficCounter> usage;
    if (options_.meter) usage = options_.meter->openProxyClient(clientPort, port_);

    auto request = std::make_shared<ProxyRequest>();
    // A catch handler may not contain co_await, so each step stores its error here and the cleanup
    // follows after the handler.
    std::exception_ptr failure;
    try {
        co_await client->start({.waitUntilReady = true, .failWhenUnreachable = false});
        // With a fixed gateway no head is read: the target comes from the options, and the
        // client's first bytes are left for the relay.
        if (options_.fixedGateway) {
            request->authority =
                ProxyAuthority(options_.fixedGateway->host, static_cast<std::uint16_t>(options_.fixedGateway->port));
        } else {
            *request = co_await parseRequest(*client);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        startFailed(id, failure);
        co_await refuse(client);
        co_return;
    }
    if (options_.witness && request->connect) relay->witnessed = witnessRecorder(request->authority, clientPort);

    std::shared_ptr<ProxyBusinessRequest> business;
    // Made before the route is known, so that upstream can call demand on it when it picks the
    // line. The relay gets it only after that.
    if (options_.activity) {
        relay->observer = options_.activity->observer();
        business = options_.activity->request();
    }
    try {
        Upstream line = co_await upstream(request->authority, id, business);
        relay->line = std::move(line.stream);
        relay->proxied = line.proxied;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // upstream threw, so relay->proxied was never set. proxiedIDs_ tells whether the flow had
        // already been put on the line; a failed direct dial must not count against the line.
        if (business && proxiedIDs_.contains(id)) business->failed(failure, true);
        startFailed(id, failure);
        co_await refuse(client);
        co_return;
    }
    // For a direct connection both stay empty, and upload and download then skip their reports.
    if (relay->proxied) {
        relay->request = business;
        relay->usage = usage;
    }
    // The cleanup for any failure once the upstream is open. No 502 is sent, because the client
    // may already have the 200 or part of the upstream's answer.
    const auto endWith = [this, relay, business, id](const std::exception_ptr& error) {
        if (business) business->cancel();
        relay->line->cancel();
        startFailed(id, error);
        relay->client->cancel();
    };

    // The 200 goes out only now that the upstream is open, so a failed route can still be answered
    // with 502. A plain request gets no reply made here; its answer comes from the upstream.
    if (request->connect) {
        try {
            Bytes reply = bytesOf(connectEstablished);
            co_await client->send(std::move(reply));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            endWith(failure);
            co_return;
        }
    }

    // The bytes that came with the head; a plain request whose body is already whole uploads nothing more.
    relay->body = request->body;
    // Without a body limit, the upload runs until the client ends. With one, bytes that came with
    // the head may have completed it, and run then starts no upload.
    const bool uploadDone = relay->body && relay->body->complete();
    if (!request->upload.empty()) {
        const auto n = static_cast<std::int64_t>(request->upload.size());
        try {
            if (relay->request) relay->request->sent(n);
            // Sent before the relay starts, so these bytes stay ahead of anything upload reads
            // later. The false leaves the sending side open for more.
            co_await relay->line->send(std::move(request->upload), false);
            if (relay->usage) relay->usage->add(n, 0);
            counts_.add(TransitMetric::bytesIn, n);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (relay->request) relay->request->failed(failure, false);
            endWith(failure);
            co_return;
        }
    }
    // The head is no longer needed, and the relay may run for a long time.
    request.reset();

    {
        // Cancelling this task closes both streams, so that reads and writes waiting on them end.
        // The block limits the handler to the relay, so it is gone before the cleanup below.
        rt::CancellationHandler onCancel([relay] {
            relay->line->cancel();
            relay->client->cancel();
        });
        try {
            co_await Relay::run(relay, uploadDone);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        endWith(failure);
        co_return;
    }
    // The normal end closes the same things as endWith but counts no failure.
    if (business) business->cancel();
    relay->line->cancel();
    client->cancel();
}

// Picks the route in a fixed order: a direct stream if the rules match, then a refusal for an IPv6
// target the exit cannot reach, then the line. The flag it returns tells serve whether to report
// to the line's meters.
rt::Awaitable<NativeLocalHTTPProxy::Upstream> NativeLocalHTTPProxy::upstream(
    const ProxyAuthority& target, const Uuid& id, std::shared_ptr<ProxyBusinessRequest> request) {
    // Behind a pointer, so that the frame stays small (see Relay).
    auto current = std::make_shared<const TunnelProfile>(co_await options_.profile());
    // The profile is fetched once, so the whole choice rests on one copy even if the settings
    // change while this coroutine waits.
    const TunnelProfile& profile = *current;
    if (profile.route.mode == "rules" && options_.rules) {
        const std::optional<Bytes> address = ipAddressBytes(target.host);
        const bool direct =
            address ? options_.rules->contains(ByteView(*address)) : options_.rules->contains(target.host);
        if (direct) {
            AppleStreamPtr stream = co_await directStream(target);
            counts_.add(TransitMetric::directTCP, 1);
            co_return Upstream{std::move(stream), false};
        }
    }
    if (!options_.fixedGateway) {
        const std::optional<Bytes> address = ipAddressBytes(target.host);
        if (address && address->size() == 16 && ExitAddressFamily::internetIPv6(*address)) {
            // A copy of the pointer, because retireProxyFlows or physicalPathChanged may replace
            // exitFamily_ while the answer is awaited.
            auto family = exitFamily_;
            if (co_await askIPv4Only(*family, profile)) throw GuardError::server(code::IPV6_EXIT_UNAVAILABLE);
        }
    }
    // Entered before anything is dialled, so that retireProxyFlows can reach a flow still
    // connecting and a failed dial counts against the line. Direct flows returned above and are
    // never in this set.
    proxiedIDs_.insert(id);
    if (request) request->demand();
    counts_.add(TransitMetric::proxyTCP, 1);

    if (profile.peer.isHysteria2()) {
        // The session is borrowed and carries one stream per connection, so ending this connection
        // ends its stream and leaves the session to others.
        std::shared_ptr<HysteriaSession> session = co_await borrow(options_.hysteriaSession, profile);
        AppleStreamPtr stream = co_await session->openTCP(target.text());
        counts_.add(TransitMetric::hysteriaProxyShared, 1);
        co_return Upstream{std::move(stream), true};
    }
    AppleStreamPtr peer = ProxyPeerStream::make(strand(), services_.physical, profile.peer, target.destination(), false,
                                                services_.openVLESS);
    co_await peer->startWith({});
    co_return Upstream{std::move(peer), true};
}

// Looks up and dials IPv6 and IPv4 side by side and returns the first stream that connects.
rt::Awaitable<AppleStreamPtr> NativeLocalHTTPProxy::directStream(ProxyAuthority target) {
    if (PinnedPeers::numeric(target.host)) co_return co_await services_.dial(target.host, target.port);
    // Remembered so that a stream dialled before a change of path can be told apart at the end.
    const Uuid epoch = pathEpoch_;
    DirectDial dial = services_.dial;
    auto family = [this, dial, target](std::uint16_t type) -> rt::Awaitable<AppleStreamPtr> {
        LookupKey key{target.host, type};  // named: an aggregate built in a co_await's expression is destroyed twice
        std::vector<std::string> hosts = co_await addresses(std::move(key));
        co_return co_await connect(dial, std::move(hosts), target.port);
    };
    AppleStreamPtr won = co_await rt::withTaskGroup<AppleStreamPtr>(
        [&](rt::TaskGroup<AppleStreamPtr>& group) -> rt::Awaitable<AppleStreamPtr> {
            group.add(family(DomesticHostLookup::typeAAAA));
            group.add(family(DomesticHostLookup::typeA));
            std::exception_ptr last = std::make_exception_ptr(GuardError::server(code::DIRECT_CONNECT_FAILED));
            for (;;) {
                std::optional<AppleStreamPtr> result;
                try {
                    result = co_await group.next();
                } catch (...) {
                    last = std::current_exception();
                    // One family failing settles nothing: a host with no IPv6 address fails there
                    // while the IPv4 attempt may still win.
                    continue;
                }
                // An empty result means both families have failed. Cancellation is looked at
                // first, so that a cancelled connection is not reported as a failed dial.
                if (!result) {
                    co_await rt::checkCancellation();
                    std::rethrow_exception(last);
                }
                // The group's end cancels the other family; a stream it still delivers is dropped, which closes it.
                co_return *result;
            }
        });
    // A stream won on a path that has since changed is closed here, because no caller would ever
    // get it.
    if (rt::isCancelled() || pathEpoch_ != epoch) {
        won->cancel();
        throw rt::CancellationError{};
    }
    co_return won;
}

// Answers from the cache, else joins a lookup already running for the same key, else starts one.
// Two connections asking for the same host and type at once therefore send one lookup.
rt::Awaitable<std::vector<std::string>> NativeLocalHTTPProxy::addresses(LookupKey key) {
    if (auto cached = directCache_.find(key); cached != directCache_.end() && cached->second.expires > rt::now())
        co_return cached->second.answer.hosts;
    Delivery delivery;
    const Uuid waiter = Uuid::random();
    // The copy of delivery stored under this waiter's id is how finish reaches the wait below.
    if (auto running = directLookups_.find(key); running != directLookups_.end()) {
        running->second.waiters[waiter] = delivery;
    } else {
        // The limit is on lookups, not on waiters: joining one that already runs is allowed even
        // when the table is full.
        if (directLookups_.size() >= maximumLookups) throw GuardError::server(code::DIRECT_DNS_BUSY);
        // Tells this lookup from a later one for the same key, which can exist once
        // physicalPathChanged has emptied the table.
        const Uuid lookupID = Uuid::random();
        Lookup& lookup = directLookups_[key];
        lookup.id = lookupID;
        lookup.waiters[waiter] = delivery;
        std::weak_ptr<NativeLocalHTTPProxy> weak = weak_from_this();
        DomesticHostLookup::Exchange exchange = services_.exchange;
        auto resolve = [weak, key, lookupID, exchange]() -> rt::Awaitable<void> {
            std::optional<DomesticHostLookup::Answer> answer;
            std::exception_ptr error;
            try {
                answer = co_await DomesticHostLookup::resolve(key.host, key.type, exchange);
            } catch (...) {
                error = std::current_exception();
            }
            if (auto proxy = weak.lock()) proxy->finish(key, lookupID, error, std::move(answer));
        };
        // The lookup may run to its end before spawn returns (we are on its strand already), and its end erases
        // the entry: keep the task only while the entry is still this lookup's.
        rt::Task<void> task = rt::spawn(strand(), std::move(resolve));
        if (auto still = directLookups_.find(key); still != directLookups_.end() && still->second.id == lookupID) {
            still->second.task = std::move(task);
        }
    }
    std::exception_ptr error;
    std::optional<DomesticHostLookup::Answer> answer;
    try {
        answer = co_await delivery.wait();
    } catch (...) {
        error = std::current_exception();
    }
    // A waiter that was cancelled must take itself out of a lookup that still runs. After a normal
    // finish the entry is gone, or belongs to a new lookup that does not know this id.
    if (auto running = directLookups_.find(key); running != directLookups_.end()) running->second.waiters.erase(waiter);
    if (error) std::rethrow_exception(error);
    co_return answer->hosts;
}

void NativeLocalHTTPProxy::finish(const LookupKey& key, const Uuid& id, std::exception_ptr error,
                                  std::optional<DomesticHostLookup::Answer> answer) {
    auto found = directLookups_.find(key);
    // A lookup dropped by physicalPathChanged still comes here at its end; its late answer must
    // neither enter the new path's cache nor reach the waiters of a newer lookup.
    if (found == directLookups_.end() || found->second.id != id) return;
    // The waiters are moved out and the entry erased before any is resumed, so none of them finds
    // a finished lookup to join.
    std::map<Uuid, Delivery> waiters = std::move(found->second.waiters);
    directLookups_.erase(found);
    // An answer with a ttl of 0 still goes to those waiting, but the next request asks again.
    if (answer && answer->ttl > 0) {
        // Makes room by dropping whichever entry comes first in the map, not the oldest. Renewing
        // a key already there drops nothing.
        if (directCache_.size() >= maximumCachedAnswers && !directCache_.contains(key))
            directCache_.erase(directCache_.begin());
        const double seconds = std::min<double>(answer->ttl, maximumCacheSeconds);
        directCache_[key] = Cached{
            *answer, rt::now() + std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds))};
    }
    for (auto& [waiter, delivery] : waiters) {
        if (answer)
            delivery.resume(*answer);
        else
            delivery.fail(error);
    }
}

// Races the addresses with at most two attempts at a time. With hosts a, b, c and d, a is dialled
// at once and b after dialStagger; if a fails, c starts without delay, and d waits for the next
// failure.
rt::Awaitable<AppleStreamPtr> NativeLocalHTTPProxy::connect(DirectDial dial, std::vector<std::string> hosts,
                                                            std::uint16_t port) {
    auto attempt = [dial, port](std::string host, bool stagger) -> rt::Awaitable<AppleStreamPtr> {
        if (stagger) co_await rt::sleepFor(dialStagger);
        co_await rt::checkCancellation();
        co_return co_await dial(std::move(host), port);
    };
    co_return co_await rt::withTaskGroup<AppleStreamPtr>(
        [&](rt::TaskGroup<AppleStreamPtr>& group) -> rt::Awaitable<AppleStreamPtr> {
            // Also the answer for an empty host list: nothing is added to the group, next gives no
            // result and this error is thrown.
            std::exception_ptr last = std::make_exception_ptr(GuardError::server(code::DIRECT_CONNECT_FAILED));
            std::size_t next = 0;
            if (next < hosts.size()) group.add(attempt(hosts[next++], false));
            if (next < hosts.size()) group.add(attempt(hosts[next++], true));
            for (;;) {
                std::optional<AppleStreamPtr> result;
                bool failed = false;
                try {
                    result = co_await group.next();
                } catch (...) {
                    last = std::current_exception();
                    failed = true;
                }
                if (failed) {
                    // Once cancelled, no further host may be tried; without this each failure
                    // would start another dial.
                    if (rt::isCancelled()) throw rt::CancellationError{};
                    if (next < hosts.size()) group.add(attempt(hosts[next++], false));
                    continue;
                }
                if (!result) std::rethrow_exception(last);
                // The attempt won, but its caller is going away, so the stream is closed here
                // instead of being handed on.
                if (rt::isCancelled()) {
                    (*result)->cancel();
                    throw rt::CancellationError{};
                }
                co_return *result;
            }
        });
}

// Ends the flows on the line and leaves direct ones running. The entries in tasks_ and
// connections_ stay for finished to remove as each flow winds up.
rt::Awaitable<void> NativeLocalHTTPProxy::retireProxyFlows() {
    co_await onProxy([this]() -> rt::Awaitable<void> {
        exitFamily_ = std::make_shared<ExitAddressFamily>(
            strand(), ExitAddressFamily::Destinations::of(services_.publicResolvers), services_.physical);
        for (const Uuid& id : proxiedIDs_) {
            if (auto task = tasks_.find(id); task != tasks_.end()) task->second.cancel();
            if (auto stream = connections_.find(id); stream != connections_.end()) stream->second->cancel();
        }
        // From here a retired flow's error counts no authentication failure, and one still
        // connecting does not fail its business request.
        proxiedIDs_.clear();
        co_return;
    });
}

// Forgets what was learned on the old path and fails the lookups in progress, but closes no open
// connection; resetConnections does that.
void NativeLocalHTTPProxy::physicalPathChanged() {
    exitFamily_ = std::make_shared<ExitAddressFamily>(
        strand(), ExitAddressFamily::Destinations::of(services_.publicResolvers), services_.physical);
    // A directStream still dialling compares this on its return and drops its stream.
    pathEpoch_ = Uuid::random();
    for (auto& [key, lookup] : directLookups_) {
        // The waiters are failed here directly, because the cancelled lookup will find its entry
        // gone and tell them nothing.
        lookup.task.cancel();
        for (auto& [waiter, delivery] : lookup.waiters)
            delivery.fail(rt::CancellationError{});
    }
    directLookups_.clear();
    directCache_.clear();
}

// Closes direct and line connections alike and leaves the listener open. The lookups are failed
// first, and emptying the tables frees all places under maximumConnections at once.
void NativeLocalHTTPProxy::resetConnections() {
    physicalPathChanged();
    for (auto& [id, task] : tasks_)
        task.cancel();
    for (auto& [id, stream] : connections_)
        stream->cancel();
    tasks_.clear();
    connections_.clear();
}

}  // namespace tovek
