#include <gtest/gtest.h>

#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/Wire/QUICInteger.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;
namespace h3 = tovek::HTTP3;

namespace {

Bytes frame(std::uint64_t type, const char* payloadHex) { return h3::encodeFrame(type, fromHex(payloadHex)); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Feeds bytes to the control stream reader in pieces of the given size.
void feed(h3::ControlStreamReader& reader, const Bytes& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.append(ByteView(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
}

const Bytes settings = frame(h3::FrameType::settings, "0100 0700 06 4400");

}  // namespace

TEST(HTTP3ControlStream, OurPrefaceAnnouncesNoDynamicTableAndAFieldSectionLimit) {
    const Bytes preface = h3::controlStreamPreface(h3::greaseValue(1));
    EXPECT_EQ(hexString(preface),
              "00040c0100070006800040004040"
              "00");
    const Bytes payload(preface.begin() + 3, preface.end());
    const auto decoded = h3::decodeSettings(payload);
    EXPECT_EQ(decoded.qpackMaxTableCapacity, 0u);
    EXPECT_EQ(decoded.qpackBlockedStreams, 0u);
    EXPECT_EQ(decoded.maxFieldSectionSize, 16384u);
    EXPECT_EQ(decoded.all.size(), 4u);
    EXPECT_TRUE(h3::isGrease(h3::randomGreaseValue()));
    EXPECT_EQ(hexString(h3::encoderStreamPreface()), "02");
    EXPECT_EQ(hexString(h3::decoderStreamPreface()), "03");
}

TEST(HTTP3FrameDecoder, GivesTheSameFramesForEverySplitAndSkipsUnread) {
    const Bytes stream = join({frame(0x00, "aabb"), frame(0x21, "ffffffff"), frame(0x01, ""), frame(0x40, "01")});
    const h3::FrameDecoder::Admit admit = [](std::uint64_t type, std::uint64_t) { return type < 0x21; };
    const std::vector<h3::Frame> expected{{0x00, fromHex("aabb")}, {0x01, {}}};
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        h3::FrameDecoder decoder(16);
        std::vector<h3::Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ByteView input = ByteView(stream).subspan(at, std::min(piece, stream.size() - at));
            while (auto next = decoder.next(input, admit))
                frames.push_back(*next);
            EXPECT_TRUE(input.empty());
        }
        EXPECT_EQ(frames, expected) << piece;
        EXPECT_TRUE(decoder.atFrameBoundary());
    }
    // A skipped frame is never held, whatever its announced length.
    h3::FrameDecoder decoder(16);
    const Bytes huge = fromHex("21 c0000100 00000000 00");
    ByteView input(huge);
    EXPECT_EQ(decoder.next(input, admit), std::nullopt);
    EXPECT_FALSE(decoder.atFrameBoundary());
    // A collected frame above the limit is refused on its header.
    const Bytes seventeen = frame(0x00, "00112233445566778899aabbccddeeff00");
    ByteView tooLong(seventeen);
    EXPECT_EQ(thrownCode([&] { h3::FrameDecoder(16).next(tooLong, admit); }), "H3_FRAME_LIMIT");
}

TEST(HTTP3ControlStream, RecordsSettingsAndGoawayAndSkipsUnknownFrames) {
    const Bytes stream =
        join({settings, frame(0x21, "0102"), frame(0x07, "08"), frame(0x3f, ""), frame(0x07, "04"), frame(0x07, "04")});
    for (std::size_t piece : {1, 2, 3, 100}) {
        h3::ControlStreamReader reader;
        feed(reader, stream, piece);
        ASSERT_TRUE(reader.settings()) << piece;
        EXPECT_EQ(reader.settings()->maxFieldSectionSize, 1024u);
        EXPECT_EQ(reader.goawayID(), 4u);
        EXPECT_EQ(thrownCode([&] { reader.finish(); }), "H3_CLOSED_CRITICAL_STREAM");
    }
}

TEST(HTTP3ControlStream, RefusesWhatAServerMustNotSend) {
    struct Case {
        const char* name;
        Bytes stream;
        const char* code;
    };
    const Case cases[] = {
        {"GREASE before SETTINGS", join({frame(0x21, ""), settings}), "H3_MISSING_SETTINGS"},
        {"GOAWAY before SETTINGS", frame(0x07, "00"), "H3_MISSING_SETTINGS"},
        {"a second SETTINGS", join({settings, settings}), "H3_FRAME_UNEXPECTED"},
        {"DATA", join({settings, frame(0x00, "")}), "H3_FRAME_UNEXPECTED"},
        {"HEADERS", join({settings, frame(0x01, "0000")}), "H3_FRAME_UNEXPECTED"},
        {"PUSH_PROMISE", join({settings, frame(0x05, "00")}), "H3_FRAME_UNEXPECTED"},
        {"MAX_PUSH_ID", join({settings, frame(0x0d, "00")}), "H3_FRAME_UNEXPECTED"},
        {"HTTP/2 PRIORITY", join({settings, frame(0x02, "")}), "H3_FRAME_UNEXPECTED"},
        {"HTTP/2 WINDOW_UPDATE", join({settings, frame(0x08, "")}), "H3_FRAME_UNEXPECTED"},
        {"CANCEL_PUSH", join({settings, frame(0x03, "00")}), "H3_ID"},
        {"duplicate setting", frame(0x04, "0600 0601"), "H3_SETTINGS"},
        {"HTTP/2 ENABLE_PUSH setting", frame(0x04, "0200"), "H3_SETTINGS"},
        {"HTTP/2 MAX_FRAME_SIZE setting", frame(0x04, "0500"), "H3_SETTINGS"},
        {"setting without value", frame(0x04, "0600 07"), "H3_FRAME"},
        {"GOAWAY on a unidirectional id", join({settings, frame(0x07, "02")}), "H3_ID"},
        {"GOAWAY on a server id", join({settings, frame(0x07, "01")}), "H3_ID"},
        {"GOAWAY growing", join({settings, frame(0x07, "04"), frame(0x07, "08")}), "H3_ID"},
        {"GOAWAY with a trailing byte", join({settings, frame(0x07, "0400")}), "H3_FRAME"},
        {"GOAWAY empty", join({settings, frame(0x07, "")}), "H3_FRAME"},
        {"GOAWAY of 9 bytes", join({settings, frame(0x07, "c000000000000004 00")}), "H3_FRAME_LIMIT"},
        {"SETTINGS of 4097 bytes", h3::encodeFrame(0x04, Bytes(4097, 0x21)), "H3_FRAME_LIMIT"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, c.stream.size()}) {
            h3::ControlStreamReader reader;
            EXPECT_EQ(thrownCode([&] { feed(reader, c.stream, piece); }), c.code) << c.name << " / " << piece;
        }
    }
    // 1364 three-byte pairs and one of four bytes: exactly 4096 bytes.
    Bytes fourKiB;
    for (std::uint64_t id = 0x100; id < 0x100 + 1364; ++id) {
        QUICInteger::append(fourKiB, id);
        QUICInteger::append(fourKiB, 0);
    }
    QUICInteger::append(fourKiB, 0x1000);
    QUICInteger::append(fourKiB, 0x100);
    ASSERT_EQ(fourKiB.size(), 4096u);
    h3::ControlStreamReader atLimit;
    EXPECT_EQ(thrownCode([&] { atLimit.append(h3::encodeFrame(0x04, fourKiB)); }), "none");
}

TEST(HTTP3IncomingStreams, AllowsOneOfEachCriticalStreamAndNoPush) {
    h3::IncomingStreams streams;
    EXPECT_EQ(streams.admit(0x00), h3::IncomingStreams::Kind::control);
    EXPECT_EQ(streams.admit(0x02), h3::IncomingStreams::Kind::qpackEncoder);
    EXPECT_EQ(streams.admit(0x03), h3::IncomingStreams::Kind::qpackDecoder);
    EXPECT_EQ(streams.admit(0x21), h3::IncomingStreams::Kind::ignored);
    EXPECT_EQ(streams.admit(0x54), h3::IncomingStreams::Kind::ignored);
    for (std::uint64_t type : {0x00, 0x02, 0x03}) {
        EXPECT_EQ(thrownCode([&] { streams.admit(type); }), "H3_STREAM_CREATION") << type;
    }
    EXPECT_EQ(thrownCode([] { h3::IncomingStreams().admit(0x01); }), "H3_ID");

    h3::StreamTypeReader reader;
    const Bytes bytes = fromHex("c000000000000021 aa");
    ByteView first = ByteView(bytes).first(5);
    ByteView rest = ByteView(bytes).subspan(5);
    EXPECT_EQ(reader.next(first), std::nullopt);
    EXPECT_EQ(reader.next(rest), 0x21u);
    EXPECT_EQ(hexString(rest), "aa");
}

TEST(HTTP3ErrorNumbers, NameTheApplicationErrorForEveryCode) {
    struct Case {
        const char* code;
        std::optional<std::uint64_t> number;
    };
    const Case cases[] = {
        {"H3_NO_ERROR", 0x100},
        {"H3_STREAM_CREATION", 0x103},
        {"H3_CLOSED_CRITICAL_STREAM", 0x104},
        {"H3_FRAME_UNEXPECTED", 0x105},
        {"H3_FRAME", 0x106},
        {"H3_FRAME_LIMIT", 0x107},
        {"H3_ID", 0x108},
        {"H3_SETTINGS", 0x109},
        {"H3_MISSING_SETTINGS", 0x10a},
        {"H3_REQUEST_CANCELLED", 0x10c},
        {"H3_MESSAGE", 0x10e},
        {"QPACK_DECOMPRESSION_FAILED", 0x200},
        {"QPACK_HUFFMAN", 0x200},
        {"QPACK_INTEGER", 0x200},
        {"QPACK_FIELD_SECTION_LIMIT", 0x200},
        {"QPACK_ENCODER_STREAM", 0x201},
        {"QPACK_DECODER_STREAM", 0x202},
        {"HY2_AUTH_BODY", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h3::errorNumber(c.code), c.number) << c.code;
    for (std::uint64_t v : {0x21, 0x40, 0x5f, 0x1f * 1000 + 0x21})
        EXPECT_TRUE(h3::isGrease(v)) << v;
    for (std::uint64_t v : {0x00, 0x20, 0x22, 0x41})
        EXPECT_FALSE(h3::isGrease(v)) << v;
}
