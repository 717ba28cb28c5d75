#include <gtest/gtest.h>

#include "GuardDomain/Hysteria/HysteriaAuth.hpp"
#include "GuardDomain/Wire/QUICInteger.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;
namespace auth = tovek::HysteriaAuth;
namespace h3 = tovek::HTTP3;
using QPACK::FieldSection;

namespace {

Bytes headers(const FieldSection& fields) {
    return h3::encodeFrame(h3::FrameType::headers, QPACK::encodeFieldSection(fields));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Outcome {
    std::string code = "none";
    std::string violation;
    std::optional<auth::Response> response;
};

// Feeds the stream in pieces, then ends it (FIN) when end is set and no answer came.
Outcome read(const Bytes& stream, std::size_t piece, bool end = false) {
    auth::ResponseReader reader;
    Outcome outcome;
    outcome.code = thrownCode([&] {
        for (std::size_t at = 0; at < stream.size() && !outcome.response; at += piece) {
            outcome.response = reader.append(ByteView(stream).subspan(at, std::min(piece, stream.size() - at)));
        }
        if (end && !outcome.response) reader.finish(false);
    });
    outcome.violation = reader.violation();
    return outcome;
}

const Bytes ok = headers({{":status", "233"}, {"hysteria-udp", "TRUE"}, {"hysteria-cc-rx", "auto"}});

}  // namespace

TEST(HysteriaAuthRequest, IsOneHeadersFrameOfStaticReferencesAndLiterals) {
    const std::string credential = "secret";
    const std::string padding(64, 'P');
    const Bytes frame = auth::requestFrame(credential, padding, 0, QPACK::HuffmanPolicy::never);
    const std::string section =
        "0000"
        "d4"
        "d7"
        "5008" +
        hexString(asBytes("hysteria")) + "5105" + hexString(asBytes("/auth")) + "2706" +
        hexString(asBytes("hysteria-auth")) + "06" + hexString(asBytes(credential)) + "2707" +
        hexString(asBytes("hysteria-cc-rx")) +
        "0130"
        "2709" +
        hexString(asBytes("hysteria-padding")) + "40" + hexString(asBytes(padding));
    EXPECT_EQ(hexString(frame), "01" + hexString(QUICInteger::encode(section.size() / 2)) + section);
}

TEST(HysteriaAuthRequest, DecodesBackToTheRequestFieldsWithHuffmanAndLongCredentials) {
    for (const std::string& credential : {std::string("p@ss:word"), std::string(300, 'k'), std::string("\x01\xfe")}) {
        const std::string padding = auth::randomPadding();
        const Bytes frame = auth::requestFrame(credential, padding, 12345);
        h3::FrameDecoder decoder(h3::maximumFieldSectionSize);
        ByteView input(frame);
        const auto headersFrame = decoder.next(input, [](std::uint64_t, std::uint64_t) { return true; });
        ASSERT_TRUE(headersFrame);
        EXPECT_TRUE(input.empty());
        EXPECT_EQ(headersFrame->type, h3::FrameType::headers);
        EXPECT_EQ(QPACK::decodeFieldSection(headersFrame->payload), auth::requestFields(credential, 12345, padding));
    }
    using namespace std::string_literals;
    for (const std::string& bad : {"a\r\nb"s, "nul\0x"s, " lead"s, "trail\t"s}) {
        EXPECT_EQ(thrownCode([&] { auth::requestFrame(bad, "pad"); }), "invalidProfile") << bad;
        EXPECT_EQ(thrownCode([&] { auth::requestFrame("credential", bad); }), "invalidProfile") << bad;
    }
}

TEST(HysteriaAuthRequest, PaddingIsSixtyFourToFiveHundredTwelveAlphanumerics) {
    for (int i = 0; i < 50; ++i) {
        const std::string padding = auth::randomPadding();
        EXPECT_GE(padding.size(), 64u);
        EXPECT_LE(padding.size(), 512u);
        EXPECT_EQ(padding.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos);
    }
}

TEST(HysteriaAuthResponse, AcceptsStatus233AfterInterimResponsesAndUnknownFrames) {
    struct Case {
        const char* name;
        Bytes stream;
        bool udp;
        const char* rate;
    };
    const Case cases[] = {
        {"plain", ok, true, "auto"},
        {"UDP false, no rate", headers({{":status", "233"}, {"hysteria-udp", "false"}}), false, ""},
        {"UDP missing", headers({{":status", "233"}}), false, ""},
        {"UDP yes is not true", headers({{":status", "233"}, {"hysteria-udp", "yes"}}), false, ""},
        {"GREASE frames and interim responses first",
         join({h3::encodeFrame(0x21, Bytes(1000, 1)), headers({{":status", "100"}}), headers({{":status", "103"}}), ok,
               h3::encodeFrame(0x00, fromHex("ff"))}),
         true, "auto"},
        {"eight interim responses",
         join({headers({{":status", "100"}}), headers({{":status", "100"}}), headers({{":status", "100"}}),
               headers({{":status", "100"}}), headers({{":status", "100"}}), headers({{":status", "100"}}),
               headers({{":status", "100"}}), headers({{":status", "100"}}), ok}),
         true, "auto"},
        {"a broken frame after the answer is never read", join({ok, h3::encodeFrame(0x04, {})}), true, "auto"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
            const Outcome outcome = read(c.stream, piece);
            ASSERT_EQ(outcome.code, "none") << c.name << " / " << piece;
            ASSERT_TRUE(outcome.response) << c.name;
            EXPECT_EQ(outcome.response->status, 233) << c.name;
            EXPECT_EQ(outcome.response->udpEnabled, c.udp) << c.name;
            EXPECT_EQ(outcome.response->receiveRate, c.rate) << c.name;
        }
    }
}

TEST(HysteriaAuthResponse, MapsEveryFailureToItsAuthenticationCode) {
    Bytes nineInterim;
    for (int i = 0; i < 9; ++i) {
        const Bytes interim = headers({{":status", "100"}});
        nineInterim.insert(nineInterim.end(), interim.begin(), interim.end());
    }
    Bytes flood;
    while (flood.size() <= 65536) {
        const Bytes grease = h3::encodeFrame(0x21, Bytes(1000, 0));
        flood.insert(flood.end(), grease.begin(), grease.end());
    }
    struct Case {
        const char* name;
        Bytes stream;
        bool end;
        const char* code;
        const char* violation;
    };
    const Case cases[] = {
        {"status 200", headers({{":status", "200"}}), false, "HY2_AUTH_REJECTED", ""},
        {"status 404 after interim", join({headers({{":status", "100"}}), headers({{":status", "404"}})}), false,
         "HY2_AUTH_REJECTED", ""},
        {"DATA first", join({h3::encodeFrame(0x00, fromHex("00")), ok}), false, "H3_AUTH_FRAME", "H3_FRAME_UNEXPECTED"},
        {"DATA after interim", join({headers({{":status", "100"}}), h3::encodeFrame(0x00, {})}), false, "H3_AUTH_FRAME",
         "H3_FRAME_UNEXPECTED"},
        {"SETTINGS", h3::encodeFrame(0x04, {}), false, "H3_AUTH_FRAME", "H3_FRAME_UNEXPECTED"},
        {"GOAWAY", h3::encodeFrame(0x07, fromHex("00")), false, "H3_AUTH_FRAME", "H3_FRAME_UNEXPECTED"},
        {"CANCEL_PUSH", h3::encodeFrame(0x03, fromHex("00")), false, "H3_AUTH_FRAME", "H3_FRAME_UNEXPECTED"},
        {"MAX_PUSH_ID", h3::encodeFrame(0x0d, fromHex("00")), false, "H3_AUTH_FRAME", "H3_FRAME_UNEXPECTED"},
        {"HTTP/2 type 9", h3::encodeFrame(0x09, {}), false, "H3_AUTH_FRAME", "H3_FRAME_UNEXPECTED"},
        {"PUSH_PROMISE", h3::encodeFrame(0x05, fromHex("000000")), false, "H3_AUTH_FRAME", "H3_ID"},
        {"HEADERS of 16385 bytes", h3::encodeFrame(0x01, Bytes(16385)), false, "H3_AUTH_FRAME", "H3_FRAME_LIMIT"},
        {"frame cut by FIN", Bytes(ok.begin(), ok.end() - 1), true, "H3_AUTH_FRAME", "H3_FRAME"},
        {"FIN before an answer", headers({{":status", "100"}}), true, "HY2_AUTH_BODY", ""},
        {"FIN on an empty stream", {}, true, "HY2_AUTH_BODY", ""},
        {"65536 bytes without an answer", flood, false, "HY2_AUTH_BODY", ""},
        {"nine interim responses", join({nineInterim, ok}), false, "HY2_AUTH_HEADERS", ""},
        {"dynamic table reference", h3::encodeFrame(0x01, fromHex("0200 80")), false, "HY2_AUTH_HEADERS",
         "QPACK_DECOMPRESSION_FAILED"},
        {"bad Huffman", h3::encodeFrame(0x01, fromHex("0000 5f09 8118")), false, "HY2_AUTH_HEADERS", "QPACK_HUFFMAN"},
        {"no status", headers({{"hysteria-udp", "true"}}), false, "HY2_AUTH_HEADERS", "H3_MESSAGE"},
        {"two statuses", headers({{":status", "233"}, {":status", "233"}}), false, "HY2_AUTH_HEADERS", "H3_MESSAGE"},
        {"status of 4 digits", headers({{":status", "2330"}}), false, "HY2_AUTH_HEADERS", "H3_MESSAGE"},
        {"status not digits", headers({{":status", "2x3"}}), false, "HY2_AUTH_HEADERS", "H3_MESSAGE"},
        {"status 099", headers({{":status", "099"}}), false, "HY2_AUTH_HEADERS", "H3_MESSAGE"},
        {"request pseudo-header", headers({{":status", "233"}, {":path", "/"}}), false, "HY2_AUTH_HEADERS",
         "H3_MESSAGE"},
        {"pseudo-header after a field", headers({{"server", "x"}, {":status", "233"}}), false, "HY2_AUTH_HEADERS",
         "H3_MESSAGE"},
        {"upper-case name", headers({{":status", "233"}, {"Hysteria-UDP", "true"}}), false, "HY2_AUTH_HEADERS",
         "H3_MESSAGE"},
        {"empty name", headers({{":status", "233"}, {"", "x"}}), false, "HY2_AUTH_HEADERS", "H3_MESSAGE"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::max<std::size_t>(1, c.stream.size())}) {
            const Outcome outcome = read(c.stream, piece, c.end);
            EXPECT_EQ(outcome.code, c.code) << c.name << " / " << piece;
            EXPECT_EQ(outcome.violation, c.violation) << c.name << " / " << piece;
        }
    }
    // A reset is never a framing fault, even in the middle of a frame.
    auth::ResponseReader reader;
    EXPECT_FALSE(reader.append(ByteView(ok).first(3)));
    EXPECT_EQ(thrownCode([&] { reader.finish(true); }), "HY2_AUTH_BODY");
}
