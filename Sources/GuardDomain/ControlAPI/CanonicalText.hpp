#pragma once

// The writer of the canonical texts the service signs (health documents, release manifests): one JSON object on
// one line, members in the caller's order, no white space, written member by member. Strings escape only the
// quotation mark, the reverse solidus and the characters below U+0020 (\b \t \n \f \r in their short forms, the
// others as \u00xx with lower-case hexadecimal, as JavaScript's JSON.stringify writes them: json::appendString);
// the solidus and every other character stay as their UTF-8 bytes. Integers are decimal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::canonical {

class ObjectWriter {
public:
    ObjectWriter& string(std::string_view name, std::string_view value);
    ObjectWriter& number(std::string_view name, std::int64_t value);
    ObjectWriter& strings(std::string_view name, const std::vector<std::string>& values);
    ObjectWriter& boolean(std::string_view name, bool value);
    // The object's UTF-8 bytes.
    Bytes bytes() const;
    std::string text() const { return text_ + "}"; }

private:
    void member(std::string_view name);
    std::string text_ = "{";
};

}  // namespace tovek::canonical
