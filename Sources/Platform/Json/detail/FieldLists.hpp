#pragma once

// The lists of TOVEK_JSON_DEFAULTED and TOVEK_JSON_KEYS, read and checked at compile time. Implementation of
// Json.hpp, included at its end.

#include <cstddef>
#include <string_view>

#include <boost/mp11/algorithm.hpp>

#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Json/detail/Traits.hpp"

namespace tovek::json::detail {

constexpr std::string_view trimmed(std::string_view text) noexcept { return asciiTrimmed(text, " "); }

// Whether `predicate` holds for every item of a stringized macro list ("a, b = \"c\""; "*" is handled apart).
template <class F>
constexpr bool allListed(std::string_view list, F&& predicate) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trimmed(list.substr(0, comma));
        if (!predicate(item)) {
            return false;
        }
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return true;
}

template <class T>
constexpr bool isDescribedField(std::string_view name) {
    bool found = false;
    boost::mp11::mp_for_each<RecordMembers<T>>(
        [&](auto member) { found = found || std::string_view(member.name) == name; });
    return found;
}

template <class T>
constexpr std::string_view defaultedList() noexcept {
    if constexpr (HasDefaultedFields<T>) {
        return tovekJsonDefaulted(static_cast<T**>(nullptr));
    } else {
        return {};
    }
}

template <class T>
constexpr bool isDefaulted(std::string_view name) {
    constexpr std::string_view list = defaultedList<T>();
    return list == "*" || !allListed(list, [&](std::string_view item) { return item != name; });
}

// Every name in the defaulted list of T is a described field.
template <class T>
consteval bool defaultedListValid() {
    constexpr std::string_view list = defaultedList<T>();
    return list == "*" || allListed(list, [](std::string_view item) { return isDescribedField<T>(item); });
}

// One item of a TOVEK_JSON_KEYS list: `field = "key"` (or `field = key`); empty parts when malformed.
struct Renaming {
    std::string_view field;
    std::string_view key;
};

constexpr Renaming renaming(std::string_view item) noexcept {
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    std::string_view key = trimmed(item.substr(equals + 1));
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"') {
        key = key.substr(1, key.size() - 2);
    }
    return {trimmed(item.substr(0, equals)), key};
}

template <class T>
constexpr std::string_view keysList() noexcept {
    if constexpr (HasRenamedKeys<T>) {
        return tovekJsonKeys(static_cast<T**>(nullptr));
    } else {
        return {};
    }
}

template <class T>
constexpr std::string_view jsonKey(std::string_view field) {
    std::string_view key = field;
    allListed(keysList<T>(), [&](std::string_view item) {
        Renaming r = renaming(item);
        if (r.field == field) {
            key = r.key;
            return false;
        }
        return true;
    });
    return key;
}

template <class T>
consteval bool keysListValid() {
    return allListed(keysList<T>(), [](std::string_view item) {
        Renaming r = renaming(item);
        return !r.key.empty() && isDescribedField<T>(r.field);
    });
}

}  // namespace tovek::json::detail
