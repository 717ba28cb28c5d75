#pragma once

// The bytes on the app-core socket: each record is one frame, a 4-byte big-endian body length N followed by N
// bytes of UTF-8 JSON, with 1 <= N <= maximum; nothing between frames. Pure functions; failures are MacError
// values with the code naming the rule: "FRAME_SIZE" (a body of 0 or more than `maximum` bytes, either way),
// "FRAME_HEADER" (a header that is not exactly 4 bytes).

#include <cstddef>

#include "Platform/Bytes.hpp"

namespace tovek {

struct FrameCodec {
    FrameCodec() = delete;

    static constexpr std::size_t headerSize = 4;
    static constexpr std::size_t maximum = 20'971'520;  // 20 MiB

    // The header followed by `body`.
    static Bytes encode(ByteView body);
    // The body length a header announces.
    static std::size_t length(ByteView header);
};

}  // namespace tovek
