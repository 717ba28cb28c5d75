#include "Platform/Quic/QuicConnection.hpp"

#include <algorithm>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <boost/asio/post.hpp>

#include "Platform/Quic/QuicVarint.hpp"
#include "Platform/Quic/detail/QuicConnectionImpl.hpp"

// The connection's face: every member posts to the strand or runs its body there through onActor.
// The implementation is split by concern under detail/ (see QuicConnectionImpl.hpp).

namespace tovek::platform::quic {

// ---- free functions ----

bool isUsableTrustAnchor(ByteView certificate) {
    if (certificate.empty()) {
        return false;
    }
    gnutls_datum_t datum = certificateDatum(certificate);
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    if (gnutls_x509_crt_list_import2(&list, &count, &datum, certificateFormat(certificate), 0) < 0) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        gnutls_x509_crt_deinit(list[i]);
    }
    gnutls_free(list);
    return count > 0;
}

std::size_t usableDatagramSize(std::uint64_t peerFrameLimit, std::size_t udpPayloadSize, std::size_t dcidLength) {
    if (peerFrameLimit == 0) {
        return 0;
    }
    // A short-header packet: first byte, destination id, a packet number of up to 4 bytes, the AEAD tag.
    std::size_t overhead = 1 + dcidLength + 4 + 16;  // every QUIC AEAD has a 16-byte tag
    if (udpPayloadSize <= overhead) {
        return 0;
    }
    std::uint64_t room = std::min<std::uint64_t>(peerFrameLimit, udpPayloadSize - overhead);
    // The DATAGRAM frame: type byte, length varint, payload.
    std::uint64_t n = room > 9 ? room - 9 : 0;
    while (1 + varintLength(n + 1) + n + 1 <= room) {
        ++n;
    }
    return static_cast<std::size_t>(n);
}

// ---- QuicConnection ----

std::shared_ptr<QuicConnection> QuicConnection::create(const rt::any_io_executor& executor, QuicOptions options) {
    if (options.extraTrustAnchor && !isUsableTrustAnchor(*options.extraTrustAnchor)) {
        throw QuicError(QuicErrorKind::invalidArgument, "the extra trust anchor is not a certificate");
    }
    return std::shared_ptr<QuicConnection>(new QuicConnection(executor, std::move(options)));
}

QuicConnection::QuicConnection(const rt::any_io_executor& executor, QuicOptions options)
    : rt::Actor(executor), impl_(std::make_unique<Impl>(*this, std::move(options))) {}

QuicConnection::~QuicConnection() = default;

void QuicConnection::start() {
    if (started_.exchange(true)) {
        return;
    }
    auto self = shared_from_this();
    boost::asio::post(strand(), [self] { self->impl_->begin(); });
}

rt::Awaitable<void> QuicConnection::waitReady() {
    start();
    co_await onActor(impl_->untilReady());
}

rt::Awaitable<void> QuicConnection::waitClosed() { co_await onActor(impl_->untilClosed()); }

CloseInfo QuicConnection::closeInfo() const {
    std::lock_guard lock(infoMutex_);
    return closeInfo_;
}

std::string QuicConnection::negotiatedAlpn() const {
    std::lock_guard lock(infoMutex_);
    return alpn_;
}

rt::Awaitable<std::int64_t> QuicConnection::openBidirectionalStream() {
    co_return co_await onActor(impl_->openStream(true));
}

rt::Awaitable<std::int64_t> QuicConnection::openUnidirectionalStream() {
    co_return co_await onActor(impl_->openStream(false));
}

rt::Awaitable<std::int64_t> QuicConnection::acceptUnidirectionalStream() {
    co_return co_await onActor(impl_->acceptIncoming());
}

rt::Awaitable<StreamRead> QuicConnection::read(std::int64_t id, std::size_t maximum,
                                               std::optional<rt::Duration> timeout) {
    co_return co_await onActor(impl_->read(id, maximum, timeout));
}

rt::Awaitable<void> QuicConnection::write(std::int64_t id, Bytes bytes, bool fin) {
    co_await onActor(impl_->write(id, std::move(bytes), fin));
}

void QuicConnection::shutdownStream(std::int64_t id, std::uint64_t applicationCode) noexcept {
    auto weak = weak_from_this();
    boost::asio::post(strand(), [weak, id, applicationCode] {
        if (auto self = weak.lock()) {
            self->impl_->shutdown(id, applicationCode);
        }
    });
}

void QuicConnection::releaseStream(std::int64_t id, std::uint64_t applicationCode) noexcept {
    auto weak = weak_from_this();
    boost::asio::post(strand(), [weak, id, applicationCode] {
        if (auto self = weak.lock()) {
            self->impl_->release(id, applicationCode);
        }
    });
}

rt::Awaitable<void> QuicConnection::sendDatagram(Bytes payload) {
    co_await onActor(impl_->sendDatagram(std::move(payload)));
}

rt::Awaitable<Bytes> QuicConnection::receiveDatagram() { co_return co_await onActor(impl_->receiveDatagram()); }

void QuicConnection::cancelDatagrams() noexcept {
    auto weak = weak_from_this();
    boost::asio::post(strand(), [weak] {
        if (auto self = weak.lock()) {
            self->impl_->cancelDatagrams();
        }
    });
}

void QuicConnection::close(std::uint64_t applicationCode, std::string reason) noexcept {
    auto weak = weak_from_this();
    auto body = [weak, applicationCode, reason = std::move(reason)] {
        if (auto self = weak.lock()) {
            self->impl_->closeLocally(applicationCode, reason);
        }
    };
    boost::asio::post(strand(), std::move(body));
}

}  // namespace tovek::platform::quic
