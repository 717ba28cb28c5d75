#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"

using namespace tovek;

namespace {

std::optional<std::string> failure(auto&& call) {
    try {
        call();
        return std::nullopt;
    } catch (const MacError& e) {
        return e.traceCode();
    }
}

}  // namespace

TEST(FrameCodec, EncodesABigEndianLengthBeforeTheBody) {
    EXPECT_EQ(FrameCodec::encode(toBytes("{}")), (Bytes{0, 0, 0, 2, '{', '}'}));
    Bytes body(0x010203, 'x');
    Bytes frame = FrameCodec::encode(body);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0, 0x01, 0x02, 0x03}));
    EXPECT_EQ(frame.size(), body.size() + 4);
    EXPECT_EQ(FrameCodec::length(ByteView(frame).first(4)), body.size());
}

TEST(FrameCodec, BoundsOnBothSides) {
    EXPECT_EQ(failure([] { FrameCodec::encode(Bytes{}); }), "FRAME_SIZE");
    EXPECT_EQ(failure([] { FrameCodec::encode(Bytes(FrameCodec::maximum + 1, 'x')); }), "FRAME_SIZE");
    EXPECT_EQ(failure([] { FrameCodec::encode(Bytes(FrameCodec::maximum, 'x')); }), std::nullopt);

    struct Header {
        Bytes bytes;
        std::optional<std::string> code;
        std::size_t length = 0;
    };
    const std::vector<Header> headers{
        {{0, 0, 0, 1}, std::nullopt, 1},
        {{0x01, 0x40, 0x00, 0x00}, std::nullopt, 20'971'520},  // the maximum
        {{0x01, 0x40, 0x00, 0x01}, "FRAME_SIZE"},              // one above
        {{0, 0, 0, 0}, "FRAME_SIZE"},
        {{0xff, 0xff, 0xff, 0xff}, "FRAME_SIZE"},
        {{0, 0, 1}, "FRAME_HEADER"},
        {{0, 0, 0, 1, 0}, "FRAME_HEADER"},
        {{}, "FRAME_HEADER"},
    };
    for (const auto& h : headers) {
        std::size_t length = 0;
        EXPECT_EQ(failure([&] { length = FrameCodec::length(h.bytes); }), h.code) << hexString(h.bytes);
        if (!h.code) {
            EXPECT_EQ(length, h.length);
        }
    }
}
