#pragma once

// The failure codes GuardDomain raises, as constants (code::NAME is "NAME") and as the table code::guardDomainCodes.
// The list is GuardDomainCodes.def.

#include <string_view>

#include "Platform/Errors/PlatformCodes.hpp"

#define TOVEK_CODE_LIST "GuardDomain/Errors/GuardDomainCodes.def"
#define TOVEK_CODE_LIST_NAME guardDomainCodes
#include "Platform/Errors/CodeListExpansion.inc"
