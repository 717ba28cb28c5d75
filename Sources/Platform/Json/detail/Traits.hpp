#pragma once

// What kind of type a coded type is. Implementation of Json.hpp, included at its end.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/value.hpp>

namespace tovek::json::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept HasEncodeHook = requires(const T& value) {
    { encodeJson(value) } -> std::convertible_to<boost::json::value>;
};

template <class T>
concept HasDecodeHook = requires(const boost::json::value& value) {
    { decodeJson(value, Tag<T>{}) } -> std::convertible_to<T>;
};

template <class E>
concept HasEnumText = requires(E value) {
    { jsonText(value) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasDefaultedFields = requires(T** tag) {
    { tovekJsonDefaulted(tag) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasRenamedKeys = requires(T** tag) {
    { tovekJsonKeys(tag) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasJsonCase = requires {
    { T::jsonCase } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
inline constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class T>
inline constexpr bool isDescribedRecord = boost::describe::has_describe_members<T>::value;

template <class T>
using RecordMembers =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class>
inline constexpr bool alwaysFalse = false;

}  // namespace tovek::json::detail
