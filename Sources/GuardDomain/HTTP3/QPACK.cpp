#include "GuardDomain/HTTP3/QPACK.hpp"

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/HTTP3/Huffman.hpp"

namespace tovek::QPACK {

const std::array<StaticEntry, staticTableSize> staticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

namespace {

constexpr std::uint64_t maximumInteger = (std::uint64_t{1} << 62) - 1;
constexpr std::size_t maximumContinuationBytes = 10;
constexpr std::size_t entryOverhead = 32;
constexpr std::size_t maximumInstructionBuffer = 16;

[[noreturn]] void fail(std::string_view code) { throw GuardError::server(code); }

// Reads an integer of a whole field section, where running out of bytes is a fault.
std::uint64_t requireInteger(ByteView bytes, std::size_t& offset, int prefixBits) {
    const auto value = readPrefixInteger(bytes, offset, prefixBits);
    if (!value) fail(code::QPACK_DECOMPRESSION_FAILED);
    return *value;
}

// A string literal whose Huffman flag sits just above its length prefix.
std::string readString(ByteView bytes, std::size_t& offset, int prefixBits, std::size_t budget) {
    const bool huffman = (bytes[offset] >> prefixBits) & 1;
    const std::uint64_t length = requireInteger(bytes, offset, prefixBits);
    if (length > bytes.size() - offset) fail(code::QPACK_DECOMPRESSION_FAILED);
    const ByteView raw = bytes.subspan(offset, static_cast<std::size_t>(length));
    offset += raw.size();
    if (huffman) return Huffman::decode(raw, budget);
    if (raw.size() > budget) fail(code::QPACK_FIELD_SECTION_LIMIT);
    return toString(raw);
}

void appendString(Bytes& out, std::uint8_t flags, int prefixBits, std::string_view text, HuffmanPolicy policy) {
    if (policy == HuffmanPolicy::whenShorter) {
        const std::size_t coded = Huffman::encodedLength(text);
        if (coded < text.size()) {
            appendPrefixInteger(out, static_cast<std::uint8_t>(flags | (1u << prefixBits)), prefixBits, coded);
            Huffman::encode(text, out);
            return;
        }
    }
    appendPrefixInteger(out, flags, prefixBits, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Runs parse over the bytes held plus the new ones; parse consumes whole
// instructions and returns false at an incomplete one, whose bytes are kept.
template <typename Parse>
void readInstructions(Bytes& pending, ByteView bytes, const char* code, Parse parse) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::size_t offset = 0;
    try {
        while (offset < pending.size() && parse(ByteView(pending), offset)) {
        }
    } catch (const GuardError&) {
        fail(code);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    if (pending.size() > maximumInstructionBuffer) fail(code);
}

}  // namespace

std::optional<std::uint64_t> readPrefixInteger(ByteView bytes, std::size_t& offset, int prefixBits) {
    if (offset >= bytes.size()) return std::nullopt;
    const std::uint64_t mask = (std::uint64_t{1} << prefixBits) - 1;
    std::uint64_t value = bytes[offset] & mask;
    std::size_t at = offset + 1;
    if (value == mask) {
        int shift = 0;
        for (std::size_t continuation = 1;; ++continuation) {
            if (continuation > maximumContinuationBytes) fail(code::QPACK_INTEGER);
            if (at >= bytes.size()) return std::nullopt;
            const std::uint64_t part = bytes[at] & 0x7F;
            if (part != 0 && (shift > 61 || part > ((maximumInteger - value) >> shift))) fail(code::QPACK_INTEGER);
            value += part << shift;
            shift += 7;
            if ((bytes[at++] & 0x80) == 0) break;
        }
    }
    offset = at;
    return value;
}

void appendPrefixInteger(Bytes& out, std::uint8_t flags, int prefixBits, std::uint64_t value) {
    const std::uint64_t mask = (std::uint64_t{1} << prefixBits) - 1;
    if (value < mask) {
        out.push_back(static_cast<std::uint8_t>(flags | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(flags | mask));
    value -= mask;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

FieldSection decodeFieldSection(ByteView encoded, const DecoderLimits& limits) {
    if (encoded.size() > limits.maximumEncodedSize) fail(code::QPACK_FIELD_SECTION_LIMIT);
    std::size_t offset = 0;
    // Without a dynamic table every section we can decode has Required Insert
    // Count 0, and then the Delta Base is not used, whatever its value.
    if (requireInteger(encoded, offset, 8) != 0) fail(code::QPACK_DECOMPRESSION_FAILED);
    requireInteger(encoded, offset, 7);

    FieldSection fields;
    std::size_t decoded = 0;
    while (offset < encoded.size()) {
        if (fields.size() >= limits.maximumFieldLines) fail(code::QPACK_FIELD_SECTION_LIMIT);
        if (limits.maximumDecodedSize - decoded < entryOverhead) fail(code::QPACK_FIELD_SECTION_LIMIT);
        const std::size_t budget = limits.maximumDecodedSize - decoded - entryOverhead;
        const std::uint8_t first = encoded[offset];
        HeaderField field;
        if (first & 0x80) {  // 1T: indexed field line
            const std::uint64_t index = requireInteger(encoded, offset, 6);
            if (!(first & 0x40) || index >= staticTableSize) fail(code::QPACK_DECOMPRESSION_FAILED);
            field.name = staticTable[index].name;
            field.value = staticTable[index].value;
            if (field.name.size() + field.value.size() > budget) fail(code::QPACK_FIELD_SECTION_LIMIT);
        } else if (first & 0x40) {  // 01NT: literal with name reference
            const std::uint64_t index = requireInteger(encoded, offset, 4);
            if (!(first & 0x10) || index >= staticTableSize) fail(code::QPACK_DECOMPRESSION_FAILED);
            field.name = staticTable[index].name;
            if (field.name.size() > budget) fail(code::QPACK_FIELD_SECTION_LIMIT);
            if (offset >= encoded.size()) fail(code::QPACK_DECOMPRESSION_FAILED);
            field.value = readString(encoded, offset, 7, budget - field.name.size());
        } else if (first & 0x20) {  // 001NH: literal with literal name
            field.name = readString(encoded, offset, 3, budget);
            if (offset >= encoded.size()) fail(code::QPACK_DECOMPRESSION_FAILED);
            field.value = readString(encoded, offset, 7, budget - field.name.size());
        } else {  // 0001 post-base indexed, 0000N post-base name reference
            fail(code::QPACK_DECOMPRESSION_FAILED);
        }
        decoded += entryOverhead + field.name.size() + field.value.size();
        fields.push_back(std::move(field));
    }
    return fields;
}

Bytes encodeFieldSection(const FieldSection& fields, HuffmanPolicy huffman) {
    Bytes out{0x00, 0x00};
    for (const auto& field : fields) {
        std::optional<std::size_t> exact;
        std::optional<std::size_t> named;
        for (std::size_t i = 0; i < staticTableSize && !exact; ++i) {
            if (staticTable[i].name != field.name) continue;
            if (staticTable[i].value == field.value) exact = i;
            if (!named) named = i;
        }
        if (exact) {
            appendPrefixInteger(out, 0xC0, 6, *exact);
        } else if (named) {
            appendPrefixInteger(out, 0x50, 4, *named);
            appendString(out, 0x00, 7, field.value, huffman);
        } else {
            appendString(out, 0x20, 3, field.name, huffman);
            appendString(out, 0x00, 7, field.value, huffman);
        }
    }
    return out;
}

void EncoderStreamReader::append(ByteView bytes) {
    readInstructions(pending_, bytes, "QPACK_ENCODER_STREAM", [](ByteView pending, std::size_t& offset) {
        // Only Set Dynamic Table Capacity (001) to 0 fits a table we never allowed.
        if ((pending[offset] & 0xE0) != 0x20) fail(code::QPACK_ENCODER_STREAM);
        const auto capacity = readPrefixInteger(pending, offset, 5);
        if (!capacity) return false;
        if (*capacity != 0) fail(code::QPACK_ENCODER_STREAM);
        return true;
    });
}

void DecoderStreamReader::append(ByteView bytes) {
    readInstructions(pending_, bytes, "QPACK_DECODER_STREAM", [](ByteView pending, std::size_t& offset) {
        // Only Stream Cancellation (01) can be right: we never reference or insert.
        if ((pending[offset] & 0xC0) != 0x40) fail(code::QPACK_DECODER_STREAM);
        return readPrefixInteger(pending, offset, 6).has_value();
    });
}

}  // namespace tovek::QPACK
