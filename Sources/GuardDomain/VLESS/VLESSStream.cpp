#include "GuardDomain/VLESS/VLESSStream.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/TLS/ClientHelloProfile.hpp"
#include "GuardDomain/VLESS/VLESSWire.hpp"
#include "GuardDomain/VLESS/VisionWire.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek {

namespace {

constexpr std::string_view visionFlowPrefix = "xtls-rprx-vision";

}  // namespace

// The protocol state of one stream, touched only on its strand. Operations interleave at their transport calls,
// so close() (queued by cancel()) can run while one is suspended; each re-checks `closed_` after it resumes.
class VLESSSession final : public rt::Actor, public std::enable_shared_from_this<VLESSSession> {
    // Actor: its state is touched only on its strand.
public:
    VLESSSession(const rt::any_io_executor& executor, AppleStreamPtr transport, std::shared_ptr<RealityStream> reality,
                 const Uuid& identity, Destination destination, bool datagram, bool vision)
        : rt::Actor(executor),
          transport_(std::move(transport)),
          reality_(std::move(reality)),
          identity_(identity),
          destination_(std::move(destination)),
          datagram_(datagram),
          vision_(vision),
          response_(datagram),
          encoder_(identity),
          decoder_(identity) {}

    bool vision() const noexcept { return vision_; }

    rt::Awaitable<void> start(InitialUpload supplier, StartOptions options) {
        co_return co_await onActor(startBody(std::move(supplier), options));
    }
    rt::Awaitable<void> send(Bytes bytes, bool end) { co_return co_await onActor(sendBody(std::move(bytes), end)); }
    rt::Awaitable<StreamChunk> receive(std::size_t maximum, std::optional<rt::Instant> deadline) {
        co_return co_await onActor(receiveBody(maximum, deadline));
    }
    rt::Awaitable<VLESSStream::Statistics> statistics() {
        auto body = [this]() -> rt::Awaitable<VLESSStream::Statistics> { co_return statistics_; };
        co_return co_await onActor(body);
    }
    rt::Awaitable<void> closeOnActor() {
        auto body = [this]() -> rt::Awaitable<void> {
            close();
            co_return;
        };
        co_await onActor(body);
    }

private:
    rt::Awaitable<void> startBody(InitialUpload supplier, StartOptions options);
    rt::Awaitable<void> sendBody(Bytes bytes, bool end);
    rt::Awaitable<void> sendFramed(Bytes bytes, bool end);
    rt::Awaitable<StreamChunk> receiveBody(std::size_t maximum, std::optional<rt::Instant> deadline);
    rt::Awaitable<StreamChunk> receiveSteps(std::size_t maximum, std::optional<rt::Instant> deadline);
    rt::Awaitable<void> take(Bytes bytes);
    rt::Awaitable<void> write(Bytes bytes, bool end);
    void close() noexcept;

    VLESSStream::Statistics statistics_;
    AppleStreamPtr transport_;
    // The transport again when it is REALITY: only it has the Vision direct switches.
    std::shared_ptr<RealityStream> reality_;
    Uuid identity_;
    Destination destination_;
    bool datagram_;
    bool vision_;
    VLESSWire::ResponseDecoder response_;
    VisionWire::Encoder encoder_;
    VisionWire::Decoder decoder_;
    VisionWire::PeerTLS peerTLS_;
    bool started_ = false;
    bool ready_ = false;
    bool closed_ = false;
    bool reading_ = false;
    rt::FifoGate writes_;  // one send at a time, in call order
    std::deque<Bytes> incoming_;
    // Bytes of incoming_.front() before this index are already handed out.
    std::size_t incomingStart_ = 0;
    bool remoteEnded_ = false;
};

// ---- Start ----

rt::Awaitable<void> VLESSSession::startBody(InitialUpload supplier, StartOptions options) {
    if (started_ || closed_) throw GuardError::busy();
    started_ = true;
    // Keeps the session alive across a close queued by a stream that is being released.
    auto self = shared_from_this();
    try {
        options.waitUntilReady = true;
        co_await transport_->start(options);
        if (closed_) throw rt::CancellationError{};

        Bytes message = VLESSWire::request(identity_, destination_, datagram_, vision_);
        if (supplier && !datagram_) {
            std::optional<Bytes> payload = co_await supplier();
            if (closed_) throw rt::CancellationError{};
            if (payload && payload->size() > VLESSStream::initialUploadLimit) throw GuardError::invalidProfile();
            if (payload && vision_) {
                const ByteView all(*payload);
                for (std::size_t offset = 0; offset < all.size(); offset += VLESSStream::initialPieceSize) {
                    const std::size_t count = std::min(VLESSStream::initialPieceSize, all.size() - offset);
                    for (VisionWire::Chunk& chunk : encoder_.append(all.subspan(offset, count), false, false)) {
                        if (chunk.switchToDirect) throw GuardError::invalidProfile();
                        message.insert(message.end(), chunk.data.begin(), chunk.data.end());
                    }
                }
            } else if (payload) {
                message.insert(message.end(), payload->begin(), payload->end());
            }
        }
        co_await write(std::move(message), false);
        if (closed_) throw rt::CancellationError{};
        ready_ = true;
    } catch (...) {
        close();
        throw;
    }
}

// ---- Writing ----

rt::Awaitable<void> VLESSSession::write(Bytes bytes, bool end) { co_await transport_->send(std::move(bytes), end); }

rt::Awaitable<void> VLESSSession::sendBody(Bytes bytes, bool end) {
    if (!ready_ || closed_) throw GuardError::server(code::VLESS_NOT_READY);
    if (writes_.waiting() >= VLESSStream::writeWaiterLimit) throw GuardError::server(code::VLESS_WRITE_LIMIT);
    // A waiter released by close() leaves with a cancellation and without the turn.
    rt::FifoGate::Turn turn = co_await writes_.enter();
    auto self = shared_from_this();
    try {
        if (rt::isCancelled() || closed_) throw rt::CancellationError{};
        co_await sendFramed(std::move(bytes), end);
    } catch (...) {
        close();
        throw;
    }
}

rt::Awaitable<void> VLESSSession::sendFramed(Bytes bytes, bool end) {
    if (datagram_) {
        if (end) co_return;
        co_await write(VLESSWire::datagram(bytes), false);
        co_return;
    }
    if (!vision_) {
        co_await write(std::move(bytes), end);
        co_return;
    }
    if (encoder_.ended()) {
        // Past the padding the bytes go as they are: handed on, not copied into a chunk.
        if (!bytes.empty()) {
            co_await write(std::move(bytes), false);
            if (closed_) throw rt::CancellationError{};
        }
    } else {
        for (VisionWire::Chunk& chunk : encoder_.append(bytes, peerTLS_.isTLS13(), reality_ != nullptr)) {
            co_await write(std::move(chunk.data), false);
            if (closed_) throw rt::CancellationError{};
            if (chunk.switchToDirect && reality_) {
                co_await reality_->enableDirectWrite();
                statistics_.directWrite = true;
            }
        }
    }
    if (end) {
        for (VisionWire::Chunk& chunk : encoder_.finish()) {
            co_await write(std::move(chunk.data), false);
            if (closed_) throw rt::CancellationError{};
        }
        co_await write({}, true);
    }
}

// ---- Receiving ----

rt::Awaitable<StreamChunk> VLESSSession::receiveBody(std::size_t maximum, std::optional<rt::Instant> deadline) {
    if (maximum < 1 || maximum > AppleStream::maximumReceive) throw GuardError::invalidProfile();
    if (!ready_ || closed_ || reading_) throw GuardError::server(code::VLESS_READ_STATE);
    reading_ = true;
    struct Reading {
        bool& flag;
        ~Reading() { flag = false; }
    } reading{reading_};
    auto self = shared_from_this();
    try {
        co_return co_await receiveSteps(maximum, deadline);
    } catch (...) {
        close();
        throw;
    }
}

rt::Awaitable<StreamChunk> VLESSSession::receiveSteps(std::size_t maximum, std::optional<rt::Instant> deadline) {
    for (;;) {
        if (!incoming_.empty()) {
            Bytes& front = incoming_.front();
            const auto start = front.begin() + static_cast<std::ptrdiff_t>(incomingStart_);
            StreamChunk out;
            if (front.size() - incomingStart_ <= maximum) {
                if (incomingStart_ == 0) {
                    out.bytes = std::move(front);
                } else {
                    out.bytes.assign(start, front.end());
                }
                incoming_.pop_front();
                incomingStart_ = 0;
            } else {
                // The rest stays where it is: a mark moves instead of the bytes.
                out.bytes.assign(start, start + static_cast<std::ptrdiff_t>(maximum));
                incomingStart_ += maximum;
            }
            out.ended = remoteEnded_ && incoming_.empty();
            co_return out;
        }
        if (remoteEnded_) co_return StreamChunk{{}, true};

        // As much as the transport has: what the caller has no room for waits in `incoming_`.
        StreamChunk read = co_await transport_->receive(AppleStream::maximumReceive, timeLeft(deadline));
        if (closed_) throw rt::CancellationError{};
        co_await take(std::move(read.bytes));
        remoteEnded_ = read.ended;
        if (remoteEnded_ && vision_ && decoder_.hasIncompleteBlock()) throw GuardError::server(code::VISION_TRUNCATED);
    }
}

rt::Awaitable<void> VLESSSession::take(Bytes bytes) {
    if (bytes.empty()) co_return;
    std::vector<Bytes> blocks;
    if (response_.ready() && !datagram_ && response_.bufferedCount() == 0 &&
        bytes.size() <= VLESSWire::responseBufferLimit) {
        // Past the response header the download is the plain stream: it passes on as received, uncopied.
        blocks.push_back(std::move(bytes));
    } else {
        blocks = response_.append(bytes);
    }
    for (Bytes& block : blocks) {
        if (!vision_) {
            // In datagram mode each block is one datagram, an empty one included.
            incoming_.push_back(std::move(block));
            continue;
        }
        VisionWire::Chunk chunk;
        if (decoder_.ended()) {
            chunk.data = std::move(block);  // after the padding the decoder would only copy the bytes through
        } else {
            chunk = decoder_.append(block);
        }
        peerTLS_.observe(chunk.data);
        if (chunk.switchToDirect) {
            if (!reality_) throw GuardError::unsupportedProtocol("Vision direct read");
            co_await reality_->enableDirectRead();
            statistics_.directRead = true;
        }
        if (!chunk.data.empty()) incoming_.push_back(std::move(chunk.data));
    }
}

// ---- Closing ----

void VLESSSession::close() noexcept {
    closed_ = true;
    ready_ = false;
    transport_->cancel();
    writes_.failWaiters(std::make_exception_ptr(rt::CancellationError{}));
}

// ---- The stream ----

namespace {

Uuid parseIdentity(const std::string& credential) {
    auto identity = Uuid::parse(credential);
    if (!identity) throw GuardError::invalidProfile();
    return *identity;
}

std::uint16_t checkedPort(int port) {
    if (port < 1 || port > 65'535) throw GuardError::invalidProfile();
    return static_cast<std::uint16_t>(port);
}

std::string optionOr(const TunnelProfile::Peer& peer, const std::string& key, const std::string& fallback) {
    auto found = peer.options.find(key);
    return found == peer.options.end() || found->second.empty() ? fallback : found->second;
}

}  // namespace

VLESSStream::VLESSStream(const rt::any_io_executor& given, const PhysicalSelectionPtr& selection,
                         const TunnelProfile::Peer& peer, Destination destination, bool datagram,
                         const Options& options) {
    // The session and the transport it makes share one strand: every receive and send passes from one
    // to the other, and on one strand that is a call, not two hand-offs through the scheduler.
    const rt::any_io_executor executor(rt::makeStrand(given));
    const std::string security = optionOr(peer, "security", "none");
    if (security != "none" && security != "tls" && security != "reality") {
        throw GuardError::unsupportedProtocol("VLESS security");
    }
    const Uuid identity = parseIdentity(peer.credential);
    const bool vision = !datagram && peer.option("flow").starts_with(visionFlowPrefix);
    const std::uint16_t port = checkedPort(peer.port);
    const std::string serverName = optionOr(peer, "sni", peer.host);

    if (security == "reality") {
        auto publicKey = encoding::base64UrlDecode(peer.option("pbk"));
        if (!publicKey || publicKey->size() != 32) throw GuardError::invalidProfile();
        const std::string profile = ClientHelloProfile::name(ClientHelloProfile::request(peer.options));
        reality_ = RealityStream::make(executor, selection, peer.host, port, serverName, std::move(*publicKey),
                                       peer.option("sid"), profile);
        transport_ = reality_;
    } else if (vision) {
        throw GuardError::unsupportedProtocol("Vision with platform TLS");
    } else if (security == "tls") {
        transport_ =
            std::make_shared<TlsStream>(executor, selection, peer.host, port, serverName, options.extraAnchorPem);
    } else {
        transport_ = TcpStream::physical(executor, selection, peer.host, port);
    }
    session_ = std::make_shared<VLESSSession>(executor, transport_, reality_, identity, std::move(destination),
                                              datagram, vision);
}

VLESSStream::VLESSStream(const rt::any_io_executor& executor, AppleStreamPtr transport, const Uuid& identity,
                         Destination destination, bool datagram, bool vision)
    : transport_(std::move(transport)), reality_(std::dynamic_pointer_cast<RealityStream>(transport_)) {
    if (!transport_) throw GuardError::invalidProfile();
    session_ = std::make_shared<VLESSSession>(executor, transport_, reality_, identity, std::move(destination),
                                              datagram, vision && !datagram);
}

VLESSStream::~VLESSStream() { cancel(); }

bool VLESSStream::usesVision() const noexcept { return session_->vision(); }

rt::Awaitable<void> VLESSStream::startWith(InitialUpload first, StartOptions options) {
    co_await session_->start(std::move(first), options);
}

rt::Awaitable<void> VLESSStream::start(StartOptions options) { co_await session_->start(InitialUpload{}, options); }

rt::Awaitable<void> VLESSStream::send(Bytes bytes, bool end) { co_await session_->send(std::move(bytes), end); }

rt::Awaitable<StreamChunk> VLESSStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    co_return co_await session_->receive(maximum, deadlineAfter(timeout));
}

rt::Awaitable<VLESSStream::Statistics> VLESSStream::statistics() { co_return co_await session_->statistics(); }

void VLESSStream::finish(std::exception_ptr error) { transport_->finish(std::move(error)); }

void VLESSStream::cancel() noexcept {
    // The transport's cancel() answers its pending start with a cancellation too.
    transport_->cancel();
    auto session = session_;
    auto closeLater = [session]() -> rt::Awaitable<void> { co_await session->closeOnActor(); };
    try {
        rt::detach(session_->strand(), std::move(closeLater));
    } catch (...) {
        // The transport is cancelled already: the session's next operation fails on it and closes the session.
    }
}

}  // namespace tovek
