#pragma once

// JSON coding of the records that cross a process boundary (the app–core socket) or the network (the control API).
//
// Declare a record's fields once; both directions follow:
//
//     struct LineEndpoint {
//         std::string host;
//         std::uint16_t port = 0;
//         std::optional<std::string> sni;
//     };
//     BOOST_DESCRIBE_STRUCT(LineEndpoint, (), (host, port, sni))
//
//     std::string text = json::encode(endpoint);          // {"host":"a.example","port":443}
//     auto endpoint = json::decode<LineEndpoint>(text);   // throws json::DecodeError
//     boost::json::value v = json::toValue(endpoint);     // the same over boost::json::value, for composition
//     auto again = json::fromValue<LineEndpoint>(v);
//
// The conventions (those of the other side's coders):
// - Compact text; object members in declaration order, never sorted.
// - Record fields: an absent std::optional is left out; on decoding a missing key or null gives an absent optional.
//   A missing key or null for any other field is an error, unless the record lists the field as defaulted (below).
//   Unknown keys are ignored. Records must be default-constructible; public members of described bases come first.
// - bool, all integer types (a fractional number, a number out of the type's range or a string is an error; an
//   integral number such as 2.0 is accepted), double/float (non-finite values cannot be encoded: EncodeError),
//   std::string (std::string_view and string literals encode too), std::vector<T> (array),
//   std::map<std::string, T> (object), std::optional<T> (null outside a record), nested records,
//   boost::json::value/object/array (passed through unchanged).
// - tovek::Bytes (std::vector<std::uint8_t>): standard Base64 text with padding; decoding refuses invalid Base64.
//   A list of small numbers therefore needs another element type.
// - tovek::Uuid: upper-case hyphenated text; either case decodes.
// - tovek::Date: a number of seconds since 2001-01-01 00:00:00 UTC (fractional allowed).
// - Enumerations: BOOST_DESCRIBE_ENUM(Kind, a, b) codes them by case name; an unknown name is an error. An enum
//   whose wire text differs from its case names declares, next to the enum, in the same namespace:
//       constexpr std::string_view jsonText(Kind kind) { switch (kind) { case Kind::a: return "a-text"; ... } }
//   (it must still be described: decoding looks the text up among the described cases).
// - Defaulted fields: a field that keeps its default member initializer when its key is missing or null:
//       struct Settings { int retries = 3; std::string mode = "auto"; std::string name; };
//       BOOST_DESCRIBE_STRUCT(Settings, (), (retries, mode, name))
//       TOVEK_JSON_DEFAULTED(Settings, retries, mode)   // same namespace as Settings; "*" for every field
//   Defaulted fields are always encoded. A name that is not a described field fails to compile.
// - Keys other than the field names: TOVEK_JSON_KEYS(Manifest, issuedAt = "issued_at", keyID = "key_id"), also in
//   the record's namespace; checked at compile time like the defaulted list, which keeps using field names.
//   Error paths name the JSON keys.
// - Tagged unions in the shape of an enum with associated values: {"server":{"code":"X"}} or {"busy":{}}.
//   A std::variant whose alternatives are described records, each with a `static constexpr std::string_view
//   jsonCase`, is coded that way automatically:
//       struct Busy { static constexpr std::string_view jsonCase = "busy"; };
//       BOOST_DESCRIBE_STRUCT(Busy, (), ())
//       struct Server { static constexpr std::string_view jsonCase = "server"; std::string code; };
//       BOOST_DESCRIBE_STRUCT(Server, (), (code))
//       using Failure = std::variant<Busy, Server>;
//   (Unlabelled associated values are named _0, _1, ... on the wire, so the member is `int _0;`.)
// - Custom coding of one type: declare, in the type's namespace,
//       boost::json::value encodeJson(const Port& port);
//       Port decodeJson(const boost::json::value& value, tovek::json::Tag<Port>);
//   They take precedence over everything above. Decoders report failures by throwing DecodeError("reason") and
//   use field/optionalField/within so that paths are kept. A tagged union kept in some other shape:
//       boost::json::value encodeJson(const Outcome& o) {
//           if (o.ok) return json::taggedCase("ok");                      // {"ok":{}}
//           boost::json::object payload;
//           json::putField(payload, "reason", o.reason);                    // left out when an absent optional
//           return json::taggedCase("failed", std::move(payload));          // {"failed":{"reason":"..."}}
//       }
//       Outcome decodeJson(const boost::json::value& value, json::Tag<Outcome>) {
//           json::TaggedCase c = json::tagOf(value);                        // exactly one key, an object payload
//           if (c.name == "ok") return Outcome::success();
//           if (c.name == "failed") return Outcome::failure(c.field<std::string>("reason"));  // "failed.reason"
//           throw json::DecodeError("unknown case \"" + std::string(c.name) + "\"");
//       }
//
// Errors: DecodeError::what() is "path: reason", e.g. "lines[2].port: expected an integer, found a string"; path()
// and reason() give the parts. Text input is limited (DecodeLimits: 20,971,520 bytes, nesting depth 64 and a tree
// of at most 6 bytes of heap per byte of text, plus 1 MiB, by default); exceeding a limit or malformed JSON
// (including invalid UTF-8) is a DecodeError with an empty path.
// Numbers are read exactly (correctly rounded) and written in the shortest text that reads back to the same double,
// without an exponent between 1e-6 and 1e21 ("1", "0.5", "788918400.5"; "1e-7" below that range).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Lists fields of a described record that keep their default member initializer when their key is missing or
// null. Place it in the record's namespace, after BOOST_DESCRIBE_STRUCT. `TOVEK_JSON_DEFAULTED(T, *)` defaults
// every field.
#define TOVEK_JSON_DEFAULTED(Type, ...) \
    constexpr std::string_view tovekJsonDefaulted(Type**) noexcept { return #__VA_ARGS__; }

// Gives fields JSON keys other than their names. Place it in the record's namespace, after BOOST_DESCRIBE_STRUCT:
// `TOVEK_JSON_KEYS(ReleaseManifest, issuedAt = "issued_at", keyID = "key_id")`. Keys cannot contain a comma.
#define TOVEK_JSON_KEYS(Type, ...) \
    constexpr std::string_view tovekJsonKeys(Type**) noexcept { return #__VA_ARGS__; }

namespace tovek::json {

class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(std::string reason, std::string path = {});

    const std::string& reason() const noexcept { return reason_; }
    // Key path from the decoded value down to the failing one: "lines[2].port"; empty for the value itself.
    const std::string& path() const noexcept { return path_; }
    const char* what() const noexcept override { return what_.c_str(); }

    // Called while the error passes outwards through objects and arrays.
    void prependKey(std::string_view key);
    void prependIndex(std::size_t index);

private:
    void refresh();

    std::string reason_;
    std::string path_;
    std::string what_;
};

class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DecodeLimits {
    std::size_t maxBytes = 20'971'520;
    std::size_t maxDepth = 64;
    // Heap the parsed tree may take: this many bytes per byte of text, and 1 MiB besides. Text reaches us from
    // peers, and a value takes at least 24 bytes in the tree, so a document of tiny values ("[0,0,...]" would take
    // 12 bytes per byte, "[{"a":1},...]" 15) is refused before its tree is built, while real records pass (a
    // catalogue of lines takes 3.6). The figure is counted in a first pass over the text (detail/TreeReader.hpp).
    std::size_t maxTreeBytesPerByte = 6;
};

// Selects the result type of a decodeJson hook.
template <class T>
struct Tag {};

// ---- Text ----

// Compact JSON text of a value; members in their stored order. Invalid UTF-8 in strings is written as U+FFFD.
// Throws EncodeError for a non-finite double.
std::string serialize(const boost::json::value& value);

// One JSON string as serialize() writes it: the quotation mark and reverse solidus escaped, \b \f \n \r \t short,
// other characters below U+0020 as \u00xx (lower-case hexadecimal), the solidus and all other characters as their
// UTF-8 bytes (an invalid sequence becomes U+FFFD). Also the string form of the signed canonical texts.
void appendString(std::string& out, std::string_view text);

// Strict JSON (no comments, no trailing commas, valid UTF-8, nothing after the value) within the limits.
boost::json::value parse(std::string_view text, const DecodeLimits& limits = {});

// ---- Typed coding ----

template <class T>
boost::json::value toValue(const T& value);

template <class T>
T fromValue(const boost::json::value& value);

template <class T>
std::string encode(const T& value) {
    return serialize(toValue(value));
}

template <class T>
T decode(std::string_view text, const DecodeLimits& limits = {}) {
    return fromValue<T>(parse(text, limits));
}

// ---- Building blocks for custom coders ----

// "a string", "an object", ...: for messages.
std::string_view kindName(const boost::json::value& value) noexcept;

const boost::json::object& asObject(const boost::json::value& value);
const boost::json::array& asArray(const boost::json::value& value);

// Runs `decodePart` and adds `key` (or `[index]`) to the path of a DecodeError it throws.
template <class F>
decltype(auto) within(std::string_view key, F&& decodePart) {
    try {
        return std::forward<F>(decodePart)();
    } catch (DecodeError& error) {
        error.prependKey(key);
        throw;
    }
}

template <class F>
decltype(auto) within(std::size_t index, F&& decodePart) {
    try {
        return std::forward<F>(decodePart)();
    } catch (DecodeError& error) {
        error.prependIndex(index);
        throw;
    }
}

// A required member (an optional T gives absent for null); missing key → DecodeError at that key.
template <class T>
T field(const boost::json::object& object, std::string_view key);

// An optional member: absent for a missing key or null.
template <class T>
std::optional<T> optionalField(const boost::json::object& object, std::string_view key);

// Adds a member; an absent optional is left out.
template <class T>
void putField(boost::json::object& object, std::string_view key, const T& value);

// Tagged unions: {"<name>": {<payload members>}}.
boost::json::value taggedCase(std::string_view name, boost::json::object payload = {});

struct TaggedCase {
    std::string_view name;
    const boost::json::object& payload;

    // Members of the payload, with "<name>.<key>" as the path of errors.
    template <class T>
    T field(std::string_view key) const {
        return within(name, [&] { return json::field<T>(payload, key); });
    }
    template <class T>
    std::optional<T> optionalField(std::string_view key) const {
        return within(name, [&] { return json::optionalField<T>(payload, key); });
    }
};

// Requires an object with exactly one member whose value is an object.
TaggedCase tagOf(const boost::json::value& value);

}  // namespace tovek::json

// The implementation: how each kind of type is coded, and the checks on the macros' lists.
#include "Platform/Json/detail/Coding.hpp"
#include "Platform/Json/detail/FieldLists.hpp"
#include "Platform/Json/detail/Traits.hpp"
