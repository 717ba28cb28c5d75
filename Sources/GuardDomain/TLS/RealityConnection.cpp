#include "GuardDomain/TLS/RealityConnection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/CertificateCompression.hpp"
#include "GuardDomain/TLS/ClientHelloProfile.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/X25519.hpp"

namespace tovek {

namespace {

const Bytes changeCipherSpecRecord = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
const Bytes closeNotify = {0x01, 0x00};

// Handshake message types.
constexpr std::uint8_t newSessionTicket = 4;
constexpr std::uint8_t encryptedExtensions = 8;
constexpr std::uint8_t certificateMessage = 11;
constexpr std::uint8_t certificateVerify = 15;
constexpr std::uint8_t finishedMessage = 20;
constexpr std::uint8_t keyUpdate = 24;
constexpr std::uint8_t compressedCertificate = 25;

// The message of the server's encrypted flight expected next, in the only order it may come.
enum class ServerFlight { encryptedExtensions, certificate, certificateVerify, finished, over };

constexpr ServerFlight following(ServerFlight message) noexcept {
    switch (message) {
        case ServerFlight::encryptedExtensions:
            return ServerFlight::certificate;
        case ServerFlight::certificate:
            return ServerFlight::certificateVerify;
        case ServerFlight::certificateVerify:
            return ServerFlight::finished;
        case ServerFlight::finished:
        case ServerFlight::over:
            break;
    }
    return ServerFlight::over;
}

GuardError fail(std::string_view code) { return GuardError::server(code); }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

RealityConnection::RealityConnection(const rt::any_io_executor& executor, AppleStreamPtr socket, std::string serverName,
                                     Bytes publicKey, std::string shortID, std::string profile)
    : rt::Actor(executor),
      socket_(std::move(socket)),
      serverName_(std::move(serverName)),
      publicKey_(std::move(publicKey)),
      shortID_(std::move(shortID)),
      profile_(std::move(profile)) {}

// ---- Records ----

std::optional<std::size_t> RealityConnection::wholeFrontRecord() {
    for (;;) {
        const ByteView held = ByteView(buffer_).subspan(bufferStart_);
        const std::optional<TLSRecordHeader> header = TLSRecordHeader::read(held);
        if (header) {
            // Judged on the header alone: a complete oversized record is refused as well.
            if (header->length > tlsMaxRecordBody) throw fail(code::TLS_RECORD_LIMIT);
            if (header->isCompleteIn(held.size())) {
                if (!header->hasTLS13Version()) throw fail(code::TLS_RECORD_VERSION);
                return header->size();
            }
        }
        if (pendingStart_ == pending_.size()) return std::nullopt;
        if (held.empty()) {
            // Nothing left over: the next read's bytes become the buffer where they lie.
            buffer_ = std::move(pending_);
            bufferStart_ = pendingStart_;
            pending_ = Bytes();
            pendingStart_ = 0;
            continue;
        }
        // A record begun in the buffer takes only what it lacks from the next read (its header first,
        // then its body), so a read's bytes are copied at most as far as one record reaches into them.
        const std::size_t wanted = header ? header->size() - held.size() : tlsRecordHeaderLength - held.size();
        const std::size_t count = std::min(wanted, pending_.size() - pendingStart_);
        if (bufferStart_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(bufferStart_));
            bufferStart_ = 0;
        }
        const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_);
        buffer_.insert(buffer_.end(), from, from + static_cast<std::ptrdiff_t>(count));
        pendingStart_ += count;
        if (pendingStart_ == pending_.size()) {
            pending_ = Bytes();
            pendingStart_ = 0;
        }
    }
}

rt::Awaitable<std::size_t> RealityConnection::frontRecord(std::optional<rt::Instant> deadline) {
    for (;;) {
        if (const std::optional<std::size_t> size = wholeFrontRecord()) co_return *size;
        if (networkEOF_ || closed_) throw fail(code::TLS_TRUNCATED_STREAM);
        // As much as the socket has, within what the buffers may hold (a partial record is always far below it).
        const std::size_t unread = buffer_.size() - bufferStart_;
        const std::size_t room = bufferLimit - std::min(bufferLimit, unread);
        StreamChunk chunk =
            co_await socket_->receive(std::clamp<std::size_t>(room, 1, socketReadMaximum), timeLeft(deadline));
        networkEOF_ = chunk.ended;
        if (unread + chunk.bytes.size() > bufferLimit) throw fail(code::TLS_BUFFER_LIMIT);
        // All before it is in the buffer, since a read comes only once the pending bytes are taken.
        pending_ = std::move(chunk.bytes);
        pendingStart_ = 0;
    }
}

void RealityConnection::consumeFront(std::size_t size) noexcept {
    bufferStart_ += size;
    if (bufferStart_ == buffer_.size()) {
        // Released, not kept: the next read's bytes become the buffer as they come, and an idle
        // connection holds no buffer.
        buffer_ = Bytes();
        bufferStart_ = 0;
    }
}

Bytes RealityConnection::takeUnread() {
    Bytes out;
    if (bufferStart_ == 0) {
        out = std::move(buffer_);
    } else {
        out.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(bufferStart_), buffer_.end());
    }
    out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_), pending_.end());
    buffer_ = Bytes();
    bufferStart_ = 0;
    pending_ = Bytes();
    pendingStart_ = 0;
    return out;
}

rt::Awaitable<Bytes> RealityConnection::record(std::optional<rt::Instant> deadline) {
    const std::size_t size = co_await frontRecord(deadline);
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(bufferStart_);
    Bytes out(from, from + static_cast<std::ptrdiff_t>(size));
    consumeFront(size);
    co_return out;
}

// ---- Handshake ----

rt::Awaitable<void> RealityConnection::start(bool failWhenUnreachable) {
    co_return co_await onActor(handshake(failWhenUnreachable));
}

rt::Awaitable<void> RealityConnection::handshake(bool failWhenUnreachable) {
    if (started_ || closed_) throw GuardError::busy();
    started_ = true;

    const char* phase = "client_hello";
    try {
        co_await handshakeSteps(phase, failWhenUnreachable);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        close();
        if (rt::isCancellation(error) && !rt::isCancelled()) {
            throw GuardError::server(std::string("REALITY_CANCELLED_") + phase);
        }
        throw;
    }
}

rt::Awaitable<void> RealityConnection::handshakeSteps(const char*& phase, bool failWhenUnreachable) {
    {
        phase = "client_hello";
        RealityHandshake::Hello hello =
            RealityHandshake::hello(serverName_, publicKey_, shortID_, std::chrono::system_clock::now(), profile_);
        const StartOptions socketStart{.waitUntilReady = true, .failWhenUnreachable = failWhenUnreachable};
        co_await socket_->start(socketStart);

        phase = "server_hello";
        {
            if (hello.message.size() > 0xFFFF) throw GuardError::invalidProfile();
            Bytes helloRecord(tlsRecordHeaderLength);
            TLSRecordHeader::write(helloRecord.data(), tlsHandshake, hello.message.size(), tlsFirstHelloVersionMinor);
            append(helloRecord, hello.message);
            co_await socket_->send(std::move(helloRecord), false);
        }
        Bytes transcript = hello.message;
        TLSHandshake::Decoder decoder;
        std::vector<TLSHandshake> messages;
        for (int records = 0; messages.empty();) {
            if (records == helloRecordLimit) throw fail(code::TLS_HELLO_LIMIT);
            const Bytes next = co_await record(std::nullopt);
            ++records;
            if (next[0] != tlsHandshake) throw fail(code::TLS_EXPECTED_HELLO);
            messages = decoder.append(ByteView(next).subspan(tlsRecordHeaderLength));
        }
        if (messages.size() != 1 || decoder.hasIncompleteMessage()) throw fail(code::TLS_HELLO_BOUNDARY);
        const RealityHandshake::ServerKey server = RealityHandshake::serverKey(messages[0], hello.identity);
        const TLS13Suite suite = server.suite;
        messages[0].encodeAppending(transcript);
        const TLS13KeySchedule schedule(crypto::x25519::sharedSecret(hello.key, server.key), transcript, suite);

        phase = "server_authentication";
        TLS13RecordCipher handshakeRead(schedule.serverHandshake(), suite);
        TLS13RecordCipher handshakeWrite(schedule.clientHandshake(), suite);
        std::optional<Bytes> certificateKey;
        bool applicationSettings = false;
        ServerFlight expecting = ServerFlight::encryptedExtensions;
        int changeCipherSpecs = 0;
        for (int records = 0; expecting != ServerFlight::over; ++records) {
            if (records == flightRecordLimit) throw fail(code::TLS_FINISHED_MISSING);
            const Bytes next = co_await record(std::nullopt);
            if (next[0] == tlsChangeCipherSpec) {
                if (++changeCipherSpecs > changeCipherSpecLimit || next != changeCipherSpecRecord) {
                    throw fail(code::TLS_CCS);
                }
                continue;
            }
            const TLS13RecordCipher::Opened opened = handshakeRead.open(next);
            if (opened.type != tlsHandshake) throw fail(code::TLS_HANDSHAKE_TYPE);
            for (const TLSHandshake& message : decoder.append(opened.data)) {
                const Bytes encoded = message.encoded();
                if (expecting == ServerFlight::encryptedExtensions && message.type == encryptedExtensions) {
                    applicationSettings = ClientHelloProfile::serverExtensions(message.body, profile_);
                } else if (expecting == ServerFlight::certificate && message.type == certificateMessage) {
                    certificateKey = RealityHandshake::certificate(message.body, hello.authenticationKey);
                } else if (expecting == ServerFlight::certificate && message.type == compressedCertificate) {
                    if (profile_ != ClientHelloProfile::chrome120) throw fail(code::TLS_UNOFFERED_CERT_COMPRESSION);
                    certificateKey = RealityHandshake::certificate(CertificateCompression::decode(message.body),
                                                                   hello.authenticationKey);
                } else if (expecting == ServerFlight::certificateVerify && message.type == certificateVerify) {
                    if (!certificateKey) throw fail(code::TLS_CERT_MISSING);
                    RealityHandshake::verifyCertificateSignature(message.body, *certificateKey, transcript, suite);
                } else if (expecting == ServerFlight::finished && message.type == finishedMessage) {
                    if (!TLS13Crypto::verifyFinished(message.body, schedule.serverHandshake(), transcript, suite)) {
                        throw fail(code::TLS_FINISHED_VERIFY);
                    }
                } else {
                    throw fail(code::TLS_HANDSHAKE_ORDER);
                }
                expecting = following(expecting);
                // A CompressedCertificate enters the transcript as received, compressed.
                append(transcript, encoded);
                if (transcript.size() > transcriptLimit) throw fail(code::TLS_TRANSCRIPT_LIMIT);
            }
            if (expecting == ServerFlight::over && decoder.hasIncompleteMessage())
                throw fail(code::TLS_FINISHED_MISSING);
        }
        const TLS13KeySchedule::ApplicationSecrets secrets = schedule.applicationSecrets(transcript);

        phase = "client_finished";
        Bytes flight = ClientHelloProfile::clientExtensions(applicationSettings);
        append(transcript, flight);
        TLSHandshake(finishedMessage, TLS13Crypto::finished(schedule.clientHandshake(), transcript, suite))
            .encodeAppending(flight);
        Bytes wire = changeCipherSpecRecord;
        handshakeWrite.sealAppending(wire, flight, tlsHandshake, 0);
        co_await socket_->send(std::move(wire), false);
        if (closed_) throw rt::CancellationError{};
        readCipher_.emplace(secrets.server, suite);
        writeCipher_.emplace(secrets.client, suite);
        ready_ = true;
    }
}

// ---- Closing ----

void RealityConnection::close() noexcept {
    ready_ = false;
    closed_ = true;
    readCipher_.reset();
    writeCipher_.reset();
    buffer_.clear();
    bufferStart_ = 0;
    pending_.clear();
    pendingStart_ = 0;
    heldOpened_.reset();
    held_.clear();
    heldStart_ = 0;
    socket_->cancel();
    writes_.failWaiters(std::make_exception_ptr(rt::CancellationError{}));
}

rt::Awaitable<void> RealityConnection::closeOnActor() {
    auto body = [this]() -> rt::Awaitable<void> {
        close();
        co_return;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<RealityConnection::Status> RealityConnection::status() {
    auto body = [this]() -> rt::Awaitable<Status> { co_return Status{.ready = ready_, .closed = closed_}; };
    co_return co_await onActor(std::move(body));
}

// ---- Sending ----

rt::Awaitable<void> RealityConnection::send(Bytes bytes, bool end) {
    co_return co_await onActor(sendBody(std::move(bytes), end));
}

rt::Awaitable<void> RealityConnection::sendBody(Bytes bytes, bool end) {
    // A free turn is taken even when closed, so that a send on a closed connection reports
    // "REALITY_STREAM_CLOSED"; only a writer that would wait on a closed connection fails as cancelled,
    // like the waiters close() released.
    if (writes_.isHeld() && closed_) throw rt::CancellationError{};
    if (writes_.waiting() >= writeWaiterLimit) throw fail(code::TLS_WRITE_QUEUE_LIMIT);
    rt::FifoGate::Turn turn = co_await writes_.enter();

    if (rt::isCancelled()) throw rt::CancellationError{};
    if (!ready_ || closed_ || writeEnded_) throw fail(code::REALITY_STREAM_CLOSED);
    try {
        if (directWrite_) {
            writeEnded_ = end;
            co_await socket_->send(std::move(bytes), end);
            co_return;
        }
        // The records of up to sendBatchLimit bytes go to the socket in one send: one write and one
        // hand-off for the lot rather than one a record.
        for (std::size_t batch = 0; batch < bytes.size(); batch += sendBatchLimit) {
            const std::size_t batchEnd = std::min(bytes.size(), batch + sendBatchLimit);
            if (!writeCipher_) throw rt::CancellationError{};
            Bytes sealed;
            const std::size_t records = (batchEnd - batch + tlsMaxPlaintext - 1) / tlsMaxPlaintext;
            sealed.reserve(batchEnd - batch + records * (tlsRecordHeaderLength + 1 + crypto::aeadTagLength));
            for (std::size_t offset = batch; offset < batchEnd; offset += tlsMaxPlaintext) {
                const std::size_t count = std::min(tlsMaxPlaintext, batchEnd - offset);
                writeCipher_->sealAppending(sealed, ByteView(bytes).subspan(offset, count), tlsApplicationData, 0);
            }
            co_await socket_->send(std::move(sealed), false);
            if (closed_) throw rt::CancellationError{};
        }
        if (end) {
            writeEnded_ = true;
            if (!writeCipher_) throw rt::CancellationError{};
            co_await socket_->send(writeCipher_->seal(closeNotify, tlsAlert, 0), true);
        }
    } catch (...) {
        close();
        throw;
    }
}

// ---- Receiving ----

rt::Awaitable<StreamChunk> RealityConnection::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    if (maximum < 1 || maximum > AppleStream::maximumReceive) throw GuardError::invalidProfile();
    co_return co_await onActor(receiveBody(maximum, deadlineAfter(timeout)));
}

rt::Awaitable<StreamChunk> RealityConnection::receiveBody(std::size_t maximum, std::optional<rt::Instant> deadline) {
    if (!ready_ || closed_ || reading_) throw fail(code::REALITY_READ_STATE);
    reading_ = true;
    struct Reading {
        bool& flag;
        ~Reading() { flag = false; }
    } reading{reading_};
    if (heldStart_ < held_.size()) co_return takeHeld(maximum);
    try {
        StreamChunk chunk;
        if (directRead_) {
            heldOpened_.reset();  // its bytes are still in the buffer, and go out as they came
            if (bufferStart_ < buffer_.size() || pendingStart_ < pending_.size()) {
                chunk = StreamChunk{takeUnread(), networkEOF_};
            } else {
                co_return co_await socket_->receive(maximum, timeLeft(deadline));
            }
        } else {
            chunk = co_await receiveRecords(deadline);
        }
        if (chunk.bytes.size() <= maximum) co_return chunk;
        // More than the caller takes: the rest waits for the next receive, the end told with its last byte.
        held_ = std::move(chunk.bytes);
        heldStart_ = 0;
        heldEnded_ = chunk.ended;
        co_return takeHeld(maximum);
    } catch (...) {
        close();
        throw;
    }
}

StreamChunk RealityConnection::takeHeld(std::size_t maximum) {
    const std::size_t count = std::min(maximum, held_.size() - heldStart_);
    const auto from = held_.begin() + static_cast<std::ptrdiff_t>(heldStart_);
    StreamChunk out{.bytes = Bytes(from, from + static_cast<std::ptrdiff_t>(count)), .ended = false};
    heldStart_ += count;
    if (heldStart_ == held_.size()) {
        held_.clear();
        heldStart_ = 0;
        out.ended = heldEnded_;
    }
    return out;
}

rt::Awaitable<StreamChunk> RealityConnection::receiveRecords(std::optional<rt::Instant> deadline) {
    for (int records = 1;; ++records) {
        TLS13RecordCipher::Opened opened;
        if (heldOpened_) {
            // Opened ahead by the last receive; its bytes are still at the front of the buffer.
            opened = std::move(*heldOpened_);
            heldOpened_.reset();
            consumeFront(TLSRecordHeader::read(ByteView(buffer_).subspan(bufferStart_))->size());
        } else {
            const std::size_t size = co_await frontRecord(deadline);
            if (closed_ || !readCipher_ || !writeCipher_) throw rt::CancellationError{};
            // Room for what is already here, as far as one receive takes it: the records are opened
            // straight into the chunk handed out.
            opened.data.reserve(std::min(buffer_.size() - bufferStart_ + pending_.size() - pendingStart_,
                                         receiveBatchLimit + tlsMaxRecordBody));
            opened.type = readCipher_->openAppending(ByteView(buffer_).subspan(bufferStart_, size), opened.data);
            consumeFront(size);
        }
        switch (opened.type) {
            case tlsApplicationData: {
                if (postHandshake_.hasIncompleteMessage()) throw fail(code::TLS_POST_HANDSHAKE_BOUNDARY);
                StreamChunk chunk{.bytes = std::move(opened.data), .ended = false};
                openBufferedData(chunk.bytes);
                co_return chunk;
            }
            case tlsAlert:
                if (opened.data == Bytes{0x01, 0x00} || opened.data == Bytes{0x02, 0x00}) {
                    co_return StreamChunk{{}, true};
                }
                throw fail(code::TLS_PEER_ALERT);
            case tlsHandshake:
                co_await postHandshakeMessages(opened.data);
                if (records == postHandshakeRecordLimit) throw fail(code::TLS_POST_HANDSHAKE_LIMIT);
                break;
            default:
                // No other inner type may follow the handshake (ChangeCipherSpec is never protected).
                throw fail(code::TLS_RECORD_TYPE);
        }
    }
}

void RealityConnection::openBufferedData(Bytes& out) {
    // Only whole records already here, and only application data: anything else, or anything that does not
    // open, stays where it is for the next receive to meet (the cipher and out are unchanged by a record that
    // fails).
    while (readCipher_ && out.size() + tlsMaxPlaintext <= receiveBatchLimit) {
        std::optional<std::size_t> size;
        try {
            size = wholeFrontRecord();
        } catch (...) {
            return;  // a bad header fails the next receive
        }
        if (!size) return;
        const ByteView record = ByteView(buffer_).subspan(bufferStart_, *size);
        const std::size_t start = out.size();
        std::uint8_t type = 0;
        try {
            type = readCipher_->openAppending(record, out);
        } catch (...) {
            return;
        }
        if (type != tlsApplicationData) {
            // Opened now, handled by the next receive (or, after the direct read switch, handed out raw).
            const auto content = out.begin() + static_cast<std::ptrdiff_t>(start);
            heldOpened_ = TLS13RecordCipher::Opened{type, Bytes(content, out.end())};
            out.resize(start);
            return;
        }
        consumeFront(*size);
    }
}

rt::Awaitable<void> RealityConnection::postHandshakeMessages(ByteView content) {
    for (const TLSHandshake& message : postHandshake_.append(content)) {
        if (message.type == newSessionTicket) {
            // Tickets are dropped: no resumption is ever attempted.
            if (message.body.size() > ticketLimit) throw fail(code::TLS_TICKET_LIMIT);
            continue;
        }
        if (message.type != keyUpdate) throw fail(code::TLS_POST_HANDSHAKE_TYPE);
        if (message.body.size() != 1 || message.body[0] > 1 || postHandshake_.hasIncompleteMessage()) {
            throw fail(code::TLS_KEY_UPDATE);
        }
        const TLS13Suite suite = readCipher_->suite();
        const Bytes nextSecret =
            TLS13Crypto::expand(readCipher_->secret(), "traffic upd", {}, static_cast<long>(hashLength(suite)), suite);
        readCipher_.emplace(nextSecret, suite);
        // A requested update is answered only while our records still flow: after the
        // direct write switch the write side is raw TCP, and after our close_notify
        // and FIN nothing more may be sent. The read key is updated either way.
        if (message.body[0] == 1 && !directWrite_ && !writeEnded_) {
            Bytes reply = writeCipher_->seal(TLSHandshake(keyUpdate, Bytes{0x00}).encoded(), tlsHandshake, 0);
            writeCipher_->update();
            co_await socket_->send(std::move(reply), false);
            if (closed_) throw rt::CancellationError{};
        }
    }
}

// ---- Direct switches ----

rt::Awaitable<void> RealityConnection::enableDirectRead() {
    auto body = [this]() -> rt::Awaitable<void> {
        if (!ready_ || closed_ || reading_) throw fail(code::VISION_DIRECT_READ_STATE);
        directRead_ = true;
        co_return;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> RealityConnection::enableDirectWrite() {
    auto body = [this]() -> rt::Awaitable<void> {
        if (!ready_ || closed_ || writes_.isHeld() || writeEnded_) throw fail(code::VISION_DIRECT_WRITE_STATE);
        directWrite_ = true;
        co_return;
    };
    co_return co_await onActor(std::move(body));
}

}  // namespace tovek
