#pragma once

// The failure codes MacSupport raises, as constants (code::NAME is "NAME") and as the table code::macSupportCodes.
// The list is MacSupportCodes.def.

#include <string_view>

#include "GuardDomain/Errors/CodeRegistry.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"

#define TOVEK_CODE_LIST "MacSupport/Errors/MacSupportCodes.def"
#define TOVEK_CODE_LIST_NAME macSupportCodes
#include "Platform/Errors/CodeListExpansion.inc"

namespace tovek::code {

// Trace classification sits below this library, so the list makes itself known to it when the program initialises
// a file that includes this header, as every file that raises one of these codes does.
inline const bool macSupportCodesRegistered = registerList({"MacSupport", macSupportCodes});

}  // namespace tovek::code
