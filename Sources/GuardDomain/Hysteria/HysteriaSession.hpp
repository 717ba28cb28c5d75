#pragma once

// One QUIC connection to a Hysteria 2 line: its set-up and HTTP/3 authentication, the proxied TCP
// streams opened on it, and the UDP flows carried in its QUIC datagrams.
//
//   auto session = HysteriaSession::create(executor, context.physical, "203.0.113.7", 443, "line.example", credential);
//   co_await session->connect();                       // QUIC, then POST https://hysteria/auth
//   auto tcp = co_await session->openTCP("example.org:443");   // a byte stream to the destination
//   session->registerUDP(7, "1.1.1.1:53", [](Bytes reply) { ... });
//   co_await session->sendUDP(7, query);
//   session->close();                                  // owners close; destroying closes nothing
//
// Lifecycle: idle → connecting → authenticated → closed. Closed is final. The session closes itself
// when its connection set-up fails, when the connection ends, when the server breaks the HTTP/3
// rules on one of its streams, and when the datagram flow fails.
//
// Codes (GuardError::server):
// - connect(): "HY2_SESSION_STATE" (not idle; nothing changes), "QUIC_CONNECT_FAILED",
//   "TLS_CERTIFICATE_REJECTED", "HY2_CONNECT_TIMEOUT" (15 s without readiness, and again 15 s without
//   an answer to the authentication), "HY2_AUTH_REJECTED" / "HY2_AUTH_HEADERS" / "HY2_AUTH_BODY" /
//   "H3_AUTH_FRAME" (see HysteriaAuth.hpp); a cancelled caller gets a cancellation error. Any
//   failure closes the session.
// - openTCP(): "HY2_NOT_AUTHENTICATED", "QUIC_STREAM_FAILED" (the connection refuses a stream),
//   "STREAM_CONNECT_TIMEOUT" (no stream credit within 12 s), "STREAM_WRITE".
// - registerUDP(): "HY2_UDP_UNAVAILABLE"; sendUDP(): "HY2_UDP_CLOSED", "DATAGRAM_WRITE",
//   GuardError::invalidProfile for a payload or destination that cannot be fragmented.
//
// A cancelled sendUDP caller only stops waiting for its own datagram: the datagram flow is shared by
// every UDP flow of the session and ends only with close().
//
// Concurrency: a monitor, not an actor. One mutex guards the session's state; every member takes it
// only around its reads and changes of that state, never across a co_await or a call out (a stream, the
// connection, a receiver), so every member may be called from any thread and the synchronous ones
// (close, registerUDP, the queries) take effect before they return. The session's background tasks
// (the connection watcher, the reader of the server's streams, the datagram reader) run on the
// executor given to create() and take the same mutex; the connection runs on a strand over it.
// Receivers' deliver callbacks run one at a time, on the datagram reader, never under the lock (a
// callback may unregister itself).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/Hysteria/HysteriaAuth.hpp"
#include "GuardDomain/Hysteria/HysteriaServerStreams.hpp"
#include "GuardDomain/Hysteria/HysteriaTCPStream.hpp"
#include "GuardDomain/Hysteria/HysteriaUDPTable.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/Stream/QuicStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class HysteriaSession : public std::enable_shared_from_this<HysteriaSession> {
    // Locked: every member below the constants under lock_ (see Concurrency above).
public:
    using DatagramCounters = HysteriaDatagramCounters;
    using Receiver = HysteriaUDPTable::Receiver;

    static constexpr std::size_t maximumCredential = 4096;
    static constexpr std::size_t maximumReceivers = HysteriaUDPTable::maximumReceivers;
    static constexpr std::size_t fragmentSizeLimit = 1150;
    static constexpr rt::Duration connectTimeout = std::chrono::seconds(15);
    static constexpr rt::Duration reuseTimeout = std::chrono::seconds(15);

    // An idle session; opens nothing; its connection binds to the interface `selection` chooses then. Throws
    // GuardError::invalidProfile for an empty host, port 0, a server name that is not 1-253 printable ASCII bytes, a
    // credential that is empty, longer than 4096 bytes or not a valid HTTP field value, or a trust anchor that is not
    // certificate data.
    static std::shared_ptr<HysteriaSession> create(const rt::any_io_executor& executor, PhysicalSelectionPtr selection,
                                                   std::string host, std::uint16_t port, std::string serverName,
                                                   std::string credential,
                                                   std::optional<Bytes> additionalTrustAnchor = std::nullopt);
    ~HysteriaSession();

    rt::Awaitable<void> connect();
    // True when a fresh authentication on the live connection is answered with success within 15 s.
    // Never fails and never changes or closes the session.
    rt::Awaitable<bool> confirmReuse();
    // "host:port" (an IPv6 host in brackets). The returned stream reads the server's TCP response itself
    // (HysteriaTCPStream.hpp): its receives give only the relayed bytes.
    rt::Awaitable<AppleStreamPtr> openTCP(std::string destination);

    void registerUDP(std::uint32_t id, std::string destination, HysteriaUDPTable::Deliver receive);
    void unregisterUDP(std::uint32_t id) noexcept;
    // Returns once every fragment of the payload was handed to the connection.
    rt::Awaitable<void> sendUDP(std::uint32_t id, Bytes payload);

    // Idempotent; fails whatever waits on the session's streams and flows.
    void close() noexcept;

    bool isAuthenticated() const noexcept;
    bool supportsDatagrams() const;
    // A TCP stream opening in progress, a handed-out TCP stream still in use (referenced, and neither
    // cancelled, failed nor ended both ways), or a UDP receiver.
    bool hasBusinessUsers();
    DatagramCounters datagramCounters() const;

    // The authentication exchange on a started request stream: sends the request and its FIN, reads
    // up to the first final response. Throws the authentication codes of HysteriaAuth.hpp.
    static rt::Awaitable<HysteriaAuth::Response> authenticate(AppleStream& stream, std::string_view credential);

    // The HTTP/3 or QPACK code the server's violation closed the session with, if that is how it closed.
    std::optional<std::string> closeReason() const;

private:
    struct Checked {};  // only create() builds sessions, after checking the parameters

public:
    HysteriaSession(Checked, const rt::any_io_executor& executor, PhysicalSelectionPtr selection, std::string host,
                    std::uint16_t port, std::string serverName, std::string credential,
                    std::optional<Bytes> additionalTrustAnchor);

private:
    enum class State { idle, connecting, authenticated, closed };
    struct WeakStream {
        std::weak_ptr<HysteriaTCPStream> stream;
    };

    rt::Awaitable<void> connectBody(QuicConnectionPtr connection);
    rt::Awaitable<void> openControlStreams(QuicConnectionPtr connection);
    rt::Awaitable<HysteriaAuth::Response> authenticateOnce(QuicConnectionPtr connection);
    void startDatagramPath(QuicConnectionPtr connection);
    void expectState(State expected) const;
    // Runs `change` under the lock unless close() has run; returns whether it ran. Tasks are started
    // before it, never under the lock: a new task may begin at once on the starting thread.
    template <class Change>
    bool unlessClosed(Change&& change);

    static rt::Awaitable<void> watchConnection(std::weak_ptr<HysteriaSession> session, QuicConnectionPtr connection,
                                               std::shared_ptr<rt::Latch> ready);
    static rt::Awaitable<void> acceptIncoming(std::weak_ptr<HysteriaSession> session, QuicConnectionPtr connection);
    static rt::Awaitable<void> readIncoming(std::weak_ptr<HysteriaSession> session, QuicConnectionPtr connection,
                                            std::int64_t id);
    static rt::Awaitable<void> readDatagrams(std::weak_ptr<HysteriaSession> session,
                                             std::shared_ptr<QuicDatagramFlow> flow);
    // The server broke the HTTP/3 rules: the connection closes with the code's error number.
    void violation(const std::string& code) noexcept;
    void pruneStreams();

    const rt::any_io_executor executor_;  // where the session's tasks and its connection run
    const PhysicalSelectionPtr selection_;
    const std::string host_;
    const std::uint16_t port_;
    const std::string serverName_;
    const std::optional<Bytes> additionalTrustAnchor_;

    // Everything below is guarded by lock_, except the constant credential.
    mutable std::mutex lock_;
    QuicConnectionPtr connection_;  // the QUIC connection to the line, from connect() on
    // Decided once: the QUIC connection ready or failed, or close()'s cancellation; connect() waits on it.
    std::shared_ptr<rt::Latch> ready_ = std::make_shared<rt::Latch>();
    const std::string credential_;  // never logged, traced or counted
    State state_ = State::idle;
    std::vector<std::weak_ptr<AppleStream>> streams_;        // TCP and authentication streams
    std::vector<std::shared_ptr<QuicStream>> localStreams_;  // our control and QPACK streams: never closed
    std::map<std::int64_t, rt::Task<void>> incoming_;
    rt::Task<void> accepting_;
    rt::Task<void> watcher_;
    std::shared_ptr<QuicDatagramFlow> datagrams_;
    rt::Task<void> datagramReader_;
    bool supportsUDP_ = false;
    HysteriaServerStreams serverStreams_;  // the HTTP/3 bookkeeping of the server's streams
    HysteriaUDPTable receivers_;
    std::uint16_t packetID_ = 0;
    DatagramCounters datagramCounters_;
    std::vector<WeakStream> businessStreams_;
    std::size_t openingStreams_ = 0;
    std::optional<std::string> closeReason_;
};

using HysteriaSessionPtr = std::shared_ptr<HysteriaSession>;

}  // namespace tovek
