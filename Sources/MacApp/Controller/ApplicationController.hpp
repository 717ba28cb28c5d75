#pragma once

// What the application's tunnel controller is given, in one place for the store that creates it: the core client
// over the privileged launch paths, the bundle the program runs from, the user's storage folder and the machine's
// physical path monitor, whose reports a start posts to the main executor.
//
//     auto controller = TunnelController::create(runtime.mainExecutor(),
//                                                applicationControllerDependencies(runtime.executor()));

#include <filesystem>

#include "MacApp/Controller/TunnelController.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The bundle of a program inside it: ".../托维.app/Contents/MacOS/TovekMac" gives ".../托维.app" (the build tree
// holds the same layout). Lexical; touches no file.
std::filesystem::path bundleOfProgram(const std::filesystem::path& program);

// `io`: an io executor of the runtime (the client is an actor there, the path monitor reads netlink there).
TunnelControllerDependencies applicationControllerDependencies(rt::any_io_executor io);

}  // namespace tovek
