#pragma once

// Property lists: the XML 1.0 form (launch agents, the bundle's Info.plist) and the binary "bplist00" form (the
// proxy settings of a network service), one value model for both.
//
//     plist::Value::Dictionary agent{{"Label", plist::Value::string("com.example")},
//                                    {"RunAtLoad", plist::Value::boolean(true)}};
//     Bytes xml = plist::write(agent, plist::Format::xml);
//     plist::Value back = plist::read(xml, 16'384);           // either form; throws plist::PropertyListError
//     bool same = plist::equal(back, agent);                  // integers and reals by value
//
// Values: dictionary (string keys), array, string (UTF-8), integer (signed 64-bit), real (double), Boolean, date
// and data. Other types of the formats (UID, set, null, fill, integers beyond 64 bits) are refused on reading.
// In a dictionary that repeats a key the later value wins, as in the platform's reader.
//
// Reading is bounded so that any input ends in a value or a PropertyListError, never in a crash or an unbounded
// allocation: the caller's byte limit is checked before anything is parsed; nesting is at most `maxDepth`
// containers deep; the decoded tree holds at most `maxValues` values and `maxPayloadBytes` bytes of strings and
// data (a binary list may reference one object many times, so these count every reference); every offset, length
// and reference of the binary form is checked against the object area before it is followed.
//
// Writing: XML as the platform writes it (the Apple DOCTYPE, tabs, keys in sorted order, "<true/>", dates as whole
// UTC seconds "2001-01-01T00:00:00Z", data as Base64, reals in their shortest round-trip text with "nan",
// "+infinity", "-infinity"); binary with the smallest offset and reference sizes, strings as ASCII where they are,
// otherwise UTF-16BE. A string that is not valid UTF-8, or that XML 1.0 cannot carry (control characters other than
// tab, line feed and carriage return), and a tree deeper than `maxDepth` cannot be written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"

namespace tovek::plist {

// Why a property list could not be read or written. code() is one of:
//   "PLIST_TOO_LARGE"    the input exceeds the caller's byte limit (checked before parsing)
//   "PLIST_MALFORMED"    not a well-formed XML or binary property list
//   "PLIST_UNSUPPORTED"  a well-formed list holding a type or value outside the model (UID, set, null, an integer
//                        beyond 64 bits, another binary version)
//   "PLIST_LIMIT"        nesting, value count or payload beyond the reader's bounds
//   "PLIST_WRITE"        a value that cannot be written (see above)
// cocoaCode() is the platform's number for the same failure class: 3840 (corrupt input, which the platform also
// reports for the limits and unsupported types) or 3851 (cannot write).
class PropertyListError : public std::runtime_error {
public:
    PropertyListError(std::string_view code, const std::string& detail);
    std::string_view code() const noexcept { return code_; }
    int cocoaCode() const noexcept { return code_ == "PLIST_WRITE" ? 3851 : 3840; }

private:
    std::string_view code_;
};

class Value {
public:
    using Dictionary = std::map<std::string, Value, std::less<>>;
    using Array = std::vector<Value>;
    enum class Kind { dictionary, array, string, integer, real, boolean, date, data };

    // An empty dictionary.
    Value() : storage_(Dictionary{}) {}
    Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}
    Value(Array array) : storage_(std::move(array)) {}

    static Value string(std::string text) { return Value(Storage(std::move(text))); }
    static Value integer(std::int64_t number) { return Value(Storage(number)); }
    static Value real(double number) { return Value(Storage(number)); }
    static Value boolean(bool flag) { return Value(Storage(flag)); }
    static Value date(Date when) { return Value(Storage(when)); }
    static Value data(Bytes bytes) { return Value(Storage(std::move(bytes))); }

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    // The value as one of Dictionary, Array, std::string, std::int64_t, double, bool, Date or Bytes; null when it
    // is of another kind.
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    T* get() noexcept {
        return std::get_if<T>(&storage_);
    }

    // Deep equality as equal() below.
    friend bool operator==(const Value& a, const Value& b);

private:
    using Storage = std::variant<Dictionary, Array, std::string, std::int64_t, double, bool, Date, Bytes>;
    explicit Value(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};

// Deep value equality: the same kind (an integer and a real count as one kind, compared by numeric value, exactly),
// the same keys with equal values, equal elements in order. A Boolean equals only a Boolean. A NaN (real or date)
// equals NaN, so that every value equals its own copy.
bool equal(const Value& a, const Value& b);

enum class Format { xml, binary };

inline constexpr std::size_t maxDepth = 64;

struct ReadLimits {
    std::size_t maxBytes = 0;                // the caller's limit on the input
    std::size_t maxValues = 65'536;          // values in the decoded tree, counted per reference
    std::size_t maxPayloadBytes = 1u << 22;  // bytes of strings and data in the decoded tree
};

// Reads either form, told apart by the binary header "bplist"; anything else is parsed as XML.
Value read(ByteView bytes, const ReadLimits& limits);
inline Value read(ByteView bytes, std::size_t maxBytes) { return read(bytes, ReadLimits{.maxBytes = maxBytes}); }
// The form `bytes` is in, as read() tells them apart.
Format formatOf(ByteView bytes) noexcept;

Bytes write(const Value& value, Format format);

}  // namespace tovek::plist
