#include <gtest/gtest.h>

#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/Hysteria/HysteriaServerStreams.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;
using Action = HysteriaServerStreams::Action;

namespace {

struct Step {
    std::int64_t id;
    Bytes bytes;
    bool ended = false;
};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes settings = HTTP3::encodeFrame(HTTP3::FrameType::settings, Bytes{0x01, 0x00, 0x07, 0x00});
const Bytes control = join({Bytes{0x00}, settings});

}  // namespace

TEST(HysteriaServerStreamsTest, AppliesTheStreamRulesAsBytesArrive) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string code;  // of the last step
        Action last = Action::keepReading;
    };
    const std::vector<Case> cases = {
        {"control, encoder and decoder streams", {{3, control}, {7, {0x02}}, {11, {0x03}}}, "none"},
        {"capacity 0 and stream cancellation are fine", {{7, {0x02, 0x20}}, {11, {0x03, 0x45}}}, "none"},
        {"the type split over reads", {{3, {0x00}}, {3, settings}}, "none"},
        {"a second control stream", {{3, control}, {7, control}}, "H3_STREAM_CREATION"},
        {"a second encoder stream", {{3, {0x02}}, {7, {0x02}}}, "H3_STREAM_CREATION"},
        {"a push stream", {{3, {0x01, 0x00}}}, "H3_ID"},
        {"an unknown type is stopped unread", {{3, {0x21, 0xff, 0xff}}}, "none", Action::stopReading},
        {"a two-byte unknown type in pieces", {{3, {0x40}}, {3, {0x21}}}, "none", Action::stopReading},
        {"an end before the type", {{3, {}, true}}, "none", Action::stopReading},
        {"the control stream ends", {{3, control}, {3, {}, true}}, "H3_CLOSED_CRITICAL_STREAM"},
        {"the decoder stream ends", {{11, {0x03}, true}}, "H3_CLOSED_CRITICAL_STREAM"},
        {"control without SETTINGS first",
         {{3, join({Bytes{0x00}, HTTP3::encodeFrame(HTTP3::FrameType::goaway, Bytes{0x00})})}},
         "H3_MISSING_SETTINGS"},
        {"a second SETTINGS", {{3, control}, {3, settings}}, "H3_FRAME_UNEXPECTED"},
        {"an insert on the encoder stream", {{7, {0x02, 0xc1, 0x01, 0x61}}}, "QPACK_ENCODER_STREAM"},
        {"a section acknowledgement", {{11, {0x03, 0x84}}}, "QPACK_DECODER_STREAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HysteriaServerStreams streams;
        Action action = Action::keepReading;
        std::string code = "none";
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            code = thrownCode([&] { action = streams.feed(c.steps[i].id, c.steps[i].bytes, c.steps[i].ended); });
            if (i + 1 < c.steps.size()) {
                ASSERT_EQ(code, "none") << "step " << i;
            }
        }
        EXPECT_EQ(code, c.code);
        if (c.code == "none") {
            EXPECT_EQ(action, c.last);
        }
    }
}

TEST(HysteriaServerStreamsTest, RecordsTheKindsSeenAndAGoaway) {
    HysteriaServerStreams streams;
    EXPECT_FALSE(streams.sawControl());
    streams.feed(3, control, false);
    streams.feed(7, Bytes{0x02}, false);
    streams.feed(15, Bytes{0x21}, false);  // ignored types are not kinds of ours
    EXPECT_TRUE(streams.sawControl());
    EXPECT_EQ(streams.kinds(), (std::set<std::uint64_t>{0x00, 0x02}));
    EXPECT_FALSE(streams.goawayID());
    streams.feed(3, HTTP3::encodeFrame(HTTP3::FrameType::goaway, Bytes{0x08}), false);
    EXPECT_EQ(streams.goawayID(), 8u);
}
