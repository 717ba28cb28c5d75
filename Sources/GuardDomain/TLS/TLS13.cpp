#include "GuardDomain/TLS/TLS13.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "Platform/Crypto/Hmac.hpp"

namespace tovek {

namespace {

constexpr std::string_view labelPrefix = "tls13 ";
constexpr std::size_t tagLength = crypto::aeadTagLength;

bool isRecordType(std::uint8_t type) noexcept {
    return type == tlsAlert || type == tlsHandshake || type == tlsApplicationData;
}

crypto::AeadKey recordKey(ByteView trafficSecret, TLS13Suite suite) {
    if (trafficSecret.size() != hashLength(suite)) throw GuardError::invalidProfile();
    Bytes key = TLS13Crypto::expand(trafficSecret, "key", {}, static_cast<long>(keyLength(suite)), suite);
    crypto::AeadKey aead(aeadAlgorithm(suite), key);
    crypto::secureWipe(key);
    return aead;
}

}  // namespace

std::optional<TLS13Suite> tls13Suite(std::uint16_t raw) noexcept {
    for (TLS13Suite suite : allTLS13Suites) {
        if (rawValue(suite) == raw) return suite;
    }
    return std::nullopt;
}

// ---- TLS13Crypto ----

Bytes TLS13Crypto::digest(ByteView bytes, TLS13Suite suite) { return crypto::hash(hashAlgorithm(suite), bytes); }

Bytes TLS13Crypto::extract(ByteView salt, ByteView input, TLS13Suite suite) {
    return crypto::hkdfExtract(hashAlgorithm(suite), salt, input);
}

Bytes TLS13Crypto::expand(ByteView secret, std::string_view label, ByteView context, long size, TLS13Suite suite) {
    const std::size_t fullLabelLength = labelPrefix.size() + label.size();
    if (size < 0 || static_cast<std::size_t>(size) > 255 * hashLength(suite) || fullLabelLength > 255 ||
        context.size() > 255) {
        throw GuardError::invalidProfile();
    }
    if (size == 0) return {};
    Bytes info;
    info.reserve(4 + fullLabelLength + context.size());
    wire::append16(info, static_cast<std::uint16_t>(size));
    info.push_back(static_cast<std::uint8_t>(fullLabelLength));
    info.insert(info.end(), labelPrefix.begin(), labelPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<std::uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return crypto::hkdfExpand(hashAlgorithm(suite), secret, info, static_cast<std::size_t>(size));
}

Bytes TLS13Crypto::derive(ByteView secret, std::string_view label, ByteView transcript, TLS13Suite suite) {
    return expand(secret, label, digest(transcript, suite), static_cast<long>(hashLength(suite)), suite);
}

Bytes TLS13Crypto::finished(ByteView secret, ByteView transcript, TLS13Suite suite) {
    Bytes key = expand(secret, "finished", {}, static_cast<long>(hashLength(suite)), suite);
    Bytes verifyData = crypto::hmac(hashAlgorithm(suite), key, digest(transcript, suite));
    crypto::secureWipe(key);
    return verifyData;
}

bool TLS13Crypto::verifyFinished(ByteView verifyData, ByteView secret, ByteView transcript, TLS13Suite suite) {
    Bytes key = expand(secret, "finished", {}, static_cast<long>(hashLength(suite)), suite);
    const bool valid = crypto::hmacVerify(hashAlgorithm(suite), key, digest(transcript, suite), verifyData);
    crypto::secureWipe(key);
    return valid;
}

// ---- TLS13KeySchedule ----

TLS13KeySchedule::TLS13KeySchedule(ByteView sharedSecret, ByteView helloTranscript, TLS13Suite suite) : suite_(suite) {
    if (sharedSecret.size() != 32 && sharedSecret.size() != 64) throw GuardError::invalidProfile();
    const Bytes zeros(hashLength(suite), 0);
    Bytes early = TLS13Crypto::extract(zeros, zeros, suite);
    Bytes derived = TLS13Crypto::derive(early, "derived", {}, suite);
    handshake_ = TLS13Crypto::extract(derived, sharedSecret, suite);
    const Bytes helloDigest = TLS13Crypto::digest(helloTranscript, suite);
    const auto length = static_cast<long>(hashLength(suite));
    clientHandshake_ = TLS13Crypto::expand(handshake_, "c hs traffic", helloDigest, length, suite);
    serverHandshake_ = TLS13Crypto::expand(handshake_, "s hs traffic", helloDigest, length, suite);
    crypto::secureWipe(early);
    crypto::secureWipe(derived);
}

TLS13KeySchedule::ApplicationSecrets TLS13KeySchedule::applicationSecrets(ByteView serverFinishedTranscript) const {
    const Bytes zeros(hashLength(suite_), 0);
    Bytes derived = TLS13Crypto::derive(handshake_, "derived", {}, suite_);
    Bytes master = TLS13Crypto::extract(derived, zeros, suite_);
    const Bytes transcriptDigest = TLS13Crypto::digest(serverFinishedTranscript, suite_);
    const auto length = static_cast<long>(hashLength(suite_));
    ApplicationSecrets secrets{TLS13Crypto::expand(master, "c ap traffic", transcriptDigest, length, suite_),
                               TLS13Crypto::expand(master, "s ap traffic", transcriptDigest, length, suite_)};
    crypto::secureWipe(derived);
    crypto::secureWipe(master);
    return secrets;
}

// ---- TLS13RecordCipher ----

TLS13RecordCipher::TLS13RecordCipher(ByteView trafficSecret, TLS13Suite suite, std::uint64_t startSequence)
    : secret_(trafficSecret.begin(), trafficSecret.end()),
      key_(recordKey(trafficSecret, suite)),
      sequence_(startSequence),
      suite_(suite) {
    const Bytes iv = TLS13Crypto::expand(trafficSecret, "iv", {}, static_cast<long>(tls13IVLength), suite);
    std::copy(iv.begin(), iv.end(), iv_.begin());
}

std::array<std::uint8_t, tls13IVLength> TLS13RecordCipher::nonce() const {
    // The last sequence number is never used, so a counter that wrapped can
    // never repeat a nonce under this key.
    if (sequence_ == UINT64_MAX) throw GuardError::server(code::TLS_SEQUENCE_LIMIT);
    auto nonce = iv_;
    for (int i = 0; i < 8; ++i) {
        nonce[tls13IVLength - 1 - static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    }
    return nonce;
}

Bytes TLS13RecordCipher::seal(ByteView content, std::uint8_t type, long padding) {
    Bytes record;
    sealAppending(record, content, type, padding);
    return record;
}

void TLS13RecordCipher::sealAppending(Bytes& out, ByteView content, std::uint8_t type, long padding) {
    if (!isRecordType(type) || content.size() > tlsMaxPlaintext || padding < 0 ||
        content.size() + 1 + static_cast<std::size_t>(padding) > tlsMaxPlaintext + 1) {
        throw GuardError::server(code::TLS_RECORD_LIMIT);
    }
    const auto nonceBytes = nonce();
    const std::size_t inner = content.size() + 1 + static_cast<std::size_t>(padding);
    const std::size_t bodyLength = inner + tagLength;
    const std::size_t start = out.size();
    // The inner plaintext is the content, its type and the zero padding; the content is sealed from where
    // it lies, and only the short trailer is written out first.
    Bytes longTrailer;
    std::array<std::uint8_t, 1> shortTrailer{type};
    ByteView trailer(shortTrailer);
    if (padding > 0) {
        longTrailer.assign(1 + static_cast<std::size_t>(padding), 0);
        longTrailer[0] = type;
        trailer = ByteView(longTrailer);
    }
    out.resize(start + tlsRecordHeaderLength + bodyLength);
    std::uint8_t* header = out.data() + start;
    TLSRecordHeader::write(header, tlsApplicationData, bodyLength);
    std::uint8_t* body = header + tlsRecordHeaderLength;
    try {
        key_.sealInto(nonceBytes, ByteView(header, tlsRecordHeaderLength), content, trailer,
                      std::span<std::uint8_t>(body, bodyLength));
    } catch (...) {
        out.resize(start);
        throw;
    }
    ++sequence_;
}

TLS13RecordCipher::Opened TLS13RecordCipher::open(ByteView record) {
    Opened opened;
    opened.type = openAppending(record, opened.data);
    return opened;
}

namespace {

// The record's header checked against its size: the length of its protected body.
std::size_t checkedBodyLength(ByteView record) {
    const std::size_t size = record.size();
    const std::optional<TLSRecordHeader> header = TLSRecordHeader::read(record);
    if (!header || size < tlsRecordHeaderLength + tagLength + 1 || header->length > tlsMaxRecordBody ||
        header->type != tlsApplicationData || !header->hasTLS13Version() || header->size() != size) {
        throw GuardError::server(code::TLS_RECORD);
    }
    return size - tlsRecordHeaderLength;
}

// The inner plaintext's type and content length, the zero padding after the type stripped.
std::pair<std::uint8_t, std::size_t> innerContent(const std::uint8_t* plain, std::size_t plainLength) {
    std::size_t end = plainLength;
    while (end > 0 && plain[end - 1] == 0)
        --end;
    if (end == 0) throw GuardError::server(code::TLS_INNER_RECORD);
    const std::uint8_t type = plain[end - 1];
    const std::size_t contentLength = end - 1;
    if (!isRecordType(type) || contentLength > tlsMaxPlaintext) throw GuardError::server(code::TLS_INNER_RECORD);
    return {type, contentLength};
}

}  // namespace

TLS13RecordCipher::OpenedInPlace TLS13RecordCipher::openInPlace(std::span<std::uint8_t> record) {
    const std::size_t bodyLength = checkedBodyLength(record);
    const auto nonceBytes = nonce();
    std::uint8_t* body = record.data() + tlsRecordHeaderLength;
    const std::size_t plainLength =
        key_.openInto(nonceBytes, ByteView(record.data(), tlsRecordHeaderLength), ByteView(body, bodyLength),
                      std::span<std::uint8_t>(body, bodyLength - tagLength));
    const auto [type, contentLength] = innerContent(body, plainLength);
    ++sequence_;
    return {type, std::span<std::uint8_t>(body, contentLength)};
}

std::uint8_t TLS13RecordCipher::openAppending(ByteView record, Bytes& out) {
    const std::size_t bodyLength = checkedBodyLength(record);
    const auto nonceBytes = nonce();
    const std::size_t start = out.size();
    out.resize(start + bodyLength - tagLength);
    try {
        const std::size_t plainLength =
            key_.openInto(nonceBytes, record.first(tlsRecordHeaderLength), record.subspan(tlsRecordHeaderLength),
                          std::span<std::uint8_t>(out.data() + start, bodyLength - tagLength));
        const auto [type, contentLength] = innerContent(out.data() + start, plainLength);
        out.resize(start + contentLength);
        ++sequence_;
        return type;
    } catch (...) {
        out.resize(start);
        throw;
    }
}

void TLS13RecordCipher::update() {
    Bytes next = TLS13Crypto::expand(secret_, "traffic upd", {}, static_cast<long>(hashLength(suite_)), suite_);
    TLS13RecordCipher replacement(next, suite_);
    crypto::secureWipe(next);
    crypto::secureWipe(secret_);
    *this = std::move(replacement);
}

// ---- TLSHandshake ----

Bytes TLSHandshake::encoded() const {
    Bytes out;
    encodeAppending(out);
    return out;
}

void TLSHandshake::encodeAppending(Bytes& out) const {
    if (body.size() > tlsMaxHandshakeBody) throw GuardError::server(code::TLS_HANDSHAKE_LIMIT);
    out.reserve(out.size() + 4 + body.size());
    out.push_back(type);
    wire::append(out, body.size(), 3);
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<TLSHandshake> TLSHandshake::Decoder::append(ByteView bytes) {
    if (buffer_.size() + bytes.size() > tlsMaxHandshakeBody + 4) throw GuardError::server(code::TLS_HANDSHAKE_LIMIT);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<TLSHandshake> messages;
    std::size_t offset = 0;
    while (buffer_.size() - offset >= 4) {
        const std::size_t length = wire::load24(buffer_.data() + offset + 1);
        if (length > tlsMaxHandshakeBody) throw GuardError::server(code::TLS_HANDSHAKE_LIMIT);
        if (buffer_.size() - offset < 4 + length) break;
        const auto bodyStart = buffer_.begin() + static_cast<std::ptrdiff_t>(offset + 4);
        messages.emplace_back(buffer_[offset], Bytes(bodyStart, bodyStart + static_cast<std::ptrdiff_t>(length)));
        offset += 4 + length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return messages;
}

}  // namespace tovek
