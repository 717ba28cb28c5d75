#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Bytes.hpp"

// The static Huffman code that HPACK and QPACK use for string literals.
namespace tovek::Huffman {

struct Code {
    std::uint32_t bits;   // aligned to the least significant bit
    std::uint8_t length;  // 5 to 30
};

// The code of a byte value, or of EOS for 256.
Code code(std::size_t symbol) noexcept;

// The encoded length in bytes, padding included.
std::size_t encodedLength(std::string_view text) noexcept;

// The text coded and padded with the most significant bits of EOS.
void encode(std::string_view text, Bytes& out);
Bytes encode(std::string_view text);

// Decodes a whole coded string. Throws GuardError::server "QPACK_HUFFMAN" for
// padding longer than 7 bits or not all ones, and for an EOS inside the string;
// "QPACK_FIELD_SECTION_LIMIT" when the text would exceed maximumLength bytes.
std::string decode(ByteView coded, std::size_t maximumLength);

}  // namespace tovek::Huffman
