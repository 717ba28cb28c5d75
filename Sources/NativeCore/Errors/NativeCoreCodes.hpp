#pragma once

// The failure codes NativeCore raises, as constants (code::NAME is "NAME") and as the table code::nativeCoreCodes.
// The list is NativeCoreCodes.def.

#include <string_view>

#include "MacSupport/Errors/MacSupportCodes.hpp"

#define TOVEK_CODE_LIST "NativeCore/Errors/NativeCoreCodes.def"
#define TOVEK_CODE_LIST_NAME nativeCoreCodes
#include "Platform/Errors/CodeListExpansion.inc"

namespace tovek::code {

// Trace classification sits below this library, so the list makes itself known to it when the program initialises
// a file that includes this header, as every file that raises one of these codes does.
inline const bool nativeCoreCodesRegistered = registerList({"NativeCore", nativeCoreCodes});

}  // namespace tovek::code
