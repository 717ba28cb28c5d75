#include "NativeCore/DNS/SharedDNSConnections.hpp"

#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek {

// One asker's query on a connection.
struct SharedDNSConnections::Pending {
    SplitDNS::Question question;  // the asker's, its ID included
    rt::OneShot<Bytes> answer;
    // The connection ended under the query (rather than answering it): the asker may try once more.
    bool connectionFailed = false;
    // A copy of a query in flight on another connection, sent as the first query of a successor so that the line
    // server and the resolver set up its path before it serves alone: its answer counts, its failure does not.
    bool copy = false;
};

// Everything here is touched on the strand only.
struct SharedDNSConnections::Connection {
    enum class State { opening, open, retired, ended };

    State state = State::opening;
    AppleStreamPtr stream;
    std::exception_ptr failure;  // why it ended
    rt::Signal changed;          // the opening is over
    std::unordered_map<std::uint16_t, std::shared_ptr<Pending>> inFlight;
    // The askers on it: waiting for the opening, or with a query in flight.
    std::size_t load = 0;
    std::uint16_t nextID = 0;
    // Answers read so far: an asker that gives up on a connection that heard nothing since its query retires it.
    std::uint64_t heard = 0;
    std::size_t asked = 0;
    rt::Instant lastTraffic;  // monotonic: the opening, the last query or answer
    Bytes outbox;
    rt::Signal outboxFilled;
    DNSWire::TCPDecoder decoder;

    // Ends it once: the stream cancelled, every query in flight failed with `error` (free to ask again), the
    // askers waiting for the opening and the writer woken.
    void end(std::exception_ptr error) {
        if (state == State::ended) return;
        state = State::ended;
        failure = error;
        if (stream) stream->cancel();
        auto failing = std::move(inFlight);
        inFlight.clear();
        for (auto& [id, pending] : failing) {
            if (pending->copy) continue;
            pending->connectionFailed = true;
            pending->answer.fail(error);
        }
        outbox.clear();
        changed.wakeAll();
        outboxFilled.wakeAll();
    }

    // An ID no query in flight here uses.
    std::uint16_t freeID() {
        for (std::size_t tries = 0; tries <= 0xffff; ++tries) {
            const std::uint16_t id = nextID++;
            if (!inFlight.contains(id)) return id;
        }
        // 65,536 queries in flight on one connection: the engine's DNS limits never come near.
        throw GuardError::server(code::DNS_RESPONSE);
    }
};

namespace {

std::exception_ptr closedError() { return std::make_exception_ptr(rt::CancellationError{}); }

}  // namespace

std::shared_ptr<SharedDNSConnections> SharedDNSConnections::create(const rt::any_io_executor& executor, Open open) {
    return std::shared_ptr<SharedDNSConnections>(new SharedDNSConnections(executor, std::move(open)));
}

SharedDNSConnections::SharedDNSConnections(const rt::any_io_executor& executor, Open open)
    : rt::Actor(executor), open_(std::move(open)) {}

SharedDNSConnections::~SharedDNSConnections() {
    // The connections' signals belong to the strand: they are ended there (the readers and writers then leave).
    if (connections_.empty()) return;
    boost::asio::post(strand(), [connections = std::move(connections_)] {
        for (const ConnectionPtr& connection : connections)
            connection->end(closedError());
    });
}

SharedDNSConnections::Open SharedDNSConnections::throughLine(PhysicalSelectionPtr selection, TunnelProfile::Peer peer,
                                                             std::string resolver, std::uint16_t port,
                                                             VLESSOpener openVLESS) {
    return [selection = std::move(selection), peer = std::move(peer), resolver = std::move(resolver), port,
            openVLESS = std::move(openVLESS)]() -> rt::Awaitable<AppleStreamPtr> {
        auto executor = co_await boost::asio::this_coro::executor;
        AppleStreamPtr stream =
            ProxyPeerStream::make(executor, selection, peer, Destination::domain(resolver, port), false, openVLESS);
        co_await stream->startWith({});
        co_return stream;
    };
}

rt::Awaitable<Bytes> SharedDNSConnections::ask(Bytes query) {
    auto self = shared_from_this();
    co_return co_await onActor(askOnStrand(std::move(query)));
}

rt::Awaitable<Bytes> SharedDNSConnections::askOnStrand(Bytes query) {
    auto self = shared_from_this();
    const SplitDNS::Question question = SplitDNS::question(query, false);
    Bytes framed = DNSWire::query(query);
    for (int attempt = 0;; ++attempt) {
        if (closed_) throw rt::CancellationError{};
        const ConnectionPtr connection = choose();
        auto pending = std::make_shared<Pending>();
        pending->question = question;
        ++connection->load;
        std::optional<std::uint16_t> id;
        std::uint64_t heardAtSend = 0;
        std::exception_ptr error;
        try {
            while (connection->state == Connection::State::opening)
                co_await connection->changed.wait();
            if (connection->state == Connection::State::ended) {
                pending->connectionFailed = true;
                std::rethrow_exception(connection->failure);
            }
            id = connection->freeID();
            if (++connection->asked >= queryBudget && connection->state == Connection::State::open) {
                connection->state = Connection::State::retired;
            }
            connection->lastTraffic = rt::now();
            wire::store16(framed.data() + 2, *id);
            heardAtSend = connection->heard;
            connection->inFlight.emplace(*id, pending);
            connection->outbox.insert(connection->outbox.end(), framed.begin(), framed.end());
            connection->outboxFilled.wakeAll();
            warm(connection, pending, framed);
            Bytes answer = co_await pending->answer.wait();
            --connection->load;
            closeIfDone(connection);
            co_return answer;
        } catch (...) {
            error = std::current_exception();
        }
        --connection->load;
        if (id) {
            const auto found = connection->inFlight.find(*id);
            if (found != connection->inFlight.end() && found->second == pending) connection->inFlight.erase(found);
        }
        if (rt::isCancelled()) {
            // Given up on (its time-out, its flow gone): a connection that has not answered anything since this
            // query went out takes no more.
            if (id && connection->state == Connection::State::open && connection->heard == heardAtSend) {
                connection->state = Connection::State::retired;
            }
            closeIfDone(connection);
            throw rt::CancellationError{};
        }
        closeIfDone(connection);
        if (!pending->connectionFailed || attempt > 0 || closed_) std::rethrow_exception(error);
    }
}

void SharedDNSConnections::warm(const ConnectionPtr& serving, const std::shared_ptr<Pending>& pending, Bytes framed) {
    for (const ConnectionPtr& successor : connections_) {
        if (successor == serving || successor->state != Connection::State::open || successor->asked != 0) continue;
        auto copy = std::make_shared<Pending>(*pending);
        copy->copy = true;
        const std::uint16_t id = successor->freeID();
        ++successor->asked;
        successor->lastTraffic = rt::now();
        wire::store16(framed.data() + 2, id);
        successor->inFlight.emplace(id, std::move(copy));
        successor->outbox.insert(successor->outbox.end(), framed.begin(), framed.end());
        successor->outboxFilled.wakeAll();
        return;
    }
}

SharedDNSConnections::ConnectionPtr SharedDNSConnections::choose() {
    const rt::Instant now = rt::now();
    for (const ConnectionPtr& connection : std::vector<ConnectionPtr>(connections_)) {
        if (connection->state == Connection::State::open && now - connection->lastTraffic > idleLimit) {
            connection->state = Connection::State::retired;
            closeIfDone(connection);
        }
    }
    // Open connections first: one still being opened makes its askers wait for the handshake.
    ConnectionPtr open;
    ConnectionPtr opening;
    std::size_t live = 0;
    std::size_t fresh = 0;  // live and short of renewAt
    for (const ConnectionPtr& connection : connections_) {
        ConnectionPtr* slot = connection->state == Connection::State::open      ? &open
                              : connection->state == Connection::State::opening ? &opening
                                                                                : nullptr;
        if (!slot) continue;
        ++live;
        if (connection->asked < renewAt) ++fresh;
        if (!*slot || connection->load < (*slot)->load) *slot = connection;
    }
    if (open && open->load < spreadAt) {
        // Its successor is opened while it still serves, so no query waits for the handshake at the hand-over.
        if (open->asked >= renewAt && fresh == 0 && live < connectionLimit) openConnection();
        return open;
    }
    if (opening && opening->load < spreadAt) return opening;
    if (live < connectionLimit) return openConnection();
    if (!open) return opening;
    return opening && opening->load < open->load ? opening : open;
}

SharedDNSConnections::ConnectionPtr SharedDNSConnections::openConnection() {
    auto connection = std::make_shared<Connection>();
    const Bytes start = crypto::randomBytes(2);
    connection->nextID = wire::load16(start.data());
    connections_.push_back(connection);
    ++opened_;
    rt::detach(strand(), opening(weak_from_this(), connection, open_));
    return connection;
}

rt::Awaitable<void> SharedDNSConnections::opening(std::weak_ptr<SharedDNSConnections> weak, ConnectionPtr connection,
                                                  Open open) {
    AppleStreamPtr stream;
    std::exception_ptr error;
    try {
        stream = co_await open();
    } catch (...) {
        error = std::current_exception();
    }
    auto self = weak.lock();
    if (!self || connection->state != Connection::State::opening) {
        if (stream) stream->cancel();
        co_return;
    }
    if (error) {
        self->fail(connection, error);
        co_return;
    }
    connection->stream = std::move(stream);
    connection->state = Connection::State::open;
    connection->lastTraffic = rt::now();
    connection->changed.wakeAll();
    rt::detach(self->strand(), reading(weak, connection));
    rt::detach(self->strand(), writing(weak, connection));
}

rt::Awaitable<void> SharedDNSConnections::reading(std::weak_ptr<SharedDNSConnections> weak, ConnectionPtr connection) {
    const AppleStreamPtr stream = connection->stream;
    std::exception_ptr error;
    try {
        for (;;) {
            StreamChunk chunk = co_await stream->receive(readChunk);
            auto self = weak.lock();
            if (!self || connection->state == Connection::State::ended) co_return;
            for (Bytes& message : connection->decoder.append(chunk.bytes))
                self->received(connection, std::move(message));
            if (chunk.ended) {
                // The peer closed: an idle connection's ordinary end, or the queries still in flight are lost.
                self->fail(connection, std::make_exception_ptr(GuardError::server(code::DNS_RESPONSE)));
                co_return;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (auto self = weak.lock()) self->fail(connection, error);
}

rt::Awaitable<void> SharedDNSConnections::writing(std::weak_ptr<SharedDNSConnections> weak, ConnectionPtr connection) {
    const AppleStreamPtr stream = connection->stream;
    std::exception_ptr error;
    try {
        for (;;) {
            if (connection->state == Connection::State::ended) co_return;
            if (connection->outbox.empty()) {
                co_await connection->outboxFilled.wait();
                continue;
            }
            // The askers' frames since the last write, in one write.
            Bytes batch;
            batch.swap(connection->outbox);
            co_await stream->send(std::move(batch), false);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (auto self = weak.lock()) self->fail(connection, error);
}

void SharedDNSConnections::received(const ConnectionPtr& connection, Bytes message) {
    ++connection->heard;
    connection->lastTraffic = rt::now();
    const auto found = connection->inFlight.find(wire::load16(message.data()));
    if (found == connection->inFlight.end()) {
        return;  // a late answer to a query whose asker gave up
    }
    const std::shared_ptr<Pending> pending = found->second;
    connection->inFlight.erase(found);
    wire::store16(message.data(), pending->question.id);
    try {
        if (!(SplitDNS::question(message, true) == pending->question)) throw GuardError::invalidProfile();
    } catch (...) {
        if (!pending->copy) pending->answer.fail(std::current_exception());
        return;
    }
    pending->answer.resume(std::move(message));
}

void SharedDNSConnections::fail(const ConnectionPtr& connection, std::exception_ptr error) {
    connection->end(std::move(error));
    forget(connection);
}

void SharedDNSConnections::forget(const ConnectionPtr& connection) { std::erase(connections_, connection); }

void SharedDNSConnections::closeIfDone(const ConnectionPtr& connection) {
    if (connection->state == Connection::State::retired && connection->load == 0) {
        fail(connection, closedError());
    }
}

void SharedDNSConnections::close() {
    boost::asio::post(strand(), [self = shared_from_this()] { self->closeOnStrand(); });
}

void SharedDNSConnections::closeOnStrand() {
    closed_ = true;
    auto connections = std::move(connections_);
    connections_.clear();
    for (const ConnectionPtr& connection : connections)
        connection->end(closedError());
}

void SharedDNSConnections::pathChanged() {
    boost::asio::post(strand(), [self = shared_from_this()] {
        auto connections = std::move(self->connections_);
        self->connections_.clear();
        const auto gone = std::make_exception_ptr(GuardError::server(code::DNS_RESPONSE));
        for (const ConnectionPtr& connection : connections)
            connection->end(gone);
    });
}

rt::Awaitable<std::uint64_t> SharedDNSConnections::openedConnections() {
    auto self = shared_from_this();
    auto body = [self]() -> rt::Awaitable<std::uint64_t> { co_return self->opened_; };
    co_return co_await onActor(std::move(body));
}

}  // namespace tovek
