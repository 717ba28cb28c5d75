#pragma once

// The proxied resolver's queries over a few long-lived DNS-over-TCP connections through the line, many queries in
// flight on each (pipelining, RFC 7766 6.2.1.1). A VLESS or HTTP CONNECT line pays a handshake (TLS or REALITY, the
// VLESS request) and a connection at the line's server for each stream it opens; one stream per query gives that
// price to every lookup, and under ordinary load the line's server and its resolver fall behind.
//
//   auto connections = SharedDNSConnections::create(strand, SharedDNSConnections::throughLine(selection, peer,
//   resolver, 53, {})); Bytes answer = co_await connections->ask(query);   // no time-out of its own: the caller bounds
//   the wait connections->close();                              // the engine's stop
//
// Each query goes out under an ID of its connection's own, so askers that chose the same ID do not collide; the
// answer, matched by that ID in whatever order it comes, gets the asker's ID back before it is judged. A connection
// that fails (a write, a read, the framing) or that the peer ends is dropped at once and the next query opens
// another. The queries that were in flight on it, and those that waited for a connection that could not be opened,
// are asked once more on a connection opened after the failure; a second failure is theirs. A connection that took
// a query and then heard nothing until that query's asker gave up (its time-out) is retired: it takes no new query
// and closes once the queries it carries end, so a line that stalls costs one time-out, not one per query.
//
// A resolver may end a connection on its own after some queries (dnsmasq after 100) or some idle time, and a line
// server may pass that end on only at its client's next write (v2ray does): the query that write carried would
// then wait for its time-out. So a connection takes at most queryBudget queries and none after idleLimit without
// traffic; it is then retired and the next query opens a fresh one. Its successor is opened from renewAt queries
// on, while it still serves, and its first query is a copy of one in flight on the serving connection (the first
// answer counts), so that the line server and the resolver have set up its path before it serves alone.
//
// Bounds: at most connectionLimit connections; a new one is opened while each open one carries spreadAt queries or
// more; IDs are unique per connection among the queries in flight (the engine's DNS limits keep those far below the
// 65,536 IDs).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class SharedDNSConnections final : public rt::Actor, public std::enable_shared_from_this<SharedDNSConnections> {
    // Actor: its state is touched only on its strand; close() and pathChanged() post there.
public:
    // Opens one connection to the resolver and returns it ready to carry DNS over TCP; throws what opening throws.
    using Open = std::function<rt::Awaitable<AppleStreamPtr>()>;

    static constexpr std::size_t connectionLimit = 4;
    static constexpr std::size_t spreadAt = 16;
    static constexpr std::size_t queryBudget = 64;
    static constexpr std::size_t renewAt = queryBudget * 3 / 4;
    static constexpr rt::Duration idleLimit = std::chrono::seconds(10);
    static constexpr std::size_t readChunk = 16'384;

    // `executor`: a strand (joined) or an io_context's executor (a strand of its own).
    static std::shared_ptr<SharedDNSConnections> create(const rt::any_io_executor& executor, Open open);
    ~SharedDNSConnections();

    // A proxy peer stream (VLESS, HTTP CONNECT) of `peer` to `resolver`:`port`, the host sent as a name.
    static Open throughLine(PhysicalSelectionPtr selection, TunnelProfile::Peer peer, std::string resolver,
                            std::uint16_t port, VLESSOpener openVLESS);

    // The answer to `query` (a standard query, checked by the caller), with the query's own ID. Fails with
    // GuardError.invalidProfile for an answer that does not parse as a response or answers another question,
    // "DNS_RESPONSE" when the peer ends the connection before the answer (twice), the decoder's codes for a
    // malformed stream ("DNS_RESPONSE_LENGTH", "DNS_BUFFER_LIMIT"), what opening or the connection threw, or
    // rt::CancellationError when the caller is cancelled or the connections are closed.
    rt::Awaitable<Bytes> ask(Bytes query);

    // Ends every connection; queries in flight and later ones fail with rt::CancellationError. Any thread.
    void close();
    // The connections' network path is gone or no longer the one in use: each one ends now as if its peer had
    // closed it ("DNS_RESPONSE"), so its queries in flight are asked once more on a new connection, and later
    // queries open new ones. Any thread.
    void pathChanged();

    // Every connection opened so far.
    rt::Awaitable<std::uint64_t> openedConnections();

private:
    struct Pending;
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    SharedDNSConnections(const rt::any_io_executor& executor, Open open);

    rt::Awaitable<Bytes> askOnStrand(Bytes query);
    ConnectionPtr choose();
    ConnectionPtr openConnection();
    void warm(const ConnectionPtr& serving, const std::shared_ptr<Pending>& pending, Bytes framed);
    static rt::Awaitable<void> opening(std::weak_ptr<SharedDNSConnections> weak, ConnectionPtr connection, Open open);
    static rt::Awaitable<void> reading(std::weak_ptr<SharedDNSConnections> weak, ConnectionPtr connection);
    static rt::Awaitable<void> writing(std::weak_ptr<SharedDNSConnections> weak, ConnectionPtr connection);
    void received(const ConnectionPtr& connection, Bytes message);
    void fail(const ConnectionPtr& connection, std::exception_ptr error);
    void forget(const ConnectionPtr& connection);
    void closeIfDone(const ConnectionPtr& connection);
    void closeOnStrand();

    const Open open_;
    std::vector<ConnectionPtr> connections_;
    std::uint64_t opened_ = 0;
    bool closed_ = false;
};

}  // namespace tovek
