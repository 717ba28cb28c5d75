#include "GuardDomain/Errors/CodeRegistry.hpp"

#include <array>
#include <cstddef>

namespace tovek::code {

namespace {

// Room for every library above GuardDomain; constant-initialised, so it is ready before any registration runs.
constinit std::array<List, 8> known{List{"Platform", platformCodes}, List{"GuardDomain", guardDomainCodes}};
constinit std::size_t knownCount = 2;

}  // namespace

bool registerList(List list) noexcept {
    for (std::size_t i = 0; i < knownCount; ++i) {
        if (known[i].library == list.library) return true;
    }
    if (knownCount < known.size()) known[knownCount++] = list;
    return true;
}

std::span<const List> lists() noexcept { return {known.data(), knownCount}; }

}  // namespace tovek::code
