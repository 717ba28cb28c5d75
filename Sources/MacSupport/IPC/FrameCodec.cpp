#include "MacSupport/IPC/FrameCodec.hpp"

#include <cstdint>

#include "MacSupport/Errors/MacError.hpp"

namespace tovek {

Bytes FrameCodec::encode(ByteView body) {
    if (body.empty() || body.size() > maximum) throw MacError::invalid("FRAME_SIZE");
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes frame;
    frame.reserve(headerSize + body.size());
    frame.push_back(static_cast<std::uint8_t>(n >> 24));
    frame.push_back(static_cast<std::uint8_t>(n >> 16));
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::size_t FrameCodec::length(ByteView header) {
    if (header.size() != headerSize) throw MacError::invalid("FRAME_HEADER");
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n == 0 || n > maximum) throw MacError::invalid("FRAME_SIZE");
    return n;
}

}  // namespace tovek
