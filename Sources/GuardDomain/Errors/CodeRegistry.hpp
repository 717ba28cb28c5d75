#pragma once

#include <span>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"

namespace tovek::code {

// Makes a higher library's list known to trace classification; a list registered again is ignored. Called from
// that library's <Lib>Codes.hpp while the program's statics are initialised, before any thread starts, so the
// lists are only read afterwards. Returns true.
bool registerList(List list) noexcept;

// Every list known: Platform's and GuardDomain's, then the registered ones in their order.
std::span<const List> lists() noexcept;

}  // namespace tovek::code
