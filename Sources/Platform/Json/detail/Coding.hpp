#pragma once

// How each kind of type is coded: toValue, fromValue and the record, enum and variant coders under them.
// Implementation of Json.hpp, included at its end.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/detail/FieldLists.hpp"
#include "Platform/Json/detail/Traits.hpp"

namespace tovek::json {

template <class T>
T field(const boost::json::object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw DecodeError("missing key", std::string(key));
    }
    if constexpr (!detail::IsOptional<T>::value) {
        if (it->value().is_null()) {
            throw DecodeError("null where a value is required", std::string(key));
        }
    }
    return within(key, [&] { return fromValue<T>(it->value()); });
}

template <class T>
std::optional<T> optionalField(const boost::json::object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->value().is_null()) {
        return std::nullopt;
    }
    return within(key, [&] { return fromValue<T>(it->value()); });
}

template <class T>
void putField(boost::json::object& object, std::string_view key, const T& value) {
    if constexpr (detail::IsOptional<T>::value) {
        if (!value) {
            return;
        }
    }
    object.insert_or_assign(key, toValue(value));
}

namespace detail {

[[noreturn]] void throwMismatch(std::string_view expected, const boost::json::value& found);
[[noreturn]] void throwOutOfRange(const boost::json::value& found, std::string_view type);

// Exact integer conversion with range checks; `digits` is std::numeric_limits<T>::digits of the target type.
std::int64_t signedInteger(const boost::json::value& value, int digits);
std::uint64_t unsignedInteger(const boost::json::value& value, int digits);
double number(const boost::json::value& value);
const boost::json::string& string(const boost::json::value& value);

boost::json::value encodeBytes(ByteView bytes);
Bytes decodeBytes(const boost::json::value& value);
Uuid decodeUuid(const boost::json::value& value);

template <class E>
std::string_view enumText(E value) {
    if constexpr (HasEnumText<E>) {
        return jsonText(value);
    } else {
        std::string_view name;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
            if (enumerator.value == value) {
                name = enumerator.name;
            }
        });
        return name;
    }
}

[[noreturn]] void throwUnknownCase(std::string_view text, const std::vector<std::string_view>& known);

template <class E>
E decodeEnum(const boost::json::value& value) {
    std::string_view text = string(value);
    std::optional<E> match;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
        if (!match && enumText(enumerator.value) == text) {
            match = enumerator.value;
        }
    });
    if (!match) {
        std::vector<std::string_view> known;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
            [&](auto enumerator) { known.push_back(enumText(enumerator.value)); });
        throwUnknownCase(text, known);
    }
    return *match;
}

template <class T>
boost::json::object encodeRecord(const T& record) {
    static_assert(keysListValid<T>(), "TOVEK_JSON_KEYS needs `field = \"key\"` items naming described fields");
    boost::json::object object;
    boost::mp11::mp_for_each<RecordMembers<T>>(
        [&](auto member) { putField(object, jsonKey<T>(member.name), record.*member.pointer); });
    return object;
}

template <class T>
T decodeRecord(const boost::json::value& value) {
    static_assert(std::is_default_constructible_v<T>, "a decoded record must be default-constructible");
    static_assert(defaultedListValid<T>(), "TOVEK_JSON_DEFAULTED names a field the record does not describe");
    static_assert(keysListValid<T>(), "TOVEK_JSON_KEYS needs `field = \"key\"` items naming described fields");
    const boost::json::object& object = asObject(value);
    T record{};
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
        using Member = std::remove_cvref_t<decltype(record.*member.pointer)>;
        std::string_view key = jsonKey<T>(member.name);
        auto it = object.find(key);
        bool missing = it == object.end() || it->value().is_null();
        if (missing && isDefaulted<T>(member.name)) {
            return;
        }
        if constexpr (IsOptional<Member>::value) {
            record.*member.pointer = missing ? Member{} : within(key, [&] { return fromValue<Member>(it->value()); });
        } else {
            record.*member.pointer = field<Member>(object, key);
        }
    });
    return record;
}

template <class T>
std::string_view caseName() {
    static_assert(HasJsonCase<T>, "a std::variant alternative needs a static constexpr std::string_view jsonCase");
    return T::jsonCase;
}

template <class... Cases>
boost::json::value encodeVariant(const std::variant<Cases...>& variant) {
    return std::visit(
        [](const auto& alternative) {
            using Case = std::remove_cvref_t<decltype(alternative)>;
            boost::json::value payload = toValue(alternative);
            if (!payload.is_object()) {
                throw EncodeError("a tagged case's payload must encode as an object");
            }
            return taggedCase(caseName<Case>(), std::move(payload.get_object()));
        },
        variant);
}

template <class... Cases>
std::variant<Cases...> decodeVariant(const boost::json::value& value) {
    using Variant = std::variant<Cases...>;
    TaggedCase tagged = tagOf(value);
    std::optional<Variant> result;
    boost::mp11::mp_for_each<boost::mp11::mp_list<boost::mp11::mp_identity<Cases>...>>([&](auto identity) {
        using Case = typename decltype(identity)::type;
        if (!result && caseName<Case>() == tagged.name) {
            result.emplace(std::in_place_type<Case>,
                           within(tagged.name, [&] { return fromValue<Case>(value.get_object().begin()->value()); }));
        }
    });
    if (!result) {
        throwUnknownCase(tagged.name, {caseName<Cases>()...});
    }
    return std::move(*result);
}

}  // namespace detail

template <class T>
boost::json::value toValue(const T& value) {
    using namespace detail;
    if constexpr (HasEncodeHook<T>) {
        return encodeJson(value);
    } else if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
                         std::is_same_v<T, boost::json::array>) {
        return boost::json::value(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return boost::json::value(value);
    } else if constexpr (isInteger<T>) {
        if constexpr (std::is_signed_v<T>) {
            return boost::json::value(static_cast<std::int64_t>(value));
        } else {
            return boost::json::value(static_cast<std::uint64_t>(value));
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        return boost::json::value(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return boost::json::value(boost::json::string_view(value.data(), value.size()));
    } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
        return toValue(std::string_view(value));  // encoding only: literals in hand-written coders
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return encodeBytes(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return boost::json::value(value.string());
    } else if constexpr (std::is_same_v<T, Date>) {
        return boost::json::value(value.secondsSinceReferenceDate());
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(boost::describe::has_describe_enumerators<T>::value,
                      "an enumeration needs BOOST_DESCRIBE_ENUM to be coded as JSON");
        return boost::json::value(enumText(value));
    } else if constexpr (IsOptional<T>::value) {
        return value ? toValue(*value) : boost::json::value(nullptr);
    } else if constexpr (IsVector<T>::value) {
        boost::json::array array;
        array.reserve(value.size());
        for (const auto& element : value) {
            array.push_back(toValue(element));
        }
        return array;
    } else if constexpr (IsStringMap<T>::value) {
        boost::json::object object;
        object.reserve(value.size());
        for (const auto& [key, element] : value) {
            object.insert_or_assign(key, toValue(element));
        }
        return object;
    } else if constexpr (IsVariant<T>::value) {
        return encodeVariant(value);
    } else if constexpr (isDescribedRecord<T>) {
        return encodeRecord(value);
    } else {
        static_assert(alwaysFalse<T>, "no JSON coding for this type: describe it or declare encodeJson/decodeJson");
    }
}

template <class T>
T fromValue(const boost::json::value& value) {
    using namespace detail;
    if constexpr (HasDecodeHook<T>) {
        return decodeJson(value, Tag<T>{});
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return value;
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
        return asObject(value);
    } else if constexpr (std::is_same_v<T, boost::json::array>) {
        return asArray(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_bool()) {
            throwMismatch("a boolean", value);
        }
        return value.get_bool();
    } else if constexpr (isInteger<T>) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(signedInteger(value, std::numeric_limits<T>::digits));
        } else {
            return static_cast<T>(unsignedInteger(value, std::numeric_limits<T>::digits));
        }
    } else if constexpr (std::is_same_v<T, double>) {
        return number(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        double wide = number(value);
        if (wide > std::numeric_limits<T>::max() || wide < std::numeric_limits<T>::lowest()) {
            throwOutOfRange(value, "a float");
        }
        return static_cast<T>(wide);
    } else if constexpr (std::is_same_v<T, std::string>) {
        const boost::json::string& text = string(value);
        return std::string(text.data(), text.size());
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return decodeBytes(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return decodeUuid(value);
    } else if constexpr (std::is_same_v<T, Date>) {
        return Date(number(value));
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(boost::describe::has_describe_enumerators<T>::value,
                      "an enumeration needs BOOST_DESCRIBE_ENUM to be coded as JSON");
        return decodeEnum<T>(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value.is_null()) {
            return T{};
        }
        return T(fromValue<typename T::value_type>(value));
    } else if constexpr (IsVector<T>::value) {
        const boost::json::array& array = asArray(value);
        T result;
        result.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            result.push_back(within(i, [&] { return fromValue<typename T::value_type>(array[i]); }));
        }
        return result;
    } else if constexpr (IsStringMap<T>::value) {
        T result;
        for (const auto& member : asObject(value)) {
            std::string_view key = member.key();
            result.insert_or_assign(std::string(key),
                                    within(key, [&] { return fromValue<typename T::mapped_type>(member.value()); }));
        }
        return result;
    } else if constexpr (IsVariant<T>::value) {
        return [&]<class... Cases>(std::variant<Cases...>*) {
            return decodeVariant<Cases...>(value);
        }(static_cast<T*>(nullptr));
    } else if constexpr (isDescribedRecord<T>) {
        return decodeRecord<T>(value);
    } else {
        static_assert(alwaysFalse<T>, "no JSON coding for this type: describe it or declare encodeJson/decodeJson");
    }
}

}  // namespace tovek::json
