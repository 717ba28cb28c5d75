#include "MacSupport/IPC/FrameCodec.hpp"

#include <cstdint>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

Bytes FrameCodec::encode(ByteView body) {
    if (body.empty() || body.size() > maximum) throw MacError::invalid(code::FRAME_SIZE);
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes frame;
    frame.reserve(headerSize + body.size());
    wire::append32(frame, n);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::size_t FrameCodec::length(ByteView header) {
    if (header.size() != headerSize) throw MacError::invalid(code::FRAME_HEADER);
    const std::uint32_t n = wire::load32(header.data());
    if (n == 0 || n > maximum) throw MacError::invalid(code::FRAME_SIZE);
    return n;
}

}  // namespace tovek
