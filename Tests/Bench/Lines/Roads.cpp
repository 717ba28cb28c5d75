#include "Roads.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/strand.hpp>

#include <climits>
#include <stdexcept>
#include <vector>

#include "GuardDomain/Stream/SocketStreams.hpp"

namespace tovek::linesbench {

namespace {

// Largest plaintext handed to one SSL_write.
constexpr std::size_t innerWriteLimit = 64 * 1024;

std::runtime_error innerTlsError(const char* what) {
    char text[256] = {};
    ::ERR_error_string_n(::ERR_get_error(), text, sizeof text);
    ::ERR_clear_error();
    return std::runtime_error(std::string("inner TLS: ") + what + ": " + text);
}

}  // namespace

StreamRoad::~StreamRoad() { stream_->cancel(); }

rt::Awaitable<void> StreamRoad::open() { co_await stream_->start(); }

rt::Awaitable<void> StreamRoad::send(Bytes bytes) { co_await stream_->send(std::move(bytes), false); }

rt::Awaitable<Bytes> StreamRoad::receive() {
    for (;;) {
        StreamChunk chunk = co_await stream_->receive(AppleStream::maximumReceive, stall);
        if (!chunk.bytes.empty() || chunk.ended) co_return std::move(chunk.bytes);
    }
}

VLESSStreamRoad::~VLESSStreamRoad() { stream_->cancel(); }

rt::Awaitable<void> VLESSStreamRoad::open() { co_return; }

rt::Awaitable<std::optional<Bytes>> VLESSStreamRoad::firstUpload() { co_return std::move(first_); }

rt::Awaitable<void> VLESSStreamRoad::send(Bytes bytes) {
    if (started_) {
        co_await stream_->send(std::move(bytes), false);
        co_return;
    }
    started_ = true;
    first_ = std::move(bytes);
    InitialUpload supplier = [this] { return firstUpload(); };
    co_await stream_->start(std::move(supplier));
}

rt::Awaitable<Bytes> VLESSStreamRoad::receive() {
    for (;;) {
        StreamChunk chunk = co_await stream_->receive(AppleStream::maximumReceive);
        if (!chunk.bytes.empty() || chunk.ended) co_return std::move(chunk.bytes);
    }
}

rt::Awaitable<std::string> VLESSStreamRoad::note() {
    if (!stream_->usesVision()) co_return std::string();
    const VLESSStream::Statistics statistics = co_await stream_->statistics();
    if (statistics.directRead && statistics.directWrite) co_return std::string("direct up+down");
    if (statistics.directRead) co_return std::string("direct down only");
    if (statistics.directWrite) co_return std::string("direct up only");
    co_return std::string("no direct copy");
}

namespace {

// The REALITY connection and its TCP stream on one strand, as a VLESS session makes them.
std::unique_ptr<RealityStream> realityOnOneStrand(const rt::any_io_executor& executor, std::uint16_t port,
                                                  std::string serverName, const Bytes& publicKey, std::string shortID) {
    const rt::any_io_executor strand(rt::makeStrand(executor));
    return std::make_unique<RealityStream>(strand, TcpStream::loopbackRelay(strand, port), std::move(serverName),
                                           publicKey, std::move(shortID), "native");
}

}  // namespace

RealityRoad::RealityRoad(const rt::any_io_executor& executor, std::uint16_t port, std::string serverName,
                         const Bytes& publicKey, std::string shortID)
    : stream_(realityOnOneStrand(executor, port, std::move(serverName), publicKey, std::move(shortID))) {}

RealityRoad::~RealityRoad() { stream_->cancel(); }

rt::Awaitable<void> RealityRoad::open() { co_await stream_->start(); }

rt::Awaitable<void> RealityRoad::send(Bytes bytes) { co_await stream_->send(std::move(bytes), false); }

rt::Awaitable<Bytes> RealityRoad::receive() {
    for (;;) {
        StreamChunk chunk = co_await stream_->receive();
        if (!chunk.bytes.empty() || chunk.ended) co_return std::move(chunk.bytes);
    }
}

InnerTlsRoad::InnerTlsRoad(std::unique_ptr<Road> carrier, std::string serverName, std::string anchorPem)
    : carrier_(std::move(carrier)),
      ssl_(platform::net::makeTlsClient({.serverName = std::move(serverName), .extraAnchorPem = std::move(anchorPem)},
                                        -1)) {
    incoming_ = ::BIO_new(::BIO_s_mem());
    outgoing_ = ::BIO_new(::BIO_s_mem());
    if (incoming_ == nullptr || outgoing_ == nullptr) {
        ::BIO_free(incoming_);
        ::BIO_free(outgoing_);
        throw innerTlsError("memory buffers");
    }
    // A memory buffer that is empty asks to be retried rather than reporting the end.
    BIO_set_mem_eof_return(incoming_, -1);
    ::SSL_set_bio(ssl_.get(), incoming_, outgoing_);
}

InnerTlsRoad::~InnerTlsRoad() = default;

rt::Awaitable<void> InnerTlsRoad::flush() {
    const std::size_t pending = BIO_ctrl_pending(outgoing_);
    if (pending == 0) co_return;
    Bytes bytes(pending);
    const int taken = ::BIO_read(outgoing_, bytes.data(), static_cast<int>(pending));
    if (taken != static_cast<int>(pending)) throw innerTlsError("reading the outgoing buffer");
    co_await carrier_->send(std::move(bytes));
}

rt::Awaitable<bool> InnerTlsRoad::fill() {
    const Bytes bytes = co_await carrier_->receive();
    if (bytes.empty()) co_return false;
    if (::BIO_write(incoming_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
        throw innerTlsError("filling the incoming buffer");
    }
    co_return true;
}

rt::Awaitable<void> InnerTlsRoad::open() {
    // The carrier opens lazily where it must carry the first bytes along (VLESS), so the
    // ClientHello is made before it is opened.
    int result = ::SSL_connect(ssl_.get());
    co_await carrier_->open();
    for (;;) {
        co_await flush();
        if (result == 1) co_return;
        if (::SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) throw innerTlsError("handshake");
        if (!co_await fill()) throw std::runtime_error("inner TLS: the carrier ended during the handshake");
        result = ::SSL_connect(ssl_.get());
    }
}

rt::Awaitable<void> InnerTlsRoad::send(Bytes bytes) {
    for (std::size_t offset = 0; offset < bytes.size();) {
        const std::size_t n = std::min(innerWriteLimit, bytes.size() - offset);
        const int written = ::SSL_write(ssl_.get(), bytes.data() + offset, static_cast<int>(n));
        if (written <= 0) throw innerTlsError("write");
        offset += static_cast<std::size_t>(written);
    }
    co_await flush();
}

rt::Awaitable<Bytes> InnerTlsRoad::receive() {
    Bytes buffer(AppleStream::maximumReceive);
    for (;;) {
        const int got = ::SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (got > 0) {
            buffer.resize(static_cast<std::size_t>(got));
            co_return buffer;
        }
        const int error = ::SSL_get_error(ssl_.get(), got);
        if (error == SSL_ERROR_ZERO_RETURN) co_return Bytes{};
        if (error != SSL_ERROR_WANT_READ) throw innerTlsError("read");
        // Whatever the read made us answer (a key update) goes out before we wait.
        co_await flush();
        if (!co_await fill()) co_return Bytes{};
    }
}

}  // namespace tovek::linesbench
