/*
 * Builds the JSON text by appending to one string: each value writer first lets member() add the
 * comma, the quoted name and the colon, then adds its value. The closing brace goes only on the
 * copy that text() returns, so more members can still follow.
 */
#include "GuardDomain/ControlAPI/CanonicalText.hpp"

#include "Platform/Json/Json.hpp"

namespace tovek::canonical {

void ObjectWriter::member(std::string_view name) {
    // text_ starts as a lone "{", so a size above 1 means an earlier member needs a comma after
    // it.
    if (text_.size() > 1) text_ += ',';
    json::appendString(text_, name);
    text_ += ':';
}

ObjectWriter& ObjectWriter::string(std::string_view name, std::string_view value) {
    member(name);
    json::appendString(text_, value);
    return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view name, std::int64_t value) {
    member(name);
    text_ += std::to_string(value);
    return *this;
}

ObjectWriter& ObjectWriter::strings(std::string_view name, const std::vector<std::string>& values) {
    member(name);
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text_ += ',';
        json::appendString(text_, values[i]);
    }
    text_ += ']';
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view name, bool value) {
    member(name);
    text_ += value ? "true" : "false";
    return *this;
}

Bytes ObjectWriter::bytes() const { return toBytes(text()); }

}  // namespace tovek::canonical
