#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "GuardDomain/TLS/CertificateCompression.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "TLSTestSupport.hpp"

using namespace tovek;
using tovek::tlstest::concat;
using tovek::tlstest::failure;

namespace {

Bytes brotli(const Bytes& input) {
    Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      input.data(), &size, out.data()));
    out.resize(size);
    return out;
}

Bytes frame(std::uint16_t algorithm, std::size_t uncompressed, const Bytes& compressed) {
    return concat({Bytes{static_cast<std::uint8_t>(algorithm >> 8), static_cast<std::uint8_t>(algorithm),
                         static_cast<std::uint8_t>(uncompressed >> 16), static_cast<std::uint8_t>(uncompressed >> 8),
                         static_cast<std::uint8_t>(uncompressed)},
                   RealityHandshake::length(compressed, 3)});
}

}  // namespace

TEST(CertificateCompression, DecodesBrotliCertificateMessagesWithinTheirBounds) {
    // A Certificate body: empty context, one 600-byte "certificate", no extensions.
    Bytes certificate(600);
    for (std::size_t i = 0; i < certificate.size(); ++i)
        certificate[i] = static_cast<std::uint8_t>(i * 7 % 61);
    const Bytes chain = concat(
        {Bytes{0}, RealityHandshake::length(concat({RealityHandshake::length(certificate, 3), Bytes{0, 0}}), 3)});
    const Bytes compressed = brotli(chain);
    const Bytes hundred = brotli(Bytes(100, 'a'));
    const Bytes bomb = brotli(Bytes(1 << 20, 0));
    const Bytes largest = Bytes(262144, 'z');
    const Bytes largestCompressed = brotli(largest);

    Bytes truncatedFrame = frame(2, chain.size(), compressed);
    truncatedFrame.pop_back();
    Bytes extraAfterStream = compressed;
    extraAfterStream.push_back(0x00);
    struct Case {
        const char* what;
        Bytes body;
        const char* expected;
    };
    const Case cases[] = {
        {"valid chain", frame(2, chain.size(), compressed), "none"},
        {"zlib", frame(1, chain.size(), compressed), "TLS_CERT_COMPRESSION_ALGORITHM"},
        {"zstd", frame(3, chain.size(), compressed), "TLS_CERT_COMPRESSION_ALGORITHM"},
        {"length 0", frame(2, 0, compressed), "TLS_CERT_COMPRESSION_SIZE"},
        {"length 262,145", frame(2, 262145, compressed), "TLS_CERT_COMPRESSION_SIZE"},
        {"largest", frame(2, 262144, largestCompressed), "none"},
        {"100 announced as 101", frame(2, 101, hundred), "TLS_CERT_COMPRESSION_DATA"},
        {"100 announced as 99", frame(2, 99, hundred), "TLS_CERT_COMPRESSION_DATA"},
        {"byte after the brotli stream", frame(2, chain.size(), extraAfterStream), "TLS_CERT_COMPRESSION_DATA"},
        {"byte after the message", concat({frame(2, chain.size(), compressed), Bytes{0}}), "TLS_TRAILING_BYTES"},
        {"truncated message", truncatedFrame, "TLS_TRUNCATED"},
        {"no compressed bytes", frame(2, 10, {}), "TLS_CERT_COMPRESSION_DATA"},
        {"1 MiB bomb announced as 1,000", frame(2, 1000, bomb), "TLS_CERT_COMPRESSION_DATA"},
        {"garbage", frame(2, 50, Bytes(20, 0xff)), "TLS_CERT_COMPRESSION_DATA"},
    };
    for (const auto& c : cases) {
        Bytes decoded;
        EXPECT_EQ(failure([&] { decoded = CertificateCompression::decode(c.body); }), c.expected) << c.what;
        if (std::string(c.what) == "valid chain") {
            EXPECT_EQ(decoded, chain);
        }
        if (std::string(c.what) == "largest") {
            EXPECT_EQ(decoded, largest);
        }
    }
}
