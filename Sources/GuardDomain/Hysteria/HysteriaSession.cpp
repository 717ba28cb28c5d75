/*
 * Carries one QUIC connection from set-up through HTTP/3 authentication to its use by TCP streams
 * and UDP flows, and tears it down again. connect() has to finish before openTCP(), registerUDP()
 * or sendUDP() accept work. The coroutines share one pattern: copy what is needed under lock_,
 * wait without it, then look at the state again, because close() may have run during the wait. The
 * background tasks hold the session weakly and lock it after a wait, so a waiting task does not
 * keep it alive. close() moves the shared members out under lock_ and cancels them after releasing
 * it.
 */
#include "GuardDomain/Hysteria/HysteriaSession.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/strand.hpp>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"

namespace tovek {

namespace {

using platform::quic::QuicConnection;
using platform::quic::QuicOptions;

constexpr std::size_t readChunk = 16384;
constexpr std::uint64_t streamCreationError = 0x0103;  // H3_STREAM_CREATION_ERROR

// Passed to rt::withTimeout as the source of its error. In connect() the error reaches the caller;
// in confirmReuse() it is swallowed and becomes false.
GuardError connectTimedOut() { return GuardError::server(code::HY2_CONNECT_TIMEOUT); }

// Checks length and bytes, not the structure of the labels: 253 bytes pass, 254 do not. A space
// (0x20) and DEL (0x7f) fall just outside the range. Bytes from 0x80 up fail whether char is
// signed (negative) or unsigned (above 0x7e).
bool isServerName(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Rethrowing is how the type behind an exception_ptr is found. Anything but a GuardError, a
// cancellation for example, gives an empty view, which matches none of the codes compared here.
// Callers keep the exception alive while they use the view.
std::string_view serverCodeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const GuardError& guard) {
        return guard.serverCode();
    } catch (...) {
        return {};
    }
}

// Separates protocol violations from ordinary failures by prefix: "H3_AUTH_FRAME" counts,
// "STREAM_READ" does not. readIncoming() closes the session just for such codes, and connect()
// reports them unchanged.
bool isProtocolCode(std::string_view code) { return code.starts_with("H3_") || code.starts_with("QPACK_"); }

// The reassembly clock: wall-clock seconds, as the reassembler's lifetimes are counted.
double wallClockNow() {
    // A double keeps the fraction: 1500 ms after the epoch gives 1.5.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- construction ----

HysteriaSession::HysteriaSession(Checked, const rt::any_io_executor& executor, PhysicalSelectionPtr selection,
                                 std::string host, std::uint16_t port, std::string serverName, std::string credential,
                                 std::optional<Bytes> additionalTrustAnchor)
    : executor_(executor),
      selection_(std::move(selection)),
      host_(std::move(host)),
      port_(port),
      serverName_(std::move(serverName)),
      additionalTrustAnchor_(std::move(additionalTrustAnchor)),
      credential_(std::move(credential)) {}

std::shared_ptr<HysteriaSession> HysteriaSession::create(const rt::any_io_executor& executor,
                                                         PhysicalSelectionPtr selection, std::string host,
                                                         std::uint16_t port, std::string serverName,
                                                         std::string credential,
                                                         std::optional<Bytes> additionalTrustAnchor) {
    // The checks run before any argument is moved and stop at the first failure. A credential of
    // exactly 4096 bytes still passes.
    bool usable = !host.empty() && port != 0 && isServerName(serverName) && !credential.empty() &&
                  credential.size() <= maximumCredential && HysteriaAuth::isValidFieldValue(credential);
    // An absent anchor is acceptable; a present one is parsed only when the cheaper checks have
    // passed.
    if (usable && additionalTrustAnchor) {
        usable = platform::quic::isUsableTrustAnchor(*additionalTrustAnchor);
    }
    if (!usable) {
        throw GuardError::invalidProfile();
    }
    // Shared ownership is required, not a convenience: the coroutines call shared_from_this() and
    // the background tasks take weak_from_this().
    return std::make_shared<HysteriaSession>(Checked{}, executor, std::move(selection), std::move(host), port,
                                             std::move(serverName), std::move(credential),
                                             std::move(additionalTrustAnchor));
}

// Takes no lock: once the last shared_ptr is gone, lock() on a task's weak pointer fails, so no
// task can reach these members any more.
HysteriaSession::~HysteriaSession() {
    // Nothing is closed here; the tasks that watch the connection only hold the session weakly and
    // are let go, so the connection is released with the last reference to it.
    watcher_.cancel();
    accepting_.cancel();
    datagramReader_.cancel();
    for (auto& [id, task] : incoming_) {
        task.cancel();
    }
}

// ---- state ----

bool HysteriaSession::isAuthenticated() const noexcept {
    std::lock_guard guard(lock_);
    return state_ == State::authenticated;
}

// connectBody() sets datagrams_ only after state_ is authenticated, so for a short time
// isAuthenticated() can be true while this is still false.
bool HysteriaSession::supportsDatagrams() const {
    std::lock_guard guard(lock_);
    return state_ == State::authenticated && supportsUDP_ && datagrams_ != nullptr;
}

HysteriaSession::DatagramCounters HysteriaSession::datagramCounters() const {
    std::lock_guard guard(lock_);
    DatagramCounters counters = datagramCounters_;
    // The drop count is kept by the connection and filled into the returned copy. close() leaves
    // connection_ set, so the count can still be read afterwards.
    if (connection_ != nullptr) counters.dropped = connection_->droppedDatagrams();
    return counters;
}

std::optional<std::string> HysteriaSession::closeReason() const {
    std::lock_guard guard(lock_);
    return closeReason_;
}

// Call with lock_ held; the mutex is not recursive, so this cannot take it itself. A stream that
// is done but still referenced stays in streams_, where close() can reach it, and leaves
// businessStreams_, so it no longer counts as a user.
void HysteriaSession::pruneStreams() {
    std::erase_if(streams_, [](const std::weak_ptr<AppleStream>& stream) { return stream.expired(); });
    std::erase_if(businessStreams_, [](const WeakStream& holder) {
        auto stream = holder.stream.lock();
        return !stream || stream->isDone();
    });
}

bool HysteriaSession::hasBusinessUsers() {
    std::lock_guard guard(lock_);
    pruneStreams();
    // openingStreams_ covers the time before openTCP() has recorded its stream. Authentication
    // streams are not counted, as they go into streams_ alone.
    return openingStreams_ > 0 || !businessStreams_.empty() || receivers_.size() > 0;
}

// When this returns false, `change` has not run, so a task it would have moved from is still with
// the caller, who must cancel it. `change` runs under lock_ and must not call a member that locks.
template <class Change>
bool HysteriaSession::unlessClosed(Change&& change) {
    std::lock_guard guard(lock_);
    if (state_ == State::closed) {
        return false;
    }
    change();
    return true;
}

void HysteriaSession::expectState(State expected) const {
    std::lock_guard guard(lock_);
    if (state_ != expected) {
        throw rt::CancellationError{};  // close() ran meanwhile
    }
}

// ---- connect ----

rt::Awaitable<void> HysteriaSession::connect() {
    auto self = shared_from_this();  // the session outlives the call
    QuicConnectionPtr connection;
    {
        // The idle check, the step to connecting and the storing of connection_ share one lock
        // section. Two simultaneous calls therefore cannot both pass, and a close() from another
        // thread either comes before the connection exists or finds it to close.
        std::lock_guard guard(lock_);
        if (state_ != State::idle) {
            throw GuardError::server(code::HY2_SESSION_STATE);  // a stray second call leaves the session alone
        }
        state_ = State::connecting;
        QuicOptions options;
        options.host = host_;
        options.port = port_;
        options.serverName = serverName_;
        options.alpn = {"h3"};
        options.extraTrustAnchor = additionalTrustAnchor_;
        // Chosen now, not at construction: a selection made meanwhile applies.
        auto parameters = selection_->parameters(ConnectionParameters::udp(), host_);
        if (parameters.requiredInterface) {
            options.interfaceName = parameters.requiredInterface->name;
            options.interfaceIndex = parameters.requiredInterface->index;
        }
        options.datagrams = true;
        // The 15 s below decides a slow handshake; the layer's own deadline must not come first.
        options.handshakeTimeout = std::chrono::seconds(30);
        // The connection's strand sits on a strand of its own, as it did when the session was an actor:
        // on the bare executor the loopback download of the throughput bench measured lower.
        rt::any_io_executor connectionExecutor = rt::makeStrand(executor_);
        connection = QuicConnection::create(connectionExecutor, std::move(options));
        connection_ = connection;
    }
    // Started before the connection, so that it is already in place when the handshake begins. It
    // gets ready_ as its own reference and can settle the latch even if the session is gone.
    auto watcher = rt::spawnIsolated(executor_, watchConnection(weak_from_this(), connection, ready_));
    {
        std::lock_guard guard(lock_);
        // Stored without unlessClosed(), unlike the other tasks: close() does not cancel the
        // watcher, which ends by itself once the connection has closed.
        watcher_ = std::move(watcher);
    }
    connection->start();

    std::exception_ptr failure;
    try {
        co_await connectBody(connection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    close();
    // A session the server's HTTP/3 violation closed reports that violation, not the read it broke.
    auto reason = closeReason();
    // For example, if violation() stored a reason and the authentication then failed with a
    // cancellation, the stored reason is thrown. A failure that already carries "H3_AUTH_FRAME" is
    // kept as it is.
    if (reason && !isProtocolCode(serverCodeOf(failure))) {
        throw GuardError::server(*reason);
    }
    std::rethrow_exception(failure);
}

rt::Awaitable<void> HysteriaSession::connectBody(QuicConnectionPtr connection) {
    // The latch is settled by watchConnection() or by close(). This wait and the one for the
    // answer have separate limits: a connection ready after 14 s still leaves the server a full 15
    // s to answer.
    co_await rt::withTimeout(connectTimeout, ready_->wait(), connectTimedOut);
    expectState(State::connecting);

    co_await openControlStreams(connection);
    auto accepting = rt::spawnIsolated(executor_, acceptIncoming(weak_from_this(), connection));
    // If close() has already emptied accepting_, storing the task now would leave it running with
    // no close() to cancel it.
    if (!unlessClosed([&] { accepting_ = std::move(accepting); })) {
        accepting.cancel();
        throw rt::CancellationError{};
    }

    // Bounded as the readiness is: a server that completes QUIC but never answers must not hang us.
    auto response = co_await rt::withTimeout(connectTimeout, authenticateOnce(connection), connectTimedOut);
    {
        std::lock_guard guard(lock_);
        // Check and change happen under one lock, otherwise a close() during the exchange could be
        // overwritten and a closed session would turn authenticated.
        if (state_ != State::connecting) {
            throw rt::CancellationError{};
        }
        supportsUDP_ = response.udpEnabled;
        state_ = State::authenticated;
    }
    if (response.udpEnabled && connection->datagramsSupported()) {
        auto flow = std::make_shared<QuicDatagramFlow>(connection);
        // Until datagrams_ is set, close() cannot see this flow. The state is therefore checked
        // again after the start, and the flow is cancelled here if the session has closed.
        co_await flow->start();
        // A unique_lock, because the guard must be released early: before flow->cancel() on one
        // path and before the reader task is spawned on the other.
        std::unique_lock guard(lock_);
        if (state_ != State::authenticated) {
            guard.unlock();
            flow->cancel();
            throw rt::CancellationError{};
        }
        datagrams_ = flow;
        datagramCounters_.streamID.reset();  // QUIC datagrams belong to no stream
        datagramCounters_.maximumSize = flow->maximumDatagramSize();
        guard.unlock();
        auto reader = rt::spawnIsolated(executor_, readDatagrams(weak_from_this(), flow));
        if (!unlessClosed([&] { datagramReader_ = std::move(reader); })) {
            reader.cancel();  // close() ran meanwhile and finished the flow
        }
    }
    // A server that allows UDP but did not negotiate datagrams keeps TCP: supportsDatagrams is false.
}

// Opens the three unidirectional streams of an HTTP/3 client one after another: control, QPACK
// encoder, QPACK decoder. HTTP/3 treats the closing of any of them as a connection error, hence
// the strong references in localStreams_.
rt::Awaitable<void> HysteriaSession::openControlStreams(QuicConnectionPtr connection) {
    const Bytes prefaces[] = {HTTP3::controlStreamPreface(HTTP3::randomGreaseValue()), HTTP3::encoderStreamPreface(),
                              HTTP3::decoderStreamPreface()};
    for (const Bytes& preface : prefaces) {
        auto stream = QuicStream::open(connection, QuicStream::Kind::outgoingUnidirectional);
        {
            // The stream is recorded before it starts, so a close() during the waits below can
            // cancel it. After close() nothing would, so the opening stops.
            std::lock_guard guard(lock_);
            if (state_ == State::closed) {
                throw rt::CancellationError{};
            }
            localStreams_.push_back(stream);
        }
        co_await stream->start();
        co_await stream->send(preface, false);  // these streams stay open for the connection's life
    }
}

// Does two jobs in turn: settles the latch connect() waits on, then waits for the connection's end
// and closes the session. A failed handshake goes through the second wait too; connect() ends it
// by closing the connection.
rt::Awaitable<void> HysteriaSession::watchConnection(std::weak_ptr<HysteriaSession> session,
                                                     QuicConnectionPtr connection, std::shared_ptr<rt::Latch> ready) {
    std::exception_ptr failure;
    try {
        co_await quicReady(connection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ready->fail(failure);
    } else {
        ready->open();
    }
    co_await connection->waitClosed();
    if (auto strong = session.lock()) {
        strong->close();
    }
}

// ---- authentication ----

rt::Awaitable<HysteriaAuth::Response> HysteriaSession::authenticate(AppleStream& stream, std::string_view credential) {
    // The frame is handed over, not copied: no second buffer with the credential stays behind here.
    co_await stream.send(HysteriaAuth::requestFrame(credential, HysteriaAuth::randomPadding()), true);
    HysteriaAuth::ResponseReader reader;
    while (true) {
        StreamChunk chunk;
        bool reset = false;
        try {
            chunk = co_await stream.receive(readChunk);
        } catch (const GuardError& error) {
            // Only a read failure is taken as the end of the answer and left to the reader to
            // judge; other errors, such as a cancellation, go straight to the caller.
            if (error.serverCode() != "STREAM_READ") {
                throw;
            }
            reset = true;
        }
        // The loop has no exit of its own after finish(); it depends on finish() throwing the
        // fitting authentication code.
        if (reset) {
            reader.finish(true);
        }
        // Parsed before chunk.ended is looked at: the whole answer and the FIN may arrive in one
        // chunk, and checking the end first would discard a valid response.
        if (auto response = reader.append(chunk.bytes)) {
            co_return *response;  // the body, if any, is never waited for
        }
        if (chunk.ended) {
            reader.finish(false);
        }
    }
}

// Runs one authentication on a new request stream, for connect() and for confirmReuse(). It
// changes neither state_ nor supportsUDP_; applying the response is left to the caller.
rt::Awaitable<HysteriaAuth::Response> HysteriaSession::authenticateOnce(QuicConnectionPtr connection) {
    auto stream = QuicStream::open(connection, QuicStream::Kind::bidirectional);
    {
        // Refuses only a closed session, since this runs both while connecting and when
        // authenticated. Recording the stream before its start lets close() interrupt the
        // exchange.
        std::lock_guard guard(lock_);
        if (state_ == State::closed) {
            throw rt::CancellationError{};
        }
        streams_.push_back(stream);
    }
    std::exception_ptr failure;
    HysteriaAuth::Response response;
    try {
        co_await stream->start();
        response = co_await authenticate(*stream, credential_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        std::rethrow_exception(failure);
    }
    co_return response;  // releasing the stream stops reading it; its FIN is already sent
}

rt::Awaitable<bool> HysteriaSession::confirmReuse() {
    auto self = shared_from_this();  // the session outlives the call
    QuicConnectionPtr connection;
    {
        std::lock_guard guard(lock_);
        // After a GOAWAY the server processes no new requests.
        if (state_ != State::authenticated || serverStreams_.goawayID()) {
            co_return false;
        }
        connection = connection_;
    }
    bool confirmed = false;
    try {
        // The response is dropped: getting one is the proof, and its UDP setting does not replace
        // the one from connect(). A timeout, a refusal and a cancellation of the caller all end as
        // false.
        co_await rt::withTimeout(reuseTimeout, authenticateOnce(connection), connectTimedOut);
        confirmed = true;
    } catch (...) {
    }
    co_return confirmed;
}

// ---- TCP ----

rt::Awaitable<AppleStreamPtr> HysteriaSession::openTCP(std::string destination) {
    auto self = shared_from_this();  // the session outlives the call
    QuicConnectionPtr connection;
    {
        std::lock_guard guard(lock_);
        if (state_ != State::authenticated) {
            throw GuardError::server(code::HY2_NOT_AUTHENTICATED);
        }
        connection = connection_;
        // Raised in the same lock section as the state check, so hasBusinessUsers() sees the
        // opening from its first moment.
        openingStreams_ += 1;
    }
    // Lowers the count on every way out, exceptions included. It is declared after `self` and so
    // destroyed before it, while the session still exists. On success the stream is in
    // businessStreams_ by then, which leaves no gap between the two.
    struct Opening {
        HysteriaSession& session;
        ~Opening() {
            std::lock_guard guard(session.lock_);
            session.openingStreams_ -= 1;
        }
    } opening{*this};

    // Built before the stream is opened, so an exception here leaves no stream behind.
    Bytes request = HysteriaWire::tcpRequest(destination);
    auto stream = std::make_shared<HysteriaTCPStream>(QuicStream::open(connection, QuicStream::Kind::bidirectional));
    {
        // The stream goes into both lists: streams_ lets close() cancel it, and businessStreams_
        // keeps the concrete type whose isDone() can be asked. The state is not checked here but
        // after the request is sent.
        std::lock_guard guard(lock_);
        pruneStreams();
        streams_.push_back(stream);
        businessStreams_.push_back(WeakStream{stream});
    }
    std::exception_ptr failure;
    try {
        co_await stream->start();
        // Sent without a FIN, as the relayed bytes follow on the same stream. The server's answer
        // is not awaited here; the returned stream reads it.
        co_await stream->send(std::move(request), false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        // Only this code is translated; "STREAM_CONNECT_TIMEOUT", for instance, reaches the caller
        // unchanged.
        if (serverCodeOf(failure) == "STREAM_CONNECT_FAILED") {
            throw GuardError::server(code::QUIC_STREAM_FAILED);
        }
        std::rethrow_exception(failure);
    }
    // Needed even though close() cancels streams: it may have emptied streams_ before this one was
    // added, and then nobody else would cancel it.
    if (!isAuthenticated()) {  // close() ran meanwhile
        stream->cancel();
        throw GuardError::server(code::HY2_NOT_AUTHENTICATED);
    }
    co_return stream;
}

// ---- UDP ----

void HysteriaSession::registerUDP(std::uint32_t id, std::string destination, HysteriaUDPTable::Deliver receive) {
    std::lock_guard guard(lock_);
    if (state_ != State::authenticated || !supportsUDP_ || !datagrams_) {
        throw GuardError::server(code::HY2_UDP_UNAVAILABLE);
    }
    // The destination is kept with the receiver because sendUDP() is given just the id.
    receivers_.add(id, std::move(destination), std::move(receive));
}

// A message that readDatagrams() has already taken from the table may still be delivered after
// this returns, since delivery happens outside the lock.
void HysteriaSession::unregisterUDP(std::uint32_t id) noexcept {
    std::lock_guard guard(lock_);
    receivers_.remove(id);
}

rt::Awaitable<void> HysteriaSession::sendUDP(std::uint32_t id, Bytes payload) {
    auto self = shared_from_this();  // the session outlives the call
    std::shared_ptr<QuicDatagramFlow> flow;
    std::string destination;
    std::uint16_t packet = 0;
    {
        std::lock_guard guard(lock_);
        // The pointer leads into the table, which another thread may change once the lock is
        // released. The destination is therefore copied.
        const Receiver* receiver = receivers_.find(id);
        if (state_ != State::authenticated || !datagrams_ || receiver == nullptr) {
            throw GuardError::server(code::HY2_UDP_CLOSED);
        }
        destination = receiver->destination;
        // One counter serves all flows of the session. The first packet gets 1, and after 65535
        // the cast wraps it to 0.
        packetID_ = static_cast<std::uint16_t>(packetID_ + 1);  // consumed even when fragmenting fails
        packet = packetID_;
        flow = datagrams_;
    }
    auto pieces = HysteriaWire::fragments(id, packet, destination, payload, fragmentSizeLimit);
    for (Bytes& piece : pieces) {
        // A cancelled caller stops here or in the wait below; the shared flow is left as it is.
        co_await rt::checkCancellation();
        co_await flow->sendMessage(std::move(piece));
        std::lock_guard guard(lock_);
        // Counts fragments, not payloads: a payload cut into three adds 3, and a caller cancelled
        // after the first leaves 1. The guard ends with the loop body, so it is never held across
        // the next wait.
        datagramCounters_.sent += 1;
    }
}

rt::Awaitable<void> HysteriaSession::readDatagrams(std::weak_ptr<HysteriaSession> session,
                                                   std::shared_ptr<QuicDatagramFlow> flow) {
    while (true) {
        Bytes message;
        bool failed = false;
        try {
            message = co_await flow->receiveMessage();
        } catch (...) {
            failed = true;
        }
        // Locked only after the wait and released at the end of each round, so a quiet flow does
        // not keep the session alive.
        auto strong = session.lock();
        // Comes before the failure check: a cancelled reader just ends, while a flow that failed
        // by itself closes the session.
        if (!strong || rt::isCancelled()) {
            co_return;
        }
        if (failed) {
            strong->close();  // idempotent: a session closed already stays as it is
            co_return;
        }
        std::optional<HysteriaUDPTable::Delivery> delivery;
        {
            std::lock_guard guard(strong->lock_);
            if (strong->state_ == State::closed) {
                co_return;
            }
            // The table and the counters change together under the lock. An empty result means
            // there is nothing to hand over for this message.
            delivery = strong->receivers_.accept(message, wallClockNow(), strong->datagramCounters_);
        }
        if (delivery) {
            try {
                // Runs on this task, so a slow receiver holds back the messages of the other flows
                // too.
                delivery->deliver(std::move(delivery->payload));
            } catch (...) {
                // A receiver's failure is its own; the other flows keep receiving.
            }
        }
    }
}

// ---- the server's unidirectional streams ----

rt::Awaitable<void> HysteriaSession::acceptIncoming(std::weak_ptr<HysteriaSession> session,
                                                    QuicConnectionPtr connection) {
    while (true) {
        std::int64_t id = -1;
        try {
            id = co_await connection->acceptUnidirectionalStream();
        } catch (...) {
            co_return;  // the connection ended; its watcher closes the session
        }
        auto strong = session.lock();
        if (!strong) {
            co_return;
        }
        auto reader = rt::spawnIsolated(strong->executor_, readIncoming(session, connection, id));
        // If close() emptied incoming_ while the reader was being spawned, the reader is cancelled
        // here, as close() will not see it.
        if (!strong->unlessClosed([&] { strong->incoming_[id] = std::move(reader); })) {
            reader.cancel();
            co_return;
        }
    }
}

// Feeds one server stream into the shared HTTP/3 bookkeeping. A protocol error closes the whole
// session; an unwanted stream or another failure ends just this reader.
rt::Awaitable<void> HysteriaSession::readIncoming(std::weak_ptr<HysteriaSession> session, QuicConnectionPtr connection,
                                                  std::int64_t id) {
    auto stream = QuicStream::incoming(connection, id);
    std::string code;
    try {
        co_await stream->start();
        while (true) {
            StreamChunk chunk;
            bool reset = false;
            try {
                chunk = co_await stream->receive(readChunk);
            } catch (const GuardError& error) {
                if (error.serverCode() != "STREAM_READ") {
                    throw;
                }
                reset = true;  // by the peer, or the connection ended
            }
            auto strong = session.lock();
            // Checked before feeding: when the connection itself ends, the reads fail as well, and
            // passing that on as the end of a stream could make it look like a violation by the
            // server.
            if (!strong || rt::isCancelled() || connection->isClosed()) {
                co_return;
            }
            HysteriaServerStreams::Action action;
            {
                std::lock_guard guard(strong->lock_);
                // A reset is passed on as an end. If this throws, the guard is released during
                // unwinding, so violation() can take the lock again.
                action = strong->serverStreams_.feed(id, chunk.bytes, reset || chunk.ended);
            }
            if (action == HysteriaServerStreams::Action::stopReading) {
                // Turns away this one stream with an error code; the connection and the session go
                // on.
                connection->shutdownStream(id, streamCreationError);
                co_return;
            }
        }
    } catch (const GuardError& error) {
        // Copied into a string, because the code is needed after the handler, when the exception
        // may be gone.
        code = std::string(error.serverCode());
    } catch (...) {
        co_return;  // cancelled: the session is closing or gone
    }
    if (!isProtocolCode(code)) {
        co_return;
    }
    if (auto strong = session.lock()) {
        strong->violation(code);
    }
}

void HysteriaSession::violation(const std::string& code) noexcept {
    {
        std::lock_guard guard(lock_);
        if (state_ == State::closed) {
            return;
        }
        // Stored before close(), which derives the application error code from it. If another
        // thread's close() gets in between the two steps, it finds the reason already set.
        closeReason_ = code;
    }
    close();
}

// ---- close ----

void HysteriaSession::close() noexcept {
    // These locals receive the session's members under the lock, so cancelling and releasing them
    // happens outside it, where their code may call back into the session.
    std::shared_ptr<QuicDatagramFlow> flow;
    rt::Task<void> reader;
    rt::Task<void> accepting;
    std::vector<std::weak_ptr<AppleStream>> streams;
    std::vector<std::shared_ptr<QuicStream>> localStreams;
    std::map<std::int64_t, rt::Task<void>> incoming;
    QuicConnectionPtr connection;
    std::uint64_t applicationCode = HTTP3::noError;
    std::string reason;
    {
        std::lock_guard guard(lock_);
        if (state_ == State::closed) {
            return;
        }
        state_ = State::closed;
        reader = std::exchange(datagramReader_, {});
        flow = std::exchange(datagrams_, nullptr);
        streams.swap(streams_);
        localStreams.swap(localStreams_);
        incoming.swap(incoming_);
        accepting = std::exchange(accepting_, {});
        receivers_.clear();  // registered flows learn it from their next sendUDP
        // Copied, not moved out: datagramCounters() still reads connection_ after closing.
        connection = connection_;
        if (closeReason_) {
            // A reason without a known number closes with the no-error code, but its text is still
            // sent.
            applicationCode = HTTP3::errorNumber(*closeReason_).value_or(applicationCode);
            reason = *closeReason_;
        }
    }
    auto cancelled = std::make_exception_ptr(rt::CancellationError{});
    // Wakes a connect() that is still waiting for readiness; it then fails with this cancellation.
    ready_->fail(cancelled);
    // The reader may be the very task running close(), after its flow failed. That is fine, as
    // cancel() does not wait for it and it returns right afterwards.
    reader.cancel();
    // cancel() answers a pending start with a cancellation itself.
    if (flow) {
        flow->cancel();
    }
    for (auto& weak : streams) {
        if (auto stream = weak.lock()) {
            stream->cancel();
        }
    }
    for (auto& stream : localStreams) {
        stream->cancel();
    }
    for (auto& [id, task] : incoming) {
        task.cancel();
    }
    accepting.cancel();
    // Closed last, after the streams have been cancelled one by one. There is no connection if the
    // session is closed while idle; a later connect() is then refused, since the state is no
    // longer idle.
    if (connection) {
        connection->close(applicationCode, std::move(reason));
    }
}

}  // namespace tovek
