#include "Platform/Json/Json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/UTF8.hpp"
#include "Platform/Json/detail/TreeReader.hpp"

namespace tovek::json {

DecodeError::DecodeError(std::string reason, std::string path)
    : std::runtime_error(reason), reason_(std::move(reason)), path_(std::move(path)) {
    refresh();
}

void DecodeError::prependKey(std::string_view key) {
    if (path_.empty() || path_.front() == '[') {
        path_.insert(0, key);
    } else {
        path_.insert(0, std::string(key) + ".");
    }
    refresh();
}

void DecodeError::prependIndex(std::size_t index) {
    std::string step = "[" + std::to_string(index) + "]";
    if (!path_.empty() && path_.front() != '[') {
        step += '.';
    }
    path_.insert(0, step);
    refresh();
}

void DecodeError::refresh() { what_ = path_.empty() ? reason_ : path_ + ": " + reason_; }

// ---- Writing ----

namespace {

void writeString(std::string& out, std::string_view s) {
    constexpr std::string_view hex = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t scalar = 0;
            std::size_t length = utf8::sequence(s, i, scalar);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

template <class Integer>
void writeInteger(std::string& out, Integer value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The shortest digits that read back to the same double, laid out as ECMAScript's Number::toString does:
// plain decimal for magnitudes from 1e-6 up to 1e21, exponent form ("1e-7", "1.5e+300") outside.
void writeDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        throw EncodeError("a non-finite number cannot be written as JSON");
    }
    if (value == 0) {
        out += '0';
        return;
    }
    char buffer[40];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    int k = static_cast<int>(digits.size());
    int n = exponent + 1;  // position of the decimal point after the first n digits
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        writeInteger(out, std::abs(n - 1));
    }
}

void writeValue(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            writeInteger(out, value.get_int64());
            break;
        case boost::json::kind::uint64:
            writeInteger(out, value.get_uint64());
            break;
        case boost::json::kind::double_:
            writeDouble(out, value.get_double());
            break;
        case boost::json::kind::string:
            writeString(out, value.get_string());
            break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                writeValue(out, element);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                writeString(out, member.key());
                out += ':';
                writeValue(out, member.value());
            }
            out += '}';
            break;
        }
    }
}

std::string numberText(const boost::json::value& value) {
    std::string text;
    writeValue(text, value);
    return text;
}

}  // namespace

void appendString(std::string& out, std::string_view text) { writeString(out, text); }

std::string serialize(const boost::json::value& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

boost::json::value parse(std::string_view text, const DecodeLimits& limits) {
    if (text.size() > limits.maxBytes) {
        throw DecodeError("input of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                          std::to_string(limits.maxBytes) + " bytes");
    }
    return detail::readTree(text, limits);
}

// ---- Decoding helpers ----

std::string_view kindName(const boost::json::value& value) noexcept {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
    }
    return "a value";
}

const boost::json::object& asObject(const boost::json::value& value) {
    if (!value.is_object()) {
        detail::throwMismatch("an object", value);
    }
    return value.get_object();
}

const boost::json::array& asArray(const boost::json::value& value) {
    if (!value.is_array()) {
        detail::throwMismatch("an array", value);
    }
    return value.get_array();
}

boost::json::value taggedCase(std::string_view name, boost::json::object payload) {
    boost::json::object object;
    object.emplace(name, std::move(payload));
    return object;
}

TaggedCase tagOf(const boost::json::value& value) {
    const boost::json::object& object = asObject(value);
    if (object.size() != 1) {
        throw DecodeError("expected an object with exactly one key naming the case, found " +
                          std::to_string(object.size()) + " keys");
    }
    const auto& member = *object.begin();
    std::string_view name = member.key();
    return TaggedCase{name, within(name, [&]() -> const boost::json::object& { return asObject(member.value()); })};
}

namespace detail {

void throwMismatch(std::string_view expected, const boost::json::value& found) {
    throw DecodeError("expected " + std::string(expected) + ", found " + std::string(kindName(found)));
}

void throwOutOfRange(const boost::json::value& found, std::string_view type) {
    throw DecodeError("number " + numberText(found) + " out of range for " + std::string(type));
}

namespace {

std::string integerType(int bits, bool isSigned) {
    return "a " + std::to_string(bits) + "-bit " + (isSigned ? "signed" : "unsigned") + " integer";
}

// An integral double within [-2^bits, 2^bits) when signed ([0, 2^bits) when unsigned).
double integralDouble(const boost::json::value& value, int bits, bool isSigned) {
    double d = value.get_double();
    if (std::trunc(d) != d) {
        throw DecodeError("expected an integer, found the fractional number " + numberText(value));
    }
    double limit = std::ldexp(1.0, bits);
    double low = isSigned ? -limit : 0.0;
    // An integer literal just below the int64 minimum reads as the double -2^63 itself, so for int64 that double
    // is ambiguous and refused; the minimum proper arrives as an integer literal and never gets here.
    if (d >= limit || d < low || (isSigned && bits == 63 && d == low)) {
        throwOutOfRange(value, integerType(isSigned ? bits + 1 : bits, isSigned));
    }
    return d;
}

}  // namespace

std::int64_t signedInteger(const boost::json::value& value, int digits) {
    // `digits` excludes the sign bit: 63 for int64.
    std::int64_t low = digits >= 63 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << digits);
    std::int64_t high = digits >= 63 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << digits) - 1;
    std::int64_t result = 0;
    if (value.is_int64()) {
        result = value.get_int64();
    } else if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(high)) {
            throwOutOfRange(value, integerType(digits + 1, true));
        }
        result = static_cast<std::int64_t>(value.get_uint64());
    } else if (value.is_double()) {
        result = static_cast<std::int64_t>(integralDouble(value, digits, true));
    } else {
        throwMismatch("an integer", value);
    }
    if (result < low || result > high) {
        throwOutOfRange(value, integerType(digits + 1, true));
    }
    return result;
}

std::uint64_t unsignedInteger(const boost::json::value& value, int digits) {
    std::uint64_t high = digits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << digits) - 1;
    std::uint64_t result = 0;
    if (value.is_int64()) {
        if (value.get_int64() < 0) {
            throwOutOfRange(value, integerType(digits, false));
        }
        result = static_cast<std::uint64_t>(value.get_int64());
    } else if (value.is_uint64()) {
        result = value.get_uint64();
    } else if (value.is_double()) {
        result = static_cast<std::uint64_t>(integralDouble(value, digits, false));
    } else {
        throwMismatch("an integer", value);
    }
    if (result > high) {
        throwOutOfRange(value, integerType(digits, false));
    }
    return result;
}

double number(const boost::json::value& value) {
    if (!value.is_number()) {
        throwMismatch("a number", value);
    }
    return value.to_number<double>();
}

const boost::json::string& string(const boost::json::value& value) {
    if (!value.is_string()) {
        throwMismatch("a string", value);
    }
    return value.get_string();
}

boost::json::value encodeBytes(ByteView bytes) { return boost::json::value(encoding::base64Encode(bytes)); }

Bytes decodeBytes(const boost::json::value& value) {
    auto bytes = encoding::base64Decode(string(value));
    if (!bytes) {
        throw DecodeError("invalid Base64 text");
    }
    return std::move(*bytes);
}

Uuid decodeUuid(const boost::json::value& value) {
    const boost::json::string& text = string(value);
    auto uuid = Uuid::parse(text);
    if (!uuid) {
        throw DecodeError("invalid UUID text \"" + std::string(text) + "\"");
    }
    return *uuid;
}

void throwUnknownCase(std::string_view text, const std::vector<std::string_view>& known) {
    std::string list;
    for (std::string_view name : known) {
        list += list.empty() ? "" : ", ";
        list += name;
    }
    throw DecodeError("unknown case \"" + std::string(text) + "\" (expected one of: " + list + ")");
}

}  // namespace detail
}  // namespace tovek::json
