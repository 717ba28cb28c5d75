#include "GuardDomain/HTTP3/HTTP3Framing.hpp"

#include <algorithm>
#include <array>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Wire/QUICInteger.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek::HTTP3 {

namespace {

[[noreturn]] void fail(std::string_view code) { throw GuardError::server(code); }

struct CodeNumber {
    std::string_view code;
    std::uint64_t number;
};

// Our codes and the numbers the peer sees; the three QPACK detail codes are all
// decompression failures on the wire.
constexpr std::array<CodeNumber, 16> codeNumbers{{
    {"H3_NO_ERROR", 0x0100},
    {"H3_GENERAL_PROTOCOL", 0x0101},
    {"H3_INTERNAL", 0x0102},
    {"H3_STREAM_CREATION", 0x0103},
    {"H3_CLOSED_CRITICAL_STREAM", 0x0104},
    {"H3_FRAME_UNEXPECTED", 0x0105},
    {"H3_FRAME", 0x0106},
    {"H3_FRAME_LIMIT", 0x0107},
    {"H3_ID", 0x0108},
    {"H3_SETTINGS", 0x0109},
    {"H3_MISSING_SETTINGS", 0x010a},
    {"H3_REQUEST_CANCELLED", 0x010c},
    {"H3_MESSAGE", 0x010e},
    {"QPACK_DECOMPRESSION_FAILED", 0x0200},
    {"QPACK_ENCODER_STREAM", 0x0201},
    {"QPACK_DECODER_STREAM", 0x0202},
}};

}  // namespace

bool isReservedHTTP2FrameType(std::uint64_t type) noexcept {
    return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

bool isReservedHTTP2Setting(std::uint64_t id) noexcept { return id >= 0x02 && id <= 0x05; }

bool isGrease(std::uint64_t value) noexcept { return value >= 0x21 && (value - 0x21) % 0x1f == 0; }

std::uint64_t greaseValue(std::uint64_t n) noexcept { return 0x1f * n + 0x21; }

std::optional<std::uint64_t> errorNumber(std::string_view code) noexcept {
    for (const auto& entry : codeNumbers) {
        if (entry.code == code) return entry.number;
    }
    // QPACK_INTEGER, QPACK_HUFFMAN, QPACK_FIELD_SECTION_LIMIT
    if (code.starts_with("QPACK_")) return 0x0200;
    return std::nullopt;
}

void appendFrame(Bytes& out, std::uint64_t type, ByteView payload) {
    QUICInteger::append(out, type);
    QUICInteger::append(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes encodeFrame(std::uint64_t type, ByteView payload) {
    Bytes out;
    appendFrame(out, type, payload);
    return out;
}

Bytes controlStreamPreface(std::uint64_t greaseSettingID) {
    Bytes settings;
    for (const auto& [id, value] : std::array<std::pair<std::uint64_t, std::uint64_t>, 4>{{
             {Setting::qpackMaxTableCapacity, 0},
             {Setting::qpackBlockedStreams, 0},
             {Setting::maxFieldSectionSize, maximumFieldSectionSize},
             {greaseSettingID, 0},
         }}) {
        QUICInteger::append(settings, id);
        QUICInteger::append(settings, value);
    }
    Bytes out;
    QUICInteger::append(out, StreamType::control);
    appendFrame(out, FrameType::settings, settings);
    return out;
}

std::uint64_t randomGreaseValue() {
    const Bytes random = crypto::randomBytes(4);
    return greaseValue(wire::load(random));
}

Bytes encoderStreamPreface() { return QUICInteger::encode(StreamType::qpackEncoder); }

Bytes decoderStreamPreface() { return QUICInteger::encode(StreamType::qpackDecoder); }

std::optional<Frame> FrameDecoder::next(ByteView& input, const Admit& admit) {
    while (!input.empty()) {
        if (!inFrame_) {
            header_.push_back(input.front());
            input = input.subspan(1);
            std::size_t offset = 0;
            const auto type = QUICInteger::read(header_, offset);
            const auto length = type ? QUICInteger::read(header_, offset) : std::nullopt;
            if (!length) continue;
            header_.clear();
            inFrame_ = true;
            type_ = *type;
            remaining_ = *length;
            collect_ = admit(type_, remaining_);
            if (collect_) {
                if (remaining_ > maximumPayload_) fail(code::H3_FRAME_LIMIT);
                payload_.clear();
                payload_.reserve(static_cast<std::size_t>(remaining_));
            }
        } else {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
            if (collect_)
                payload_.insert(payload_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
            input = input.subspan(take);
            remaining_ -= take;
        }
        if (inFrame_ && remaining_ == 0) {
            inFrame_ = false;
            if (collect_) return Frame{type_, std::exchange(payload_, {})};
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> StreamTypeReader::next(ByteView& input) {
    while (!input.empty()) {
        pending_.push_back(input.front());
        input = input.subspan(1);
        std::size_t offset = 0;
        if (const auto type = QUICInteger::read(pending_, offset)) {
            pending_.clear();
            return type;
        }
    }
    return std::nullopt;
}

IncomingStreams::Kind IncomingStreams::admit(std::uint64_t type) {
    const auto once = [](bool& seen, Kind kind) {
        if (seen) fail(code::H3_STREAM_CREATION);
        seen = true;
        return kind;
    };
    switch (type) {
        case StreamType::control:
            return once(sawControl_, Kind::control);
        case StreamType::qpackEncoder:
            return once(sawEncoder_, Kind::qpackEncoder);
        case StreamType::qpackDecoder:
            return once(sawDecoder_, Kind::qpackDecoder);
        case StreamType::push:
            fail(code::H3_ID);  // we never sent MAX_PUSH_ID
        default:
            return Kind::ignored;
    }
}

PeerSettings decodeSettings(ByteView payload) {
    PeerSettings settings;
    std::size_t offset = 0;
    while (offset < payload.size()) {
        const auto id = QUICInteger::read(payload, offset);
        const auto value = id ? QUICInteger::read(payload, offset) : std::nullopt;
        if (!value) fail(code::H3_FRAME);
        if (isReservedHTTP2Setting(*id)) fail(code::H3_SETTINGS);
        const bool repeated =
            std::any_of(settings.all.begin(), settings.all.end(), [&](const auto& pair) { return pair.first == *id; });
        if (repeated) fail(code::H3_SETTINGS);
        settings.all.emplace_back(*id, *value);
        if (*id == Setting::qpackMaxTableCapacity) settings.qpackMaxTableCapacity = *value;
        if (*id == Setting::qpackBlockedStreams) settings.qpackBlockedStreams = *value;
        if (*id == Setting::maxFieldSectionSize) settings.maxFieldSectionSize = *value;
    }
    return settings;
}

void ControlStreamReader::append(ByteView bytes) {
    const FrameDecoder::Admit admit = [this](std::uint64_t type, std::uint64_t length) {
        if (!sawFirstFrame_) {
            if (type != FrameType::settings) fail(code::H3_MISSING_SETTINGS);
            sawFirstFrame_ = true;
        } else if (type == FrameType::settings) {
            fail(code::H3_FRAME_UNEXPECTED);
        }
        switch (type) {
            case FrameType::settings:
                if (length > maximumSettingsPayload) fail(code::H3_FRAME_LIMIT);
                return true;
            case FrameType::goaway:
                if (length > maximumIDFramePayload) fail(code::H3_FRAME_LIMIT);
                return true;
            case FrameType::cancelPush:
                if (length > maximumIDFramePayload) fail(code::H3_FRAME_LIMIT);
                fail(code::H3_ID);  // no push was ever allowed
            case FrameType::data:
            case FrameType::headers:
            case FrameType::pushPromise:
            case FrameType::maxPushID:
                fail(code::H3_FRAME_UNEXPECTED);
            default:
                if (isReservedHTTP2FrameType(type)) fail(code::H3_FRAME_UNEXPECTED);
                return false;  // unknown and GREASE frames are skipped unread
        }
    };
    ByteView input = bytes;
    while (!input.empty()) {
        auto frame = decoder_.next(input, admit);
        if (!frame) break;
        if (frame->type == FrameType::settings) {
            settings_ = decodeSettings(frame->payload);
            continue;
        }
        std::size_t offset = 0;
        const auto id = QUICInteger::read(frame->payload, offset);
        if (!id || offset != frame->payload.size()) fail(code::H3_FRAME);
        // A server names a client-initiated bidirectional stream, never a later one than before.
        if (*id % 4 != 0 || (goaway_ && *id > *goaway_)) fail(code::H3_ID);
        goaway_ = *id;
    }
}

void ControlStreamReader::finish() { fail(code::H3_CLOSED_CRITICAL_STREAM); }

}  // namespace tovek::HTTP3
