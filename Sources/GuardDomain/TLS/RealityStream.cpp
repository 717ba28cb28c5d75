#include "GuardDomain/TLS/RealityStream.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/TLS/ClientHelloProfile.hpp"

namespace tovek {

namespace {

Bytes checkedKey(Bytes key) {
    if (key.size() != 32) throw GuardError::invalidProfile();
    return key;
}

}  // namespace

RealityStream::RealityStream(const rt::any_io_executor& executor, AppleStreamPtr socket, std::string serverName,
                             Bytes publicKey, std::string shortID, std::string_view profile, rt::Duration deadline)
    : deadline_(deadline) {
    Bytes key = checkedKey(std::move(publicKey));
    std::string canonical = ClientHelloProfile::name(profile);
    socket_ = std::move(socket);
    state_ = std::make_shared<RealityConnection>(executor, socket_, std::move(serverName), std::move(key),
                                                 std::move(shortID), std::move(canonical));
}

std::shared_ptr<RealityStream> RealityStream::make(const rt::any_io_executor& executor,
                                                   const PhysicalSelectionPtr& selection, const std::string& host,
                                                   std::uint16_t port, std::string serverName, Bytes publicKey,
                                                   std::string shortID, std::string_view profile) {
    // Key and profile are checked before any socket exists.
    Bytes key = checkedKey(std::move(publicKey));
    const std::string canonical = ClientHelloProfile::name(profile);
    return std::make_shared<RealityStream>(executor, TcpStream::physical(executor, selection, host, port),
                                           std::move(serverName), std::move(key), std::move(shortID), canonical);
}

RealityStream::~RealityStream() {
    if (socket_) socket_->cancel();
}

rt::Awaitable<void> RealityStream::start(StartOptions options) {
    // The deadline only cancels the socket; the handshake then fails with the
    // socket's own error (or as cancelled while connecting) and closes itself.
    auto socket = socket_;
    const rt::Duration limit = deadline_;
    auto expire = [socket, limit]() -> rt::Awaitable<void> {
        co_await rt::sleepFor(limit);
        socket->cancel();
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    const rt::Task<void> deadline = rt::spawnIsolated(executor, std::move(expire));
    struct Disarm {
        const rt::Task<void>& task;
        ~Disarm() { task.cancel(); }
    } disarm{deadline};
    rt::CancellationHandler onCancel([this] { cancel(); });
    co_await state_->start(options.failWhenUnreachable);
}

void RealityStream::cancel() noexcept {
    socket_->cancel();
    auto state = state_;
    auto closeLater = [state]() -> rt::Awaitable<void> { co_await state->closeOnActor(); };
    try {
        rt::detach(state_->strand(), std::move(closeLater));
    } catch (...) {
        // The socket is cancelled already; a connection that cannot be reached to
        // close is closed by its next operation, which fails on that socket.
    }
}

void RealityStream::finish(std::exception_ptr error) { socket_->finish(std::move(error)); }

rt::Awaitable<void> RealityStream::send(Bytes bytes, bool end) { co_await state_->send(std::move(bytes), end); }

rt::Awaitable<StreamChunk> RealityStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    co_return co_await state_->receive(maximum, timeout);
}

rt::Awaitable<void> RealityStream::enableDirectRead() { co_await state_->enableDirectRead(); }

rt::Awaitable<void> RealityStream::enableDirectWrite() { co_await state_->enableDirectWrite(); }

}  // namespace tovek
