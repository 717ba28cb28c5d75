#include "GuardDomain/Hysteria/HysteriaAuth.hpp"

#include <algorithm>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek::HysteriaAuth {

namespace {

constexpr std::string_view paddingAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

[[noreturn]] void badHeaders() { throw GuardError::server(code::HY2_AUTH_HEADERS); }

// Uniform random values below bound, by rejection, from the system generator.
std::size_t randomBelow(std::size_t bound) {
    const std::size_t limit = 65536 - 65536 % bound;
    for (;;) {
        const Bytes random = crypto::randomBytes(2);
        const std::size_t value = wire::load16(random.data());
        if (value < limit) return value % bound;
    }
}

}  // namespace

bool isValidFieldValue(std::string_view value) noexcept {
    if (!value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
        return false;
    }
    return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

QPACK::FieldSection requestFields(std::string_view credential, std::uint64_t receiveRate, std::string_view padding) {
    return {
        {":method", "POST"},
        {":scheme", "https"},
        {":authority", std::string(authority)},
        {":path", std::string(path)},
        {"hysteria-auth", std::string(credential)},
        {"hysteria-cc-rx", std::to_string(receiveRate)},
        {"hysteria-padding", std::string(padding)},
    };
}

Bytes requestFrame(std::string_view credential, std::string_view padding, std::uint64_t receiveRate,
                   QPACK::HuffmanPolicy huffman) {
    if (!isValidFieldValue(credential) || !isValidFieldValue(padding)) throw GuardError::invalidProfile();
    const Bytes section = QPACK::encodeFieldSection(requestFields(credential, receiveRate, padding), huffman);
    return HTTP3::encodeFrame(HTTP3::FrameType::headers, section);
}

std::string randomPadding() {
    const std::size_t length = minimumPadding + randomBelow(maximumPadding - minimumPadding + 1);
    std::string padding(length, '0');
    for (char& c : padding)
        c = paddingAlphabet[randomBelow(paddingAlphabet.size())];
    return padding;
}

Response responseFromFields(const QPACK::FieldSection& fields) {
    Response response;
    bool sawStatus = false;
    bool sawRegular = false;
    bool sawUDP = false;
    bool sawRate = false;
    for (const auto& field : fields) {
        if (field.name.empty()) badHeaders();
        if (std::any_of(field.name.begin(), field.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            badHeaders();
        }
        if (field.name.front() == ':') {
            if (field.name != ":status" || sawStatus || sawRegular) badHeaders();
            const std::string& status = field.value;
            if (status.size() != 3 ||
                !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                badHeaders();
            }
            response.status = std::stoi(status);
            if (response.status < 100) badHeaders();
            sawStatus = true;
            continue;
        }
        sawRegular = true;
        // The first of a repeated field decides.
        if (field.name == "hysteria-udp" && !sawUDP) {
            response.udpEnabled = asciiEqualIgnoringCase(field.value, "true");
            sawUDP = true;
        } else if (field.name == "hysteria-cc-rx" && !sawRate) {
            response.receiveRate = field.value;
            sawRate = true;
        }
    }
    if (!sawStatus) badHeaders();
    return response;
}

void ResponseReader::fail(std::string_view code, std::string violation) {
    violation_ = std::move(violation);
    throw GuardError::server(code);
}

std::optional<Response> ResponseReader::append(ByteView bytes) {
    if (sawFinal_) return std::nullopt;
    const HTTP3::FrameDecoder::Admit admit = [this](std::uint64_t type, std::uint64_t length) {
        using namespace HTTP3::FrameType;
        switch (type) {
            case headers:
                if (length > HTTP3::maximumFieldSectionSize) fail(code::H3_AUTH_FRAME, "H3_FRAME_LIMIT");
                return true;
            case data:  // no body can come before the final response
            case cancelPush:
            case settings:
            case goaway:
            case maxPushID:
                fail(code::H3_AUTH_FRAME, "H3_FRAME_UNEXPECTED");
            case pushPromise:
                fail(code::H3_AUTH_FRAME, "H3_ID");  // we never allowed a push
            default:
                if (HTTP3::isReservedHTTP2FrameType(type)) fail(code::H3_AUTH_FRAME, "H3_FRAME_UNEXPECTED");
                return false;
        }
    };
    ByteView input = bytes;
    while (!input.empty()) {
        const std::size_t before = input.size();
        auto frame = decoder_.next(input, admit);
        received_ += before - input.size();
        if (received_ > maximumBytesBeforeAnswer) fail(code::HY2_AUTH_BODY, "");
        if (!frame) break;
        QPACK::FieldSection fields;
        try {
            fields = QPACK::decodeFieldSection(frame->payload);
        } catch (const GuardError& error) {
            fail(code::HY2_AUTH_HEADERS, std::string(error.serverCode()));
        }
        Response response;
        try {
            response = responseFromFields(fields);
        } catch (const GuardError&) {
            fail(code::HY2_AUTH_HEADERS, "H3_MESSAGE");
        }
        if (response.status >= 100 && response.status < 200) {
            if (++interim_ > maximumInterimResponses) fail(code::HY2_AUTH_HEADERS, "");
            continue;
        }
        sawFinal_ = true;
        if (response.status != successStatus) fail(code::HY2_AUTH_REJECTED, "");
        return response;
    }
    return std::nullopt;
}

void ResponseReader::finish(bool reset) {
    if (!reset && !decoder_.atFrameBoundary()) fail(code::H3_AUTH_FRAME, "H3_FRAME");
    fail(code::HY2_AUTH_BODY, "");
}

}  // namespace tovek::HysteriaAuth
