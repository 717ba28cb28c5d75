// Our QPACK and Huffman coding checked against an independent implementation:
// nghttp3's encoder feeds our decoder and our encoder feeds nghttp3's decoder.
#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include <memory>

#include "GuardDomain/HTTP3/QPACK.hpp"
#include "GuardDomain/Hysteria/HysteriaAuth.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using QPACK::FieldSection;
using tovek::testsupport::thrownCode;

namespace {

const nghttp3_mem* memory() { return nghttp3_mem_default(); }

Bytes bufferBytes(const nghttp3_buf& buffer) { return Bytes(buffer.pos, buffer.last); }

struct PeerEncoding {
    Bytes section;  // prefix and representations, as they go on a request stream
    Bytes encoderStream;
};

// nghttp3's encoding of fields; with a capacity above 0 it may use its dynamic table.
PeerEncoding peerEncode(const FieldSection& fields, std::size_t capacity = 0) {
    nghttp3_qpack_encoder* raw = nullptr;
    EXPECT_EQ(nghttp3_qpack_encoder_new(&raw, capacity, memory()), 0);
    std::unique_ptr<nghttp3_qpack_encoder, decltype(&nghttp3_qpack_encoder_del)> encoder(raw,
                                                                                         nghttp3_qpack_encoder_del);
    if (capacity > 0) {
        nghttp3_qpack_encoder_set_max_dtable_capacity(encoder.get(), capacity);
        nghttp3_qpack_encoder_set_max_blocked_streams(encoder.get(), 16);
    }
    std::vector<nghttp3_nv> nva;
    for (const auto& field : fields) {
        nva.push_back({reinterpret_cast<const uint8_t*>(field.name.data()),
                       reinterpret_cast<const uint8_t*>(field.value.data()), field.name.size(), field.value.size(),
                       NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf prefix, representations, encoderStream;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&representations);
    nghttp3_buf_init(&encoderStream);
    EXPECT_EQ(nghttp3_qpack_encoder_encode(encoder.get(), &prefix, &representations, &encoderStream, 0, nva.data(),
                                           nva.size()),
              0);
    PeerEncoding out{bufferBytes(prefix), bufferBytes(encoderStream)};
    const Bytes rest = bufferBytes(representations);
    out.section.insert(out.section.end(), rest.begin(), rest.end());
    nghttp3_buf_free(&prefix, memory());
    nghttp3_buf_free(&representations, memory());
    nghttp3_buf_free(&encoderStream, memory());
    return out;
}

// nghttp3's decoding of one whole field section, with no dynamic table.
FieldSection peerDecode(const Bytes& section) {
    nghttp3_qpack_decoder* rawDecoder = nullptr;
    EXPECT_EQ(nghttp3_qpack_decoder_new(&rawDecoder, 0, 0, memory()), 0);
    std::unique_ptr<nghttp3_qpack_decoder, decltype(&nghttp3_qpack_decoder_del)> decoder(rawDecoder,
                                                                                         nghttp3_qpack_decoder_del);
    nghttp3_qpack_stream_context* rawContext = nullptr;
    EXPECT_EQ(nghttp3_qpack_stream_context_new(&rawContext, 0, memory()), 0);
    std::unique_ptr<nghttp3_qpack_stream_context, decltype(&nghttp3_qpack_stream_context_del)> context(
        rawContext, nghttp3_qpack_stream_context_del);
    FieldSection fields;
    const uint8_t* at = section.data();
    std::size_t left = section.size();
    for (;;) {
        nghttp3_qpack_nv nv;
        uint8_t flags = 0;
        const nghttp3_ssize read =
            nghttp3_qpack_decoder_read_request(decoder.get(), context.get(), &nv, &flags, at, left, 1);
        if (read < 0) {
            ADD_FAILURE() << "nghttp3 refused the section: " << nghttp3_strerror(static_cast<int>(read));
            return fields;
        }
        at += read;
        left -= static_cast<std::size_t>(read);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
            const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
            fields.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                              std::string(reinterpret_cast<const char*>(value.base), value.len)});
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
        if (read == 0 && left == 0) {
            ADD_FAILURE() << "nghttp3 did not finish the section";
            break;
        }
    }
    return fields;
}

// Field sets that between them reach every static entry, static names with new
// values, literal names, long lengths and every byte value inside Huffman-coded text.
std::vector<FieldSection> samples() {
    std::vector<FieldSection> sets;
    FieldSection everyStatic;
    FieldSection staticNames;
    for (const auto& entry : QPACK::staticTable) {
        everyStatic.push_back({std::string(entry.name), std::string(entry.value)});
        staticNames.push_back({std::string(entry.name), "other-" + std::string(entry.value)});
    }
    sets.push_back(everyStatic);
    sets.push_back(staticNames);
    for (int half = 0; half < 2; ++half) {
        FieldSection bytes;
        for (int value = half * 128; value < half * 128 + 128; ++value) {
            // Mostly short codes, so that Huffman coding is the shorter form and every symbol is coded.
            bytes.push_back({"x-byte", std::string(40, 'e') + static_cast<char>(value) + "tail"});
        }
        sets.push_back(bytes);
    }
    sets.push_back({{":status", "233"},
                    {"hysteria-udp", "true"},
                    {"hysteria-cc-rx", "auto"},
                    {"hysteria-padding", std::string(300, 'Z')},
                    {"x-empty", ""},
                    {"x-raw", "\x01\x7f\xff\x80"}});
    sets.push_back(HysteriaAuth::requestFields(std::string(200, 'c'), 0, HysteriaAuth::randomPadding()));
    return sets;
}

QPACK::DecoderLimits roomyLimits() {
    QPACK::DecoderLimits limits;
    limits.maximumDecodedSize = 1 << 20;
    limits.maximumEncodedSize = 1 << 20;
    limits.maximumFieldLines = 1000;
    return limits;
}

}  // namespace

TEST(Nghttp3QPACK, OurDecoderReadsWhatNghttp3Encodes) {
    for (const auto& fields : samples()) {
        const PeerEncoding encoded = peerEncode(fields);
        EXPECT_TRUE(encoded.encoderStream.empty());
        EXPECT_EQ(QPACK::decodeFieldSection(encoded.section, roomyLimits()), fields);
    }
}

TEST(Nghttp3QPACK, Nghttp3DecodesWhatWeEncode) {
    for (const auto& fields : samples()) {
        for (auto policy : {QPACK::HuffmanPolicy::never, QPACK::HuffmanPolicy::whenShorter}) {
            EXPECT_EQ(peerDecode(QPACK::encodeFieldSection(fields, policy)), fields);
        }
    }
}

TEST(Nghttp3QPACK, APeerThatUsesTheDynamicTableIsRefusedOnBothStreams) {
    const FieldSection fields{{"x-custom-name", "custom value that is worth indexing"}, {"server", "peer"}};
    const PeerEncoding encoded = peerEncode(fields, 4096);
    ASSERT_FALSE(encoded.encoderStream.empty());
    ASSERT_NE(encoded.section.at(0), 0);  // Required Insert Count above 0
    EXPECT_EQ(thrownCode([&] { QPACK::decodeFieldSection(encoded.section); }), "QPACK_DECOMPRESSION_FAILED");
    QPACK::EncoderStreamReader encoderStream;
    EXPECT_EQ(thrownCode([&] { encoderStream.append(encoded.encoderStream); }), "QPACK_ENCODER_STREAM");
}
