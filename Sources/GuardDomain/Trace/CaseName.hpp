#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace tovek {

// The declared name of a described enumeration case (its wire string); empty for a value that is no case.
template <class E>
requires std::is_enum_v<E> std::string_view caseName(E value)
noexcept {
    std::string_view result;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto e) {
        if (e.value == value) result = e.name;
    });
    return result;
}

// The case whose declared name is exactly `name`; absent for any other text.
template <class E>
requires std::is_enum_v<E> std::optional<E> caseNamed(std::string_view name)
noexcept {
    std::optional<E> result;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto e) {
        if (!result && name == e.name) result = e.value;
    });
    return result;
}

}  // namespace tovek
