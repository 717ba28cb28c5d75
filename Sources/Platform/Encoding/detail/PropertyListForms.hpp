#pragma once

// What the XML and the binary form of property lists share: the failure helper, the reader's budget and the
// UTF-8 steps. Only PropertyList*.cpp include it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Encoding/PropertyList.hpp"

namespace tovek::plist::detail {

[[noreturn]] void fail(std::string_view code, const std::string& detail);

// Counts what a reader has decoded against its limits; fails with "PLIST_LIMIT" once one is passed.
class Budget {
public:
    explicit Budget(const ReadLimits& limits) : limits_(limits) {}
    void value();
    void payload(std::size_t bytes);
    // A container at nesting `depth` (the root's children are at depth 1).
    static void container(std::size_t depth);

private:
    const ReadLimits& limits_;
    std::size_t values_ = 0;
    std::size_t payload_ = 0;
};

// The code point of a well-formed UTF-8 sequence at `at`, advancing past it; nullopt for an ill-formed one
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at);
bool validUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t point);

Value readXml(std::string_view text, Budget& budget);
Value readBinary(ByteView bytes, Budget& budget);
Bytes writeXml(const Value& value);
Bytes writeBinary(const Value& value);

}  // namespace tovek::plist::detail
