#pragma once

// The failure codes Platform raises, as constants (code::NAME is "NAME") and as the table code::platformCodes.
// The list is PlatformCodes.def.

#include <string_view>

#include "Platform/Errors/CodeList.hpp"

#define TOVEK_CODE_LIST "Platform/Errors/PlatformCodes.def"
#define TOVEK_CODE_LIST_NAME platformCodes
#include "Platform/Errors/CodeListExpansion.inc"
