#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/HTTP3/QPACK.hpp"
#include "Platform/Bytes.hpp"

// The Hysteria 2 authentication exchange as bytes: the POST https://hysteria/auth
// request's HEADERS frame, and the reader of the answer on that stream. The
// session sends and receives them; nothing here does input or output.
//
// Failures of the answer, all in the authentication class:
// - "H3_AUTH_FRAME": the stream breaks HTTP/3 framing: DATA before the final
//   HEADERS; a frame that has no place on a request stream (CANCEL_PUSH,
//   SETTINGS, GOAWAY, MAX_PUSH_ID, PUSH_PROMISE, the reserved HTTP/2 types); a
//   HEADERS payload above 16384 bytes; a frame cut off by the stream's end.
// - "HY2_AUTH_HEADERS": the field section does not decode (any QPACK or Huffman
//   failure, a dynamic table reference, the decoded size limit) or is not a
//   valid response: ":status" missing, repeated or not three digits, another
//   pseudo-header, a pseudo-header after a regular field, an empty or
//   upper-case field name, more than 8 interim (1xx) responses.
// - "HY2_AUTH_BODY": the stream ends or is reset before a final response at a
//   frame boundary, or more than 65536 bytes arrive without one.
// - "HY2_AUTH_REJECTED": the final status is not 233.
namespace tovek::HysteriaAuth {

inline constexpr std::string_view authority = "hysteria";
inline constexpr std::string_view path = "/auth";
inline constexpr int successStatus = 233;
inline constexpr std::size_t maximumInterimResponses = 8;
inline constexpr std::size_t maximumBytesBeforeAnswer = 65536;
inline constexpr std::size_t minimumPadding = 64;
inline constexpr std::size_t maximumPadding = 512;

// Whether a credential can travel as a field value: no NUL, CR or LF, and no
// space or tab at either end.
bool isValidFieldValue(std::string_view value) noexcept;

// The request's field section: :method POST, :scheme https, :authority
// hysteria, :path /auth, hysteria-auth, hysteria-cc-rx, hysteria-padding.
QPACK::FieldSection requestFields(std::string_view credential, std::uint64_t receiveRate, std::string_view padding);

// The HEADERS frame of the request (the stream's FIN follows it: there is no
// body). Throws GuardError::invalidProfile for a credential or padding that is
// not a valid field value.
Bytes requestFrame(std::string_view credential, std::string_view padding, std::uint64_t receiveRate = 0,
                   QPACK::HuffmanPolicy huffman = QPACK::HuffmanPolicy::whenShorter);

// 64 to 512 characters, uniform over [0-9A-Za-z].
std::string randomPadding();

struct Response {
    int status = 0;
    // "hysteria-udp" is "true" in any ASCII case.
    bool udpEnabled = false;
    // The server's "hysteria-cc-rx" text ("auto", a rate, or empty when absent).
    std::string receiveRate;
};

// Checks one response field section; interim and final alike. Throws "HY2_AUTH_HEADERS".
Response responseFromFields(const QPACK::FieldSection& fields);

// Reads the answer from the request stream, in any splits, up to the first
// final response. Interim responses and unknown frames are skipped.
class ResponseReader {
public:
    ResponseReader() : decoder_(HTTP3::maximumFieldSectionSize) {}

    // The accepted response once the final HEADERS arrived (bytes after it are
    // not read); none before. Throws the codes above.
    std::optional<Response> append(ByteView bytes);

    // The stream ended (FIN) or was reset before a final response.
    [[noreturn]] void finish(bool reset);

    // The HTTP/3 or QPACK code behind the last failure ("H3_FRAME_UNEXPECTED",
    // "QPACK_HUFFMAN", ...), which selects the connection close's error number.
    const std::string& violation() const noexcept { return violation_; }

private:
    [[noreturn]] void fail(std::string_view code, std::string violation);

    HTTP3::FrameDecoder decoder_;
    std::size_t received_ = 0;
    std::size_t interim_ = 0;
    bool sawFinal_ = false;
    std::string violation_;
};

}  // namespace tovek::HysteriaAuth
