/*
 * Carries byte streams and datagrams over non-blocking sockets, plain or under TLS. A transfer is
 * a function that tries once and returns a Step: done, ended, failed, or the direction it must
 * wait for; drive waits and calls it again until it settles. Receives and sends run through
 * onActor, take a turn at the gate of their direction, wait until the connection is ready and only
 * then drive their transfer. A turn lasts for the whole operation, so two sends cannot mix their
 * bytes, and a receive waiting for data does not hold up the write gate. TLS adds a handshake
 * after the dial and replaces the read, write and end steps.
 */
#include "GuardDomain/Stream/SocketStreams.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Errors/DarwinErrno.hpp"

namespace tovek {
namespace {

// Some steps carry no cause, such as an ended one or a datagram too long for the block; the error
// then has the code alone.
GuardError failure(std::string_view code, const std::optional<PlatformCause>& cause) {
    return cause ? GuardError::server(code, *cause) : GuardError::server(code);
}

StreamChunk endedChunk() {
    StreamChunk chunk;
    chunk.ended = true;
    return chunk;
}

}  // namespace

// ---- DescriptorConnection ----

DescriptorConnection::DescriptorConnection(const rt::any_io_executor& executor)
    : StreamBase(executor), descriptor_(rt::any_io_executor(strand())) {}

// Allocated at a thread's first read and left uninitialised, so only the bytes a read reports may
// be looked at.
std::uint8_t* DescriptorConnection::lentReadBlock() {
    // One per thread: a read fills it and copies out before it returns, never across a suspension.
    thread_local std::unique_ptr<std::uint8_t[]> block = std::make_unique_for_overwrite<std::uint8_t[]>(lentBlockSize);
    return block.get();
}

// The number is translated because the systems count errors differently: ECONNRESET is 104 on
// Linux and 54 on Darwin. Callers pass the raw errno and must not translate it first.
DescriptorConnection::Step DescriptorConnection::failedStep(int linuxErrno) {
    Step step;
    step.state = Step::State::failed;
    step.cause = PlatformCause{PlatformCause::Domain::posix, platform::darwinErrno(linuxErrno)};
    return step;
}

// One read without blocking. The size must be at least 1: recv returns 0 for an empty buffer as
// well, which would be taken for the end of the stream. The receive that calls this refuses a
// maximum of 0.
DescriptorConnection::Step DescriptorConnection::readSome(std::uint8_t* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd(), data, size, 0);
        if (n > 0) {
            return {.state = Step::State::done, .bytes = static_cast<std::size_t>(n)};
        }
        if (n == 0) {
            return {.state = Step::State::ended};
        }
        // A signal broke in before anything was read; trying again loses nothing.
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {.state = Step::State::wantRead};
        }
        return failedStep(errno);
    }
}

// May take fewer bytes than offered; the count in the Step tells the caller where to go on.
DescriptorConnection::Step DescriptorConnection::writeSome(const std::uint8_t* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as a failed step;
        // without it SIGPIPE would by default end the process.
        ssize_t n = ::send(fd(), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return {.state = Step::State::done, .bytes = static_cast<std::size_t>(n)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {.state = Step::State::wantWrite};
        }
        return failedStep(errno);
    }
}

// Closes the writing half only: the peer sees the end after the bytes already sent, and reading
// here goes on. The empty Step returned stands for success.
DescriptorConnection::Step DescriptorConnection::writeEnd() {
    if (::shutdown(fd(), SHUT_WR) != 0) {
        return failedStep(errno);
    }
    return {};
}

// Closing also aborts waits pending on the descriptor; waitFor turns such an abort into the code
// of the operation that was waiting. An error of the close itself has nowhere to go from a
// noexcept method and is dropped.
void DescriptorConnection::closeConnection() noexcept {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

// Waits until the socket is ready in the direction a step asked for. The deadline is a point in
// time, not a length, so repeated waits do not extend it: with 500 ms given and 300 ms used by the
// first wait, the second gets 200 ms. Its expiry is reported as STREAM_READ_TIMEOUT whatever
// closedCode is, which fits because only receive passes a deadline.
rt::Awaitable<void> DescriptorConnection::waitFor(Step::State direction, std::optional<rt::Instant> deadline,
                                                  const char* closedCode) {
    if (!descriptor_.is_open()) {
        throw GuardError::server(closedCode);
    }
    auto type = direction == Step::State::wantRead ? Descriptor::wait_read : Descriptor::wait_write;
    try {
        if (deadline) {
            rt::Duration left = *deadline - rt::now();
            // Already past: fail without starting a wait.
            if (left <= rt::Duration::zero()) {
                throw GuardError::server(code::STREAM_READ_TIMEOUT);
            }
            auto onTimeout = [] { return GuardError::server(code::STREAM_READ_TIMEOUT); };
            auto ready = rt::cancellable(descriptor_.async_wait(type, boost::asio::deferred));
            co_await rt::withTimeout(left, std::move(ready), onTimeout);
        } else {
            co_await rt::cancellable(descriptor_.async_wait(type, boost::asio::deferred));
        }
    } catch (const rt::CancellationError&) {
        // Two things end the wait this way. If this coroutine was cancelled, the cancellation must
        // go on to its caller; otherwise the descriptor was closed underneath and the operation
        // fails with its own code.
        if (rt::isCancelled()) {
            throw;
        }
        throw GuardError::server(closedCode);  // the stream closed its socket under the wait
    } catch (const boost::system::system_error& error) {
        throw posixFailure(closedCode, error.code().value());
    }
    // The stream may have been closed between the socket becoming ready and this coroutine
    // resuming; the next transfer must not run on a closed descriptor.
    if (!descriptor_.is_open()) {
        throw GuardError::server(closedCode);
    }
}

// Tries first and waits only when told to, so data already here is delivered even if the deadline
// has passed. The direction comes from the step, not from the kind of operation: a TLS write may
// have to wait for reading. The transfer is called again after each wait, so it must be repeatable
// and keep its progress outside itself.
template <class Transfer>
rt::Awaitable<DescriptorConnection::Step> DescriptorConnection::drive(Transfer transfer,
                                                                      std::optional<rt::Instant> deadline,
                                                                      const char* closedCode) {
    for (;;) {
        if (!descriptor_.is_open()) {
            throw GuardError::server(closedCode);
        }
        Step step = transfer();
        if (step.state != Step::State::wantRead && step.state != Step::State::wantWrite) {
            co_return step;
        }
        co_await waitFor(step.state, deadline, closedCode);
    }
}

// ---- DescriptorStream ----

rt::Awaitable<void> DescriptorStream::start(StartOptions options) {
    co_await startConnection(options.waitUntilReady, options.failWhenUnreachable);
}

// The maximum must lie between 1 and maximumReceive. Since the read goes into the lent block,
// maximumReceive must not exceed lentBlockSize.
rt::Awaitable<StreamChunk> DescriptorStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    if (maximum < 1 || maximum > maximumReceive) {
        throw GuardError::invalidProfile();
    }
    // Fixed before the gate is entered, so time spent queueing counts: with a timeout of 2 s and
    // 1.5 s behind another receive, 0.5 s is left for the socket.
    const std::optional<rt::Instant> deadline = deadlineAfter(timeout);
    auto body = [this, deadline, maximum]() -> rt::Awaitable<StreamChunk> {
        rt::FifoGate::Turn turn = co_await readGate_.enter();
        if (!co_await awaitReady()) {
            throw GuardError::server(code::STREAM_READ);
        }
        // Checked after the turn has come, as the receive ahead may have met the end. From then on
        // each receive gets an empty ended chunk without touching the socket.
        if (readEnded_) {
            co_return endedChunk();
        }
        // Read into the thread's block, lent for this one read, and hand out a copy of just what came: cheaper
        // than clearing a vector of `maximum` bytes for every receive, and an idle stream holds no buffer.
        StreamChunk chunk;
        auto read = [this, maximum, &chunk] {
            std::uint8_t* block = lentReadBlock();
            Step step = readSome(block, maximum);
            // Copied before the step returns, because after a suspension another stream on this
            // thread may have overwritten the block.
            if (step.state == Step::State::done) {
                chunk.bytes.assign(block, block + step.bytes);
            }
            return step;
        };
        Step step = co_await drive(read, deadline, "STREAM_READ");
        if (step.state == Step::State::failed) {
            throw failure(code::STREAM_READ, step.cause);
        }
        if (step.state == Step::State::ended) {
            // The end is remembered here and comes as a chunk of its own, after the chunks that
            // held data.
            readEnded_ = true;
            co_return endedChunk();
        }
        co_return chunk;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> DescriptorStream::send(Bytes bytes, bool end) {
    // The body refers to the bytes in this coroutine's frame, so it must be finished before send
    // returns.
    auto body = [this, &bytes, end]() -> rt::Awaitable<void> {
        rt::FifoGate::Turn turn = co_await writeGate_.enter();
        // writeEnded_ is read once the turn has come: a send queued behind one that ends the
        // stream fails instead of writing after the end.
        if (!co_await awaitReady() || writeEnded_) {
            throw GuardError::server(code::STREAM_WRITE);
        }
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            // The offset moves only after a done step, so a retry after a wait offers the same
            // address and length. OpenSSL by default demands this of a write it could not finish,
            // and the write gate keeps other sends from slipping in between.
            auto write = [this, &bytes, &offset] { return writeSome(bytes.data() + offset, bytes.size() - offset); };
            Step step = co_await drive(write, std::nullopt, "STREAM_WRITE");
            if (step.state != Step::State::done) {
                throw failure(code::STREAM_WRITE, step.cause);
            }
            // A step may take only a part: of 10000 bytes with 4096 accepted, the next one offers
            // the remaining 5904 from offset 4096.
            offset += step.bytes;
        }
        if (end) {
            // Set before the end is sent, so later sends are refused even if sending it fails.
            writeEnded_ = true;
            auto fin = [this] { return writeEnd(); };
            Step step = co_await drive(fin, std::nullopt, "STREAM_WRITE");
            if (step.state != Step::State::done) {
                throw failure(code::STREAM_WRITE, step.cause);
            }
        }
    };
    co_await onActor(std::move(body));
}

namespace {

// The request a client kind dials: its transport is fixed by the kind, whatever the parameters said.
DialRequest dialRequest(std::string host, std::uint16_t port, ConnectionParameters parameters,
                        ConnectionParameters::Transport transport,
                        std::shared_ptr<platform::net::HostResolver> resolver) {
    DialRequest request;
    request.host = std::move(host);
    request.port = port;
    request.parameters = std::move(parameters);
    // Has to follow the move above, which would otherwise overwrite it.
    request.parameters.transport = transport;
    request.resolver = std::move(resolver);
    return request;
}

}  // namespace

// ---- TcpStream ----

TcpStream::TcpStream(const rt::any_io_executor& executor, std::string host, std::uint16_t port,
                     ConnectionParameters parameters, std::shared_ptr<platform::net::HostResolver> resolver)
    : DescriptorStream(executor),
      request_(dialRequest(std::move(host), port, std::move(parameters), ConnectionParameters::Transport::tcp,
                           std::move(resolver))) {}

std::shared_ptr<TcpStream> TcpStream::physical(const rt::any_io_executor& executor,
                                               const PhysicalSelectionPtr& selection, std::string host,
                                               std::uint16_t port) {
    ConnectionParameters parameters = ConnectionParameters::tcp();
    selection->parameters(parameters, host);
    auto stream = std::make_shared<TcpStream>(executor, std::move(host), port, std::move(parameters));
    // The selection travels with the request, so whether IPv6 comes first is settled at the dial
    // and not here.
    stream->request_.physical = selection;
    return stream;
}

// Uses a literal address and carries no physical selection, so the dial has no interface choice to
// ask for; proxies are declined because the relay is on this machine.
std::shared_ptr<TcpStream> TcpStream::loopbackRelay(const rt::any_io_executor& executor, std::uint16_t port) {
    ConnectionParameters parameters = ConnectionParameters::tcp();
    parameters.preferNoProxies = true;
    return std::make_shared<TcpStream>(executor, "127.0.0.1", port, std::move(parameters));
}

rt::Awaitable<void> TcpStream::openConnection(bool failWhenUnreachable) {
    // A copy, because dialTcp consumes its request while failWhenUnreachable belongs to this one
    // start; request_ stays as it was built.
    DialRequest request = request_;
    request.failWhenUnreachable = failWhenUnreachable;
    // Dialled on the strand, so the descriptor's waits complete there, in step with the rest of
    // the stream's work.
    descriptor_ = co_await dialTcp(rt::any_io_executor(strand()), std::move(request));
}

// ---- TlsStream ----

TlsStream::TlsStream(const rt::any_io_executor& executor, PhysicalSelectionPtr selection, std::string host,
                     std::uint16_t port, std::string serverName, std::optional<std::string> extraAnchorPem,
                     std::shared_ptr<platform::net::HostResolver> resolver)
    : DescriptorStream(executor),
      selection_(std::move(selection)),
      host_(std::move(host)),
      port_(port),
      resolver_(std::move(resolver)) {
    options_.serverName = std::move(serverName);
    options_.extraAnchorPem = std::move(extraAnchorPem);
}

// Dials, sets up TLS on the connected socket and completes the handshake before returning, so the
// connection counts as open only when TLS is up. The handshake is driven without a deadline.
rt::Awaitable<void> TlsStream::openConnection(bool failWhenUnreachable) {
    // The interface is chosen now, not at construction: a selection made meanwhile applies.
    DialRequest request;
    request.host = host_;
    request.port = port_;
    request.parameters = selection_->parameters(ConnectionParameters::tcp(), host_);
    request.failWhenUnreachable = failWhenUnreachable;
    request.resolver = resolver_;
    request.physical = selection_;
    descriptor_ = co_await dialTcp(rt::any_io_executor(strand()), std::move(request));
    try {
        ssl_ = platform::net::makeTlsClient(options_, fd());
    } catch (const platform::net::TlsSetupError&) {
        // The set-up error gives no number to pass on, so the cause is 0 in the TLS domain.
        throw GuardError::server(code::TLS_CONNECT_FAILED, PlatformCause{PlatformCause::Domain::tls, 0});
    }
    // Read whatever the socket holds, several records at a time, instead of one recv per record header
    // and another per record body.
    ::SSL_set_default_read_buffer_len(ssl_.get(), readAheadBufferLength);
    ::SSL_set_read_ahead(ssl_.get(), 1);
    // Called again after each wait; SSL_do_handshake resumes where it stopped. The error queue is
    // emptied before each try because SSL_get_error also looks at what earlier calls on this
    // thread left there.
    auto handshake = [this] {
        ::ERR_clear_error();
        int result = ::SSL_do_handshake(ssl_.get());
        return result == 1 ? Step{} : sslStep(result, 0);
    };
    Step step = co_await drive(handshake, std::nullopt, "TLS_CONNECT_FAILED");
    if (step.state != Step::State::done) {
        // Only a number from the TLS domain is passed on. A socket error or a peer that hung up
        // gives 0, since an errno put in the TLS domain would be read as a TLS reason.
        std::int64_t number = 0;
        if (step.cause && step.cause->domain == PlatformCause::Domain::tls) {
            number = step.cause->number;
        }
        throw GuardError::server(code::TLS_CONNECT_FAILED, PlatformCause{PlatformCause::Domain::tls, number});
    }
}

void TlsStream::closeConnection() noexcept {
    // Goes before the descriptor, which it uses. The steps below check for the missing session and
    // fail with EBADF.
    ssl_.reset();  // no close_notify: a cancelled stream just goes
    DescriptorConnection::closeConnection();
}

// Translates the result of the latest call on the session, so it must run before another OpenSSL
// call on this thread changes the error state. The byte count is used only when the result is 1.
DescriptorStream::Step TlsStream::sslStep(int result, std::size_t bytes) {
    if (result == 1) {
        return {.state = Step::State::done, .bytes = bytes};
    }
    int error = ::SSL_get_error(ssl_.get(), result);
    switch (error) {
        // TLS may want the opposite direction, for example a write that first has to read a
        // message from the peer; the step names the direction and drive waits for that one.
        case SSL_ERROR_WANT_READ:
            return {.state = Step::State::wantRead};
        case SSL_ERROR_WANT_WRITE:
            return {.state = Step::State::wantWrite};
        // The peer sent close_notify, the orderly end of its data.
        case SSL_ERROR_ZERO_RETURN:
            return {.state = Step::State::ended};
        case SSL_ERROR_SYSCALL: {
            // Saved first, because a later call may change errno.
            int saved = errno;
            ::ERR_clear_error();
            // With no system error to report, the step counts as the end of the stream.
            if (saved == 0) {
                return {.state = Step::State::ended};
            }
            return failedStep(saved);
        }
        default: {
            auto tls = platform::net::takeTlsFailure(ssl_.get());
            Step step;
            step.state = Step::State::failed;
            // A certificate failure is more telling than the general reason, so it goes first: an
            // expired certificate is reported as its verify result, 10 in OpenSSL.
            std::int64_t number =
                tls.verifyResult != X509_V_OK ? tls.verifyResult : static_cast<std::int64_t>(tls.reason);
            step.cause = PlatformCause{PlatformCause::Domain::tls, number};
            return step;
        }
    }
}

DescriptorStream::Step TlsStream::readSome(std::uint8_t* data, std::size_t size) {
    if (!ssl_) {
        return failedStep(EBADF);
    }
    // An end or failure met after some bytes in an earlier read is handed out now, once, before
    // the session is asked again.
    if (heldReadStep_) {
        Step step = *heldReadStep_;
        heldReadStep_.reset();
        return step;
    }
    // One SSL_read hands out at most one record (servers send records of 2 KiB); keep reading records while
    // they are already here, so that one receive carries all that one read of the socket brought. Reading on
    // until the socket is empty gains nothing: the records go on arriving one by one while we read, so each
    // further read brings about one, and each read that empties the socket sends an acknowledgement of its
    // own. The error queue is cleared once: a read that succeeds leaves nothing in it, and only a failed
    // one is asked for its reason.
    ::ERR_clear_error();
    std::size_t total = 0;
    while (total < size) {
        std::size_t n = 0;
        // Each record lands behind the previous one. With a size of 8192 and two records of 2048
        // bytes at hand, the first read leaves total at 2048, the second at 4096; with nothing
        // more pending the loop stops and one step returns 4096 bytes.
        int result = ::SSL_read_ex(ssl_.get(), data + total, size - total, &n);
        if (result == 1) {
            total += n;
            if (::SSL_has_pending(ssl_.get()) != 1) {
                break;  // reading ahead took all the socket had: asking again would only find it empty
            }
            continue;
        }
        Step step = sslStep(result, 0);
        // With nothing read yet the step itself is the answer: a wait, the end or a failure.
        if (total == 0) {
            return step;
        }
        // With bytes in hand they are returned first. A wish to wait need not be kept, as the next
        // read will meet it again, but an end or failure may not show itself twice.
        if (step.state == Step::State::ended || step.state == Step::State::failed) {
            heldReadStep_ = step;  // reported by the next read, after the bytes that came before it
        }
        break;
    }
    return {.state = Step::State::done, .bytes = total};
}

DescriptorStream::Step TlsStream::writeSome(const std::uint8_t* data, std::size_t size) {
    if (!ssl_) {
        return failedStep(EBADF);
    }
    ::ERR_clear_error();
    // Set by OpenSSL on success only; on other results the step ignores it.
    std::size_t n = 0;
    int result = ::SSL_write_ex(ssl_.get(), data, size, &n);
    return sslStep(result, n);
}

// Sends close_notify and then closes the writing half of the socket, in that order, since nothing
// can be sent after the FIN. If the socket is full the step asks to wait and drive calls again,
// with closeNotifySent_ still false.
DescriptorStream::Step TlsStream::writeEnd() {
    if (!ssl_) {
        return failedStep(EBADF);
    }
    if (!closeNotifySent_) {
        ::ERR_clear_error();
        int result = ::SSL_shutdown(ssl_.get());
        // Both 0 and 1 are good here: 0 means our close_notify went out and the peer's has not
        // come, which is no reason to wait.
        if (result < 0) {
            Step step = sslStep(result, 0);
            // If the peer is already gone the close_notify no longer matters, and the socket is
            // shut down all the same.
            if (step.state != Step::State::ended) {
                return step;  // wait for room, or a real failure
            }
        }
        closeNotifySent_ = true;
    }
    return DescriptorConnection::writeEnd();
}

// ---- AcceptedStream ----

AcceptedStream::AcceptedStream(const rt::any_io_executor& executor, int fd) : DescriptorStream(executor) {
    // The descriptor takes over the fd and closes it with the stream; the caller must not close it
    // as well.
    descriptor_.assign(fd);
    // The steps call recv and send directly and count on EAGAIN; on a blocking socket they would
    // stop the whole thread.
    descriptor_.native_non_blocking(true);
}

rt::Awaitable<void> AcceptedStream::openConnection(bool) {
    co_return;  // connected before it was wrapped
}

// ---- UdpStream ----

UdpStream::UdpStream(const rt::any_io_executor& executor, std::string host, std::uint16_t port,
                     ConnectionParameters parameters, std::shared_ptr<platform::net::HostResolver> resolver)
    : DescriptorConnection(executor),
      request_(dialRequest(std::move(host), port, std::move(parameters), ConnectionParameters::Transport::udp,
                           std::move(resolver))) {}

std::shared_ptr<UdpStream> UdpStream::physical(const rt::any_io_executor& executor,
                                               const PhysicalSelectionPtr& selection, std::string host,
                                               std::uint16_t port) {
    ConnectionParameters parameters = ConnectionParameters::udp();
    selection->parameters(parameters, host);
    auto stream = std::make_shared<UdpStream>(executor, std::move(host), port, std::move(parameters));
    // dialUdp takes only the first address in connection order, so here the selection decides
    // which address family is used at all, not just which is tried first.
    stream->request_.physical = selection;
    return stream;
}

rt::Awaitable<void> UdpStream::openConnection(bool failWhenUnreachable) {
    DialRequest request = request_;
    request.failWhenUnreachable = failWhenUnreachable;
    // The socket comes back connected, so messages are sent without an address and only datagrams
    // from this peer are received.
    descriptor_ = co_await dialUdp(rt::any_io_executor(strand()), std::move(request));
}

rt::Awaitable<void> UdpStream::start(StartOptions options) {
    co_await startConnection(options.waitUntilReady, options.failWhenUnreachable);
}

// A datagram goes out whole or not at all, so one done step completes it and there is no offset to
// keep. An empty datagram is valid and is sent too.
rt::Awaitable<void> UdpStream::sendMessage(Bytes datagram) {
    auto body = [this, &datagram]() -> rt::Awaitable<void> {
        rt::FifoGate::Turn turn = co_await writeGate_.enter();
        if (!co_await awaitReady()) {
            throw GuardError::server(code::DATAGRAM_WRITE);
        }
        // An interrupted call is repeated at once, a full socket buffer asks for a wait, and other
        // errors fail the message. On a connected UDP socket that can be ECONNREFUSED, caused by
        // an earlier datagram.
        auto write = [this, &datagram]() -> Step {
            for (;;) {
                ssize_t n = ::send(fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
                if (n >= 0) {
                    return {.state = Step::State::done, .bytes = static_cast<std::size_t>(n)};
                }
                if (errno != EINTR) {
                    return errno == EAGAIN || errno == EWOULDBLOCK ? Step{.state = Step::State::wantWrite}
                                                                   : failedStep(errno);
                }
            }
        };
        Step step = co_await drive(write, std::nullopt, "DATAGRAM_WRITE");
        if (step.state != Step::State::done) {
            throw failure(code::DATAGRAM_WRITE, step.cause);
        }
    };
    try {
        co_await onActor(std::move(body));
    } catch (const rt::CancellationError&) {
        // Tells the caller's own cancellation from that of a flow already cancelled, where nothing
        // is left to end. Unlike a QuicDatagramFlow, this flow does not outlive a cancelled
        // message.
        if (rt::isCancelled()) {
            cancelConnection();  // a message operation given up by its caller ends the flow
        }
        throw;
    }
}

// Does not use readSome, for which 0 bytes mean the end: here 0 is an empty datagram and is
// delivered as such.
rt::Awaitable<Bytes> UdpStream::receiveMessage() {
    auto body = [this]() -> rt::Awaitable<Bytes> {
        rt::FifoGate::Turn turn = co_await readGate_.enter();
        if (!co_await awaitReady()) {
            throw GuardError::server(code::DATAGRAM_READ);
        }
        // Into the thread's block, lent for this read; only what came is handed out.
        Bytes buffer;
        auto read = [this, &buffer]() -> Step {
            for (;;) {
                std::uint8_t* block = lentReadBlock();
                // MSG_TRUNC: the real length even when it did not fit.
                ssize_t n = ::recv(fd(), block, lentBlockSize, MSG_TRUNC);
                if (n >= 0) {
                    // The block holds only the beginning of such a datagram, so the receive fails
                    // rather than pass off a part as the whole. The step has no cause, as no
                    // system call failed.
                    if (static_cast<std::size_t>(n) > lentBlockSize) {
                        return {.state = Step::State::failed};
                    }
                    buffer.assign(block, block + n);
                    return {.state = Step::State::done, .bytes = static_cast<std::size_t>(n)};
                }
                if (errno != EINTR) {
                    return errno == EAGAIN || errno == EWOULDBLOCK ? Step{.state = Step::State::wantRead}
                                                                   : failedStep(errno);
                }
            }
        };
        Step step = co_await drive(read, std::nullopt, "DATAGRAM_READ");
        if (step.state != Step::State::done) {
            throw failure(code::DATAGRAM_READ, step.cause);
        }
        co_return buffer;
    };
    try {
        co_return co_await onActor(std::move(body));
    } catch (const rt::CancellationError&) {
        // The same rule as in sendMessage: giving up a pending receive ends the flow for its other
        // users too.
        if (rt::isCancelled()) {
            cancelConnection();
        }
        throw;
    }
}

}  // namespace tovek
