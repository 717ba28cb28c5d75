#include "GuardDomain/VLESS/VisionWire.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek::VisionWire {

namespace {

constexpr std::size_t blockHeaderSize = 5;
constexpr std::size_t identitySize = 16;

constexpr std::uint8_t serverHello = 2;
constexpr std::uint16_t supportedVersions = 43;
// The most handshake bytes gathered for one message (a 4-byte header and a 256 KiB body).

std::ptrdiff_t at(std::size_t offset) noexcept { return static_cast<std::ptrdiff_t>(offset); }

// 0 ... 223, uniformly: bytes of 224 and above are drawn again.
std::size_t extraPadding() {
    constexpr std::size_t span = paddingMaximum - paddingMinimum + 1;
    std::array<std::uint8_t, 8> draws{};
    while (true) {
        crypto::fillRandom(draws);
        for (std::uint8_t draw : draws) {
            if (draw < span) return draw;
        }
    }
}

// A bounded big-endian reader over one message; nothing is read past the end.
class Reader {
public:
    explicit Reader(ByteView bytes) noexcept : bytes_(bytes) {}
    std::optional<ByteView> take(std::size_t count) noexcept {
        if (bytes_.size() - offset_ < count) return std::nullopt;
        ByteView out = bytes_.subspan(offset_, count);
        offset_ += count;
        return out;
    }
    std::optional<std::size_t> u8() noexcept {
        auto b = take(1);
        return b ? std::optional<std::size_t>((*b)[0]) : std::nullopt;
    }
    std::optional<std::size_t> u16() noexcept {
        auto b = take(2);
        return b ? std::optional<std::size_t>(wire::load16(b->data())) : std::nullopt;
    }
    bool atEnd() const noexcept { return offset_ == bytes_.size(); }

private:
    ByteView bytes_;
    std::size_t offset_ = 0;
};

// Whether a ServerHello body negotiates TLS 1.3: supported_versions present with exactly 0x0304 and one of the
// TLS 1.3 suites. A malformed message (short fields, trailing bytes, a repeated or overrunning extension) does not.
bool negotiatesTLS13(ByteView body) noexcept {
    Reader reader(body);
    if (!reader.take(34)) return false;  // legacy version and random
    auto sessionLength = reader.u8();
    if (!sessionLength || !reader.take(*sessionLength)) return false;
    auto suite = reader.u16();
    if (!suite || !reader.u8()) return false;  // cipher suite, compression method
    auto extensionsLength = reader.u16();
    if (!extensionsLength) return false;
    auto block = reader.take(*extensionsLength);
    if (!block || !reader.atEnd()) return false;

    Reader extensions(*block);
    std::set<std::size_t> seen;
    std::optional<ByteView> versions;
    while (!extensions.atEnd()) {
        auto type = extensions.u16();
        auto length = type ? extensions.u16() : std::nullopt;
        auto extension = length ? extensions.take(*length) : std::nullopt;
        if (!extension || !seen.insert(*type).second) return false;
        if (*type == supportedVersions) versions = extension;
    }
    bool tls13Suite = *suite == 0x1301 || *suite == 0x1302 || *suite == 0x1303;
    return tls13Suite && versions && versions->size() == 2 && (*versions)[0] == 0x03 && (*versions)[1] == 0x04;
}

}  // namespace

bool acceptsRecord(const TLSRecordHeader& header) noexcept {
    return header.hasKnownType() && header.hasLegacyVersion() && header.length <= recordLengthLimit;
}

// ---- Encoder ----

Chunk Encoder::block(ByteView content, Command command) {
    if (content.size() > contentLimit) throw GuardError::server(code::VISION_CONTENT_LIMIT);
    std::size_t padding = paddingMinimum + extraPadding();

    Chunk chunk;
    Bytes& out = chunk.data;
    out.reserve((first_ ? identitySize : 0) + blockHeaderSize + content.size() + padding);
    if (first_) {
        out.insert(out.end(), identity_.begin(), identity_.end());
        first_ = false;
    }
    out.push_back(static_cast<std::uint8_t>(command));
    wire::append16(out, static_cast<std::uint16_t>(content.size()));
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(padding));
    out.insert(out.end(), content.begin(), content.end());
    std::size_t paddingStart = out.size();
    out.resize(paddingStart + padding);
    crypto::fillRandom(std::span<std::uint8_t>(out.data() + paddingStart, padding));

    if (command != Command::continuePadding) ended_ = true;
    chunk.switchToDirect = command == Command::direct;
    return chunk;
}

void Encoder::endPadding(ByteView held, std::vector<Chunk>& out) {
    std::size_t framed = std::min(held.size(), contentLimit);
    out.push_back(block(held.first(framed), Command::end));
    if (framed < held.size()) out.push_back({Bytes(held.begin() + at(framed), held.end()), false});
}

std::vector<Chunk> Encoder::append(ByteView bytes, bool peerTLS13, bool allowDirect) {
    if (ended_) {
        if (bytes.empty()) return {};
        return {{Bytes(bytes.begin(), bytes.end()), false}};
    }
    if (bytes.size() > encoderHoldLimit - records_.size()) throw GuardError::server(code::VISION_BUFFER_LIMIT);
    records_.insert(records_.end(), bytes.begin(), bytes.end());

    if (!classified_) {
        if (records_.empty()) return {};
        if (records_[0] == tlsHandshake) {
            if (records_.size() < 3) return {};
            tls_ = records_[1] == 3 && records_[2] >= 1 && records_[2] <= 3;
        }
        classified_ = true;
    }

    if (!tls_) {
        std::vector<Chunk> out;
        endPadding(records_, out);
        records_.clear();
        return out;
    }
    return framedRecords(peerTLS13, allowDirect);
}

std::vector<Chunk> Encoder::framedRecords(bool peerTLS13, bool allowDirect) {
    const Command applicationCommand = peerTLS13 && allowDirect ? Command::direct : Command::end;
    std::vector<Chunk> out;
    std::size_t offset = 0;

    while (const std::optional<TLSRecordHeader> header = TLSRecordHeader::read(ByteView(records_).subspan(offset))) {
        if (!acceptsRecord(*header)) {
            // Not a TLS record after all: padding ends here with everything held.
            endPadding(ByteView(records_).subspan(offset), out);
            records_.clear();
            return out;
        }
        const std::size_t recordSize = header->size();
        if (!header->isCompleteIn(records_.size() - offset)) break;

        ++count_;
        Command command = header->type == tlsApplicationData ? applicationCommand
                          : count_ >= paddedRecordLimit      ? Command::end
                                                             : Command::continuePadding;
        out.push_back(block(ByteView(records_).subspan(offset, recordSize), command));
        offset += recordSize;

        if (command != Command::continuePadding) {
            if (offset < records_.size()) out.push_back({Bytes(records_.begin() + at(offset), records_.end()), false});
            records_.clear();
            return out;
        }
    }
    records_.erase(records_.begin(), records_.begin() + at(offset));
    return out;
}

std::vector<Chunk> Encoder::finish() {
    if (ended_) return {};
    std::vector<Chunk> out;
    endPadding(records_, out);
    records_.clear();
    return out;
}

// ---- Decoder ----

Chunk Decoder::append(ByteView bytes) {
    if (ended_) return {Bytes(bytes.begin(), bytes.end()), false};
    if (bytes.size() > decoderBufferLimit - buffer_.size()) throw GuardError::server(code::VISION_BUFFER_LIMIT);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

    std::size_t offset = 0;
    if (first_) {
        std::size_t compared = std::min(buffer_.size(), identitySize);
        if (!std::equal(buffer_.begin(), buffer_.begin() + at(compared), identity_.begin())) {
            throw GuardError::server(code::VISION_IDENTITY);
        }
        if (compared < identitySize) return {};
        offset = identitySize;
        first_ = false;
    }

    Chunk out;
    while (buffer_.size() - offset >= blockHeaderSize) {
        const std::uint8_t* header = buffer_.data() + offset;
        if (header[0] > static_cast<std::uint8_t>(Command::direct)) throw GuardError::server(code::VISION_COMMAND);
        std::size_t content = wire::load16(header + 1);
        std::size_t padding = wire::load16(header + 3);
        if (buffer_.size() - offset < blockHeaderSize + content + padding) break;

        auto first = buffer_.begin() + at(offset + blockHeaderSize);
        out.data.insert(out.data.end(), first, first + at(content));
        offset += blockHeaderSize + content + padding;

        auto command = static_cast<Command>(header[0]);
        if (command != Command::continuePadding) {
            // What follows the last block is the plain stream.
            ended_ = true;
            out.data.insert(out.data.end(), buffer_.begin() + at(offset), buffer_.end());
            buffer_.clear();
            buffer_.shrink_to_fit();
            out.switchToDirect = command == Command::direct;
            return out;
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + at(offset));
    return out;
}

// ---- PeerTLS ----

void PeerTLS::observe(ByteView bytes) {
    if (ended_) return;
    if (bytes.size() > observerLimit - buffer_.size()) {
        ended_ = true;
        return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

    std::size_t offset = 0;
    while (!ended_) {
        const std::optional<TLSRecordHeader> header = TLSRecordHeader::read(ByteView(buffer_).subspan(offset));
        if (!header) break;
        if (!acceptsRecord(*header)) {
            ended_ = true;
            break;
        }
        if (!header->isCompleteIn(buffer_.size() - offset)) break;
        ByteView body = ByteView(buffer_).subspan(offset + tlsRecordHeaderLength, header->length);
        offset += header->size();

        if (header->type == tlsChangeCipherSpec) continue;
        if (header->type != tlsHandshake) {
            ended_ = true;
            break;
        }
        handshake(body);
    }
    if (ended_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        messages_ = {};
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + at(offset));
    }
}

// Gathers handshake messages across records and looks at the first ServerHello.
void PeerTLS::handshake(ByteView body) {
    try {
        for (const auto& message : messages_.append(body)) {
            if (message.type == serverHello) {
                isTLS13_ = negotiatesTLS13(message.body);
                ended_ = true;
                return;
            }
        }
    } catch (const GuardError&) {
        ended_ = true;  // a message beyond the handshake limit: stop watching
    }
}

}  // namespace tovek::VisionWire
