#include <gtest/gtest.h>

#include "MacSupport/Network/UTunDevice.hpp"
#include "MacSupportTestSupport.hpp"

using tovek::Bytes;
using tovek::fixtures::macErrorCode;
namespace UTunFrame = tovek::UTunFrame;

TEST(UTunFrame, EncodeAddsTheFamilyOfTheVersion) {
    EXPECT_EQ(UTunFrame::encode(Bytes{0x45, 1, 2}), (Bytes{0, 0, 0, 2, 0x45, 1, 2}));
    Bytes large(65535, 0);
    large[0] = 0x60;
    auto frame = UTunFrame::encode(large);
    ASSERT_EQ(frame.size(), 65539u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0, 0, 0, 0x1E, 0x60}));

    struct Case {
        Bytes packet;
        const char* code;
    };
    Bytes tooLarge(65536, 0x45);
    const Case refused[] = {{{}, "PACKET_SIZE"}, {tooLarge, "PACKET_SIZE"}, {{0x50, 0}, "IP_VERSION"}};
    for (const auto& c : refused) {
        EXPECT_EQ(macErrorCode([&] { UTunFrame::encode(c.packet); }), c.code) << c.packet.size();
    }
}

TEST(UTunFrame, DecodeChecksLengthAndFamily) {
    EXPECT_EQ(UTunFrame::decode(Bytes{0, 0, 0, 2, 0x45}), Bytes{0x45});
    EXPECT_EQ(UTunFrame::decode(Bytes{0, 0, 0, 30, 0x60, 9}), (Bytes{0x60, 9}));
    struct Case {
        Bytes frame;
        const char* code;
    };
    Bytes oversized(65540, 0);
    oversized[3] = 2;
    oversized[4] = 0x45;
    const Case refused[] = {
        {{0, 0, 0, 2}, "UTUN_FRAME"},
        {oversized, "UTUN_FRAME"},
        {{0, 0, 0, 30, 0x45}, "UTUN_FAMILY"},
        {{0, 0, 0, 2, 0x60}, "UTUN_FAMILY"},
        // The family is all four bytes, not the last one alone.
        {{0, 0, 1, 2, 0x45}, "UTUN_FAMILY"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(macErrorCode([&] { UTunFrame::decode(c.frame); }), c.code) << c.frame.size();
    }
}
