#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "Platform/Compression/Brotli.hpp"

using tovek::Bytes;
using tovek::platform::brotliDecompressExact;
using tovek::platform::DecompressionError;

namespace {

Bytes compress(const Bytes& input) {
    Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      input.data(), &size, out.data()));
    out.resize(size);
    return out;
}

Bytes text(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>("certificate chain "[i % 18] + i / 997);
    return out;
}

std::string outcome(const Bytes& compressed, std::size_t size) {
    try {
        brotliDecompressExact(compressed, size);
        return "ok";
    } catch (const DecompressionError& e) {
        return e.kind() == DecompressionError::Kind::data ? "data" : "initialization";
    }
}

}  // namespace

TEST(Brotli, DecodesExactlyTheAnnouncedSizeAndNothingElse) {
    const Bytes original = text(5000);
    const Bytes compressed = compress(original);
    EXPECT_EQ(brotliDecompressExact(compressed, original.size()), original);

    Bytes truncated(compressed.begin(), compressed.end() - 1);
    Bytes trailing = compressed;
    trailing.push_back(0);
    const Bytes corrupt(20, 0xff);                   // brotli has no checksum: only malformed streams are detectable
    const Bytes bomb = compress(Bytes(1 << 20, 0));  // 1 MiB of zeros in a few bytes
    struct Case {
        const char* what;
        const Bytes& input;
        std::size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"shorter than announced", compressed, original.size() + 1, "data"},
        {"longer than announced", compressed, original.size() - 1, "data"},
        {"truncated", truncated, original.size(), "data"},
        {"trailing byte", trailing, original.size(), "data"},
        {"malformed", corrupt, original.size(), "data"},
        {"bomb", bomb, 1000, "data"},
        {"bomb at its size", bomb, 1 << 20, "ok"},
        {"empty input", Bytes{}, 10, "data"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.input, c.size), c.expected) << c.what;
}
