#include "Platform/Encoding/PropertyList.hpp"

#include <cmath>
#include <cstring>

#include "Platform/Encoding/UTF8.hpp"
#include "Platform/Encoding/detail/PropertyListForms.hpp"
#include "Platform/Errors/PlatformCodes.hpp"

namespace tovek::plist {

namespace {

constexpr std::string_view binaryMagic = "bplist";

// An integer and a real are equal when the real is integral and inside the integer's range with that value.
bool sameNumber(std::int64_t integer, double real) {
    constexpr double twoTo63 = 9223372036854775808.0;
    if (!(real >= -twoTo63 && real < twoTo63) || std::trunc(real) != real) {
        return false;
    }
    return static_cast<std::int64_t>(real) == integer;
}

// Reals and dates: NaN equals NaN, so that every value equals its own copy.
bool sameReal(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

}  // namespace

PropertyListError::PropertyListError(std::string_view code, const std::string& detail)
    : std::runtime_error(std::string(code) + ": " + detail), code_(code) {}

bool operator==(const Value& a, const Value& b) { return equal(a, b); }

bool equal(const Value& a, const Value& b) {
    using Kind = Value::Kind;
    auto numeric = [](Kind kind) { return kind == Kind::integer || kind == Kind::real; };
    if (numeric(a.kind()) && numeric(b.kind())) {
        if (auto* x = a.get<std::int64_t>()) {
            if (auto* y = b.get<std::int64_t>()) return *x == *y;
            return sameNumber(*x, *b.get<double>());
        }
        double x = *a.get<double>();
        if (auto* y = b.get<std::int64_t>()) return sameNumber(*y, x);
        return sameReal(x, *b.get<double>());
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case Kind::dictionary: {
            auto& x = *a.get<Value::Dictionary>();
            auto& y = *b.get<Value::Dictionary>();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !equal(i->second, j->second)) return false;
            }
            return true;
        }
        case Kind::array: {
            auto& x = *a.get<Value::Array>();
            auto& y = *b.get<Value::Array>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i])) return false;
            }
            return true;
        }
        case Kind::string:
            return *a.get<std::string>() == *b.get<std::string>();
        case Kind::boolean:
            return *a.get<bool>() == *b.get<bool>();
        case Kind::date:
            return sameReal(a.get<Date>()->secondsSinceReferenceDate(), b.get<Date>()->secondsSinceReferenceDate());
        case Kind::data:
            return *a.get<Bytes>() == *b.get<Bytes>();
        case Kind::integer:
        case Kind::real:
            break;  // handled above
    }
    return false;
}

Format formatOf(ByteView bytes) noexcept {
    bool binary =
        bytes.size() >= binaryMagic.size() && std::memcmp(bytes.data(), binaryMagic.data(), binaryMagic.size()) == 0;
    return binary ? Format::binary : Format::xml;
}

Value read(ByteView bytes, const ReadLimits& limits) {
    if (bytes.size() > limits.maxBytes) {
        detail::fail(code::PLIST_TOO_LARGE,
                     std::to_string(bytes.size()) + " bytes, at most " + std::to_string(limits.maxBytes) + " allowed");
    }
    detail::Budget budget(limits);
    if (formatOf(bytes) == Format::binary) {
        return detail::readBinary(bytes, budget);
    }
    return detail::readXml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), budget);
}

Bytes write(const Value& value, Format format) {
    return format == Format::binary ? detail::writeBinary(value) : detail::writeXml(value);
}

namespace detail {

void fail(std::string_view code, const std::string& detail) { throw PropertyListError(code, detail); }

void Budget::value() {
    if (++values_ > limits_.maxValues) {
        fail(code::PLIST_LIMIT, "more than " + std::to_string(limits_.maxValues) + " values");
    }
}

void Budget::payload(std::size_t bytes) {
    if (bytes > limits_.maxPayloadBytes - payload_) {
        fail(code::PLIST_LIMIT, "more than " + std::to_string(limits_.maxPayloadBytes) + " bytes of strings and data");
    }
    payload_ += bytes;
}

void Budget::container(std::size_t depth) {
    if (depth > maxDepth) {
        fail(code::PLIST_LIMIT, "containers nested more than " + std::to_string(maxDepth) + " deep");
    }
}

std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
    char32_t point = 0;
    const std::size_t length = utf8::sequence(text, at, point);
    if (length == 0) {
        return std::nullopt;
    }
    at += length;
    return point;
}

bool validUtf8(std::string_view text) { return utf8::isWellFormed(text); }

void appendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

}  // namespace detail

}  // namespace tovek::plist
